// When nix-instantiate is installed, it must accept exactly the accept
// table and refuse the reject table (our own limits aside). Free names are
// made legal by an enclosing `with {}`, since nix-instantiate also refuses
// undefined variables, which this parser does not look up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "lib/proc/proc.hpp"
#include "tessoran/nix/tests/tables.hpp"
#include "tests/support/support.hpp"

namespace {

struct Oracle {
  std::string program;
  std::vector<std::string> leading;  // options before --parse
  std::string home;
};

std::optional<qy::proc::Output> nix_parse(const Oracle& o, const std::string& expr) {
  std::vector<std::string> args = o.leading;
  args.insert(args.end(), {"--parse", "-E", "with {}; (\n" + expr + "\n)"});
  qy::proc::Command cmd(o.program, args);
  cmd.env.set("HOME", o.home).set("NIX_STATE_DIR", o.home + "/state").set("NIX_CONF_DIR", o.home);
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(20);
  opts.stdout_cap = 1 << 20;
  opts.stderr_cap = 1 << 20;
  auto out = qy::proc::run(cmd, opts);
  if (!out || out->timed_out) return std::nullopt;
  return *out;
}

TEST(NixDifferential, AgreesWithNixInstantiate) {
  const char* path = std::getenv("PATH");
  auto program = qy::proc::find_in_path("nix-instantiate", path ? path : "");
  if (!program) GTEST_SKIP() << "nix-instantiate is not on PATH; the differential test is skipped";
  qy::testing::TempDir home("nix-diff");
  // A store that needs no daemon and no /nix when this one knows it.
  std::optional<Oracle> oracle;
  for (auto leading : {std::vector<std::string>{"--store", "dummy://"}, std::vector<std::string>{}}) {
    Oracle o{*program, leading, home.path().string()};
    auto probe = nix_parse(o, "1");
    if (probe && probe->success()) {
      oracle = o;
      break;
    }
  }
  if (!oracle) GTEST_SKIP() << "nix-instantiate cannot parse \"1\" here; the differential test is skipped";

  for (const auto& row : nixtest::accept_table()) {
    SCOPED_TRACE(row.expr);
    auto out = nix_parse(*oracle, row.expr);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->success()) << out->err.bytes;
  }
  for (const auto& row : nixtest::reject_table()) {
    if (!row.nix_refuses) continue;
    SCOPED_TRACE(row.expr);
    auto out = nix_parse(*oracle, row.expr);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->success()) << out->out.bytes;
  }
}

}  // namespace
