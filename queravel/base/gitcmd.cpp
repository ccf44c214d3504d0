#include "queravel/base/gitcmd.hpp"

#include <fmt/format.h>

#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"

namespace queravel::gitcmd {

std::string Out::why() const {
  std::string_view src = qy::text::trim(stderr);
  if (src.empty()) src = qy::text::trim(stdout);
  if (auto nl = src.find('\n'); nl != std::string_view::npos) src = src.substr(0, nl);
  if (src.ends_with('\r')) src.remove_suffix(1);
  return std::string(src);
}

Out run(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& dir,
        std::chrono::nanoseconds limit, const std::optional<std::string>& input,
        std::size_t output_cap) {
  std::vector<std::string> argv;
  if (dir) {
    argv.push_back("-C");
    argv.push_back(dir->string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  qy::proc::Command cmd("git", std::move(argv));
  cmd.search_path = true;
  // A remote that wants credentials fails at once instead of waiting for
  // a prompt nobody answers.
  cmd.env.set("GIT_TERMINAL_PROMPT", "0");
  qy::proc::RunOptions ro;
  ro.stdin_data = input;
  ro.stdout_cap = output_cap;
  ro.stderr_cap = output_cap;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit);
  ro.timeout = ms.count() < 1 ? std::chrono::milliseconds(1) : ms;

  Out o;
  auto r = qy::proc::run(cmd, ro);
  // lib/proc waits on a pidfd and never fails to learn the child's end, so
  // the runner's 126 ("wait git: {}") has no trigger here.
  if (!r) {
    o.code = 127;
    o.stderr = "spawn git: " + r.error();
    return o;
  }
  if (r->timed_out) {
    o.code = 124;
    o.stderr = fmt::format("timeout after {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return o;
  }
  o.code = r->status.code ? *r->status.code : 128;
  const std::string out = qy::text::utf8_lossy(r->out.bytes);
  const std::string err = qy::text::utf8_lossy(r->err.bytes);
  o.stdout = qy::text::trim(out);
  o.stderr = qy::text::trim(err);
  o.truncated = r->out.truncated || r->err.truncated;
  return o;
}

}  // namespace queravel::gitcmd
