/*
 * Finds out which TCP addresses accept a connection, using non-blocking connects and one poll
 * loop. probe_tcp_all() starts a connect per usable target, settles those that answer at once and
 * keeps the rest in two parallel vectors until they finish or time runs out. probe_tcp() is the
 * same call with one target and a stopwatch around it.
 */
#include "lib/http_raw/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace qy::http::raw {

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<Address> literal(std::string_view host, std::uint16_t port) {
  std::string text(host);
  // Brackets go first because inet_pton() does not accept "[::1]".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::vector<bool> probe_tcp_all(const std::vector<ProbeTarget>& targets, std::chrono::milliseconds timeout) {
  std::vector<bool> up(targets.size(), false);
  std::vector<pollfd> waiting;
  // which[k] is the target index of waiting[k]; the two differ once a target is settled or skipped
  // early.
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto a = literal(targets[i].host, targets[i].port);
    if (!a) continue;
    int fd = ::socket(a->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a->storage), a->length) == 0) {
      up[i] = true;
      ::close(fd);
    } else if (errno == EINPROGRESS) {
      waiting.push_back(pollfd{fd, POLLOUT, 0});
      which.push_back(i);
    } else {
      ::close(fd);
    }
  }
  const auto deadline = Clock::now() + timeout;
  std::size_t open = waiting.size();
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Truncation makes less than a millisecond count as zero, which ends the wait.
    if (left.count() <= 0) break;
    int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (n < 0) {
      // A signal is no answer: go round again with the time left worked out afresh.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      auto& p = waiting[k];
      if (p.fd < 0 || p.revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // poll also wakes for a refused connect, so SO_ERROR decides: 0 means connected.
      if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) up[which[k]] = true;
      ::close(p.fd);
      p.fd = -1;  // poll skips negative descriptors
      --open;
    }
  }
  // Still undecided when the wait ended: closed here, and their answer stays false.
  for (auto& p : waiting)
    if (p.fd >= 0) ::close(p.fd);
  return up;
}

TcpProbe probe_tcp(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  TcpProbe p;
  p.up = probe_tcp_all({ProbeTarget{std::string(host), port}}, timeout).front();
  p.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return p;
}

}  // namespace qy::http::raw
