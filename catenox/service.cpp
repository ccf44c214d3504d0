/*
 * Settles the address and port from flags and environment, then runs the HTTP server over one
 * shared telemetry path. In serve a refused port ends the start before the log folder is looked at
 * or the server is set up, while an unusable log folder is only warned about. A failing server
 * returns the same code 2 as a bad port.
 */
#include "catenox/service.hpp"

#include <cstdio>

#include "lib/cli/start.hpp"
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

std::expected<std::uint16_t, std::string> settle_port(const qy::cli::Flags& flags, const qy::cli::EnvLookup& env) {
  // An empty option or variable counts as set, so it goes on to port_setting instead of quietly
  // giving the default. The name travels with the value so that a refusal can say which of the two
  // was wrong.
  auto text = qy::cli::pick_named(flags, "port", "ZEZEZEDAV_PORT", qy::cli::Empty::counts_as_set, env);
  if (!text) return kDefaultPort;
  return qy::cli::port_setting(text->name, text->value);
}

std::string esc(std::string_view s) { return qr::esc(s); }

std::string health_json(const App& app) {
  // The keys are written by hand in sorted order. Only the path needs quoting, and it is made
  // UTF-8 first because a file name may hold other bytes, which JSON text cannot.
  std::string out = "{\"capacity\":{\"H\":1273,\"L\":2953,\"M\":2331,\"Q\":1663},\"plugin\":\"catenox\",\"status\":\"up\","
                    "\"telemetry\":";
  qy::json::append_quoted(out, qy::text::utf8_lossy(app.telemetry.string()));
  out += ",\"version\":\"0.1.0\"}";
  return out;
}

int serve(const qy::cli::Flags& flags, const std::filesystem::path& telemetry) {
  const std::string bind = settle_bind(flags);
  auto settled = settle_port(flags);
  if (!settled) {
    std::fprintf(stderr, "catenox: error: %s\n", settled.error().c_str());
    return 2;
  }
  const std::uint16_t port = *settled;
  // Every split and verify appends to the log: one that cannot be written
  // would fail each time without a word.
  if (auto why = qy::cli::missing_reason(telemetry.has_parent_path() ? telemetry.parent_path() : ".",
                                         qy::cli::Needs::makeable_folder)) {
    // Looks at the option first, then at the two variables, so the warning can name a setting to
    // change; the plain word telemetry is left for when none is found.
    const char* setting = flags.has("telemetry")                         ? "--telemetry"
                          : qy::cli::env_value("QR_TELEMETRY", qy::cli::Empty::counts_as_unset) ? "QR_TELEMETRY"
                          : qy::cli::env_value("ZEZEZEDAV_TELEMETRY", qy::cli::Empty::counts_as_unset)
                              ? "ZEZEZEDAV_TELEMETRY"
                              : "telemetry";
    std::fprintf(stderr, "catenox: warning: %s %s: %s; no event is logged\n", setting, telemetry.c_str(), why->c_str());
  }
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
