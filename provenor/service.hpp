// The HTTP face: loopback-only binding, the banner, GET / and /health, and
// POST /build behind the cross-site refusal, the per-source lock and the
// permits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "provenor/config.hpp"

namespace qy::provenor {

struct Source {
  std::string source;
};

std::string health_json(const App& app);

// The four banner lines.
std::vector<std::string> banner(const Settings& settings, const App& app);

// Runs `work` for `source` once the source's key lock and then a permit are
// held; none when the caller went away while waiting.
bool with_build_slot(const App& app, std::string_view source, const std::function<bool()>& gone,
                     const std::function<void()>& work);

qy::http::App make_app(std::shared_ptr<const App> app);

// The loopback addresses of bind:port as literals, in the resolver's order;
// the error is the message after "provenor: ".
std::expected<std::vector<std::string>, std::string> loopback_addresses(const std::string& bind, std::uint16_t port);

// Binds the first loopback address that binds, prints the banner, serves
// until SIGINT/SIGTERM; the error is the message after "provenor: ".
std::expected<void, std::string> serve(const Settings& settings, std::shared_ptr<const App> app,
                                       const std::function<void(std::uint16_t)>& on_ready = {});

}  // namespace qy::provenor
