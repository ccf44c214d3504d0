// Test packs: repositories packed by the real git (with what git itself
// reports about them), and small packs and indexes put together byte by
// byte for the damaged cases git never writes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/crypto/crypto.hpp"
#include "tests/support/git_fixture.hpp"
#include "tests/support/support.hpp"

namespace bundlor::testing {

namespace stdfs = std::filesystem;

// One line of `git verify-pack -v`.
struct GitEntry {
  std::string id;
  std::string type;  // the object's type (a delta shows its result's type)
  std::uint64_t size = 0;  // the header's size (the delta data for a delta)
  std::uint64_t offset = 0;
  bool delta = false;
};

// A repository with history that deltas well, packed into one pack.
struct GitPack {
  qy::testing::GitRepo repo;
  stdfs::path pack;
  stdfs::path idx;
  std::vector<GitEntry> entries;  // in offset order
};

inline std::string lines_text(int from, int to, const std::string& tag) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + " of " + tag + "\n";
  return s;
}

// Six commits over three files, each commit changing a little, then
// `git repack -adf --depth=10` (offset deltas), or reference deltas when
// `ref_deltas`.
inline GitPack make_git_pack(const stdfs::path& dir, bool ref_deltas = false) {
  auto repo = qy::testing::GitRepo::init(dir);
  for (int c = 1; c <= 6; ++c) {
    repo.commit("change " + std::to_string(c),
                {{"notes.txt", lines_text(1, 150 + 10 * c, "notes")},
                 {"src/main.c", "int main(void) { return " + std::to_string(c) + "; }\n" + lines_text(1, 80, "main")},
                 {"README", "readme version " + std::to_string(c) + "\nneedle-in-readme\n" + lines_text(1, 40, "readme")}});
  }
  repo.tag("v1", "first release");
  std::vector<std::string> args;
  if (ref_deltas) args = {"-c", "repack.useDeltaBaseOffset=false"};
  for (const char* a : {"repack", "-adfq", "--depth=10"}) args.push_back(a);
  repo.git(args);
  GitPack out{repo, {}, {}, {}};
  for (const auto& e : stdfs::directory_iterator(dir / ".git/objects/pack")) {
    if (e.path().extension() == ".pack") out.pack = e.path();
    if (e.path().extension() == ".idx") out.idx = e.path();
  }
  std::istringstream vp(repo.git({"verify-pack", "-v", out.idx.string()}));
  std::string line;
  while (std::getline(vp, line)) {
    std::istringstream ls(line);
    GitEntry g;
    std::uint64_t in_pack = 0;
    if (!(ls >> g.id >> g.type >> g.size >> in_pack >> g.offset) || g.id.size() != 40) continue;
    std::string depth;
    g.delta = static_cast<bool>(ls >> depth);
    out.entries.push_back(g);
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const GitEntry& a, const GitEntry& b) { return a.offset < b.offset; });
  return out;
}

// ---- packs by hand -------------------------------------------------------

inline std::string deflated(std::string_view s) {
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
               static_cast<uLong>(s.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  out.resize(n);
  return out;
}

// An object header: type code and declared size.
inline std::string obj_header(unsigned type, std::uint64_t size) {
  std::string h;
  unsigned char b = static_cast<unsigned char>((type << 4) | (size & 15));
  size >>= 4;
  while (size) {
    h.push_back(static_cast<char>(b | 0x80));
    b = size & 0x7f;
    size >>= 7;
  }
  h.push_back(static_cast<char>(b));
  return h;
}

// An offset delta's base distance.
inline std::string ofs_distance(std::uint64_t d) {
  std::string rev;
  rev.push_back(static_cast<char>(d & 0x7f));
  while (d >>= 7) {
    --d;
    rev.push_back(static_cast<char>(0x80 | (d & 0x7f)));
  }
  return std::string(rev.rbegin(), rev.rend());
}

// The little-endian base-128 numbers of a delta.
inline std::string delta_varint(std::uint64_t v) {
  std::string s;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
  return s;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string sha1_bytes(std::string_view s) { return qy::crypto::to_string(qy::crypto::sha1(s)); }

// Raw 20 bytes from 40 hex digits.
inline std::string raw_id(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < 40; i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct PackBuilder {
  std::uint32_t version = 2;
  std::optional<std::uint32_t> count;  // default: the number of entries
  std::string body;
  std::uint32_t entries = 0;

  // Appends raw entry bytes; returns their offset.
  std::uint64_t raw(const std::string& bytes) {
    const std::uint64_t at = 12 + body.size();
    body += bytes;
    ++entries;
    return at;
  }
  std::uint64_t blob(std::string_view content) { return raw(obj_header(3, content.size()) + deflated(content)); }
  std::uint64_t ofs_delta(std::uint64_t base_at, const std::string& delta) {
    const std::uint64_t at = 12 + body.size();
    return raw(obj_header(6, delta.size()) + ofs_distance(at - base_at) + deflated(delta));
  }
  std::uint64_t ref_delta(const std::string& base_raw_id, const std::string& delta) {
    return raw(obj_header(7, delta.size()) + base_raw_id + deflated(delta));
  }
  std::string bytes() const {
    std::string all = "PACK" + be32(version) + be32(count.value_or(entries)) + body;
    return all + sha1_bytes(all);
  }
};

// A v2 index over (raw id, offset) pairs in the order given; offsets of
// 2^31 and above go to the large-offset table.
inline std::string index_bytes(const std::vector<std::pair<std::string, std::uint64_t>>& items) {
  std::string s("\xff\x74\x4f\x63", 4);
  s += be32(2);
  for (int i = 0; i < 255; ++i) s += be32(0);
  s += be32(static_cast<std::uint32_t>(items.size()));
  for (const auto& [id, off] : items) s += id;
  for (std::size_t i = 0; i < items.size(); ++i) s += be32(0);  // CRC-32, never read
  std::string large;
  for (const auto& [id, off] : items) {
    if (off < 0x80000000u) {
      s += be32(static_cast<std::uint32_t>(off));
    } else {
      s += be32(0x80000000u | static_cast<std::uint32_t>(large.size() / 8));
      large += be32(static_cast<std::uint32_t>(off >> 32)) + be32(static_cast<std::uint32_t>(off));
    }
  }
  s += large;
  s += std::string(20, '\0');  // the pack's checksum, never read
  return s + sha1_bytes(s);
}

// The id git gives a blob of these bytes (git hash-object).
inline std::string git_blob_id(const stdfs::path& scratch, std::string_view content) {
  const stdfs::path f = scratch / "hash-object-input";
  qy::testing::put(f, content);
  std::string id = qy::testing::run_git({"hash-object", f.string()});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

}  // namespace bundlor::testing
