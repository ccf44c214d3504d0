// drovemark: the task operations manager.
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "drovemark/entry.hpp"
#include "drovemark/front.hpp"
#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/http/service.hpp"

int main(int argc, char** argv) {
  auto args = qy::cli::arguments(argc, argv);
  if (qy::cli::asks_help(args)) qy::cli::help(drovemark::usage_text());
  auto parsed = drovemark::parse_args(args);
  if (!parsed) {
    if (parsed.error().help) qy::cli::help(drovemark::usage_text());
    qy::cli::fail("drovemark", parsed.error().message);
  }
  auto app = std::make_shared<const drovemark::App>(drovemark::make_app_state(*parsed));
  for (const auto& w : drovemark::start_warnings(*app)) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);

  qy::http::Service s;
  s.host = parsed->host;
  s.port = parsed->port;
  s.server.hosts = qy::http::AllowedHosts::from_environment("DROVEMARK_ALLOWED_HOSTS");
  s.before_bind = drovemark::banner_lines(*parsed);
  s.banner = {"BIND_OK"};
  s.init_log = false;
  try {
    auto served = qy::http::serve(drovemark::make_http_app(app), s);
    if (!served) qy::cli::fail("drovemark", served.error().message);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return 0;
}
