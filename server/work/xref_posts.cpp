/*
 * Turns the post map into JSON text and back, both ways using one object of string members.
 */
#include "server/work/xref_posts.hpp"

#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/work/priority_scan.hpp"

namespace quillory::xref {

std::filesystem::path posts_path(const std::string& spool) {
  return std::filesystem::path(priority::state_dir(spool)) / "xref-posts.json";
}

std::string write_post_map(const PostMap& map) {
  // Starting from an object makes an empty map "{}"; a default value would print null, which
  // read_post_map refuses.
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [post, slug] : map) v[post] = slug;
  return qy::json::dump(v);
}

std::expected<PostMap, std::string> read_post_map(std::string_view text) {
  auto v = qy::json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_object()) return std::unexpected(std::string("xref-posts.json is not an object"));
  PostMap out;
  for (const auto& [k, val] : v->items()) {
    // One bad member drops what was gathered, so callers never get a partial map.
    if (!val.is_string()) return std::unexpected("the task of " + k + " is not a text");
    out.emplace(k, val.get<std::string>());
  }
  return out;
}

}  // namespace quillory::xref
