// A private network namespace (with its own UTS namespace, so its own host
// name) for tests that need interfaces, addresses or multicast of their
// own: loopback up, optional veth pairs with addresses, a host name. It is
// held by a small process for as long as the object lives; nothing is ever
// done in the machine's own namespace.
//
//   auto ns = qy::testing::NetNamespace::create({.hostname = "box", .veths = {{}}});
//   QY_SKIP_UNLESS_NETNS(ns);  // skips when this host does not permit it
//   auto r = qy::proc::run(ns->command("ip", {"-4", "addr"}));
//   ns->run_here([&] { /* sockets made here live in the namespace */ });
//
// As root the namespaces are made directly; otherwise inside a user
// namespace of this user, where the host allows one. A NetNamespace is
// used from one thread at a time; commands started through it may run at
// once.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"

namespace qy::testing {

struct VethPair {
  std::string name = "d0";
  std::string peer = "d1";
  std::string address = "10.9.0.1/24";  // on `name`; "" for none
  std::string peer_address;             // on `peer`; "" for none
};

struct NetNamespaceOptions {
  std::optional<std::string> hostname;
  std::vector<VethPair> veths;
};

struct NetNamespaceError {
  // True when this host does not permit private namespaces (or lacks the
  // tools for them): a test skips. False for a fault once it was permitted.
  bool unavailable = false;
  std::string message;
};

class NetNamespace {
 public:
  static std::expected<NetNamespace, NetNamespaceError> create(NetNamespaceOptions opts = {});

  NetNamespace(NetNamespace&&) = default;
  NetNamespace& operator=(NetNamespace&&) = default;

  // The holder's pid (its /proc/PID/ns/net is the namespace).
  pid_t holder() const { return holder_.pid(); }
  // argv running `argv` inside the namespace (through nsenter, which execs
  // it in place: the pid is the command's own), for lib/proc, Child::start
  // or anything else that starts programs.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  // The same as a lib/proc command (the program looked up in PATH).
  qy::proc::Command command(const std::string& program, std::vector<std::string> args = {}) const;
  // Runs fn on a new thread that joined the namespace, and waits for it;
  // fails when this process may not join it (then fn does not run).
  std::expected<void, std::string> run_here(const std::function<void()>& fn) const;

 private:
  NetNamespace() = default;
  qy::proc::Child holder_;
  std::string nsenter_;
  bool user_ns_ = false;
};

}  // namespace qy::testing

// Skips the test with the reason when namespaces are not permitted here,
// fails it when making one went wrong otherwise.
#define QY_SKIP_UNLESS_NETNS(ns)                                             \
  do {                                                                       \
    if (!(ns)) {                                                             \
      if ((ns).error().unavailable) GTEST_SKIP() << (ns).error().message;    \
      FAIL() << (ns).error().message;                                        \
    }                                                                        \
  } while (0)
