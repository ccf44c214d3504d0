// The accept and reject tables, shared by the parser's tests and the
// differential test against nix-instantiate. Node counts and offsets are
// worked out by hand from the node-count rule in tree.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tessoran/nix/parser.hpp"

namespace nixtest {

// Holds expression texts paired with what parsing each must give: a node count and perhaps an
// outline for those that parse, an exact list of errors for those that don't. The parser's tests
// compare these figures with the tree and errors they get back, turning the tree into text with
// `outline`. The differential test takes only the texts and the refusal flag, and asks
// nix-instantiate for a yes or no. So a new row has to satisfy both tests, unless its flag keeps
// it from the second.
struct Accept {
  // The differential test puts this between newlines inside parentheses, so a row may end in a `#`
  // comment without swallowing the closing one. Rows are built from plain literals, which stop at
  // the first NUL; a text with a NUL needs the constructor that takes a length.
  std::string expr;
  // Checked for every row, so it must be right even where no outline is given. Bindings that merge
  // still count as written: `{ a.b = 1; a = { c = 2; }; }` is 1 for the outer set, 4 for the first
  // binding (binding, a, b, 1) and 6 for the second (binding, a, inner set, binding, c, 2), 11 in
  // all.
  std::size_t nodes;
  // kind names in pre-order with leaf texts; empty: not checked
  std::string outline = {};
};

// One expected error, compared field by field with the parser's error at the same index.
struct Want {
  std::string text;
  // Counts bytes from 0, not characters. In `{ a = 1 }` the unexpected `}` is byte 8; at end of
  // input it equals the length, as 3 for `1 +`. An unterminated string points at its opening quote
  // instead, and a name defined twice at the later definition. The parser's offset is optional,
  // and one left unset never equals this.
  std::size_t offset;
};

struct Reject {
  std::string expr;
  // The full list in the order found. The sizes are compared first, so an extra follow-on error
  // fails the row just as a lost one does. Three definitions of `a` in one set give two errors, at
  // the second and the third.
  std::vector<Want> errors;
  // false for our own limits, which nix-instantiate need not share
  bool nix_refuses = true;
};

// n lists, each inside the one before: `nested(2)` is `[[]]`. Each bracket is one level and one
// node, so 256 is the deepest accepted and has 256 nodes, while 257 fails at offset 256, the 257th
// bracket.
inline std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

inline const std::vector<Accept>& accept_table() {
  // Built on the first call and then shared, so callers may keep references to rows. In a literal,
  // `\x` takes every hex digit that follows; end such a byte with a space, a quote or another
  // escape.
  static const std::vector<Accept> rows = {
      // literals
      {"42", 1, "int:42"},
      {"3.14", 1, "float:3.14"},
      {".5e3", 1, "float:.5e3"},
      {"-1 - -2", 5, "sub(neg(int:1) neg(int:2))"},
      {"\"plain\"", 1},
      {"\"a${b}c\"", 3, "string(interp(var:b))"},
      {"\"$${x} \\${y}\"", 1},  // `$${` and `\${` start no interpolation
      {"''\n  line ${x}\n''", 3, "ind_string(interp(var:x))"},
      {"''$${x} ''${y} ''' ''\\n''", 1},  // the indented string's escapes
      {"\"${''a ${b} c''}\"", 5, "string(interp(ind_string(interp(var:b))))"},
      {"\"bytes \xff\xfe kept\"", 1},
      {"/* \xc3\x28 */ 1 # \xff", 1, "int:1"},
      // paths, search paths, URIs
      {"./a", 1, "path:./a"},
      {"../a/b.nix", 1, "path:../a/b.nix"},
      {"~/a", 1, "path:~/a"},
      {"/abs/x", 1, "path:/abs/x"},
      {"a/b", 1, "path:a/b"},
      {"a / b", 3, "div(var:a var:b)"},
      {"./a/${b}/c", 3, "path(interp(var:b))"},
      {"./${a}", 3, "path(interp(var:a))"},
      {"<nixpkgs/lib>", 1, "search_path:<nixpkgs/lib>"},
      {"https://example.org/x?y=1", 1, "uri:https://example.org/x?y=1"},
      // sets, rec, let, inherit, attribute names
      {"{ }", 1, "attrs:{ }"},
      {"{ a = 1; b.c = \"x\"; }", 8, "attrs(binding(attr:a int:1) binding(attr:b attr:c string:\"x\"))"},
      {"rec { a = 1; b = a; }", 7},
      {"let a = 1; b = a; in b", 8, "let(binding(attr:a int:1) binding(attr:b var:a) var:b)"},
      {"{ inherit a \"b\"; }", 4, "attrs(inherit(attr:a attr_string:\"b\"))"},
      {"{ inherit (pkgs) lib; }", 4, "attrs(inherit_from(var:pkgs attr:lib))"},
      {"{ \"a b\" = 1; ${c} = 2; \"d${e}\" = 3; }", 13},
      {"{ or = 1; }", 4, "attrs(binding(attr:or int:1))"},
      // names defined once; paths through a set written out, and a second
      // set written out for one name, merge
      {"{ a.b = 1; a.c = 2; }", 9},
      {"{ a = { b = 1; }; a.c = 2; }", 11},
      {"{ a.b = 1; a = { c = 2; }; }", 11},
      {"{ a = { b = 1; }; a = { c = 2; }; }", 13},
      {"{ ${a} = 1; ${a} = 2; a = 3; }", 12},
      {"{ x = { a = 1; }; y = { a = 1; }; }", 13},
      {"let a = 1; b = 2; in { a = a; }", 11},
      {"{ a, b ? a }@c: c", 7},
      // the old `let { … }` form: a `rec` set whose `body` is its value
      {"let { body = x; x = 1; }", 7, "let(binding(attr:body var:x) binding(attr:x int:1))"},
      // selection, `or`, `?`, application
      {"a.b.c", 4, "select(var:a attr:b attr:c)"},
      {"a.b or c", 4, "select(var:a attr:b var:c)"},
      {"a.${b}.\"c\" or d.e", 8,
       "select(var:a attr_dynamic(var:b) attr_string:\"c\" select(var:d attr:e))"},
      {"a ? b.c", 4, "has_attr(var:a attr:b attr:c)"},
      {"f a b", 5, "apply(apply(var:f var:a) var:b)"},
      {"a.b c.d", 7, "apply(select(var:a attr:b) select(var:c attr:d))"},
      // lambdas and patterns
      {"x: y: x", 5, "lambda(pat_ident:x lambda(pat_ident:y var:x))"},
      {"{ a, b ? 2, ... }: a + b", 8},
      {"{ a ? 1, ... }@args: a", 6},
      {"args @ { a }: a", 5, "lambda(pat_set(pat_at:args pat_formal:a) var:a)"},
      {"{ }: 1", 3, "lambda(pat_set:{ } int:1)"},
      // with, assert, if
      {"with pkgs; [ hello ]", 4, "with(var:pkgs list(var:hello))"},
      {"assert a; b", 3, "assert(var:a var:b)"},
      {"if a then b else c", 4, "if(var:a var:b var:c)"},
      // lists and parentheses
      {"[ 1 \"two\" ./three (f x) { } ]", 8},
      {"(a)", 1, "var:(a)"},
      {nested(256), 256},
      // the operator table: precedence and associativity
      {"a + b * c", 5, "add(var:a mul(var:b var:c))"},
      {"a * b + c", 5, "add(mul(var:a var:b) var:c)"},
      {"a - b - c", 5, "sub(sub(var:a var:b) var:c)"},
      {"a / b * c", 5, "mul(div(var:a var:b) var:c)"},
      {"a -> b -> c", 5, "impl(var:a impl(var:b var:c))"},
      {"a // b // c", 5, "update(var:a update(var:b var:c))"},
      {"a ++ b ++ c", 5, "concat(var:a concat(var:b var:c))"},
      {"a ++ b ? c", 5, "concat(var:a has_attr(var:b attr:c))"},
      {"a ++ b * c", 5, "mul(concat(var:a var:b) var:c)"},
      {"!a + b", 4, "not(add(var:a var:b))"},
      {"!a // b", 4, "update(not(var:a) var:b)"},
      {"-f x", 4, "neg(apply(var:f var:x))"},
      {"-a ? b", 4, "has_attr(neg(var:a) attr:b)"},
      {"a + b // c", 5, "update(add(var:a var:b) var:c)"},
      {"a < b == c >= d", 7, "eq(lt(var:a var:b) ge(var:c var:d))"},
      {"a == b && c != d", 7, "and(eq(var:a var:b) ne(var:c var:d))"},
      {"a || b && c", 5, "or(var:a and(var:b var:c))"},
      {"a -> b || c", 5, "impl(var:a or(var:b var:c))"},
      {"a <= b -> c > d", 7, "impl(le(var:a var:b) gt(var:c var:d))"},
  };
  return rows;
}

inline const std::vector<Reject>& reject_table() {
  // Error texts are matched word for word, so rewording a parser message means changing its rows
  // here too.
  static const std::vector<Reject> rows = {
      {"{ a = 1 }", {{"expected `;` after the binding, found `}`", 8}}},
      {"{\n  a = 1;\n  b = 2 +;\n}", {{"expected an expression, found `;`", 20}}},
      {"{ a 1; b = ; c = 3; }",
       {{"expected `=` after the attribute name, found `1`", 4}, {"expected an expression, found `;`", 11}}},
      {"{ a; }", {{"expected `=` after the attribute name, found `;`", 3}}},
      {"x: ''abc ${x}", {{"unterminated indented string", 3}}},
      {"\"abc", {{"unterminated string", 0}}},
      {"\"${a", {{"unterminated string", 0}}},
      {"/* x", {{"unterminated comment", 0}}},
      {"}", {{"expected an expression, found `}`", 0}}},
      {"1 +", {{"unexpected end of input", 3}}},
      {"{ a = 1;", {{"expected `}` to close the set, found end of input", 8}}},
      {"{ a, b }", {{"expected `:` after the pattern, found end of input", 8}}},
      {"a == b == c", {{"`==` cannot follow `==` without parentheses", 7}}},
      {"a ? b ? c", {{"`?` cannot follow `?` without parentheses", 6}}},
      {"./a/ ", {{"path has a trailing slash", 0}}},
      {"1 % 2", {{"unexpected character `%`", 2}}},
      {"\xff", {{"unexpected byte 0xFF", 0}}},
      {"99999999999999999999", {{"integer `99999999999999999999` does not fit in 64 bits", 0}}},
      {"let ${a} = 1; in a", {{"expected a name after `let`, found a `${…}` attribute", 4}}},
      {"{ inherit ${a}; }", {{"expected an attribute name after `inherit`, found `${`", 10}}},
      {"{ x = let a = 1 +; in a; y = 2; }", {{"expected an expression, found `;`", 17}}},
      {"{ a = \"x${ 1 + }y\"; b = 1; }", {{"expected an expression, found `}`", 15}}},
      {"[ 1 2 ) ]", {{"expected a list element or `]`, found `)`", 6}}},
      {"if a then b", {{"expected `else`, found end of input", 11}}},
      {"1 )", {{"expected end of input, found `)`", 2}}},
      // names defined twice
      {"{ a = 1; a = 2; }", {{"attribute 'a' already defined", 9}}},
      {"let a = 1; a = 2; in a", {{"attribute 'a' already defined", 11}}},
      {"{ inherit a; a = 1; }", {{"attribute 'a' already defined", 13}}},
      {"{ a = 1; inherit a; }", {{"attribute 'a' already defined", 17}}},
      {"{ \"a\" = 1; a = 2; }", {{"attribute 'a' already defined", 11}}},
      // A name that is not UTF-8 is shown with U+FFFD in its place.
      {"{ \"\xff\" = 1; \"\xff\" = 2; }", {{"attribute '\xef\xbf\xbd' already defined", 11}}},
      {"{ a = 1; a.b = 2; }", {{"attribute 'a.b' already defined", 9}}},
      {"{ a.b = 1; a = 2; }", {{"attribute 'a' already defined", 11}}},
      {"{ a.b = 1; a = { b = 2; }; }", {{"attribute 'b' already defined", 11}}},
      {"{ a.b.c = 1; a.b.c = 2; }", {{"attribute 'a.b.c' already defined", 13}}},
      {"{ a = 1; a = 2; a = 3; }", {{"attribute 'a' already defined", 9}, {"attribute 'a' already defined", 16}}},
      {"{ x, x }: x", {{"duplicate formal function argument 'x'", 5}}},
      {"x@{ x }: x", {{"duplicate formal function argument 'x'", 4}}},
      {"{ x }@x: x", {{"duplicate formal function argument 'x'", 6}}},
      {nested(257), {{"expression nested deeper than 256 levels", 256}}, false},
      {nested(5000), {{"expression nested deeper than 256 levels", 256}}, false},
  };
  return rows;
}

// "kind(child child)" with "kind:text" for leaves.
inline void outline(const tessoran::nix::Tree& t, tessoran::nix::NodeId id, std::string_view src,
                    std::string& out) {
  // `src` must be the very text that was parsed, because node ranges are byte offsets into it.
  // Text is appended to `out`, which the caller passes in empty.
  const auto& n = t.node(id);
  out += tessoran::nix::kind_name(n.kind);
  // A leaf shows its source range, with `end` exclusive, so quotes and enclosing parentheses
  // appear: `(a)` gives `var:(a)` and an empty set gives `attrs:{ }`. A node with children shows
  // none of its own text; `"a${b}c"` becomes `string(interp(var:b))`, without the a and c.
  if (n.first_child == tessoran::nix::kNoNode) {
    out += ':';
    out += src.substr(n.begin, n.end - n.begin);
    return;
  }
  out += '(';
  // Children are a chain of sibling ids ending in `kNoNode`, walked in order, with a space before
  // each but the first. For `a - b - c` the first child is itself a `sub`, giving `sub(sub(var:a
  // var:b) var:c)`, which is how the rows pin down associativity.
  for (auto c = n.first_child; c != tessoran::nix::kNoNode; c = t.node(c).next_sibling) {
    if (c != n.first_child) out += ' ';
    outline(t, c, src, out);
  }
  out += ')';
}

}  // namespace nixtest
