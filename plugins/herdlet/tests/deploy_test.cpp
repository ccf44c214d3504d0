// Deploy and publish with the fake Workers tool; refresh and compare with
// the fixture python3 scripts.
#include <gtest/gtest.h>

#include "plugins/herdlet/tests/herdlet_fixture.hpp"

namespace {

using herdlet_test::Herdlet;
using herdlet_test::zero_ms;
namespace kit = qy::plugin::kit;

// Builds the whole error answer. The message goes through the JSON quoting, so quotes inside it
// are escaped as in the real answer.
std::string err(const std::string& message) { return R"({"ok":false,"error":)" + kit::q(message) + "}"; }

// Both methods must run the subcommand "deploy"; only the operation name in the answer tells them
// apart.
TEST_F(Herdlet, DeployAndPublishRunTheSameCommandLine) {
  env.set("CLOUDFLARE_API_TOKEN", "dep-tok");
  // The number 3 is not a string and must be dropped from the arguments without failing the call.
  const std::string args = R"({"write":true,"args":["--env","prod",3]})";
  std::string deploy = zero_ms(call("wrangler_deploy", args));
  std::string publish = zero_ms(call("wrangler_publish", args));
  // Shared by both answers, so any difference beyond the operation name fails the test. The
  // elapsed time is zeroed first, as it varies from run to run.
  const std::string rest = R"(,"project":"repo","config":"wrangler.deploy.toml","config_path":)" +
                           kit::q(repo + "/wrangler.deploy.toml") + R"(,"cwd":)" + kit::q(repo) +
                           R"(,"ran":{"exit":0,"ms":0,"stdout":"ran","stderr":"note"}})";
  EXPECT_EQ(deploy, R"({"ok":true,"operation":"wrangler_deploy")" + rest);
  EXPECT_EQ(publish, R"({"ok":true,"operation":"wrangler_publish")" + rest);
  auto calls = bin.calls("wrangler");
  // Stops here on a wrong count, since the loop would otherwise pass without looking at both runs.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    // The config is passed by its short name, which works because the tool runs in the directory
    // that holds it. The caller's own arguments come last.
    EXPECT_EQ(c.args(), (std::vector<std::string>{"deploy", "--config", "wrangler.deploy.toml", "--env", "prod"}));
    // The token reaches the tool through its environment and does not appear among the arguments.
    EXPECT_EQ(c.getenv("CLOUDFLARE_API_TOKEN"), "dep-tok");
  }
}

// Covers how project, cwd and config together choose the directory, the reported names and the
// config path, for a relative, an absolute and an empty value.
TEST_F(Herdlet, DeployWorkingDirectoryAndConfigTable) {
  env.set("CLOUDFLARE_API_TOKEN", "dep-tok");
  std::string other = path("other");
  // Each directory used below needs its own config file, because the call is refused when the file
  // is absent.
  herdlet_test::touch(dir.path() / "repo" / "my-worker" / "wrangler.deploy.toml");
  herdlet_test::touch(dir.path() / "other" / "wrangler.deploy.toml");
  herdlet_test::touch(dir.path() / "abs" / "wrangler.toml");
  struct Case {
    std::string args, cwd, project, config, config_path;
  };
  // A relative project is looked up under the repository, while an absolute one is used as it
  // stands and reported by its last component, "other". When cwd is given it wins over project, so
  // my-worker is ignored in the third case. Empty strings count as not given, which leads back to
  // the repository. An absolute config is passed on and reported in full.
  const Case cases[] = {
      {R"({"write":true,"project":"my-worker"})", repo + "/my-worker", "my-worker", "wrangler.deploy.toml",
       repo + "/my-worker/wrangler.deploy.toml"},
      {R"({"write":true,"project":)" + kit::q(other) + "}", other, "other", "wrangler.deploy.toml",
       other + "/wrangler.deploy.toml"},
      {R"({"write":true,"cwd":)" + kit::q(other) + R"(,"project":"my-worker"})", other, "other",
       "wrangler.deploy.toml", other + "/wrangler.deploy.toml"},
      {R"({"write":true,"cwd":"","project":"","config":)" + kit::q(path("abs/wrangler.toml")) + "}", repo, "repo",
       path("abs/wrangler.toml"), path("abs/wrangler.toml")},
  };
  for (const auto& c : cases) {
    std::string answer = call("wrangler_deploy", c.args);
    // Cut before "ran", because that part holds the elapsed time and is checked in the test above.
    EXPECT_EQ(answer.substr(0, answer.find(R"(,"ran":)")),
              R"({"ok":true,"operation":"wrangler_deploy","project":)" + kit::q(c.project) + R"(,"config":)" +
                  kit::q(c.config) + R"(,"config_path":)" + kit::q(c.config_path) + R"(,"cwd":)" + kit::q(c.cwd))
        << c.args;
    // This variable hides the fixture's call() for the rest of the loop body, so the plugin has to
    // be called before this line.
    auto call = bin.calls("wrangler").back();
    EXPECT_EQ(call.args(), (std::vector<std::string>{"deploy", "--config", c.config}));
    // Both paths are resolved first, since the directory a child reports may differ in spelling if
    // the temporary directory lies behind a symbolic link.
    EXPECT_EQ(std::filesystem::canonical(call.cwd), std::filesystem::canonical(c.cwd));
  }
  // A config name set in the plugin's own configuration replaces the default and is also taken
  // relative to the repository. The refusal names the full path it tried.
  keys["config"] = "custom.toml";
  std::string answer = call("wrangler_publish", R"({"write":true})");
  EXPECT_EQ(answer, err("no wrangler config at " + repo + "/custom.toml (pass cwd/config or project/config relative to " +
                        repo + ")"));
}

