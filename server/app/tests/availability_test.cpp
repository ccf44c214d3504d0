// The real program while outside calls hang: requests that wait on a
// loopback upstream that accepts and never answers sit on the outbound-wait
// pool, the quick routes keep answering, and once that pool is full a
// further outside call is answered 503 at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "server/app/tests/program.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

int loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4096);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts every connection and never answers, until released.
class HangingUpstream {
 public:
  HangingUpstream() {
    fd_ = loopback_listener(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lk(mu_);
        held_.push_back(c);
      }
    });
  }
  ~HangingUpstream() { release(); }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  // Held connections the server has closed (its call was given up).
  std::size_t closed_by_server() {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (int c : held_) {
      pollfd p{c, POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, 0) > 0) {
        ssize_t got = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) {
          ++n;
          break;
        }
      }
    }
    return n;
  }
  bool wait_accepted(std::size_t n) {
    for (int i = 0; i < 1000 && accepted() < n; ++i) std::this_thread::sleep_for(10ms);
    return accepted() >= n;
  }
  // Closes everything: the held calls fail at once.
  void release() {
    if (stop_.exchange(true)) return;
    thread_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
};

// One request written on its own connection; the answer is read later (or
// never).
class Held {
 public:
  Held(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~Held() { ::close(fd_); }
  bool ok() const { return ok_; }
  // What arrives within the wait (empty when nothing does).
  std::string read_within(std::chrono::milliseconds wait) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    // The body of a short answer usually comes with the head.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

const std::string kAbsent = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";

std::string archive_request(const std::string& token = "") {
  return "GET /api/ipfs/archive/" + kAbsent + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") + "\r\n";
}

std::string gateway_request(const std::string& cid) {
  return "GET /ipfs/" + cid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// The program with every IPFS road pointed at the upstream.
std::expected<qy::testing::Child, std::string> start_program(qy::testing::TestHome& home, const std::string& up,
                                                             std::uint16_t port, std::vector<std::string> extra = {}) {
  for (std::string e : {"IPFS_NODE_API=" + up, "YEB_NFT_IPFS_API=" + up, "JOLV_IPFS_API=" + up,
                        std::string("QUILLORY_LOG=warn")})
    extra.push_back(std::move(e));
  return quillory::testing::start_program(home, port, std::move(extra));
}

using quillory::testing::Caller;
// Far below the upstream's first time-out (15 s per source).
constexpr auto kCallTimeout = std::chrono::seconds(10);

TEST(Availability, QuickRoutesAnswerWhileOutsideCallsHangAndAFullPoolAnswers503) {
  qy::testing::TestHome home;
  HangingUpstream upstream;
  const std::string up = "http://127.0.0.1:" + std::to_string(upstream.port());
  const auto port = qy::testing::free_port();
  auto server = start_program(home, up, port);
  ASSERT_TRUE(server) << server.error();
  Caller caller{server->base_url(), kCallTimeout};
  const std::string token = caller.sign_up("avail");
  ASSERT_FALSE(token.empty());
  const qy::http::HeaderPairs auth{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  auto first = caller.send("POST", "/paste", R"({"content":"available while the upstream hangs"})", auth);
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : first.error().message);
  const std::string id = nlohmann::json::parse(first->body)["id"];

  // 256 archive requests of an absent CID by the signed-in agent (anonymous
  // ones stop at their share), all stuck at the upstream.
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<Held>(port, archive_request(token)));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(upstream.wait_accepted(256)) << upstream.accepted();

  for (int round = 0; round < 3; ++round) {
    auto raw = caller.send("GET", "/raw/" + id);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->status, 200);
    EXPECT_EQ(raw->body, "available while the upstream hangs");
    auto browse = caller.send("GET", "/browse");
    ASSERT_TRUE(browse) << browse.error().message;
    EXPECT_EQ(browse->status, 200);
    auto post =
        caller.send("POST", "/paste", R"({"content":"posted in round )" + std::to_string(round) + R"("})", auth);
    ASSERT_TRUE(post) << post.error().message;
    EXPECT_EQ(post->status, 200) << post->body;
  }

  // Fill the pool: 512 outside calls in all, then one more is refused.
  for (int i = 0; i < 256; ++i) held.push_back(std::make_unique<Held>(port, archive_request(token)));
  ASSERT_TRUE(upstream.wait_accepted(512)) << upstream.accepted();
  std::string refused;
  for (int probe = 0; probe < 20 && refused.find(" 503 ") == std::string::npos; ++probe) {
    held.push_back(std::make_unique<Held>(port, archive_request(token)));
    refused = held.back()->read_within(2s);
  }
  EXPECT_NE(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"({"error":"server busy: too many outside calls in flight"})"), std::string::npos)
      << refused;
  // Quick routes still answer with the outbound pool full.
  auto raw = caller.send("GET", "/raw/" + id);
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(raw->status, 200);

