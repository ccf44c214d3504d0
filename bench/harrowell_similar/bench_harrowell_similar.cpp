// The print of one README (targets: < 2 ms), the near-print scan over
// 10,000 prints (< 1 ms), and the name scan of neighbours over a
// 5,000-entry ledger (< 5 ms); GET /similar in name mode with limit 12 over
// a 5,000-entry ledger whose 24 best names are git checkouts, the size
// cache warm (< 300 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/src/similar/similar.hpp"
#include "harrowell/src/text/store.hpp"

namespace {

namespace stdfs = std::filesystem;

// Times README prints at two sizes, a scan for close prints, a name scan over a ledger held in
// memory, and the /similar handler over real git checkouts. All fixtures lie in one temporary
// directory that is made on the first call here and removed by main at the end. Every benchmark
// writes its files and creates its stores before its loop, so only the call under test is timed.
// The handler benchmark also makes one untimed request first, to fill the size cache.
stdfs::path scratch() {
  static stdfs::path dir = [] {
    std::string t = (stdfs::temp_directory_path() / "bench-similar.XXXXXX").string();
    return stdfs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

// The stream is a temporary that closes at the end of the statement, so the text is on file before
// the caller goes on to read it.
void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A README of `bytes` bytes over a vocabulary of a few thousand words.
std::string readme(std::size_t bytes) {
  std::string out = "# Project\n\n";
  // 7919 shares no factor with 3000, so the first 3,000 words are all different and then the cycle
  // repeats: word0, word1919, word838 and so on.
  for (unsigned i = 0; out.size() < bytes; ++i)
    out += "word" + std::to_string(i * 7919 % 3000) + (i % 12 == 11 ? ".\n" : " ");
  // The loop stops at or past the wanted size; the cut makes it exact, even in the middle of a
  // word.
  out.resize(bytes);
  return out;
}

void of_dir_16k(benchmark::State& state) {
  auto dir = scratch() / "co16";
  write(dir / "README.md", readme(16384));
  for (auto _ : state) benchmark::DoNotOptimize(harrowell::text::of_dir(dir));
}

void of_dir_256k(benchmark::State& state) {
  auto dir = scratch() / "co256";
  write(dir / "README.md", readme(262144));
  for (auto _ : state) benchmark::DoNotOptimize(harrowell::text::of_dir(dir));
}

void close_10000(benchmark::State& state) {
  auto path = scratch() / "readmes.json";
  std::string doc = "{\"prints\":{";
  // The generator needs a start other than zero, since shifts and xors of zero stay zero. A fixed
  // one gives the same prints in each run.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 10000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Sixteen hex digits and the closing zero byte.
    char sim[17];
    std::snprintf(sim, sizeof sim, "%016llx", static_cast<unsigned long long>(x));
    doc += (i ? "," : "") + std::string("\"o/r") + std::to_string(i) + "\":{\"sim\":\"" + sim + "\",\"words\":80}";
  }
  write(path, doc + "}}");
  // Created after the write and before the loop, so the loading of the file is not timed.
  auto store = harrowell::text::Store::create(path);
  for (auto _ : state) benchmark::DoNotOptimize(store->close(0x0123456789abcdefull, 20, "o/r1", 20));
}

void neighbours_name_scan_5000(benchmark::State& state) {
  std::vector<harrowell::Entry> ledger;
  // 9973 is prime and i stays below it, so the project numbers never repeat. Entry 400, for
  // example, is owner0/project-2427-rs. No entry has a path, so there is no checkout to look at.
  for (int i = 0; i < 5000; ++i)
    ledger.push_back({"owner" + std::to_string(i % 50), "project-" + std::to_string(i * 31 % 9973) + "-rs", {}, {},
                      "ONBOARDED"});
  auto metas = harrowell::meta::Store::create(scratch() / "meta.json");
  auto facts = harrowell::github::Store::create(scratch() / "github.json", std::nullopt);
  harrowell::similar::Sizes sizes;
  harrowell::meta::Meta m;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        harrowell::similar::neighbours(ledger, "owner1/project-42", m, *metas, sizes, *facts, 12));
}

// 24 checkouts whose names are close to "tool" (with a README and a
// commit each), behind 4,976 entries of unrelated names without a copy.
std::shared_ptr<harrowell::App> name_mode_app() {
  const auto root = scratch() / "ledger";
  std::vector<harrowell::Entry> ledger;
  // HOME and GIT_CONFIG_NOSYSTEM keep the user's .gitconfig and the system file from changing the
  // commits. That leaves no identity, so each commit gets its name and email through -c.
  std::string script = "set -e; export GIT_CONFIG_NOSYSTEM=1 HOME=" + root.string() + "; ";
  // Entry 0 is "tool", the name asked for later; the other 24 are its neighbours.
  for (int i = 0; i < 25; ++i) {
    const std::string name = i == 0 ? "tool" : "tool" + std::to_string(i);
    const auto dir = root / name;
    // Lengths run from 4,096 to 6,424 bytes, so the checkouts differ in size. The file must be
    // there before the script's git add.
    write(dir / "README.md", readme(4096 + 97 * i));
    script += "git -C " + dir.string() + " init -q && git -C " + dir.string() + " add -A && git -C " + dir.string() +
              " -c user.name=b -c user.email=b@example.invalid commit -qm first; ";
    ledger.push_back({"o", name, dir.string(), {}, "ONBOARDED"});
  }
  if (std::system(script.c_str()) != 0) return nullptr;
  // The ledger's size is the bound, so the total stays 5,000 however many checkouts come before.
  for (int i = 0; ledger.size() < 5000; ++i)
    ledger.push_back({"x" + std::to_string(i % 50), "zq" + std::to_string(i), {}, {}, "ONBOARDED"});
  auto app = std::make_shared<harrowell::App>();
  app->meta = harrowell::meta::Store::create(root / "meta.json");
  app->github = harrowell::github::Store::create(root / "github.json", std::nullopt);
  app->sizes = std::make_shared<harrowell::similar::Sizes>();
  auto snap = std::make_shared<harrowell::Snapshot>();
  snap->index.entries = std::move(ledger);
  snap->at = app->now();
  app->slot = snap;
  return app;
}

void similar_name_mode_5000(benchmark::State& state) {
  // Built once, failure included: a null result stays null for later calls, and each of them then
  // skips.
  static const auto app = name_mode_app();
  if (!app) {
    state.SkipWithError("git fixture failed");
    return;
  }
  auto req = qy::http::Request::with_body("GET", "/similar?name=o/tool", "", {});
  harrowell::QueryMap query{{"name", "o/tool"}};
  const std::string body;
  const harrowell::Input in{req, query, body};
  // An error set before the loop also keeps the loop from running, so no return is needed.
  if (harrowell::similar_route(app, in).status != 200) state.SkipWithError("no page");  // warms the size cache
  for (auto _ : state) benchmark::DoNotOptimize(harrowell::similar_route(app, in));
}

}  // namespace

BENCHMARK(of_dir_16k)->Unit(benchmark::kMillisecond);
BENCHMARK(of_dir_256k)->Unit(benchmark::kMillisecond);
BENCHMARK(close_10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(neighbours_name_scan_5000)->Unit(benchmark::kMillisecond);
BENCHMARK(similar_name_mode_5000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing after the results are printed.
  stdfs::remove_all(scratch(), ec);
}
