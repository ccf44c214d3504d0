// Every piece of HTML the README renderer writes, byte for byte. Each "{}"
// is filled in order by the values the renderer names where it uses them.
#pragma once

#include <string_view>

namespace harrowell::meta::html {

// The slot sits inside a double-quoted attribute, so its value must already be escaped.
inline constexpr std::string_view fence_open =
    "<pre data-lang=\"{}\" style=\"background:#12121f;border:1px solid #26263a;border-radius:4px;padding:8px;"
    "overflow:auto\"><code>\n";
inline constexpr std::string_view fence_close = "</code></pre>\n";
inline constexpr std::string_view code_line = "{}\n";
// The first and third slots take the same tag name, with the content between them; table_cell and
// emphasis follow the same pattern.
inline constexpr std::string_view heading = "<{}>{}</{}>\n";
inline constexpr std::string_view rule = "<hr style=\"border:0;border-top:1px solid #26263a\">\n";
inline constexpr std::string_view list_open = "<{}>\n";
inline constexpr std::string_view list_close = "</{}>\n";
inline constexpr std::string_view list_item = "<li>{}</li>\n";
// The leading space keeps the last word of one source line apart from the first word of the next.
inline constexpr std::string_view item_continuation = " {}";
inline constexpr std::string_view paragraph = "<p>{}</p>\n";
inline constexpr std::string_view quote = "<blockquote>{}</blockquote>\n";
inline constexpr std::string_view table_open =
    "<table style=\"border-collapse:collapse;font-size:12px;margin:6px 0\">\n";
inline constexpr std::string_view table_row = "<tr>{}</tr>\n";
inline constexpr std::string_view table_cell =
    "<{} style=\"border:1px solid #26263a;padding:3px 7px;text-align:left\">{}</{}>";
inline constexpr std::string_view table_close = "</table>\n";
inline constexpr std::string_view inline_code =
    "<code style=\"background:#12121f;padding:1px 3px;border-radius:3px\">{}</code>";
inline constexpr std::string_view emphasis = "<{}>{}</{}>";
// The address comes first, then the link text. The rel value withholds the referrer and gives the
// opened page no handle on this one.
inline constexpr std::string_view link = "<a href=\"{}\" rel=\"noreferrer noopener\" target=\"_blank\">{}</a>";
// Slots are the limit in KB, the full size in bytes and the path. The escaped bytes are UTF-8 for
// an ellipsis and an em dash.
inline constexpr std::string_view truncated_note =
    "<p style=\"color:#777\">\xE2\x80\xA6 truncated at {} KB; the file is {} bytes \xE2\x80\x94 read it at "
    "<code>{}</code></p>";

}  // namespace harrowell::meta::html
