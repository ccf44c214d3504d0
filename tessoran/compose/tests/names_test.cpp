// slug, is_composition, the name rules, the quoted form, env_or and the
// back-end list, each as a table with the expected values written out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessoran/compose/backends.hpp"
#include "tessoran/compose/names.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace tessoran::compose;

// Other characters collapse into a single hyphen per run, and outer hyphens are trimmed before the
// result is judged. "-..-" therefore becomes "..", which holds only dots and falls back to
// "composition", while "a..b" and ".hidden" keep their dots because other characters remain.
TEST(ComposeNames, Slug) {
  // The literal for the third word is split before "code" because a hex escape takes in every hex
  // digit that follows, so "\xafc" would be read as one oversized escape.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"My Stack!", "my-stack"},
      {"\xc3\x9c" "n" "\xc3\xaf" "code", "n-code"},  // Ünïcode
      {"---", "composition"},
      {"--Hello World--", "hello-world"},
      {"", "composition"},
      {"my unit", "my-unit"},
      {"Demo", "demo"},
      {"a..b", "a..b"},
      {".hidden", ".hidden"},
      {"A_b.C-d", "a_b.c-d"},
      // only dots would climb out of the generated tree
      {"..", "composition"},
      {".", "composition"},
      {"...", "composition"},
      {"-..-", "composition"},
      {"\xff", "composition"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(slug(in), want) << in;
}

// The first line with content decides. A protocol line may follow blank and comment lines, but a
// [composition] header is accepted after blank lines and refused after a comment. The number
// behind "composition/" plays no part, so version 2 is still recognised as a composition.
TEST(ComposeNames, IsComposition) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"protocol = \"composition/1\"", true},
      {"\n  \n# a comment\n  protocol = 'composition/1'\n", true},
      {"protocol = \"composition/1\"\r\nname = \"x\"", true},
      {"protocol = \"composition/2\"", true},
      {"name = \"x\"\nprotocol = \"composition/1\"", false},
      {"protocol = \"other\"", false},
      {"\n\n  [composition]\nname = 1", true},
      {"# a comment\n[composition]", false},
      {"", false},
      {"#protocol = \"composition/1\"", false},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(is_composition(in), want) << in;
}

// Both length limits are tested on each side of the edge: 128 and 129 characters for units, 64 and
// 65 for crates. Crate names are stricter: they begin with a lower-case letter, contain no dot and
// may not be a reserved word such as "fn".
TEST(ComposeNames, UnitAndCrateNames) {
  const std::vector<std::pair<std::string, bool>> units = {
      {"a.b_c-D9", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"", false},        {"my unit", false},            {"caf\xc3\xa9", false},
  };
  for (const auto& [in, want] : units) EXPECT_EQ(unit_name_ok(in), want) << in;
  const std::vector<std::pair<std::string, bool>> crates = {
      {"alpha", true},  {"a-b_c9", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"Serde", false}, {"fn", false},    {"Self", false},              {"self", false},
      {"try", false},   {"9a", false},    {"_a", false},                {"", false},
      {"a.b", false},
  };
  for (const auto& [in, want] : crates) EXPECT_EQ(crate_name_ok(in), want) << in;
  // Pins just the two ends of the list; a change to the words between them would pass here unless
  // a row above uses the word.
  EXPECT_EQ(kReservedWords.front(), "as");
  EXPECT_EQ(kReservedWords.back(), "try");
}

TEST(ComposeNames, QuotedForm) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "\"plain\""},
      {"a\\b\"c\td\re\nf", "\"a\\\\b\\\"c\\td\\re\\nf\""},
      {std::string("\0", 1), "\"\\u{0}\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80\""},  // é, no-break space, emoji
      {"\xe2\x80\x8b", "\"\\u{200b}\""},  // zero-width space (Cf)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},  // line separator
      {"\xee\x80\x80", "\"\\u{e000}\""},  // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD
      {"a\xff", "\"a\\u{fffd}\""},          // not UTF-8
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(quoted_form(in), want);
}

