// What one GraphQL chunk costs harrowell besides the network: the private
// config directory and file, curl's start and end (a file:// URL, so no
// socket), the query text and the reading of a 50-repository answer.
// Peer: curl run directly with a fixed -K file on the same URL. Target:
// our overhead per chunk < 25 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "harrowell/src/github/fetch.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace harrowell::github;

namespace {

// Times a whole chunk (query text, curl run, answer read), a bare curl process on the same URL as
// the peer, and the reading of the answer alone. The first two share one answer file, written once
// on first use, while the third keeps the answer in memory and starts no process. The chunk time
// less the peer time is the overhead the target speaks of, and the third figure shows how much of
// it is parsing.
std::vector<std::string> fifty_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.push_back("owner" + std::to_string(i) + "/repo-" + std::to_string(i));
  return keys;
}

// Repository i sits under the alias "a" plus i, the same number as key i in fifty_keys, so both
// loops must keep the same count.
std::string fifty_answer() {
  nlohmann::json data = nlohmann::json::object();
  for (int i = 0; i < 50; ++i)
    data["a" + std::to_string(i)] = {{"nameWithOwner", "o/r"},       {"stargazerCount", 1000 + i},
                                     {"forkCount", i},               {"pushedAt", "2026-12-01T10:00:00Z"},
                                     {"isArchived", false},          {"diskUsage", 4096},
                                     {"primaryLanguage", {{"name", "C++"}}},
                                     {"description", std::string(120, 'd')}};
  data["rateLimit"] = {{"cost", 1}, {"remaining", 4999}, {"resetAt", "2027-01-01T00:00:00Z"}};
  return nlohmann::json{{"data", data}}.dump();
}

// The order of the members matters: dir is built first because the initializers of answer and cfg
// take their paths from it.
struct Files {
  qy::testing::TempDir dir{"bench-harrowell-github"};
  fs::path answer = dir.path() / "answer.json";
  fs::path cfg = dir.path() / "peer.cfg";
  Files() {
    qy::testing::put(answer, fifty_answer());
    qy::testing::put(cfg, "header = \"Authorization: bearer t\"\nheader = \"Accept: application/json\"\n"
                          "header = \"Content-Type: application/json\"\nheader = \"User-Agent: harrowell\"\n");
  }
};

// Built on the first call and kept for the whole run, so writing the files stays out of the timed
// loops.
Files& files() {
  static Files f;
  return f;
}

void BM_ChunkOverhead(benchmark::State& state) {
  auto& f = files();
  const auto keys = fifty_keys();
  const std::string url = "file://" + f.answer.string();
  for (auto _ : state) {
    std::string body = batch_query(keys);
    auto reply = curl("tok_abc", url, "application/json", body);
    if (!reply) {
      // SkipWithError does not leave a range-for loop by itself, hence the return after it.
      state.SkipWithError(reply.error().c_str());
      return;
    }
    reply->status = 200;  // file:// has no HTTP status
    auto batch = read_batch(keys, *reply, 1);
    // Fewer than 50 repositories read would make the time look better than it is, so a short batch
    // ends the benchmark as an error.
    if (!batch || batch->found.size() != 50) {
      state.SkipWithError("answer not read");
      return;
    }
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_ChunkOverhead)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_PeerCurlWithConfig(benchmark::State& state) {
  auto& f = files();
  const std::string url = "file://" + f.answer.string();
  for (auto _ : state) {
    // The headers come from the -K file and the body from stdin (@-). curl's own limit of 45
    // seconds is below the 50 seconds given to run, so a stalled transfer ends with curl's error
    // first.
    qy::proc::Command cmd("curl", {"-sS", "--max-time", "45", "-K", f.cfg.string(), "-w", "\n%{http_code}",
                                   "--data-binary", "@-", url});
    cmd.search_path = true;
    qy::proc::RunOptions o;
    o.stdin_data = "{}";
    o.timeout = std::chrono::seconds(50);
    auto r = qy::proc::run(cmd, o);
    if (!r || !r->success()) {
      state.SkipWithError("curl failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PeerCurlWithConfig)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ReadFiftyAnswer(benchmark::State& state) {
  const auto keys = fifty_keys();
  // Made once before the loop, so the timing covers read_batch and not the building of the JSON.
  Reply reply{200, fifty_answer()};
  for (auto _ : state) {
    auto b = read_batch(keys, reply, 1);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_ReadFiftyAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
