// The declaration rows of the kinds not built yet (identity, detect key and
// refusals are fixed already).
#include "tessoran/tiles/pending.hpp"

namespace tessoran::tiles::pending {
const Identity composition{
    "composition",
    "A tile composition: tiles to render, Nix to parse, Rust to augment, and the services that build it",
    "is_composition", {}};
const Identity zezezedav{
    "zezezedav", "text too long for one QR symbol: a hash-chained set of symbols, verifiable in any order",
    "is_zezezedav", {}};

}  // namespace tessoran::tiles::pending
