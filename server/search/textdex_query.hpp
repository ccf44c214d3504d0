// The search box's query language for the full-text index, turned into the
// index's match expression. Words are alternatives (a paste needs one of
// them); "+word" is required and "-word" excluded; a quoted text is a
// phrase; AND, OR, NOT (upper case) and brackets combine parts; "field:word"
// or field:"a phrase" searches one named field (title, description,
// keywords, content, filename, id, timestamp), anything else searches title,
// description, keywords, content and filename. A text the language cannot
// read (an unmatched bracket, an operator with nothing beside it) is taken
// as plain words.
#pragma once

#include <string>
#include <string_view>

namespace quillory::textdex_search {

// The expression, or the empty text when the query holds no word at all
// (such a query matches nothing). Every word goes in as a quoted string, so
// no query text can become syntax of the expression.
std::string match_expression(std::string_view q);

}  // namespace quillory::textdex_search
