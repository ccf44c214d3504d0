// Stand-ins for drovemark's outside programs, written through the kit's
// fake-program writer: the task runner (schedule, planner), the enricher and
// the shared-memory client (put, --pool P stats, --pool P ls). Each records
// its argv; the replies are the tests' to choose.
#pragma once

#include <string>

#include "tests/support/fake_program.hpp"

namespace drovemark::testing {

using qy::testing::FakeProgram;
using qy::testing::FakeReply;

// A runner whose schedule prints `schedule` and whose planner prints
// `planner` on stdout and "planner done" on stderr.
inline FakeProgram runner_standin(const std::string& schedule = "[{\"name\":\"a\"}]\n",
                                  const std::string& planner = "scan\nNext task: a Next task: b\n") {
  return FakeProgram()
      .on({"schedule"}, FakeReply().prints(schedule))
      .on({"planner"}, FakeReply().prints(planner).prints_err("planner done\n"));
}

// An enricher that says what it did and exits with `status`.
inline FakeProgram enricher_standin(int status = 0) {
  return FakeProgram(FakeReply().prints("enriched\n").prints_err("note\n").exits(status));
}

// A shared-memory client: "stats" prints a JSON object, "ls" a few keys.
inline FakeProgram shmem_standin(const std::string& pool = "tasks") {
  return FakeProgram()
      .on({"--pool", pool, "stats"}, FakeReply().prints("{\"blocks\": 3}\n"))
      .on({"--pool", pool, "ls"}, FakeReply().prints("other/x\ntask-run/a/1\ntask-run/b/2\n"))
      .otherwise(FakeReply());
}

}  // namespace drovemark::testing
