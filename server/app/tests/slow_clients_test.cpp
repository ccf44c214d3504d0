// The real program against clients that send slowly or hold what they
// sent: a refusal that needs only the head comes before the body, bytes read
// ahead of the routes have one bound over all connections, and bodies sent
// at the client's pace hold no thread that other routes need.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "server/app/tests/program.hpp"
#include "tests/support/support.hpp"

namespace {

using quillory::testing::status_bytes;

using namespace std::chrono_literals;
using quillory::testing::Caller;
constexpr std::uint64_t kMiB = 1u << 20;

std::expected<qy::testing::Child, std::string> start_program(qy::testing::TestHome& home, std::uint16_t port,
                                                             std::vector<std::string> extra = {}) {
  extra.push_back("QUILLORY_LOG=error");
  return quillory::testing::start_program(home, port, std::move(extra));
}

// A socket to the program; sends give up after five seconds.
class Raw {
 public:
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval five{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What has come back within `wait` once a whole head is there, or "".
  std::string head(std::chrono::milliseconds wait) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, static_cast<short>(0)};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

TEST(SlowClients, RefusalsOfTheHeadComeBeforeAnyOfTheBody) {
  qy::testing::TestHome home;
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port, {"JOLV_TILE_PUBLISH_TOKEN=deploy-token-of-the-test"});
  ASSERT_TRUE(server) << server.error();
  Caller caller{server->base_url()};
  // Registration is open: an account's token is not the deployment right
  // the pipeline routes need.
  const std::string token = caller.sign_up("strangers");
  ASSERT_FALSE(token.empty());
  const std::string account = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    std::string path, who;
    int status;
  } cases[] = {
      {"/upgrade", "", 401},
      {"/plugin/links/x", "", 401},
      {"/plugin/nosuch/x", account, 404},
      {"/api/priority/scan", "", 401},
      {"/api/tiles/reload", "", 401},
      {"/run", "", 401},
      {"/run", account, 403},
      {"/pipeline-api/approvals/7", "", 401},
      {"/pipeline-api/approvals/7", account, 403},
      {"/tile/nosuch/x", "", 404},
      {"/tile/nosuch/x", account, 404},
  };
  for (const auto& c : cases) {
    // 128 MiB declared, none of it sent: the answer comes all the same.
    Raw conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.who +
                          "Content-Type: application/json\r\nContent-Length: 134217728\r\n\r\n"));
    const std::string answer = conn.head(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << c.path << (c.who.empty() ? "" : " (an account)") << ": " << answer.substr(0, 200);
  }
  // An upload declared past its bound (256 MiB), from an account.
  Raw big(port);
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE(big.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + account +
                       "Content-Type: application/octet-stream\r\nContent-Length: 314572800\r\n\r\n"));
  const std::string refused = big.head(5s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused.substr(0, 200);
  server->stop();
}

TEST(SlowClients, BodiesHeldUnansweredStayWithinTheReadAheadBound) {
  // 600 connections each send 2 MiB - 1 of a 2 MiB body and wait.
  qy::testing::TestHome home;
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port, {"PASTE_READ_AHEAD=64M"});
  ASSERT_TRUE(server) << server.error();
  std::this_thread::sleep_for(300ms);
  const pid_t pid = server->pid();
  const std::uint64_t idle = status_bytes(pid, "VmRSS");
  std::ofstream(std::filesystem::path("/proc") / std::to_string(pid) / "clear_refs") << "5";

  constexpr int kConns = 600;
  const std::string head =
      "POST /api/split HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
  const std::string body(2 * kMiB - 1, 'h');
  std::vector<std::unique_ptr<Raw>> conns(kConns);
  std::atomic<int> held{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 12; ++t)
    senders.emplace_back([&, t] {
      for (int i = t; i < kConns; i += 12) {
        auto c = std::make_unique<Raw>(port);
        if (c->ok() && c->send(head) && c->send(body)) ++held;
        conns[static_cast<std::size_t>(i)] = std::move(c);
      }
    });
  for (auto& s : senders) s.join();
  // Whatever was read ahead is held now: the program still answers.
  const auto t0 = std::chrono::steady_clock::now();
  Caller quick{server->base_url(), 5s};
  auto health = quick.send("GET", "/health");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(took, 1s);
  const std::uint64_t peak = status_bytes(pid, "VmHWM");
  // Under AddressSanitizer freed memory stays resident: only the answers count there.
  if (qy::testing::kResidentSetBounds)
    EXPECT_LT(peak, idle + 64 * kMiB + 64 * kMiB) << "idle " << idle << ", peak " << peak << ", held " << held;
  EXPECT_GE(held.load(), 16) << "the bound let too few bodies in";
  std::fprintf(stderr, "idle %llu MiB, peak %llu MiB, %d bodies held\n", static_cast<unsigned long long>(idle >> 20),
               static_cast<unsigned long long>(peak >> 20), held.load());
  conns.clear();
  server->stop();
}

