// The cost the server adds to the composition routes: N POSTs of one
// document to a running tessoran's "/tiles/composition" and "/api/compose"
// next to N direct render() / analyse calls on the same text.
//   bench_tessoran_routes BASE FILE N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "lib/http/client.hpp"
#include "tessoran/compose/report.hpp"
#include "tessoran/shell/respond.hpp"
#include "tessoran/tiles/analyse.hpp"

namespace {

double mean_ms(int n, const std::function<bool()>& once) {
  double total = 0;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) return -1;
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  return total / n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_tessoran_routes BASE FILE N\n");
    return 2;
  }
  const std::string base = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const int n = std::max(1, std::stoi(argv[3]));
  qy::http::Client client;
  auto post = [&](const std::string& path, int want) {
    return [&, path, want] {
      auto r = client.post(base + path, text, "text/plain; charset=utf-8");
      if (!r || r->status != want) {
        std::fprintf(stderr, "POST %s: %s\n", path.c_str(), r ? std::to_string(r->status).c_str() : r.error().message.c_str());
        return false;
      }
      return true;
    };
  };
  const double direct_render = mean_ms(n, [&] {
    return tessoran::render(tessoran::tiles::all, "composition", "p", "", text).has_value();
  });
  const double direct_analyse = mean_ms(n, [&] {
    return !tessoran::compose::report_json(tessoran::compose::analyse(text, "p", "")).dump().empty();
  });
  post("/tiles/composition?paste_id=p", 200)();  // warm the connection path
  // The floor of one exchange with this client (a new connection each call).
  const double health = mean_ms(n, [&] {
    auto r = client.get(base + "/health");
    return r && r->status == 200;
  });
  const double http_render = mean_ms(n, post("/tiles/composition?paste_id=p", 200));
  const double http_analyse = mean_ms(n, post("/api/compose?paste_id=p", 200));
  if (http_render < 0 || http_analyse < 0) return 1;
  std::printf("%zu bytes, mean over %d; GET /health %.3f ms\n", text.size(), n, health);
  std::printf("render() direct %.3f ms, POST /tiles/composition %.3f ms, added %.3f ms\n", direct_render, http_render,
              http_render - direct_render);
  std::printf("analyse direct %.3f ms, POST /api/compose %.3f ms, added %.3f ms\n", direct_analyse, http_analyse,
              http_analyse - direct_analyse);
  return 0;
}
