// The declaration rows of the kinds not built yet (identity, detect key and
// refusals are fixed already).
#include "tessoran/tiles/pending.hpp"

namespace tessoran::tiles::pending {
const Identity composition{
    "composition",
    "A tile composition: tiles to render, Nix to parse, Rust to augment, and the services that build it",
    "is_composition", {}};

}  // namespace tessoran::tiles::pending
