#include "lib/text/tmux.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace {

// What tmux 3.3a keeps of each spelling was read back from a tmux server
// (#{window_name} after new-window -n, #{session_name} after new-session -s).
TEST(Tmux, LiteralDoublesEveryHashButAStyles) {
  const std::pair<std::string, std::string> cases[] = {
      {"fix-F-1", "fix-F-1"},
      {"fix-#(touch ${TMUX_TMPDIR}.ci-injected)", "fix-##(touch ${TMUX_TMPDIR}.ci-injected)"},
      {"#{session_name}##", "##{session_name}####"},
      {"", ""},
      // tmux keeps "#[" and "##[" as they are: doubled, they would grow.
      {"fix-#[fg=red]", "fix-#[fg=red]"},
      {"##[x]", "##[x]"},
      {"#[#S]", "#[##S]"},
      {"#[a#(touch /tmp/x)]", "#[a##(touch /tmp/x)]"},
      {"#[#[", "#[#["},
      {"a#", "a##"},
      {"#=#[H]", "##=#[H]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(qy::text::tmux_literal(in), want) << in;
}

}  // namespace
