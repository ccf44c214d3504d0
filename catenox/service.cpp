#include "catenox/service.hpp"

#include <cstdio>

#include "lib/http/service.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace catenox::service {

std::string settle_bind(const qy::cli::Flags& flags, const qy::cli::EnvLookup& env) {
  if (const std::string* b = flags.get("bind")) return *b;
  if (auto v = env("ZEZEZEDAV_BIND")) return *v;
  return std::string(kDefaultBind);
}

std::uint16_t settle_port(const qy::cli::Flags& flags, const qy::cli::EnvLookup& env) {
  std::optional<std::string> text;
  if (const std::string* p = flags.get("port")) text = *p;
  else text = env("ZEZEZEDAV_PORT");
  if (!text) return kDefaultPort;
  auto port = qy::text::parse_unsigned<std::uint16_t>(*text);
  return port ? *port : kDefaultPort;
}

std::string esc(std::string_view s) { return qr::esc(s); }

std::string health_json(const App& app) {
  std::string out = "{\"capacity\":{\"H\":1273,\"L\":2953,\"M\":2331,\"Q\":1663},\"plugin\":\"catenox\",\"status\":\"up\","
                    "\"telemetry\":";
  qy::json::append_quoted(out, qy::text::utf8_lossy(app.telemetry.string()));
  out += ",\"version\":\"0.1.0\"}";
  return out;
}

int serve(const qy::cli::Flags& flags, const std::filesystem::path& telemetry) {
  const std::string bind = settle_bind(flags);
  const std::uint16_t port = settle_port(flags);
  qy::http::Service s;
  s.host = bind;
  s.port = port;
  s.server.hosts = qy::http::AllowedHosts::from_environment("ZEZEZEDAV_ALLOWED_HOSTS");
  s.banner = {"\U0001F517 catenox \u2014 http://" + bind + ":" + std::to_string(port),
              "   telemetry: " + telemetry.string()};
  auto app = std::make_shared<const App>(App{telemetry});
  auto served = qy::http::serve(make_app(std::move(app)), s);
  if (!served) {
    std::fprintf(stderr, "catenox: %s\n", served.error().message.c_str());
    return 2;
  }
  return 0;
}

}  // namespace catenox::service
