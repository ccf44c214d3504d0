#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessoran/nix/parser.hpp"
#include "tessoran/nix/tests/tables.hpp"

namespace nix = tessoran::nix;

namespace {

std::string describe_errors(const nix::Parsed& p) {
  std::string s;
  for (const auto& e : p.errors) {
    s += "[" + e.text + " @" + (e.offset ? std::to_string(*e.offset) : "-") + "] ";
  }
  return s;
}

TEST(NixParse, NameAndVersion) {
  EXPECT_EQ(nix::kName, "tessoran-nix");
  EXPECT_EQ(nix::kVersion, "0.1.0");
}

TEST(NixParse, AcceptTable) {
  for (const auto& row : nixtest::accept_table()) {
    SCOPED_TRACE(row.expr.size() > 80 ? row.expr.substr(0, 80) + "…" : row.expr);
    const auto p = nix::parse(row.expr);
    EXPECT_TRUE(p.ok()) << describe_errors(p);
    EXPECT_EQ(nix::node_count(p.tree), row.nodes);
    if (!row.outline.empty() && p.tree.root()) {
      std::string got;
      nixtest::outline(p.tree, *p.tree.root(), row.expr, got);
      EXPECT_EQ(got, row.outline);
    }
  }
}

TEST(NixParse, RejectTable) {
  for (const auto& row : nixtest::reject_table()) {
    SCOPED_TRACE(row.expr.size() > 80 ? row.expr.substr(0, 80) + "…" : row.expr);
    const auto p = nix::parse(row.expr);
    ASSERT_EQ(p.errors.size(), row.errors.size()) << describe_errors(p);
    for (std::size_t k = 0; k < row.errors.size(); ++k) {
      EXPECT_EQ(p.errors[k].text, row.errors[k].text);
      EXPECT_EQ(p.errors[k].offset, row.errors[k].offset);
    }
  }
}

// Errors in bindings are recovered from; the good bindings stay in the tree.
TEST(NixParse, RecoveryKeepsGoodBindings) {
  const auto p = nix::parse("{ a = ; b = 2; c = ]; d = 4; }");
  ASSERT_EQ(p.errors.size(), 2u) << describe_errors(p);
  EXPECT_EQ(p.errors[0].offset, 6u);
  EXPECT_EQ(p.errors[1].offset, 19u);
  std::string got;
  nixtest::outline(p.tree, *p.tree.root(), "{ a = ; b = 2; c = ]; d = 4; }", got);
  EXPECT_EQ(got, "attrs(binding(attr:b int:2) binding(attr:d int:4))");
}

TEST(NixParse, ErrorsAreCappedAt64) {
  std::string expr = "{";
  for (int k = 0; k < 100; ++k) expr += " a;";  // each " a;" starts 3 bytes on
  expr += " }";
  const auto p = nix::parse(expr);
  ASSERT_EQ(p.errors.size(), 64u);
  for (std::size_t k = 0; k < 63; ++k) {
    EXPECT_EQ(p.errors[k].text, "expected `=` after the attribute name, found `;`");
    EXPECT_EQ(p.errors[k].offset, 3 + 3 * k);
  }
  EXPECT_EQ(p.errors[63].text, "too many errors; parsing stopped");
  EXPECT_EQ(p.errors[63].offset, 3u + 3 * 63);
  EXPECT_EQ(nix::node_count(p.tree), 0u);
}

// Deep nesting of every recursive construct ends in the depth error, not a
// stack overflow; long flat chains are fine at any length.
TEST(NixParse, DepthGuard) {
  struct Row {
    std::string expr;
    std::size_t offset;
  };
  const std::string deep = "expression nested deeper than 256 levels";
  const std::vector<Row> rows = {
      {std::string(100000, '('), 256},
      {std::string(100000, '-') + "1", 256},
      {std::string(100000, '!') + "a", 256},
      [] {
        std::string s;
        for (int k = 0; k < 3000; ++k) s += "{a=";  // 3 bytes per set
        return Row{s, 3 * 256};
      }(),
      [] {
        std::string s;
        for (int k = 0; k < 3000; ++k) s += "\"${";  // the 257th `${` is at 3 * 256 + 1
        return Row{s, 3 * 256 + 1};
      }(),
      [] {
        std::string s;
        for (int k = 0; k < 3000; ++k) s += "if (";  // a condition and its parentheses: two levels
        return Row{s, 4 * 128};
      }(),
      [] {
        std::string s;
        for (int k = 0; k < 3000; ++k) s += "{ a = x: ";  // the sets nest, the lambdas do not
        return Row{s + "x", 9 * 256};
      }(),
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expr.substr(0, 12));
    const auto p = nix::parse(row.expr);
    ASSERT_FALSE(p.errors.empty());
    EXPECT_EQ(p.errors[0].text, deep);
    EXPECT_EQ(p.errors[0].offset, row.offset);
  }

