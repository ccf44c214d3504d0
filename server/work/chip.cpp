/*
 * Escapes label and value separately before joining them with a space, so neither can add markup
 * to the span.
 */
#include "server/work/chip.hpp"

#include "lib/text/text.hpp"
#include "server/work/priority_page.hpp"

namespace quillory::xref {

std::string chip(std::string_view label, std::string_view value) {
  if (qy::text::trim(value).empty()) return {};
  return "<span class=\"chip\">" + priority::html_escape(label) + " " + priority::html_escape(value) + "</span>";
}

}  // namespace quillory::xref
