#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provenor/disassemble.hpp"
#include "provenor/inspect_lean.hpp"
#include "provenor/tests/lean_standin.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace qy::provenor {
namespace {

using namespace std::chrono_literals;
using testing::kBuildArgs;
using testing::LeanStandin;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProvenorListing, Lines) {
  struct Case {
    std::string listing;
    std::vector<Declaration> expected;
  };
  const Declaration f{"def", "Post.f", "safe", "-", "Nat"};
  // A row needs five tab-separated fields: four are dropped, and anything after the fifth is
  // ignored. Lines starting with # are skipped, as are rows whose fields are all empty, yet a
  // single filled field is enough to keep a row. Leading blanks stay part of the kind, while a
  // carriage return at the end is removed.
  const std::vector<Case> cases = {
      {"", {}},
      {"# declarations 0\n", {}},
      {"def\tPost.f\tsafe\t-\tNat\n# declarations 1\n", {f}},
      {"#def\tPost.f\tsafe\t-\tNat\n", {}},
      {"\n   \n\t\t\t\t\n", {}},
      {"def\tPost.f\tsafe\t-\n", {}},
      {"def\tPost.f\tsafe\t-\tNat\textra\n", {f}},
      {"def\tPost.f\tsafe\t-\tNat\t\n", {f}},
      {"  def\tPost.f\tsafe\t-\tNat\n", {{"  def", "Post.f", "safe", "-", "Nat"}}},
      {"def\tPost.f\tsafe\t-\tNat\r\nopaque\tPost.o\tunsafe\tc_o\tNat → Nat\r\n",
       {f, {"opaque", "Post.o", "unsafe", "c_o", "Nat → Nat"}}},
      {"def\tPost.f\tsafe\t-\tNat", {f}},
      {"def\tPost.f\tsafe\t-\tNat\n\n", {f}},
      {"\t\t\t\t\n", {}},
      {"\t\tx\t\t\n", {{"", "", "x", "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listing(c.listing), c.expected) << c.listing;
}

TEST(ProvenorListing, CountsAndAnswerOrder) {
  EXPECT_EQ(counts_json({}).dump(), "{}");
  std::vector<Declaration> ds = {{"def", "a", "safe", "-", "Nat"},
                                 {"theorem", "t", "-", "-", "1 = 1"},
                                 {"def", "b", "partial", "-", "Nat"},
                                 {"  def", "c", "safe", "-", "Nat"}};
  // Kinds are counted by their exact text, so "  def" is separate from "def", and it sorts first
  // because a space comes before letters.
  EXPECT_EQ(counts_json(ds).dump(), R"({"  def":1,"def":2,"theorem":1})");
  Build b;
  b.dir = "/w/out/k";
  b.ok = true;
  b.olean_bytes = 5;
  b.millis = 12;
  EXPECT_EQ(disassemble_json(b, {ds[1]}).dump(),
            R"({"action":"disassemble","cached":false,"counts":{"theorem":1},"declarations":[{"extern_":"-",)"
            R"("kind":"theorem","name":"t","safety":"-","type":"1 = 1"}],"diagnostics":[],"lean":"/w/out/k",)"
            R"("millis":12,"module":"Post","ok":true,"olean_bytes":5})");
}

TEST(ProvenorInspect, ProgramKeepsItsPinnedLines) {
  const std::string text(kInspectLean);
  std::size_t lines = 0;
  // The comparison adds 1 for a newline and 0 otherwise.
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 58u);
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> pinned = {
      "import Lean.Compiler.ExternAttr\nopen Lean\n",
      R"(IO.eprintln "usage: inspect <Module>"; return 2)",
      "  | .defnInfo _ => \"def\"\n",
      "  | .thmInfo _ => \"theorem\"\n",
      "  | .opaqueInfo _ => \"opaque\"\n",
      "  | .axiomInfo _ => \"axiom\"\n",
      "  | .quotInfo _ => \"quot\"\n",
      "  | .inductInfo _ => \"inductive\"\n",
      "  | .ctorInfo _ => \"ctor\"\n",
      "  | .recInfo _ => \"recursor\"\n",
      "  | .safe => \"safe\"\n",
      "  | .unsafe => \"unsafe\"\n",
      "  | .partial => \"partial\"\n",
      "if o.isUnsafe then \"unsafe\" else \"safe\"",
      "        | _ => \"-\"\n",
      "(s.replace \"\\n\" \" \").replace \"\\t\" \" \"",
      "if t.length > max then t.take max ++ \"…\" else t",
      "| some idx => idx + 1 == nmods",
      "| none => false",
      "(getExternNameFor env `all name).getD \"-\"",
      R"(IO.println s!"{kindText c}\t{name}\t{safety}\t{ext}\t{oneLine (toString c.type) 300}")",
      "  IO.println s!\"# declarations {rows}\"\n  return 0\n",
  };
  // The pinned pieces include the row format and the "# declarations" line that parse_listing
  // depends on, so a change to the program's output shows up here.
  for (const auto& p : pinned) EXPECT_NE(text.find(p), std::string::npos) << p;
}

TEST(ProvenorInspect, WrittenAtEveryStartBesideTheBuilds) {
  qy::testing::TempDir dir;
  qy::testing::FakeBin bin;
  Settings s;
  s.lean = bin.add("lean", LeanStandin().program());
  s.work = dir.path() / "work";
  ASSERT_TRUE(start_app(s));
  const auto file = std::filesystem::canonical(s.work) / "inspect.lean";
  EXPECT_EQ(slurp(file), kInspectLean);
  { std::ofstream(file) << "changed"; }
  // Stands for an earlier build: the second start must restore inspect.lean but leave cached
  // modules alone.
  std::filesystem::create_directories(s.work / "out" / "k");
  { std::ofstream(s.work / "out" / "k" / "Post.olean") << "kept"; }
  ASSERT_TRUE(start_app(s));
  EXPECT_EQ(slurp(file), kInspectLean);
  EXPECT_EQ(slurp(s.work / "out" / "k" / "Post.olean"), "kept");
  // No temporary is left beside it (and the cache and the builds' folder).
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.work)) entries += e.path().filename() != "";
  // The three are inspect.lean, out and builds.
  EXPECT_EQ(entries, 3u);

  // A directory in its place: the start fails with the file's name.
  std::filesystem::remove(file);
  // A folder with something in it cannot be replaced by a file, so writing inspect.lean has to
  // fail.
  std::filesystem::create_directories(file / "sub");
  auto failed = start_app(s);
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's reason after the colon is left open.
  EXPECT_EQ(failed.error().rfind(file.string() + ": ", 0), 0u) << failed.error();
  EXPECT_EQ(bin.calls("lean").size(), 2u);  // no probe after the failure
}

class ProvenorDisassemble : public ::testing::Test {
 protected:
  // Fills the App by hand instead of calling start_app, so no version probe is recorded. It
  // therefore has to do the start's work itself: create out and builds, and write the inspect
  // program that listings run.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "work" / "out");
    std::filesystem::create_directories(dir_.path() / "work" / "builds");
    app_.work = std::filesystem::canonical(dir_.path() / "work");
    app_.build_writable = {bin_.root()};
    app_.version = "v";
    app_.timeout = 5;
    app_.lean_path = {"/opt/mathlib"};
    app_.permits = std::make_shared<Permits>(2);
    app_.keys = std::make_shared<KeyLocks>();
    app_.helper = PROVENOR_PROGRAM;
    ASSERT_TRUE(write_inspect(app_.work));
  }
  void use(const LeanStandin& lean) { app_.lean = bin_.add("lean", lean.program()); }
  // Picks out the listings among the recorded calls: their first argument is --run, which a
  // build's is not.
  std::vector<qy::testing::FakeCall> runs() const {
    std::vector<qy::testing::FakeCall> out;
    for (const auto& c : bin_.calls("lean"))
      if (!c.args().empty() && c.args()[0] == "--run") out.push_back(c);
    return out;
  }
  qy::testing::TempDir dir_;
  qy::testing::FakeBin bin_;
  App app_;
};

