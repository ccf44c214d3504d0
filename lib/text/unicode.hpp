// Unicode text on ICU: full case mapping (root locale, no language rules),
// the White_Space and alphanumeric classes, and cuts that never split a
// character. Input is UTF-8; ill-formed bytes pass through case mapping
// unchanged and count as one character each elsewhere.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qy::text {

// Full lower-case mapping: "İ" becomes "i" + U+0307, the Kelvin sign "k",
// a final capital sigma "ς" and any other "σ"; ASCII-only text takes a
// fast path.
std::string to_lower(std::string_view s);

// to_lower, and for each character of s the byte offset in the result where
// its lower-case form begins, followed by the result's length (so a match
// found in the result can be carried back to s without cutting a character).
std::string to_lower_mapped(std::string_view s, std::vector<std::size_t>& starts);

// Full upper-case mapping: "ß" becomes "SS", "ŉ" "ʼN".
std::string to_upper(std::string_view s);

// The White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);

// Alphabetic property, or a number of any kind (Nd, Nl, No: "²", "Ⅻ").
bool is_alphabetic(char32_t cp);
bool is_numeric(char32_t cp);
bool is_alphanumeric(char32_t cp);

// Number of characters (code points; a stray ill-formed byte counts as one).
std::size_t char_count(std::string_view s);

// The largest offset not beyond max (and not beyond s) that starts a
// character or is the end of s.
std::size_t floor_char_boundary(std::string_view s, std::size_t max);

// The longest prefix of at most max_bytes bytes that ends at a character
// boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);

// The first n characters (the whole text when it has fewer).
std::string_view cut_chars(std::string_view s, std::size_t n);
// The last n characters (the whole text when it has fewer).
std::string_view last_chars(std::string_view s, std::size_t n);
// The end of s of at most max_bytes bytes that starts on a character
// boundary (so it may be shorter); max_bytes 0 gives "".
std::string_view tail_bytes(std::string_view s, std::size_t max_bytes);

// Printable: not a control, format, surrogate, private-use or unassigned
// code point, not a line or paragraph separator, and not a space other
// than U+0020.
bool is_printable(char32_t cp);
// The Grapheme_Extend property: combining marks and the like, which attach
// to the character before them.
bool is_grapheme_extend(char32_t cp);

}  // namespace qy::text
