/*
 * Builds a syntax tree from the lexer's tokens by recursive descent and collects errors alongside.
 * Control runs from parse_expr, which loops over lambda, `let`, `with`, `assert` and `if` heads,
 * down through operators, prefixes, application and selection to parse_simple, which comes back to
 * parse_expr for nested expressions. Children are linked as siblings first and their parent is
 * added last. A syntax error unwinds by exception to the nearest binding list, which skips that
 * binding and carries on, so one pass can report several errors. Names already defined are tracked
 * beside the tree to find duplicates.
 */
#include "tessoran/nix/parser.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/text/text.hpp"
#include "tessoran/nix/lexer.hpp"

namespace tessoran::nix {

namespace {

// Unwinds to the innermost binding list, which skips ahead and goes on.
struct Recover {};
// Ends the parse.
struct Stop {};

struct OpInfo {
  int level;  // higher binds tighter
  enum Assoc { Left, Right, None } assoc;
  Kind kind;
};

// Binary operators; `!` (7) and unary `-` (12) are prefixes.
bool binary_op(Tok t, OpInfo& info) {
  switch (t) {
    case Tok::Impl: info = {1, OpInfo::Right, Kind::Impl}; return true;
    case Tok::Or: info = {2, OpInfo::Left, Kind::Or}; return true;
    case Tok::And: info = {3, OpInfo::Left, Kind::And}; return true;
    case Tok::Eq: info = {4, OpInfo::None, Kind::Eq}; return true;
    case Tok::Ne: info = {4, OpInfo::None, Kind::Ne}; return true;
    case Tok::Lt: info = {5, OpInfo::None, Kind::Lt}; return true;
    case Tok::Le: info = {5, OpInfo::None, Kind::Le}; return true;
    case Tok::Gt: info = {5, OpInfo::None, Kind::Gt}; return true;
    case Tok::Ge: info = {5, OpInfo::None, Kind::Ge}; return true;
    case Tok::Update: info = {6, OpInfo::Right, Kind::Update}; return true;
    case Tok::Add: info = {8, OpInfo::Left, Kind::Add}; return true;
    case Tok::Sub: info = {8, OpInfo::Left, Kind::Sub}; return true;
    case Tok::Mul: info = {9, OpInfo::Left, Kind::Mul}; return true;
    case Tok::Div: info = {9, OpInfo::Left, Kind::Div}; return true;
    case Tok::Concat: info = {10, OpInfo::Right, Kind::Concat}; return true;
    case Tok::Question: info = {11, OpInfo::None, Kind::HasAttr}; return true;
    default: return false;
  }
}
// Level 8 stops before the comparisons, so `!a == b` reads as `(!a) == b`.
constexpr int kNotOperand = 8;  // `!x + y` is `!(x + y)`
// 13 lies above the levels in binary_op, so the operand takes no binary operator at all and `-a *
// b` reads as `(-a) * b`.
constexpr int kNegOperand = 13; // `-f x` is `-(f x)`, `-x ? a` is `(-x) ? a`

// Tells whether another argument or list element begins here. `let` and `or` are absent, so
// neither starts an argument; parse_select deals with `or` itself.
bool starts_simple(Tok t) {
  switch (t) {
    case Tok::Ident: case Tok::Int: case Tok::Float: case Tok::StrOpen: case Tok::IndOpen:
    case Tok::PathStart: case Tok::SearchPath: case Tok::Uri: case Tok::LParen:
    case Tok::LBrace: case Tok::KwRec: case Tok::LBracket:
      return true;
    default:
      return false;
  }
}

bool starts_attr(Tok t) {
  return t == Tok::Ident || t == Tok::KwOr || t == Tok::StrOpen || t == Tok::InterpOpen;
}

// Children collected in source order.
struct Chain {
  NodeId first = kNoNode;
  NodeId last = kNoNode;
};

// The static names a set or `let` defines, as the language checks them
// while parsing: a name is defined once, except that a name whose value is
// a set written out (or made by a longer path such as `a.b`) takes further
// paths through it, and a second set written out for it merges one level.
struct AttrSet;
// Three states occur: a plain value such as `a = 1` has neither field set, `inherit a` sets
// inherited, and `a = { }` or `a.b = 1` sets the pointer. Only the last can take further names.
struct AttrEntry {
  bool inherited = false;
  AttrSet* set = nullptr;  // the value's names when it is a set written out
};
struct AttrSet {
  std::unordered_map<std::string, AttrEntry> names;
};

// A construct whose last child is an expression reaching to the end of
// the construct: `let … in`, `with …;`, `assert …;`, `if … else` and
// lambdas. Chains of them are parsed in a loop, not by recursion.
struct Pending {
  Kind kind;
  std::uint32_t begin;
  Chain children;  // all but the last
};

class Parser {
 public:
  // lexed_ is declared ahead of toks_ and last_, so it is filled before they are computed from it.
  // The subtraction cannot wrap, since lex always adds an End token. The token vector is not
  // changed afterwards, which keeps the token references used below valid.
  explicit Parser(std::string_view src) : src_(src), lexed_(lex(src)), toks_(lexed_.tokens.data()),
                                          last_(lexed_.tokens.size() - 1) {
    tree_.reserve(lexed_.tokens.size());
  }

