// The running program: a streamed /split of a 2 MiB text at chunk size 32
// (65,536 symbols): time to first byte, total time, the server's peak
// resident memory; before it, /stats requests per second over a 512 KiB log
// on one kept-alive loopback connection. Then a second server takes a
// steady stream of ordinary /split requests (default 1,050 a second for
// 60 s) and its resident memory is printed at the start, every 10 s and at
// the end, to show whether it levels off.
//
//   bench_catenox_live [--big 0|1] [--soak SECONDS] [--rate PER_SECOND] [--clients N]
//                      [--env NAME=VALUE]... [--server-cpus A-B] [--client-cpus C-D] [--program PATH]
//
// --big 0 skips the first part, --soak 0 the second; --env is passed to both
// servers; the cpu ranges pin the servers and this program's requests to
// disjoint cores; --program runs another build, or a wrapper such as a
// profiler, as the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catenox/telemetry.hpp"
#include "lib/http/client.hpp"
#include "tests/support/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// "A-B" or "A" as an affinity set; none for an empty text.
std::optional<cpu_set_t> cpus(const std::string& range) {
  if (range.empty()) return std::nullopt;
  const auto dash = range.find('-');
  const int a = std::atoi(range.c_str());
  const int b = dash == std::string::npos ? a : std::atoi(range.c_str() + dash + 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = a; c <= b; ++c) CPU_SET(c, &set);
  return set;
}

// The calling thread's cores: threads and children started after it inherit
// them.
void pin(const std::optional<cpu_set_t>& set) {
  if (set && ::sched_setaffinity(0, sizeof *set, &*set) != 0) std::perror("sched_setaffinity");
}

// The program under test, how it is started and where its load runs.
struct Server {
  std::string program = CATENOX_PROGRAM;
  std::vector<std::string> env;
  std::optional<cpu_set_t> cpus, client_cpus;
};

std::expected<qy::testing::Child, std::string> start_server(const Server& s, const std::filesystem::path& log) {
  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = s.env;
  pin(s.cpus);
  auto child = qy::testing::Child::start(
      s.program, {"serve", "--port", std::to_string(port), "--telemetry", log.string()}, port, opts);
  pin(s.client_cpus);
  return child;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// Ordinary split requests: texts of 100 B to about 1.3 KiB (some of them
// with two-byte characters), chunk sizes 100, 400 (unset) and 1000, the
// levels the chunks fit, a label on some. Every one is answered 200.
std::vector<std::string> soak_bodies() {
  std::vector<std::string> out;
  std::uint32_t x = 7;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  for (int i = 0; i < 64; ++i) {
    const std::size_t size = (100u << (next() % 4)) + next() % 512;  // 100 .. 1,311
    std::string text;
    const bool wide = i % 5 == 0;
    while (text.size() < size) {
      const std::uint32_t r = next();
      if (wide && r % 7 == 0)
        text += "\u00e9";
      else
        text += static_cast<char>('a' + r % 26);
    }
    std::string body = "{\"text\":\"" + text + "\"";
    const int cut = i % 3;
    if (cut == 0) body += ",\"chunk_size\":100";
    if (cut == 2) body += ",\"chunk_size\":1000";
    // 1000 bytes are 1,336 in base64: over the capacity of Q and H.
    const char level = cut == 2 ? (i % 2 ? 'L' : 'M') : "LMQH"[i % 4];
    body += ",\"ecc\":\"" + std::string(1, level) + "\"";
    if (i % 2 == 0) body += ",\"label\":\"soak " + std::to_string(i) + "\"";
    body += "}";
    out.push_back(std::move(body));
  }
  return out;
}

// Requests on a fixed schedule (rate a second) from clients threads with
// kept-alive connections; RSS every 10 s.
int soak(const Server& server, double seconds, double rate, int clients) {
  qy::testing::TempDir dir;
  const auto log = dir.path() / "t.jsonl";
  auto child = start_server(server, log);
  if (!child) {
    std::fprintf(stderr, "start: %s\n", child.error().c_str());
    return 1;
  }
  const pid_t pid = child->pid();
  const std::string url = child->base_url() + "/split";
  const auto bodies = soak_bodies();
  std::atomic<std::uint64_t> ticket{0}, done{0}, failed{0};
  std::atomic<bool> stop{false};
  const auto t0 = Clock::now();
  const auto total = static_cast<std::uint64_t>(seconds * rate);
  std::vector<std::thread> pool;
  for (int c = 0; c < clients; ++c) {
    pool.emplace_back([&] {
      qy::http::Client client;
      while (!stop) {
        const std::uint64_t k = ticket++;
        if (k >= total) break;
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(static_cast<double>(k) / rate)));
        qy::http::ClientRequest req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = bodies[k % bodies.size()];
        auto r = client.stream(req, [](std::string_view) { return true; });
        if (r && r->status == 200)
          ++done;
        else
          ++failed;
      }
    });
  }
  std::printf("soak: %d clients, %.0f /split requests a second for %.0f s\n", clients, rate, seconds);
  const long start = rss_kib(pid);
  std::printf("  %5.1f s  RSS %6ld KiB  requests 0\n", 0.0, start);
  // RSS at each whole 10 s; the run stops at the deadline, done or not.
  std::vector<long> rss{start};
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int tick = 1;; ++tick) {
    const auto at = std::min(deadline, t0 + std::chrono::seconds(10 * tick));
    std::this_thread::sleep_until(at);
    if (at == deadline) break;
    rss.push_back(rss_kib(pid));
    std::printf("  %5.1f s  RSS %6ld KiB  requests %llu\n", seconds_since(t0), rss.back(),
                static_cast<unsigned long long>(done + failed));
    std::fflush(stdout);
  }
  stop = true;
  const long end = rss_kib(pid);
  const double secs = seconds_since(t0);
  const std::uint64_t answered = done + failed;
  std::printf("  %5.1f s  RSS %6ld KiB  requests %llu (end)\n", secs, end, static_cast<unsigned long long>(answered));
  for (auto& t : pool) t.join();
  // Levels off when the second half of the run adds under a tenth of what
  // the first half added.
  const std::size_t mid = std::min(rss.size() - 1, rss.size() / 2);  // rss[k] is at 10k s
  const long half = rss[mid];
  const double minutes = std::max(1.0, secs - 10.0 * static_cast<double>(mid)) / 60;
  std::printf(
      "soak result: %llu answered 200, %llu not, %.0f/s, RSS %ld KiB at start, %ld KiB half way, %ld KiB at the end "
      "(peak %ld KiB), second half %+ld KiB (%+.0f KiB a minute): %s\n",
      static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(failed.load()),
      static_cast<double>(answered) / secs, start, half, end, peak_kib(pid), end - half,
      static_cast<double>(end - half) / minutes,
      rss.size() < 4                     ? "too short to tell"
      : (end - half) * 10 < half - start ? "levels off"
                                         : "still rising");
  child->stop();
  return failed == 0 ? 0 : 1;
}

