// Archive export of a CID tree: GET "/api/ipfs/archive/{cid}" walks a UnixFS
// tree through the fetch chain and answers one ustar archive (GNU long-name
// entries for long paths), or with "manifest" a JSON description of the
// root. Within fixed limits; the route writes the archive out a block at a
// time, never holding it whole.
// Per-request state only; safe from any thread (blocks on the network).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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

// Walks the tree once, counting it in out and handing the archive to write
// a piece at a time (a null writer only checks and counts: every check of
// the archive is made, nothing is kept). A writer that answers false, or
// stop answering true before a block, ends the walk with an error.
using Writer = std::function<bool(std::string_view)>;
std::expected<void, std::string> walk(std::string_view cid, Built& out, const Writer& write,
                                      const std::function<bool()>& stop = {});
// The counts of the archive of cid (tar left empty), or why there is none.
std::expected<Built, std::string> plan(std::string_view cid, const std::function<bool()>& stop = {});
// The whole archive in memory.
std::expected<Built, std::string> build(std::string_view cid);
std::expected<std::string, std::string> safe_name(std::string_view path);
std::expected<void, std::string> add_dir(TarBuilder& b, std::string_view path, const Metadata& m);
std::expected<void, std::string> add_symlink(TarBuilder& b, std::string_view name,
                                             qy::mf::ByteSpan target, const Metadata& m);

}  // namespace quillory::ipfs_archive

namespace quillory::handlers {

// GET "/api/ipfs/archive/{cid}" (query "manifest").
qy::http::Response api_ipfs_archive(qy::http::Request& req);

}  // namespace quillory::handlers