  Parsed run() {
    try {
      // The root is set only if parsing reaches End, so a Stop, or a Recover thrown outside a
      // binding list, leaves it unset. Errors inside a binding list can still end with a root, so
      // callers have to look at the errors too.
      const NodeId root = parse_expr();
      if (cur().kind != Tok::End) expected("end of input");
      tree_.set_root(root);
    } catch (const Recover&) {
    } catch (const Stop&) {
    }
    return Parsed{std::move(tree_), std::move(errors_)};
  }

 private:
  // ---- tokens and errors ----
  const Token& cur() const { return toks_[pos_]; }
  Tok peek(std::size_t k) const { return toks_[pos_ + k < last_ ? pos_ + k : last_].kind; }
  void advance() {
    if (pos_ < last_) ++pos_;
  }

  // Records an error; the 64th is the last.
  void record(std::string text, std::size_t offset) {
    // The last slot is kept for the notice. With a limit of 3, two errors are stored as they are,
    // and the third is replaced by the notice and a Stop.
    if (errors_.size() + 1 >= kMaxErrors) {
      errors_.push_back(Error{"too many errors; parsing stopped", offset});
      throw Stop{};
    }
    // Names in a message come from the text, which need not be UTF-8.
    if (!qy::text::is_valid_utf8(text)) text = qy::text::utf8_lossy(text);
    errors_.push_back(Error{std::move(text), offset});
  }
  [[noreturn]] void fail(std::string text, std::size_t offset, bool stop = false) {
    record(std::move(text), offset);
    if (stop) throw Stop{};
    throw Recover{};
  }

