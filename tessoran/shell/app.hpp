// The shared state of the HTTP service: built once by serve, never changed,
// handed to every handler by a shared pointer (no locks). Every outbound
// call goes through `client` with a deadline and a reply cap of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/client.hpp"
#include "lib/http/cross_origin.hpp"
#include "tessoran/tiles/catalogue.hpp"

namespace tessoran {

// The paste server's own raw-body limit: no paste is longer.
inline constexpr std::uint64_t kPasteCap = 268'435'456;
// A worker's answer.
inline constexpr std::uint64_t kWorkerCap = 64ull << 20;
inline constexpr int kMaxRedirects = 10;

// The one client of the process: 10 s for the whole exchange unless a call
// states its own limit, redirects followed (at most 10).
struct HttpClient {
  qy::http::Client client;
  std::chrono::milliseconds limit{10'000};

  qy::http::ClientResult<qy::http::ClientResponse> send(
      qy::http::ClientRequest req, std::optional<std::chrono::milliseconds> own_limit = std::nullopt) const;
};

// Each request's own limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds forward{60'000};
  std::chrono::milliseconds worker_action{180'000};
};

using Catalogue = std::function<std::vector<tiles::TilePtr>()>;

struct App {
  std::string pastebin = "http://127.0.0.1:8090";
  std::string report;
  std::string provenor = "http://127.0.0.1:8873";
  std::string catenox = "http://127.0.0.1:8874";
  std::string rust_worker = "http://127.0.0.1:8875";
  HttpClient client;
  Limits limits;
  // Origins beside loopback that may post the build and run routes.
  qy::http::CrossOrigin allowed;
  // Where every handler takes its tile kinds from.
  Catalogue catalogue = tiles::all;
};

using AppPtr = std::shared_ptr<const App>;

}  // namespace tessoran
