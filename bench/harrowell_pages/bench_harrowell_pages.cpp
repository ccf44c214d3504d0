// The listing pages over 10,000 index entries with warm stores (a
// metadata record and GitHub facts for every entry, loaded from cache
// files): the home page at limit 1000 and "/index.json" without a limit,
// each through the route table. Targets: home ≤ 20 ms, index ≤ 200 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "harrowell/src/github/fetch.hpp"
#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/app.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/src/main/routes.hpp"
#include "harrowell/src/meta/store.hpp"
#include "lib/http/request.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// Builds one in-memory application with 10,000 entries and times two GET requests through its HTTP
// handler, with no socket. The World constructor writes both cache files first, creates the stores
// from them, then publishes the index snapshot and wraps the application in the route table. Both
// benchmarks share that World, so its cost falls outside their loops. Each also reports the size
// of its last answer, which shows whether two runs timed pages of the same weight.
constexpr int kEntries = 10000;

struct World {
  qy::testing::TempDir dir;
  harrowell::AppPtr app = std::make_shared<harrowell::App>();
  std::unique_ptr<qy::http::App> http;

  World() {
    const std::string now = std::to_string(harrowell::unix_now());
    std::string meta = "{\"generated\":" + now + ",\"repos\":{";
    std::string gh = "{\"generated\":" + now + ",\"repos\":{";
    harrowell::Snapshot s;
    for (int i = 0; i < kEntries; ++i) {
      // The key must equal owner and name of the entry made below, or the stores' records would
      // not belong to the entries listed. Entry 100, for example, is owner3/repo-100 in all three
      // places.
      const std::string key = "owner" + std::to_string(i % 97) + "/repo-" + std::to_string(i);
      const std::string path = "/srv/git/time-2025/01-jan/01/repo-" + std::to_string(i);
      // The comma goes before each record except the first, which keeps both texts valid JSON.
      if (i) meta += ",", gh += ",";
      meta += "\"" + key + "\":{\"dir\":\"" + path + "\",\"git_dir\":\"" + path +
              "/.git\",\"branch\":\"main\",\"detached\":false,\"sha\":\"0123456789ab\",\"commit\":{\"sha\":"
              "\"0123456789abcdef0123456789abcdef01234567\",\"date\":\"2025-12-01T10:00:00+00:00\",\"subject\":"
              "\"fix the thing\",\"author\":\"A Person\"},\"branches\":3,\"tags\":2,\"remotes\":[[\"origin\","
              "\"https://github.com/" + key + "\"]],\"readme\":{\"file\":\"README.md\",\"path\":\"" + path +
              "/README.md\",\"title\":\"Repo\",\"excerpt\":\"what the repository does, in a sentence or two\","
              "\"bytes\":2048},\"error\":null,\"stamp\":\"1-2\"}";
      // Stars grow by 7 per entry, from 0 to 69,993, so no two entries tie.
      gh += "\"" + key + "\":{\"stars\":" + std::to_string(i * 7) +
            ",\"forks\":3,\"pushed\":\"2025-12-01T10:00:00Z\",\"archived\":false,\"language\":\"C++\",\"size_kb\":900,"
            "\"description\":\"a repository\",\"fetched\":" + now + "}";
      harrowell::Entry e;
      e.owner = "owner" + std::to_string(i % 97);
      e.name = "repo-" + std::to_string(i);
      e.path = path;
      // Every tenth entry is ONBOARDED: 1,000 of the 10,000.
      e.status = i % 10 ? "UNTRACKED" : "ONBOARDED";
      e.url = "https://github.com/" + key;
      s.index.entries.push_back(std::move(e));
    }
    // One brace closes repos and the other the document; the GitHub text closes repos and then
    // adds an empty missing object.
    meta += "}}";
    gh += "},\"missing\":{}}";
    qy::testing::put(dir.path() / "meta.json", meta);
    qy::testing::put(dir.path() / "github.json", gh);
    // The files have to be complete by now, since the stores are loaded from them.
    app->meta = harrowell::meta::Store::create(dir.path() / "meta.json");
    app->github = harrowell::github::Store::create(dir.path() / "github.json", std::nullopt);
    s.index.rows = kEntries;
    s.at = std::chrono::steady_clock::now();
    app->master_list = "/srv/git/master-list.tsv";
    // The snapshot is const once published and s is moved from, so rows and at must be set above
    // this line.
    app->slot = std::make_shared<const harrowell::Snapshot>(std::move(s));
    http = std::make_unique<qy::http::App>(harrowell::http_app(app, harrowell::route_table()));
  }

  // A status other than 200 throws, so an error page can't be timed as if it were a listing.
  // Nothing here catches it, so the whole run ends.
  std::size_t get(const std::string& target) {
    auto req = qy::http::Request::with_body("GET", target, "", {});
    auto r = http->handle(req);
    if (r.status != 200) throw std::runtime_error(target + ": " + std::to_string(r.status));
    return r.body.size();
  }
};

// Built on the first call, which both benchmarks make before their loops start.
World& world() {
  static World w;
  return w;
}

void BM_HomePageLimit1000(benchmark::State& state) {
  auto& w = world();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = w.get("/?limit=1000");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HomePageLimit1000)->Unit(benchmark::kMillisecond);

void BM_IndexJsonAll(benchmark::State& state) {
  auto& w = world();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = w.get("/index.json");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IndexJsonAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
