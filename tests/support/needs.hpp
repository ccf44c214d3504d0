// A test that drives a real outside program (git, tmux, Xvfb, …) skips,
// naming it, where that program is not on PATH:
//
//   TEST(Mirror, Fetch) {
//     QY_NEEDS_PROGRAM("git");
//     ...
//
// A test that expects a program to be missing or to fail puts a stand-in
// first on PATH (FakeBin) instead, so the host's programs never decide it.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

#define QY_NEEDS_PROGRAM(program)          \
  if (::qy::testing::on_path(program)) {   \
  } else                                   \
    GTEST_SKIP() << "needs " << (program) << " on PATH"
