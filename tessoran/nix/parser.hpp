// The in-process Nix-language parser: one expression text in, a syntax tree
// (tree.hpp) and the parse errors out. It evaluates nothing and looks
// nothing up: paths, `<name>` and URIs stay text, variables stay names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessoran/nix/tree.hpp"

namespace tessoran::nix {

inline constexpr std::string_view kName = "tessoran-nix";
inline constexpr std::string_view kVersion = "0.1.0";

// Deeper nesting (brackets, sets, interpolations, the bindings of `let`,
// the heads of `with`, `assert` and `if`, lambda patterns, unary operators)
// is an error, never a stack overflow. The last part of `let … in`, `with`,
// `assert`, `else` and a lambda body continues a chain and does not nest.
inline constexpr std::size_t kMaxDepth = 256;
// The last of these many errors is "too many errors; parsing stopped".
inline constexpr std::size_t kMaxErrors = 64;

struct Error {
  std::string text;                   // names what was expected and found
  std::optional<std::size_t> offset;  // where its range starts in the text
};

struct Parsed {
  Tree tree;
  std::vector<Error> errors;  // in the order found
  bool ok() const { return errors.empty(); }
};

// Any bytes are accepted; invalid UTF-8 in strings and comments is kept as
// it is. After an error inside a binding list the parser skips to the next
// `;` or to the list's end and goes on; any other error ends the parse.
Parsed parse(std::string_view expr);

}  // namespace tessoran::nix
