// The running program: a streamed /split of a 2 MiB text at chunk size 32
// (65,536 symbols): time to first byte, total time, the server's peak
// resident memory; before it, /stats requests per second over a 512 KiB log
// on one kept-alive loopback connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "catenox/telemetry.hpp"
#include "lib/http/client.hpp"
#include "tests/support/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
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

int main() {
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
  const std::uint16_t port = qy::testing::free_port();
  auto child = qy::testing::Child::start(CATENOX_PROGRAM,
                                         {"serve", "--port", std::to_string(port), "--telemetry", log.string()}, port);
  if (!child) {
    std::fprintf(stderr, "start: %s\n", child.error().c_str());
    return 1;
  }
  std::printf("idle server peak RSS: %ld KiB\n", peak_kib(child->pid()));

  const int n = 300;
  const auto t1 = Clock::now();
  const int done = stats_rate(port, n);
  const double secs = seconds_since(t1);
  std::printf("/stats over a %llu-byte log: %d requests in %.2f s on one connection = %.0f/s\n",
              static_cast<unsigned long long>(std::filesystem::file_size(log)), done, secs, done / secs);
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
  std::printf("streamed /split of %zu text bytes at chunk size 32: status %d, %llu answer bytes, first byte %.3f s, "
              "total %.2f s, server peak RSS %ld KiB\n",
              text.size(), r->status, static_cast<unsigned long long>(got), first, total, peak_kib(child->pid()));

  child->stop();
  return 0;
}
