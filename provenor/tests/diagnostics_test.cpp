/*
 * Checks how compiler output is split into diagnostics, line by line, and how one diagnostic is
 * written as JSON. A line that does not fit the expected shape is not lost: it comes back as an
 * error at 0:0.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provenor/diagnostics.hpp"

namespace qy::provenor {
namespace {

TEST(ProvenorDiagnostics, ExampleLines) {
  struct Case {
    std::string line;
    Diagnostic expected;
  };
  // Position and severity are recognised together or not at all: "Post.lean:3: error: x" has no
  // column, and 18446744073709551616 is 2^64, one too large, so both lines are kept whole as the
  // message. Severity is matched by its lowercase beginning, so "errors: 3" yields the message "3"
  // while "Warning: x" stays whole.
  const std::vector<Case> cases = {
      {"Post.lean:3:8: error: unknown identifier 'x'", {3, 8, "error", "unknown identifier 'x'"}},
      {"Post.lean:1:0: warning: declaration uses 'sorry'", {1, 0, "warning", "declaration uses 'sorry'"}},
      {"Post.lean:2:4: error(lean.unknownIdentifier): unknown identifier 'y'", {2, 4, "error", "unknown identifier 'y'"}},
      {"Post.lean:3:8: info: done", {3, 8, "info", "done"}},
      {"error: file not found", {0, 0, "error", "file not found"}},
      {"  has type", {0, 0, "error", "has type"}},
      {"Warning: x", {0, 0, "error", "Warning: x"}},
      {"errors: 3", {0, 0, "error", "3"}},
      {"Post.lean:3: error: x", {0, 0, "error", "Post.lean:3: error: x"}},
      {"Post.lean:+7: 2: warning: w", {7, 2, "warning", "w"}},
      {"Post.lean:1:2: a: b: c", {1, 2, "error", "a: b: c"}},
      {"Post.lean:1:18446744073709551616: info: big", {0, 0, "error", "Post.lean:1:18446744073709551616: info: big"}},
      {"\tinfo: tab stays", {0, 0, "error", "\tinfo: tab stays"}},
      {"Post.lean:1:1: warningλ1(x): m ", {1, 1, "warning", "m"}},
  };
  for (const auto& c : cases) {
    auto got = parse_diagnostics(c.line);
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0], c.expected) << c.line;
  }
}

TEST(ProvenorDiagnostics, LinesOfAStream) {
  EXPECT_TRUE(parse_diagnostics("").empty());
  // Lines with nothing but blanks, tabs or a carriage return yield no diagnostic.
  EXPECT_TRUE(parse_diagnostics("\n   \n\t\r\n").empty());
  auto crlf = parse_diagnostics("Post.lean:3:8: error: x\r\n  more  \r\nlast");
  std::vector<Diagnostic> expected = {{3, 8, "error", "x"}, {0, 0, "error", "more"}, {0, 0, "error", "last"}};
  EXPECT_EQ(crlf, expected);
  EXPECT_EQ(parse_diagnostics("Post.lean:3:8: error: x\n"), parse_diagnostics("Post.lean:3:8: error: x\r\n"));
}

TEST(ProvenorDiagnostics, Json) {
  // The keys come out in alphabetical order, not in the order of the initialiser.
  EXPECT_EQ(diagnostic_json({3, 8, "error", "x"}).dump(),
            R"({"column":8,"line":3,"message":"x","severity":"error"})");
}

}  // namespace
}  // namespace qy::provenor
