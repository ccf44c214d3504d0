// The declarer runs of glebeward against a fake `kestro`: the write rule,
// argument filtering, exit and tail handling, adopt with emit, the state
// answer, needs, promises and the method switch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "plugins/glebeward/glebeward.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::TempDir;

// "ms" varies from run to run.
std::string no_ms(const std::string& s) { return std::regex_replace(s, std::regex(R"("ms":[0-9]+)"), R"("ms":0)"); }

// A repository directory and a fake declarer named by the configuration.
struct Declarer {
  // Must stay above repo, whose initialiser calls dir.path(): members are built in the order they
  // are declared.
  TempDir dir;
  FakeBin bin;
  std::string repo = (dir.path() / "repo").string();
  // The path of the fake program, known only once the constructor has added it to bin.
  std::string kestro;
  explicit Declarer(const FakeProgram& program) {
    // The directory is made up front because the declarer runs with it as working directory.
    fs::create_directories(repo);
    kestro = bin.add("kestro", program);
  }
  // The extra text is pasted in after the binary's closing quote, so it must start with its own
  // comma: ,"child_timeout_secs":"1" becomes a third key. The paths are not escaped, so they may
  // hold no quote or backslash.
  std::string config(const std::string& extra = "") const {
    return R"({"repo":")" + repo + R"(","binary":")" + kestro + "\"" + extra + "}";
  }
  // The argument lists of the runs so far, oldest first and without the program's name; a run of
  // plan alone is {"plan"}.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : bin.calls("kestro")) out.push_back(c.args());
    return out;
  }
};

// All cases share one Declarer, so its call log grows through the loop and each case is judged by
// how much it adds.
TEST(GlebewardRun, WriteRuleArgumentsAndRefusals) {
  Declarer d(FakeProgram(FakeReply().prints("planned\n").prints_err("note\n")));
  struct Case {
    std::string args;
    std::string answer;                 // "ms" as 0
    std::vector<std::string> argv;      // of the run, when one happens
  };
  // The final newlines of "planned\n" and "note\n" are gone in the answer. The second closing
  // brace ends the whole answer, so each case puts this text last.
  const std::string ran = R"("ran":{"exit":0,"ms":0,"stdout":"planned","stderr":"note"}})";
  // The accepted cases show the filtering: of "args" only the strings survive, so 3, null and
  // {"x":1} vanish, and an "args" that is no array counts as empty. The refused ones show that
  // "write" must be the JSON value true, not "true" or 1, that names are matched with their case,
  // that "write" does not admit an unlisted name, and that an empty, non-string or unparsable
  // request gets the list of subcommands.
  const Case cases[] = {
      {R"({"subcommand":"plan","args":["--json",3,"-v",null,{"x":1}]})",
       R"({"ok":true,"subcommand":"plan","args":["--json","-v"],)" + ran, {"plan", "--json", "-v"}},
      {R"({"subcommand":"verify","args":"--json"})", R"({"ok":true,"subcommand":"verify","args":[],)" + ran,
       {"verify"}},
      {R"({"subcommand":"emit","write":true})", R"({"ok":true,"subcommand":"emit","args":[],)" + ran, {"emit"}},
      {R"({"subcommand":"sync-graph","write":true,"args":["--dry"]})",
       R"({"ok":true,"subcommand":"sync-graph","args":["--dry"],)" + ran, {"sync-graph", "--dry"}},
      {R"({"subcommand":"emit"})",
       R"({"ok":false,"error":"'emit' writes the repository's declaration; repeat with \"write\":true if that is what you mean"})",
       {}},
      {R"({"subcommand":"apply","write":"true"})",
       R"({"ok":false,"error":"'apply' writes the repository's declaration; repeat with \"write\":true if that is what you mean"})",
       {}},
      {R"({"subcommand":"publish","write":1})",
       R"({"ok":false,"error":"'publish' writes the repository's declaration; repeat with \"write\":true if that is what you mean"})",
       {}},
      {R"({"subcommand":"deploy","write":true})",
       R"({"ok":false,"error":"'deploy' is not a declarer subcommand this plugin will run"})", {}},
      {R"({"subcommand":"Plan"})", R"({"ok":false,"error":"'Plan' is not a declarer subcommand this plugin will run"})",
       {}},
      {R"({"subcommand":""})",
       R"({"ok":false,"error":"name a subcommand: plan, verify, emit, apply, publish, adopt, surface, encode, plan-windows, merge-graph, sync-graph"})",
       {}},
      {R"({"subcommand":7})",
       R"({"ok":false,"error":"name a subcommand: plan, verify, emit, apply, publish, adopt, surface, encode, plan-windows, merge-graph, sync-graph"})",
       {}},
      {"not json",
       R"({"ok":false,"error":"name a subcommand: plan, verify, emit, apply, publish, adopt, surface, encode, plan-windows, merge-graph, sync-graph"})",
       {}},
  };
  // Runs expected up to and including the current case.
  std::size_t runs = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(no_ms(glebeward::dolmark_run(c.args, d.config())), c.answer) << c.args;
    auto calls = d.calls();
    if (!c.argv.empty()) {
      // The count must rise by exactly one. The assertion also stops the test before back() could
      // be called on an empty vector.
      ASSERT_EQ(calls.size(), ++runs) << c.args;
      EXPECT_EQ(calls.back(), c.argv) << c.args;
    } else {
      // An unchanged count proves that the refusal came before the declarer was started, not
      // after.
      EXPECT_EQ(calls.size(), runs) << c.args;
    }
  }
  // Every run is in the repository, with stdin empty.
  for (const auto& call : d.bin.calls("kestro")) {
    EXPECT_EQ(fs::path(call.cwd), fs::path(d.repo));
    // Comparing with an engaged optional demands that stdin was recorded and was empty; nullopt
    // would not be equal.
    EXPECT_EQ(call.stdin_bytes, std::optional<std::string>(""));
  }
}

