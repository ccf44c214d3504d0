// Rows 150 and 151: one flake analysed, or every flake under a directory.
#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/http/refusals.hpp"
#include "lib/json/record.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/work/flake_analysis.hpp"

namespace quillory::handlers {

namespace {

using qy::http::Request;
using qy::http::Response;
namespace ns = quillory::nix_skill;

// One JSON value (depth-limited); anything but an object counts as {}.
std::expected<nlohmann::json, Response> body_object(Request& req) {
  // A body that cannot be read comes back as a ready response and is passed on unchanged; text
  // that is not JSON becomes the json_deserialize refusal. Both handlers return that error as
  // their reply.
  auto text = qy::http::json_text(req);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = qy::json::parse(*text);
  if (!v) return std::unexpected(qy::http::refusal::json_deserialize(v.error()));
  // With {} in place of, say, [1], analyze answers 400 for the missing path, while find runs on
  // its defaults.
  if (!v->is_object()) return nlohmann::json::object();
  return std::move(*v);
}

Response json(int status, const nlohmann::json& v) { return Response::json(status, qy::json::dump(v)); }

Response analyze(Request& req) {
  auto body = body_object(req);
  if (!body) return std::move(body.error());
  auto it = body->find("path");
  if (it == body->end() || !it->is_string()) return json(400, {{"error", "Missing 'path' parameter"}});
  const std::string path = it->get<std::string>();
  auto a = ns::analyze_flake(path);
  if (!a) return json(400, {{"error", a.error()}, {"path", path}});
  return json(200, {{"analysis", ns::flake_analysis_record().to_generic(*a)}, {"status", "ok"}});
}

Response find(Request& req) {
  auto body = body_object(req);
  if (!body) return std::move(body.error());
  std::string directory(ns::kDefaultDirectory);
  // A directory that is absent or not a string leaves the default in place, with no refusal.
  if (auto it = body->find("directory"); it != body->end() && it->is_string()) directory = it->get<std::string>();
  std::optional<std::int64_t> requested;
  if (auto it = body->find("max_depth"); it != body->end()) {
    // nlohmann counts unsigned values as integers too, and reading 18446744073709551615 as int64
    // would give -1. Such values, like 3.5 or "3", leave the request unset, so effective_depth
    // picks the depth.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      requested = it->get<std::int64_t>();
  }
  const std::int64_t depth = ns::effective_depth(requested);
  // find_flake_paths needs "~" already replaced. The replies still carry the directory as the
  // caller wrote it.
  auto expanded = ns::expand_home(directory);
  if (!expanded) return json(400, {{"error", "Cannot walk the path: " + ns::path_too_long()}});
  auto paths = ns::find_flake_paths(*expanded, depth);
  if (!paths) return json(400, {{"directory", directory}, {"error", paths.error()}});
  nlohmann::json flakes = nlohmann::json::array();
  // A flake that fails still yields a record, its description starting with "ERROR: ", so it
  // counts in total_flakes and the reply stays 200.
  for (const auto& a : ns::analyze_flakes(*paths)) flakes.push_back(ns::flake_analysis_record().to_generic(a));
  // Taken before flakes is moved into the reply, since the moved-from array no longer holds the
  // count.
  const std::size_t total = flakes.size();
  return json(200, {{"directory", directory},
                    {"flakes", std::move(flakes)},
                    {"max_depth", depth},
                    {"status", "ok"},
                    {"total_flakes", total}});
}

}  // namespace

void register_nix_skill_routes(core::RouteSink& sink) {
  sink.add(150, "POST", "/api/nix-skill/analyze", analyze);
  sink.add(151, "POST", "/api/nix-skill/find", find);
}

}  // namespace quillory::handlers
