// The example satellite: a worked example of the satellite layers, built and
// tested like a real satellite and shipped with nothing.
#include <cstdio>
#include <string>

#include "lib/cli/cli.hpp"
#include "lib/http/service.hpp"
#include "tests/example_satellite/routes.hpp"
#include "tests/example_satellite/settings.hpp"

int main(int argc, char** argv) {
  auto args = qy::cli::arguments(argc, argv);
  auto settings = qy::example::read_settings(args);
  if (!settings) qy::cli::fail("example", settings.error());

  qy::http::Service s;
  s.host = settings->host;
  s.port = settings->port;
  s.server.hosts = qy::http::AllowedHosts::from_environment("EXAMPLE_ALLOWED_HOSTS");
  s.banner = {"example satellite — http://" + settings->host + ":" + std::to_string(settings->port)};
  s.stop_line = qy::http::stopped_line(settings->port);
  auto served = qy::http::serve(qy::example::make_app(*settings), s);
  if (!served) qy::cli::exit_with(2, "example: " + served.error().message + "\n");
  return 0;
}
