// Writes a 15 MB corpus inventory (5,000 forks, 100,000 branches), then, in
// a fresh process of its own, answers wrangler_branches pages over it and
// reports the best time and the memory the calls added to the process's
// peak; python3's json.load of the same file is run and reported beside it.
// The file is written by a child too: a process's peak survives exec, so
// the parent stays small and every measured process starts from its own.
// Exits 1 when a page takes over 300 ms or the memory is over four times the
// file's size.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/herdlet/herdlet.hpp"

// One program plays three parts: the parent, a writer child that produces the inventory, and a
// measuring child that times json_branches and reads its own memory figures from /proc. The parent
// runs the writer first, because the file's size is passed on to the measuring child as the
// yardstick for memory. It then runs python3 on the same file for comparison and exits with the
// measuring child's status.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Finds the line that starts with field and reads the number after it; atol skips the blanks and
// stops before the unit. Pass the colon as well, as in "VmRSS:", or the number is not reached.
// Gives 0 when no line matches.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// The counts in the header are written by hand and have to agree with the loops: 5,000 forks with
// 20 branches each make 100,000, and 40 upstream ones bring the total to 100,040.
std::string inventory() {
  std::string s = R"({"generated_at":"2026-12-31T00:00:00Z","counts":{"forks":5000,"fork_branches":100000,)"
                  R"("upstream_branches":40,"branches":100040,"tags":120,"archived_forks":50,"fork_errors":0},)"
                  R"("upstream":{"full_name":"cloudflare/wrangler-legacy","default_branch":"master","branches":[],"tags":[]},)"
                  R"("forks":[)";
  for (int i = 0; i < 5000; ++i) {
    std::string owner = "owner" + std::to_string(i);
    std::string full = owner + "/wrangler-legacy";
    s += std::string(i ? "," : "") + R"({"full_name":")" + full + R"(","owner":")" + owner +
         R"(","name":"wrangler-legacy","default_branch":"main","pushed_at":"2026-11-01T10:00:00Z",)"
         R"("created_at":"2021-03-04T05:06:07Z","language":"Rust","clone_url":"https://github.com/)" + full +
         R"(.git","html_url":"https://github.com/)" + full + R"(","size_kb":2048,"stars":12,"archived":false,"disabled":false})";
  }
  s += R"(],"branches":[)";
  // A fixed start other than zero gives the same ids, and so the same file, in each run.
  unsigned long long x = 88172645463325252ull;
  for (int i = 0; i < 100000; ++i) {
    std::string full = "owner" + std::to_string(i / 20) + "/wrangler-legacy";
    // Branch i belongs to fork i/20, and each multiple of 20 is that fork's protected main. Branch
    // 45, for example, is feature/branch-5-improve-the-upload-path of owner2.
    std::string name = i % 20 ? "feature/branch-" + std::to_string(i % 20) + "-improve-the-upload-path" : "main";
    char sha[41];
    for (int k = 0; k < 40; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      sha[k] = "0123456789abcdef"[x & 15];
    }
    sha[40] = 0;
    s += std::string(i ? "," : "") + R"({"fork":")" + full + R"(","name":")" + name + R"(","sha":")" + sha +
         R"(","protected":)" + (i % 20 ? "false" : "true") + "}";
  }
  return s + "]}";
}

// status stays -1 when the child could not be started or waited for, or was ended by a signal.
struct Child {
  int status = -1;
  double seconds = 0;
  long maxrss_kib = 0;
};

// args only points into the strings of argv, which must live until the spawn is done. The p in
// posix_spawnp searches PATH, which python3 needs; /proc/self/exe holds a slash and is used as it
// is. The time covers the child's start and exit too.
Child run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return c;
  struct rusage ru {};
  int status = 0;
  // wait4 reports this one child's usage, so an earlier child with a higher peak does not blur the
  // figure. On Linux ru_maxrss is in KiB.
  if (wait4(pid, &status, 0, &ru) < 0) return c;
  c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  c.maxrss_kib = ru.ru_maxrss;
  return c;
}

// The measured side, in its own process: best of five of each page.
int measure(const std::string& config, long file_kib) {
  // Taken before the first call, so what the process already holds is not charged to the pages.
  long base = status_kib("VmRSS:");
  bool ok = true;
  // The first page with no options, a filter that fits 19 of every 20 branch names, and the
  // default branches only.
  for (const char* args : {"{}", R"({"filter":"upload","offset":500})", R"({"default_only":true,"limit":100})"}) {
    double best = 1e9;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      std::string answer = herdlet::json_branches(args, config);
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      bytes = answer.size();
      // An error answer could come back fast and pass the time target, so the start of the text is
      // checked. Status 2 marks this apart from 1, a missed target.
      if (answer.rfind(R"({"ok":true,)", 0) != 0) {
        std::printf("unexpected answer: %.200s\n", answer.c_str());
        return 2;
      }
    }
    std::printf("herdlet_corpus: wrangler_branches %s: best %.1f ms, answer %zu bytes (target 300 ms)\n", args, best,
                bytes);
    // A slow page is remembered rather than returned at once, so the later pages and the memory
    // are still reported.
    ok = ok && best <= 300.0;
  }
  // VmHWM is the highest point since the process started, so the difference covers all three pages
  // together and not each one.
  long peak = status_kib("VmHWM:");
  long added = peak - base;
  std::printf("herdlet_corpus: peak memory added by the calls %ld KiB = %.2f x the file (target 4 x); process peak %ld KiB\n",
              added, static_cast<double>(added) / static_cast<double>(file_kib), peak);
  ok = ok && added <= 4 * file_kib;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    std::ofstream(argv[2], std::ios::binary) << inventory();
    return 0;
  }
  char tmpl[] = "/tmp/herdlet-corpus-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::filesystem::path dir(tmpl);
  std::string file = (dir / "inventory.json").string();
  if (run({"/proc/self/exe", "--write", file}).status != 0) return 2;
  long file_kib = static_cast<long>(std::filesystem::file_size(file) / 1024);
  std::printf("herdlet_corpus: inventory %ld KiB, 5000 forks, 100000 branches\n", file_kib);
  std::string config = R"({"corpus":")" + file + R"("})";
  // The child writes to the same stdout; without the flush, this buffered line could come out
  // after the child's when the output goes to a pipe.
  std::fflush(stdout);
  Child self = run({"/proc/self/exe", "--measure", config, std::to_string(file_kib)});
  // For comparison only: a missing python3 changes one printed line and not the exit status.
  Child py = run({"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", file});
  if (py.status == 0)
    std::printf("herdlet_corpus: python3 json.load of the same file: %.0f ms, peak %ld KiB (process)\n",
                py.seconds * 1000, py.maxrss_kib);
  else
    std::printf("herdlet_corpus: python3 json.load could not run\n");
  std::filesystem::remove_all(dir);
  return self.status;
}
