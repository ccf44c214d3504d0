/*
 * Runs tables of inputs through the guards for base paths, file names and tmux session names. A
 * guard hands back nothing for an accepted input and a fault text for a refused one, and
 * expect_faults compares that with the row. The yes-or-no forms is_base_path and is_file_name are
 * checked on a shared list of refused rows, and is_file_name also at a length limit given by the
 * caller. Inputs are printed through debug_quoted, which keeps control bytes readable in a failure
 * message.
 */
#include "lib/text/guards.hpp"

#include <string>

#include <gtest/gtest.h>

#include "lib/text/text.hpp"
#include "tests/support/guard_cases.hpp"

using namespace qy::text;

namespace {

struct Case {
  // A std::string and not a C string, so that rows built with an explicit length can hold a NUL
  // byte.
  std::string in;
  const char* fault;  // null: accepted
};

// N is deduced from the array, so a table can grow without a count to update. The guard may be a
// function or a lambda, as long as its result can be tested and dereferenced to the fault text.
template <std::size_t N, typename Guard>
void expect_faults(const Case (&cases)[N], Guard guard) {
  for (const auto& c : cases) {
    auto got = guard(c.in);
    if (!c.fault) {
      EXPECT_FALSE(got) << debug_quoted(c.in) << ": " << *got;
    } else {
      // Has to be an ASSERT: it leaves the helper before an empty result is dereferenced below.
      // The remaining rows of that table are then not run.
      ASSERT_TRUE(got) << debug_quoted(c.in);
      EXPECT_EQ(*got, c.fault) << debug_quoted(c.in);
    }
  }
}

// These rows come from a shared support header and must be refused by both guards, so a row added
// there has to be wrong as a path and as a file name.
TEST(Guards, SharedRowsAreRefusedAsBothKinds) {
  for (const auto& row : qy::testing::refused_paths_and_names()) {
    EXPECT_FALSE(is_base_path(row)) << debug_quoted(row);
    EXPECT_FALSE(is_file_name(row)) << debug_quoted(row);
  }
}

// A segment counts as "." or ".." also when its dots are written as %2e in either letter case or
// mixed with plain dots, as in ".%2e". Dots that are only part of a longer segment, such as "..c"
// or "x%2e", are accepted.
TEST(Guards, BasePath) {
  const Case cases[] = {
      {"/", nullptr},
      {"/pastebin", nullptr},
      {"/a/b/", nullptr},
      {"/a.b/..c/c../x%2e", nullptr},
      {"/with space", nullptr},
      {"", "it does not begin with \"/\""},
      {"pastebin", "it does not begin with \"/\""},
      {"//evil.com", "it holds \"//\""},
      {"/a//b", "it holds \"//\""},
      {"/\\evil.com", "it holds a backslash"},
      {"/\t/x", "it holds a control character"},
      {"/a\x7f", "it holds a control character"},
      {std::string("/a\0b", 4), "it holds a control character"},
      {"/caf\xc3\xa9", "it holds a byte outside ASCII"},
      {"/a/../b", "it holds a \".\" or \"..\" segment"},
      {"/a/./b", "it holds a \".\" or \"..\" segment"},
      {"/..", "it holds a \".\" or \"..\" segment"},
      {"/a/.", "it holds a \".\" or \"..\" segment"},
      {"/a/%2e%2E/b", "it holds a \".\" or \"..\" segment"},
      {"/a/.%2e", "it holds a \".\" or \"..\" segment"},
      {"/%2E/b", "it holds a \".\" or \"..\" segment"},
  };
  expect_faults(cases, [](std::string_view in) { return base_path_fault(in); });
}

// Without a second argument the limit is 255 bytes, with 255 accepted and 256 refused. A
// backslash, a space and non-ASCII text are allowed, and a dot is refused only at the start, so
// "x." passes.
TEST(Guards, FileName) {
  const Case cases[] = {
      {"bridge.json", nullptr},
      {"fix-f1", nullptr},
      {"a\\b", nullptr},
      {"caf\xc3\xa9 x", nullptr},
      {"x.", nullptr},
      {std::string(255, 'a'), nullptr},
      {std::string(256, 'a'), "it is too long for a file name"},
      {"", "it is empty"},
      {".", "it begins with \".\""},
      {"..", "it begins with \".\""},
      {".hidden", "it begins with \".\""},
      {"a/b", "it holds \"/\""},
      {std::string("a\0", 2), "it holds a NUL byte"},
      {"a\nb", "it holds a control character"},
      {"a\x1f", "it holds a control character"},
      {"a\x7f", "it holds a control character"},
  };
  expect_faults(cases, [](std::string_view in) { return file_name_fault(in); });
  // A limit given by the caller is inclusive as well: 251 bytes fit into 251, and 252 do not.
  EXPECT_TRUE(is_file_name(std::string(251, 'a'), 251));
  EXPECT_FALSE(is_file_name(std::string(252, 'a'), 251));
}

// Each refused row is a name tmux 3.3a renames (read back from a tmux
// server: "back\\slash", "c1\\302\\205x", "a\\$B", "a_b"); each accepted
// one it keeps byte for byte.
TEST(Guards, TmuxSessionName) {
  // The dollar fault depends on the next character. "$x", "$_" and "${" are refused, while a
  // dollar before a digit, a space or a dash, or at the very end, is kept.
  const char* dollar = "it holds \"$\" before a letter, \"_\" or \"{\", which tmux writes as \"\\$\"";
  const char* unprinted = "it holds a character tmux does not print, which it writes as an escape";
  const char* control = "it holds a control character, which tmux writes as an escape";
  const char* invalid = "it holds bytes that are not UTF-8, which tmux writes as escapes";
  // U+0085 and U+009B are control characters but well-formed two-byte UTF-8, so they get the
  // unprinted fault and not the control one. Lone or malformed bytes get the invalid fault.
  const Case cases[] = {
      {"task-t-20260101_000000_0000abcd", nullptr},
      {"task-#(tmux set -g @x y)-1", nullptr},
      {"#[fg=red]", nullptr},
      {"it's a b", nullptr},
      {"a$", nullptr},
      {"$1", nullptr},
      {"$ x", nullptr},
      {"cost$-1", nullptr},
      {"@x", nullptr},
      {"=eq", nullptr},
      {"\xc3\xa9t\xc3\xa9", nullptr},                  // é
      {"nb\xc2\xa0sp", nullptr},                           // U+00A0
      {"zw\xe2\x80\x8bx", nullptr},                       // U+200B, no width but printed
      {"emoji\xf0\x9f\x98\x80", nullptr},
      {"", "it is empty"},
      {"a.b", "it holds \".\" or \":\", which tmux turns into \"_\""},
      {"a:b", "it holds \".\" or \":\", which tmux turns into \"_\""},
      {"back\\slash", "it holds a backslash, which tmux doubles"},
      {"$x", dollar},
      {"dol$lar", dollar},
      {"$_", dollar},
      {"${", dollar},
      {"a$B", dollar},
      {"tab\tx", control},
      {"nl\nx", control},
      {"del\x7f", control},
      {std::string("nul\0x", 5), control},
      {"c1\xc2\x85x", unprinted},                          // U+0085
      {"csi\xc2\x9bx", unprinted},                         // U+009B
      {"ls\xe2\x80\xa8x", unprinted},                     // U+2028
      {"x\xffy", invalid},
      {"x\x80y", invalid},
      {"\xc3", invalid},
      {"\xed\xa0\x80", invalid},                          // a surrogate
      {"\xc0\xae", invalid},                               // an overlong "."
  };
  expect_faults(cases, tmux_session_name_fault);
}

}  // namespace
