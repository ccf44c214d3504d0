// aimwright: the planner board over the outside planner program, on
// 127.0.0.1:8842 by default.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "aimwright/service/service.hpp"
#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/http/service.hpp"
#include "lib/text/text.hpp"

namespace {

// Exits with status 2 and does not return, so main can read parsed after a failed check has called
// it.
[[noreturn]] void fail(const std::string& message) { qy::cli::exit_with(2, "aimwright: error: " + message + "\n"); }

}  // namespace

int main(int argc, char** argv) {
  const auto args = qy::cli::arguments(argc, argv);
  if (qy::cli::asks_help(args)) qy::cli::help(aimwright::usage_text());
  // A variable that is unset and one whose bytes are not valid UTF-8 look the same to parse_args:
  // both count as absent.
  auto parsed = aimwright::parse_args(args, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !qy::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  });
  if (!parsed) fail(parsed.error());
  if (parsed->help) qy::cli::help(aimwright::usage_text());
  const aimwright::Args& a = parsed->args;
  auto app = std::make_shared<aimwright::App>();
  app->planner = {a.planner, a.planner_dir};
  app->narrative = a.narrative;
  app->port = a.port;
  // The allowed hosts are read once here. The app keeps them and the server below gets the same
  // list, so both work from one reading of the environment.
  app->hosts = qy::http::AllowedHosts::from_environment("PLANNER_TILE_ALLOWED_HOSTS");
  const std::string where = a.bind + ":" + std::to_string(a.port);
  std::printf("\U0001F3AF GOAP Planner Tile \u2014 http://%s\n   Dashboard: http://%s/dashboard\n   API:       http://%s/api/state\n",
              where.c_str(), where.c_str(), where.c_str());
  // Standard output is fully buffered when it is not a terminal. Without this flush the addresses
  // could stay in the buffer for as long as serve runs.
  std::fflush(stdout);
  std::fprintf(stderr, "planner=%s dir=%s narrative=%s\n", a.planner.c_str(), a.planner_dir.c_str(),
               a.narrative.string().c_str());
  for (const auto& w : aimwright::start_warnings(a)) std::fprintf(stderr, "aimwright: %s\n", w.c_str());
  std::fflush(stderr);
  qy::http::Service s;
  s.host = a.bind;
  s.port = a.port;
  s.server.hosts = app->hosts;
  // A failure to serve ends like a bad argument, with status 2; only a serve that returns without
  // error gives 0.
  auto served = qy::http::serve(aimwright::make_app(app), s);
  if (!served) fail(served.error().message);
  return 0;
}
