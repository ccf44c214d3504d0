// The HTTP face of the worker: the bind and port rules, the banner, the
// seven routes on the satellite shell (no cross-origin layer; the POST
// routes refuse cross-site callers), /health, and the chart of /viz.svg.
// The App is immutable after start and shared by every handler.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "catenox/split.hpp"
#include "catenox/telemetry.hpp"
#include "lib/cli/cli.hpp"
#include "lib/http/router.hpp"

namespace catenox::service {

inline constexpr std::uint16_t kDefaultPort = 8874;
inline constexpr std::string_view kDefaultBind = "127.0.0.1";

struct App {
  std::filesystem::path telemetry;
};

// --bind, else ZEZEZEDAV_BIND, else 127.0.0.1.
std::string settle_bind(const qy::cli::Flags& flags, const qy::cli::EnvLookup& env = qy::cli::process_env);
// --port, else ZEZEZEDAV_PORT, read as 0..65535 (a leading "+" allowed),
// else 8874; a given option never falls back to the variable. A text that
// does not read is refused with the line naming the option or variable.
std::expected<std::uint16_t, std::string> settle_port(const qy::cli::Flags& flags,
                                                      const qy::cli::EnvLookup& env = qy::cli::process_env);

// "&", "<", ">" and the double quote as entities, in that order.
std::string esc(std::string_view s);

std::string health_json(const App& app);
// The /viz.svg document.
std::string chart(const telemetry::Aggregates& a);

qy::http::App make_app(std::shared_ptr<const App> app);

// Binds, prints the banner, serves until SIGINT/SIGTERM. 0 after a stop, 2
// after a refused port or a bind or serve failure (its message on stderr).
// A telemetry log whose folder cannot be made is a warning at start.
int serve(const qy::cli::Flags& flags, const std::filesystem::path& telemetry);

}  // namespace catenox::service
