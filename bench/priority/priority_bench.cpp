// The priority queue on the hot roads: one paste view (the page asks for
// the paste's queue item) and GET /api/priority/{id}, over a spool index of
// 100,000 lines and a queue of 10,000 items with decisions and runs, through
// the server's own handler chain in-process.
//   priority_bench [dir]   (a fresh temporary directory when none is given)
// Prints median and p99 per road after a warm-up request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/http/router.hpp"
#include "server/core/routes.hpp"
#include "server/model/records.hpp"
#include "server/reading/routes.hpp"
#include "server/work/priority_routes.hpp"

namespace fs = std::filesystem;

namespace {

// At 100,000 lines the ids run from p000000 to p099999.
constexpr int kIndexLines = 100'000;
// Every tenth index id is queued, so kQueue times 10 must not exceed kIndexLines; past that the
// queue would name ids with no index line.
constexpr int kQueue = 10'000;
constexpr int kRounds = 2'000;

// Pads to six digits, so 500 becomes p000500. Index, queue, decisions, runs, file names and
// request targets all take their ids from here, which is what makes them match.
std::string id_of(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "p%06d", i);
  return b;
}

// Writes every input the routes are timed over. Each stream sits in its own block so that it is
// flushed and closed before the timestamps are read and set at the end.
void make_spool(const fs::path& spool) {
  fs::create_directories(spool / ".priority" / "logs");
  {
    std::ofstream index(spool / "index.jsonl", std::ios::binary);
    for (int i = 0; i < kIndexLines; ++i) {
      quillory::model::PasteIndex r;
      r.id = id_of(i);
      r.title = "Paste number " + std::to_string(i) + " about builds and links";
      r.author = "agent" + std::to_string(i % 50);
      r.keywords = {"build", "k" + std::to_string(i % 300)};
      r.cid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s" + std::to_string(10000 + i % 90000);
      r.timestamp = "2025-01-01T00:00:00+00:00";
      r.filename = r.id + ".txt";
      r.size = 900;
      r.uucp_path = (spool / r.filename).string();
      index << quillory::model::write_paste_index(r) << '\n';
    }
  }
  {
    std::ofstream scan(spool / ".priority" / "scan.jsonl", std::ios::binary);
    for (int i = 0; i < kQueue; ++i) {
      // Items take ids 0, 10, 20 up to 99,990. That puts p000500 in the queue as item 50 and
      // leaves p000501 out.
      const std::string id = id_of(i * 10);
      scan << R"({"id":")" << id << R"(","title":"Paste )" << id << R"(","filename":")" << id
           << R"(.txt","cid":null,"timestamp":"2025-01-01T00:00:00+00:00","links":{"github":[{"repo":"o/r)" << i
           << R"(","reference":"main","kind":"tree"}],"ipfs":[],"tiles":[]},"priority":)" << (30 + i % 60)
           << R"(,"state":"pending","reviewer":null,"note":null,"decided_at":null,"runs":0,"last_run":null,"task":""})"
           << '\n';
    }
  }
  {
    std::ofstream d(spool / ".priority" / "decisions.jsonl", std::ios::binary);
    // Ids are multiples of 50 up to 99,950, so each decision falls on a queued item, p000500 among
    // them.
    for (int i = 0; i < 2000; ++i)
      d << R"({"at":"2025-01-02T00:00:00+00:00","decision":"approve","id":")" << id_of(i * 50)
        << R"(","note":"","reviewer":"web"})" << '\n';
    std::ofstream r(spool / ".priority" / "runs.jsonl", std::ios::binary);
    // Multiples of 30 up to 89,970 are all queued too. 500 is not one of them, so the timed item
    // has a decision but no run.
    for (int i = 0; i < 3000; ++i)
      r << R"({"id":")" << id_of(i * 30) << R"(","state":"passed","started_at":"2025-01-03T00:00:00+00:00","recipe":"make","exit_code":0,"duration_ms":1200,"log":"ok"})"
        << '\n';
  }
  // Only these two pastes get a file, because only they are viewed; the other index lines name
  // files that do not exist.
  for (const std::string& id : {id_of(500), id_of(501)})
    std::ofstream(spool / (id + ".txt"), std::ios::binary)
        << "Title: " << id << "\n\nsee https://github.com/o/r/tree/main for the code\n";
  // The queue is as new as the index it was made from.
  struct stat st{};
  ::stat((spool / "index.jsonl").c_str(), &st);
  // UTIME_OMIT leaves the access time alone; the second entry gives scan.jsonl the index's
  // modification time to the nanosecond.
  const struct timespec t[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::utimensat(AT_FDCWD, (spool / ".priority" / "scan.jsonl").c_str(), t, 0);
}

