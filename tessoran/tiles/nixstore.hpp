// Kind 9, nixstore: a survey of a Nix store (one store path and its size a
// line) rendered as the packages held at more than one version, the bytes
// the older versions hold, and a dedup plan an operator may run. Its one
// action, "dedup", is refused: a paste spawns nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::nixstore {

struct Entry {
  std::string store;  // empty for the default store /nix/store
  std::string path;
  std::string name;
  std::string version;
  std::uint64_t size = 0;
};

struct Version {
  std::string version;
  std::vector<std::pair<std::string, std::uint64_t>> paths;
  std::uint64_t total = 0;
};

struct Package {
  std::string store;
  std::string name;
  std::vector<Version> versions;  // oldest first once grouped
};

std::vector<Entry> parse_survey(std::string_view text);
std::optional<std::pair<std::string, std::string>> split_package(std::string_view component);
std::vector<std::uint64_t> version_key(std::string_view version);
std::strong_ordering version_order(std::string_view a, std::string_view b);
std::vector<Package> duplicate_packages(const std::vector<Entry>& entries);
std::string size_label(std::uint64_t bytes);
std::string render_nixstore_tile_html(std::string_view paste_id, const std::vector<Entry>& entries);
std::string html_escape(std::string_view s);

extern const Identity kIdentity;

class NixStoreTile final : public Kind {
 public:
  NixStoreTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override;
  std::optional<std::string> render(const TileInput& input) const override;
  std::optional<Json> detect_answer(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::nixstore
