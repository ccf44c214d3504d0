// The commands: usage, the status document, and serve (settings, the App
// and its stores, the route table, bind, banner, the first rebuild).
#include <cstdio>
#include <string>

#include "harrowell/src/github/fetch.hpp"
#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/app.hpp"
#include "harrowell/src/main/routes.hpp"
#include "harrowell/src/main/settings.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/src/similar/similar.hpp"
#include "harrowell/src/text/store.hpp"
#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/http/server.hpp"
#include "lib/http/service.hpp"
#include "lib/log/log.hpp"

namespace harrowell {

namespace {

// Turns the command line into a running server or a printed status document. run_program() handles
// help, checks the options against the command's list and hands over to serve() or
// status_document(). serve() resolves the settings, builds the App with its stores, binds, prints
// the banner, schedules the first rebuild and then stays in the server's run loop. Failures pass
// through fail(), whose code 2 stays distinct from the 1 that a status document reports when the
// ledger is not up.
int fail(const std::string& message) {
  // Pushes out buffered output first, so that it precedes the error when both streams go to one
  // terminal.
  std::fflush(stdout);
  std::string line = "harrowell: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 2;
}

// Copies the settings into the App before creating the stores, because they take the token from
// it. The stores' files and the action log all sit in the cache folder.
AppPtr make_app(const Settings& s) {
  auto app = std::make_shared<App>();
  app->home = s.home;
  app->master_list = s.master_list;
  app->tools = s.tools;
  app->time_root_prefix = s.time_root_prefix;
  app->public_prefix = s.public_prefix;
  app->search_path = s.search_path;
  app->paste_api = s.paste_api;
  app->paste_public = s.paste_public;
  app->telemetry_log = s.cache_dir / "telemetry.jsonl";
  app->index_ttl = std::chrono::seconds(s.index_ttl);
  app->paste_token = s.paste_token;
  app->allowed_origins = qy::http::CrossOrigin::from_setting(s.allowed_origins);
  app->github_token = github::token(s.github_token ? std::optional<std::string_view>(*s.github_token) : std::nullopt);
  // One Api value goes to both the GitHub store and the README reader, so a changed base address
  // reaches both.
  github::Api api;
  api.base = s.github_api;
  app->meta = meta::Store::create(s.cache_dir / "meta.json");
  app->sizes = std::make_shared<similar::Sizes>();
  app->github = github::Store::create(s.cache_dir / "github.json", app->github_token, github::Store::Options{.api = api});
  app->readmes = std::make_shared<github::Readmes>(app->github_token, api);
  app->text = text::Store::create(s.cache_dir / "readmes.json");
  return app;
}

int serve(const Flags& flags) {
  // Settings are resolved before anything is created, so a bad one ends the command with no store
  // opened and no port taken.
  auto s = resolve_serve(flags);
  if (!s) return fail(s.error());
  AppPtr app = make_app(*s);
  // Every cache and the action log live there: one that cannot be made
  // would lose them all without a word.
  if (auto w = qy::cli::missing_warning("--cache-dir", s->cache_dir, qy::cli::Needs::makeable_folder,
                                        "the caches and telemetry.jsonl are not kept"))
    std::fprintf(stderr, "harrowell: %s\n", w->c_str());
  // Only a warning: serving goes on, since listening more widely may be intended.
  if (!is_loopback_host(s->bind))
    std::fprintf(stderr, "harrowell: warning: listening on %s, which is not loopback; this service has no login\n",
                 s->bind.c_str());
  qy::log::init();
  qy::http::ServerOptions opts;
  opts.hosts = qy::http::AllowedHosts::from_environment("ONBOARD_ALLOWED_HOSTS");
  qy::http::Server server(http_app(app, route_table()), opts);
  auto bound = server.bind_first(s->bind, s->port);
  // Leaves before the banner, so the address is printed only once the port is really held.
  if (!bound) return fail("bind " + s->bind + ":" + std::to_string(s->port) + ": " + bound.error());
  const std::string base = "http://" + s->bind + ":" + std::to_string(s->port);
  std::string banner = "\xF0\x9F\x93\xA6 harrowell \xE2\x80\x94 " + base + "\n   Ledger:  " + s->master_list.string() +
                       "\n   Tools:   " + s->tools.string() + "\n   Index:   " + base + "/index.json\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // run() blocks from here on, and output to a pipe or file is buffered; without the flush the
  // banner might not appear until the server stops.
  std::fflush(stdout);
  // Before the first connection is served, so that no request sees the
  // slot empty with no rebuild under way.
  schedule_rebuild(app);
  // Returns only when serving ends: an error becomes code 2, a normal stop prints its line and
  // gives 0.
  auto ran = server.run();
  if (!ran) return fail("serve: " + ran.error());
  std::string stopped = qy::http::stopped_line(s->port) + "\n";
  std::fwrite(stopped.data(), 1, stopped.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run_program(std::span<const std::string> args) {
  // The empty case must be tested first, since args[0] is read next. No arguments at all count as
  // a request for help and give 0.
  if (args.empty() || args[0] == "help" || qy::cli::asks_help(args)) {
    std::string text = std::string(usage_text()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  const std::string& cmd = args[0];
  Flags flags = Flags::parse(args.subspan(1));
  // Every command takes options only; one it does not take, or a word, is
  // refused before anything is read.
  static constexpr std::string_view base[] = {"home", "master-list", "tools", "time-root-prefix"};
  // Repeats the four base options and adds those of the server, so "serve --port 1" passes and
  // "status --port 1" is refused. A new serve option has to be listed here too, or it is turned
  // away as stray.
  static constexpr std::string_view all[] = {"home",      "master-list",   "tools",      "time-root-prefix",
                                             "bind",      "port",          "cache-dir",  "public-prefix",
                                             "path",      "index-ttl",     "paste-api",  "paste-public",
                                             "github-token", "github-api", "paste-token-file", "allowed-origins"};
  const bool serving = cmd == "serve";
  // An unknown command skips this check, so the message it gets is about the command and not about
  // its options.
  if (serving || cmd == "status" || cmd == "index" || cmd == "list")
    if (auto stray = qy::cli::unused(flags, serving ? std::span<const std::string_view>(all) : base, 0))
      return fail(*stray);
  if (cmd == "serve") return serve(flags);
  // The three names give the same document. It is made from the base settings alone, without an
  // App, stores or a port, so it also works beside a running server.
  if (cmd == "status" || cmd == "index" || cmd == "list") {
    const StatusDocument doc = status_document(resolve_base(flags));
    std::fwrite(doc.text.data(), 1, doc.text.size(), stdout);
    // A ledger that cannot be read is no healthy state for a checker.
    return doc.up ? 0 : 1;
  }
  return fail("unknown command: " + cmd + " (known: serve, status, index)");
}

}  // namespace harrowell