// A run that ends badly is still reported as a run: "ok" turns false, but "ran" keeps the exit and
// the output instead of an "error" text.
TEST(GlebewardRun, ExitSignalDeadlineAndTails) {
  std::string out50, err30, last40, last20;
  for (int i = 1; i <= 50; ++i) out50 += "o" + std::to_string(i) + "\n";
  for (int i = 1; i <= 30; ++i) err30 += "e" + std::to_string(i) + "\n";
  // Of 50 stdout lines the last 40 are kept, so 10 are dropped and the text starts at o11. The
  // lines are joined by a backslash and an n, the way JSON writes a newline, because the
  // expectation is compared with the encoded answer.
  for (int i = 11; i <= 50; ++i) last40 += (i > 11 ? "\\n" : "") + ("o" + std::to_string(i));
  for (int i = 11; i <= 30; ++i) last20 += (i > 11 ? "\\n" : "") + ("e" + std::to_string(i));
  FakeProgram p;
  p.on({"plan"}, FakeReply().prints(out50).prints_err(err30).exits(4));
  // A program ended by a signal has no exit code of its own and is reported as -1; the line it
  // printed before is kept.
  p.on({"verify"}, FakeReply().prints("half\n").kills_itself(9));
  // The sleep must be far longer than the one-second deadline configured below, or the program
  // could finish by itself.
  p.on({"encode"}, FakeReply().prints("started\n").sleeps(std::chrono::seconds(20)));
  Declarer d(p);
  EXPECT_EQ(no_ms(glebeward::dolmark_run(R"({"subcommand":"plan"})", d.config())),
            R"({"ok":false,"subcommand":"plan","args":[],"ran":{"exit":4,"ms":0,"stdout":")" + last40 +
                R"(","stderr":")" + last20 + R"("}})");
  EXPECT_EQ(no_ms(glebeward::dolmark_run(R"({"subcommand":"verify"})", d.config())),
            R"({"ok":false,"subcommand":"verify","args":[],"ran":{"exit":-1,"ms":0,"stdout":"half","stderr":""}})");
  // Past its deadline the declarer's group is killed: exit -1 like a signal.
  EXPECT_EQ(no_ms(glebeward::dolmark_run(R"({"subcommand":"encode"})", d.config(R"(,"child_timeout_secs":"1")"))),
            R"({"ok":false,"subcommand":"encode","args":[],"ran":{"exit":-1,"ms":0,"stdout":"started","stderr":"timed out after 1 s"}})");
}

