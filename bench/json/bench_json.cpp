// Reading index lines into records, and writing them back.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/json/record.hpp"

namespace {

// IndexLine is the record under test, and line_record() ties its fields to JSON keys for both
// directions. lines() uses the write side to make the input text, once, on first use. The read
// benchmark parses those lines; the write benchmark parses them before its timed loop and then
// serialises the resulting records again and again.
struct IndexLine {
  std::string id, title, author, client, user_agent;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::string cid, witness, timestamp, filename;
  std::vector<std::pair<std::string, std::uint64_t>> ngrams;
  std::optional<std::string> ipfs_cid, reply_to;
  std::uint64_t size = 0;
  std::string uucp_path;
  std::optional<std::string> root;
};

// The table is a function static, so it is built once and calls inside the timed loops only fetch
// a reference. Only id is required; the std::optional fields go through j::optional and the rest
// through j::with_default. A new field needs both a struct member and an entry here, or it is
// neither read nor written.
const qy::json::Record<IndexLine>& line_record() {
  using L = IndexLine;
  namespace j = qy::json;
  static const j::Record<L> r{"PasteIndex",
                              {
                                  j::required("id", &L::id),
                                  j::with_default("title", &L::title),
                                  j::with_default("author", &L::author),
                                  j::with_default("client", &L::client),
                                  j::with_default("user_agent", &L::user_agent),
                                  j::optional("description", &L::description),
                                  j::with_default("keywords", &L::keywords),
                                  j::with_default("cid", &L::cid),
                                  j::with_default("witness", &L::witness),
                                  j::with_default("timestamp", &L::timestamp),
                                  j::with_default("filename", &L::filename),
                                  j::with_default("ngrams", &L::ngrams),
                                  j::optional("ipfs_cid", &L::ipfs_cid),
                                  j::optional("reply_to", &L::reply_to),
                                  j::with_default("size", &L::size),
                                  j::with_default("uucp_path", &L::uucp_path),
                                  j::optional("root", &L::root),
                              },
                              j::ArrayForm::prefix};
  return r;
}

// 100,000 lines of about 400 bytes, like a grown spool index.
const std::vector<std::string>& lines() {
  // The lambda runs once, under the static's initialisation, and both benchmarks then get the same
  // vector.
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    out.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
      IndexLine l;
      // Zero padding keeps the ids equally long: 42 gives 20250102_030405_000042, and the largest
      // number, 99999, still fits in six digits.
      l.id = fmt::format("20250102_030405_{:06d}", i);
      l.title = fmt::format("Build {}", i % 977);
      l.author = "a" + std::to_string(i % 13);
      l.client = "cli";
      l.user_agent = "cli/0.4";
      // Two lines in three carry a description; 0, 3, 6 and so on leave the optional empty, so
      // both cases are in the mix.
      if (i % 3) l.description = "Short note";
      l.keywords = {"build", "notes"};
      l.cid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";
      l.witness = "3f2a9c0d5e7b1a4c8e6f0d2b9a7c5e3f1d0b8a6c4e2f0d9b7a5c3e1f0d8b6a4c";
      l.timestamp = "20250102_030405";
      l.filename = "p" + std::to_string(i) + ".txt";
      l.ngrams = {{"notes", 1}, {"build", 2}};
      l.size = 1000 + static_cast<std::uint64_t>(i);
      l.uucp_path = "/s/" + l.filename;
      out.push_back(line_record().write(l));
    }
    return out;
  }();
  return v;
}

void BM_ReadIndexLines(benchmark::State& state) {
  // Fetched before the timed loop, so making the input is not part of the figure.
  const auto& v = lines();
  std::size_t bytes = 0;
  for (const auto& l : v) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : v) {
      auto r = line_record().read(l);
      benchmark::DoNotOptimize(r);
    }
  }
  // One iteration reads the whole set, so the total is the set's size times the iterations. The
  // strings hold no newline, and none is counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["line_bytes"] = static_cast<double>(bytes) / static_cast<double>(v.size());
}
BENCHMARK(BM_ReadIndexLines)->Unit(benchmark::kMillisecond);

void BM_WriteIndexLines(benchmark::State& state) {
  const auto& v = lines();
  std::vector<IndexLine> recs;
  std::size_t bytes = 0;
  for (const auto& l : v) {
    // Dereferenced without a check: this relies on lines() having been written by the same record
    // table, so a change that breaks the round trip breaks this line too.
    recs.push_back(*line_record().read(l));
    bytes += l.size();
  }
  std::string out;
  for (auto _ : state) {
    for (const auto& r : recs) {
      // One string serves all records, so storage it has already grown can be used again and the
      // time goes to serialising more than to allocating.
      out.clear();
      line_record().write(r, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // The bytes are those of the source lines, summed above, not a count of what this loop writes.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteIndexLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
