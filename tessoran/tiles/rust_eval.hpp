// Kind 13, rust-eval: a Rust module's first items and one button that posts
// to the shell, which hands the paste to the outside evaluation worker.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::rust_eval {

struct Surface {
  std::vector<std::pair<std::string, std::string>> decls;  // (kind, name), at most 12
};

Surface surface(std::string_view text);
bool is_rust(std::string_view text);
std::string render_card(std::string_view paste_id, const Surface& s);

extern const Identity kIdentity;

class RustEvalTile final : public Kind {
 public:
  RustEvalTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override { return is_rust(text); }
  std::optional<std::string> render(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::rust_eval