// Several things are wrong at once here, so the message shows which check comes first.
TEST_F(Herdlet, AMissingConfigIsReportedBeforeCredentialsOrTheTool) {
  keys["binary"] = "/nonexistent/wrangler";
  EXPECT_EQ(call("wrangler_deploy", R"({"write":true,"config":"none.toml"})"),
            err("no wrangler config at " + repo + "/none.toml (pass cwd/config or project/config relative to " + repo +
                ")"));
  // No decryption was started for a call that could not have succeeded.
  EXPECT_TRUE(bin.calls("sops").empty());
  // With the file present, the missing tool comes next.
  EXPECT_EQ(call("wrangler_deploy", R"({"write":true})"),
            err("/nonexistent/wrangler is not built; run deploy/bin/wrangler-yeb build"));
  // With the root as project the path must have one slash, not two. The hint still names the
  // configured repository.
  EXPECT_EQ(call("wrangler_deploy", R"({"write":true,"project":"/"})"),
            err("no wrangler config at /wrangler.deploy.toml (pass cwd/config or project/config relative to " + repo + ")"));
}

// Runs the refresh and compare methods against small scripts. Each script writes down the
// arguments it received, and two environment variables choose its output and exit code.
struct Scripts : Herdlet {
  std::string record;
  void SetUp() override {
    Herdlet::SetUp();
    keys["refresh_script"] = std::string(HERDLET_FIXTURES) + "/refresh.py";
    keys["compare_script"] = std::string(HERDLET_FIXTURES) + "/compare.py";
    record = path("args.json");
    // The children inherit this variable, which tells them where to record.
    env.set("HERDLET_FIXTURE_RECORD", record);
    // Cleared so that values from the surrounding environment cannot change what the scripts do.
    env.unset("HERDLET_FIXTURE_MODE");
    env.unset("HERDLET_FIXTURE_EXIT");
    // The directory handed to the script as --out exists before the first run.
    std::filesystem::create_directories(path("corpus"));
  }
  // Holds the latest run only, script path included; the comparisons after each call depend on
  // older records being replaced.
  std::string recorded() const { return qy::testing::slurp(record); }
};

