// Nix flake files read as text, never evaluated: the description, the
// inputs with their URLs and follows (read as the bindings of the flake's
// set: `inputs = { … }` and `inputs.NAME.… = …`, block and dotted forms),
// packages, development shells, apps, system configurations,
// test/check/formatter hooks and reproducibility warnings (found with fixed
// regular expressions and a brace counter).
//
// Reads stay under the flake roots: NIX_SKILL_ROOTS (":"-separated, "~"
// is the home directory), "~/tarquel" when unset or blank. Paths are
// resolved to their canonical form first, so neither ".." nor a symbolic
// link leads out of a root; files over 1 MiB are refused. The walk of
// find_flake_paths stops at depth 16 and after 10,000 directory entries,
// and enters every directory once (a link loop ends).
//
// The tool server calls analyze_flake, analyze_flakes and find_flake_paths
// directly and writes results with write_flake_analysis (declaration
// order); the HTTP routes write them as generic objects (name order).
// Nothing is cached or shared: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/routes.hpp"

namespace qy::json {
template <class T>
class Record;
}  // namespace qy::json

namespace quillory::nix_skill {

struct FlakeInput {
  std::string name;
  std::optional<std::string> url;
  std::vector<std::string> follows;
  bool is_flake = true;
  bool is_path = false;
  bool is_git = false;
};

struct FlakeAnalysis {
  std::string path;  // as the caller gave it
  std::optional<std::string> description;
  std::vector<FlakeInput> inputs;
  std::vector<std::string> packages;
  std::vector<std::string> dev_shells;
  std::vector<std::string> apps;
  std::vector<std::string> system_configs;
  std::optional<std::string> nixpkgs_url;
  bool has_tests = false;
  bool has_checks = false;
  bool has_formatter = false;
  std::vector<std::string> warnings;
};

inline constexpr std::size_t kMaxFlakeBytes = 1048576;
inline constexpr std::int64_t kMaxDepth = 16;
inline constexpr std::size_t kMaxWalkEntries = 10000;
inline constexpr std::string_view kDefaultDirectory = "~/tarquel";

const qy::json::Record<FlakeInput>& flake_input_record();
const qy::json::Record<FlakeAnalysis>& flake_analysis_record();
// Compact JSON, members in declaration order, absent texts as null.
std::string write_flake_analysis(const FlakeAnalysis& a);

// Errors: "Cannot read {path}: {reason}" (the system's text, "path outside
// the allowed roots", "file is larger than 1048576 bytes", "stream did not
// contain valid UTF-8") and "Not a valid flake.nix (missing 'inputs'
// attribute)".
std::expected<FlakeAnalysis, std::string> analyze_flake(std::string_view path);
// One record per path, in order; a failure gives a record whose
// description is "ERROR: " and the error text.
std::vector<FlakeAnalysis> analyze_flakes(const std::vector<std::string>& paths);

// The analysis of a text already read, every step except the flake.lock
// check (which needs the file's directory).
std::expected<FlakeAnalysis, std::string> analyze_text(std::string_view path, std::string_view text);

// HOME, or the password database's home, or "/" when neither is known.
std::string home_dir();
// The longest path taken, in bytes (the system's own bound): a longer one
// is refused before anything is done with it.
inline constexpr std::size_t kMaxPathBytes = 4096;
// Every "~" replaced by the home directory; none when the result would be
// longer than kMaxPathBytes (judged before it is built).
std::optional<std::string> expand_home(std::string_view text);
// The refusal of a path over kMaxPathBytes.
std::string path_too_long();
// The canonical flake roots (missing ones resolved as far as they exist).
std::vector<std::filesystem::path> flake_roots();
bool inside_roots(const std::filesystem::path& canonical, const std::vector<std::filesystem::path>& roots);

// The depth used for a requested one: negative or absent gives 16, and
// nothing above 16 is used.
std::int64_t effective_depth(std::optional<std::int64_t> requested);

// Every regular "flake.nix" under an (already expanded) directory, depth
// first, most recently found directory first, in listing order. Error
// only when the directory itself lies outside the roots. max_entries is
// the walk's budget of directory entries.
std::expected<std::vector<std::string>, std::string> find_flake_paths(std::string_view directory,
                                                                      std::int64_t max_depth,
                                                                      std::size_t max_entries = kMaxWalkEntries);

}  // namespace quillory::nix_skill

namespace quillory::handlers {
// Rows 150 and 151: POST "/api/nix-skill/analyze" and "/api/nix-skill/find".
void register_nix_skill_routes(core::RouteSink& sink);
}  // namespace quillory::handlers
