// The token stream of one Nix expression. Strings, indented strings and
// paths come as an opening token, literal text pieces, `${` … `}` runs of
// ordinary tokens, and a closing token, so the parser never looks at bytes.
// The lexer reads any bytes and never past the end; what it cannot read
// becomes an Error token whose message the parser reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessoran::nix {

enum class Tok : std::uint8_t {
  End, Error,
  Ident, Int, Float, Uri, SearchPath,
  PathStart, PathPart, PathEnd,      // PathEnd is empty
  StrOpen, StrText, StrClose,
  IndOpen, IndText, IndClose,
  InterpOpen,                        // `${`, closed by RBrace
  LBrace, RBrace, LBracket, RBracket, LParen, RParen,
  Semi, Colon, Comma, Dot, Ellipsis, At, Assign, Question,
  Concat, Mul, Div, Add, Sub, Not, Update,
  Lt, Le, Gt, Ge, Eq, Ne, And, Or, Impl,
  KwIf, KwThen, KwElse, KwAssert, KwWith, KwLet, KwIn, KwRec, KwInherit, KwOr,
};

struct Token {
  Tok kind;
  std::uint32_t begin;
  std::uint32_t end;
  // Error: index into Lexed::messages. Any other token: how many `{` and
  // `${` are open before it (a `}` counts as outside what it closes), which
  // lets the parser find the `;` and `}` of a binding list after an error.
  std::uint32_t aux = 0;
};

struct Lexed {
  std::vector<Token> tokens;  // always ends with one End token
  std::vector<std::string> messages;
};

// `text` must be shorter than 2^32 - 1 bytes (the parser checks).
Lexed lex(std::string_view text);

}  // namespace tessoran::nix
