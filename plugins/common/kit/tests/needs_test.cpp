/*
 * Checks how plugins state their needs and promises, how the state of a credential is reported,
 * and how a probe joins another plugin's answers into one report. The credential cases combine
 * environment variables, files and a fake sops, and make sure that the evidence does not hold the
 * token. The probe cases run through ProbeFixture, whose fake yeb must be installed before
 * json_probe is called. The last case covers removing token values from text. The environment
 * belongs to the whole process, so these tests change it through a ScopedEnv.
 */
#include "lib/proc/account.hpp"
#include "plugins/common/kit/needs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "plugins/common/kit/kit.hpp"
#include "tests/support/deploy_fakes.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

namespace kit = qy::plugin::kit;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::ScopedEnv;
using qy::testing::TempDir;

// Creates the file or truncates an existing one. The temporary stream closes at the end of the
// statement, so the file is complete before anything looks for it.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(KitNeeds, ObjectsAndAnswers) {
  EXPECT_EQ(kit::predicate_need("repo.present", "/r", false, "absent"),
            R"({"kind":"need","predicate":"repo.present","subject":"/r","satisfied":false,"evidence":"absent"})");
  EXPECT_EQ(kit::predicate_promise("p.state", "p", "p_state", false),
            R"({"kind":"promise","predicate":"p.state","subject":"p","operation":"p_state","requires_write":false,"satisfied":true})");
  // The entries are ready-made JSON text joined with commas and not quoted again, so "1" and "2"
  // give [1,2]. Callers must therefore pass valid JSON.
  EXPECT_EQ(kit::needs_answer("p", {"1", "2"}), R"({"ok":true,"plugin":"p","kind":"needs","needs":[1,2]})");
  EXPECT_EQ(kit::promises_answer("p", {}), R"({"ok":true,"plugin":"p","kind":"promises","promises":[]})");
}

// A token in the environment is enough by itself. Without one, three things are needed together: a
// sops that runs, the registry file and the age key file; the evidence lists which of them were
// found.
TEST(KitNeeds, CredentialStateTable) {
  TempDir dir;
  std::string reg = (dir.path() / "registry.sops.yaml").string();
  std::string key = (dir.path() / "keys.txt").string();
  touch(reg);
  touch(key);
  std::string config = R"({"sops_registry":")" + reg + R"(","sops_age_key":")" + key + R"("})";
  std::string missing_config = R"({"sops_registry":"/nonexistent/r","sops_age_key":"/nonexistent/k"})";
  struct Case {
    std::optional<std::string> cloudflare, cf;
    bool sops_ok;
    std::string config;
    bool ok;
    std::string evidence;
  };
  const std::string env_ev = "CLOUDFLARE_API_TOKEN/CF_API_TOKEN present in environment";
  const Case cases[] = {
      {"secret-1", std::nullopt, false, missing_config, true, env_ev},
      {std::nullopt, " secret-2 ", false, missing_config, true, env_ev},
      // A set but blank first variable does not fall back here.
      {"  ", "secret-3", false, missing_config, false, "no environment token; sops=false registry=false age_key=false"},
      {"  ", "secret-3", true, config, true,
       "sops registry " + reg + " and age key " + key + " present; token decrypted only on publish"},
      {std::nullopt, std::nullopt, true, missing_config, false,
       "no environment token; sops=true registry=false age_key=false"},
      {std::nullopt, std::nullopt, false, config, false, "no environment token; sops=false registry=true age_key=true"},
  };
  for (const auto& c : cases) {
    // A fresh FakeBin for each case starts the call log at zero, which the count of sops calls
    // below depends on.
    FakeBin bin;
    bin.add("sops", qy::testing::fake_sops(c.sops_ok));
    ScopedEnv env;
    bin.prepend_to_path(env);
    if (c.cloudflare) {
      env.set("CLOUDFLARE_API_TOKEN", *c.cloudflare);
    } else {
      // Unsetting matters: a token in the environment of the test run would otherwise answer for
      // the case.
      env.unset("CLOUDFLARE_API_TOKEN");
    }
    if (c.cf) {
      env.set("CF_API_TOKEN", *c.cf);
    } else {
      env.unset("CF_API_TOKEN");
    }
    kit::Credential got = kit::credential_state(c.config);
    EXPECT_EQ(got.ok, c.ok) << c.evidence;
    EXPECT_EQ(got.evidence, c.evidence);
    // The tokens in the table all contain this word, so its absence shows that the value was not
    // copied into the evidence.
    EXPECT_EQ(got.evidence.find("secret"), std::string::npos);
    auto calls = bin.calls("sops");
    bool env_token = c.evidence == env_ev;
    // With an environment token sops is not started. Otherwise it runs once, for its version, so
    // reporting the state decrypts nothing.
    ASSERT_EQ(calls.size(), env_token ? 0u : 1u);
    if (!env_token) {
      EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--version"}));
    }
  }
}

