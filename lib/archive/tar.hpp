// An in-memory tar writer. Two header formats:
//   ustar: "ustar\0" "00"; a long name is split into prefix and name at a
//     "/" when it fits, else a GNU long-name entry ("././@LongLink", type
//     'L') goes first;
//   gnu: "ustar  \0"; any name longer than 100 bytes gets the long-name
//     entry (no prefix split), as GNU tar writes it.
// Owner and group ids are 0 and their names empty; the checksum is filled
// last. Entries are appended in call order; finish() adds the two zero
// blocks. An archive too large to hold is written out as it goes: the
// header alone, the data by the caller, its padding, take() in between.
//
//   qy::archive::TarBuilder tar(qy::archive::TarFormat::gnu);
//   tar.append('0', "demo-0.1.0/Cargo.toml", manifest, 0644, mtime);
//   std::string bytes = tar.finish();
//
// Not thread-safe: one builder per archive.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qy::archive {

enum class TarFormat { ustar, gnu };

class TarBuilder {
 public:
  explicit TarBuilder(TarFormat format = TarFormat::ustar) : format_(format) {}

  // type '0' (file), '2' (symbolic link, link_name required), '5'
  // (directory). Refuses an empty name, a NUL in a name, a size or time
  // that does not fit the header.
  std::expected<void, std::string> append(char type, std::string_view name, std::string_view data,
                                          std::uint32_t mode, std::int64_t mtime,
                                          std::string_view link_name = {});
  // For an archive written out as it goes: the header of an entry of size
  // bytes (after the long-name entry it needs), whose data the caller
  // writes itself, followed by padding(size). Refuses what append refuses.
  std::expected<void, std::string> append_header(char type, std::string_view name, std::uint64_t size,
                                                 std::uint32_t mode, std::int64_t mtime,
                                                 std::string_view link_name = {});
  // The bytes appended so far; the builder keeps none of them.
  std::string take();
  // The zero bytes that end an entry of size bytes on a block boundary.
  static std::string_view padding(std::uint64_t size);
  // Two zero blocks; the archive bytes. The builder is empty afterwards.
  std::string finish();

 private:
  TarFormat format_;
  std::string out_;
};

}  // namespace qy::archive
