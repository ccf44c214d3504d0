/*
 * Runs the embedded Python script over the repository's two declaration files and parses what it
 * prints. A failed start or a nonzero exit becomes an error value inside the same Json type, so
 * callers need no second result and summary_json can write either case.
 */
#include "lib/text/text.hpp"
#include "plugins/glebeward/glebeward.hpp"

namespace glebeward {

namespace assets {
std::string_view summary_script();
}  // namespace assets

std::string_view summary_script() { return assets::summary_script(); }

kit::Json summarize(std::string_view config) {
  std::string r = repo(config);
  qy::proc::Command cmd("python3", {"-c", std::string(summary_script()),
                                    kit::join_path(r, "declaration/declaration.json"),
                                    kit::join_path(r, "declaration/stack.tf.json")});
  cmd.search_path = true;
  auto ran = kit::run_child(cmd, kit::deadline_for(kit::Wait::call, config), kit::Stream::parsed);
  if (!ran) return kit::Json::error("python3: " + ran.error());
  // The script's trimmed stderr becomes the error text.
  if (ran->exit != 0) return kit::Json::error("python3: " + std::string(qy::text::trim(ran->err)));
  return kit::Json::parse(ran->out);
}

std::string summary_json(const kit::Json& summary) {
  if (summary.is_error()) return R"({"error":)" + kit::q(summary.text()) + "}";
  return summary.json();
}

}  // namespace glebeward