// Keep-alive GETs on one socket; the answer's end by its Content-Length.
int stats_rate(std::uint16_t port, int requests) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const std::string req = "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  char tmp[65536];
  int done = 0;
  for (; done < requests; ++done) {
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
    std::size_t need = std::string::npos;
    while (true) {
      std::size_t head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos && need == std::string::npos) {
        std::size_t cl = buf.find("content-length: ");
        if (cl == std::string::npos) cl = buf.find("Content-Length: ");
        need = head_end + 4 + std::stoul(buf.substr(cl + 16));
      }
      if (need != std::string::npos && buf.size() >= need) {
        buf.erase(0, need);
        break;
      }
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) {
        ::close(fd);
        return done;
      }
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  double soak_seconds = 60, rate = 1050;
  bool big = true;
  int clients = 16;
  Server server;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--big")
      big = std::atoi(argv[i + 1]) != 0;
    else if (a == "--soak")
      soak_seconds = std::atof(argv[i + 1]);
    else if (a == "--rate")
      rate = std::atof(argv[i + 1]);
    else if (a == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (a == "--program")
      server.program = argv[i + 1];
    else if (a == "--env")
      server.env.emplace_back(argv[i + 1]);
    else if (a == "--server-cpus")
      server.cpus = cpus(argv[i + 1]);
    else if (a == "--client-cpus")
      server.client_cpus = cpus(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!big) return soak_seconds > 0 ? soak(server, soak_seconds, rate, clients) : 0;
  qy::testing::TempDir dir;
  const auto log = dir.path() / "t.jsonl";
  // About 4,000 events, 512 KiB.
  {
    catenox::telemetry::Event e;
    e.source = "chain";
    e.kind = "split";
    e.ts = 1798761600000;
    e.bytes = 2000;
    e.chunks = 6;
    e.chunk_size = 400;
    e.ec = "M";
    e.qr_versions = {18, 18, 18, 18, 18, 9};
    e.label = "bench";
    std::ofstream out(log);
    std::size_t bytes = 0;
    for (int i = 0; bytes < 512 * 1024 - 200; ++i) {
      e.at = 1798761600 + static_cast<std::uint64_t>(i) * 600;
      e.day = "";
      qy::qrlog::normalize(e, qy::qrlog::Form::worker);
      e.detail = std::to_string(i);
      std::string line = catenox::telemetry::event_line(e) + "\n";
      bytes += line.size();
      out << line;
    }
  }
  auto child = start_server(server, log);
  if (!child) {
    std::fprintf(stderr, "start: %s\n", child.error().c_str());
    return 1;
  }
  std::printf("idle server peak RSS: %ld KiB\n", peak_kib(child->pid()));

  const int n = 300;
  const auto t1 = Clock::now();
  const int done = stats_rate(child->port(), n);
  const double secs = seconds_since(t1);
  std::printf(
      "/stats over a %llu-byte log: %d requests in %.2f s on one "
      "connection = %.0f/s, server RSS then %ld KiB\n",
      static_cast<unsigned long long>(std::filesystem::file_size(log)), done, secs, done / secs, rss_kib(child->pid()));
  std::string body = "{\"text\":\"";
  std::string text;
  std::uint32_t x = 99;
  while (text.size() < 2 * 1024 * 1024 - 64) {
    x = x * 1103515245u + 12345u;
    text += static_cast<char>('a' + (x >> 16) % 26);
  }
  body += text + "\",\"chunk_size\":32,\"ecc\":\"M\"}";
  qy::http::ClientRequest req;
  req.method = "POST";
  req.url = child->base_url() + "/split";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::milliseconds(600000);
  const auto t0 = Clock::now();
  double first = -1;
  std::uint64_t got = 0;
  auto r = qy::http::Client().stream(req, [&](std::string_view chunk) {
    if (first < 0) first = seconds_since(t0);
    got += chunk.size();
    return true;
  });
  const double total = seconds_since(t0);
  if (!r) {
    std::fprintf(stderr, "split: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf(
      "streamed /split of %zu text bytes at chunk size 32: status %d, "
      "%llu answer bytes, first byte %.3f s, "
      "total %.2f s, server peak RSS %ld KiB\n",
      text.size(), r->status, static_cast<unsigned long long>(got), first, total, peak_kib(child->pid()));

  child->stop();
  if (soak_seconds <= 0) return 0;
  return soak(server, soak_seconds, rate, clients);
}
