// scrutel: the findings dashboard of the outside task runner, with fix
// dispatch into tmux and resolution state.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/service.hpp"
#include "lib/text/escape.hpp"
#include "scrutel/config.hpp"
#include "scrutel/files.hpp"
#include "scrutel/fix.hpp"
#include "scrutel/routes.hpp"

namespace {

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void warn(const std::string& line) {
  std::fprintf(stderr, "scrutel: warning: %s\n", line.c_str());
  std::fflush(stderr);
}

// Why no fix window can open: no tmux, or no session of the --session name
// (without one, the first fix makes a session of its own); none when one
// can.
std::optional<std::string> tmux_lack(const scrutel::App& app) {
  if (auto why = qy::cli::missing_reason(app.tmux, qy::cli::Needs::program)) return app.tmux + ": " + *why;
  if (app.session.empty()) return std::nullopt;
  auto has = scrutel::tmux(app, {"has-session", "-t", "=" + app.session});
  if (has.timed_out || has.ok) return std::nullopt;
  return "--session " + qy::text::shell_word(app.session) + ": no such tmux session (start it: tmux new-session -d -s " +
         qy::text::shell_word(app.session) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  const auto given = qy::cli::arguments(argc, argv);
  if (qy::cli::asks_help(given)) qy::cli::help(scrutel::usage_text());
  auto args = scrutel::parse_args(given, scrutel::Context::current());
  if (!args) {
    if (args.error().usage) qy::cli::usage(scrutel::usage_text());
    qy::cli::fail("scrutel", args.error().message);
  }
  auto app = std::make_shared<scrutel::App>();
  if (args->wasm) {
    auto bytes = qy::fs::read_file(*args->wasm, scrutel::kMaxFileBytes);
    if (bytes) {
      say("live view: " + args->wasm->string() + " (" + std::to_string(bytes->size()) + " bytes)");
      app->wasm = std::move(*bytes);
    } else {
      std::fprintf(stderr, "--wasm %s: %s\n", args->wasm->c_str(), bytes.error().c_str());
      std::fflush(stderr);
    }
  }
  if (!app->wasm) say("live view: none (build lensamel for wasm32 and pass --wasm FILE)");
  app->findings = args->findings;
  app->state_dir = args->state_dir;
  app->repo = args->repo;
  app->session = args->session;

  auto findings = scrutel::load_findings(app->findings);
  if (!findings) qy::cli::fail("scrutel", findings.error());
  // A fix writes its task folder under the state folder and opens its window
  // in tmux: either missing would fail every Fix, so each is named now.
  if (auto made = qy::fs::make_dirs(app->state_dir / "tasks", 0777); !made)
    warn("--state " + app->state_dir.string() + ": " + made.error() + "; Fix cannot write a task folder");
  if (auto why = tmux_lack(*app)) warn(*why + "; Fix writes the task folder but opens no window");
  say("findings: " + std::to_string(findings->size()) + " · state: " + app->state_dir.string() +
      " · repo: " + app->repo.string());

  qy::http::Service s;
  s.host = args->host;
  s.port = args->port;
  s.server.hosts = qy::http::AllowedHosts::from_environment("FINDINGS_ALLOWED_HOSTS");
  s.banner = {"serving findings on http://" + args->host + ":" + std::to_string(args->port) + "/"};
  auto served = qy::http::serve(scrutel::make_app(app), s);
  if (!served) qy::cli::fail("scrutel", served.error().message);
  return 0;
}
