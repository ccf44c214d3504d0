// Kind 18, wiki: a Markdown-like paste shown as a wiki page, one numbered
// section per heading with its text in a preformatted box.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::wiki {

// One section; both texts are already escaped and trimmed at both ends.
struct Section {
  std::string heading;
  std::string body;
  Section(std::string_view heading, std::string_view body);
};

// The sections of the escaped text, in order.
std::vector<Section> sections(std::string_view text);
std::string html_escape(std::string_view s);

extern const Identity kIdentity;

class WikiTile final : public Kind {
 public:
  WikiTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override;
  std::optional<std::string> render(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::wiki
