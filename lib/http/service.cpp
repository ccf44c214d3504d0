/*
 * Runs one server on the calling thread until it has stopped: early lines, bind, banner, run, stop
 * line. A failed bind or run returns at once, so the lines after it are not printed.
 */
#include "lib/http/service.hpp"

#include <utility>

#include "lib/log/log.hpp"

namespace qy::http {

namespace {

void print(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  // Without the flush, a line written to a pipe or file could sit in the buffer while the server
  // runs.
  std::fflush(out);
}

}  // namespace

std::expected<void, ServiceError> serve(App app, const Service& s) {
  if (s.init_log) qy::log::init();
  for (const auto& line : s.before_bind) print(s.out, line);
  ServerOptions opts = s.server;
  // Unset hosts would let every Host through, so a default AllowedHosts takes its place.
  if (!opts.hosts) opts.hosts.emplace();
  Server server(std::move(app), opts);
  auto bound = server.bind_first(s.host, s.port);
  if (!bound)
    return std::unexpected(ServiceError{ServiceError::Kind::bind,
                                        "bind " + s.host + ":" + std::to_string(s.port) + ": " + bound.error()});
  // Without the logger the server's warning would go nowhere.
  if (!s.init_log)
    if (auto off = server.host_check_warning()) {
      std::fprintf(stderr, "warning: %s\n", off->c_str());
      std::fflush(stderr);
    }
  for (const auto& line : s.banner) print(s.out, line);
  auto ran = server.run([&] {
    // Passes the bound port, which differs from s.port when that is 0.
    if (s.on_ready) s.on_ready(bound->port);
  });
  if (!ran) return std::unexpected(ServiceError{ServiceError::Kind::serve, "serve: " + ran.error()});
  if (s.stop_line) print(s.out, *s.stop_line);
  return {};
}

std::string stopped_line(std::uint16_t port) {
  return "{\n  \"port\": " + std::to_string(port) + ",\n  \"status\": \"stopped\"\n}";
}

}  // namespace qy::http