// Two failures that give an "error" and no "ran": a binary that is absent, and one that is there
// but will not start.
TEST(GlebewardRun, MissingBinaryAndUnstartableRuns) {
  TempDir dir;
  const std::string missing = (dir.path() / "no/kestro").string();
  const std::string config = R"({"repo":")" + dir.path().string() + R"(","binary":")" + missing + R"("})";
  const std::string not_built = R"({"ok":false,"error":")" + missing +
                                R"( is not built — build there with deploy/bin/dolmark (or the declare flake), then reload the plugin"})";
  EXPECT_EQ(glebeward::dolmark_run(R"({"subcommand":"plan"})", config), not_built);
  // Adopt gives the same answer as run, even with a valid family and "write" true, so neither of
  // its two steps is tried.
  EXPECT_EQ(glebeward::dolmark_adopt(R"({"family":"demo-stage","write":true})", config), not_built);

  // A binary that exists but cannot be started.
  const std::string text = (dir.path() / "kestro.txt").string();
  // The file exists, so the "not built" answer does not apply and the failure comes from the
  // attempt to start it.
  qy::testing::put(text, "not a program");
  const std::string cfg2 = R"({"repo":")" + dir.path().string() + R"(","binary":")" + text + R"("})";
  // The x delimiter is needed because the expected text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_EQ(glebeward::dolmark_run(R"({"subcommand":"plan"})", cfg2),
            R"x({"ok":false,"error":")x" + text + R"x(: Permission denied (os error 13)"})x");

  // The state still answers, with the summary of the absent files.
  const std::string repo = (dir.path() / "repo").string();
  // The repository directory is never created here. The script still succeeds and reports each
  // file as "absent", so the state has a full "measured" part beside the missing binary.
  EXPECT_EQ(glebeward::dolmark_state(R"({"repo":")" + repo + R"(","binary":")" + missing + R"("})"),
            R"({"ok":false,"plugin":{"name":"dolmark","version":"0.1.0"},"repo":")" + repo +
                R"(","binary":{"path":")" + missing + R"(","exists":false,"bytes":0,"modified":""},)"
                R"("measured":{"declaration":{"path":")" + repo + R"(/declaration/declaration.json","error":"absent"},)"
                R"("stack":{"path":")" + repo + R"(/declaration/stack.tf.json","error":"absent"}}})");
}

// With the binary present "ok" is true although both declaration files are absent: it follows the
// binary, not the emission.
TEST(GlebewardRun, StateOfABuiltBinary) {
  Declarer d(FakeProgram{});
  // 2026-01-02T03:04:05Z
  struct utimbuf times {1767323045, 1767323045};
  // The time is set after the Declarer has written the program, since a later write would replace
  // it. A fixed time lets the whole answer be compared as one string.
  ASSERT_EQ(::utime(d.kestro.c_str(), &times), 0);
  // Read from the disk, so the test does not depend on how large the fake program happens to be.
  const auto bytes = std::to_string(fs::file_size(d.kestro));
  EXPECT_EQ(glebeward::dolmark_state(d.config()),
            R"({"ok":true,"plugin":{"name":"dolmark","version":"0.1.0"},"repo":")" + d.repo +
                R"(","binary":{"path":")" + d.kestro + R"(","exists":true,"bytes":)" + bytes +
                R"(,"modified":"2026-01-02T03:04:05Z"},"measured":{"declaration":{"path":")" + d.repo +
                R"(/declaration/declaration.json","error":"absent"},"stack":{"path":")" + d.repo +
                R"(/declaration/stack.tf.json","error":"absent"}}})");
  // The state examines the binary as a file and must not run it.
  EXPECT_TRUE(d.bin.calls("kestro").empty());
  // A path that is not there gives the neutral values 0 and "" instead of an error.
  EXPECT_EQ(glebeward::size(d.repo + "/nothing"), 0u);
  EXPECT_EQ(glebeward::modified(d.repo + "/nothing"), "");
}

