// The two flake tools: one file analysed, or every flake.nix under a
// directory. Both go through the flake analyser, whose bounds hold here
// too (reads only under the flake roots, canonical paths, 1 MiB a file).
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "server/federated/mcp_server.hpp"
#include "server/work/flake_analysis.hpp"

namespace quillory::mcp_server {

using nlohmann::json;
namespace ns = quillory::nix_skill;

namespace {
constexpr std::int64_t kDefaultDepth = 4;
}  // namespace

Outcome handle_mcp_analyze_flake(const Arguments& args) {
  auto path = text_arg(args, "path");
  if (!path) return std::unexpected("Missing 'path' parameter");
  auto analysis = ns::analyze_flake(*path);
  if (!analysis) return std::unexpected(analysis.error());
  return tool_result(ns::flake_analysis_record().write(*analysis, qy::json::Style::pretty));
}

Outcome handle_mcp_find_flakes(const Arguments& args) {
  auto expanded = ns::expand_home(text_arg(args, "directory").value_or(std::string(ns::kDefaultDirectory)));
  if (!expanded) return std::unexpected("Cannot walk the path: " + ns::path_too_long());
  const std::string directory = std::move(*expanded);
  const std::int64_t depth = std::min(whole_arg(args, "max_depth").value_or(kDefaultDepth), ns::kMaxDepth);
  auto paths = ns::find_flake_paths(directory, depth);
  if (!paths) return std::unexpected(paths.error());
  json flakes = json::array();
  for (const auto& a : ns::analyze_flakes(*paths)) flakes.push_back(ns::flake_analysis_record().to_generic(a));
  const std::size_t total = flakes.size();
  json summary{{"directory", directory}, {"flakes", std::move(flakes)}, {"max_depth", depth}, {"total_flakes", total}};
  return tool_result(qy::json::dump(summary, qy::json::Style::pretty));
}

}  // namespace quillory::mcp_server
