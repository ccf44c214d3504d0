// The tool actions of harrowell: the seven kinds with their names, the
// confirmations a request must carry, the command lines built from it and
// the time limits; run_action, the only place that starts a tool; and the
// telemetry log's writer.
//
// Thread-safety: the catalogue functions are pure. run_action blocks its
// caller until the child has ended or been killed (at most its limit); its
// callers hold the App's run lock, so records are appended one at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace harrowell {

// Request parameters: the query, then the body's form pairs over it.
using Params = std::map<std::string, std::string, std::less<>>;

struct Action {
  enum class Kind { audit, check, dry_run, onboard, recent, refresh, tool };
  Kind kind = Kind::audit;
  std::string tool;  // Kind::tool: the script's file name

  // "audit", "check", "dry-run", "onboard", "recent", "refresh", or the
  // tool's file name.
  std::string name() const;
  bool needs_repo() const { return kind == Kind::check || kind == Kind::dry_run || kind == Kind::onboard; }
};

// The limits by kind, in the order of Action::Kind; a seam for tests.
using ActionLimits = std::array<std::chrono::milliseconds, 7>;
inline constexpr ActionLimits kActionLimits = {std::chrono::seconds(120), std::chrono::seconds(120),
                                               std::chrono::seconds(180), std::chrono::seconds(300),
                                               std::chrono::seconds(180), std::chrono::seconds(300),
                                               std::chrono::seconds(300)};

// The whole text is an optional "+" and decimal digits fitting 64 bits.
std::optional<std::uint64_t> param_number(std::string_view text);

// The size confirmation, then (tool actions) the approval: none when the
// request passes, else the refusal text.
std::optional<std::string> refusal(const Action& action, const Params& params);

// argv, program first: a path into the tools directory, or "time-tools".
std::vector<std::string> command_line(const Action& action, std::string_view repo, const Params& params,
                                      const std::filesystem::path& tools);

// The parameters the telemetry record keeps, as received.
nlohmann::json record_config(const Params& params);

// Appends the record's compact text and LF in one write (the file opened
// with O_APPEND, created 0666 before the umask); a symbolic link at the
// log is refused (lib/fs/nofollow). The error is the system's text.
std::expected<void, std::string> append_record(const std::filesystem::path& log, const nlohmann::json& record);

// What run_action needs of the service.
struct RunContext {
  std::filesystem::path home;   // the child's working directory
  std::filesystem::path tools;  // the scripts' directory
  std::string search_path;      // the child's PATH
  std::optional<std::string> github_token;
  std::filesystem::path telemetry_log;
  ActionLimits limits = kActionLimits;
  // Asked while the child runs: true once the request was dropped.
  std::function<bool()> dropped;
};

// The result document of one action (refused, could not start, timed out
// or completed), after at most one telemetry record. A dropped request
// kills the child and leaves no record.
nlohmann::json run_action(const Action& action, const RunContext& ctx, const std::string& repo,
                          const Params& params);

}  // namespace harrowell