  // The upstream goes away: the held calls end with their errors.
  upstream.release();
  auto answered = held.front()->read_within(10s);
  EXPECT_NE(answered.find("HTTP/1.1 404 "), std::string::npos) << answered;
  held.clear();
  server->stop();
}

TEST(Availability, AnonymousFetchesHoldOnlyTheirShareAndStopWhenTheClientLeaves) {
  qy::testing::TestHome home;
  HangingUpstream upstream;
  const std::string up = "http://127.0.0.1:" + std::to_string(upstream.port());
  const auto port = qy::testing::free_port();
  auto server = start_program(home, up, port, {"BASE_URL=http://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(server) << server.error();
  Caller caller{server->base_url(), kCallTimeout};
  const std::string token = caller.sign_up("share");
  ASSERT_FALSE(token.empty());
  const qy::http::HeaderPairs auth{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  auto local = caller.send("POST", "/paste", R"({"content":"a block in the local store"})", auth);
  ASSERT_TRUE(local && local->status == 200) << (local ? local->body : local.error().message);
  const std::string local_cid = nlohmann::json::parse(local->body)["ipfs_cid"];

  // 600 anonymous gateway fetches of an absent CID against a hanging node:
  // 64 wait on it, the others are answered 503 at once.
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 600; ++i) {
    held.push_back(std::make_unique<Held>(port, gateway_request(kAbsent)));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(upstream.wait_accepted(64)) << upstream.accepted();
  int busy = 0;
  for (std::size_t i = held.size() - 100; i < held.size(); ++i)
    busy += held[i]->read_within(2s).find("HTTP/1.1 503 ") != std::string::npos;
  EXPECT_GE(busy, 90);
  EXPECT_EQ(upstream.accepted(), 64u);

  // The tool server and a signed-in agent's fetch still answer.
  auto init = caller.send("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
                   {{"Content-Type", "application/json"}});
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ(init->status, 200) << init->body;
  EXPECT_NE(init->body.find("\"serverInfo\""), std::string::npos) << init->body;
  auto mine = caller.send("GET", "/ipfs/" + local_cid, {}, {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->status, 200);
  EXPECT_EQ(mine->body, "a block in the local store");
  auto anonymous = caller.send("GET", "/ipfs/" + local_cid);
  ASSERT_TRUE(anonymous) << anonymous.error().message;
  EXPECT_EQ(anonymous->status, 503);

  // The clients leave: their outside calls stop, the share frees.
  held.clear();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (upstream.closed_by_server() < 64 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GE(upstream.closed_by_server(), 64u);
  std::optional<qy::http::ClientResult<qy::http::ClientResponse>> again;
  for (int i = 0; i < 40; ++i) {
    again = caller.send("GET", "/ipfs/" + local_cid);
    if (*again && (*again)->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->status, 200);
  upstream.release();
  server->stop();
}

}  // namespace
