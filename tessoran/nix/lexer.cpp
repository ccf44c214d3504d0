/*
 * Splits the bytes of a Nix expression into tokens that carry byte offsets instead of copied text.
 * The run loop takes one token of code at a time, and at a quote or the start of a path it hands
 * over to a scanner that emits literal pieces until the text ends or a `${` opens. The scanner
 * then leaves a frame on a shared stack and returns to the run loop; the matching `}` pops the
 * frame and resumes the scanner. The depth of that stack is stamped on the tokens for the parser's
 * error recovery.
 */
#include "tessoran/nix/lexer.hpp"

#include <cstring>

namespace tessoran::nix {

namespace {

// Setting bit 0x20 folds upper case onto lower, so `Q` (0x51) is tested as `q` (0x71). Bytes from
// 0x80 up stay above `z` and are not letters.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_path_char(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '.' || c == '_' || c == '-' || c == '+';
}
bool is_id_start(unsigned char c) { return is_alpha(c) || c == '_'; }
// `'` and `-` count only after the first character, so `a-b` is a single name while `a - b` is a
// subtraction.
bool is_id_char(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '_' || c == '\'' || c == '-';
}
bool is_scheme_char(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
bool is_uri_char(unsigned char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '%': case '/': case '?': case ':': case '@': case '&': case '=': case '+':
    case '$': case ',': case '-': case '_': case '.': case '!': case '~': case '*':
    case '\'':
      return true;
    default:
      return false;
  }
}

Tok keyword(std::string_view w) {
  switch (w.size()) {
    case 2:
      if (w == "if") return Tok::KwIf;
      if (w == "in") return Tok::KwIn;
      if (w == "or") return Tok::KwOr;
      break;
    case 3:
      if (w == "let") return Tok::KwLet;
      if (w == "rec") return Tok::KwRec;
      break;
    case 4:
      if (w == "then") return Tok::KwThen;
      if (w == "else") return Tok::KwElse;
      if (w == "with") return Tok::KwWith;
      break;
    case 6:
      if (w == "assert") return Tok::KwAssert;
      break;
    case 7:
      if (w == "inherit") return Tok::KwInherit;
      break;
    default:
      break;
  }
  return Tok::Ident;
}

// What a `}` closes: a set or a `${` in code, or an interpolation that
// returns to a string, an indented string or a path.
enum class Ctx : std::uint8_t { Brace, StrInterp, IndInterp, PathInterp };
struct Frame {
  Ctx ctx;
  std::uint32_t open;  // where the string or path began
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s), n_(s.size()) {
    out_.tokens.reserve(n_ / 4 + 8);
  }

  // code_token returns false at the end of the text; stopped_ covers a string that ran out while
  // code_token still returned true. End is pushed in either case, so the parser has a last token
  // to stand on.
  Lexed run() {
    while (!stopped_ && code_token()) {
    }
    push(Tok::End, n_, n_);
    return std::move(out_);
  }

 private:
  // Reads past the end yield 0, which belongs to no character class here, so lookahead such as
  // at(b + 2) needs no bounds check of its own.
  unsigned char at(std::size_t k) const { return k < n_ ? static_cast<unsigned char>(s_[k]) : 0; }