  // Quotes at most 24 bytes and escapes everything outside printable ASCII, so a cut through the
  // middle of a UTF-8 character still gives valid text. The letter é would appear as `\xc3\xa9`.
  std::string describe(const Token& t) const {
    const std::size_t len = t.end - t.begin;
    const std::string_view raw = src_.substr(t.begin, len < 24 ? len : 24);
    std::string out = "`";
    for (unsigned char c : raw) {
      if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else {
        static const char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    if (len > 24) out += "\xe2\x80\xa6";  // …
    out += "`";
    return out;
  }

  // "expected WHAT, found …" at the current token. The end of the input and
  // a lexer error that closes the input end the parse.
  [[noreturn]] void expected(std::string_view what) {
    const Token& t = cur();
    if (t.kind == Tok::End) {
      if (what == "an expression") fail("unexpected end of input", t.begin, true);
      fail("expected " + std::string(what) + ", found end of input", t.begin, true);
    }
    if (t.kind == Tok::Error) {
      // The lexer's message replaces the generic one. An Error followed by End means nothing is
      // left to resume on, so the parse stops instead of adding an error for each enclosing list.
      fail(lexed_.messages[t.aux], t.begin, peek(1) == Tok::End);
    }
    fail("expected " + std::string(what) + ", found " + describe(t), t.begin);
  }

  const Token& expect(Tok kind, std::string_view what) {
    if (cur().kind != kind) expected(what);
    const Token& t = cur();
    advance();
    return t;
  }

  // One level of nesting for the scope of a construct.
  class Nest {
   public:
    // The limit bounds the recursion and with it the use of the call stack. On failure the count
    // has not been raised yet, which matters because the destructor does not run for an object
    // whose constructor threw.
    Nest(Parser& p, std::size_t offset) : p_(p) {
      if (p_.depth_ >= kMaxDepth) {
        p_.fail("expression nested deeper than " + std::to_string(kMaxDepth) + " levels", offset, true);
      }
      ++p_.depth_;
    }
    // Also runs while Recover unwinds, so the depth is right again when the binding list goes on.
    ~Nest() { --p_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  // ---- tree ----
  void append(Chain& c, NodeId id) {
    if (c.last == kNoNode) {
      c.first = id;
    } else {
      tree_.link(c.last, id);
    }
    c.last = id;
  }
  std::uint32_t begin_of(NodeId id) const { return tree_.node(id).begin; }
  std::uint32_t end_of(NodeId id) const { return tree_.node(id).end; }
  NodeId leaf(Kind kind, const Token& t) { return tree_.add(kind, t.begin, t.end); }
  NodeId pair(Kind kind, std::uint32_t begin, NodeId a, NodeId b) {
    tree_.link(a, b);
    return tree_.add(kind, begin, end_of(b), a);
  }

  // ---- expressions ----
  // Heads of chained constructs nest (and count towards the depth limit);
  // the last part of each is the next link of the chain and does not.
  NodeId parse_expr() {
    // Each head waits here until the expression that ends them all has been read, so a long `x: y:
    // z: …` grows this vector and not the call stack.
    std::vector<Pending> links;
    NodeId body = kNoNode;
    while (body == kNoNode) {
      switch (cur().kind) {
        case Tok::KwLet:
          if (peek(1) == Tok::LBrace) {
            body = parse_op(0);  // the old `let { … }` form is a simple expression
            break;
          }
          links.push_back(let_head());
          break;
        case Tok::KwWith: links.push_back(with_assert_head(Kind::With, "`;` after the `with` expression")); break;
        case Tok::KwAssert: links.push_back(with_assert_head(Kind::Assert, "`;` after the assertion")); break;
        case Tok::KwIf: links.push_back(if_head()); break;
        case Tok::Ident:
          if (peek(1) == Tok::Colon) {
            links.push_back(lambda_ident_head());
          } else if (peek(1) == Tok::At) {
            links.push_back(lambda_set_head());
          } else {
            body = parse_op(0);
          }
          break;
        case Tok::LBrace:
          if (formals_ahead()) {
            links.push_back(lambda_set_head());
          } else {
            body = parse_op(0);
          }
          break;
        default:
          body = parse_op(0);
          break;
      }
    }
    // Wraps from the inside out. For `x: y: x` the body is bytes 6 to 7, the lambda for `y`
    // becomes 3 to 7 and the one for `x` 0 to 7.
    for (std::size_t k = links.size(); k-- > 0;) {
      append(links[k].children, body);
      body = tree_.add(links[k].kind, links[k].begin, end_of(body), links[k].children.first);
    }
    return body;
  }

  // A `{` may open a pattern or a set, and at most three tokens after it decide. `{ a,` and `{ a
  // ?` count as patterns, `{ }` and `{ a }` need a `:` or `@` behind them, and `{ a =` is a set.
  bool formals_ahead() const {
    switch (peek(1)) {
      case Tok::RBrace: return peek(2) == Tok::Colon || peek(2) == Tok::At;
      case Tok::Ellipsis: return true;
      case Tok::Ident:
        switch (peek(2)) {
          case Tok::Comma: case Tok::Question: return true;
          case Tok::RBrace: return peek(3) == Tok::Colon || peek(3) == Tok::At;
          default: return false;
        }
      default:
        return false;
    }
  }

  Pending lambda_ident_head() {
    const Token& name = cur();
    Pending link{Kind::Lambda, name.begin, {}};
    append(link.children, leaf(Kind::PatIdent, name));
    advance();
    advance();  // ':'
    return link;
  }

  // `{ formals } [@ name]:` or `name @ { formals }:`.
  Pending lambda_set_head() {
    const std::uint32_t begin = cur().begin;
    Nest nest(*this, begin);
    Chain chain;
    // Formals and the `@` name share one map, because `{ a }@a:` defines `a` twice just as `{ a, a
    // }:` does.
    std::unordered_map<std::string, bool> names;
    if (cur().kind == Tok::Ident) {
      append(chain, leaf(Kind::PatAt, cur()));
      names.emplace(std::string(text_of(cur())), true);
      advance();
      advance();  // '@'
      expect(Tok::LBrace, "`{` after `@`");
      parse_formals(chain, names);
    } else {
      advance();  // '{'
      parse_formals(chain, names);
      if (cur().kind == Tok::At) {
        advance();
        const Token& name = expect(Tok::Ident, "a name after `@`");
        if (!names.emplace(std::string(text_of(name)), true).second) duplicate_formal(name);
        append(chain, leaf(Kind::PatAt, name));
      }
    }
    const std::uint32_t pat_end = toks_[pos_ - 1].end;
    Pending link{Kind::Lambda, begin, {}};
    append(link.children, tree_.add(Kind::PatSet, begin, pat_end, chain.first));
    expect(Tok::Colon, "`:` after the pattern");
    return link;
  }

  std::string_view text_of(const Token& t) const { return src_.substr(t.begin, t.end - t.begin); }

  void duplicate_formal(const Token& name) {
    record("duplicate formal function argument '" + std::string(text_of(name)) + "'", name.begin);
  }

  // After `{`, through the closing `}`.
  void parse_formals(Chain& chain, std::unordered_map<std::string, bool>& names) {
    // After a comma the loop starts over and accepts `}`, so `{ a, }` is legal. `...` has to come
    // last. A duplicate name is recorded without unwinding, so the rest of the pattern is still
    // checked.
    for (;;) {
      const Token& t = cur();
      if (t.kind == Tok::RBrace) {
        advance();
        return;
      }
      if (t.kind == Tok::Ellipsis) {
        advance();
        expect(Tok::RBrace, "`}` after `...`");
        return;
      }
      if (t.kind != Tok::Ident) expected("a formal argument name, `...` or `}`");
      if (!names.emplace(std::string(text_of(t)), true).second) duplicate_formal(t);
      advance();
      NodeId formal;
      if (cur().kind == Tok::Question) {
        advance();
        const NodeId def = parse_expr();
        formal = tree_.add(Kind::PatFormal, t.begin, end_of(def), def);
      } else {
        formal = leaf(Kind::PatFormal, t);
      }
      append(chain, formal);
      if (cur().kind == Tok::Comma) {
        advance();
      } else if (cur().kind != Tok::RBrace) {
        expected("`,` or `}` after the formal argument");
      }
    }
  }

  Pending let_head() {
    const Token& kw = cur();
    // `let` opens no brace, so the `;` and `in` that belong to it carry the same depth as the
    // keyword itself.
    const std::uint32_t list_depth = kw.aux;
    advance();
    Nest nest(*this, kw.begin);
    Pending link{Kind::Let, kw.begin, {}};
    AttrSet names;
    parse_bindings(link.children, Tok::KwIn, list_depth, names);
    return link;
  }

  // The Nest ends with the head, so a long run of `with a; with b; …` does not count as nesting.
  Pending with_assert_head(Kind kind, std::string_view semi) {
    const std::uint32_t begin = cur().begin;
    advance();
    Nest nest(*this, begin);
    Pending link{kind, begin, {}};
    append(link.children, parse_expr());
    expect(Tok::Semi, semi);
    return link;
  }

  // The condition and the `then` branch are read here and the `else` branch is left to parse_expr,
  // so an `else if` ladder is a flat chain.
  Pending if_head() {
    const std::uint32_t begin = cur().begin;
    advance();
    Nest nest(*this, begin);
    Pending link{Kind::If, begin, {}};
    append(link.children, parse_expr());
    expect(Tok::KwThen, "`then`");
    append(link.children, parse_expr());
    expect(Tok::KwElse, "`else`");
    return link;
  }

  // Operators at `min` and tighter, by precedence climbing: left chains
  // loop, right chains are gathered then folded, so neither recurses per
  // operand.
  NodeId parse_op(int min) {
    // A right operand is read one level tighter, which ends it before the next operator of the
    // same level. In `1 - 2 - 3` the call parse_op(9) returns 2, the loop builds `1 - 2`, and its
    // next turn makes that the left side of `- 3`.
    NodeId lhs = parse_prefix();
    OpInfo info{};
    while (binary_op(cur().kind, info) && info.level >= min) {
      const Token& op = cur();
      // The right side of `?` is an attribute path and not an operand, so its elements become
      // siblings behind the tested expression.
      if (info.kind == Kind::HasAttr) {
        advance();
        Chain chain;
        append(chain, lhs);
        parse_attrpath(chain, "an attribute name after `?`");
        lhs = tree_.add(Kind::HasAttr, begin_of(lhs), end_of(chain.last), chain.first);
      } else if (info.assoc == OpInfo::Right) {
        // `a ++ b ++ c` collects three operands and two kinds, then folds from the back into `a ++
        // (b ++ c)`.
        std::vector<NodeId> operands{lhs};
        std::vector<Kind> kinds;
        OpInfo next = info;
        while (binary_op(cur().kind, next) && next.level == info.level) {
          advance();
          kinds.push_back(next.kind);
          operands.push_back(parse_op(info.level + 1));
        }
        NodeId r = operands.back();
        for (std::size_t k = kinds.size(); k-- > 0;) {
          r = pair(kinds[k], begin_of(operands[k]), operands[k], r);
        }
        lhs = r;
      } else {
        advance();
        const NodeId rhs = parse_op(info.level + 1);
        lhs = pair(info.kind, begin_of(lhs), lhs, rhs);
      }
      if (info.assoc == OpInfo::None) {
        // Compares levels and not operators, so `a == b != c` is refused as well as `a < b < c`.
        // `a < b == c` passes, since levels 5 and 4 differ.
        OpInfo next{};
        if (binary_op(cur().kind, next) && next.level == info.level) {
          fail(describe(cur()) + " cannot follow " + describe(op) + " without parentheses", cur().begin);
        }
      }
    }
    return lhs;
  }

  NodeId parse_prefix() {
    const Token& t = cur();
    if (t.kind == Tok::Sub || t.kind == Tok::Not) {
      advance();
      // Each sign recurses through parse_op, so `- - - x` has to count towards the depth limit.
      Nest nest(*this, t.begin);
      const NodeId operand = parse_op(t.kind == Tok::Sub ? kNegOperand : kNotOperand);
      return tree_.add(t.kind == Tok::Sub ? Kind::Neg : Kind::Not, t.begin, end_of(operand), operand);
    }
    return parse_app();
  }

  // Arguments are read by parse_select, so `f a.b c` is `(f a.b) c`. The loop keeps long argument
  // lists off the call stack.
  NodeId parse_app() {
    NodeId f = parse_select();
    while (starts_simple(cur().kind)) {
      const NodeId arg = parse_select();
      f = pair(Kind::Apply, begin_of(f), f, arg);
    }
    return f;
  }

  // The children are the expression, the path elements and, after `or`, the default as the last
  // one. The default is read at this same level: `a.b or c.d` falls back to `c.d`, while `a.b or f
  // x` applies the whole selection to `x`.
  NodeId parse_select() {
    const NodeId e = parse_simple();
    if (cur().kind == Tok::Dot) {
      advance();
      Chain chain;
      append(chain, e);
      parse_attrpath(chain, "an attribute name after `.`");
      if (cur().kind == Tok::KwOr) {
        const Token& kw = cur();
        advance();
        Nest nest(*this, kw.begin);
        append(chain, parse_select());
      }
      return tree_.add(Kind::Select, begin_of(e), end_of(chain.last), chain.first);
    }
    if (cur().kind == Tok::KwOr) {
      // `f or` applies f to a variable named `or`, as old code expects.
      const NodeId var = leaf(Kind::Var, cur());
      advance();
      return pair(Kind::Apply, begin_of(e), e, var);
    }
    return e;
  }

  // One or more elements joined by `.`.
  void parse_attrpath(Chain& chain, std::string_view what) {
    for (;;) {
      if (!starts_attr(cur().kind)) expected(what);
      append(chain, parse_attr());
      if (cur().kind != Tok::Dot) return;
      advance();
      what = "an attribute name after `.`";
    }
  }

  // Call only where starts_attr holds: the default case takes the current token for a `${` without
  // looking.
  NodeId parse_attr() {
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Ident:
      case Tok::KwOr:
        advance();
        return leaf(Kind::AttrName, t);
      case Tok::StrOpen:
        return parse_string(Kind::AttrString, Tok::StrText, Tok::StrClose, "`\"` to close the string");
      default: {  // InterpOpen
        advance();
        Nest nest(*this, t.begin);
        const NodeId e = parse_expr();
        const Token& close = expect(Tok::RBrace, "`}` to close the interpolation");
        return tree_.add(Kind::AttrDynamic, t.begin, close.end, e);
      }
    }
  }

  NodeId parse_interp() {
    const Token& open = cur();
    advance();
    Nest nest(*this, open.begin);
    const NodeId e = parse_expr();
    const Token& close = expect(Tok::RBrace, "`}` to close the interpolation");
    return tree_.add(Kind::Interp, open.begin, close.end, e);
  }

  // Text pieces add no node, so the children are the interpolations alone and a string without
  // children is constant, which static_name and parse_binding depend on. An unterminated string
  // arrives as an Error token and is reported through expected.
  NodeId parse_string(Kind kind, Tok text, Tok close, std::string_view what) {
    const std::uint32_t begin = cur().begin;
    advance();
    Chain chain;
    for (;;) {
      const Tok k = cur().kind;
      if (k == text) {
        advance();
      } else if (k == Tok::InterpOpen) {
        append(chain, parse_interp());
      } else if (k == close) {
        const std::uint32_t end = cur().end;
        advance();
        return tree_.add(kind, begin, end, chain.first);
      } else {
        expected(what);
      }
    }
  }

  NodeId parse_path() {
    const std::uint32_t begin = cur().begin;
    advance();
    Chain chain;
    for (;;) {
      const Tok k = cur().kind;
      if (k == Tok::PathPart) {
        advance();
      } else if (k == Tok::InterpOpen) {
        append(chain, parse_interp());
      } else if (k == Tok::PathEnd) {
        const std::uint32_t end = cur().begin;
        advance();
        return tree_.add(Kind::Path, begin, end, chain.first);
      } else {
        expected("the rest of the path");
      }
    }
  }

  NodeId parse_int() {
    const Token& t = cur();
    // Up to 9223372036854775807 (19 digits); leading zeros allowed.
    std::size_t b = t.begin;
    while (b + 1 < t.end && src_[b] == '0') ++b;
    const std::string_view digits = src_.substr(b, t.end - b);
    // For strings of equal length, text order is numeric order: 9223372036854775807 passes and
    // 9223372036854775808 does not. A minus sign is a separate token, so `-9223372036854775808` is
    // refused too. The error does not unwind, and parsing goes on with the token as an integer.
    if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807")) {
      record("integer " + describe(t) + " does not fit in 64 bits", t.begin);
    }
    advance();
    return leaf(Kind::Int, t);
  }

  NodeId parse_simple() {
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Ident: advance(); return leaf(Kind::Var, t);
      case Tok::Int: return parse_int();
      case Tok::Float: advance(); return leaf(Kind::Float, t);
      case Tok::SearchPath: advance(); return leaf(Kind::SearchPath, t);
      case Tok::Uri: advance(); return leaf(Kind::Uri, t);
      case Tok::StrOpen:
        return parse_string(Kind::String, Tok::StrText, Tok::StrClose, "`\"` to close the string");
      case Tok::IndOpen:
        return parse_string(Kind::IndString, Tok::IndText, Tok::IndClose, "`''` to close the string");
      case Tok::PathStart: return parse_path();
      case Tok::LParen: {
        advance();
        Nest nest(*this, t.begin);
        const NodeId e = parse_expr();
        const Token& close = expect(Tok::RParen, "`)`");
        // Parentheses get no node; the inner node's range grows to cover them. Its id stays the
        // same, so a set in parentheses still counts as written out when define looks it up.
        tree_.set_range(e, t.begin, close.end);
        return e;
      }
      case Tok::LBracket: {
        advance();
        Nest nest(*this, t.begin);
        Chain chain;
        while (cur().kind != Tok::RBracket) {
          if (!starts_simple(cur().kind)) expected("a list element or `]`");
          // Elements are selections and not applications, so `[ f x ]` has two elements.
          append(chain, parse_select());
        }
        const std::uint32_t end = cur().end;
        advance();
        return tree_.add(Kind::List, t.begin, end, chain.first);
      }
      case Tok::LBrace:
      case Tok::KwRec:
      case Tok::KwLet: {  // `let` only before `{`: the old form, a `rec` set whose `body` is its value
        const bool rec = t.kind == Tok::KwRec;
        const bool old_let = t.kind == Tok::KwLet;
        if (old_let && peek(1) != Tok::LBrace) expected("an expression");
        advance();
        if (rec || old_let) expect(Tok::LBrace, "`{` after `rec`");
        // The `{` just consumed. Tokens directly inside it carry its depth plus one, which is the
        // list depth that skip_binding looks for.
        const Token& open = toks_[pos_ - 1];
        Nest nest(*this, t.begin);
        Chain chain;
        auto names = std::make_unique<AttrSet>();
        const std::uint32_t end = parse_bindings(chain, Tok::RBrace, open.aux + 1, *names);
        const NodeId set = tree_.add(old_let ? Kind::Let : rec ? Kind::RecAttrs : Kind::Attrs, t.begin, end, chain.first);
        // The old `let` stays out of the map because its value is that of `body` and not the set,
        // so define treats it like any plain value.
        if (!old_let) set_names_.emplace(set, names.get());
        sets_.push_back(std::move(names));
        return set;
      }
      default:
        expected("an expression");
    }
  }

  // ---- binding lists ----
  // Bindings through the terminator (`}` of a set, `in` of a `let`), which
  // is consumed; returns the terminator's end. A failed binding is left
  // out and parsing goes on after its `;`.
  std::uint32_t parse_bindings(Chain& chain, Tok terminator, std::uint32_t list_depth, AttrSet& names) {
    const bool is_let = terminator == Tok::KwIn;
    for (;;) {
      const Token& t = cur();
      if (t.kind == terminator) {
        advance();
        return t.end;
      }
      if (t.kind == Tok::End) expected(is_let ? "`in` after the bindings" : "`}` to close the set");
      try {
        // The chain grows only after a whole binding has succeeded, so a failure leaves no
        // half-built sibling behind.
        append(chain, parse_binding(is_let, names));
      } catch (const Recover&) {
        skip_binding(terminator, list_depth);
      }
    }
  }

  // To just after the next `;` of this list, or to its terminator.
  void skip_binding(Tok terminator, std::uint32_t list_depth) {
    // Depths tell which `;` belongs to this list. In `{ a = ] { b = 1; }; c = 2; }` the list has
    // depth 1: from `]` the skip passes the inner `;` at depth 2 and the inner `}` at depth 1,
    // then stops after the `;` at depth 1, so `c` is still parsed.
    for (;;) {
      const Token& t = cur();
      if (t.kind == Tok::End) return;
      // On an Error token aux is a message index and could equal the depth by chance.
      if (t.kind != Tok::Error) {
        if (t.kind == Tok::Semi && t.aux == list_depth) {
          advance();
          return;
        }
        // This `}` is left in place for parse_bindings to consume. Its own depth is one less than
        // that of the list it closes.
        if (terminator == Tok::RBrace && t.kind == Tok::RBrace && t.aux + 1 == list_depth) return;
        if (terminator == Tok::KwIn) {
          if (t.kind == Tok::KwIn && t.aux == list_depth) return;
          // A `}` that closes what holds the `let`: nowhere to go on from.
          if (t.kind == Tok::RBrace && t.aux < list_depth) throw Stop{};
        }
      }
      advance();
    }
  }

  // The name of a path element that is not dynamic: an identifier, `or`,
  // or a string without interpolations (escapes read as the language does).
  std::optional<std::string> static_name(NodeId id) const {
    const Node& n = tree_.node(id);
    if (n.kind == Kind::AttrName) return std::string(src_.substr(n.begin, n.end - n.begin));
    if (n.kind != Kind::AttrString || n.first_child != kNoNode) return std::nullopt;
    std::string out;
    const std::string_view body = src_.substr(n.begin + 1, n.end - n.begin - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      if (c == '\\' && i + 1 < body.size()) {
        c = body[++i];
        c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      }
      out += c;
    }
    return out;
  }

  AttrSet* literal_set(NodeId value) const {
    auto it = set_names_.find(value);
    return it == set_names_.end() ? nullptr : it->second;
  }

  // For sets that exist only through paths, such as `a` in `a.b = 1`. sets_ owns them, so the
  // pointer lasts as long as the parser.
  AttrSet* new_set() {
    sets_.push_back(std::make_unique<AttrSet>());
    return sets_.back().get();
  }

  // Records the names `path = value;` defines in `names`, with the errors
  // the language gives while parsing.
  void define(AttrSet& names, const std::vector<NodeId>& path, NodeId value, std::uint32_t at) {
    auto joined = [&] {
      std::string out;
      for (NodeId e : path) {
        if (!out.empty()) out += '.';
        auto name = static_name(e);
        out += name ? *name : "\"${...}\"";
      }
      return out;
    };
    // Walks all but the last element and makes sets on the way. `a.b = 1; a.c = 2;` creates `a`
    // with the first binding and reuses it with the second, but `a = 1; a.b = 2;` finds `a`
    // without a set and is an error.
    AttrSet* set = &names;
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
      auto name = static_name(path[k]);
      if (!name) {
        set = new_set();  // names under a dynamic name are not checked
        continue;
      }
      auto [it, fresh] = set->names.try_emplace(*name);
      if (fresh) it->second.set = new_set();
      if (it->second.inherited || !it->second.set) {
        record("attribute '" + joined() + "' already defined", at);
        return;
      }
      set = it->second.set;
    }
    auto name = static_name(path.back());
    if (!name) return;
    AttrSet* value_set = literal_set(value);
    // The entry shares the AttrSet of the written-out value, so after `a = { b = 1; };` the
    // binding `a.c = 2;` adds `c` to that same set, and a later `a.b` is caught as a duplicate.
    auto [it, fresh] = set->names.try_emplace(*name, AttrEntry{false, value_set});
    if (fresh) return;
    // Two definitions may meet only if both are sets: `a = { };` and `a = 1;` clash in either
    // order.
    if (!it->second.set || !value_set) {
      record("attribute '" + joined() + "' already defined", at);
      return;
    }
    // `a = { b = 1; }; a = { c = 2; };` is accepted, but if both sides hold a `b` it is an error
    // even when both values are sets. The first clash ends the merge.
    for (const auto& [inner, entry] : value_set->names) {
      if (!it->second.set->names.emplace(inner, entry).second) {
        record("attribute '" + inner + "' already defined", at);
        return;
      }
    }
  }

