// lumbrel: the HTTP front of this repository's pipelight pipelines.
#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/http/service.hpp"
#include "lumbrel/args.hpp"
#include "lumbrel/catalogue.hpp"
#include "lumbrel/front.hpp"

int main(int argc, char** argv) {
  auto args = qy::cli::arguments(argc, argv);
  if (qy::cli::asks_help(args)) qy::cli::help(lumbrel::usage_text());
  auto parsed = lumbrel::parse_args(args);
  if (!parsed) qy::cli::fail("lumbrel", parsed.error());
  if (parsed->help) qy::cli::help(lumbrel::usage_text());
  auto app = lumbrel::make_app(parsed->args);
  // A file the scan finds nothing in would leave every run refused, unsaid.
  const auto toml = std::filesystem::path(parsed->args.root) / "pipelight.toml";
  if (auto d = lumbrel::read_declared(toml); !d.problem.empty())
    std::fprintf(stderr, "lumbrel: warning: %s: %s; every run is refused as undeclared\n", toml.c_str(),
                 d.problem.c_str());

  qy::http::Service s;
  s.host = parsed->args.host;
  s.port = parsed->args.port;
  s.server.hosts = qy::http::AllowedHosts::from_environment("LUMBREL_ALLOWED_HOSTS");
  s.banner = {lumbrel::banner(parsed->args, app->declared.size())};
  s.init_log = false;  // no request log: only the banner and start-up errors
  auto served = qy::http::serve(lumbrel::make_http_app(app), s);
  if (!served) qy::cli::fail("lumbrel", served.error().message);
  return 0;
}
