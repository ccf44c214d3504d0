// The real program run as a batch command, its output and status.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"

namespace quillory::testing {

inline qy::proc::Output run_batch(std::vector<std::string> args, qy::proc::Environment env = {}) {
  qy::proc::Command cmd(QL_QUILLORY_BIN, std::move(args));
  cmd.env = std::move(env);
  auto out = qy::proc::run(cmd, {.stdin_data = std::nullopt, .timeout = std::chrono::seconds(20)});
  EXPECT_TRUE(out) << out.error();
  return out ? *out : qy::proc::Output{};
}

}  // namespace quillory::testing
