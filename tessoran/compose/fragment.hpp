// The report as an HTML card: verdict, diagnostics, the rendered tiles, the
// plan and the generated files. Everything from the report or the document
// is escaped; the tile fragments are inserted as their kinds wrote them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/text/escape.hpp"
#include "tessoran/compose/report.hpp"

namespace tessoran::compose {

inline std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

// (tile name, fragment) in document order.
using TileFragments = std::vector<std::pair<std::string, std::string>>;

std::string render_fragment(std::string_view name, const Report& report, const TileFragments& fragments);

}  // namespace tessoran::compose
