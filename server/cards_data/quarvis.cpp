#include "server/cards_data/quarvis.hpp"

#include <atomic>
#include <string>

#include "lib/cli/cli.hpp"
#include "lib/http/outbound.hpp"

namespace quillory::plugins::quarvis {

namespace {

// A test's deadline; negative: the setting.
std::atomic<long long> g_deadline_ms{-1};

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::string program() {
  auto v = qy::cli::process_env("LETTA_BIN");
  if (!v || v->empty()) return std::string(kDefaultProgram);
  return std::move(*v);
}

std::chrono::milliseconds run_deadline() {
  if (const long long ms = g_deadline_ms.load(); ms >= 0) return std::chrono::milliseconds(ms);
  auto v = qy::cli::process_env("LETTA_TIMEOUT_SECS");
  if (!v || v->empty() || v->size() > 4 || v->find_first_not_of("0123456789") != std::string::npos) return kRunDeadline;
  const int secs = std::stoi(*v);
  if (secs < 1 || secs > 3600) return kRunDeadline;
  return std::chrono::seconds(secs);
}
void set_run_deadline(std::chrono::milliseconds deadline) { g_deadline_ms = deadline.count(); }
void reset_run_deadline() { g_deadline_ms = -1; }

std::expected<Run, Failure> run(const std::vector<std::string>& args,
                                const std::optional<std::string>& stdin_bytes) {
  std::string prog = program();
  qy::proc::Command cmd(prog, args);
  const auto deadline = run_deadline();
  qy::proc::RunOptions opts;
  opts.stdin_data = stdin_bytes;
  // lib/proc flags a stream only when bytes beyond the cap arrived, so a
  // block of exactly the cap is still whole.
  opts.stdout_cap = kOutputCap;
  opts.stderr_cap = kOutputCap;
  opts.timeout = deadline;

  std::expected<qy::proc::Output, std::string> r;
  {
    qy::http::OutboundWait outside(qy::http::OnFull::wait_here);
    r = qy::proc::run(cmd, opts);
  }
  if (!r) {
    return std::unexpected(Failure{Failure::Kind::not_runnable, prog, r.error(),
                                   "quarvis not runnable: " + r.error()});
  }
  if (r->timed_out) {
    return std::unexpected(Failure{Failure::Kind::timed_out, prog, "",
                                   "quarvis timed out after " + duration_text(deadline)});
  }
  if (r->out.truncated || r->err.truncated) {
    return std::unexpected(Failure{Failure::Kind::too_large, prog, "",
                                   "reply larger than " + std::to_string(kOutputCap) + " bytes"});
  }
  return Run{std::move(prog), std::move(r->out.bytes), std::move(r->err.bytes), r->status};
}

}  // namespace quillory::plugins::quarvis
