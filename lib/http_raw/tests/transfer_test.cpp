/*
 * Runs transfer against peers on the loopback address and checks the bytes it hands back and the
 * Failure it reports for the resolve, connect and read stages. A peer's script fixes what arrives
 * and when, and the limits passed to transfer are chosen around those pauses. Change a script and
 * its limits together, or a case may end at another limit than the one it is meant to show.
 */
#include "lib/http_raw/transfer.hpp"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <chrono>

#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

using namespace qy::http::raw;
using namespace std::chrono_literals;
using qy::testing::ScriptPeer;

namespace {

const std::string kRequest = "POST /paste HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

TEST(Transfer, SendsTheBytesAndAnswersTheWholeReplyUnparsed) {
  // Neither framed nor valid HTTP: transfer reads until the peer closes.
  ScriptPeer peer(ScriptPeer::Script{{{"HTTP/1.1 200 OK\r\n"}, {"no blank line", 20ms}, {"\xff\xfe", 20ms}}});
  auto a = transfer({"127.0.0.1", peer.port(), "/paste"}, kRequest, {}, 1 << 20);
  ASSERT_TRUE(a) << a.error().detail;
  EXPECT_EQ(*a, "HTTP/1.1 200 OK\r\nno blank line\xff\xfe");
  EXPECT_EQ(peer.last_request(), kRequest);
}

TEST(Transfer, FailuresCarryTheirStageAndErrno) {
  using Stage = Failure::Stage;
  qy::testing::ClosedPort closed;
  auto refused = transfer({"127.0.0.1", closed.port(), "/"}, kRequest, {}, 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, Stage::connect);
  EXPECT_EQ(refused.error().error, ECONNREFUSED);
  EXPECT_FALSE(refused.error().deadline);
  EXPECT_EQ(refused.error().address, "127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(refused.error().detail, "Connection refused (os error 111)");

  // A name of 300 bytes is longer than DNS allows, so it fails in the resolver and no connection
  // is tried. The error is then an EAI_ code, not an errno.
  auto unknown = transfer({std::string(300, 'a'), 80, "/"}, kRequest, {}, 1 << 20);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().stage, Stage::resolve);
  EXPECT_EQ(unknown.error().error, EAI_NONAME);
  EXPECT_EQ(unknown.error().detail, "Name or service not known");

  // A peer that answers part and then holds the connection: the read limit.
  ScriptPeer holds(ScriptPeer::Script{{{"HTTP/1.1 200 OK\r\n"}}, true});
  auto start = std::chrono::steady_clock::now();
  auto held = transfer({"127.0.0.1", holds.port(), "/"}, kRequest, {.read = 150ms}, 1 << 20);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().stage, Stage::read);
  EXPECT_TRUE(held.error().deadline);
  EXPECT_EQ(held.error().error, ETIMEDOUT);
  EXPECT_EQ(held.error().detail, "Connection timed out (os error 110)");
  // The lower bound shows that the limit was really waited out; the upper one leaves slack for a
  // slow machine.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  // A trickle that keeps the idle limit happy still ends at the read limit;
  // a pause past the idle limit ends it sooner.
  ScriptPeer trickles(ScriptPeer::Script{{{"a"}, {"b", 60ms}, {"c", 60ms}, {"d", 60ms}, {"e", 60ms}}, true});
  // Each gap of 60 ms is within the idle limit of 100 ms, but the last piece is due after 240 ms,
  // past the read limit of 150 ms.
  auto trickled = transfer({"127.0.0.1", trickles.port(), "/"}, kRequest, {.read = 150ms, .read_idle = 100ms}, 1 << 20);
  ASSERT_FALSE(trickled);
  EXPECT_TRUE(trickled.error().deadline);
  ScriptPeer pauses(ScriptPeer::Script{{{"a"}, {"b", 400ms}}});
  start = std::chrono::steady_clock::now();
  auto paused = transfer({"127.0.0.1", pauses.port(), "/"}, kRequest, {.read = 5s, .read_idle = 100ms}, 1 << 20);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().stage, Stage::read);
  EXPECT_EQ(paused.error().error, ETIMEDOUT);
  // Below the 400 ms at which "b" is due, so the idle limit must have ended the wait, not the next
  // piece.
  EXPECT_LT(took, 350ms);

  ScriptPeer big(ScriptPeer::Script{{{std::string(5000, 'x')}}});
  auto capped = transfer({"127.0.0.1", big.port(), "/"}, kRequest, {}, 4096);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().stage, Stage::read);
  EXPECT_TRUE(capped.error().cap);
  EXPECT_EQ(capped.error().size, 4096u);
}

}  // namespace
