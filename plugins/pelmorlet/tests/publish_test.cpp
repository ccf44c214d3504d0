/*
 * These tests call the publish, state and needs functions of two deploy plug-ins and compare their
 * JSON answers as text. A publish call passes through the pelmor or tracker helper with the
 * current config, and a fake bash stands in for the real shell. The tests then read that fake's
 * recorded calls to check arguments, working directory and environment, or to show that a refusal
 * started no script. A test may assign config or replace the fake bash first, as both take effect
 * at the next call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/pelmorlet/pelmorlet.hpp"
#include "plugins/waypin/waypin.hpp"
#include "tests/support/deploy_fakes.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::testing::FakeBin;
using qy::testing::FakeReply;
using qy::testing::ScopedEnv;
using qy::testing::TempDir;

// The parents are made first because an ofstream creates a file but not the directories above it.
void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A repository with a wrangler.toml, a sub-project, a script, and a fake
// bash on PATH that records how it was started.
struct Publish : ::testing::Test {
  // Members are destroyed in reverse order, so env and bin go before the directory tree they were
  // set up alongside. GoogleTest builds a new fixture object for each test.
  TempDir dir;
  FakeBin bin;
  ScopedEnv env;
  std::string repo, script, config;

  void SetUp() override {
    repo = (dir.path() / "repo").string();
    script = (dir.path() / "publish.sh").string();
    touch(dir.path() / "repo" / "wrangler.toml");
    touch(dir.path() / "repo" / "sub" / "wrangler.toml");
    touch(dir.path() / "repo" / "sub" / "alt.toml");
    touch(dir.path() / "other" / "wrangler.toml");
    touch(script);
    // The blanks and newlines around the word are there for the output test, which expects the
    // answer to hold the trimmed "published" and "note".
    bin.add("bash", FakeReply().prints("\n  published \n").prints_err("note\n"));
    bin.add("sops", qy::testing::fake_sops(false));
    bin.prepend_to_path(env);
    // A token or target in the developer's own shell would change the results: the state test
    // expects "no environment token", and the target test expects the variables to be absent.
    env.unset("CLOUDFLARE_API_TOKEN");
    env.unset("CF_API_TOKEN");
    env.unset("PELMOR_CF_TARGET");
    env.unset("TRACKER_CF_TARGET");
    // The JSON is joined by hand with no escaping, so the temporary path must hold no quote or
    // backslash.
    config = R"({"repo":")" + repo + R"(","script":")" + script + R"("})";
  }
  // Both helpers dereference the result unchecked, so the method name must be one the plug-in
  // answers.
  std::string pelmor(const std::string& args) { return *pelmorlet::method("pelmor_publish", args, config); }
  std::string tracker(const std::string& args) { return *waypin::method("tracker_publish", args, config); }
};

// A string "true", the number 1, an array and empty input are all refused. In the tile request the
// word appears inside the query and body strings, and neither counts as a top-level member.
TEST_F(Publish, WriteMustBeTheJsonValueTrue) {
  const std::string refusal =
      R"({"ok":false,"error":"pelmor_publish deploys a pelmor Worker to Cloudflare; repeat with \"write\":true if that is what you mean"})";
  // The last is the shape of the paste server's tile request, which has no top-level "write".
  for (const char* args : {"", "{}", R"({"write":"true"})", R"({"write":1})", "[true]",
                           R"({"protocol":"tile/1","mount":"m","method":"pelmor_publish","path":"/","query":"write=true","body":"{\"write\":true}"})"})
    EXPECT_EQ(pelmor(args), refusal) << args;
  EXPECT_EQ(tracker(R"({"write":"true"})"),
            R"({"ok":false,"error":"tracker_publish deploys the tracker Worker to Cloudflare; repeat with \"write\":true if that is what you mean"})");
  // One check at the end covers all seven refused calls, six for pelmor and one for tracker.
  EXPECT_TRUE(bin.calls("bash").empty());
}

// The cases fix the order of choice: a non-empty cwd wins over project, a relative project lies
// under the repository, an absolute one stands as given, and the repository is the fallback. An
// empty cwd counts as not given, so project "sub" with config "alt.toml" runs in repo/sub and uses
// repo/sub/alt.toml.
TEST_F(Publish, WorkingDirectoryAndConfigPrecedence) {
  const std::string other = (dir.path() / "other").string();
  struct Case {
    std::string args;
    std::string cwd, file;
  };
  const Case cases[] = {
      {R"({"write":true})", repo, "wrangler.toml"},
      {R"({"write":true,"project":"sub"})", repo + "/sub", "wrangler.toml"},
      {R"({"write":true,"project":")" + other + R"("})", other, "wrangler.toml"},
      {R"({"write":true,"cwd":")" + other + R"(","project":"sub"})", other, "wrangler.toml"},
      {R"({"write":true,"cwd":"","project":"sub","config":"alt.toml"})", repo + "/sub", "alt.toml"},
      {R"({"write":true,"config":")" + repo + R"(/sub/alt.toml"})", repo, repo + "/sub/alt.toml"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    std::string answer = pelmor(c.args);
    // An absolute config file stands alone; a relative one is looked up under the chosen working
    // directory, not under the repository.
    std::string path = c.file.front() == '/' ? c.file : c.cwd + "/" + c.file;
    // The comparison stops before "ran", because that object holds the elapsed milliseconds, which
    // differ from run to run.
    EXPECT_EQ(answer.substr(0, answer.find(R"(,"ran":)")),
              R"({"ok":true,"operation":"pelmor_publish","config":")" + c.file + R"(","config_path":")" + path +
                  R"(","cwd":")" + c.cwd + R"(")")
        << c.args;
    auto calls = bin.calls("bash");
    // Each case must start bash exactly once. ASSERT ends the test on a mismatch, so back() below
    // is not reached with an empty list.
    ASSERT_EQ(calls.size(), ++n);
    // The script receives the config name as the caller wrote it, not the resolved config_path.
    EXPECT_EQ(calls.back().args(), (std::vector<std::string>{script, c.file, c.cwd}));
    // Both sides are made canonical since a temporary directory may be reached through a symbolic
    // link, and the child can then report another spelling of the same place.
    EXPECT_EQ(std::filesystem::canonical(calls.back().cwd), std::filesystem::canonical(c.cwd));
  }
}

// With no config in the arguments, pelmor falls back to the "config" key of its own configuration,
// while tracker keeps wrangler.toml even though the key is present.
TEST_F(Publish, PelmorTakesItsConfigKeyAndTrackerDoesNot) {
  config = R"({"repo":")" + repo + R"(","script":")" + script + R"(","config":"sub/alt.toml"})";
  std::string p = pelmor(R"({"write":true})");
  EXPECT_NE(p.find(R"("config":"sub/alt.toml","config_path":")" + repo + R"(/sub/alt.toml")"), std::string::npos) << p;
  std::string t = tracker(R"({"write":true})");
  EXPECT_NE(t.find(R"("config":"wrangler.toml","config_path":")" + repo + R"(/wrangler.toml")"), std::string::npos) << t;
}

// The target reaches the script through an environment variable, with its spaces intact, and each
// plug-in sets its own variable.
TEST_F(Publish, TargetVariableAndOutputs) {
  std::string answer = pelmor(R"({"write":true,"target":" prod x "})");
  EXPECT_NE(answer.find(R"("stdout":"published","stderr":"note"})"), std::string::npos) << answer;
  EXPECT_EQ(bin.calls("bash").back().getenv("PELMOR_CF_TARGET"), " prod x ");
  pelmor(R"({"write":true,"target":""})");
  // An empty target must leave the variable unset, which nullopt tells apart from a variable set
  // to "".
  EXPECT_EQ(bin.calls("bash").back().getenv("PELMOR_CF_TARGET"), std::nullopt);
  tracker(R"({"write":true,"target":"t1"})");
  EXPECT_EQ(bin.calls("bash").back().getenv("TRACKER_CF_TARGET"), "t1");
  EXPECT_EQ(bin.calls("bash").back().getenv("PELMOR_CF_TARGET"), std::nullopt);
}

// A script that fails still yields its exit code and output, with the token's value replaced in
// both streams.
TEST_F(Publish, AFailingScriptAndAnEchoedTokenAndATimeout) {
  env.set("CLOUDFLARE_API_TOKEN", "cf-secret-123");
  bin.add("bash", FakeReply().prints("token=cf-secret-123\n").prints_err("boom cf-secret-123").exits(7));
  std::string answer = pelmor(R"({"write":true})");
  EXPECT_EQ(answer.substr(0, 12), R"({"ok":false,)");
  EXPECT_NE(answer.find(R"("ran":{"exit":7,"ms":)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("stdout":"token=[redacted]","stderr":"boom [redacted]"}})"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("cf-secret"), std::string::npos);

  bin.add("bash", FakeReply().prints("started").sleeps(std::chrono::seconds(30)));
  // The limit is written as the string "1" and still taken as one second. The fake sleeps for 30,
  // so the answer must come from the timeout: exit -1, the output printed so far, and the timeout
  // text as stderr.
  config = R"({"repo":")" + repo + R"(","script":")" + script + R"(","child_timeout_secs":"1"})";
  answer = pelmor(R"({"write":true})");
  EXPECT_NE(answer.find(R"("exit":-1,)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("stdout":"started","stderr":"timed out after 1 s"}})"), std::string::npos) << answer;
}

// Each call breaks one precondition (directory, config file, script) and leaves the others good,
// so the message shows which check answered. The two plug-ins end the missing-config message with
// different advice.
TEST_F(Publish, RefusalsBeforeAnythingRuns) {
  EXPECT_EQ(pelmor(R"({"write":true,"cwd":"/nonexistent/d"})"),
            R"({"ok":false,"error":"cwd is not a directory: /nonexistent/d"})");
  EXPECT_EQ(pelmor(R"({"write":true,"config":"none.toml"})"),
            R"({"ok":false,"error":"no wrangler config at )" + repo +
                "/none.toml (pass cwd/config or set wrangler.toml in pelmor)\"}");
  EXPECT_EQ(tracker(R"({"write":true,"config":"none.toml"})"),
            R"({"ok":false,"error":"no wrangler config at )" + repo +
                "/none.toml (pass cwd/config or project/config relative to " + repo + ")\"}");
  config = R"({"repo":")" + repo + R"(","script":"/nonexistent/s.sh"})";
  EXPECT_EQ(pelmor(R"({"write":true})"), R"({"ok":false,"error":"publish script missing: /nonexistent/s.sh"})");
  EXPECT_TRUE(bin.calls("bash").empty());
}

TEST_F(Publish, StateReportsAndNeeds) {
  std::string binary = (dir.path() / "wrangler").string();
  // The registry and key paths do not exist and the binary is never created, which gives the false
  // values expected below.
  config = R"({"repo":")" + repo + R"(","script":")" + script + R"(","wrangler_binary":")" + binary +
           R"(","cwd":")" + repo + R"(/sub","config":"alt.toml","sops_registry":"/nonexistent/r","sops_age_key":"/nonexistent/k"})";
  // Both state answers end with this text; its last brace closes the whole answer, not just
  // "auth".
  const std::string auth = R"("auth":{"credential_ok":false,"evidence":"no environment token; sops=false registry=false age_key=false"}})";
  EXPECT_EQ(*pelmorlet::method("pelmor_state", "{}", config),
            R"({"ok":true,"plugin":{"name":"pelmor","version":"0.1.0"},"repo":")" + repo + R"(","target":{"cwd":")" +
                repo + R"(/sub","wrangler_config":")" + repo + R"(/sub/alt.toml","exists":true},"publish_script":{"path":")" +
                script + R"(","exists":true},"wrangler_binary":{"path":")" + binary + R"(","exists":false},)" + auth);
  EXPECT_EQ(*waypin::method("tracker_state", "{}", config),
            R"({"ok":true,"plugin":{"name":"tracker","version":"0.1.0"},"repo":")" + repo +
                R"(","wrangler_config":{"path":")" + repo + R"(/wrangler.toml","exists":true},"publish_script":{"path":")" +
                script + R"(","exists":true},"wrangler_binary":{"path":")" + binary + R"(","exists":false},)" + auth);
  // "ok" is true although two of the five needs are unsatisfied: it says the report was made, not
  // that the needs are met.
  EXPECT_EQ(pelmorlet::json_needs(config),
            R"({"ok":true,"plugin":"pelmor","kind":"needs","needs":[)"
            R"({"kind":"need","predicate":"repo.present","subject":")" + repo + R"(","satisfied":true,"evidence":"pelmor repository directory exists"},)"
            R"({"kind":"need","predicate":"config.present","subject":")" + repo + R"(/sub/alt.toml","satisfied":true,"evidence":"wrangler config exists"},)"
            R"({"kind":"need","predicate":"script.present","subject":")" + script + R"(","satisfied":true,"evidence":"publish-cloudflare-rust.sh exists"},)"
            R"({"kind":"need","predicate":"binary.present","subject":")" + binary + R"(","satisfied":false,"evidence":"wrangler binary is absent"},)"
            R"({"kind":"need","predicate":"credential.present","subject":"cloudflare.api_token","satisfied":false,"evidence":"no environment token; sops=false registry=false age_key=false"}]})");
  // A config that is not JSON is no error here: the report falls back to built-in paths. The
  // expected text relies on those paths being absent on the test machine.
  std::string tracker_needs = waypin::json_needs("not json");
  EXPECT_NE(tracker_needs.find(R"("subject":"/mnt/data1/quorlane/tracker","satisfied":false,"evidence":"configured tracker repo is absent"})"), std::string::npos) << tracker_needs;
  EXPECT_NE(tracker_needs.find(R"("subject":"/mnt/data1/quorlane/tracker/wrangler.toml","satisfied":false,"evidence":"tracker wrangler config is absent"})"), std::string::npos);
  EXPECT_EQ(tracker_needs.substr(0, 11), R"({"ok":true,)");
}

}  // namespace
