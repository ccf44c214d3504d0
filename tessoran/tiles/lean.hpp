// Kind 7, lean: a Lean 4 module's surface and three buttons that post to the
// shell, which hands the paste to the lean worker; report_page turns the
// worker's answer into the page shown under the buttons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::lean {

struct Surface {
  std::vector<std::pair<std::string, std::string>> decls;  // (kind, name), at most 12
  std::vector<std::string> imports;
  std::uint64_t declarations = 0;
  std::uint64_t lines = 0;
};

Surface surface(std::string_view text);
bool is_lean(std::string_view text);
std::string render_lean_tile_html(std::string_view paste_id, const Surface& s);
// The apostrophe as "&#x27;".
std::string html_escape(std::string_view s);
// One (kind, name) table row; the rust-eval card shares the format.
std::string decl_row(std::string_view kind, std::string_view name);

// The whole HTML document for one worker answer; every field optional.
std::string report_page(std::string_view action, const Json& answer);

extern const Identity kIdentity;

class LeanTile final : public Kind {
 public:
  LeanTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override { return is_lean(text); }
  std::optional<std::string> render(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::lean
