#include "tessoran/nix/parser.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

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
constexpr int kNotOperand = 8;  // `!x + y` is `!(x + y)`
constexpr int kNegOperand = 13; // `-f x` is `-(f x)`, `-x ? a` is `(-x) ? a`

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

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src), lexed_(lex(src)), toks_(lexed_.tokens.data()),
                                          last_(lexed_.tokens.size() - 1) {
    tree_.reserve(lexed_.tokens.size());
  }

  Parsed run() {
    try {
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
    if (errors_.size() + 1 >= kMaxErrors) {
      errors_.push_back(Error{"too many errors; parsing stopped", offset});
      throw Stop{};
    }
    errors_.push_back(Error{std::move(text), offset});
  }
  [[noreturn]] void fail(std::string text, std::size_t offset, bool stop = false) {
    record(std::move(text), offset);
    if (stop) throw Stop{};
    throw Recover{};
  }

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
    Nest(Parser& p, std::size_t offset) : p_(p) {
      if (p_.depth_ >= kMaxDepth) {
        p_.fail("expression nested deeper than " + std::to_string(kMaxDepth) + " levels", offset, true);
      }
      ++p_.depth_;
    }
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
  NodeId parse_expr() {
    switch (cur().kind) {
      case Tok::KwLet: return parse_let();
      case Tok::KwWith: return parse_with_assert(Kind::With, "`;` after the `with` expression");
      case Tok::KwAssert: return parse_with_assert(Kind::Assert, "`;` after the assertion");
      case Tok::KwIf: return parse_if();
      case Tok::Ident:
        if (peek(1) == Tok::Colon) return parse_lambda_ident();
        if (peek(1) == Tok::At) return parse_lambda_set();
        break;
      case Tok::LBrace:
        if (formals_ahead()) return parse_lambda_set();
        break;
      default:
        break;
    }
    return parse_op(0);
  }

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

  NodeId parse_lambda_ident() {
    const Token& name = cur();
    const NodeId pat = leaf(Kind::PatIdent, name);
    advance();
    advance();  // ':'
    Nest nest(*this, name.begin);
    const NodeId body = parse_expr();
    return pair(Kind::Lambda, name.begin, pat, body);
  }

  // `{ formals } [@ name]: body` or `name @ { formals }: body`.
  NodeId parse_lambda_set() {
    const std::uint32_t begin = cur().begin;
    Nest nest(*this, begin);
    Chain chain;
    if (cur().kind == Tok::Ident) {
      append(chain, leaf(Kind::PatAt, cur()));
      advance();
      advance();  // '@'
      expect(Tok::LBrace, "`{` after `@`");
      parse_formals(chain);
    } else {
      advance();  // '{'
      parse_formals(chain);
      if (cur().kind == Tok::At) {
        advance();
        const Token& name = expect(Tok::Ident, "a name after `@`");
        append(chain, leaf(Kind::PatAt, name));
      }
    }
    const std::uint32_t pat_end = toks_[pos_ - 1].end;
    const NodeId pat = tree_.add(Kind::PatSet, begin, pat_end, chain.first);
    expect(Tok::Colon, "`:` after the pattern");
    const NodeId body = parse_expr();
    return pair(Kind::Lambda, begin, pat, body);
  }

  // After `{`, through the closing `}`.
  void parse_formals(Chain& chain) {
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

  NodeId parse_let() {
    const Token& kw = cur();
    const std::uint32_t list_depth = kw.aux;
    advance();
    Nest nest(*this, kw.begin);
    Chain chain;
    parse_bindings(chain, Tok::KwIn, list_depth);
    const NodeId body = parse_expr();
    append(chain, body);
    return tree_.add(Kind::Let, kw.begin, end_of(body), chain.first);
  }

  NodeId parse_with_assert(Kind kind, std::string_view semi) {
    const std::uint32_t begin = cur().begin;
    advance();
    Nest nest(*this, begin);
    const NodeId head = parse_expr();
    expect(Tok::Semi, semi);
    const NodeId body = parse_expr();
    return pair(kind, begin, head, body);
  }

  NodeId parse_if() {
    const std::uint32_t begin = cur().begin;
    advance();
    Nest nest(*this, begin);
    const NodeId cond = parse_expr();
    expect(Tok::KwThen, "`then`");
    const NodeId yes = parse_expr();
    expect(Tok::KwElse, "`else`");
    const NodeId no = parse_expr();
    tree_.link(cond, yes);
    tree_.link(yes, no);
    return tree_.add(Kind::If, begin, end_of(no), cond);
  }

  // Operators at `min` and tighter, by precedence climbing: left chains
  // loop, right chains are gathered then folded, so neither recurses per
  // operand.
  NodeId parse_op(int min) {
    NodeId lhs = parse_prefix();
    OpInfo info{};
    while (binary_op(cur().kind, info) && info.level >= min) {
      const Token& op = cur();
      if (info.kind == Kind::HasAttr) {
        advance();
        Chain chain;
        append(chain, lhs);
        parse_attrpath(chain, "an attribute name after `?`");
        lhs = tree_.add(Kind::HasAttr, begin_of(lhs), end_of(chain.last), chain.first);
      } else if (info.assoc == OpInfo::Right) {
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
      Nest nest(*this, t.begin);
      const NodeId operand = parse_op(t.kind == Tok::Sub ? kNegOperand : kNotOperand);
      return tree_.add(t.kind == Tok::Sub ? Kind::Neg : Kind::Not, t.begin, end_of(operand), operand);
    }
    return parse_app();
  }

  NodeId parse_app() {
    NodeId f = parse_select();
    while (starts_simple(cur().kind)) {
      const NodeId arg = parse_select();
      f = pair(Kind::Apply, begin_of(f), f, arg);
    }
    return f;
  }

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
        tree_.set_range(e, t.begin, close.end);
        return e;
      }
      case Tok::LBracket: {
        advance();
        Nest nest(*this, t.begin);
        Chain chain;
        while (cur().kind != Tok::RBracket) {
          if (!starts_simple(cur().kind)) expected("a list element or `]`");
          append(chain, parse_select());
        }
        const std::uint32_t end = cur().end;
        advance();
        return tree_.add(Kind::List, t.begin, end, chain.first);
      }
      case Tok::LBrace:
      case Tok::KwRec: {
        const bool rec = t.kind == Tok::KwRec;
        advance();
        if (rec) expect(Tok::LBrace, "`{` after `rec`");
        const Token& open = toks_[pos_ - 1];
        Nest nest(*this, t.begin);
        Chain chain;
        const std::uint32_t end = parse_bindings(chain, Tok::RBrace, open.aux + 1);
        return tree_.add(rec ? Kind::RecAttrs : Kind::Attrs, t.begin, end, chain.first);
      }
      default:
        expected("an expression");
    }
  }

  // ---- binding lists ----
  // Bindings through the terminator (`}` of a set, `in` of a `let`), which
  // is consumed; returns the terminator's end. A failed binding is left
  // out and parsing goes on after its `;`.
  std::uint32_t parse_bindings(Chain& chain, Tok terminator, std::uint32_t list_depth) {
    const bool is_let = terminator == Tok::KwIn;
    for (;;) {
      const Token& t = cur();
      if (t.kind == terminator) {
        advance();
        return t.end;
      }
      if (t.kind == Tok::End) expected(is_let ? "`in` after the bindings" : "`}` to close the set");
      try {
        append(chain, parse_binding(is_let));
      } catch (const Recover&) {
        skip_binding(terminator, list_depth);
      }
    }
  }

  // To just after the next `;` of this list, or to its terminator.
  void skip_binding(Tok terminator, std::uint32_t list_depth) {
    for (;;) {
      const Token& t = cur();
      if (t.kind == Tok::End) return;
      if (t.kind != Tok::Error) {
        if (t.kind == Tok::Semi && t.aux == list_depth) {
          advance();
          return;
        }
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

  NodeId parse_binding(bool is_let) {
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
        if (name.kind == Tok::InterpOpen) {
          fail("expected an attribute name after `inherit`, found `${`", name.begin);
        }
        const NodeId attr = parse_attr();
        if (tree_.node(attr).first_child != kNoNode) {
          fail("expected a name without `${` after `inherit`, found an interpolated string", name.begin);
        }
        append(chain, attr);
      }
      const Token& semi = expect(Tok::Semi, "`;` after the inherited names");
      return tree_.add(kind, first.begin, semi.end, chain.first);
    }
    if (!starts_attr(first.kind)) {
      expected(is_let ? "an attribute name or `in`" : "an attribute name or `}`");
    }
    Chain chain;
    parse_attrpath(chain, "an attribute name");
    if (is_let && tree_.node(chain.first).kind == Kind::AttrDynamic) {
      fail("expected a name after `let`, found a `${…}` attribute", first.begin);
    }
    expect(Tok::Assign, "`=` after the attribute name");
    append(chain, parse_expr());
    const Token& semi = expect(Tok::Semi, "`;` after the binding");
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
};

}  // namespace

Parsed parse(std::string_view expr) {
  if (expr.size() >= std::numeric_limits<std::uint32_t>::max()) {
    Parsed out;
    out.errors.push_back(Error{"expression longer than 4294967294 bytes", std::nullopt});
    return out;
  }
  return Parser(expr).run();
}

}  // namespace tessoran::nix
