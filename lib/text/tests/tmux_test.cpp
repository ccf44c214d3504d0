#include "lib/text/tmux.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(Tmux, LiteralDoublesEveryHash) {
  const std::pair<std::string, std::string> cases[] = {
      {"fix-F-1", "fix-F-1"},
      {"fix-#(touch ${TMUX_TMPDIR}.ci-injected)", "fix-##(touch ${TMUX_TMPDIR}.ci-injected)"},
      {"#{session_name}##", "##{session_name}####"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(qy::text::tmux_literal(in), want) << in;
}

}  // namespace
