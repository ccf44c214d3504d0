// Test helpers: a running server on a free loopback port and a blocking
// socket client that speaks just enough HTTP/1.1 to check the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "lib/http/server.hpp"
#include "tests/support/loopback.hpp"

namespace wire {

struct Reply {
  int status = 0;
  qy::http::Headers headers;
  std::string body;
  bool closed = false;  // the server closed after this reply
};

class Conn {
 public:
  // from: a loopback address to connect from ("127.0.0.2"), else the default.
  explicit Conn(std::uint16_t port, const char* from = nullptr) { open(port, from, 0); }
  // rcvbuf: a small receive buffer, for a reader whose socket takes little
  // before the server must wait for it.
  Conn(std::uint16_t port, int rcvbuf) { open(port, nullptr, rcvbuf); }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;

 private:
  void open(std::uint16_t port, const char* from, int rcvbuf) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

 public:
  bool send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; head_only for answers to HEAD.
  std::optional<Reply> read(bool head_only = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto sp = head.find(' ');
    r.status = std::stoi(head.substr(sp + 1, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      pos += 2;
      auto next = head.find("\r\n", pos);
      auto line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      auto colon = line.find(':');
      auto v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.add(line.substr(0, colon), v);
      pos = next;
    }
    if (auto c = r.headers.get("connection"); c && *c == "close") r.closed = true;
    bool no_body = head_only || r.status == 204 || r.status == 304 || r.status < 200;
    if (no_body) return r;
    if (auto cl = r.headers.get("content-length")) {
      std::size_t n = std::stoull(std::string(*cl));
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (auto te = r.headers.get("transfer-encoding"); te && *te == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        std::size_t n = std::stoull(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        while (buf_.size() < n + 2)
          if (!fill()) return std::nullopt;
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      r.closed = true;
    }
    return r;
  }

  std::optional<Reply> request(std::string_view raw, bool head_only = false) {
    if (!send(raw)) return std::nullopt;
    return read(head_only);
  }

  // True when the server has closed its side (read gives end of stream).
  bool peer_closed() {
    if (!buf_.empty()) return false;
    char c;
    auto n = ::recv(fd_, &c, 1, 0);
    return n == 0;
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// GET-style request text.
inline std::string req(std::string_view method, std::string_view target, std::string_view extra = "",
                       std::string_view body = "") {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra);
  if (!body.empty() || method == "POST" || method == "PUT") s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

inline std::optional<Reply> once(std::uint16_t port, std::string_view raw, bool head_only = false) {
  Conn c(port);
  return c.request(raw, head_only);
}

// A server over an app, listening on 127.0.0.1 with a free port; two I/O
// and four handler threads unless the options name their own.
struct Running : qy::testing::LoopbackServer {
  explicit Running(qy::http::App app, qy::http::ServerOptions opts = {})
      : LoopbackServer(std::move(app), few_threads(opts)) {}
  static qy::http::ServerOptions few_threads(qy::http::ServerOptions opts) {
    if (!opts.io_threads) opts.io_threads = 2;
    if (!opts.handler_threads) opts.handler_threads = 4;
    return opts;
  }
};

}  // namespace wire
