/*
 * Runs one tool job as a bounded child process and turns its captured output into JSON. run_job
 * puts job_limits on the command, and the request's deadline and cancel check in the run options.
 * outcome_json then reports what came back, including a timeout or a cancellation.
 */
#include "tests/example_satellite/job.hpp"

#include "lib/json/writer.hpp"

namespace qy::example {

qy::proc::Limits job_limits() {
  qy::proc::Limits l;
  l.cpu_seconds = 2;
  l.address_space = 512u << 20;
  l.open_files = 64;
  l.file_size = 16u << 20;
  return l;
}

std::expected<qy::proc::Output, std::string> run_job(const JobRequest& req) {
  qy::proc::Command cmd(req.tool, {"run", req.job});
  cmd.limits = job_limits();
  qy::proc::RunOptions opts;
  opts.stdin_data = req.input;
  opts.stdout_cap = kStdoutCap;
  opts.stderr_cap = kStderrCap;
  // outcome_json reports the end of stdout, so the tail has to be what survives the cap.
  opts.stdout_keep = qy::proc::Keep::tail;
  opts.stderr_keep = qy::proc::Keep::tail;
  opts.timeout = req.deadline;
  opts.cancel = req.cancel;
  return qy::proc::run(cmd, opts);
}

std::string outcome_json(const qy::proc::Output& out) {
  std::string text;
  qy::json::Writer w(text);
  w.begin_object();
  w.key("status");
  w.string(out.status.describe());
  w.key("timed_out");
  w.boolean(out.timed_out);
  w.key("cancelled");
  w.boolean(out.cancelled);
  w.key("stdout_bytes");
  w.u64(out.out.bytes.size());
  w.key("stdout_truncated");
  w.boolean(out.out.truncated);
  w.key("stdout_end");
  const std::string& o = out.out.bytes;
  // The size test keeps the unsigned subtraction from wrapping; with 40 bytes kept the string
  // starts at offset 8.
  w.string(o.size() > 32 ? std::string_view(o).substr(o.size() - 32) : std::string_view(o));
  w.key("stderr");
  w.string(out.err.bytes);
  w.end_object();
  return text;
}

}  // namespace qy::example