  NodeId parse_binding(bool is_let, AttrSet& names) {
    const Token& first = cur();
    if (first.kind == Tok::KwInherit) {
      advance();
      Chain chain;
      Kind kind = Kind::Inherit;
      if (cur().kind == Tok::LParen) {
        const Token& open = cur();
        advance();
        Nest nest(*this, open.begin);
        append(chain, parse_expr());
        expect(Tok::RParen, "`)` after the inherited-from expression");
        kind = Kind::InheritFrom;
      }
      while (starts_attr(cur().kind)) {
        const Token& name = cur();
        // starts_attr lets `${` through, so it has to be refused here before parse_attr would
        // accept it.
        if (name.kind == Tok::InterpOpen) {
          fail("expected an attribute name after `inherit`, found `${`", name.begin);
        }
        const NodeId attr = parse_attr();
        if (tree_.node(attr).first_child != kNoNode) {
          fail("expected a name without `${` after `inherit`, found an interpolated string", name.begin);
        }
        append(chain, attr);
        // A name that was defined before is recorded without unwinding, so the names after it are
        // still read.
        if (auto n = static_name(attr); n && !names.names.try_emplace(*n, AttrEntry{true, nullptr}).second)
          record("attribute '" + *n + "' already defined", name.begin);
      }
      const Token& semi = expect(Tok::Semi, "`;` after the inherited names");
      return tree_.add(kind, first.begin, semi.end, chain.first);
    }
    if (!starts_attr(first.kind)) {
      expected(is_let ? "an attribute name or `in`" : "an attribute name or `}`");
    }
    Chain chain;
    parse_attrpath(chain, "an attribute name");
    // Only the first element is tested, so `let a.${b} = 1;` gets through.
    if (is_let && tree_.node(chain.first).kind == Kind::AttrDynamic) {
      fail("expected a name after `let`, found a `${…}` attribute", first.begin);
    }
    expect(Tok::Assign, "`=` after the attribute name");
    std::vector<NodeId> path;
    // The path has to be copied out before the value is appended, because append links the value
    // as the next sibling of the last path element and this walk would then take it for a name.
    for (NodeId e = chain.first; e != kNoNode; e = tree_.node(e).next_sibling) path.push_back(e);
    const NodeId value = parse_expr();
    append(chain, value);
    const Token& semi = expect(Tok::Semi, "`;` after the binding");
    // Reached only once the `;` has been read, so a broken binding does not claim its names.
    define(names, path, value, first.begin);
    return tree_.add(Kind::Binding, first.begin, semi.end, chain.first);
  }

  std::string_view src_;
  Lexed lexed_;
  const Token* toks_;
  std::size_t last_;  // index of the End token
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  Tree tree_;
  std::vector<Error> errors_;
  // The names of every set written out, kept for the merges of `define`.
  std::vector<std::unique_ptr<AttrSet>> sets_;
  // Keyed by the node of the set; the pointers lead into sets_, which keeps the objects alive.
  std::unordered_map<NodeId, AttrSet*> set_names_;
};

}  // namespace

Parsed parse(std::string_view expr) {
  // Token offsets are 32 bits wide, so a text they could not cover is turned away before it is
  // lexed.
  if (expr.size() >= std::numeric_limits<std::uint32_t>::max()) {
    Parsed out;
    out.errors.push_back(Error{"expression longer than 4294967294 bytes", std::nullopt});
    return out;
  }
  return Parser(expr).run();
}

}  // namespace tessoran::nix
