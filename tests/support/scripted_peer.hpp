// A raw-socket peer on a free 127.0.0.1 port that answers each connection
// from a script: it reads the request (head and Content-Length body), asks
// the script what to send, writes each step after its pause, then closes or
// holds the connection open. Trickles, early closes, chunked and oversized
// bodies are all just scripts. Header-only; connections are served on
// threads of their own, so a held connection does not stop the next one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qy::testing {

class ScriptPeer {
 public:
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  struct Script {
    std::vector<Step> steps;
    bool hold_open = false;
  };
  using Answer = std::function<Script(const std::string& request)>;

  explicit ScriptPeer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The same script for every connection.
  explicit ScriptPeer(Script script) : ScriptPeer(Answer([script](const std::string&) { return script; })) {}
  ~ScriptPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string last_request() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? std::string() : requests_.back();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      served_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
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
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    Script s = answer_(request);
    for (const auto& step : s.steps) {
      for (auto waited = std::chrono::milliseconds(0); waited < step.pause && !stop_; waited += std::chrono::milliseconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stop_ || ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    while (s.hold_open && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(c);
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> served_;  // touched by the acceptor only, joined after it
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// "HTTP/1.0 {status} X\r\nContent-Length: n\r\n\r\n{body}".
inline std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace qy::testing
