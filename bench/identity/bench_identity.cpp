// The identity check on the posting road: an agent token looked up in an
// accounts file of N accounts through the cached view, against reading and
// parsing the whole file on every call; and a session cookie lookup.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"

namespace acc = quillory::accounts;

namespace {

// Writes N accounts (the last one holds the token) and points the accounts
// path at them.
// The accounts folder, removed when the program ends.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ql-bench-identity.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string prepare(int n) {
  static const Scratch scratch;
  const auto& dir = scratch.dir;
  auto file = dir / ("accounts-" + std::to_string(n) + ".jsonl");
  std::string token = std::string(64, 'a');
  std::ofstream out(file, std::ios::trunc);
  for (int i = 0; i < n; ++i) {
    acc::Account a{"agent" + std::to_string(i), acc::random_hex(16), std::string(64, '0'),
                   qy::crypto::sha256_hex(i == n - 1 ? token : acc::random_hex(32)),
                   "2025-01-01T00:00:00Z"};
    out << acc::account_line(a) << "\n";
  }
  out.close();
  setenv("JOLV_ACCOUNTS", file.c_str(), 1);
  return token;
}

void BM_TokenCachedView(benchmark::State& state) {
  std::string token = prepare(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(acc::agent_for_token(token));
  state.SetItemsProcessed(state.iterations());
}

void BM_TokenParseEveryCall(benchmark::State& state) {
  std::string token = prepare(static_cast<int>(state.range(0)));
  std::filesystem::path file = acc::accounts_path();
  for (auto _ : state) {
    std::string text = qy::fs::read_file(file).value_or("");
    std::string digest = qy::crypto::sha256_hex(token);
    std::string found;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (auto a = acc::parse_account_line(std::string_view(text).substr(start, end - start)))
        if (qy::crypto::constant_time_equal(a->token_hash, digest)) found = a->name;
      start = end + 1;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CurrentAgentBySession(benchmark::State& state) {
  acc::Sessions sessions;
  for (int i = 0; i < state.range(0); ++i) sessions.issue("agent" + std::to_string(i));
  std::string cookie = "theme=dark; jolv_session=" + sessions.issue("me");
  quillory::handlers::Credentials c;
  c.cookie = cookie;
  for (auto _ : state) benchmark::DoNotOptimize(quillory::handlers::current_agent(c, sessions));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_TokenCachedView)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_TokenParseEveryCall)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CurrentAgentBySession)->Arg(1000);
BENCHMARK_MAIN();
