// A fixture organisation for whole queue runs: `listed` repositories on
// the GitHub stand-in (pages of 100), of which the first `selected` are
// chosen by name or language and the first `mirrored` have a bare mirror
// in mirror_dir. Every mirror is a copy of one clone of a local upstream
// that then moves on by one commit, so each fetch brings one commit.
// Every tenth repository is "mcp-NNN" (language Shell), the others
// "rNNN" (Rust); every twentieth from the fifth is a fork behind its parent
// by one commit; r001 has three open pull requests and r002 one. The
// unselected rest is "goNNN" (Go) without mirrors. Throws
// std::runtime_error when git fails.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/github/github_standin.hpp"

namespace queravel::testing {

using qy::testing::Answer;
using qy::testing::GithubStandin;
using qy::testing::Seen;

struct OrgSpec {
  int listed = 130;
  int selected = 120;
  int mirrored = 110;
};

// The name of fixture repository i.
std::string fixture_name(int i, const OrgSpec& spec);

void make_fixture_org(const std::filesystem::path& work, const std::filesystem::path& mirror_dir,
                      GithubStandin& hub, const OrgSpec& spec = {});

}  // namespace queravel::testing
