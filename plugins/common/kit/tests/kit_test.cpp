/*
 * Pins the shared plugin helpers from the outside: text trimming, config lookup and JSON answers,
 * then child processes with their deadlines and output limits, then the yeb calls built on those.
 * The text cases are tables of input and expected output. The process cases put scripted programs
 * in a FakeBin and run them as children, so time limits and captured streams are exercised for
 * real. A program looked up by name needs the FakeBin directory put on PATH through ScopedEnv
 * before the call, while one run by its full path does not.
 */
#include "plugins/common/kit/kit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace {

namespace kit = qy::plugin::kit;
using qy::testing::FakeBin;
using qy::testing::FakeProgram;
using qy::testing::FakeReply;
using qy::testing::ScopedEnv;

// A final newline does not count as an extra line, and "\r\n" loses its carriage return, but a
// lone "\r" at the end of the text stays. Blank lines do count: the last 2 lines of "a\n\nb" are
// the empty one and "b".
TEST(KitText, TailKeepsTheLastLines) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "l" + std::to_string(i) + "\n";
  std::string last60;
  // The last 60 of 100 lines start at 100 - 60 + 1 = 41. The separator goes in front of the later
  // lines, so the expected text has no newline at its end although the input has one.
  for (int i = 41; i <= 100; ++i) last60 += (i > 41 ? "\n" : "") + ("l" + std::to_string(i));
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"one\r\ntwo\n", 5, "one\ntwo"},
      {"", 3, ""},
      {"a\n\nb", 2, "\nb"},
      {"a\nb\nc", 1, "c"},
      {"only\r", 1, "only\r"},
      {"x\n", 0, ""},
      {hundred, 60, last60},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::tail(c.in, c.n), c.out) << c.in.substr(0, 20);
}

// An empty string, a non-string, a non-object and unparseable text give the default, while spaces
// in a real value are kept. With a repeated key the first one decides, so a leading null hides the
// "/second" after it.
TEST(KitText, ConfigStringTakesOnlyNonEmptyStrings) {
  struct Case {
    std::string config;
    std::string out;
  };
  const Case cases[] = {
      {R"({"repo":"/r"})", "/r"},
      {R"({"repo":" /r "})", " /r "},
      {R"({"repo":""})", "dflt"},
      {R"({"repo":5})", "dflt"},
      {R"({"repo":null,"repo":"/second"})", "dflt"},
      {"not json", "dflt"},
      {R"(["repo","/r"])", "dflt"},
      {"", "dflt"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::config_string(c.config, "repo", "dflt"), c.out) << c.config;
}

TEST(KitText, RanJsonCutsEachStreamToItsLines) {
  kit::Ran r;
  r.exit = -1;
  // 2 to the 70th does not fit in 64 bits, so the number below comes out right only if the
  // milliseconds are printed at their full 128-bit width.
  r.ms = static_cast<unsigned __int128>(1) << 70;
  r.out = "a\nb\nc\n";
  r.err = "e1\r\ne2 \"q\"\n";
  // The two limits are separate: 2 lines of stdout leave b and c, 1 line of stderr leaves e2.
  EXPECT_EQ(r.json(2, 1), R"({"exit":-1,"ms":1180591620717411303424,"stdout":"b\nc","stderr":"e2 \"q\""})");
  kit::Ran zero;
  EXPECT_EQ(zero.json(60, 30), R"({"exit":0,"ms":0,"stdout":"","stderr":""})");
}

TEST(KitText, AnswerPtrRemovesNulsAndJsonErrorQuotes) {
  // The explicit length of 10 carries the NUL into the string; built from the bare literal, it
  // would end after the colon.
  char* p = kit::answer_ptr(std::string("{\"a\":\0\"b\"}", 10));
  EXPECT_STREQ(p, "{\"a\":\"b\"}");
  // The answer belongs to the caller and is released with std::free, so it must come from malloc's
  // family and not from new.
  std::free(p);
  EXPECT_EQ(kit::json_error("bad \"x\"\n"), R"({"ok":false,"error":"bad \"x\"\n"})");
  EXPECT_EQ(kit::read(nullptr), "");
  // The literal is split because "b" is a hex digit and would be taken into the \xff escape. The
  // invalid byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(kit::read("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

