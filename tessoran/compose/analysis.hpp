// The composition compiler: one "composition/1" text in, one report out.
// It renders the named tiles through a catalogue, parses every Nix
// expression, checks the Rust, vendor and build units, generates the
// crate and workspace manifests in memory and writes the plan. It never
// fails, writes nothing and calls nothing; the environment is read afresh
// on every call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessoran/compose/report.hpp"

namespace tessoran::compose {

// What a tile kind is asked to render.
struct TileCall {
  std::string paste_id;
  std::string base_path;
  std::string text;
};

// The tile kinds as the analysis sees them; the tile catalogue is the real
// one (tessoran/tiles/analyse.hpp), tests give their own.
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  // Kind names in catalogue order.
  virtual std::vector<std::string> names() const = 0;
  // The fragment the kind of that name renders, or none.
  virtual std::optional<std::string> render(std::string_view name, const TileCall& call) const = 0;
};

// The tile fragments of one analysis total at most this many bytes.
inline constexpr std::size_t kTileFragmentCap = 8u << 20;

Report analyse_with(std::string_view text, std::string_view paste_id, std::string_view base_path,
                    const Catalogue& catalogue);

// The generated crate manifest and workspace manifest (members already in
// their quoted form).
std::string crate_manifest(std::string_view krate, std::string_view edition, const std::vector<std::string>& deps);
std::string workspace_manifest(const std::vector<std::string>& members);

}  // namespace tessoran::compose