  // The stack size is taken before an opener pushes its frame and after a closer pops one. In `{ a
  // = 1; }` both braces get 0 and the tokens between them get 1.
  void push(Tok kind, std::size_t b, std::size_t e) {
    out_.tokens.push_back(Token{kind, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e),
                                static_cast<std::uint32_t>(stack_.size())});
  }
  // aux holds the index of the message just added and not a depth, so code that compares depths
  // has to skip Error tokens.
  void error(std::size_t b, std::size_t e, std::string message) {
    out_.messages.push_back(std::move(message));
    out_.tokens.push_back(Token{Tok::Error, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e),
                                static_cast<std::uint32_t>(out_.messages.size() - 1)});
  }

  // End of a path beginning at p (PATH, HPATH, or a first segment directly
  // followed by `${`), or p when none starts there. `interp_len` gets the
  // `${` that such a segment's match includes, for the longest-match rule.
  std::size_t path_end(std::size_t p, std::size_t& interp_len) {
    interp_len = 0;
    // A `~` is the whole first piece, so `~/a` is a path while `~a/b` is not.
    std::size_t j = at(p) == '~' ? p + 1 : path_run(p);
    std::size_t segments = 0;
    while (at(j) == '/' && is_path_char(at(j + 1))) {
      j = path_run(j + 1);
      ++segments;
    }
    // One trailing slash joins the match: `a/b/` ends at 4, and path_rest decides whether what
    // follows makes that legal. Without a full segment only `a/${` qualifies, so `a//b` is left to
    // the `//` operator.
    if (at(j) == '/') {
      if (segments > 0) return j + 1;
      if (at(j + 1) == '$' && at(j + 2) == '{') {
        interp_len = 2;
        return j + 1;
      }
      return p;
    }
    return segments > 0 ? j : p;
  }

  // The end of the run of path characters (or of URI scheme characters)
  // from p. Remembered, so that a long run of short tokens ("-----",
  // "a.a.a.a") is scanned once, not once per token.
  std::size_t path_run(std::size_t p) {
    // Positions inside a cached run share its end, and a p equal to the end has an empty run. With
    // `a.a.a` cached as 0 to 5, a call at 2 returns 5 without reading the text again.
    if (p < path_run_from_ || p > path_run_end_) {
      std::size_t j = p;
      while (j < n_ && is_path_char(at(j))) ++j;
      path_run_from_ = p;
      path_run_end_ = j;
    }
    return p < path_run_end_ ? path_run_end_ : p;
  }
  std::size_t scheme_run(std::size_t p) {
    if (p < scheme_run_from_ || p > scheme_run_end_) {
      std::size_t j = p;
      while (j < n_ && is_scheme_char(at(j))) ++j;
      scheme_run_from_ = p;
      scheme_run_end_ = j;
    }
    return p < scheme_run_end_ ? scheme_run_end_ : p;
  }

  // The caller has checked that the first character is a letter. The colon must have a URI
  // character right after it, so `x:y` is one URI token and `x: y` is a name, a colon and a name.
  std::size_t uri_end(std::size_t p) {
    std::size_t j = scheme_run(p + 1);
    if (at(j) != ':' || !is_uri_char(at(j + 1))) return p;
    j += 1;
    while (j < n_ && is_uri_char(at(j))) ++j;
    return j;
  }

  std::size_t digits_end(std::size_t j) const {
    while (j < n_ && is_digit(at(j))) ++j;
    return j;
  }

  // (([1-9][0-9]*\.[0-9]*)|(0?\.[0-9]+))([Ee][+-]?[0-9]+)?
  std::size_t float_end(std::size_t p) const {
    std::size_t j = p;
    const unsigned char c = at(p);
    // A number that starts with 1 to 9 may end at its dot, so `1.` is a float. A `0` or a bare dot
    // needs a digit after the dot: `0.5` and `.5` match, `0.` does not.
    if (c >= '1' && c <= '9') {
      j = digits_end(p + 1);
      if (at(j) != '.') return p;
      j = digits_end(j + 1);
    } else {
      if (c == '0') ++j;
      if (at(j) != '.' || !is_digit(at(j + 1))) return p;
      j = digits_end(j + 1);
    }
    // The exponent is taken only when a digit follows, so `1.5e` yields the float `1.5` and then
    // the name `e`.
    if ((at(j) | 0x20) == 'e') {
      std::size_t k = j + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (is_digit(at(k))) j = digits_end(k);
    }
    return j;
  }

  // One token of code (or a whole string or path); false at the end.
  bool code_token() {
    for (;;) {
      while (i_ < n_) {
        const unsigned char c = at(i_);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          ++i_;
        } else if (c == '#') {
          const void* nl = std::memchr(s_.data() + i_, '\n', n_ - i_);
          i_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) + 1 : n_;
        } else if (c == '/' && at(i_ + 1) == '*') {
          const std::size_t close = s_.find("*/", i_ + 2);
          if (close == std::string_view::npos) {
            error(i_, n_, "unterminated comment");
            stopped_ = true;
            return false;
          }
          i_ = close + 2;
        } else {
          break;
        }
      }
      if (i_ >= n_) {
        at_end();
        return false;
      }
      break;
    }

    const std::size_t b = i_;
    const unsigned char c = at(b);

    // Several rules can match at the same byte, so each one reports how far it reaches, with b
    // meaning no match, and the longest is taken. For `a/b` the name rule covers 1 byte and the
    // path rule 3, which makes it a path. A lone `-`, `.` or `/` matches nothing here and falls
    // through to the operators.
    if (is_path_char(c) || c == '~' || c == '/') {
      std::size_t interp = 0;
      const std::size_t path = path_end(b, interp);
      const std::size_t id = is_id_start(c) ? [&] {
        std::size_t j = b + 1;
        while (j < n_ && is_id_char(at(j))) ++j;
        return j;
      }() : b;
      const std::size_t integer = is_digit(c) ? digits_end(b) : b;
      const std::size_t fl = (is_digit(c) || c == '.') ? float_end(b) : b;
      const std::size_t ellipsis = (c == '.' && at(b + 1) == '.' && at(b + 2) == '.') ? b + 3 : b;
      const std::size_t uri = is_alpha(c) ? uri_end(b) : b;
      // Longest match; on a tie the earlier rule wins.
      enum { None, Ell, Id, IntT, FloatT, PathT, UriT } pick = None;
      std::size_t best = b;
      if (ellipsis > best) best = ellipsis, pick = Ell;
      if (id > best) best = id, pick = Id;
      if (integer > best) best = integer, pick = IntT;
      if (fl > best) best = fl, pick = FloatT;
      // The `${` counts towards the length but not towards the token. `a/${x}` competes with 4
      // bytes, yet PathStart covers only `a/`, and path_rest then emits the InterpOpen.
      if (path != b && path + interp > best) best = path + interp, pick = PathT;
      if (uri > best) best = uri, pick = UriT;
      switch (pick) {
        case None: break;
        case Ell: push(Tok::Ellipsis, b, best); i_ = best; return true;
        case Id: push(keyword(s_.substr(b, best - b)), b, best); i_ = best; return true;
        case IntT: push(Tok::Int, b, best); i_ = best; return true;
        case FloatT: push(Tok::Float, b, best); i_ = best; return true;
        case UriT: push(Tok::Uri, b, best); i_ = best; return true;
        case PathT:
          push(Tok::PathStart, b, path);
          i_ = path;
          path_rest(static_cast<std::uint32_t>(b), at(path - 1) == '/');
          return true;
      }
    }

    auto one = [&](Tok t) { push(t, b, b + 1); i_ = b + 1; return true; };
    auto two = [&](Tok t) { push(t, b, b + 2); i_ = b + 2; return true; };
    switch (c) {
      case '{': one(Tok::LBrace); stack_.push_back({Ctx::Brace, 0}); return true;
      case '}': return close_brace();
      case '[': return one(Tok::LBracket);
      case ']': return one(Tok::RBracket);
      case '(': return one(Tok::LParen);
      case ')': return one(Tok::RParen);
      case ';': return one(Tok::Semi);
      case ':': return one(Tok::Colon);
      case ',': return one(Tok::Comma);
      case '.': return one(Tok::Dot);
      case '@': return one(Tok::At);
      case '?': return one(Tok::Question);
      case '*': return one(Tok::Mul);
      case '=': return at(b + 1) == '=' ? two(Tok::Eq) : one(Tok::Assign);
      case '!': return at(b + 1) == '=' ? two(Tok::Ne) : one(Tok::Not);
      case '>': return at(b + 1) == '=' ? two(Tok::Ge) : one(Tok::Gt);
      case '-': return at(b + 1) == '>' ? two(Tok::Impl) : one(Tok::Sub);
      case '+': return at(b + 1) == '+' ? two(Tok::Concat) : one(Tok::Add);
      case '/': return at(b + 1) == '/' ? two(Tok::Update) : one(Tok::Div);
      case '&':
        if (at(b + 1) == '&') return two(Tok::And);
        break;
      case '|':
        if (at(b + 1) == '|') return two(Tok::Or);
        break;
      // `<a/b>` is a search path only if the closing `>` follows directly. Otherwise the scan is
      // dropped with i_ unchanged and `<` is a comparison, as in `a <b`.
      case '<': {
        std::size_t j = b + 1;
        if (is_path_char(at(j))) {
          j = path_run(j);
          while (at(j) == '/' && is_path_char(at(j + 1))) j = path_run(j + 1);
          if (at(j) == '>') {
            push(Tok::SearchPath, b, j + 1);
            i_ = j + 1;
            return true;
          }
        }
        return at(b + 1) == '=' ? two(Tok::Le) : one(Tok::Lt);
      }
      case '$':
        if (at(b + 1) == '{') {
          two(Tok::InterpOpen);
          stack_.push_back({Ctx::Brace, 0});
          return true;
        }
        break;
      case '"':
        push(Tok::StrOpen, b, b + 1);
        i_ = b + 1;
        string_body(static_cast<std::uint32_t>(b));
        return true;
      case '\'':
        if (at(b + 1) == '\'') {
          push(Tok::IndOpen, b, b + 2);
          i_ = b + 2;
          ind_body(static_cast<std::uint32_t>(b));
          return true;
        }
        break;
      default:
        break;
    }
    if (c >= 0x21 && c < 0x7f) {
      error(b, b + 1, std::string("unexpected character `") + static_cast<char>(c) + "`");
    } else {
      static const char hex[] = "0123456789ABCDEF";
      error(b, b + 1, std::string("unexpected byte 0x") + hex[c >> 4] + hex[c & 15]);
    }
    i_ = b + 1;
    return true;
  }

  // The token is pushed after the pop, for the outer depth, and before the scanner resumes, so it
  // precedes the text behind it. An unmatched `}` becomes an RBrace of depth 0, which the parser
  // has to judge.
  bool close_brace() {
    const std::size_t b = i_;
    i_ = b + 1;
    if (stack_.empty()) {
      push(Tok::RBrace, b, b + 1);
      return true;
    }
    const Frame f = stack_.back();
    stack_.pop_back();
    push(Tok::RBrace, b, b + 1);
    switch (f.ctx) {
      case Ctx::Brace: break;
      case Ctx::StrInterp: string_body(f.open); break;
      case Ctx::IndInterp: ind_body(f.open); break;
      case Ctx::PathInterp: path_rest(f.open, false); break;
    }
    return true;
  }

  // Reports only the innermost open string. Open braces and paths get no message here, since the
  // parser notices that their closing token is absent.
  void at_end() {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->ctx == Ctx::StrInterp) {
        error(it->open, n_, "unterminated string");
        return;
      }
      if (it->ctx == Ctx::IndInterp) {
        error(it->open, n_, "unterminated indented string");
        return;
      }
    }
  }

  // Literal text up to the closing `"`, a `${`, or the end.
  void string_body(std::uint32_t open) {
    // After an interpolation this is the byte behind its `}`, so the text on each side gets its
    // own StrText. Empty pieces are left out: `"${a}"` has none.
    const std::size_t start = i_;
    while (i_ < n_) {
      const unsigned char c = at(i_);
      if (c == '"') {
        if (i_ > start) push(Tok::StrText, start, i_);
        push(Tok::StrClose, i_, i_ + 1);
        ++i_;
        return;
      }
      if (c == '\\') {
        // The escaped character is skipped unread, so neither `\"` nor `\${` ends the piece. The
        // clamp covers a backslash as the last byte.
        i_ = i_ + 2 < n_ ? i_ + 2 : n_;
      } else if (c == '$') {
        if (at(i_ + 1) == '{') {
          if (i_ > start) push(Tok::StrText, start, i_);
          push(Tok::InterpOpen, i_, i_ + 2);
          i_ += 2;
          stack_.push_back({Ctx::StrInterp, open});
          return;
        }
        // `$$` is literal, so `$${` starts no interpolation.
        i_ += at(i_ + 1) == '$' ? 2 : 1;
      } else {
        ++i_;
      }
    }
    if (i_ > start) push(Tok::StrText, start, n_);
    error(open, n_, "unterminated string");
    // Without this flag run would call code_token again, and at_end could add a second error for
    // an outer string whose interpolation holds this one.
    stopped_ = true;
  }

  // Works like string_body, but the escapes begin with the closing mark itself, so two quotes end
  // the string only after the bytes behind them have been checked.
  void ind_body(std::uint32_t open) {
    const std::size_t start = i_;
    while (i_ < n_) {
      const unsigned char c = at(i_);
      if (c == '\'' && at(i_ + 1) == '\'') {
        const unsigned char e = at(i_ + 2);
        if (i_ + 2 < n_ && (e == '$' || e == '\'')) {
          i_ += 3;  // ''$ and ''' are escapes
        } else if (i_ + 3 < n_ && e == '\\') {
          i_ += 4;  // ''\x
        } else {
          if (i_ > start) push(Tok::IndText, start, i_);
          push(Tok::IndClose, i_, i_ + 2);
          i_ += 2;
          return;
        }
      } else if (c == '$') {
        if (at(i_ + 1) == '{') {
          if (i_ > start) push(Tok::IndText, start, i_);
          push(Tok::InterpOpen, i_, i_ + 2);
          i_ += 2;
          stack_.push_back({Ctx::IndInterp, open});
          return;
        }
        i_ += at(i_ + 1) == '$' ? 2 : 1;
      } else {
        ++i_;
      }
    }
    if (i_ > start) push(Tok::IndText, start, n_);
    error(open, n_, "unterminated indented string");
    stopped_ = true;
  }

  // After a path piece: more pieces, a `${`, or the end of the path.
  void path_rest(std::uint32_t open, bool after_slash) {
    // Turns `./a/${b}c` into PathStart `./a/`, the interpolation, PathPart `c` and an empty
    // PathEnd; the last two come from the call close_brace makes. A turn of the loop either
    // consumes at least one byte or returns.
    for (;;) {
      if (at(i_) == '$' && at(i_ + 1) == '{') {
        push(Tok::InterpOpen, i_, i_ + 2);
        i_ += 2;
        stack_.push_back({Ctx::PathInterp, open});
        return;
      }
      if (i_ < n_ && (is_path_char(at(i_)) || at(i_) == '/')) {
        std::size_t j = i_;
        while (j < n_ && is_path_char(at(j))) ++j;
        while (at(j) == '/' && is_path_char(at(j + 1))) {
          j += 2;
          while (j < n_ && is_path_char(at(j))) ++j;
        }
        if (at(j) == '/') ++j;
        push(Tok::PathPart, i_, j);
        after_slash = at(j - 1) == '/';
        i_ = j;
        continue;
      }
      // No PathEnd follows the error, so parse_path runs into the Error token and reports this
      // message.
      if (after_slash) {
        error(open, i_, "path has a trailing slash");
      } else {
        push(Tok::PathEnd, i_, i_);
      }
      return;
    }
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t i_ = 0;
  bool stopped_ = false;
  std::size_t path_run_from_ = 1, path_run_end_ = 0;  // empty: nothing cached
  std::size_t scheme_run_from_ = 1, scheme_run_end_ = 0;
  Lexed out_;
  std::vector<Frame> stack_;
};

}  // namespace

Lexed lex(std::string_view text) { return Lexer(text).run(); }

}  // namespace tessoran::nix