// Adopt is a chain of two runs, and emit follows only when "write" is true and adopt exited with
// 0. Each case sets both exits and checks the answer and the exact runs.
TEST(GlebewardRun, AdoptThenEmit) {
  struct Case {
    std::string args;
    // The second exit matters only when emit is reached; in the case with exits 3 and 0 the 0 is
    // never used.
    int adopt_exit, emit_exit;
    std::string answer;
    std::vector<std::vector<std::string>> calls;  // spec path as @SPEC@
  };
  const std::string adopt0 = R"("adopt":{"exit":0,"ms":0,"stdout":"adopted","stderr":""})";
  // In these answers "wrote" repeats whether writing was asked for, not whether it worked: it
  // stays true when adopt exits with 3. "emit" is null when that step was skipped, and "ok" needs
  // a 0 from each step that ran, so exits 0 and 2 give false. As with run, the string "true" does
  // not count as permission, and adopt then runs without --write.
  const Case cases[] = {
      {R"({"family":"demo-stage"})", 0, 0,
       R"({"ok":true,"family":"demo-stage","wrote":false,)" + adopt0 + R"(,"emit":null})",
       {{"adopt", "--cf-family", "demo-stage", "--spec", "@SPEC@"}}},
      {R"({"family":"demo-stage","write":"true"})", 0, 0,
       R"({"ok":true,"family":"demo-stage","wrote":false,)" + adopt0 + R"(,"emit":null})",
       {{"adopt", "--cf-family", "demo-stage", "--spec", "@SPEC@"}}},
      {R"({"family":"edge","write":true})", 3, 0,
       R"({"ok":false,"family":"edge","wrote":true,"adopt":{"exit":3,"ms":0,"stdout":"adopted","stderr":""},"emit":null})",
       {{"adopt", "--cf-family", "edge", "--spec", "@SPEC@", "--write"}}},
      {R"({"family":"edge","write":true})", 0, 0,
       R"({"ok":true,"family":"edge","wrote":true,)" + adopt0 +
           R"(,"emit":{"exit":0,"ms":0,"stdout":"emitted","stderr":""}})",
       {{"adopt", "--cf-family", "edge", "--spec", "@SPEC@", "--write"}, {"emit"}}},
      {R"({"family":"edge","write":true})", 0, 2,
       R"({"ok":false,"family":"edge","wrote":true,)" + adopt0 +
           R"(,"emit":{"exit":2,"ms":0,"stdout":"emitted","stderr":""}})",
       {{"adopt", "--cf-family", "edge", "--spec", "@SPEC@", "--write"}, {"emit"}}},
      {R"({"family":""})", 0, 0, R"({"ok":false,"error":"name a family: {\"family\":\"demo-stage\",\"write\":true}"})", {}},
      {R"({"family":["edge"]})", 0, 0, R"({"ok":false,"error":"name a family: {\"family\":\"demo-stage\",\"write\":true}"})", {}},
      // A family the declarer would read as its own flag.
      {R"({"family":"--write"})", 0, 0,
       R"({"ok":false,"error":"a family may not begin with '-': {\"family\":\"demo-stage\",\"write\":true}"})", {}},
  };
  for (const auto& c : cases) {
    // A new program and Declarer for each case give the exits of that case and an empty call log.
    FakeProgram p;
    p.on({"adopt"}, FakeReply().prints("adopted\n").exits(c.adopt_exit));
    p.on({"emit"}, FakeReply().prints("emitted\n").exits(c.emit_exit));
    Declarer d(p);
    EXPECT_EQ(no_ms(glebeward::dolmark_adopt(c.args, d.config())), c.answer) << c.args;
    // The spec path depends on the temporary repository, which exists only now, so the placeholder
    // is replaced in a copy of the constant case.
    auto want = c.calls;
    for (auto& call : want)
      for (auto& a : call)
        if (a == "@SPEC@") a = d.repo + "/declare/spec.json";
    // Comparing the whole list checks the order, adopt before emit, and also that a refused family
    // caused no run.
    EXPECT_EQ(d.calls(), want) << c.args;
  }
}