TEST_F(Scripts, RefreshArgumentsResultAndExit) {
  // Copies, because the key is pointed elsewhere further down and then restored from here.
  const std::string script = keys["refresh_script"], corpus = keys["corpus"];
  std::string stderr_tail;
  // The expected stderr starts at "progress 5" and ends at "progress 24", so twenty lines. They
  // are joined by a backslash and an n, as a line break looks inside JSON text.
  for (int i = 5; i < 25; ++i) stderr_tail += (i > 5 ? "\\n" : "") + ("progress " + std::to_string(i));
  // The script's object appears twice: under "result" as JSON with its own spacing kept, and under
  // "stdout" as an escaped string.
  EXPECT_EQ(zero_ms(call("wrangler_refresh", R"({"write":true})")),
            R"({"ok":true,"operation":"wrangler_refresh","result":{"forks": 1, "branches": 0},"ran":{"exit":0,"ms":0,"stdout":"{\"forks\": 1, \"branches\": 0}","stderr":")" +
                stderr_tail + "\"}}");
  EXPECT_EQ(recorded(), R"([")" + script + R"(", "--out", ")" + corpus + R"("])");
  // The refreshed inventory is what the listings read next.
  EXPECT_NE(call("wrangler_forks", "{}").find(R"("generated_at":"2027-01-01T00:00:00Z")"), std::string::npos);

  struct Case {
    std::string args, extra;
  };
  // Flags follow a fixed order whatever the request holds. A value of the wrong kind is left out
  // instead of being refused: -1 and "8" are not counts, and "true" is not a boolean. A leading
  // plus is accepted, so +12 is passed as 12.
  const Case cases[] = {
      {R"({"write":true,"no_branches":true,"no_tags":true,"workers":8})",
       R"(, "--skip-branches", "--no-tags", "--workers", "8")"},
      {R"({"write":true,"workers":-1,"no_tags":"true"})", ""},
      {R"({"write":true,"workers":"8"})", ""},
      {R"({"write":true,"workers":+12})", R"(, "--workers", "12")"},
  };
  for (const auto& c : cases) {
    call("wrangler_refresh", c.args);
    EXPECT_EQ(recorded(), R"([")" + script + R"(", "--out", ")" + corpus + "\"" + c.extra + "]") << c.args;
  }

  env.set("HERDLET_FIXTURE_MODE", "line-then-object");
  // A non-zero exit turns "ok" to false, but the answer still carries the output, so the caller
  // can see what happened.
  env.set("HERDLET_FIXTURE_EXIT", "1");
  std::string answer = call("wrangler_refresh", R"({"write":true})");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // ends after the first stderr line, as the remaining ones were checked above.
  EXPECT_EQ(zero_ms(answer).rfind(
                R"({"ok":false,"operation":"wrangler_refresh","result":null,"ran":{"exit":1,"ms":0,"stdout":"refreshed 1 fork\n{\"forks\": 1}","stderr":"progress 5\n)",
                0),
            0u)
      << answer;

  // A missing script gets its own message, with the path that was tried.
  keys["refresh_script"] = path("absent/refresh.py");
  EXPECT_EQ(call("wrangler_refresh", R"({"write":true})"), err("refresh script missing: " + path("absent/refresh.py")));
  keys["refresh_script"] = script;
  qy::testing::TempDir empty;
  // With an empty directory as the whole PATH the interpreter cannot be found. The script itself
  // exists again, so the failure is that of starting the command.
  env.set("PATH", empty.path().string());
  EXPECT_EQ(call("wrangler_refresh", R"({"write":true})"),
            err("command failed to start: No such file or directory (os error 2)"));
}

// Checks the defaults, the overrides, and that a failing run keeps its summary as long as the
// output is a real object.
TEST_F(Scripts, CompareArgumentsSummaryAndExit) {
  const std::string script = keys["compare_script"];
  EXPECT_EQ(zero_ms(call("wrangler_compare", R"({"write":true})")),
            R"({"ok":true,"operation":"wrangler_compare","exit":0,"ms":0,"summary":{"new_ms": 120, "old_ms": 180},"stderr":"capture written"})");
  // Without arguments the new binary is the configured tool, and the other three paths come from
  // the configuration. Paths under "absent" are passed on as they are.
  EXPECT_EQ(recorded(), R"([")" + script + R"(", "--new-binary", ")" + tool + R"(", "--old-binary", ")" +
                            path("absent/wrangler-old") + R"(", "--fixture", ")" + path("absent/fixture") +
                            R"(", "--probewatch", ")" + path("absent/probewatch") + R"("])");
  // An empty old_binary falls back to the configured one instead of being passed as an empty
  // argument. The last three options appear only when given, and +50 becomes 50.
  call("wrangler_compare",
       R"({"write":true,"new_binary":"/n","old_binary":"","fixture":"/f","runs":3,"hold_ms":+50,"out_dir":"/o"})");
  EXPECT_EQ(recorded(), R"([")" + script + R"(", "--new-binary", "/n", "--old-binary", ")" + path("absent/wrangler-old") +
                            R"(", "--fixture", "/f", "--probewatch", ")" + path("absent/probewatch") +
                            R"(", "--runs", "3", "--hold-ms", "50", "--out-dir", "/o"])");
  call("wrangler_compare", R"({"write":true,"runs":-3,"hold_ms":1.5,"out_dir":""})");
  // The record of the previous run did contain these options, so their absence also shows that
  // this call ran anew.
  EXPECT_EQ(recorded().find("--runs"), std::string::npos);
  EXPECT_EQ(recorded().find("--out-dir"), std::string::npos);

  // This setting stays in force for the calls that follow, which is why they expect exit 1 as
  // well.
  env.set("HERDLET_FIXTURE_EXIT", "1");
  EXPECT_EQ(zero_ms(call("wrangler_compare", R"({"write":true})")),
            R"({"ok":false,"operation":"wrangler_compare","exit":1,"ms":0,"summary":{"new_ms": 120, "old_ms": 180},"stderr":"capture written"})");
  env.set("HERDLET_FIXTURE_MODE", "words");
  EXPECT_EQ(zero_ms(call("wrangler_compare", R"({"write":true})")),
            R"({"ok":false,"operation":"wrangler_compare","exit":1,"ms":0,"summary":null,"stderr":"capture written"})");
  // Braces around words are no object: inserted as they stand they made the answer unreadable.
  env.set("HERDLET_FIXTURE_MODE", "braces");
  // The summary is inserted into the answer as raw JSON, so the text has to parse as an object and
  // not merely begin and end like one.
  EXPECT_EQ(zero_ms(call("wrangler_compare", R"({"write":true})")),
            R"({"ok":false,"operation":"wrangler_compare","exit":1,"ms":0,"summary":null,"stderr":"capture written"})");
  keys["compare_script"] = path("absent/compare.py");
  EXPECT_EQ(call("wrangler_compare", R"({"write":true})"), err("compare script missing: " + path("absent/compare.py")));
}

}  // namespace
