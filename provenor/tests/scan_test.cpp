/*
 * Checks the source scanner at three levels: the findings for single lines, the rule table itself,
 * and the JSON answer. The line cases go through hits(), which reduces each finding of scan() to a
 * Hit that can be compared as a whole. The JSON cases call scan_json and compare its dumped text,
 * so member names and their order are fixed too. The order of kScanRules matters beyond its own
 * test, since findings on one line come out in that order.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "provenor/scan.hpp"

namespace qy::provenor {
namespace {

// Leaves out severity and detail, which the table and JSON tests cover.
struct Hit {
  std::string rule;
  std::uint64_t line;
  std::string text;
  bool operator==(const Hit&) const = default;
};

std::vector<Hit> hits(const std::string& source) {
  std::vector<Hit> out;
  for (const auto& f : scan(source)) out.push_back({std::string(f.rule), f.line, f.text});
  return out;
}

// The unit is a string, not a char, so that a character of several bytes can be repeated whole.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ProvenorScan, ExampleLines) {
  // Six characters of "sorry " plus 194 make 200, which is cut to 160 (6 + 154) and an ellipsis.
  // The next line has exactly 160 and stays as it is.
  const std::string line200 = "sorry " + repeat("x", 194);
  const std::string line160 = "sorry " + repeat("y", 154);
  const std::string cut160 = "sorry " + repeat("x", 154) + "\u2026";
  // The limit counts characters after trimming, not bytes: each lambda takes two bytes, yet 154 of
  // them are kept, as with the x's.
  const std::string greek = "  sorry " + repeat("\u03bb", 200);
  const std::string greek_cut = "sorry " + repeat("\u03bb", 154) + "\u2026";
  struct Case {
    std::string source;
    std::vector<Hit> expected;
  };
  // A word rule needs a non-identifier character or the line's edge on both sides. Letters,
  // digits, _, ' and ! join a word, non-ASCII letters and digits too, while a dot does not, so
  // "Foo.sorry" is found. Other patterns match anywhere, so "#evaluate" hits the #eval rule.
  // Comments and strings are scanned like code. A rule reports once per line however often it
  // matches, and "sorry axiom" lists axiom first because its rule comes first. Trimming also
  // removes U+3000 and U+00A0.
  const std::vector<Case> cases = {
      {"", {}},
      {"theorem t : 1 = 1 := by sorry", {{"sorry", 1, "theorem t : 1 = 1 := by sorry"}}},
      {"  exact sorry  -- and sorry again", {{"sorry", 1, "exact sorry  -- and sorry again"}}},
      {"-- no sorry here", {{"sorry", 1, "-- no sorry here"}}},
      {"/- sorry -/ def s := \"sorry\"", {{"sorry", 1, "/- sorry -/ def s := \"sorry\""}}},
      {"sorryAx", {}},
      {"admitted", {}},
      {"axioms", {}},
      {"unsafeCast", {}},
      {"opaque_def", {}},
      {"partial_fixpoint", {}},
      {"sorry'", {}},
      {"get!sorry", {}},
      {"x\u03bbsorry", {}},
      {"sorry\u0663", {}},
      {"Foo.sorry", {{"sorry", 1, "Foo.sorry"}}},
      {"(sorry)", {{"sorry", 1, "(sorry)"}}},
      {"sorry,", {{"sorry", 1, "sorry,"}}},
      {"exact sorry", {{"sorry", 1, "exact sorry"}}},
      {"sorryAx sorry", {{"sorry", 1, "sorryAx sorry"}}},
      {"builtin_initialize foo", {}},
      {"initialize do", {{"initialize", 1, "initialize do"}}},
      {"axiom ax : False -- sorry", {{"axiom", 1, "axiom ax : False -- sorry"}, {"sorry", 1, "axiom ax : False -- sorry"}}},
      {"sorry axiom", {{"axiom", 1, "sorry axiom"}, {"sorry", 1, "sorry axiom"}}},
      {"@[extern \"c_f\"] opaque f : Nat",
       {{"extern-attr", 1, "@[extern \"c_f\"] opaque f : Nat"}, {"opaque", 1, "@[extern \"c_f\"] opaque f : Nat"}}},
      {"@[implemented_by fImpl] def f := 1", {{"implemented-by", 1, "@[implemented_by fImpl] def f := 1"}}},
      {"@[export lean_f] def f := 1", {{"export-attr", 1, "@[export lean_f] def f := 1"}}},
      {"@[csimp] theorem e : f = g := rfl", {{"csimp-lemma", 1, "@[csimp] theorem e : f = g := rfl"}}},
      {"unsafe def u := 1", {{"unsafe", 1, "unsafe def u := 1"}}},
      {"by admit", {{"admit", 1, "by admit"}}},
      {"by native_decide", {{"native-decide", 1, "by native_decide"}}},
      {"partial def loop", {{"partial-def", 1, "partial def loop"}}},
      {"open IO.FS in", {{"fs-io", 1, "open IO.FS in"}}},
      {"IO.FileSystem", {}},
      {"IO.Process.spawn", {{"process-io", 1, "IO.Process.spawn"}}},
      {"#evaluate", {{"eval-command", 1, "#evaluate"}}},
      {"macro_rules | `(x) => `(y)", {{"macro-rules", 1, "macro_rules | `(x) => `(y)"}}},
      {"#compile Foo", {{"compile-command", 1, "#compile Foo"}}},
      {"sorry sorry sorry", {{"sorry", 1, "sorry sorry sorry"}}},
      {line200, {{"sorry", 1, cut160}}},
      {line160, {{"sorry", 1, line160}}},
      {greek, {{"sorry", 1, greek_cut}}},
      {"a\r\nsorry\r\n", {{"sorry", 2, "sorry"}}},
      {"\n\nsorry", {{"sorry", 3, "sorry"}}},
      {"sorry\n", {{"sorry", 1, "sorry"}}},
      {"\u3000sorry\u00a0", {{"sorry", 1, "sorry"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits(c.source), c.expected) << c.source;
}

TEST(ProvenorScan, RuleTable) {
  // Pattern, match and rule of each row in table order.
  const std::vector<std::tuple<std::string, bool, std::string, std::string>> expected = {
      {"@[extern", false, "extern-attr", "high"},       {"@[implemented_by", false, "implemented-by", "high"},
      {"@[export", false, "export-attr", "medium"},     {"@[csimp", false, "csimp-lemma", "medium"},
      {"unsafe", true, "unsafe", "high"},               {"axiom", true, "axiom", "high"},
      {"opaque", true, "opaque", "medium"},             {"sorry", true, "sorry", "high"},
      {"admit", true, "admit", "high"},                 {"native_decide", true, "native-decide", "high"},
      {"partial", true, "partial-def", "medium"},       {"initialize", true, "initialize", "high"},
      {"IO.Process", false, "process-io", "high"},      {"IO.FS", false, "fs-io", "medium"},
      {"#eval", false, "eval-command", "info"},         {"macro_rules", false, "macro-rules", "info"},
      {"#compile", false, "compile-command", "info"},
  };
  // An assertion, not an expectation: the loop below indexes both tables by the same i.
  ASSERT_EQ(kScanRules.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = kScanRules[i];
    EXPECT_EQ(std::tuple(std::string(r.pattern), r.word, std::string(r.rule), std::string(r.severity)), expected[i]);
  }
  EXPECT_EQ(kScanRules[5].detail,
            "an `axiom` is assumed, not proved \u2014 the olean admits it and the scanner reports it as a dependency");
}

TEST(ProvenorScan, Answers) {
  // nlohmann::json keeps object keys sorted by default, so the dump is stable enough to compare as
  // text. All three severities are present even at zero.
  EXPECT_EQ(scan_json("").dump(),
            R"({"action":"scan","bytes":0,"counts":{"high":0,"info":0,"medium":0},"findings":[],"lines":0,"ok":true})");
  EXPECT_EQ(scan_json("a\r\nsorry\r\n").dump(),
            R"({"action":"scan","bytes":10,"counts":{"high":1,"info":0,"medium":0},"findings":[{"detail":)"
            R"("`sorry` closes the goal with an admitted term — the declaration compiles and proves nothing",)"
            R"("line":2,"rule":"sorry","severity":"high","text":"sorry"}],"lines":2,"ok":true})");
  auto j = scan_json("\n\nsorry\n#eval 1\nopaque o : Nat\n  \n");
  EXPECT_EQ(j["lines"], 3);
  EXPECT_EQ(j["counts"].dump(), R"({"high":1,"info":1,"medium":1})");
}

}  // namespace
}  // namespace qy::provenor
