// The README renderer: the service's own small Markdown dialect to HTML
// (headings, rules, fenced code, quotes, one level of lists, pipe tables,
// paragraphs; inline code, emphasis, links; images and tags dropped). Text
// from the input is always escaped; only http(s), mailto, "#", "/" and
// scheme-less addresses become links. Linear in the input. Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowell::meta {

std::string md_to_html(std::string_view text);

// The pieces md_to_html is made of, for its tests.
// "&", "<", ">", '"' and "'" as &amp; &lt; &gt; &quot; &#x27;.
std::string escape(std::string_view text);
// The inline marks of one text.
std::string inline_html(std::string_view text);
// One table; the second row is dropped when it is a separator row.
std::string table_html(const std::vector<std::vector<std::string>>& rows);
// The item text after "1. " or "12) " (one to three digits), else none.
std::optional<std::string_view> ordered_item(std::string_view line);

}  // namespace harrowell::meta