TEST_F(ProvenorDisassemble, ListsTheBuiltModuleAndListsAgainWhenCached) {
  use(LeanStandin{.olean = "OLEAN-BYTES"});
  const std::string source = "theorem t : 1 = 1 := rfl\n";
  // The folder name is the key of this exact source, so changing the source text or the way keys
  // are made breaks the test.
  const auto dir = app_.work / "out" / "a7c7f8178cc2b5c3";
  const std::vector<Declaration> listed = {{"def", "Post.f", "safe", "-", "Nat"},
                                           {"theorem", "Post.t", "-", "-", "1 = 1"}};
  auto first = disassemble(app_, source);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->first.ok);
  EXPECT_FALSE(first->first.cached);
  // The length of "OLEAN-BYTES".
  EXPECT_EQ(first->first.olean_bytes, 11u);
  EXPECT_EQ(first->first.diagnostics, (std::vector<Diagnostic>{{1, 0, "warning", "declaration uses 'sorry'"}}));
  EXPECT_EQ(first->second, listed);
  auto second = disassemble(app_, source);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->first.cached);
  EXPECT_EQ(second->first.millis, 0u);
  EXPECT_EQ(second->second, listed);
  EXPECT_EQ(disassemble_json(second->first, second->second)["counts"].dump(), R"({"def":1,"theorem":1})");

  auto r = runs();
  // One build but two listings: the cache spares the compile, not the listing.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].args(), (std::vector<std::string>{"--run", (app_.work / "inspect.lean").string(), "Post"}));
  // Each listing in a folder of its own, holding a copy of the cached module.
  const std::string builds = (app_.work / "builds").string() + "/a7c7f8178cc2b5c3.";
  EXPECT_EQ(r[1].cwd.rfind(builds, 0), 0u) << r[1].cwd;
  EXPECT_NE(r[0].cwd, r[1].cwd);
  // The listing's own folder comes first in LEAN_PATH, so Post is found there before the
  // configured paths are searched.
  EXPECT_EQ(r[1].getenv("LEAN_PATH").value_or(""), r[1].cwd + ":/opt/mathlib");
  // The listing's folder is removed once it is done, while the module in the cache stays.
  EXPECT_FALSE(std::filesystem::exists(r[1].cwd));
  EXPECT_EQ(slurp(dir / "Post.olean"), "OLEAN-BYTES");
}