  std::string chain = "a";
  for (int k = 0; k < 100000; ++k) chain += " ++ a";
  const auto p = nix::parse(chain);
  EXPECT_TRUE(p.ok()) << describe_errors(p);
  EXPECT_EQ(nix::node_count(p.tree), 200001u);

  // Chains whose last part is the next link are not nesting either: each
  // link adds its node and its heads, at any length.
  struct Link {
    std::string piece;
    std::string tail;
    std::size_t nodes_per_link;
  };
  const std::vector<Link> links = {
      {"if a then b else ", "c", 3},            // if, a, b
      {"let a = 1; in ", "a", 4},                // let, binding, attr, int
      {"x: ", "x", 2},                           // lambda, pat_ident ("x:x" is a URI)
      {"{ a, ... }: ", "a", 3},                  // lambda, pat_set, pat_formal
      {"with a; ", "b", 2},                      // with, a
      {"assert a; ", "b", 2},
  };
  for (const auto& l : links) {
    std::string s;
    for (int k = 0; k < 20000; ++k) s += l.piece;
    SCOPED_TRACE(l.piece);
    const auto c = nix::parse(s + l.tail);
    EXPECT_TRUE(c.ok()) << describe_errors(c);
    EXPECT_EQ(nix::node_count(c.tree), 20000 * l.nodes_per_link + 1);
  }
}

// Pre-order: parents first, children in source order, with byte ranges.
TEST(NixParse, WalkPreorder) {
  const std::string expr = "let a = (1); in f a";
  const auto p = nix::parse(expr);
  ASSERT_TRUE(p.ok());
  std::vector<std::string> seen;
  nix::walk_preorder(p.tree, [&](nix::NodeId, const nix::Node& n) {
    seen.push_back(std::string(nix::kind_name(n.kind)) + " " + expr.substr(n.begin, n.end - n.begin));
  });
  const std::vector<std::string> want = {
      "let let a = (1); in f a", "binding a = (1);", "attr a", "int (1)",
      "apply f a", "var f", "var a",
  };
  EXPECT_EQ(seen, want);
}

// Any bytes: NUL and invalid UTF-8 in strings and comments are kept, and a
// cut anywhere inside a string or comment never reads past the end.
TEST(NixParse, AnyBytes) {
  const std::string with_nul("\"a\0b\" # \0\xff", 11);
  EXPECT_TRUE(nix::parse(with_nul).ok());
  const std::string full = "{ a = \"x${''y ${z} ''$''}\"; /* c */ b = ./p/${q}; }";
  ASSERT_TRUE(nix::parse(full).ok());
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    const std::string prefix = full.substr(0, cut);  // own buffer: ASan sees overreads
    const auto p = nix::parse(prefix);
    EXPECT_FALSE(p.ok()) << cut;
    for (const auto& e : p.errors) {
      ASSERT_TRUE(e.offset.has_value());
      EXPECT_LE(*e.offset, cut);
    }
  }
}

}  // namespace