TEST(KitNeeds, AgeKeyDefaultsUnderHome) {
  ScopedEnv env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(kit::age_key_path("{}"), "/home/someone/.config/sops/age/keys.txt");
  EXPECT_EQ(kit::age_key_path(R"({"sops_age_key":"/k"})"), "/k");
  // Without HOME, the running account's home: nothing of the machine that built it.
  env.unset("HOME");
  const std::string account = qy::proc::account_home();
  // Text that is not JSON counts as a config without sops_age_key, so the default path is used.
  EXPECT_EQ(kit::age_key_path("nope"), (account.empty() ? std::string("/") : account) + "/.config/sops/age/keys.txt");
}

// GoogleTest builds a new fixture object for each test, so the fake programs and their call log
// are not shared between tests. A test calls yeb() first, which both installs the fake and puts it
// on PATH.
struct ProbeFixture : ::testing::Test {
  FakeBin bin;
  ScopedEnv env;
  void yeb(FakeProgram p) {
    bin.add("yeb", p);
    bin.prepend_to_path(env);
  }
};

// A need is met only by the JSON value true, so the string "true" counts as missing. A need
// without predicate or subject is listed with empty strings. The target and predicate are trimmed
// before use, and "satisfied" takes both a matching promise and no missing need.
TEST_F(ProbeFixture, CountsMissingNeedsAndPromises) {
  yeb(FakeProgram()
          .on({"invoke", "t", "yeb_needs"},
              FakeReply().prints(R"({"ok":true,"needs":[{"predicate":"a.present","subject":"/a","satisfied":true},)"
                                 R"({"predicate":"b.present","subject":"/b","satisfied":"true"},{"satisfied":false}]})"))
          .on({"invoke", "t", "yeb_promises"},
              FakeReply().prints(R"({"ok":true,"promises":[{"predicate":"t.state"}]})")));
  EXPECT_EQ(kit::json_probe("pelmor", R"({"target":" t ","predicate":" t.state "})"),
            R"({"ok":true,"plugin":"pelmor","target":"t","predicate":"t.state","promised":true,)"
            R"("needs_satisfied":false,"satisfied":false,)"
            R"("needs":[{"predicate":"a.present","subject":"/a","satisfied":true},)"
            R"({"predicate":"b.present","subject":"/b","satisfied":"true"},{"satisfied":false}],)"
            R"("promises":[{"predicate":"t.state"}],)"
            R"("missing":[{"predicate":"b.present","subject":"/b"},{"predicate":"","subject":""}]})");
  EXPECT_EQ(kit::json_probe("pelmor", R"({"target":"t","predicate":"t.other"})").find(R"("promised":false)") !=
                std::string::npos,
            true);
}

