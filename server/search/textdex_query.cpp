/*
 * Turns search text into an FTS5 match expression in two passes. lex cuts the text into tokens,
 * then Parser reads them by recursive descent, each level handing back finished expression text.
 * OR binds loosest, then AND, then NOT, and words side by side bind tightest. An empty string
 * stands for a part without a searchable word, and the joining code leaves such parts out. When
 * the parse fails or stops early, match_expression drops the operators and joins the bare words as
 * alternatives.
 */
#include "server/search/textdex_query.hpp"

#include <optional>
#include <vector>

namespace quillory::textdex_search {

namespace {

constexpr std::string_view kNamedFields[] = {"title", "description", "keywords", "content", "filename", "id", "timestamp"};
// The braces are FTS5's column set; id and timestamp are left out, so they are searched only when
// a query names them.
constexpr std::string_view kDefaultColumns = "{title description keywords content filename}";

struct Token {
  enum Kind { Term, And, Or, Not, Open, Close } kind = Term;
  std::string text;
  std::string_view field;  // empty: the default fields
  char sign = 0;           // '+', '-' or none
};
Token op(Token::Kind k) {
  Token t;
  t.kind = k;
  return t;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// A quote ends a word too, which lets title:"a b" arrive as the word title: with a phrase right
// behind it.
bool ends_word(char c) { return space(c) || c == '(' || c == ')' || c == '"'; }

// Returns the entry of the constant table, not the caller's view, so Token::field stays valid
// after the query text is gone. The comparison is exact: Title is no field.
std::string_view named_field(std::string_view name) {
  for (auto f : kNamedFields)
    if (f == name) return f;
  return {};
}

std::vector<Token> lex(std::string_view q) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto phrase = [&] {  // at the opening quote; an unclosed one runs to the end
    const std::size_t start = ++i;
    while (i < q.size() && q[i] != '"') ++i;
    std::string text(q.substr(start, i - start));
    if (i < q.size()) ++i;
    return text;
  };
  while (i < q.size()) {
    const char c = q[i];
    if (space(c)) {
      ++i;
      continue;
    }
    if (c == '(' || c == ')') {
      out.push_back(op(c == '(' ? Token::Open : Token::Close));
      ++i;
      continue;
    }
    Token t;
    // A sign counts only with something right after it, so the lone dash in "a - b" stays an
    // ordinary word, which term then drops.
    if ((c == '+' || c == '-') && i + 1 < q.size() && !space(q[i + 1])) {
      t.sign = c;
      ++i;
    }
    if (q[i] == '"') {
      t.text = phrase();
      out.push_back(std::move(t));
      continue;
    }
    const std::size_t start = i;
    while (i < q.size() && !ends_word(q[i])) ++i;
    std::string_view word = q.substr(start, i - start);
    // XOR is read as a plain OR. A signed word skips this test, so +AND requires the word "and"
    // instead of acting as an operator.
    if (t.sign == 0 && (word == "AND" || word == "OR" || word == "NOT" || word == "XOR")) {
      out.push_back(op(word == "AND" ? Token::And : word == "NOT" ? Token::Not : Token::Or));
      continue;
    }
    if (auto colon = word.find(':'); colon != std::string_view::npos) {
      if (auto f = named_field(word.substr(0, colon)); !f.empty()) {
        if (colon + 1 < word.size()) {
          t.field = f;
          word = word.substr(colon + 1);
        } else if (i < q.size() && q[i] == '"') {
          t.field = f;
          t.text = phrase();
          out.push_back(std::move(t));
          continue;
        }
      }
    }
    t.text = std::string(word);
    if (!t.text.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A word counts when it holds something the index keeps as a token.
bool has_token(std::string_view s) {
  for (unsigned char c : s)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80)
      return true;
  return false;
}

// Builds one column filter with a quoted string, such as title : "cat". Text without a token gives
// the empty string, since FTS5 would have nothing to look up.
std::string term(const Token& t) {
  if (!has_token(t.text)) return {};
  std::string out = t.field.empty() ? std::string(kDefaultColumns) : std::string(t.field);
  out += " : \"";
  for (char c : t.text) {
    // FTS5 writes a quote inside a string as two, so a single one would end the string early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Each part gets its own brackets, so the precedence the parser found holds whatever FTS5's own
// is. The separator goes in only between parts kept: "a", "", "b" with OR gives (a) OR (b).
std::string join(const std::vector<std::string>& parts, std::string_view op) {
  std::string out;
  std::size_t n = 0;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (n++) out += op;
    out += '(';
    out += p;
    out += ')';
  }
  return out;
}

struct Parser {
  const std::vector<Token>& toks;
  std::size_t at = 0;
  bool failed = false;

  bool is(Token::Kind k) const { return at < toks.size() && toks[at].kind == k; }

  std::string or_expr() {
    std::vector<std::string> parts{and_expr()};
    while (!failed && is(Token::Or)) {
      ++at;
      parts.push_back(and_expr());
    }
    return join(parts, " OR ");
  }
  std::string and_expr() {
    std::vector<std::string> parts{not_expr()};
    while (!failed && is(Token::And)) {
      ++at;
      parts.push_back(not_expr());
    }
    return join(parts, " AND ");
  }
  // NOT groups to the left: a NOT b NOT c becomes ((a) NOT (b)) NOT (c), without the inner
  // brackets being lost. An empty side leaves left as it was.
  std::string not_expr() {
    std::string left = group();
    while (!failed && is(Token::Not)) {
      ++at;
      std::string right = group();
      if (left.empty() || right.empty()) continue;
      left = "(" + left + ") NOT (" + right + ")";
    }
    return left;
  }
  // Words side by side: alternatives, unless some are required.
  std::string group() {
    std::vector<std::string> optional, required, excluded;
    std::size_t items = 0;
    while (!failed && at < toks.size()) {
      const Token& t = toks[at];
      if (t.kind == Token::Term) {
        ++at;
        (t.sign == '+' ? required : t.sign == '-' ? excluded : optional).push_back(term(t));
      } else if (t.kind == Token::Open) {
        ++at;
        optional.push_back(or_expr());
        // at may step past the end here; is() checks the range, and failed stops the loops above.
        if (!is(Token::Close)) failed = true;
        ++at;
      } else {
        break;
      }
      ++items;
    }
    if (items == 0) failed = true;
    // Once a word is required, the optional ones drop out of the expression: +cat dog -bird
    // becomes (cat) NOT (bird), each with its column filter. Exclusions alone give the empty text,
    // because FTS5's NOT needs a left side.
    std::string pos = required.empty() ? join(optional, " OR ") : join(required, " AND ");
    std::string neg = join(excluded, " OR ");
    if (pos.empty() || neg.empty()) return pos;
    return "(" + pos + ") NOT (" + neg + ")";
  }
};

}  // namespace

std::string match_expression(std::string_view q) {
  const std::vector<Token> toks = lex(q);
  Parser p{toks};
  std::string expr = p.or_expr();
  // Tokens left over mean a closing bracket without an opening one, as in "a)", which or_expr
  // stops at without failing.
  if (!p.failed && p.at == toks.size()) return expr;
  std::vector<std::string> words;
  for (Token t : toks)
    if (t.kind == Token::Term) {
      t.sign = 0;
      words.push_back(term(t));
    }
  return join(words, " OR ");
}

}  // namespace quillory::textdex_search
