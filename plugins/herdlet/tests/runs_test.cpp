// Credentials, the Workers tool's runs and the scrubbing of its outputs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "plugins/herdlet/tests/herdlet_fixture.hpp"

namespace {

using herdlet_test::FakeProgram;
using herdlet_test::FakeReply;
using herdlet_test::Herdlet;
using herdlet_test::zero_ms;
namespace kit = qy::plugin::kit;

// The two halves stand around the reason why the sops lookup gave no token: kNoToken + reason +
// kExport. The tests compare the joined message whole, so its wording is fixed here to the letter.
const std::string kNoToken = "no CLOUDFLARE_API_TOKEN/CF_API_TOKEN in environment and ";
const std::string kExport = "; export the token or configure sops_registry/sops_age_key";

// A refusal holds only "ok" and "error". A run that did start and then failed has "ok":false too,
// but with "operation" and "ran", so comparing against this text also proves that the tool was not
// reported as run.
std::string err(const std::string& message) { return R"({"ok":false,"error":)" + kit::q(message) + "}"; }

TEST_F(Herdlet, RunBinaryChecksBinaryThenCwdThenCredential) {
  struct Case {
    std::string binary, cwd, error;
  };
  const std::string registry = path("absent/registry.sops.yaml");
  // Each row mends the fault that stopped the row before, so its message shows which check comes
  // next. The first row has both a missing binary and a missing directory, and the binary is
  // named. The third row uses the tool itself as cwd: a path that exists but is a file is refused
  // like an absent one.
  const Case cases[] = {
      {"/nonexistent/wrangler", "/nonexistent/cwd",
       "/nonexistent/wrangler is not built; run deploy/bin/wrangler-yeb build"},
      {tool, "/nonexistent/cwd", "cwd is not a directory: /nonexistent/cwd"},
      {tool, tool, "cwd is not a directory: " + tool},
      {tool, repo, kNoToken + "sops registry absent: " + registry + kExport},
  };
  for (const auto& c : cases) {
    keys["binary"] = c.binary;
    EXPECT_EQ(call("wrangler_run", R"({"args":["--version"],"cwd":)" + kit::q(c.cwd) + "}"), err(c.error)) << c.error;
  }
  // A refusal comes before anything is started. Even the last row leaves sops alone, because the
  // registry file is absent and there is nothing to decrypt.
  EXPECT_TRUE(bin.calls("wrangler").empty());
  EXPECT_TRUE(bin.calls("sops").empty());
  // Without the credential lookup the same run starts, the environment unchanged.
  std::string answer = call("wrangler_run", R"({"args":["--version"],"no_sops":true})");
  // The binary is still the tool from the last row. The arguments name no cwd, so the configured
  // repo is used and reported.
  EXPECT_EQ(zero_ms(answer), R"({"ok":true,"operation":"wrangler_run","subcommand":"--version","args":["--version"],"cwd":)" +
                                 kit::q(repo) + R"(,"ran":{"exit":0,"ms":0,"stdout":"wrangler 1.19.13","stderr":""}})");
  ASSERT_EQ(bin.calls("wrangler").size(), 1u);
  EXPECT_EQ(bin.calls("wrangler")[0].getenv("CLOUDFLARE_API_TOKEN"), std::nullopt);
  // Both sides are made canonical because the temporary directory may be reached through a
  // symbolic link, and then the two spellings of one directory would differ.
  EXPECT_EQ(std::filesystem::canonical(bin.calls("wrangler")[0].cwd), std::filesystem::canonical(repo));
}

TEST_F(Herdlet, SopsFailuresAndTheDecryptedToken) {
  keys["sops_registry"] = path("reg.sops.yaml");
  keys["sops_age_key"] = path("age/keys.txt");
  // The registry has to exist, or the lookup would stop at "sops registry absent" before starting
  // sops. Its bytes do not matter, since the fake supplies the decrypted text. The age key file is
  // not created: its path is only handed on.
  herdlet_test::touch(path("reg.sops.yaml"));
  struct Case {
    std::optional<std::string> decrypted;  // nullopt: sops fails
    std::string error;
  };
  // The first row shows the error output of sops trimmed and quoted. The other four share one
  // message: a number, a blank string, a missing key and text that is not JSON all count as no
  // token.
  const Case cases[] = {
      {std::nullopt, "sops decrypt failed: Failed to get the data key"},
      {R"({"cloudflare":{"api_token":5}})", "sops registry has no cloudflare.api_token"},
      {R"({"cloudflare":{"api_token":" \t "}})", "sops registry has no cloudflare.api_token"},
      {R"({"cloudflare":{}})", "sops registry has no cloudflare.api_token"},
      {"not json", "sops registry has no cloudflare.api_token"},
  };
  for (const auto& c : cases) {
    bin.add("sops", qy::testing::fake_sops(true, c.decrypted, "  Failed to get the data key\n"));
    EXPECT_EQ(call("wrangler_run", R"({"args":["whoami"]})"), err(kNoToken + c.error + kExport)) << c.error;
  }
  auto sops = bin.calls("sops");
  // Five cases give five calls, so each run asks sops exactly once: a failure is neither
  // remembered nor tried again.
  ASSERT_EQ(sops.size(), 5u);
  EXPECT_EQ(sops[0].args(), (std::vector<std::string>{"-d", "--output-type", "json", path("reg.sops.yaml")}));
  EXPECT_EQ(sops[0].getenv("SOPS_AGE_KEY_FILE"), path("age/keys.txt"));
  EXPECT_TRUE(bin.calls("wrangler").empty());

  // The token reaches the tool trimmed; printed back, as used or as read, it is redacted.
  bin.add("sops", qy::testing::fake_sops(true, R"({"cloudflare":{"api_token":" sops-tok "}})"));
  bin.add("wrangler", FakeReply().prints("id sops-tok\n").prints_err("raw [ sops-tok ]\n"));
  std::string answer = call("wrangler_run", R"({"args":["whoami"]})");
  // The raw form has to be replaced as a whole. "raw [ sops-tok ]" becomes "raw [[redacted]]",
  // with the blanks gone; replacing the trimmed form first would leave "raw [ [redacted] ]".
  EXPECT_NE(answer.find(R"("stdout":"id [redacted]","stderr":"raw [[redacted]]"})"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("sops-tok"), std::string::npos);
  EXPECT_EQ(bin.calls("wrangler").back().getenv("CLOUDFLARE_API_TOKEN"), "sops-tok");

  // sops that cannot start.
  qy::testing::TempDir empty;
  // PATH is replaced, not extended, so no sops of the machine can be found. The Workers tool is
  // configured by its full path and passes its own check as before.
  env.set("PATH", empty.path().string());
  EXPECT_EQ(call("wrangler_run", R"({"args":["whoami"]})"),
            err(kNoToken + "sops: No such file or directory (os error 2)" + kExport));
}

TEST_F(Herdlet, EnvironmentTokensFallBackAndAreRedacted) {
  // A variable that holds only blanks counts as unset, so the lookup moves on to CF_API_TOKEN. The
  // blank value must not become a redaction pattern either: "blank [ \t ]" comes back untouched.
  env.set("CLOUDFLARE_API_TOKEN", " \t ");
  env.set("CF_API_TOKEN", " cf-fallback-1 ");
  bin.add("wrangler", FakeReply().prints("token=cf-fallback-1;\n").prints_err("env [ cf-fallback-1 ]\nblank [ \t ]\n"));
  std::string answer = call("wrangler_run", R"({"args":["whoami"]})");
  EXPECT_NE(answer.find(R"("stdout":"token=[redacted];","stderr":"env [[redacted]]\nblank [ \t ]"})"), std::string::npos)
      << answer;
  // The tool gets the token trimmed and under the first name, although it was read from the
  // second.
  EXPECT_EQ(bin.calls("wrangler").back().getenv("CLOUDFLARE_API_TOKEN"), "cf-fallback-1");
  EXPECT_TRUE(bin.calls("sops").empty());
  // Without the lookup the tool still inherits the environment; its echo is redacted too.
  answer = call("wrangler_run", R"({"args":["whoami"],"no_sops":true})");
  EXPECT_EQ(answer.find("cf-fallback"), std::string::npos) << answer;
  // With no_sops the blank variable is passed on just as it was set; the scrubbing of the output
  // does not depend on the lookup.
  EXPECT_EQ(bin.calls("wrangler").back().getenv("CLOUDFLARE_API_TOKEN"), " \t ");
  auto token = herdlet::env_token();
  ASSERT_TRUE(token);
  // Both forms are kept: value is what the tool is given, raw is what the environment held, and an
  // output may repeat either.
  EXPECT_EQ(token->value, "cf-fallback-1");
  EXPECT_EQ(token->raw, " cf-fallback-1 ");
}

TEST_F(Herdlet, SignalsDeadlinesAndOddOutput) {
  // A token in the environment lets the runs below get past the credential lookup without sops.
  env.set("CLOUDFLARE_API_TOKEN", "t0k");
  bin.add("wrangler", FakeProgram()
                          .on({"dev"}, FakeReply().prints("listening on 8787\n").sleeps(std::chrono::seconds(30)))
                          .on({"whoami"}, FakeReply().prints("half").kills_itself(9))
                          .on({"build"}, FakeReply().prints("bad \xff byte\n").exits(3)));
  keys["child_timeout_secs"] = "1";
  auto start = std::chrono::steady_clock::now();
  // What the tool printed before the deadline is kept, while the note about the timeout stands in
  // stderr and the exit reads -1.
  EXPECT_EQ(zero_ms(call("wrangler_run", R"({"args":["dev","--port","8787"]})")),
            R"({"ok":false,"operation":"wrangler_run","subcommand":"dev","args":["dev","--port","8787"],"cwd":)" +
                kit::q(repo) + R"(,"ran":{"exit":-1,"ms":0,"stdout":"listening on 8787","stderr":"timed out after 1 s"}})");
  // The fake sleeps 30 s and the deadline is 1 s. The limit of 15 s leaves room for a slow machine
  // but still fails if the call waits for the child to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // A child killed by a signal has no exit code of its own, so it is reported as -1, like a
  // timeout.
  EXPECT_NE(call("wrangler_run", R"({"args":["whoami"]})").find(R"("ran":{"exit":-1,)"), std::string::npos);
  EXPECT_NE(call("wrangler_run", R"({"args":["build"]})").find(R"("exit":3,"ms":)"), std::string::npos);
  // The byte ff cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes ef bf bd, and the
  // answer stays valid text. The exit code 3 is passed through unchanged.
  EXPECT_NE(call("wrangler_run", R"({"args":["build"]})").find("\"stdout\":\"bad \xef\xbf\xbd byte\""), std::string::npos);

  // A tool that is there but cannot be started.
  std::string plain = path("plain-file");
  herdlet_test::touch(plain);
  ::chmod(plain.c_str(), 0644);
  // The file exists, so it passes the "is not built" check, but without an execute bit the start
  // itself fails. That is answered as a refusal, without a "ran" object.
  keys["binary"] = plain;
  EXPECT_EQ(call("wrangler_run", R"({"args":["whoami"]})"), err(plain + ": Permission denied (os error 13)"));
}

TEST_F(Herdlet, VersionOfAndResolveCwd) {
  struct Case {
    FakeReply reply;
    std::optional<std::string> version;
  };
  // A version counts only if the tool exits with 0 and prints something other than blanks on
  // stdout. Text on stderr does not count, and the blanks around the version are cut.
  const Case cases[] = {
      {FakeReply().prints("  wrangler 1.19.13 \n"), "wrangler 1.19.13"},
      {FakeReply().prints_err("wrangler 1.0\n"), std::nullopt},
      {FakeReply().prints("wrangler 1.0\n").exits(1), std::nullopt},
      {FakeReply().prints(" \n"), std::nullopt},
  };
  for (const auto& c : cases) {
    std::string p = bin.add("v", c.reply);
    EXPECT_EQ(herdlet::version_of(p), c.version);
  }
  EXPECT_EQ(bin.calls("v").back().args(), std::vector<std::string>{"--version"});
  EXPECT_EQ(herdlet::version_of("/nonexistent/tool"), std::nullopt);
  // The directory /w is returned without a check that it exists; wrangler_run makes that check
  // itself. An empty cwd is treated like a missing one and gives the configured repo.
  EXPECT_EQ(herdlet::resolve_cwd(kit::Json::parse(R"({"cwd":"/w"})"), config()), "/w");
  EXPECT_EQ(herdlet::resolve_cwd(kit::Json::parse(R"({"cwd":""})"), config()), repo);
  EXPECT_EQ(herdlet::age_key(R"({"sops_age_key":"/k"})"), "/k");
  // HOME is fixed here because the default path of the age key is built from it.
  env.set("HOME", "/home/someone");
  EXPECT_EQ(herdlet::age_key("{}"), "/home/someone/.config/sops/age/keys.txt");
}

}  // namespace