// One variable is changed between calls, so a value remembered from the first call would fail the
// later rows. Blankness is judged with Unicode spaces included, yet an accepted value is returned
// untrimmed: " x " keeps both its spaces.
TEST(ComposeNames, EnvOrReadsAfreshAndRefusesBlankOrInvalid) {
  qy::testing::ScopedEnv env;
  const char* var = "TESSORAN_TEST_ENV_OR";
  env.unset(var);
  EXPECT_EQ(env_or(var, "dflt"), "dflt");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "dflt"}, {"  \t", "dflt"}, {"\xe3\x80\x80", "dflt"},  // ideographic space
      {"\xff", "dflt"}, {" x ", " x "}, {"http://h:1/", "http://h:1/"},
  };
  for (const auto& [value, want] : rows) {
    env.set(var, value);
    EXPECT_EQ(env_or(var, "dflt"), want) << value;
  }
}

const std::vector<std::string> kFive = {"SNIX_EVAL_URL", "DOREDOREV_URL", "PELMOR_URL", "LUMBREL_URL", "KAGENTI_URL"};

// The keys of each object come out in alphabetical order, and "probe" is left out for back ends
// that have none, such as "declaration". The array order matters too, because the next test picks
// entries by index.
TEST(ComposeBackends, DefaultsWithNothingSet) {
  qy::testing::ScopedEnv env;
  for (const auto& v : kFive) env.unset(v);  // CTest sets them for every test
  const std::string want =
      R"([{"detail":"tessoran-nix 0.1.0 linked; parses every `[[nix]]` expression before any evaluation is asked for",)"
      R"("kind":"in-process","name":"tessoran-nix","role":"nix-parse"},)"
      R"({"detail":"snix-eval is not linked (unstable API, large tree); evaluation goes out of process",)"
      R"("kind":"delegate","name":"snix-eval","probe":"http://127.0.0.1:8474/eval","role":"nix-eval"},)"
      R"({"detail":"the doredorev registry: modules a composition pulls into its augmentation",)"
      R"("kind":"delegate","name":"doredorev","probe":"http://127.0.0.1:8765","role":"rust-vendor"},)"
      R"({"detail":"the crate registry; a `[[vendor]]` row with source = \"pelmor\" resolves here",)"
      R"("kind":"delegate","name":"pelmor","probe":"http://127.0.0.1:4001/health","role":"crates"},)"
      R"({"detail":"the only process allowed to start a run; the plan names a pipeline, never a command",)"
      R"("kind":"delegate","name":"pipelight","probe":"http://127.0.0.1:8091/api/pipelines","role":"build"},)"
      R"({"detail":"the infrastructure-declaration stack lives in kestro; the declaration pipeline \"chroot-declare\" emits and applies it",)"
      R"("kind":"delegate","name":"declaration","role":"declare"},)"
      R"({"detail":"agent runtimes are created through kagenti-native, per namespace",)"
      R"("kind":"delegate","name":"kagenti","probe":"http://127.0.0.1:8480/apis/kagenti/v1/namespaces/default/agents","role":"agents"}])";
  EXPECT_EQ(backends_json(backends()).dump(), want);
}

TEST(ComposeBackends, ProbesFollowTheEnvironmentAsGiven) {
  qy::testing::ScopedEnv env;
  for (const auto& v : kFive) env.unset(v);
  env.set("KAGENTI_URL", "   ");  // blanks count as unset
  env.set("PELMOR_URL", "http://127.0.0.1:9/");
  env.set("LUMBREL_URL", "http://127.0.0.1:9/api");
  const auto list = backends();
  // Asserted rather than expected, since the lines below index up to 6 and would read past the end
  // of a shorter list.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[6].probe, "http://127.0.0.1:8480/apis/kagenti/v1/namespaces/default/agents");
  EXPECT_EQ(list[3].probe, "http://127.0.0.1:9//health");  // appended as it is
  // This variable already includes /api, so only /pipelines is added to it, whereas PELMOR_URL
  // holds a bare base that receives /health.
  EXPECT_EQ(list[4].probe, "http://127.0.0.1:9/api/pipelines");
  EXPECT_EQ(list[1].probe, "http://127.0.0.1:8474/eval");
}

}  // namespace