TEST(GlebewardRun, NeedsPromisesAndTheMethodSwitch) {
  Declarer d(FakeProgram{});
  fs::create_directories(d.repo + "/declaration");
  // Only this one of the two files is written, so the answer below shows a satisfied and an
  // unsatisfied file side by side, each with its own evidence text.
  qy::testing::put(d.repo + "/declaration/stack.tf.json", "{}");
  EXPECT_EQ(glebeward::dispatch("yeb_needs", "", d.config()),
            R"({"ok":true,"plugin":"dolmark","kind":"needs","needs":[)"
            R"({"kind":"need","predicate":"binary.present","subject":")" + d.kestro +
                R"(","satisfied":true,"evidence":"kestro binary exists"},)"
                R"({"kind":"need","predicate":"repo.present","subject":")" + d.repo +
                R"(","satisfied":true,"evidence":"repository directory exists"},)"
                R"({"kind":"need","predicate":"file.present","subject":")" + d.repo +
                R"(/declaration/declaration.json","satisfied":false,"evidence":"run dolmark_run emit to write declaration.json"},)"
                R"({"kind":"need","predicate":"file.present","subject":")" + d.repo +
                R"(/declaration/stack.tf.json","satisfied":true,"evidence":"stack emission exists"}]})");
  // Built from the kit's own home directory, so the expected default matches on whatever account
  // runs the test.
  const std::string home_repo = (fs::path(qy::plugin::kit::home_dir()) / "projects/dazu").string();
  // A directory where the binary should be is no regular file.
  EXPECT_NE(glebeward::json_needs(R"({"binary":")" + d.repo + R"("})")
                .find(R"("satisfied":false,"evidence":"build with deploy/bin/dolmark build")"),
            std::string::npos);
  // Text that is no JSON is treated like a configuration without keys, and the defaults apply.
  const std::string defaults = glebeward::json_needs("not json");
  // Only the subject is checked, because whether the default binary exists depends on the machine.
  EXPECT_NE(defaults.find(R"("subject":"/mnt/data3/kestro-target/release/kestro")"), std::string::npos) << defaults;
  // This expects "satisfied" to be false, so it holds only where the home directory has no
  // projects/dazu.
  EXPECT_NE(defaults.find(R"("subject":")" + home_repo + R"(","satisfied":false,"evidence":"configured repo is absent"})"),
            std::string::npos)
      << defaults;

  // The promises are listed per subcommand, not per method: dolmark_run appears once for plan and
  // once for verify. Only adopt is marked as requiring "write".
  EXPECT_EQ(glebeward::dispatch("yeb_promises", "{}", "{}"),
            R"({"ok":true,"plugin":"dolmark","kind":"promises","promises":[)"
            R"({"kind":"promise","predicate":"dolmark.declaration.measure","subject":"dolmark","operation":"dolmark_state","requires_write":false,"satisfied":true},)"
            R"({"kind":"promise","predicate":"dolmark.declaration.tile","subject":"dolmark","operation":"dolmark_tile","requires_write":false,"satisfied":true},)"
            R"({"kind":"promise","predicate":"dolmark.declaration.plan","subject":"dolmark","operation":"dolmark_run","requires_write":false,"satisfied":true},)"
            R"({"kind":"promise","predicate":"dolmark.declaration.verify","subject":"dolmark","operation":"dolmark_run","requires_write":false,"satisfied":true},)"
            R"({"kind":"promise","predicate":"dolmark.declaration.adopt","subject":"dolmark","operation":"dolmark_adopt","requires_write":true,"satisfied":true}]})");

  const std::string list = "dolmark_state, dolmark_tile, dolmark_run, dolmark_adopt, yeb_needs, yeb_promises, yeb_probe";
  // Near misses of real names: another case, a trailing space, a bare prefix and nothing at all.
  // None is trimmed or completed, and each is quoted back unchanged.
  for (const char* m : {"Dolmark_state", "dolmark_run ", "dolmark", ""})
    EXPECT_EQ(glebeward::dispatch(m, "{}", d.config()),
              std::string(R"({"ok":false,"error":"the dolmark plugin keeps no ')") + m + "': try " + list + "\"}");
  // The first 46 characters end just after the key "ran"; what follows holds the run time, which
  // changes from run to run.
  EXPECT_EQ(glebeward::dispatch("dolmark_run", R"({"subcommand":"plan"})", d.config()).substr(0, 46),
            R"({"ok":true,"subcommand":"plan","args":[],"ran")");
  EXPECT_EQ(glebeward::dispatch("yeb_probe", "{}", "{}"),
            R"({"ok":false,"error":"name a target plugin, e.g. {\"target\":\"wrangler\"}"})");
}

TEST(GlebewardRun, DefaultsOfTheConfiguration) {
  qy::testing::ScopedEnv env;
  // HOME is set before the first call because the default repository is built from it, which makes
  // the expected path a fixed one.
  env.set("HOME", "/srv/h");
  // No keys, empty text, JSON that is no object, an empty string, a number, null and an object:
  // each of these falls back to the default instead of failing.
  for (const char* config : {"{}", "", "[1]", R"({"repo":"","binary":3})", R"({"repo":null,"binary":{}})"}) {
    EXPECT_EQ(glebeward::repo(config), "/srv/h/projects/dazu") << config;
    EXPECT_EQ(glebeward::binary(config), "/mnt/data3/kestro-target/release/kestro") << config;
  }
  // A nonempty string is taken as it stands. Each key works alone, and neither path has to exist
  // for its value to be returned.
  EXPECT_EQ(glebeward::repo(R"({"repo":"/r"})"), "/r");
  EXPECT_EQ(glebeward::binary(R"({"binary":"/b/k"})"), "/b/k");
}

}  // namespace