TEST(SlowClients, TricklingAnonymousBodiesLeaveASignedInPostServed) {
  // 130 strangers declare 2 MiB bodies and send 12 KiB of each: they hold
  // what they sent, not what they declared, so a signed-in post is read and
  // stored while they wait. A body pool of one thread still answers a login
  // declared past its limit 413.
  qy::testing::TestHome home;
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port, {"PASTE_READ_AHEAD=64M", "PASTE_BODY_THREADS=1"});
  ASSERT_TRUE(server) << server.error();
  Caller caller{server->base_url(), 10s};
  const std::string token = caller.sign_up("poster");
  ASSERT_FALSE(token.empty());
  {
    Raw login(port);
    ASSERT_TRUE(login.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 3145728\r\n\r\n"));
    const std::string answer = login.head(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
  }
  std::vector<std::unique_ptr<Raw>> tricklers;
  const std::string start(12 * 1024, ' ');
  for (int i = 0; i < 130; ++i) {
    auto c = std::make_unique<Raw>(port);
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->send("POST /api/split HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: 2097152\r\n\r\n" + start));
    tricklers.push_back(std::move(c));
  }
  std::this_thread::sleep_for(500ms);
  auto posted = caller.send("POST", "/paste", R"({"content":"posted while strangers trickle"})",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 200) << posted->body;
  // None of the strangers was refused either: each still waits for its body.
  int answered = 0;
  for (auto& t : tricklers) answered += !t->head(1ms).empty();
  EXPECT_EQ(answered, 0);
  tricklers.clear();
  server->stop();
}

// A small paste, placed in the spool before the program starts.
void put_paste(const std::filesystem::path& spool, const std::string& id) {
  std::ofstream(spool / (id + ".txt"), std::ios::binary) << "Title: small\n\na small paste\n";
}

TEST(SlowClients, TricklingBodiesHoldNoThreadOtherRoutesNeed) {
  qy::testing::TestHome home;
  put_paste(home.spool(), "small");
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port);
  ASSERT_TRUE(server) << server.error();
  Caller caller{server->base_url(), 10s};
  const std::string token = caller.sign_up("trickler");
  ASSERT_FALSE(token.empty());

  // 40 signed-in uploads of a declared 50 MiB, and 460 strangers posting to
  // a tile, each having sent only its first bytes (more than the rate floor
  // asks for in the first window).
  std::vector<std::unique_ptr<Raw>> tricklers;
  const std::string start(12 * 1024, 'u');
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<Raw>(port);
    ASSERT_TRUE(c->ok());
    c->send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/octet-stream\r\nContent-Length: 52428800\r\n\r\n" + start);
    tricklers.push_back(std::move(c));
  }
  for (int i = 0; i < 460; ++i) {
    auto c = std::make_unique<Raw>(port);
    ASSERT_TRUE(c->ok());
    c->send("POST /tile/nosuch/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 52428800\r\n\r\n" + start);
    tricklers.push_back(std::move(c));
  }
  std::this_thread::sleep_for(500ms);

  const auto t0 = std::chrono::steady_clock::now();
  auto page = caller.send("GET", "/paste/small");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(took, 1s);
  auto tools = caller.send("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                           {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}});
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_NE(tools->status, 503) << tools->body;
  EXPECT_LT(tools->status, 500) << tools->body;
  tricklers.clear();
  server->stop();
}

// Clients that ask and then read nothing: n GETs of path, each on its own
// socket with a small receive buffer, whose answers stay unread.
std::vector<std::unique_ptr<Raw>> stalled_readers(std::uint16_t port, const std::string& path, int n) {
  std::vector<std::unique_ptr<Raw>> out;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Raw>(port);
    if (!c->ok()) continue;
    c->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    out.push_back(std::move(c));
  }
  return out;
}

