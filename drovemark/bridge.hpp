// The bridge to the outside task programs: run_limited (a child with a time
// limit, its outputs collected as text), the enricher, the telemetry view
// over the event logs and the shared-memory client, and the time stamp text.
// Blocking; call from the outbound-wait pool.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "drovemark/entry.hpp"
#include "drovemark/text_forms.hpp"
#include "lib/http/response.hpp"

namespace drovemark {

struct RunResult {
  std::string out;
  int code = -1;  // -1: a signal, the time limit, or no program
  std::string err;
};

struct RunBounds {
  std::chrono::milliseconds limit;
  // Collection ends this long after the child's own exit, so a background
  // grandchild holding the pipes does not hold the call.
  std::chrono::milliseconds exit_grace{2000};
  // Kept of each stream; the rest is read and dropped.
  std::size_t cap = 16u << 20;
  // The program starts a server meant to outlive it (tmux): what leaves
  // its process group is not ended with the call.
  bool starts_server = false;
};

// argv[0] is the program (a bare name is looked up in PATH); stdin is the
// null device; both pipes are drained while it runs; at the limit its
// process group is killed. An error only when it cannot be started.
std::expected<RunResult, std::string> run_limited(const std::vector<std::string>& argv, unsigned seconds);
std::expected<RunResult, std::string> run_bounded(const std::vector<std::string>& argv, const RunBounds& bounds);

// "2026-12-26T03:02:18.123456+00:00"; a time before 1970 gives the epoch.
std::string now_iso();
std::string iso_of(std::chrono::system_clock::time_point t);

// Runs the enricher for one task folder ("dir", else "name") or for the
// whole tasks directory, records the event and answers.
qy::http::Response enrich(const App& app, const Json& body);

// The telemetry record: the newest event lines and the client's figures. A
// client that fails leaves its members out; one that does not answer within
// app.shmem_limit is no empty record but the error "shared-memory client
// timed out after {n} ms: {command}".
std::expected<Json, std::string> telemetry(const App& app);

}  // namespace drovemark
