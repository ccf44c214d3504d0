// One federated search over 20 loopback mounts (http providers on one local
// stand-in): half answer their search API, half have none and are crawled
// (index page and two linked pages each). SPARQL is off, so the figure is
// the mounts' road alone: plan, commit (plan file written), 20 source
// tasks, merge.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "server/federated/omnisearch_api.hpp"
#include "server/tiles/mount_table.hpp"

namespace os = quillory::omnisearch;
using qy::http::Request;
using qy::http::Response;

namespace {

// Fixture runs a local HTTP server, writes 20 mount files that point at it and loads them into a
// table, which the benchmark then searches for "alpha". The order matters: the port is known only
// after bind, the mount files need it for their base address, and discover_in must find them
// already written.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<qy::http::Server> server;
  os::Table table;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("ql-bench-omni-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "mounts");
    qy::http::Router router;
    // The three results differ in shape on purpose: an object with a score, one without, and a
    // bare string.
    router.get("/api/{m}/api/search", [](Request&) {
      return Response::json(200, R"({"results":[{"title":"alpha one","score":2},{"title":"alpha two"},"alpha three"]})");
    });
    // The 404 is what marks these mounts as having no search, so that they are crawled.
    router.get("/pages/{m}/api/search", [](Request&) { return Response::text(404, "no search here"); });
    router.get("/pages/{m}", [](Request&) {
      return Response::html(200, "<title>Index</title><p>alpha index</p><a href=\"a.html\">a</a><a href=\"b.html\">b</a>");
    });
    router.get("/pages/{m}/{page}", [](Request&) {
      return Response::html(200, "<title>Page</title><p>" + std::string(2000, 'x') + " alpha beta alpha</p>");
    });
    server = std::make_unique<qy::http::Server>(qy::http::App(std::move(router)));
    // Port 0 lets the system choose a free port, which port() reports below.
    if (!server->bind("127.0.0.1:0")) std::abort();
    server->start();
    std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    for (int i = 0; i < 20; ++i) {
      std::string name = "m" + std::to_string(i);
      // Even numbers answer the API and odd ones are crawled, ten of each; m3 gets a base ending
      // in /pages/m3.
      std::string kind = i % 2 ? "pages" : "api";
      // The stream is a temporary, closed at the end of the statement, so the file is complete
      // before discovery.
      std::ofstream(dir / "mounts" / (name + ".json"))
          << R"({"name":")" << name << R"(","provider":{"kind":"http","base":")" << base << "/" << kind << "/" << name
          << R"("}})";
    }
    table = quillory::tile_mount::MountTable::discover_in({(dir / "mounts").string()});
    // Plans land inside the fixture's directory and are removed with it.
    setenv("JOLV_OMNISEARCH_PLAN_DIR", (dir / "plans").c_str(), 1);
  }
  ~Fixture() {
    // The server is stopped and waited for first, so nothing is being served when the directory
    // goes.
    server->stop();
    server->wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_QueryOver20Mounts(benchmark::State& state) {
  // Static, because the function is entered again for each repetition; set-up happens once and
  // before the timed loop.
  static Fixture fx;
  for (auto _ : state) {
    auto r = os::run({{"q", "alpha"}, {"sparql", "0"}}, fx.table, false);
    if (r.status != 200) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(r.body);
  }
}
// Wall time is used because much of the work is waiting on loopback requests, which this thread's
// CPU time would not show.
BENCHMARK(BM_QueryOver20Mounts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
