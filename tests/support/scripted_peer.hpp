// Raw-socket peers that answer each connection from a script: they read
// the request, ask the script what to send, write each step after its
// pause, then close or hold the connection open. Trickles, early closes,
// chunked and oversized bodies, silent peers are all just scripts.
//   ScriptPeer      HTTP on a free 127.0.0.1 port: the request is its head
//                   and Content-Length body.
//   UnixScriptPeer  a Unix stream socket at a path the test names: the
//                   request is one line, everything until the caller shuts
//                   its side, or nothing (framing below).
// Header-only; connections are served on threads of their own, so a held
// connection does not stop the next one. Destruction closes every
// connection still open (a peer blocked reading is released) and joins.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qy::testing {

struct PeerStep {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
struct PeerScript {
  std::vector<PeerStep> steps;
  bool hold_open = false;
};

namespace detail {

// The accept loop and the scripted answers over a listening socket; how a
// request is read is the caller's.
class PeerCore {
 public:
  using Answer = std::function<PeerScript(const std::string& request)>;
  using Reader = std::function<std::string(int fd)>;

  PeerCore(int listen_fd, Reader read, Answer answer)
      : fd_(listen_fd), read_(std::move(read)), answer_(std::move(answer)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PeerCore() {
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : served_) t.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  PeerCore(const PeerCore&) = delete;
  PeerCore& operator=(const PeerCore&) = delete;

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string last_request() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? std::string() : requests_.back();
  }
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents || stop_) return;
      if (!p[0].revents) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;
      }
      ++connections_;
      {
        std::lock_guard lock(mu_);
        open_.insert(c);
      }
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string request = read_(c);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    PeerScript s = answer_(request);
    for (const auto& step : s.steps) {
      for (auto waited = std::chrono::milliseconds(0); waited < step.pause && !stop_;
           waited += std::chrono::milliseconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stop_ || ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    while (s.hold_open && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard lock(mu_);
      open_.erase(c);
    }
    ::close(c);
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  Reader read_;
  Answer answer_;
  std::thread acceptor_;
  std::vector<std::thread> served_;  // touched by the acceptor only, joined after it
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::set<int> open_;
  std::vector<std::string> requests_;
};

// The head and its Content-Length body (a missing length means none).
inline std::string read_http_request(int c) {
  std::string request;
  char buf[4096];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || request.size() < want) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    if (auto end = request.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
      std::size_t body = 0;
      if (auto cl = request.find("Content-Length: "); cl != std::string::npos && cl < end)
        body = std::stoul(request.substr(cl + 16));
      want = end + 4 + body;
    }
  }
  return request;
}

}  // namespace detail

class ScriptPeer {
 public:
  using Step = PeerStep;
  using Script = PeerScript;
  using Answer = detail::PeerCore::Answer;

  explicit ScriptPeer(Answer answer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    core_ = std::make_unique<detail::PeerCore>(fd, detail::read_http_request, std::move(answer));
  }
  // The same script for every connection.
  explicit ScriptPeer(Script script) : ScriptPeer(Answer([script](const std::string&) { return script; })) {}
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const { return core_->requests(); }
  std::string last_request() const { return core_->last_request(); }
  // Connections accepted so far (one that sent nothing counts too).
  std::size_t connections() const { return core_->connections(); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<detail::PeerCore> core_;
};

// "HTTP/1.0 {status} X\r\nContent-Length: n\r\n\r\n{body}".
inline std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

namespace detail {

inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path)
    throw std::invalid_argument("unix socket path empty or longer than " + std::to_string(sizeof a.sun_path - 1) +
                                " bytes: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

}  // namespace detail

class UnixScriptPeer {
 public:
  // line: up to and with the first line feed (or the caller's end);
  // to_end: everything until the caller shuts its writing side;
  // none: nothing is read, the script answers at once.
  enum class Framing { line, to_end, none };
  using Answer = detail::PeerCore::Answer;

  // Listens at path (replacing a stale socket file there); the file is
  // removed on destruction.
  UnixScriptPeer(std::string path, Answer answer, Framing framing = Framing::line) : path_(std::move(path)) {
    const sockaddr_un a = detail::unix_address(path_);
    ::unlink(path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      const std::string err = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot listen on " + path_ + ": " + err);
    }
    core_ = std::make_unique<detail::PeerCore>(fd, reader(framing), std::move(answer));
  }
  UnixScriptPeer(std::string path, PeerScript script, Framing framing = Framing::line)
      : UnixScriptPeer(std::move(path), Answer([script](const std::string&) { return script; }), framing) {}
  ~UnixScriptPeer() {
    core_.reset();
    ::unlink(path_.c_str());
  }
  UnixScriptPeer(const UnixScriptPeer&) = delete;
  UnixScriptPeer& operator=(const UnixScriptPeer&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> requests() const { return core_->requests(); }
  std::string last_request() const { return core_->last_request(); }
  // Connections accepted so far (a request is recorded only once read).
  std::size_t connections() const { return core_->connections(); }

 private:
  static detail::PeerCore::Reader reader(Framing framing) {
    return [framing](int c) {
      std::string request;
      if (framing == Framing::none) return request;
      char buf[4096];
      while (request.size() < (1u << 20)) {
        ssize_t n = ::recv(c, buf, framing == Framing::line ? 1 : sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        if (framing == Framing::line && request.back() == '\n') break;
      }
      return request;
    };
  }

  std::string path_;
  std::unique_ptr<detail::PeerCore> core_;
};

// Leaves a Unix socket file at path that nobody listens on: connecting to
// it is refused (ECONNREFUSED), as after a daemon died.
inline void dead_unix_socket(const std::string& path) {
  const sockaddr_un a = detail::unix_address(path);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  const std::string err = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot make a socket file at " + path + ": " + err);
}

}  // namespace qy::testing
