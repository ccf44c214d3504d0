// The declared list, the allow rule, the plan from pipelight's inspect and
// its text form.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lumbrel/catalogue.hpp"
#include "lumbrel/tests/support/pipelight.hpp"

namespace {

using namespace std::chrono_literals;
using lumbrel::testing::FakeProgram;
using lumbrel::testing::FakeReply;
using lumbrel::testing::Fixture;
using lumbrel::testing::inspect_args;
using V = std::vector<std::string>;

// The list is read by a line scanner with narrower rules than TOML itself. A name counts when it
// stands directly under a [[pipelines]] header, in double quotes, before any other header.
TEST(LumbrelCatalogue, DeclaredPipelines) {
  struct Case {
    std::string what;
    std::string toml;
    V names;
  };
  // In the row with single quotes, name = 'x' and the unclosed "y are both passed over, and the
  // table stays open across the blank line until "z" is taken. In the last row the value ends at
  // the first double quote, so a\"b yields a and a backslash. Duplicates are kept in file order.
  std::vector<Case> cases = {
      {"nested table's name is not taken",
       "[[pipelines]]\nname = \"build\"\n[[pipelines.steps]]\nname = \"inner\"\n", {"build"}},
      {"name after a nested header", "[[pipelines]]\n[[pipelines.steps]]\nname = \"inner\"\n", {}},
      {"no blanks, several blanks and a comment",
       "[[pipelines]]\nname=\"a\"\n[[pipelines]]\nname   =   \"b\" # c\n", {"a", "b"}},
      {"single quotes and no closing quote leave the table open",
       "[[pipelines]]\nname = 'x'\nname = \"y\n\nname = \"z\"\n", {"z"}},
      {"twice", "[[pipelines]]\nname = \"a\"\n[[pipelines]]\nname = \"a\"\n", {"a", "a"}},
      {"header with a comment; single brackets do not count",
       "[[pipelines]] # one\nname = \"a\"\n[pipelines]\nname = \"b\"\n", {"a"}},
      {"carriage returns and indentation", "  [[pipelines]]\r\n\tname = \"a b\"\r\n", {"a b"}},
      {"outside a table", "name = \"top\"\n[other]\nname = \"o\"\n", {}},
      {"no escapes", "[[pipelines]]\nname = \"a\\\"b\"\n", {"a\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lumbrel::declared_from_text(c.toml), c.names) << c.what;

  qy::testing::TempDir dir;
  // The byte 0xff cannot occur in UTF-8, so the whole file is refused even though its table is
  // otherwise well formed.
  qy::testing::put(dir.path() / "bad.toml", "[[pipelines]]\nname = \"\xff\"\n");
  // declared_pipelines gives an empty list for an unreadable file as well as for an absent one.
  // The reason is available from read_declared, checked below.
  EXPECT_TRUE(lumbrel::declared_pipelines(dir.path() / "bad.toml").empty());
  EXPECT_TRUE(lumbrel::declared_pipelines(dir.path() / "missing.toml").empty());

  // Why nothing is declared, for the start's warning.
  qy::testing::put(dir.path() / "plain.toml", "[pipeline]\nname = \"x\"\n");
  qy::testing::put(dir.path() / "good.toml", "[[pipelines]]\nname = \"a\"\n");
  // An empty problem means that something was declared. The plain.toml row has single brackets,
  // which parse as a table but not as a pipeline.
  const std::pair<const char*, std::string> problems[] = {
      {"bad.toml", "not valid UTF-8"},
      {"missing.toml", "No such file or directory (os error 2)"},
      {"plain.toml", "declares no pipeline (no [[pipelines]] table with a name = \"\u2026\" line)"},
      {"good.toml", ""},
  };
  for (const auto& [file, problem] : problems) EXPECT_EQ(lumbrel::read_declared(dir.path() / file).problem, problem) << file;
}

// A name must be in both lists, so neither setting opens a pipeline alone. The comparison is
// exact, including case.
TEST(LumbrelCatalogue, AllowRule) {
  lumbrel::App app;
  app.allow = {"a", "b"};
  app.declared = {"a", "c"};
  EXPECT_TRUE(app.allowed("a"));
  EXPECT_FALSE(app.allowed("b"));  // allowed but not declared
  EXPECT_FALSE(app.allowed("c"));  // declared but not allowed
  EXPECT_FALSE(app.allowed("A"));
}

TEST(LumbrelCatalogue, PlanTextGolden) {
  nlohmann::json plan = {
      {"count", 2},
      {"steps",
       {{{"commands", {"make", "make test"}}, {"name", "build"}}, {{"commands", {"a\nb"}}, {"name", "ship"}}}}};
  // A command containing a line break is split and each part indented, so "a\nb" takes two lines
  // under ship. Steps are parted by one blank line and the text has no final newline.
  EXPECT_EQ(lumbrel::plan_text(plan),
            "2 steps:\n"
            "\n"
            "1. build\n"
            "    make\n"
            "    make test\n"
            "\n"
            "2. ship\n"
            "    a\n"
            "    b");
  // This plan has no count, a null name and a number among its commands. The heading still says 1,
  // the name becomes a question mark, the number is printed as it is, and the trailing \r\n adds
  // no extra line.
  EXPECT_EQ(lumbrel::plan_text({{"steps", {{{"name", nullptr}, {"commands", {1, "x\r\n"}}}}}}),
            "1 steps:\n\n1. ?\n    1\n    x");
  EXPECT_EQ(lumbrel::plan_text({{"error", "boom"}}), "could not read the plan: boom");
  EXPECT_EQ(lumbrel::plan_text({{"count", 0}, {"steps", nlohmann::json::array()}}), "this pipeline declares no steps");
}

TEST(LumbrelCatalogue, InspectOutcomes) {
  // One character over the limit of 2000, so the cut and its byte count are both exercised.
  std::string long_cmd(2001, 'c');
  // The commands cover the shapes the reader must cope with: a plain string, an object whose text
  // sits at process.io.stdin, an object without that path, and an overlong string. The second step
  // has no name, and its commands are not a list.
  nlohmann::json doc = {
      {"steps",
       {{{"name", "one"},
         {"commands", {"  make  ", {{"process", {{"io", {{"stdin", " echo hi\n"}}}}}}, {{"other", 1}}, long_cmd}}},
        {{"commands", "not a list"}}}}};
  FakeProgram p;
  p.on(inspect_args("ok"), FakeReply().prints(doc.dump()));
  p.on(inspect_args("nosteps"), FakeReply().prints("{\"x\": 1}"));
  p.on(inspect_args("exit3"), FakeReply().prints_err("  it broke  \n").exits(3));
  p.on(inspect_args("killed"), FakeReply().kills_itself(9));
  p.on(inspect_args("notjson"), FakeReply().prints("  hello there \n"));
  p.on(inspect_args("hang"), FakeReply().sleeps(30s));
  Fixture f(p);
  // Short enough for the sleeping reply to time out quickly. The value also appears in the error
  // text, as 0.3 s.
  f.app->inspect_timeout = 300ms;

  // The document carries no count, so the 2 is worked out from its steps.
  auto ok = lumbrel::inspect_plan(*f.app, "ok");
  EXPECT_EQ(ok["count"], 2);
  EXPECT_EQ(ok["steps"][0]["name"], "one");
  EXPECT_EQ(ok["steps"][0]["commands"][0], "make");
  EXPECT_EQ(ok["steps"][0]["commands"][1], "echo hi");
  // An object with no usable text becomes "" instead of being dropped, which keeps the later
  // commands at their positions.
  EXPECT_EQ(ok["steps"][0]["commands"][2], "");
  EXPECT_EQ(ok["steps"][0]["commands"][3], std::string(2000, 'c') + "\n\u2026 1 bytes cut");
  // A malformed step is still listed, with no commands and a null name, so the step numbers agree
  // with the document.
  EXPECT_EQ(ok["steps"][1], (nlohmann::json{{"commands", nlohmann::json::array()}, {"name", nullptr}}));

  // JSON without steps is an empty plan, not an error.
  EXPECT_EQ(lumbrel::inspect_plan(*f.app, "nosteps"), (nlohmann::json{{"count", 0}, {"steps", nlohmann::json::array()}}));
  EXPECT_EQ(lumbrel::inspect_plan(*f.app, "exit3")["error"], "pipelight inspect exited Some(3): it broke");
  // A child ended by a signal has no exit code, hence None. It wrote nothing to stderr, so nothing
  // follows the colon.
  EXPECT_EQ(lumbrel::inspect_plan(*f.app, "killed")["error"], "pipelight inspect exited None: ");
  EXPECT_EQ(lumbrel::inspect_plan(*f.app, "notjson")["error"], "inspect --json did not parse: hello there");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lumbrel::inspect_plan(*f.app, "hang")["error"], "pipelight inspect exited None: timed out after 0.3 s");
  // The bound is far below the 30 s sleep, so passing it shows that the child was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Under a long limit the killed child gives the same error as before, which shows that the
  // result does not come from the timeout.
  f.app->inspect_timeout = 120s;
  EXPECT_EQ(lumbrel::inspect_plan(*f.app, "killed")["error"], "pipelight inspect exited None: ");

  auto calls = f.pipelight.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].args(), (V{"inspect", "ok", "--json"}));
  EXPECT_EQ(calls[0].cwd, f.root.path().string());
  // The child gets an empty stdin, so a read there ends at once instead of waiting.
  EXPECT_EQ(calls[0].stdin_bytes, std::optional<std::string>(""));

  // If the program cannot be started there is no exit status to report, so the error has a form of
  // its own with the system's reason.
  f.app->pipelight_bin = (f.root.path() / "missing").string();
  EXPECT_EQ(lumbrel::inspect_plan(*f.app, "ok")["error"],
            "could not run pipelight inspect: No such file or directory (os error 2)");
}

}  // namespace
