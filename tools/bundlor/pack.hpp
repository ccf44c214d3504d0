// A reader of git pack files (versions 2 and 3) and their v2 index: object
// headers in file order, objects by offset with deltas resolved, ids by
// offset and offsets by id, and a verification that re-hashes every indexed
// object. Both files are read whole when opened and never written.
//
// A Pack and the objects it hands out belong to one thread: object_at fills
// the cache through a const reference without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bundlor {

struct Oid {
  std::array<std::uint8_t, 20> bytes{};

  // 40 lower-case hex digits.
  std::string hex() const;
  // Exactly 40 ASCII characters, 20 pairs of hex digits (either case); a
  // pair "+d" reads as the digit d.
  static std::optional<Oid> from_hex(std::string_view text);

  friend bool operator==(const Oid&, const Oid&) = default;
};

struct OidHash {
  std::size_t operator()(const Oid& o) const noexcept;
};

enum class Kind { Commit, Tree, Blob, Tag, OfsDelta, RefDelta };

// "commit", "tree", "blob", "tag", "ofs-delta", "ref-delta".
std::string_view name(Kind k);
inline bool is_delta(Kind k) { return k == Kind::OfsDelta || k == Kind::RefDelta; }

struct Error {
  enum class Type { Io, Zlib, Corrupt };
  Type type = Type::Corrupt;
  // Corrupt: the check's word; Zlib and Io: the text alone.
  std::string what;
  std::string detail;

  static Error io(int errnum);
  static Error zlib(std::string text);
  static Error corrupt(std::string what, std::string detail);

  // Io: the system's text; Zlib: "zlib: {}"; Corrupt: "{what}: {detail}".
  std::string display() const;
};

template <typename T>
using Result = std::expected<T, Error>;

struct Entry {
  std::uint64_t offset = 0;
  Kind kind = Kind::Blob;
  // Declared inflated size; for a delta the size of the delta data.
  std::uint64_t size = 0;
  std::uint64_t data_start = 0;
  std::optional<std::uint64_t> base_offset;  // OfsDelta only
  std::optional<Oid> base_oid;               // RefDelta only
};

// The largest object (or delta result) a pack may declare.
inline constexpr std::uint64_t kObjectCap = std::uint64_t{4} << 30;
// The largest pack or index file read (each is read whole).
inline constexpr std::uint64_t kPackFileCap = std::uint64_t{8} << 30;
// The longest delta chain that is resolved.
inline constexpr std::size_t kChainLimit = 10000;

class Index {
 public:
  static Result<Index> open(const std::filesystem::path& path);
  // The same checks over bytes already read.
  static Result<Index> parse(std::filesystem::path path, std::string_view data);

  const std::filesystem::path& path() const { return path_; }
  std::uint32_t version() const { return version_; }
  const std::vector<Oid>& names() const { return names_; }
  const std::vector<std::uint64_t>& offsets() const { return offsets_; }

  std::optional<Oid> oid_at(std::uint64_t offset) const;
  std::optional<std::uint64_t> offset_of(const Oid& oid) const;

 private:
  std::filesystem::path path_;
  std::uint32_t version_ = 2;
  std::vector<Oid> names_;
  std::vector<std::uint64_t> offsets_;
  std::unordered_map<Oid, std::uint64_t, OidHash> by_oid_;
  std::unordered_map<std::uint64_t, Oid> by_offset_;
};

struct Object {
  Kind kind = Kind::Blob;
  std::string content;
};
using ObjectRef = std::shared_ptr<const Object>;

struct Report {
  std::vector<std::pair<Oid, Oid>> mismatches;          // (index id, computed id)
  std::vector<std::pair<Oid, std::string>> failures;    // (index id, fault text)
  std::uint64_t hashed = 0;
  std::uint64_t bytes = 0;
  bool trailer = false;
};

struct Inflated {
  std::string content;
  std::uint64_t used = 0;  // compressed bytes consumed
};

class Pack {
 public:
  // Reads the pack and, when its status can be read, the ".idx" beside it.
  static Result<Pack> open(const std::filesystem::path& path);
  // The same checks over bytes already read; `index` is the index file's
  // bytes when one exists. `object_cap` bounds every declared size.
  static Result<Pack> parse(std::filesystem::path path, std::string data,
                            std::optional<std::string_view> index = std::nullopt,
                            std::uint64_t object_cap = kObjectCap);

  const std::filesystem::path& path() const { return path_; }
  const std::string& data() const { return data_; }
  std::uint32_t version() const { return version_; }
  std::uint32_t count() const { return count_; }
  const std::optional<Index>& index() const { return index_; }

  Result<Entry> entry(std::uint64_t offset) const;
  // Inflates the zlib stream at `start` (input ends at the trailer), which
  // must produce exactly `size` bytes.
  static Result<Inflated> inflate(std::string_view pack, std::uint64_t start, std::uint64_t size);
  Result<Inflated> inflate(std::uint64_t start, std::uint64_t size) const {
    return inflate(data_, start, size);
  }
  Result<ObjectRef> object_at(std::uint64_t offset) const;
  static Oid oid_of(Kind kind, std::string_view content);
  bool trailer_ok() const;
  Result<std::vector<Entry>> walk() const;
  Report verify() const;

 private:
  std::filesystem::path path_;
  std::string data_;
  std::uint32_t version_ = 2;
  std::uint32_t count_ = 0;
  std::optional<Index> index_;
  std::uint64_t object_cap_ = kObjectCap;
  mutable std::unordered_map<std::uint64_t, ObjectRef> cache_;
};

// Applies git's delta format to a base.
Result<std::string> apply_delta(std::string_view base, std::string_view delta,
                                std::uint64_t result_cap = kObjectCap);

}  // namespace bundlor
