// Nested tiles: finding <jolv-tile> elements in an HTML answer and
// composing them in place, down to a fixed depth, with cycle detection and
// a body limit per level. Composition never fails as a whole: a failing
// element becomes an error box and one error line.
// nests and nest_key are pure; expand calls mounts through the given caller,
// one element at a time, on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/tiles/mount_doc.hpp"

namespace quillory::tile_mount {

class MountTable;
struct Mount;

struct Nest {
  std::string mount;
  std::string path;
  std::map<std::string, std::string> query;
  std::size_t start = 0;
  std::size_t end = 0;
};

inline constexpr unsigned kNestDepth = 4;

std::vector<Nest> nests(std::string_view html);
std::string nest_key(std::string_view mount, std::string_view path,
                     const std::map<std::string, std::string>& query);

// Reads a query string: pairs on "&", first "=", percent-decoding that keeps
// "+" and falls back to the raw text when the result is not UTF-8.
std::map<std::string, std::string> parse_query(std::string_view text);

// How a mount is called (the mount table's call).
using MountCaller =
    std::function<Result<TileResponse>(const MountTable&, const Mount&, TileRequest)>;

struct Expanded {
  std::string html;
  std::size_t count = 0;
  std::vector<std::string> errors;
};

Expanded expand(std::string html, std::vector<std::string> stack,
                std::shared_ptr<const MountTable> table, unsigned depth, bool session,
                const MountCaller& call);

}  // namespace quillory::tile_mount
