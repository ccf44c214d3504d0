// scrutel in-process: pages per second over 5,000 findings (the findings
// and state files read afresh per page, as every request does), and the
// latency of a fix without tmux (task files written, no session, state
// saved).
//   bench_scrutel_page [DIR]   (a scratch directory; default: a fresh one in /tmp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/request.hpp"
#include "scrutel/files.hpp"
#include "scrutel/routes.hpp"

namespace fs = std::filesystem;

// Writes a findings file and a matching state into a scratch directory, points a scrutel::App at
// them and calls dispatch_route directly, with no socket between. The page is timed first, as one
// total over 40 requests, while the state is still as seeded. Then 50 fixes are timed one by one,
// so that a median and a p90 can be taken.
int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp/bench-scrutel-XXXXXX";
  // mkdtemp replaces the X's in place, so base holds the real name afterwards. A directory given
  // by the caller is used as it is.
  if (argc <= 1 && !::mkdtemp(base.data())) return 1;
  const fs::path dir = base;
  constexpr int kFindings = 5000;
  nlohmann::json doc = {{"findings", nlohmann::json::array()}};
  nlohmann::json state = nlohmann::json::object();
  for (int i = 0; i < kFindings; ++i) {
    const std::string id = "F-" + std::to_string(i);
    doc["findings"].push_back({{"id", id}, {"priority", "P" + std::to_string(i % 3)}, {"area", "queue"},
                               {"title", "Finding <" + std::to_string(i) + ">"},
                               {"summary", "Jobs vanish when the queue restarts & retries."},
                               {"evidence", "$ q run\nlost job " + std::to_string(i)}, {"fix", "Keep the job"},
                               {"verify", "make test"}});
    // Every fourth finding, F-0, F-4 and so on to F-4996, starts as dispatched, which gives 1,250
    // state entries.
    if (i % 4 == 0) state[id] = {{"status", "dispatched"}, {"session", "work"}, {"window", "fix-" + id}};
  }
  {
    FILE* f = std::fopen((dir / "findings.json").c_str(), "w");
    const std::string text = doc.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  scrutel::App app;
  app.findings = dir / "findings.json";
  app.state_dir = dir / "state";
  app.repo = dir;
  app.tmux = "/nonexistent/tmux";  // no session, no window: the fix path without tmux
  if (!scrutel::save_state(app.state_dir, state)) return 1;

  std::size_t bytes = 0;
  const int pages = 40;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < pages; ++i) {
    auto req = qy::http::Request::with_body("GET", "/", "");
    bytes = scrutel::dispatch_route(app, req).body.size();
  }
  const double page_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // page_s is the total for all 40 pages: 2 s would print as 50.0 ms and 20.0 pages/s. The byte
  // count is that of the last page.
  std::printf("page over %d findings: %.1f ms, %.1f pages/s (%zu bytes)\n", kFindings, page_s / pages * 1e3,
              pages / page_s, bytes);

  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    // The ids run F-0, F-7, F-14 up to F-343, so no finding is fixed twice. Those with i divisible
    // by 4, such as F-28, already have a dispatched entry.
    const std::string body = nlohmann::json({{"id", "F-" + std::to_string(i * 7)}}).dump();
    auto req = qy::http::Request::with_body("POST", "/fix", body);
    // The request is built before the clock starts and the status is checked after it stops, so
    // only the dispatch is measured.
    const auto t = std::chrono::steady_clock::now();
    auto r = scrutel::dispatch_route(app, req);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (r.status != 200) return 1;
  }
  std::sort(ms.begin(), ms.end());
  // The entry count is that of the seeded state, 1,250, not of the file after the fixes. With 50
  // sorted samples the median is ms[25] and the p90 ms[45].
  std::printf("fix without tmux (%d findings, %zu state entries): median %.1f ms, p90 %.1f ms\n", kFindings,
              state.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  // A directory named by the caller is left in place with its files.
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
