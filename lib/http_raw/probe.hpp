// TCP reachability probes: does anything accept connections at an address?
// A probe connects, closes at once without sending anything, and drops the
// reason of a failure (refused, unreachable, out of time all read "down").
// Addresses are literals only ("127.0.0.1", "::1" or "[::1]"): a probe
// never waits on a name look-up, and a text that is no address is down
// without any attempt.
//
//   auto p = qy::http::raw::probe_tcp("127.0.0.1", 5001, 300ms);  // p.up, p.elapsed
//   auto ups = qy::http::raw::probe_tcp_all({{"127.0.0.1", 8001}, {"127.0.0.1", 8002}}, 800ms);
//
// Blocking for at most the time-out; safe from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qy::http::raw {

struct TcpProbe {
  bool up = false;
  // From the start of the attempt to its end, whole milliseconds, truncated.
  std::chrono::milliseconds elapsed{0};
};

TcpProbe probe_tcp(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout);

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
};
// Every target at once: one non-blocking connect each, then one wait over
// all of them, so the whole call takes at most `timeout`. Answers in the
// targets' order.
std::vector<bool> probe_tcp_all(const std::vector<ProbeTarget>& targets, std::chrono::milliseconds timeout);

}  // namespace qy::http::raw
