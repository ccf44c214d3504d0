// brightwick: the launch dashboard and its JSON API over the outside build
// daemon's state, behind the front proxy.
#include <cstdio>
#include <memory>

#include "brightwick/config.hpp"
#include "brightwick/daemon.hpp"
#include "brightwick/service.hpp"
#include "brightwick/status.hpp"
#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/http/service.hpp"
#include "lib/text/text.hpp"

// Exits with 2 for bad arguments, 1 when the address is not valid or serving fails, and 0
// otherwise.
int main(int argc, char** argv) {
  const std::string home = brightwick::default_home();
  const auto args = qy::cli::arguments(argc, argv);
  if (qy::cli::asks_help(args)) qy::cli::help(brightwick::usage_text(home));
  auto parsed = brightwick::parse_args(args, home);
  // parsed is dereferenced right after this, so the code relies on exit_with not returning.
  if (!parsed) qy::cli::exit_with(2, "brightwick: " + parsed.error() + "\n" + brightwick::usage_text(home) + "\n");
  if (parsed->help) {
    std::printf("%s\n", brightwick::usage_text(home).c_str());
    return 0;
  }
  // Shared between the refresher and the request handlers, which each hold a reference. The
  // configuration must be set before the first refresh.
  auto state = std::make_shared<brightwick::AppState>();
  state->config = parsed->config;
  // The caches are filled before the port opens.
  brightwick::refresh(*state);
  brightwick::Refresher refresher(state);

  // The address is checked before the warnings are printed, so a bad one ends the program with a
  // single error line.
  auto address = brightwick::literal_address(state->config.bind, state->config.port);
  if (!address) qy::cli::exit_with(1, "Error: " + qy::text::debug_quoted(address.error()) + "\n");
  for (const auto& w : brightwick::start_warnings(state->config)) std::fprintf(stderr, "brightwick: %s\n", w.c_str());
  std::fflush(stderr);

  qy::http::Service s;
  // The bare host is used for binding, while the banner takes the text form, in which an IPv6
  // address has the brackets a URL needs.
  s.host = address->host;
  s.port = state->config.port;
  s.server.hosts = qy::http::AllowedHosts::from_environment("BRIGHTWICK_ALLOWED_HOSTS");
  s.banner = {"Flurn Zantor API running on http://" + address->text};
  s.out = stderr;
  auto served = qy::http::serve(brightwick::make_app(state, brightwick::daemon_sockets()), s);
  if (!served) qy::cli::exit_with(1, "Error: " + served.error().message + "\n");
  return 0;
}
