// The real program against callers that cost it memory: an unidentified
// caller's body is refused before it is read (so a 200 MiB upload costs
// neither memory nor spool space), 401 comes before the body's own refusal on
// every route that needs an agent, and the whole-paste budget lets only so
// much page work run at once, the rest waiting or answered 503.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
constexpr std::uint64_t kMiB = 1u << 20;

std::expected<qy::testing::Child, std::string> start_program(qy::testing::TestHome& home, std::uint16_t port,
                                                             std::vector<std::string> extra = {}) {
  extra.push_back("QUILLORY_LOG=warn");
  return quillory::testing::start_program(home, port, std::move(extra));
}

// Disk taken for the spool: its files, and the files the server holds open
// there (an unlinked temporary shows only through its descriptor).
std::uint64_t spool_disk_use(const std::filesystem::path& spool, pid_t pid) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  // The error-code forms are used because files come and go while the walk runs: a failure ends
  // the loop with the sum so far instead of throwing. Sizes come from st_blocks, counted in units
  // of 512 bytes, so a sparse file weighs what it occupies and not its nominal length.
  for (auto it = std::filesystem::recursive_directory_iterator(spool, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (struct stat st {}; ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  // Links under /proc show resolved paths, so the spool path must be resolved too or no prefix
  // would match. The closing slash keeps out a neighbour whose name merely begins with the
  // spool's.
  const std::string root = std::filesystem::canonical(spool).string() + "/";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    // An unlinked file's link still reads as its old path, with " (deleted)" after it, so the
    // prefix test finds it. A file that has a name and is also open is counted in both loops,
    // which is why results are compared with an earlier result of this function and not with an
    // exact size.
    if (lec || !target.starts_with(root)) continue;
    // This must follow the link, unlike the lstat above: through /proc it reaches the open file
    // itself, even when its name is gone.
    if (struct stat st {}; ::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// Gives a blocking loopback socket that the caller must close, or -1. A failed socket() also ends
// in -1, since connect then fails on the bad descriptor.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Two threads share one socket: the writer pushes the body while the test's own thread waits for
// the answer and samples the spool's disk use. Memory needs no sampling, as the kernel keeps the
// peak.
TEST(WholePaste, AnUnidentifiedUploadOf200MiBIsAnswered401WithoutBeingRead) {
  qy::testing::TestHome home;
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port);
  ASSERT_TRUE(server) << server.error();
  std::this_thread::sleep_for(300ms);  // the start-up warm-up, over an empty spool
  const pid_t pid = server->pid();
  const std::uint64_t idle_rss = status_bytes(pid, "VmRSS");
  // The peak count starts again from the resident set now.
  std::ofstream(std::filesystem::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
  const std::uint64_t idle_disk = spool_disk_use(home.spool(), pid);

  const std::string head_part = "--XyZ\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n";
  const std::string tail_part = "\r\n--XyZ--\r\n";
  const std::uint64_t field = 200 * kMiB;
  // The announced length covers the whole form, though the tail is not sent: 57 bytes of head,
  // 209,715,200 of field and 11 of tail make 209,715,268.
  const std::uint64_t length = head_part.size() + field + tail_part.size();
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // A server that neither reads nor closes would block send once the socket buffers fill. After
  // five seconds without progress send fails instead, so the writer ends and can be joined.
  timeval five{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
  const std::string request = "POST /paste-multipart HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                              std::to_string(length) + "\r\n\r\n" + head_part;
  std::atomic<std::uint64_t> sent{0};
  // Until the join below, nothing here may leave the test early: an ASSERT would return and
  // destroy a joinable thread, which terminates the process. The checks therefore wait until after
  // the join.
  std::thread writer([&] {
    // MSG_NOSIGNAL matters because the server may close first: without it, writing to the closed
    // connection raises SIGPIPE, which by default kills the test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    const std::string piece(kMiB, 'a');
    while (sent < field) {
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // refused and closed: the rest is never sent
      sent += static_cast<std::uint64_t>(n);
    }
  });
  std::string answer;
  std::uint64_t most_disk = idle_disk;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    most_disk = std::max(most_disk, spool_disk_use(home.spool(), pid));
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit also sets the pace of the disk samples: while no answer comes, the loop
    // returns to measure again.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown before this wakes a writer still blocked in send. The descriptor is closed after
  // the join, so that its number cannot be reused while the writer still holds it.
  writer.join();
  ::close(fd);
  most_disk = std::max(most_disk, spool_disk_use(home.spool(), pid));

  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer.substr(0, 200);
  // The count is of bytes the kernel accepted, including those left in socket buffers, so it may
  // exceed what the server read but not fall below it.
  EXPECT_LT(sent.load(), field) << "the whole body went in";
  const std::uint64_t peak = status_bytes(pid, "VmHWM");
  // The allowance of 16 MiB leaves room for ordinary work yet is far below the 200 MiB that
  // holding the body would take.
  EXPECT_LT(peak, idle_rss + 16 * kMiB) << "idle " << idle_rss << ", peak " << peak;
  EXPECT_LT(most_disk, idle_disk + 16 * kMiB) << "idle " << idle_disk << ", most " << most_disk;
  server->stop();
}

using quillory::testing::Caller;

TEST(WholePaste, UnidentifiedCallersGet401BeforeTheBodysOwnRefusal) {
  qy::testing::TestHome home;
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port);
  ASSERT_TRUE(server) << server.error();
  Caller caller{server->base_url()};
  const std::string token = caller.sign_up("bodies");
  ASSERT_FALSE(token.empty());
  const std::string big_json = R"({"content":")" + std::string(3 * kMiB, 'x') + R"("})";
  struct Case {
    std::string path, type, body;
    int identified;  // the body's own answer, for an identified agent
  } cases[] = {
      {"/api/chat", "application/json", "{", 400},
      {"/api/notebook/run", "application/json", "{", 400},
      {"/paste", "application/json", big_json, 413},
      {"/paste-form", "text/plain", "content=x", 415},
      {"/paste-multipart", "multipart/form-data; boundary=XyZ", "not multipart at all", 400},
      {"/tile/task-attachments/add", "application/json", "{", 400},
      {"/api/split-upload", "application/json", "[1", 400},
      {"/api/bundle", "application/json", "{", 400},
  };
  // The same bytes go out twice, without and then with the token. The second answer shows that the
  // body really is refused for its own fault, so the 401 must have come ahead of that refusal.
  for (const auto& c : cases) {
    auto anonymous = caller.send("POST", c.path, c.body, {{"Content-Type", c.type}});
    ASSERT_TRUE(anonymous) << c.path << ": " << anonymous.error().message;
    EXPECT_EQ(anonymous->status, 401) << c.path << ": " << anonymous->body;
    auto identified =
        caller.send("POST", c.path, c.body, {{"Content-Type", c.type}, {"Authorization", "Bearer " + token}});
    ASSERT_TRUE(identified) << c.path << ": " << identified.error().message;
    EXPECT_EQ(identified->status, c.identified) << c.path << ": " << identified->body;
  }
  server->stop();
}

// A credential that names nobody now (the token a later login replaced, one
// never given, a session cookie of no session) is told apart from none, on
// the routes answered before the body and on those that answer themselves.
TEST(WholePaste, ACredentialThatNamesNobodyIsToldApartFromNone) {
  qy::testing::TestHome home;
  const auto port = qy::testing::free_port();
  auto server = start_program(home, port);
  ASSERT_TRUE(server) << server.error();
  Caller caller{server->base_url()};
  const std::string first = caller.sign_up("rotated");
  ASSERT_FALSE(first.empty());
  // This login makes the sign-up token stale, so it must come before the cases run; the token it
  // returns is the current one.
  auto login = caller.send("POST", "/api/login", R"({"name":"rotated","password":"rotated-password"})",
                           {{"Content-Type", "application/json"}});
  ASSERT_TRUE(login && login->status == 200);
  const std::string now = nlohmann::json::parse(login->body)["token"];
  const std::string not_current =
      "the agent token or login cookie sent names no agent now: each POST /api/login replaces the agent's token "
      "(the one before stops working) and logging out ends a session; log in again and send the new token";
  // A Basic header expects the same answer as no credential at all, while a stale token is
  // reported as such in either header that can carry it.
  struct Case {
    qy::http::HeaderPairs credential;
    int status;
    std::string error;
  } cases[] = {
      {{{"Authorization", "Bearer " + first}}, 401, not_current},
      {{{"X-Agent-Token", first}}, 401, not_current},
      {{{"Authorization", "Bearer never-given"}}, 401, not_current},
      {{{"Cookie", "jolv_session=ended"}}, 401, not_current},
      {{}, 401, "login required to post"},
      {{{"Authorization", "Basic eDp5"}}, 401, "login required to post"},
      {{{"Authorization", "Bearer " + now}}, 200, ""},
  };
  for (const auto& path : {"/paste", "/api/bundle"}) {
    for (const auto& c : cases) {
      // A copy, because the content type is added to it and the row is used again for the second
      // route.
      auto headers = c.credential;
      headers.emplace_back("Content-Type", "application/json");
      auto r = caller.send("POST", path, R"({"content":"from the current token"})", headers);
      ASSERT_TRUE(r) << r.error().message;
      if (c.status == 200) {
        // Both routes get the same body, which need not suit both, so the row's 200 only marks the
        // current token as accepted: any status but 401 passes.
        EXPECT_NE(r->status, 401) << path << " " << r->body;
        continue;
      }
      EXPECT_EQ(r->status, c.status) << path << " " << r->body;
      EXPECT_EQ(nlohmann::json::parse(r->body)["error"], c.error) << path;
    }
  }
  server->stop();
}

// A paste of short lines, placed in the spool before the program starts.
void put_paste(const std::filesystem::path& spool, const std::string& id, std::uint64_t bytes) {
  std::ofstream out(spool / (id + ".txt"), std::ios::binary);
  out << "Title: big\n\n";
  const std::string line = "words of a long paste 0123456789\n";
  // Whole lines only, never past the limit: 8 MiB holds 254,200 lines of 33 bytes, 8,388,600 in
  // all. The title header is not counted.
  for (std::uint64_t n = 0; n + line.size() <= bytes; n += line.size()) out << line;
}

// n GET requests of path at once, each on its own client.
std::vector<std::pair<int, std::string>> at_once(const std::string& base, const std::string& path, int n,
                                                 std::vector<std::string>* retry_after = nullptr) {
  // Sized before the threads start, so each thread writes its own slot without a lock and nothing
  // is reallocated under them.
  std::vector<std::pair<int, std::string>> out(static_cast<std::size_t>(n));
  std::vector<std::string> retry(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      Caller c{base};
      auto r = c.send("GET", path);
      if (!r) {
        // Status 0 stands for a request that got no response, with the client's message in place
        // of a body.
        out[static_cast<std::size_t>(i)] = {0, r.error().message};
        return;
      }
      // The body is kept for other statuses only, where it explains a failure; a page of several
      // megabytes is dropped.
      out[static_cast<std::size_t>(i)] = {r->status, r->status == 200 ? "" : r->body};
      for (const auto& [k, v] : r->headers)
        if (k == "retry-after" || k == "Retry-After") retry[static_cast<std::size_t>(i)] = v;
    });
  for (auto& t : threads) t.join();
  if (retry_after) *retry_after = std::move(retry);
  return out;
}

TEST(WholePaste, TheBudgetLetsSoMuchPageWorkRunAndTheRestWaitsOrIsRefused) {
  // A budget smaller than one page's share: pages render one at a time.
  {
    qy::testing::TestHome home;
    put_paste(home.spool(), "big", 8 * kMiB);
    const auto port = qy::testing::free_port();
    auto server = start_program(home, port, {"PASTE_WORK_BUDGET=1M", "PASTE_WORK_WAIT=0"});
    ASSERT_TRUE(server) << server.error();
    std::vector<std::string> retry;
    auto answers = at_once(server->base_url(), "/paste/big", 8, &retry);
    int ok = 0, busy = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const auto& [status, body] = answers[i];
      if (status == 200) ++ok;
      if (status != 503) continue;
      ++busy;
      EXPECT_EQ(body, R"({"error":"server busy: too much work on whole pastes in flight"})");
      EXPECT_EQ(retry[i], "2");
    }
    // The sum catches every other outcome, such as a 500 or a failed request's 0, which neither
    // counter takes.
    EXPECT_EQ(ok + busy, 8);
    EXPECT_GE(ok, 1);
    EXPECT_GE(busy, 1) << "eight pages at once, and none was refused";
    server->stop();
  }
  // The same with room to wait: each waits its turn and is answered.
  {
    qy::testing::TestHome home;
    put_paste(home.spool(), "big", 8 * kMiB);
    const auto port = qy::testing::free_port();
    // Only the wait differs from the block above: with up to 120 allowed, a page that finds the
    // budget taken queues instead of getting 503, so all four must return 200.
    auto server = start_program(home, port, {"PASTE_WORK_BUDGET=1M", "PASTE_WORK_WAIT=120"});
    ASSERT_TRUE(server) << server.error();
    for (const auto& [status, body] : at_once(server->base_url(), "/paste/big", 4))
      EXPECT_EQ(status, 200) << body;
    server->stop();
  }
}

}  // namespace
