// Helpers for tests on a private link: a network and UTS namespace named
// "box" with a veth pair holding 10.9.0.1/24, a table file, and beaconet
// started inside it. Nothing touches the machine's own port 5353.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/support.hpp"

namespace beaconet::testing {

inline std::expected<qy::testing::NetNamespace, qy::testing::NetNamespaceError> box_link(bool veth = true) {
  qy::testing::NetNamespaceOptions o;
  o.hostname = "box";
  if (veth) o.veths = {{}};
  return qy::testing::NetNamespace::create(o);
}

inline const char* kGatewayTable =
    R"({"allocations":[{"name":"gw","port":8080,"owner":"ipfs","mdns":{"type":"_ipfs-gw._tcp",)"
    R"("txt":{"path":"/ipfs-gw/","scheme":"http"}}},{"name":"db","port":5432}]})";

inline std::string write_file(const qy::testing::Path& p, const std::string& text) {
  std::ofstream(p) << text;
  return p.string();
}

// beaconet in the namespace, its stdout watched (announcers).
inline std::expected<qy::testing::Child, std::string> start_in(const qy::testing::NetNamespace& ns,
                                                               const std::vector<std::string>& args,
                                                               const qy::testing::Path& log) {
  std::vector<std::string> argv{BEACONET_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  auto w = ns.wrap(argv);
  qy::testing::SpawnOptions o;
  o.watch_stdout = true;
  o.output_file = log;
  return qy::testing::Child::start(w.front(), std::vector<std::string>(w.begin() + 1, w.end()), 0, o);
}

// beaconet in the namespace to its end (30 s at most).
inline qy::proc::Output run_in(const qy::testing::NetNamespace& ns, const std::vector<std::string>& args) {
  qy::proc::Command c = ns.command(BEACONET_PROGRAM, args);
  qy::proc::RunOptions o;
  o.timeout = std::chrono::seconds(30);
  auto r = qy::proc::run(c, o);
  if (!r) return {};
  return *r;
}

}  // namespace beaconet::testing