// The override counts when it is a JSON string of whole seconds; 5 and 86400 are taken, while 0,
// 86401, a sign, a unit or a bare number leaves the default. A probe keeps its 10 s even when 500
// is asked for.
TEST(KitRuns, DeadlinesAndTheirOverride) {
  using std::chrono::seconds;
  struct Case {
    kit::Wait wait;
    std::string config;
    seconds out;
  };
  const Case cases[] = {
      {kit::Wait::probe, "{}", seconds(10)},
      {kit::Wait::call, "{}", seconds(60)},
      {kit::Wait::vcs, "{}", seconds(900)},
      {kit::Wait::build, "{}", seconds(1800)},
      {kit::Wait::stream, "{}", seconds(60)},
      {kit::Wait::build, R"({"child_timeout_secs":"5"})", seconds(5)},
      {kit::Wait::call, R"({"child_timeout_secs":"86400"})", seconds(86400)},
      {kit::Wait::probe, R"({"child_timeout_secs":"500"})", seconds(10)},
      {kit::Wait::build, R"({"child_timeout_secs":"0"})", seconds(1800)},
      {kit::Wait::build, R"({"child_timeout_secs":"86401"})", seconds(1800)},
      {kit::Wait::build, R"({"child_timeout_secs":"-5"})", seconds(1800)},
      {kit::Wait::build, R"({"child_timeout_secs":"5s"})", seconds(1800)},
      {kit::Wait::build, R"({"child_timeout_secs":5})", seconds(1800)},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::deadline_for(c.wait, c.config), c.out) << c.config;
}

TEST(KitRuns, APastDeadlineRunEndsWithExitMinusOne) {
  FakeBin bin;
  std::string tool = bin.add("tool", FakeReply().prints_err("working").sleeps(std::chrono::seconds(30)));
  auto start = std::chrono::steady_clock::now();
  auto ran = kit::run_child(qy::proc::Command(tool), std::chrono::seconds(1));
  ASSERT_TRUE(ran) << ran.error();
  // The child would sleep for 30 s, so returning within 10 s shows that the run was cut short and
  // not waited out, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ran->exit, -1);
  // What the child wrote before the deadline is kept, and the note about the time-out follows on a
  // line of its own.
  EXPECT_EQ(ran->err, "working\ntimed out after 1 s");
}

TEST(KitRuns, ParsedOutputOver64MiBFailsAndShownOutputKeepsItsEnd) {
  FakeBin bin;
  // Both streams go just past a limit: stdout by 10 bytes over 64 MiB, stderr by 3 bytes plus
  // "END" over 8 MiB.
  std::string big = bin.add("big", FakeReply().floods((64u << 20) + 10, "y").floods_err((8u << 20) + 3, "e").prints_err("END"));
  auto parsed = kit::run_child(qy::proc::Command(big), std::chrono::seconds(60), kit::Stream::parsed);
  ASSERT_FALSE(parsed);
  // Output meant for parsing fails as a whole when it is too long, since a document with a piece
  // cut off could not be read.
  EXPECT_EQ(parsed.error(), "big output over 64 MiB");
  auto shown = kit::run_child(qy::proc::Command(big), std::chrono::seconds(60));
  ASSERT_TRUE(shown) << shown.error();
  // The same run succeeds when its output is for showing. Stderr held 8 MiB + 6 bytes, so the
  // first 6 are dropped and "END" survives.
  EXPECT_EQ(shown->err.size(), 8u << 20);
  EXPECT_EQ(shown->err.substr(shown->err.size() - 4), "eEND");
  std::string missing = (bin.dir() / "absent").string();
  auto none = kit::run_child(qy::proc::Command(missing), std::chrono::seconds(5));
  // A program that cannot be started is an error, unlike a timed-out run, which is a value with
  // exit -1.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory (os error 2)");
}

TEST(KitYeb, CallYebJsonAnswersAndErrors) {
  FakeBin bin;
  bin.add("yeb", FakeProgram()
                     .on({"invoke", "good"}, FakeReply().prints("{} and other words"))
                     .on({"invoke", "bad"}, FakeReply().prints_err("  no such plugin \n").exits(3))
                     .on({"invoke", "words"}, FakeReply().prints("hello"))
                     .on({"invoke", "slow"}, FakeReply().sleeps(std::chrono::seconds(30))));
  ScopedEnv env;
  bin.prepend_to_path(env);
  auto good = kit::call_yeb_json("good", "yeb_needs");
  ASSERT_TRUE(good) << good.error();
  // Words after the first JSON value are ignored.
  EXPECT_EQ(good->json(), "{}");
  EXPECT_EQ(bin.calls("yeb").at(0).args(), (std::vector<std::string>{"invoke", "good", "yeb_needs", "{}"}));
  EXPECT_EQ(kit::call_yeb_json("bad", "yeb_needs").error(), "yeb invoke bad yeb_needs failed: no such plugin");
  EXPECT_EQ(kit::call_yeb_json("words", "yeb_promises").error(),
            "yeb invoke words yeb_promises returned non-JSON: unparseable");
  EXPECT_EQ(kit::call_yeb_json("slow", "yeb_needs", std::chrono::seconds(1)).error(),
            "yeb invoke slow yeb_needs failed: timed out after 1 s");
  // With an empty directory as the whole PATH, yeb cannot be found. The message then lacks
  // "failed", because no child ran.
  qy::testing::TempDir empty;
  env.set("PATH", empty.path().string());
  EXPECT_EQ(kit::call_yeb_json("good", "yeb_needs").error(),
            "yeb invoke good yeb_needs: No such file or directory (os error 2)");
}

}  // namespace