struct Figures {
  double median_ms, p99_ms;
};

// Sends kRounds + 1 identical requests and times each handle call alone, with the request built
// before the clock starts. An unexpected status ends the program, so error answers cannot pass as
// fast ones.
Figures time_road(const qy::http::App& app, const std::string& target, int want) {
  std::vector<double> ms;
  ms.reserve(kRounds);
  for (int i = 0; i <= kRounds; ++i) {
    auto req = qy::http::Request::with_body("GET", target, "", {});
    const auto t0 = std::chrono::steady_clock::now();
    auto res = app.handle(req);
    const auto t1 = std::chrono::steady_clock::now();
    if (res.status != want) {
      std::fprintf(stderr, "%s answered %d, not %d\n", target.c_str(), res.status, want);
      std::exit(1);
    }
    // The phrase searched for comes from the paste text make_spool wrote, so finding it shows the
    // page really carries the file's content.
    if (i == 0) std::printf("  %s: %zu bytes%s\n", target.c_str(), res.body.size(), res.body.find("for the code") != std::string::npos ? ", shows the paste" : "");
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 2,000 sorted samples these are elements 1000 and 1980, which leaves 19 slower ones above
  // the p99.
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path spool = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("quillory-prio-bench-" + std::to_string(::getpid()));
  make_spool(spool);
  ::setenv("UUCP_SPOOL", spool.c_str(), 1);
  ::unsetenv("PRIORITY_DIR");

  auto state = std::make_shared<quillory::core::State>();
  quillory::core::RouteSink sink(state);
  quillory::priority::register_routes(sink);
  quillory::handlers::register_reading_routes(sink);
  qy::http::Router router;
  // Mounting comes after both register calls and before the router is moved into the app.
  if (!sink.mount(router)) return 1;
  qy::http::App app(std::move(router));

  struct Road {
    const char* name;
    std::string target;
    int want;
  } roads[] = {
      {"paste view, queued paste", "/paste/" + id_of(500), 200},
      {"paste view, plain paste", "/paste/" + id_of(501), 200},
      {"GET /api/priority/{id}, queued", "/api/priority/" + id_of(500), 200},
      {"GET /api/priority/{id}, not queued", "/api/priority/" + id_of(501), 404},
  };
  std::printf("index %d lines, queue %d items, %d rounds each\n", kIndexLines, kQueue, kRounds);
  for (const auto& r : roads) {
    const Figures f = time_road(app, r.target, r.want);
    std::printf("%-36s median %.3f ms  p99 %.3f ms\n", r.name, f.median_ms, f.p99_ms);
  }
  // The cost the cache saves: a rebuild after each appended run line.
  {
    std::vector<double> ms;
    // The stream is a temporary that closes at the end of its statement, so the new line is in the
    // file before the clock starts. Its id matches no paste. This part runs last because it
    // changes runs.jsonl.
    for (int i = 0; i < 50; ++i) {
      std::ofstream(spool / ".priority" / "runs.jsonl", std::ios::binary | std::ios::app)
          << R"({"id":"x","state":"running"})" << '\n';
      auto req = qy::http::Request::with_body("GET", "/api/priority/" + id_of(500), "", {});
      const auto t0 = std::chrono::steady_clock::now();
      app.handle(req);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-36s median %.3f ms\n", "item answer after a run was appended", ms[ms.size() / 2]);
  }
  // Only the temporary directory made here is removed; one named on the command line stays, with
  // the generated files in it.
  if (argc <= 1) fs::remove_all(spool);
  return 0;
}