TEST_F(ProvenorDisassemble, ASourceThatDoesNotCompileIsNotListed) {
  use(LeanStandin{.out = "Post.lean:1:4: error: unexpected token\n", .writes_olean = false, .exit_status = 1});
  // A compile error is a normal result with ok false and diagnostics; the error side is for runs
  // that could not be completed.
  auto got = disassemble(app_, "def");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->first.ok);
  EXPECT_EQ(got->first.diagnostics, (std::vector<Diagnostic>{{1, 4, "error", "unexpected token"}}));
  EXPECT_TRUE(got->second.empty());
  auto j = disassemble_json(got->first, got->second);
  EXPECT_EQ(j["declarations"].dump(), "[]");
  EXPECT_EQ(j["counts"].dump(), "{}");
  EXPECT_EQ(j["action"], "disassemble");
  EXPECT_TRUE(runs().empty());
  for (const auto& c : bin_.calls("lean"))
    for (const auto& a : c.args()) EXPECT_NE(a, "--run");
}

TEST_F(ProvenorDisassemble, AFailedListingKeepsOnlyItsStderrAndTheBuildFigures) {
  use(LeanStandin{.out = "Post.lean:1:0: warning: from the build\n",
                  .olean = "12345",
                  .listing = "def\tPost.f\tsafe\t-\tNat\n",
                  .listing_err = "Post.lean:2:0: error: unknown module prefix 'Post'\n",
                  .listing_sleep = 300ms,
                  .listing_exit = 1});
  // The first pass builds and the second finds the module in the cache. The failed listing must
  // look the same in both: ok turns false although the build succeeded, the build's warning gives
  // way to the listing's stderr, and the valid row on stdout is discarded.
  for (bool cached : {false, true}) {
    auto got = disassemble(app_, "def f := 1");
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->first.ok);
    EXPECT_EQ(got->first.cached, cached);
    EXPECT_EQ(got->first.olean_bytes, 5u);
    // The build's own millis: the 300 ms of the listing are not in it.
    EXPECT_LT(got->first.millis, 300u);
    if (cached) EXPECT_EQ(got->first.millis, 0u);
    EXPECT_EQ(got->first.diagnostics, (std::vector<Diagnostic>{{2, 0, "error", "unknown module prefix 'Post'"}}));
    EXPECT_TRUE(got->second.empty());
  }
  // A failed listing is not remembered, so the second request ran it again.
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(ProvenorDisassemble, AListingPastTheTimeOutIsTheRunnersFailure) {
  app_.timeout = 1;
  use(LeanStandin{.listing_sleep = 5s});
  const auto t0 = std::chrono::steady_clock::now();
  auto got = disassemble(app_, "def f := 1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "timed out after 1s (raise --timeout for a heavier file)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // The build itself succeeded.
  EXPECT_TRUE(std::filesystem::is_regular_file(app_.work / "out" / build_key("def f := 1") / "Post.olean"));
}

}  // namespace
}  // namespace qy::provenor
