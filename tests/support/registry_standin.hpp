// Stand-ins for the loopback crate registry.
//
// RegistryStandIn speaks the registry's HTTP: sparse-index files under
// "/cargo/index/{path}" (set with set_index; unknown paths answer 404),
// downloads under "/cargo/api/v1/crates/{name}/{version}/download", the
// publish route PUT "/cargo/api/v1/crates/new" (the body is cut into its
// metadata JSON and archive and kept, and answered as set_publish_answer
// says), and "/api/ui/dashboard". A status set
// with fail_all answers every route. Every request is counted and its Host
// header kept.
//
// RawPeer sends canned bytes: each connection reads the request head (and
// a Content-Length body), then gets the script's steps, each after its
// pause, and is closed (or held open until the peer goes).
//
// Header-only, for GoogleTest binaries that link ql_http. Thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/response.hpp"
#include "lib/http/router.hpp"
#include "tests/support/loopback.hpp"

namespace qy::testing {

class RegistryStandIn {
 public:
  struct Published {
    std::string metadata;  // the metadata JSON text
    std::string archive;   // the .crate bytes
  };

  RegistryStandIn() : server_(make_app()) {}

  const std::string& base_url() const { return server_.base_url(); }
  std::uint16_t port() const { return server_.port(); }

  // The index file at "/cargo/index/{path}".
  void set_index(const std::string& path, std::string lines) {
    std::lock_guard lk(mu_);
    index_[path] = std::move(lines);
  }
  void set_archive(const std::string& name, const std::string& version, std::string bytes) {
    std::lock_guard lk(mu_);
    archives_[{name, version}] = std::move(bytes);
  }
  void set_dashboard(std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    dashboard_ = std::move(body);
    dashboard_status_ = status;
  }
  // What PUT /cargo/api/v1/crates/new answers.
  void set_publish_answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    publish_status_ = status;
    publish_body_ = std::move(body);
  }
  // Every route answers this status with this body (nullopt: normal).
  void fail_all(std::optional<int> status, std::string body = "registry down") {
    std::lock_guard lk(mu_);
    fail_status_ = status;
    fail_body_ = std::move(body);
  }
  std::vector<Published> published() const {
    std::lock_guard lk(mu_);
    return published_;
  }
  int requests(const std::string& prefix = "") const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& p : paths_)
      if (p.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lk(mu_);
    return hosts_;
  }

 private:
  static std::uint32_t u32_le(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
  }

  std::optional<qy::http::Response> note(const qy::http::Request& req) {
    std::lock_guard lk(mu_);
    paths_.push_back(req.path);
    hosts_.emplace_back(req.header("host").value_or(""));
    if (fail_status_) return qy::http::Response::text(*fail_status_, fail_body_);
    return std::nullopt;
  }

  qy::http::App make_app() {
    qy::http::Router r;
    r.get("/cargo/index/{path:.*}", [this](qy::http::Request& req) {
      if (auto f = note(req)) return std::move(*f);
      std::lock_guard lk(mu_);
      auto it = index_.find(std::string(req.param("path").value_or("")));
      if (it == index_.end()) return qy::http::Response::empty(404);
      return qy::http::Response::text(200, it->second);
    });
    r.get("/cargo/api/v1/crates/{name}/{version}/download", [this](qy::http::Request& req) {
      if (auto f = note(req)) return std::move(*f);
      std::lock_guard lk(mu_);
      auto it = archives_.find({std::string(req.param("name").value_or("")), std::string(req.param("version").value_or(""))});
      if (it == archives_.end()) return qy::http::Response::empty(404);
      return qy::http::Response::bytes(200, it->second, "application/octet-stream");
    });
    r.put("/cargo/api/v1/crates/new", [this](qy::http::Request& req) {
      if (auto f = note(req)) return std::move(*f);
      auto body = req.read_all(64u << 20);
      std::string b = body ? *body : std::string();
      if (b.size() < 8) return qy::http::Response::text(400, "short publish body");
      std::uint32_t n = u32_le(b, 0);
      if (b.size() < 8 + std::size_t{n}) return qy::http::Response::text(400, "bad metadata length");
      std::uint32_t m = u32_le(b, 4 + n);
      if (b.size() != 8 + std::size_t{n} + m) return qy::http::Response::text(400, "bad archive length");
      std::lock_guard lk(mu_);
      published_.push_back({b.substr(4, n), b.substr(8 + n, m)});
      return qy::http::Response::json(publish_status_, publish_body_);
    });
    r.get("/api/ui/dashboard", [this](qy::http::Request& req) {
      if (auto f = note(req)) return std::move(*f);
      std::lock_guard lk(mu_);
      return qy::http::Response::json(dashboard_status_, dashboard_);
    });
    return qy::http::App(std::move(r));
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> index_;
  std::map<std::pair<std::string, std::string>, std::string> archives_;
  std::string dashboard_ = "{}";
  int dashboard_status_ = 200;
  int publish_status_ = 200;
  std::string publish_body_;
  std::optional<int> fail_status_;
  std::string fail_body_;
  std::vector<Published> published_;
  std::vector<std::string> paths_;
  std::vector<std::string> hosts_;
  // Last: destroyed (and joined) first, while the members above still live.
  LoopbackServer server_;
};

class RawPeer {
 public:
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };

  // On 127.0.0.1, or on [::1] with ipv6 (listening() is false when this
  // machine has no IPv6 loopback).
  explicit RawPeer(std::vector<Step> script, bool hold_open = false, bool ipv6 = false)
      : script_(std::move(script)), hold_(hold_open), ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_); }
  // The requests received so far, head and body.
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req = read_request(c);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      for (const auto& s : script_) {
        if (s.pause.count() > 0) wait(s.pause);
        if (stop_) break;
        ::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
      }
      while (hold_ && !stop_) wait(std::chrono::milliseconds(20));
      ::close(c);
    }
  }
  void wait(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static std::string read_request(int c) {
    std::string req;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || req.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      if (want == std::string::npos) {
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t len = 0;
        auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(req.substr(cl + 16));
        want = end + 4 + len;
      }
    }
    return req;
  }

  std::vector<Step> script_;
  bool hold_;
  bool ipv6_;
  bool listening_ = false;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace qy::testing
