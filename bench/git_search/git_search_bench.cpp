// Name and content search latency of the git mount cache over a generated
// tree (GIT_BENCH_FILES files, 50,000 by default, 100 to a directory, a
// Zipf-like vocabulary in names and bodies). Prints median and p99 per kind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/search/git_mount.hpp"
#include "server/search/search_config.hpp"

namespace fs = std::filesystem;
namespace gm = quillory::git_mount;

namespace {

// Generates a tree of text files with a hand-made .git, points the cache at it through environment
// variables, warms the index once, then times name and content searches for a fixed set of
// queries. One vocabulary feeds file names, bodies and most queries, so a word's position in it
// sets how common its hits are. The tree and the variables must be in place before the first call
// into gm. Each content search is handed the keys that the name search before it found.
std::vector<std::string> vocabulary() {
  std::vector<std::string> v;
  const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "zi", "pe", "shu", "gra", "den"};
  for (const char* a : syll)
    for (const char* b : syll)
      for (const char* c : {"", "n", "x", "ro"}) v.push_back(std::string(a) + b + c);
  return v;
}

// Takes a copy, so the sort leaves the caller's samples in order. v must hold at least one sample.
// The index is p times the size, capped at the last element: the 80 samples of a run give index 40
// for 0.5 and index 79, the slowest one, for 0.99.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const std::size_t n = std::getenv("GIT_BENCH_FILES") ? std::strtoul(std::getenv("GIT_BENCH_FILES"), nullptr, 10) : 50'000;
  char tmpl[] = "/tmp/quillory-git-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);
  const fs::path root = dir / "tree";
  const auto vocab = vocabulary();
  // The fixed seed lets repeated runs draw the same tree.
  std::mt19937 rng(7);
  std::vector<double> weights;
  // Word i weighs 1/(i+1), so word 0 is drawn twice as often as word 1 and ten times as often as
  // word 9.
  for (std::size_t i = 0; i < vocab.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> zipf(weights.begin(), weights.end());
  const char* exts[] = {"rs", "py", "md", "txt", "json", "png", "toml", "c", "h", "go"};
  for (std::size_t i = 0; i < n; ++i) {
    // File 2345 lands in d1/s23: a hundred files to an s directory, twenty s directories to a d.
    // The directory is created at its first file, when i is a multiple of 100.
    fs::path d = root / ("d" + std::to_string(i / 100 / 20)) / ("s" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(d);
    std::string name = vocab[zipf(rng)] + "_" + vocab[zipf(rng)] + "_" + std::to_string(i) + "." + exts[i % 10];
    std::ofstream out(d / name, std::ios::binary);
    const std::size_t words = 30 + rng() % 300;
    for (std::size_t w = 0; w < words; ++w) out << vocab[zipf(rng)] << ((w % 12 == 11) ? "\n" : " ");
  }
  fs::create_directories(root / ".git/refs/heads");
  std::ofstream(root / ".git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(root / ".git/refs/heads/main") << std::string(40, 'a') << "\n";
  setenv("UUCP_SPOOL", dir.c_str(), 1);
  setenv("SEARCH_CONFIG", (dir / "search-config.json").c_str(), 1);
  setenv("GIT_MOUNTS", root.c_str(), 1);
  setenv("GIT_MOUNT_CACHE", (dir / "cache.jsonl").c_str(), 1);

  auto t0 = std::chrono::steady_clock::now();
  auto [files, dirs] = gm::warm_index(200'000);
  const double warm = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("tree: %zu files; warm-up indexed %llu file(s) in %llu dir(s) in %.2f s\n", n,
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(dirs), warm);

  const quillory::search_config::Budgets budgets;
  std::vector<std::string> queries;
  // Positions run from the commonest word to nearly the rarest of the 576, so both long and short
  // hit lists get timed.
  for (std::size_t i : {0, 1, 2, 5, 10, 20, 40, 80, 150, 300, 500, 570}) queries.push_back(vocab[i % vocab.size()]);
  queries.push_back("12345");
  queries.push_back(".json");
  queries.push_back("s3/");
  queries.push_back("nothing-like-this");

  std::vector<double> name_ms, content_ms;
  std::size_t truncated = 0, content_runs = 0;
  for (int round = 0; round < 5; ++round) {
    for (const auto& q : queries) {
      auto cache = gm::get_cache();
      auto a = std::chrono::steady_clock::now();
      auto hits = cache->search_names_indexed(q, 20);
      auto b = std::chrono::steady_clock::now();
      name_ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      // The content clock starts at b, so filling this set counts towards the content time.
      std::unordered_set<std::string> seen;
      for (const auto* h : hits) seen.insert(gm::row_key(h->mount_id, h->rel_path));
      // The second word sits at position 0, 7, 14, 21 or 28 by round, so a query's content text
      // differs from one round to the next.
      auto c = cache->search_content_bounded(q + " " + vocab[(round * 7) % 40], 20, quillory::search_core::MatchMode::All,
                                             budgets.git_content_files, budgets.git_content_bytes, seen);
      auto e = std::chrono::steady_clock::now();
      content_ms.push_back(std::chrono::duration<double, std::milli>(e - b).count());
      truncated += c.truncated;
      ++content_runs;
    }
  }
  std::printf("name search (limit 20):    median %.2f ms  p99 %.2f ms  (%zu queries)\n", pct(name_ms, 0.5),
              pct(name_ms, 0.99), name_ms.size());
  std::printf("content search (default budgets %llu files / %llu bytes): median %.2f ms  p99 %.2f ms  (%zu of %zu cut by a budget)\n",
              static_cast<unsigned long long>(budgets.git_content_files),
              static_cast<unsigned long long>(budgets.git_content_bytes), pct(content_ms, 0.5), pct(content_ms, 0.99),
              truncated, content_runs);
  // The error_code form keeps a failed clean-up from throwing once the results are out.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