// An answer with "ok":false gives null needs, and with nothing listed as missing the needs count
// as satisfied. Without a predicate in the arguments "promised" is true, and a promises value that
// is not a list is passed on as it stands.
TEST_F(ProbeFixture, AFailedTargetAnswerCountsAsNoNeeds) {
  yeb(FakeProgram()
          .on({"invoke", "t", "yeb_needs"}, FakeReply().prints(R"({"ok":false,"error":"x"})"))
          .on({"invoke", "t", "yeb_promises"}, FakeReply().prints(R"({"ok":true,"promises":7})")));
  EXPECT_EQ(kit::json_probe("tracker", R"({"target":"t"})"),
            R"({"ok":true,"plugin":"tracker","target":"t","predicate":null,"promised":true,)"
            R"("needs_satisfied":true,"satisfied":true,"needs":null,"promises":7,"missing":[]})");
}

TEST_F(ProbeFixture, RefusalsAndErrors) {
  yeb(FakeProgram()
          .on({"invoke", "hang"}, FakeReply().sleeps(std::chrono::seconds(30)))
          .otherwise(FakeReply().prints("{}")));
  const std::string refusal = R"({"ok":false,"error":"name a target plugin, e.g. {\"target\":\"wrangler\"}"})";
  // A target must be a non-blank string without inner whitespace or control characters. A leading
  // "-" is refused as well, since a command line could read it as an option.
  for (const char* args : {"", "not json", "{}", R"({"target":"  "})", R"({"target":5})", R"({"target":"-x"})",
                           R"({"target":"a b"})", R"({"target":"a\tb"})", R"({"target":"a\u0001"})"})
    EXPECT_EQ(kit::json_probe("pelmor", args), refusal) << args;
  // The refusals come before yeb is started, so its call log is still empty.
  EXPECT_TRUE(bin.calls("yeb").empty());

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kit::json_probe("pelmor", R"({"target":"hang"})", std::chrono::seconds(1)),
            R"({"ok":false,"error":"yeb invoke hang yeb_needs failed: timed out after 1 s"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The probe stops at the first failed call. Asking the hanging target for its promises too would
  // wait out a second deadline.
  EXPECT_EQ(bin.calls("yeb").size(), 1u);

  TempDir empty;
  env.set("PATH", empty.path().string());
  std::string answer = kit::json_probe("pelmor", R"({"target":"tracker"})");
  // The raw string needs its own delimiter because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(answer, R"j({"ok":false,"error":"yeb invoke tracker yeb_needs: No such file or directory (os error 2)"})j");
}

TEST(KitScrub, TokenValuesBecomeRedacted) {
  ScopedEnv env;
  env.set("CLOUDFLARE_API_TOKEN", " tok-abc ");
  env.set("CF_API_TOKEN", "  ");
  auto secrets = kit::token_values();
  // A padded token is listed as it stands and trimmed, since output may show either form; a blank
  // variable adds nothing.
  EXPECT_EQ(secrets, (std::vector<std::string>{" tok-abc ", "tok-abc"}));
  // The padded form has to be replaced first. In "b= tok-abc |" it takes its spaces along and
  // leaves "b=[redacted]|"; with the trimmed form first, the spaces would remain.
  EXPECT_EQ(kit::scrub("a=tok-abc; b= tok-abc |tok-abctok-abc", secrets), "a=[redacted]; b=[redacted]|[redacted][redacted]");
  // Output kept from its end can begin inside a token: four or more of its last bytes go.
  EXPECT_EQ(kit::scrub("k-abc\nnext", secrets), "[redacted]\nnext");
  EXPECT_EQ(kit::scrub("-abc\nnext", secrets), "[redacted]\nnext");
  // Three bytes of the token's end are below the minimum of four, so this text stays as it is.
  EXPECT_EQ(kit::scrub("abc\nnext", secrets), "abc\nnext");
  env.unset("CLOUDFLARE_API_TOKEN");
  env.unset("CF_API_TOKEN");
  EXPECT_TRUE(kit::token_values().empty());
}

}  // namespace
