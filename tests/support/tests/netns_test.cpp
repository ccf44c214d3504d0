/*
 * Creates network namespaces and checks that they are separate from this process and from one
 * another. Commands built by a namespace run inside it as child processes, while run_here runs a
 * function inside it within this process. Both ways are tested, and the same action is repeated
 * outside or in a second namespace to show that the difference comes from the isolation. Where the
 * system does not permit namespaces, the tests skip.
 */
#include "tests/support/netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace qy::testing;

namespace {

std::string host_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the text is
  // terminated even if the name is cut.
  return buf;
}

TEST(NetNamespace, OwnInterfacesAndHostName) {
  auto ns = NetNamespace::create({.hostname = "box", .veths = {VethPair{}}});
  QY_SKIP_UNLESS_NETNS(ns);
  const std::string mine = host_name();
  auto r = qy::proc::run(ns->command("ip", {"-o", "-4", "addr", "show"}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->success()) << r->err.bytes;
  EXPECT_NE(r->out.bytes.find("lo    inet 127.0.0.1/8"), std::string::npos) << r->out.bytes;
  // A default VethPair supplies d0 and this address; the -o option puts each address on one line,
  // which makes the match possible.
  EXPECT_NE(r->out.bytes.find("d0    inet 10.9.0.1/24"), std::string::npos) << r->out.bytes;
  auto h = qy::proc::run(ns->command("hostname"));
  ASSERT_TRUE(h && h->success());
  EXPECT_EQ(h->out.bytes, "box\n");
  EXPECT_EQ(host_name(), mine);  // this process keeps its own

  // In-process: a socket made on the joined thread binds the namespace's
  // address, which this process's own namespace lacks.
  auto bind_10_9 = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.9.0.1", &a.sin_addr);
    // The port is left at 0, so the kernel picks a free one and a busy port cannot be the cause of
    // a failure.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  bool inside = false;
  auto ran = ns->run_here([&] { inside = bind_10_9() && host_name() == "box"; });
  if (!ran) GTEST_SKIP() << ran.error();
  EXPECT_TRUE(inside);
  // The same bind outside must fail, or the success inside would say nothing about the namespace.
  EXPECT_FALSE(bind_10_9());
}

TEST(NetNamespace, EachNamespaceIsSeparate) {
  auto a = NetNamespace::create();
  QY_SKIP_UNLESS_NETNS(a);
  auto b = NetNamespace::create();
  QY_SKIP_UNLESS_NETNS(b);
  EXPECT_NE(a->holder(), b->holder());
  // A listener in one is not reachable from the other.
  auto listen = qy::proc::spawn(a->command("sh", {"-c", "exec python3 -c 'import socket,time; s=socket.socket(); s.bind((\"127.0.0.1\", 7111)); s.listen(); print(\"up\", flush=True); time.sleep(30)'"}),
                                {.stdin_mode = qy::proc::Stdio::null, .stdout_mode = qy::proc::Stdio::pipe});
  ASSERT_TRUE(listen) << listen.error();
  char buf[8] = {};
  // The listener prints "up" after listen(), so this blocking read keeps the probes from running
  // too early.
  ASSERT_GT(::read(listen->stdout_fd(), buf, 3), 0);
  auto probe = [](const NetNamespace& ns) {
    // A refused or timed-out connect raises in Python, which then exits with a non-zero status.
    auto r = qy::proc::run(ns.command("python3", {"-c", "import socket; socket.create_connection((\"127.0.0.1\", 7111), 2)"}));
    return r && r->success();
  };
  // The probe must succeed in the listener's own namespace first, or its failure in the other
  // could have some unrelated cause.
  EXPECT_TRUE(probe(*a));
  EXPECT_FALSE(probe(*b));
  listen->stop(std::chrono::milliseconds(100));
}

}  // namespace