TEST(SlowClients, AnswersWaitingForSlowReadersStayWithinTheWorkBudget) {
  // A paste of quotes grows six times when escaped: 2 MiB make a page of
  // 12 MiB. Sixteen readers that read nothing hold their answers; the
  // budget counts each until it is written, so they are let in only as it
  // has room (the rest answered 503 once the wait is over).
  qy::testing::TestHome home;
  {
    std::ofstream out(home.spool() / "quotes.txt", std::ios::binary);
    out << "Title: quotes\n\n" << std::string(2 * kMiB, '"') << "\n";
  }
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port, {"PASTE_WORK_BUDGET=64M", "PASTE_WORK_WAIT=1"});
  ASSERT_TRUE(server) << server.error();
  std::this_thread::sleep_for(300ms);
  const pid_t pid = server->pid();
  const std::uint64_t idle = status_bytes(pid, "VmRSS");
  std::ofstream(std::filesystem::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
  for (const char* path : {"/paste/quotes", "/preview/quotes"}) {
    auto readers = stalled_readers(port, path, 16);
    std::this_thread::sleep_for(3s);
    const std::uint64_t peak = status_bytes(pid, "VmHWM");
    if (qy::testing::kResidentSetBounds)
      EXPECT_LT(peak, idle + 64 * kMiB + 64 * kMiB) << path << ": idle " << idle << ", peak " << peak;
    std::fprintf(stderr, "%s: idle %llu MiB, peak %llu MiB\n", path, static_cast<unsigned long long>(idle >> 20),
                 static_cast<unsigned long long>(peak >> 20));
  }
  // Once they have gone the page is there for the next reader.
  Caller caller{server->base_url(), 20s};
  auto page = caller.send("GET", "/paste/quotes");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_GT(page->body.size(), 12 * kMiB);
  server->stop();
}

TEST(SlowClients, UploadsGoToTheSpoolAsTheyArrive) {
  // Eight uploads of 24 MiB at once, each larger than the whole work budget,
  // raw and as the file of a form: each is spooled as it arrives, so all
  // are stored byte for byte while the server holds a few MiB of them.
  qy::testing::TestHome home;
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port, {"PASTE_WORK_BUDGET=16M", "PASTE_WORK_WAIT=1"});
  ASSERT_TRUE(server) << server.error();
  const std::string token = Caller{server->base_url(), 10s}.sign_up("uploader");
  ASSERT_FALSE(token.empty());
  std::this_thread::sleep_for(300ms);
  const pid_t pid = server->pid();
  const std::uint64_t idle = status_bytes(pid, "VmRSS");
  std::ofstream(std::filesystem::path("/proc") / std::to_string(pid) / "clear_refs") << "5";

  constexpr int kUploads = 8;
  std::vector<std::string> files(kUploads);
  std::vector<std::string> stored(kUploads);
  std::vector<int> statuses(kUploads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    files[i].resize(24 * kMiB);
    for (std::size_t k = 0; k < files[i].size(); ++k) files[i][k] = static_cast<char>((k * 131 + i * 17 + k / 4099) & 0xFF);
    files[i][0] = '\x1f';  // no JSON: a body that may be is read whole
    threads.emplace_back([&, i] {
      Caller caller{server->base_url(), 60s};
      qy::http::HeaderPairs headers = {{"Authorization", "Bearer " + token}};
      std::string body = files[i];
      if (i % 2) {
        headers.push_back({"Content-Type", "multipart/form-data; boundary=XyZ"});
        body = "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nform " + std::to_string(i) +
               "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" + body +
               "\r\n--XyZ--\r\n";
      } else {
        headers.push_back({"Content-Type", "application/octet-stream"});
      }
      auto r = caller.send("POST", "/upload", std::move(body), headers);
      if (!r) return;
      statuses[i] = r->status;
      stored[i] = r->status == 200 ? nlohmann::json::parse(r->body)["filename"].get<std::string>() : r->body;
    });
  }
  for (auto& t : threads) t.join();
  const std::uint64_t peak = status_bytes(pid, "VmHWM");
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_EQ(statuses[i], 200) << "upload " << i << ": " << stored[i];
    std::ifstream in(home.spool() / stored[i], std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(kept == files[i]) << "upload " << i << ": " << kept.size() << " bytes kept";
  }
  if (qy::testing::kResidentSetBounds)
    EXPECT_LT(peak, idle + 64 * kMiB) << "idle " << idle << ", peak " << peak;
  std::fprintf(stderr, "idle %llu MiB, peak %llu MiB\n", static_cast<unsigned long long>(idle >> 20),
               static_cast<unsigned long long>(peak >> 20));
  server->stop();
}

}  // namespace
