// What the server fills in when a poster gives nothing: keyword tags, a
// short description, the HTML title, the slug of a spool file name, the
// CIDs a text mentions (and their links), and word trigrams
// (extract_ngrams, shared with the index writers).
// Pure text functions; the one CID pattern is compiled once on first use
// and then shared read-only, so every function is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/text.hpp"
#include "server/model/ngrams.hpp"
#include "server/model/slug.hpp"

namespace quillory::tagging {

// Tags in a fixed order: html, title:, meta:, the keyword table, repo:.
// Repeats are kept.
std::vector<std::string> auto_tag(std::string_view text);

// The lines of a text as every function here reads them: split at "\n",
// one trailing "\r" dropped from each, a final line break adding no empty
// line. Views into the text.
std::vector<std::string_view> split_lines(std::string_view text);

// ASCII letters in lower case, every other byte as it is.
using qy::text::ascii_lower;

// The first three lines joined by spaces, cut to 100 characters, with "..."
// when that is shorter (in bytes) than the text.
std::string auto_describe(std::string_view text);

// The trimmed text between the first "<title>" and the next "</title>"
// (exact case); none when either is missing.
std::optional<std::string> extract_html_title(std::string_view text);

// The value of name="..." in one line; none when absent.
std::optional<std::string> extract_attr(std::string_view line, std::string_view name);

// Every non-overlapping CID-shaped match, in order, repeats kept: "Qm" + 44
// non-space characters, or "bafy"/"bafa" + 44 more.
std::vector<std::string> extract_cids(std::string_view text);

// The text with each linkable CID turned into
// <a href="{prefix}/ipfs/{cid}" target="_blank" class="cid-link">{label}</a>.
std::string auto_link_cids(std::string_view text, std::string_view prefix);


// Keywords kept once each, in first-seen order, at most max_keywords: a text
// that repeats one CID thousands of times must not grow its index line.
inline constexpr std::size_t max_keywords = 64;
std::vector<std::string> unique_keywords(std::vector<std::string> keywords);

}  // namespace quillory::tagging
