// The small rules the composition analysis and the back-end list share:
// slugs, settings from the environment, detection of a composition text,
// the unit-name and crate-name rules, and the quoted form of texts in
// messages and generated lines. All pure apart from env_or, which reads
// the environment afresh on every call.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tessoran::compose {

// Every character: an ASCII letter, digit, ".", "_" or "-" is kept (letters
// lower-cased), any other one becomes "-"; then leading and trailing "-" go.
// An empty result, or one made only of ".", is "composition", so no
// generated path can climb out of its tree.
std::string slug(std::string_view text);

// The variable's value, untrimmed, when it is set, valid UTF-8 and not
// blank; otherwise `fallback`.
std::string env_or(const char* name, std::string_view fallback);

// Whether the first line that is neither blank nor a "#" comment names the
// protocol composition/…, else whether the text starts with "[composition]"
// after leading white space.
bool is_composition(std::string_view text);

// 1 to 128 bytes of [A-Za-z0-9._-].
bool unit_name_ok(std::string_view name);

inline constexpr std::array<std::string_view, 39> kReservedWords = {
    "as", "break", "const", "continue", "crate", "else", "enum", "extern", "false", "fn",
    "for", "if", "impl", "in", "let", "loop", "match", "mod", "move", "mut",
    "pub", "ref", "return", "self", "Self", "static", "struct", "super", "trait", "true",
    "type", "unsafe", "use", "where", "while", "async", "await", "dyn", "try"};

// 1 to 64 bytes, [a-z][a-z0-9_-]*, and none of the reserved words.
bool crate_name_ok(std::string_view name);

// "…" with \\ \" \t \r \n, every other character that is not printable as
// \u{hex} (lower-case, no leading zeros), the rest as it is. Printable
// beyond ASCII: ICU's u_isprint, less format characters and line and
// paragraph separators. A byte that is not UTF-8 shows as \u{fffd}.
std::string quoted_form(std::string_view text);

}  // namespace tessoran::compose
