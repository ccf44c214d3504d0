// Escapers, one per output context:
//   markup and quoted attribute values   html_escape (apostrophe in three forms)
//   a script string literal              js_string
//   a literal inside an inline handler   html_js (quoted) / js_attr (bare)
//   a copied shell command argument      shell_quote / shell_word
//   element content alone                html_text_escape
// All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qy::text {

// How the apostrophe is written by html_escape.
enum class Apostrophe {
  dec,   // &#39;
  hex,   // &#x27;
  keep,  // left as it is
};

// Escapes, in one pass, & < > " as &amp; &lt; &gt; &quot; and the
// apostrophe as asked (&#39; by default). "&amp;" in the input is escaped
// again: the input is text, not markup.
std::string html_escape(std::string_view s, Apostrophe apostrophe = Apostrophe::dec);

// A double-quoted script string literal that is also valid JSON and cannot
// end a script element or an HTML comment: \\ \" \n \r \t, other controls
// as \u00XX, < > & as \u003c \u003e \u0026, U+2028 and U+2029 as escapes.
std::string js_string(std::string_view s);

// js_string, then html_escape: a quoted literal inside an HTML attribute
// (onclick="f({})"); the browser undoes the HTML layer, the script sees
// the literal.
std::string html_js(std::string_view s);

// The inside of a script string literal (either quote kind) that sits in
// an HTML attribute (onclick="f('{}')"): \\ and every character the HTML
// parser or the literal could read, ' " < > & as \x27 \x22 \x3c \x3e \x26,
// controls as \n \r \t or \xXX, U+2028 and U+2029 as \u escapes. The
// output holds no character that HTML decoding changes, and ids made of
// letters, digits, "_", "-" and "." come out unchanged.
std::string js_attr(std::string_view s);

// One POSIX shell word: the text in single quotes, each ' written '\''.
// The empty text is ''.
std::string shell_quote(std::string_view s);
// One POSIX shell word quoted only when it must be: a word made only of
// ASCII letters, digits and - _ . / : = + , @ % stays as it is, any other
// (the empty word included) is shell_quote'd. For command lines people read.
std::string shell_word(std::string_view s);

// Element content only: & < > as &amp; &lt; &gt;, quotes left as they are.
// Never for attribute values (html_escape).
std::string html_text_escape(std::string_view s);

}  // namespace qy::text
