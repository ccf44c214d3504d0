// The shared state of the service and the run engine: the run table, the
// start gate and the approval table, one run thread per accepted start that
// drains both output pipes of pipelight into the run record, and the reads
// the routes show (snapshot, artifact).
//
// Lock order: start_gate first; then approvals before runs; nothing takes
// approvals or start_gate while holding runs. No lock is held across a wait
// on a child, a pipe or the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumbrel {

// Output stops growing once it holds this many bytes (the line that crosses
// it is still kept).
inline constexpr std::size_t kOutputThreshold = 200'000;
// A longer output line keeps its first bytes up to this length.
inline constexpr std::size_t kLineCap = 200'000;
inline constexpr std::size_t kArtifactBytes = 200'000;

// The latest run of one pipeline.
struct RunRecord {
  std::string name;
  std::string run_id;
  std::string state;  // "running", "ok", "failed", "error"
  double started = 0;
  std::optional<double> finished;
  std::optional<std::int64_t> exit;
  std::string output;
  std::optional<std::int64_t> pid;
  // Members the publisher adds after the run ("paste", "paste_id",
  // "paste_error"); an object.
  nlohmann::json extra = nlohmann::json::object();

  nlohmann::json to_json() const;
};

struct App {
  // Configuration: fixed after start-up, read without a lock.
  std::string root;
  std::string pipelight_bin;
  std::vector<std::string> allow;
  std::vector<std::string> declared;
  std::string token;
  std::string pastebin_link;
  std::vector<std::string> approve;
  std::optional<std::string> pastebin;
  // LUMBREL_PASTEBIN_TOKEN: the paste server's agent token; never shown.
  std::string pastebin_token;
  // LUMBREL_APPROVER_TOKEN: when set, only it may decide approvals.
  std::string approver_token;
  // Limits on the children.
  std::chrono::milliseconds run_timeout{std::chrono::hours(6)};
  std::chrono::milliseconds inspect_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds drain_after_exit{std::chrono::seconds(5)};

  mutable std::mutex runs_mu;
  std::unordered_map<std::string, RunRecord> runs;
  std::mutex start_gate;
  mutable std::mutex approvals_mu;
  std::map<std::string, nlohmann::json> approvals;
  // The list answer's text of each record (nested two levels deep), under
  // approvals_mu; whoever changes or removes a record erases its entry.
  mutable std::unordered_map<std::string, std::string> approval_text;
  // Records kept at most; past it the oldest consumed, then the oldest
  // decided one goes; all pending refuses a new one.
  std::size_t approval_cap = 10'000;

  // In allow and in declared (exact bytes).
  bool allowed(std::string_view name) const;
  // The stored record as JSON, or {"name", "state": "never run"}.
  nlohmann::json snapshot(const std::string& name) const;
  // Applies change to the stored record of name, if any, under the lock.
  void update(const std::string& name, const std::function<void(RunRecord&)>& change);
  // (text, path) of <root>/logs/<name>.txt: no symbolic link, a regular
  // file, its last kArtifactBytes bytes on a character boundary.
  std::optional<std::pair<std::string, std::string>> artifact(std::string_view name) const;

  // A human's answer to approval id: (status, JSON) as the decide route
  // answers it.
  std::pair<int, nlohmann::json> decide(const std::string& id, const std::string& decision, const std::string& note);
};

struct StartOutcome {
  int status = 0;
  nlohmann::json body;
};

// Refuses a running pipeline (409) and one whose approval is missing (403),
// else records the run and starts its thread (202). Waits only on locks.
StartOutcome start(const std::shared_ptr<App>& app, const std::string& name);

// The body of one run: runs pipelight, drains both pipes into the record,
// records how it ended. Blocks until then.
void exec(const std::shared_ptr<App>& app, const std::string& name);
// After exec, with its pipes closed: a run that ended "ok" or "failed" is
// published when publishing is on, and the outcome stored in its record
// (only while the record is still that run's).
void publish_finished(const std::shared_ptr<App>& app, const std::string& name);

// Collects the lines of one output stream: a line ends at "\n" (a "\r"
// before it dropped), is cut at kLineCap bytes, and invalid UTF-8 in it
// becomes U+FFFD. `full` tells it that nothing more is kept, so the bytes
// need not be looked at.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  void finish();  // the stream ended: a last line without "\n" counts
  void drop_everything() { dropping_ = true; partial_.clear(); }

 private:
  void emit();
  Sink sink_;
  std::string partial_;
  bool cut_ = false;
  bool dropping_ = false;
};

// Twelve lower-case hex digits from /dev/urandom (the clock when it fails).
std::string run_id();
// Seconds since the epoch with the fraction; 0 before the epoch.
double now_seconds();
// The end of text of at most max_bytes bytes, starting on a character boundary.
std::string tail(std::string_view text, std::size_t max_bytes);

// The variables a child of the service never sees: its tokens.
const std::vector<std::string>& removed_variables();

}  // namespace lumbrel
