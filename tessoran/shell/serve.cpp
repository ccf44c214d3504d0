// The verb serve: settings, the App, the route table, bind, banner, serving
// until SIGINT or SIGTERM.
#include <cstdio>

#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "tessoran/shell/respond.hpp"
#include "tessoran/shell/routes.hpp"
#include "tessoran/shell/service.hpp"
#include "tessoran/shell/settings.hpp"

namespace tessoran {

// Takes the port as an argument because serve passes the one bind_first reports, so the printed
// addresses match the socket even where it differs from s.port.
std::vector<std::string> banner_lines(const Settings& s, std::uint16_t port) {
  const std::string base = "http://" + s.bind + ":" + std::to_string(port);
  return {
      "\U0001F9E9 Tessoran \u2014 " + base,
      "   Tiles:     " + qy::text::join(tile_names(), ", "),
      "   Pastebin:  " + s.pastebin,
      "   Status:    " + base + "/status (report " + s.report + ")",
      "   Lean:      " + s.provenor + " (tile `lean`)",
      "   Rust:      " + s.rust_worker + " (tile `rust-eval`)",
      "   Zezezedav: " + s.catenox + " (tile `zezezedav`)",
      "   API:       " + base + "/api/tiles",
  };
}

namespace {

AppPtr make_app(const Settings& s) {
  auto app = std::make_shared<App>();
  app->pastebin = s.pastebin;
  app->report = s.report;
  app->provenor = s.provenor;
  app->catenox = s.catenox;
  app->rust_worker = s.rust_worker;
  // The zezezedav tile's forms post here from the pages of the paste server
  // it reads.
  app->allowed = qy::http::CrossOrigin::from_setting(s.allow_origin + "," + qy::http::page_origins(s.pastebin));
  return app;
}

}  // namespace

yeb::Outcome TileService::serve(const std::vector<std::string>& args) const {
  // Settings are resolved before anything is opened, so a bad flag ends the verb without a socket
  // or a banner.
  auto s = resolve_settings(args);
  if (!s) return std::unexpected(s.error());
  qy::log::init();
  qy::http::ServerOptions opts;
  opts.hosts = qy::http::AllowedHosts::from_environment("TESSORAN_ALLOWED_HOSTS");
  qy::http::Server server(http_app(make_app(*s)), opts);
  // Binding precedes the banner, which needs the bound port; a failed bind therefore returns its
  // error with no banner printed.
  auto bound = server.bind_first(s->bind, s->port);
  if (!bound) return std::unexpected("bind " + s->bind + ":" + std::to_string(s->port) + ": " + bound.error());
  std::string banner;
  for (const auto& line : banner_lines(*s, bound->port)) banner += line + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // run() does not return until serving ends, so without this flush a banner sent to a pipe or
  // file could sit in the buffer all that time.
  std::fflush(stdout);
  auto ran = server.run();
  if (!ran) return std::unexpected("serve: " + ran.error());
  // On the command line tessoran::run prints this object after serving ends, so stdout carries the
  // banner first and then this JSON.
  return yeb::Json{{"port", bound->port}, {"status", "stopped"}};
}

}  // namespace tessoran
