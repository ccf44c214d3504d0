/*
 * Covers the sending of a paste block to a block pool over HTTP: its encoded bytes, the pool
 * address, the request, the replies, the limit on failure reports, and the background copier with
 * its bounded queue. The request and reply tests start a small server on a loopback port and then
 * name it in PASTE_BLOCK_POOL, so store() runs end to end over a real socket. That order matters,
 * because the port is known only once the server is up. The copier test replaces the sending step
 * with a callback that it can hold back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/log.hpp"
#include "server/model/paste_block.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/support.hpp"

using quillory::paste_block::PasteBlock;

namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error where char is
// signed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// One-letter values keep the expected bytes short. Members not set here, such as ipfs and spool,
// still appear in the encoding, as empty strings.
PasteBlock sample() {
  PasteBlock r;
  r.id = "p";
  r.cid = "c";
  r.witness = "w";
  r.tarquel = "0x";
  r.title = "T";
  r.keywords = {"a"};
  r.created = "s";
  r.body = "b";
  return r;
}

// A stand-in block pool: accepts one connection on a loopback port, keeps
// the request and answers with a fixed reply.
class StandInPool {
 public:
  // The port is left at 0, so the system picks a free one, which getsockname reads back. Listening
  // starts before the thread, so a client may connect as soon as the constructor returns and waits
  // in the backlog until accept.
  explicit StandInPool(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux, shutting down the listening socket wakes a thread still blocked in accept, which
  // then fails and ends serve(). Without it the join would hang if no client had connected. The
  // descriptor is closed last, once the thread no longer uses it.
  ~StandInPool() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Valid once the client call has returned.
  const std::string& request() const { return request_; }

 private:
  // Runs on the pool's thread and handles one client. The reply is sent even if the request broke
  // off early, and MSG_NOSIGNAL keeps a client that has gone from ending the test process with
  // SIGPIPE.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // One recv may return any part of the request, so the loop runs until the headers and the
    // announced body are in. With the header end at 100 and a length of 20, the request is
    // complete at 124 bytes. Without a Content-Length the body counts as empty.
    for (;;) {
      auto end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = request_.find("Content-Length: ");
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
        if (request_.size() >= end + 4 + want) break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

}  // namespace

TEST(PasteBlock, DagCborBytes) {
  // 0xAC opens a map of twelve pairs. A text of n bytes has the head 0x60 + n, an array of n items
  // 0x80 + n, and "v" maps to the integer 1. Keys are sorted by length first and then by bytes, so
  // "v" leads and "description" comes last, whatever order the struct has.
  std::string want = bytes({0xAC, 0x61, 'v', 0x01, 0x62, 'i', 'd', 0x61, 'p', 0x63, 'c', 'i', 'd', 0x61, 'c',
                            0x64, 'b', 'o', 'd', 'y', 0x61, 'b', 0x64, 'i', 'p', 'f', 's', 0x60, 0x65, 's',
                            'p', 'o', 'o', 'l', 0x60, 0x65, 't', 'i', 't', 'l', 'e', 0x61, 'T', 0x67, 'c',
                            'r', 'e', 'a', 't', 'e', 'd', 0x61, 's', 0x67, 't', 'a', 'r', 'q', 'u', 'e', 'l',
                            0x62, '0', 'x', 0x67, 'w', 'i', 't', 'n', 'e', 's', 's', 0x61, 'w', 0x68, 'k',
                            'e', 'y', 'w', 'o', 'r', 'd', 's', 0x81, 0x61, 'a', 0x6B, 'd', 'e', 's', 'c',
                            'r', 'i', 'p', 't', 'i', 'o', 'n', 0x60});
  EXPECT_EQ(quillory::paste_block::encode_dag_cbor(sample()), want);

  // Length heads take their shortest form; no keywords is the empty array.
  PasteBlock r = sample();
  r.keywords.clear();
  // 300 is 0x012C and needs a two-byte length, hence 0x79 0x01 0x2C. The 24 used further down is
  // the first length that no longer fits in the head byte itself and becomes 0x78 0x18.
  r.body = std::string(300, 'x');
  std::string enc = quillory::paste_block::encode_dag_cbor(r);
  EXPECT_NE(enc.find(bytes({0x64, 'b', 'o', 'd', 'y', 0x79, 0x01, 0x2C})), std::string::npos);
  EXPECT_NE(enc.find(bytes({'k', 'e', 'y', 'w', 'o', 'r', 'd', 's', 0x80})), std::string::npos);
  r.body = std::string(24, 'x');
  EXPECT_NE(quillory::paste_block::encode_dag_cbor(r).find(bytes({'y', 0x78, 0x18})), std::string::npos);
}

TEST(PasteBlock, BaseUrlFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // "!" prefix: failure text
  };
  // Unset, empty and blank values give the default address, and "off" in upper or lower case comes
  // back as an error. Surrounding spaces are not trimmed from other values, so " off" passes here
  // as an address. Trailing slashes are removed, but a path is kept.
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:8153"},
      {"", "http://127.0.0.1:8153"},
      {" \t", "http://127.0.0.1:8153"},
      {"oFf", "!PASTE_BLOCK_POOL=off"},
      {"OFF", "!PASTE_BLOCK_POOL=off"},
      {" off", " off"},
      {"http://10.0.0.5//", "http://10.0.0.5"},
      {"http://10.0.0.5:9000/api/x", "http://10.0.0.5:9000/api/x"},
  };
  for (const auto& c : cases) {
    qy::testing::ScopedEnv env;
    if (c.value) env.set("PASTE_BLOCK_POOL", *c.value); else env.unset("PASTE_BLOCK_POOL");
    auto got = quillory::paste_block::pool_base_url();
    std::string text = got ? *got : "!" + got.error();
    EXPECT_EQ(text, c.want) << (c.value ? *c.value : "(unset)");
  }
  // The message repeats the value unchanged, leading space included.
  for (std::string bad : {" off", "https://127.0.0.1:1"}) {
    qy::testing::ScopedEnv env;
    env.set("PASTE_BLOCK_POOL", bad);
    auto got = quillory::paste_block::store(sample());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "pool url must be http://\u2026: " + bad);
  }
}

TEST(PasteBlock, RequestHead) {
  // The JSON has spaces and a line feed around it, which must not stop the cid from being read.
  StandInPool pool("HTTP/1.0 200 OK\r\n\r\n {\"cid\":\"bafypool\"} \n");
  qy::testing::ScopedEnv env;
  // The path in the address does not reach the request, which goes to /block/pastebin/ on the same
  // host and port.
  env.set("PASTE_BLOCK_POOL", pool.url() + "/api/x/");
  PasteBlock r = sample();
  r.cid = "bafkreiabc";
  r.title = "a b/c";
  qy::log::Capture logs;
  auto got = quillory::paste_block::store(r);
  ASSERT_TRUE(got) << got.error();
  // The result is the cid from the pool's reply, not the one the block carries.
  EXPECT_EQ(*got, "bafypool");
  std::string block = quillory::paste_block::encode_dag_cbor(r);
  std::string host = "127.0.0.1:" + std::to_string(pool.port());
  // The title travels in the query percent-encoded, with %20 for the space and %2F for the slash.
  // Comparing the whole request also fixes the header order and the Content-Length, which is the
  // size of the encoded block.
  EXPECT_EQ(pool.request(), "POST /block/pastebin/bafkreiabc?description=a%20b%2Fc HTTP/1.0\r\n"
                            "Host: " + host + "\r\n"
                            "Content-Type: application/octet-stream\r\n"
                            "Content-Length: " + std::to_string(block.size()) + "\r\n"
                            "Connection: close\r\n\r\n" + block);
  EXPECT_TRUE(logs.contains("[paste_block] pastebin/bafkreiabc is " + std::to_string(block.size()) +
                            " bytes at pastebin/bafkreiabc (pool cid bafypool)"));
}

TEST(PasteBlock, Replies) {
  struct Case {
    std::string reply;
    std::string want;  // "!" prefix: failure text; "{addr}" stands for the address
  };
  // Only status 200 is taken here: 201 is refused although HTTP counts it as a success. The last
  // row ends after its header line, without the blank line that closes the headers.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nX: y\r\n\r\n{\"cid\":\"bafyok\"}", "bafyok"},
      {"HTTP/1.0 201 Created\r\n\r\n created \n", "!pool answered 201: created"},
      {"HTTP/1.0\r\n\r\nnope", "!malformed status line from {addr}"},
      {"HTTP/1.0 200 OK\r\n\r\n{\"cid\":5}", "!pool reply carried no cid: {\"cid\":5}"},
      {"HTTP/1.0 200 OK\r\n", "!no header terminator from {addr}"},
  };
  qy::log::Capture logs;
  for (const auto& c : cases) {
    StandInPool pool(c.reply);
    qy::testing::ScopedEnv env;
    env.set("PASTE_BLOCK_POOL", pool.url());
    auto got = quillory::paste_block::store(sample());
    std::string text = got ? *got : "!" + got.error();
    std::string want = c.want;
    // The port is known only once the pool runs, so the address is put into the expected text
    // here.
    if (auto at = want.find("{addr}"); at != std::string::npos)
      want.replace(at, 6, "127.0.0.1:" + std::to_string(pool.port()));
    EXPECT_EQ(text, want) << c.reply;
  }
  EXPECT_TRUE(logs.contains("[paste_block] pool refused pastebin/c: 201 created"));
  StandInPool pool("HTTP/1.0 200 OK\r\n\r\nnot json");
  qy::testing::ScopedEnv env;
  env.set("PASTE_BLOCK_POOL", pool.url());
  auto got = quillory::paste_block::store(sample());
  ASSERT_FALSE(got);
  // Prefix and suffix are checked apart because the JSON parser's own message stands between them.
  EXPECT_TRUE(got.error().starts_with("pool reply: ")) << got.error();
  EXPECT_TRUE(got.error().ends_with(": not json")) << got.error();
}

TEST(PasteBlock, ConnectFailureNamesAddress) {
  std::uint16_t port = qy::testing::free_port();
  qy::testing::ScopedEnv env;
  env.set("PASTE_BLOCK_POOL", "http://127.0.0.1:" + std::to_string(port));
  auto got = quillory::paste_block::store(sample());
  ASSERT_FALSE(got);
  // The system's reason follows this prefix and is left open.
  EXPECT_TRUE(got.error().starts_with("connect 127.0.0.1:" + std::to_string(port) + ": ")) << got.error();
}

TEST(PasteBlockLog, FailedCopiesReportedOnceAMinute) {
  using quillory::paste_block::report_failure;
  using namespace std::chrono;
  // Far from any real clock reading, so other tests' reports do not interfere.
  const auto t0 = steady_clock::time_point(hours(24 * 365 * 100));
  // The minute runs from the last report, not from the last failure, and all messages share it:
  // the failure at 59 s is silent, the one at 60 s is reported, and 61 s is silent again. Rows
  // build on the state left by earlier ones, so their order matters.
  struct Case {
    const char* error;
    seconds at;
    bool reported;
  } cases[] = {
      {"connect 127.0.0.1:8153: Connection refused (os error 111)", seconds(0), true},
      {"connect 127.0.0.1:8153: Connection refused (os error 111)", seconds(1), false},
      // A hanging or refusing pool fails every paste alike: once a minute too.
      {"pool answered 500: busy", seconds(2), false},
      {"read from 127.0.0.1:8153: Connection timed out", seconds(3), false},
      {"connect 127.0.0.1:8153: Connection timed out", seconds(59), false},
      {"connect 127.0.0.1:8153: Connection refused (os error 111)", seconds(60), true},
      {"connect 127.0.0.1:8153: Connection refused (os error 111)", seconds(61), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(report_failure(c.error, t0 + c.at), c.reported) << c.error << " at " << c.at.count();
}

TEST(PasteBlockCopier, CopiesRunBesideTheCallerFromABoundedQueue) {
  qy::testing::ScopedEnv env;
  env.set("PASTE_BLOCK_POOL", qy::testing::dead_url());
  // Guards release, started and sent, which the callback below uses on the copier's side while the
  // test uses them here.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  std::vector<std::string> sent;
  quillory::paste_block::Copier copier(
      [&](const PasteBlock& b, const std::string&) -> std::expected<std::string, std::string> {
        std::unique_lock lock(mu);
        // Counted and announced before the wait, so the test can tell that a block has left the
        // queue while its copy is still held up.
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });  // a pool that hangs until released
        sent.push_back(b.id);
        if (b.id == "fails") return std::unexpected(std::string("read from pool: Connection timed out"));
        return std::string("bafypool");
      },
      4, 1 << 20);
  auto block = [](std::string id, std::size_t size = 1) {
    PasteBlock b = sample();
    b.id = std::move(id);
    b.body.assign(size, 'x');
    return b;
  };
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(copier.submit(block("first")));
  {
    // If the first block were still queued, it would take one of the four places and "q4" would be
    // refused. Waiting for started makes the outcomes below certain.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 1; });
  }
  // The worker hangs on the first: four wait, the rest are dropped at once.
  const std::pair<std::string, bool> cases[] = {{"q1", true},      {"fails", true}, {"q3", true},
                                                {"big", false},    {"q4", true},    {"over1", false},
                                                {"over2", false}};
  // "big" has a 2 MiB body, above the limit of 1 << 20 bytes, and is refused although a place is
  // free: "q4" after it still fits. The last two find four blocks waiting.
  for (const auto& [id, queued] : cases)
    EXPECT_EQ(copier.submit(block(id, id == "big" ? 2 << 20 : 1)), queued) << id;
  // release is still false, so a submit that waited for the pool could not have returned; the time
  // limit also catches slow refusals.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // sent is read below without the mutex, which relies on drain() having waited for the last copy.
  copier.drain();
  EXPECT_EQ(sent, (std::vector<std::string>{"first", "q1", "fails", "q3", "q4"}));
  auto st = copier.stats();
  // Five blocks reached the callback: four were copied and "fails" was not, without holding up
  // those behind it. "big", "over1" and "over2" make the three dropped.
  EXPECT_EQ(st.copied, 4u);
  EXPECT_EQ(st.failed, 1u);
  EXPECT_EQ(st.dropped, 3u);
}
