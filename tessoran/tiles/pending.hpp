// Kinds whose own behaviour has not been built yet: they carry their
// identity, detect key and refusals, detect nothing and render no fragment.
// A kind's own header replaces its entry here when it is built.
#pragma once

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles {

class PendingKind : public Kind {
 public:
  using Kind::Kind;
  bool detect(std::string_view) const override { return false; }
  std::optional<std::string> render(const TileInput&) const override { return std::nullopt; }
};

namespace pending {
extern const Identity composition;
}  // namespace pending

#define TESSORAN_PENDING_KIND(ns, Type)                     \
  namespace ns {                                            \
  class Type final : public PendingKind {                   \
   public:                                                  \
    Type() : PendingKind(pending::ns) {}                    \
  };                                                        \
  }
TESSORAN_PENDING_KIND(composition, CompositionTile)
#undef TESSORAN_PENDING_KIND

}  // namespace tessoran::tiles
