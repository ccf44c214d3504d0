// The embedded summary script run by python3 over the fixture declaration
// files, the absent ones, and files of a shape it does not read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugins/glebeward/glebeward.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using qy::testing::put;
using qy::testing::ScopedEnv;
using qy::testing::TempDir;

// A temporary repo whose declaration directory exists but starts empty, so a file that a test does
// not add is absent to the script. path is initialised from dir, so dir has to stay declared
// first.
struct Repo {
  TempDir dir;
  std::string path = dir.path().string();
  Repo() { fs::create_directories(dir.path() / "declaration"); }
  void fixture(const char* name) {
    fs::copy_file(fs::path(GLEBEWARD_FIXTURES) / "declaration" / name, dir.path() / "declaration" / name);
  }
  void write(const char* name, std::string_view text) { put(dir.path() / "declaration" / name, text); }
  // The path goes into the JSON as it is, which relies on the temporary path holding no quote or
  // backslash.
  std::string config() const { return R"({"repo":")" + path + R"("})"; }
  std::string summary() const { return glebeward::summary_json(glebeward::summarize(config())); }
};

// Compares the whole text, so the order of members and the compact writing are pinned along with
// the values. The two bytes values follow the size of the fixture files and change with any edit
// to them; resources 6 equals the sum of the type counts, 2 + 3 + 1.
TEST(GlebewardSummary, TheFixtureEmission) {
  Repo r;
  r.fixture("declaration.json");
  r.fixture("stack.tf.json");
  EXPECT_EQ(r.summary(),
            R"({"declaration":{"path":")" + r.path + R"(/declaration/declaration.json","bytes":565,)"
            R"("generatedAt":"2026-12-30T10:11:12Z","complete":true,)"
            R"("sources":{"spec":"declare/spec.json","live":"cloudflare-api"},"machines":["hearth",null],)"
            R"("units":3,"berths":0,"allocations":2,"cloudflareLive":{"workers":4,"zones":["example.test"]},)"
            R"("roster":[{"name":"pastebin-edge","family":"edge","account":0},)"
            R"({"name":"demo-stage-1","family":"demo-stage","account":1},)"
            R"({"name":"<orphan & \"it's\">","family":null,"account":null}]},)"
            R"("stack":{"path":")" + r.path + R"(/declaration/stack.tf.json","bytes":230,"resources":6,)"
            R"("types":{"cloudflare_worker_script":2,"cloudflare_worker_route":3,"cloudflare_record":1}}})");
}

TEST(GlebewardSummary, MissingMembersAndUnreadableFiles) {
  struct Case {
    std::string declaration;  // "" leaves the file absent
    std::string stack;
    std::string want;  // @D@ and @S@ stand for the two paths
  };
  // Empty values read like absent members: sources 0 comes out as {}, units null as 0 and resource
  // null as no types, while generatedAt and complete stay null. bytes is the length of the text,
  // 15 for {"resource":{}}. In the last row each file carries its own error, so one that cannot be
  // parsed does not hide the other.
  const Case cases[] = {
      {"", "", R"({"declaration":{"path":"@D@","error":"absent"},"stack":{"path":"@S@","error":"absent"}})"},
      {R"({"sources":0,"machines":[],"units":null,"cloudflareDeclared":[]})", R"({"resource":{}})",
       R"({"declaration":{"path":"@D@","bytes":64,"generatedAt":null,"complete":null,"sources":{},"machines":[],)"
       R"("units":0,"berths":0,"allocations":0,"cloudflareLive":null,"roster":[]},)"
       R"("stack":{"path":"@S@","bytes":15,"resources":0,"types":{}}})"},
      {"{}", "{\"resource\":null}",
       R"({"declaration":{"path":"@D@","bytes":2,"generatedAt":null,"complete":null,"sources":{},"machines":[],)"
       R"("units":0,"berths":0,"allocations":0,"cloudflareLive":null,"roster":[]},)"
       R"("stack":{"path":"@S@","bytes":17,"resources":0,"types":{}}})"},
      {"{broken", R"({"x":NaN})",
       R"x({"declaration":{"path":"@D@","error":"Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},)x"
       R"("stack":{"path":"@S@","error":"not JSON: NaN"}})"},
  };
  for (const auto& c : cases) {
    Repo r;
    if (!c.declaration.empty()) r.write("declaration.json", c.declaration);
    if (!c.stack.empty()) r.write("stack.tf.json", c.stack);
    std::string want = c.want;
    // Each want holds each mark once. A row without one would make replace throw, since find would
    // return npos.
    want.replace(want.find("@D@"), 3, r.path + "/declaration/declaration.json");
    want.replace(want.find("@S@"), 3, r.path + "/declaration/stack.tf.json");
    EXPECT_EQ(r.summary(), want) << c.declaration << " / " << c.stack;
  }
}

// Valid JSON of an unexpected shape makes the script raise, and then the whole summary is one
// error value, unlike the per-file errors for absent or broken files.
TEST(GlebewardSummary, ShapesTheScriptDoesNotReadFailIt) {
  struct Case {
    std::string declaration, stack;
    std::string last_line;  // python3's error, the last line of its text
  };
  const Case cases[] = {
      {"[1,2]", "{}", "AttributeError: 'list' object has no attribute 'get'"},
      {R"({"machines":["hearth"]})", "{}", "AttributeError: 'str' object has no attribute 'get'"},
      {R"({"cloudflareDeclared":[3]})", "{}", "AttributeError: 'int' object has no attribute 'get'"},
      {"{}", R"({"resource":{"cloudflare_record":5}})", "TypeError: object of type 'int' has no len()"},
  };
  for (const auto& c : cases) {
    Repo r;
    r.write("declaration.json", c.declaration);
    r.write("stack.tf.json", c.stack);
    auto s = glebeward::summarize(r.config());
    ASSERT_TRUE(s.is_error()) << c.declaration;
    const std::string& text = s.text();
    // Only the start and the last line of the traceback are compared; the lines between them are
    // left open.
    EXPECT_EQ(text.substr(0, 19), "python3: Traceback ") << text;
    // A text that ended in a newline would give an empty last line here, so this also checks that
    // the end was trimmed.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.last_line) << text;
    // Written inside the state answer as {"error":...}.
    EXPECT_EQ(glebeward::summary_json(s).substr(0, 29), R"({"error":"python3: Traceback )");
  }
}

TEST(GlebewardSummary, WithoutPython3) {
  Repo r;
  TempDir empty;
  ScopedEnv env;
  // PATH names an empty directory instead of being unset, because a program lookup can fall back
  // to a default path when PATH is unset.
  env.set("PATH", empty.path().string());
  EXPECT_EQ(r.summary(), R"x({"error":"python3: No such file or directory (os error 2)"})x");
  // The state still answers; `date` is not found either.
  const std::string state = glebeward::dolmark_state(r.config());
  // The second closing brace pins measured as the last member of the object around it.
  EXPECT_NE(state.find(R"x("measured":{"error":"python3: No such file or directory (os error 2)"}})x"), std::string::npos)
      << state;
}

// A byte for byte comparison, so an embedded copy that is stale or altered by the build fails
// here.
TEST(GlebewardSummary, TheScriptIsTheSourceFile) {
  EXPECT_EQ(glebeward::summary_script(), qy::testing::slurp(fs::path(QL_SOURCE_DIR) / "plugins/glebeward/summary.py"));
}

}  // namespace
