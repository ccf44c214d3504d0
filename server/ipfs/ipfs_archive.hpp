// Archive export of a CID tree: GET "/api/ipfs/archive/{cid}" walks a UnixFS
// tree through the fetch chain and answers one ustar archive (GNU long-name
// entries for long paths), or with "manifest" a JSON description of the
// root. The archive is built whole in memory within fixed limits.
// Per-request state only; safe from any thread (blocks on the network).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/archive/tar.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/multiformats/multiformats.hpp"

namespace quillory::ipfs_archive {

inline constexpr std::uint64_t kMaxBlocks = 8192;
inline constexpr std::uint64_t kMaxFiles = 4096;
inline constexpr std::uint64_t kMaxContent = 134'217'728;

// UnixFS mode and time of a node, when it carries them.
struct Metadata {
  std::optional<std::uint32_t> mode;
  std::optional<std::int64_t> mtime;  // whole seconds
};

struct PendingFile {
  std::string name;
  std::string bytes;
  std::uint64_t declared = 0;
  std::int64_t mtime = 0;
  std::uint32_t mode = 0644;
};

struct RootEntry {
  std::string name;
  std::uint64_t bytes = 0;
};

struct RootInfo {
  std::string cid;
  std::string kind;  // "directory", "file", "symlink", "block"
  std::uint64_t bytes = 0;
  std::vector<RootEntry> entries;
};
// Members in the order cid, kind, bytes, entries.
std::string root_info_json(const RootInfo& info);

// The in-memory ustar writer the archive export uses.
using TarBuilder = qy::archive::TarBuilder;

struct Built {
  std::string tar;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocks = 0;
};

std::expected<Built, std::string> build(std::string_view cid);
std::expected<std::string, std::string> safe_name(std::string_view path);
std::expected<void, std::string> add_dir(TarBuilder& b, std::string_view path, const Metadata& m);
std::expected<void, std::string> add_file(TarBuilder& b, const PendingFile& f);
std::expected<void, std::string> add_symlink(TarBuilder& b, std::string_view name,
                                             qy::mf::ByteSpan target, const Metadata& m);

}  // namespace quillory::ipfs_archive

namespace quillory::handlers {

// GET "/api/ipfs/archive/{cid}" (query "manifest").
qy::http::Response api_ipfs_archive(qy::http::Request& req);

}  // namespace quillory::handlers
