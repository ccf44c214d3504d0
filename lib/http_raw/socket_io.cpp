/*
 * Runs network steps on non-blocking sockets: each one makes its system call first and polls only
 * when the kernel says it would block. A caller resolves a host to an owned address list, connects
 * to one entry, then passes the descriptor to send_all and receive; giving them all the same
 * `until` bounds the steps together. For each wait, wait_ms picks the shorter of step and time
 * left, wait_for polls, and the caller turns errno into an IoError. Errno is the channel between
 * these helpers, so no other call may come between a failure and its reading.
 */
#include "lib/http_raw/socket_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "lib/text/text.hpp"

namespace qy::http::raw::io {

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and then store -1.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Addresses::~Addresses() {
  if (list_) ::freeaddrinfo(list_);
}

Resolve resolve(std::string_view host, std::uint16_t port, bool numeric_only) {
  Resolve out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  std::string node(host);
  if (node.size() >= 2 && node.front() == '[' && node.back() == ']') node = node.substr(1, node.size() - 2);
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(node.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) {
    // EAI_SYSTEM means the real cause is in errno, which is copied before another call can change
    // it.
    if (gai == EAI_SYSTEM) {
      out.code = errno;
      out.text = qy::text::os_error_text(out.code);
    } else {
      out.code = gai;
      out.text = ::gai_strerror(gai);
    }
    return out;
  }
  out.addresses.emplace(list);
  return out;
}

std::string address_text(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a->sin_port));
}

int wait_ms(std::chrono::milliseconds step, Clock::time_point until, bool& at_end) {
  // Rounded up: a wait never ends before `until`.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  // poll takes a negative time as "wait for ever", so a passed end point becomes 0, a single look.
  // With a step of 2000 ms and 300 ms left the result is 300 and at_end is true.
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  at_end = left <= step;
  return static_cast<int>(std::min(step, left).count());
}

namespace {

// 0: ready; -1 with errno set (EAGAIN when the time ran out).
int wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EAGAIN;  // what a socket time-out reports
      return -1;
    }
    // POLLERR and POLLHUP land here too; the caller's next send, recv or SO_ERROR read brings out
    // the actual error.
    return 0;
  }
}

Socket connect_one(const addrinfo* ai, std::chrono::milliseconds step, Clock::time_point until, IoError& err) {
  Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!s) {
    err = {errno, false, false};
    return {};
  }
  if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0) return s;
  if (errno != EINPROGRESS) {
    err = {errno, false, false};
    return {};
  }
  bool at_end = false;
  if (wait_for(s.fd(), POLLOUT, wait_ms(step, until, at_end)) != 0) {
    err = errno == EAGAIN ? IoError{ETIMEDOUT, true, at_end} : IoError{errno, false, false};
    return {};
  }
  // Writable only means the attempt has finished. SO_ERROR says how; without it a refused
  // connection would pass for an open one.
  int so = 0;
  socklen_t len = sizeof so;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so, &len);
  if (so != 0) {
    err = {so, false, false};
    return {};
  }
  return s;
}

}  // namespace

Connect connect_first(const Addresses& to, std::chrono::milliseconds step, Clock::time_point until) {
  Connect c;
  for (const addrinfo* ai = to.first(); ai && !c.socket; ai = ai->ai_next) {
    // With a 2 s step and 3 s in all, two silent addresses use up 2 s and 1 s, and a third is not
    // tried. last and last_address then still describe the second.
    if (Clock::now() >= until) {
      c.out_of_time = true;
      break;
    }
    c.socket = connect_one(ai, step, until, c.last);
    if (!c.socket) c.last_address = address_text(ai->ai_addr);
  }
  return c;
}

Connect connect_one_address(const addrinfo* ai, std::chrono::milliseconds step, Clock::time_point until) {
  Connect c;
  c.socket = connect_one(ai, step, until, c.last);
  if (!c.socket) c.last_address = address_text(ai->ai_addr);
  return c;
}

std::optional<IoError> send_all(int fd, std::initializer_list<std::string_view> parts, std::chrono::milliseconds step,
                                Clock::time_point until) {
  for (std::string_view part : parts) {
    while (!part.empty()) {
      ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        part.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return IoError{errno, false, false};
      bool at_end = false;
      if (wait_for(fd, POLLOUT, wait_ms(step, until, at_end)) != 0)
        return errno == EAGAIN ? IoError{EAGAIN, true, at_end} : IoError{errno, false, false};
    }
  }
  return std::nullopt;
}

Received receive(int fd, std::chrono::milliseconds step, Clock::time_point until,
                 const std::function<bool(std::string_view)>& take) {
  Received r;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      // The view points into buf, which the next recv overwrites, so take must copy what it keeps.
      // After an early stop both error and closed stay unset.
      if (!take(std::string_view(buf, static_cast<std::size_t>(n)))) return r;
      continue;
    }
    if (n == 0) {
      r.closed = true;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.error = IoError{errno, false, false};
      return r;
    }
    bool at_end = false;
    if (wait_for(fd, POLLIN, wait_ms(step, until, at_end)) != 0) {
      r.error = errno == EAGAIN ? IoError{EAGAIN, true, at_end} : IoError{errno, false, false};
      return r;
    }
  }
}

}  // namespace qy::http::raw::io
