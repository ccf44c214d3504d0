// The small shell every satellite program serves through: install the
// logger, bind the first address that binds (Server::bind_first), print the
// program's banner lines, serve until SIGINT or SIGTERM, stop gracefully and
// print the program's stop line. It checks every request's Host
// (allowed_hosts.hpp) against the program's allowed-hosts setting. The texts are the program's; the shell
// only prints them, each followed by a line feed and a flush, so that a
// parent reading the program's output sees each line as it is written.
//
//   qy::http::Service s;
//   s.host = host;
//   s.port = port;
//   s.banner = {"🔗 catenox — http://" + host + ":" + std::to_string(port)};
//   s.server.hosts = qy::http::AllowedHosts::from_environment("ZEZEZEDAV_ALLOWED_HOSTS");
//   if (auto served = qy::http::serve(std::move(app), s); !served) {
//     std::fprintf(stderr, "catenox: %s\n", served.error().message.c_str());
//     return 2;
//   }
//
// Call once, from the program's main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/router.hpp"
#include "lib/http/server.hpp"

namespace qy::http {

struct Service {
  // As configured: bound with bind_first and shown in the messages as given.
  std::string host;
  std::uint16_t port = 0;
  // Printed first, before binding, so they show even when binding fails.
  std::vector<std::string> before_bind;
  // Printed once the listener is bound, before serving.
  std::vector<std::string> banner;
  // Printed after a graceful stop; none prints nothing.
  std::optional<std::string> stop_line;
  // The Host check is always on here: server.hosts names the program's
  // allowed-hosts setting (AllowedHosts::from_environment("NAME_ALLOWED_HOSTS")),
  // unset it allows loopback names only.
  ServerOptions server;
  // Where the lines go.
  std::FILE* out = stdout;
  // Installs the logger (qy::log::init) before anything else.
  bool init_log = true;
  // Called with the bound port once the server accepts (tests, readiness).
  std::function<void(std::uint16_t)> on_ready;
};

struct ServiceError {
  enum class Kind { bind, serve } kind;
  // "bind {host}:{port}: {error}" or "serve: {error}".
  std::string message;
};

// Returns after a graceful stop, or with the reason serving could not start.
std::expected<void, ServiceError> serve(App app, const Service& service);

// {"port": N, "status": "stopped"} written out with two-space indentation,
// the stop line of the programs that print one.
std::string stopped_line(std::uint16_t port);

}  // namespace qy::http
