// Cached POST /build round trips per second over loopback for a 10 KiB
// source: the key, the cache check (one read and compare) and the answer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/http/server.hpp"
#include "provenor/build.hpp"
#include "provenor/service.hpp"

namespace {

// Appends whole theorem lines and then cuts to exactly n bytes, so the last line may be broken
// off. Naming each theorem after the length so far keeps names distinct: t0, t30, t61.
std::string sample_source(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "theorem t" + std::to_string(s.size()) + " : 1 + 1 = 2 := rfl\n";
  s.resize(n);
  return s;
}

void BM_CachedBuild(benchmark::State& state) {
  char tmpl[] = "/tmp/bench-provenor-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  auto app = std::make_shared<qy::provenor::App>();
  app->lean = "/nonexistent/lean";  // never run: every answer is cached
  app->work = root;
  app->version = "bench";
  app->permits = std::make_shared<qy::provenor::Permits>(2);
  app->keys = std::make_shared<qy::provenor::KeyLocks>();
  const std::string source = sample_source(10 * 1024);
  // build_dir takes the app as well as the source, so the app's fields are filled in first.
  const auto dir = qy::provenor::build_dir(*app, source);
  std::filesystem::create_directories(dir);
  // The cache entry is laid down by hand and must hold the same bytes that are posted below.
  std::ofstream(dir / "Post.lean", std::ios::binary) << source;
  std::ofstream(dir / "Post.olean", std::ios::binary) << "olean";

  qy::http::ServerOptions opts;
  opts.io_threads = 2;
  opts.handler_threads = 2;
  qy::http::Server server(qy::provenor::make_app(app), opts);
  // Port 0 lets the system choose a free port, read back through server.port().
  if (!server.bind("127.0.0.1:0")) {
    state.SkipWithError("bind failed");
    return;
  }
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/build";
  const std::string body = nlohmann::json{{"source", source}}.dump();
  qy::http::Client client;
  for (auto _ : state) {
    auto r = client.post(url, body, "application/json");
    // Checking for the cached flag keeps a real build attempt from being timed as a hit.
    if (!r || r->status != 200 || r->body.find("\"cached\":true") == std::string::npos) {
      state.SkipWithError("not a cached answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The server is stopped and waited for before its work directory is deleted.
  server.stop();
  server.wait();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CachedBuild)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
