// Kind 11, pipelight: a pipelight configuration (TOML, YAML or JavaScript)
// becomes a card of Run buttons and log links per named pipeline. Nothing
// starts here: the card opens the pipeline front's pages in its frame,
// through the paste server's "/pipeline-api" proxy under a base path, or at
// the front's default address without one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/text/escape.hpp"
#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::pipelight {

// "&#39;" for the apostrophe, as this kind writes it.
inline std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

bool is_pipelight_config(std::string_view text);
// The names of "name" lines, at most 12, distinct, [A-Za-z0-9._-] only.
std::vector<std::string> pipeline_names(std::string_view text);
// The pipeline UI: base path without its trailing "/"s followed by
// "/pipeline-api/ui", or the front's own address when nothing is left. Not escaped.
std::string ui_base(std::string_view base_path);
std::string render_tile_html(std::string_view paste_id, std::string_view base_path,
                             const std::vector<std::string>& names);

extern const Identity kIdentity;

class PipelightTile final : public Kind {
 public:
  PipelightTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override { return is_pipelight_config(text); }
  std::optional<std::string> render(const TileInput& input) const override;
  // "run", "status", "list" and "logs" answer where the work runs.
  std::optional<Json> action_answer(std::string_view action, const TileInput& input) const override;
};

}  // namespace tessoran::tiles::pipelight
