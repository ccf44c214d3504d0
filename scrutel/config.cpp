#include "scrutel/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/text/text.hpp"

namespace scrutel {

Context Context::current() {
  Context c;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) c.cwd = std::unexpected(qy::text::os_error_text(ec.value()));
  else c.cwd = cwd;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) c.exe_dir = exe.parent_path();
  return c;
}

std::string usage_text() {
  const std::string first = "  scrutel [--findings FILE] [--state DIR] [--repo DIR] [--session NAME]";
  return "scrutel — dashboard + dispatch for the task runner's findings\n"
         "\n"
         "USAGE:\n" +
         first + "\n" + std::string(first.find('['), ' ') + "[--host ADDR] [--port N] [--wasm FILE]\n\n";
}

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::expected<Args, Stop> parse_args(const std::vector<std::string>& args, const Context& ctx) {
  const auto fail = [](std::string m) { return std::unexpected(Stop{false, std::move(m)}); };
  const auto env = [&](const char* name, const char* fallback) {
    return qy::cli::env_or(name, fallback, ctx.env);
  };
  std::string findings = env("FINDINGS_FILE", "findings.json");
  std::string state = env("FINDINGS_STATE", "~/.cache/task-runner-findings");
  std::string host = env("FINDINGS_HOST", "127.0.0.1");
  std::string port = env("FINDINGS_PORT", "18100");
  std::string wasm = env("FINDINGS_WASM", "live.wasm");
  std::string repo = env("FINDINGS_REPO", "");
  std::string session = env("FINDINGS_SESSION", "");

  qy::cli::WalkRules rules;
  rules.options = {{"--findings"}, {"--state"}, {"--repo"}, {"--session"}, {"--host"}, {"--port"}, {"--wasm"}};
  auto walked = qy::cli::walk(args, rules);
  if (!walked) return fail(walked.error().message());
  if (walked->help) return std::unexpected(Stop{true, {}});
  const auto take = [&](const char* key, std::string& into) {
    if (const std::string* v = walked->get(key)) into = *v;
  };
  take("--findings", findings);
  take("--state", state);
  take("--repo", repo);
  take("--session", session);
  take("--host", host);
  take("--port", port);
  take("--wasm", wasm);

  const std::optional<std::string> home = ctx.env("HOME");
  const auto expand = [&](const std::string& t) { return qy::cli::expand_home(t, home); };
  const auto absolute = [&](fs::path p) {
    if (p.is_relative() && ctx.cwd) p = *ctx.cwd / p;
    return p;
  };

  Args a;
  std::error_code ec;
  a.findings = fs::canonical(absolute(expand(findings)), ec);
  if (ec) return fail("--findings " + findings + ": " + qy::text::os_error_text(ec.value()));
  if (!is_file(a.findings)) return fail("--findings " + findings + ": " + a.findings.string() + " is not a file");

  a.state_dir = absolute(expand(state));

  if (!repo.empty()) {
    a.repo = expand(repo);
  } else if (ctx.cwd) {
    a.repo = *ctx.cwd;
  } else {
    return fail("no working directory: " + ctx.cwd.error());
  }
  if (fs::path c = fs::canonical(a.repo, ec); !ec) a.repo = c;

  // A value given by its variable is named by it.
  auto p = qy::cli::port_setting(walked->get("--port") || !ctx.env("FINDINGS_PORT") ? "--port" : "FINDINGS_PORT", port);
  if (!p) return fail(p.error());
  a.port = *p;

  fs::path module = expand(wasm);
  if (!module.empty() && is_file(absolute(module))) {
    a.wasm = module;
  } else if (!module.empty() && module.is_relative() && ctx.exe_dir && is_file(*ctx.exe_dir / module)) {
    a.wasm = *ctx.exe_dir / module;
  }
  a.host = host;
  a.session = session;
  return a;
}

}  // namespace scrutel
