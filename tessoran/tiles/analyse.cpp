#include "tessoran/tiles/analyse.hpp"

#include "tessoran/tiles/catalogue.hpp"

namespace tessoran::compose {

namespace {

class TileCatalogue final : public Catalogue {
 public:
  std::vector<std::string> names() const override {
    std::vector<std::string> out;
    for (const auto& kind : tiles::all()) out.emplace_back(kind->name());
    return out;
  }
  std::optional<std::string> render(std::string_view name, const TileCall& call) const override {
    auto kind = tiles::get(name);
    if (!kind) return std::nullopt;
    return kind->render(tiles::TileInput{call.paste_id, call.base_path, call.text});
  }
};

}  // namespace

Report analyse(std::string_view text, std::string_view paste_id, std::string_view base_path) {
  return analyse_with(text, paste_id, base_path, TileCatalogue{});
}

}  // namespace tessoran::compose
