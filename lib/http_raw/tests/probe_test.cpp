/*
 * Checks that a TCP probe tells a listening port from a closed one and accepts only literal
 * addresses, for IPv4 and, where the machine has it, IPv6. Each port comes from a socket opened in
 * the test itself, so no fixed port number is needed.
 */
#include "lib/http_raw/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

using namespace qy::http::raw;
using namespace std::chrono_literals;

namespace {

TEST(Probe, UpDownAndNoAddress) {
  qy::testing::ScriptPeer open(qy::testing::ScriptPeer::Script{});
  qy::testing::ClosedPort closed;

  auto up = probe_tcp("127.0.0.1", open.port(), 300ms);
  EXPECT_TRUE(up.up);
  EXPECT_LT(up.elapsed, 300ms);

  auto down = probe_tcp("127.0.0.1", closed.port(), 300ms);
  EXPECT_FALSE(down.up);
  EXPECT_LT(down.elapsed, 300ms);

  // Names are never looked up.
  auto named = probe_tcp("localhost", open.port(), 300ms);
  EXPECT_FALSE(named.up);
  EXPECT_FALSE(probe_tcp("", open.port(), 300ms).up);
  EXPECT_FALSE(probe_tcp("127.0.0.1:80", open.port(), 300ms).up);

  // The two entries that fail in different ways, a closed port and an unusable address, must not
  // spoil the good one after them.
  auto all = probe_tcp_all({{"127.0.0.1", open.port()},
                            {"127.0.0.1", closed.port()},
                            {"not an address", open.port()},
                            {"127.0.0.1", open.port()}},
                           300ms);
  EXPECT_EQ(all, (std::vector<bool>{true, false, false, true}));
  EXPECT_TRUE(probe_tcp_all({}, 300ms).empty());
}

TEST(Probe, Ipv6LiteralsWithOrWithoutBrackets) {
  // A listener on ::1, when this machine has one.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The bind left the port at 0, so the kernel chose one; it has to be read back before probing.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin6_port);
  EXPECT_TRUE(probe_tcp("::1", port, 300ms).up);
  EXPECT_TRUE(probe_tcp("[::1]", port, 300ms).up);
  ::close(fd);
  // The same probe fails once the listener is gone, which shows that the earlier successes came
  // from it.
  EXPECT_FALSE(probe_tcp("::1", port, 300ms).up);
}

}  // namespace
