#include "server/work/chip.hpp"

#include "lib/text/text.hpp"

namespace quillory::xref {

std::string chip(std::string_view label, std::string_view value) {
  if (qy::text::trim(value).empty()) return {};
  using qy::text::Apostrophe;
  return "<span class=\"chip\">" + qy::text::html_escape(label, Apostrophe::hex) + " " +
         qy::text::html_escape(value, Apostrophe::hex) + "</span>";
}

}  // namespace quillory::xref
