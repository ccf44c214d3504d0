// The repository's pipelines: the names its pipelight.toml declares (a line
// scan, not a TOML reader), and the plan of one pipeline as pipelight's
// inspect command gives it, with its text form for people.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumbrel/engine.hpp"

namespace lumbrel {

// The first `name = "…"` of every [[pipelines]] table, in file order; empty
// when the file cannot be read or is not UTF-8.
std::vector<std::string> declared_pipelines(const std::filesystem::path& path);
std::vector<std::string> declared_from_text(std::string_view text);

// The names as above, and why there are none when there are none: the
// file's read error, "not valid UTF-8", or "declares no pipeline (no
// [[pipelines]] table with a name = \"…\" line)".
struct Declared {
  std::vector<std::string> names;
  std::string problem;  // empty when names is not
};
Declared read_declared(const std::filesystem::path& path);

// {"count", "steps"} or {"error"}; never fails. Runs pipelight under
// app.inspect_timeout with both outputs capped at 16 MiB.
nlohmann::json inspect_plan(const App& app, const std::string& name);

std::string plan_text(const nlohmann::json& plan);

}  // namespace lumbrel
