// Port tiles ("tarquel.tile.port/1" documents in three forms) and the two
// HTML pages: the registry and one address. Pure functions over a registry
// and the assignments; the no-argument forms read both afresh.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/mesh/assignments.hpp"
#include "server/mesh/registry.hpp"

namespace quillory::ports {

nlohmann::json tile_for(const Registry& registry, const Allocation& allocation);
nlohmann::json tile_for_endpoint(const Endpoint& endpoint);
nlohmann::json tile_for_address(const Registry& registry, const Address& address);

// The pages' stylesheet: a line feed, then eleven indented rules.
const std::string& stylesheet();

std::string render_tile(const std::expected<Registry, std::string>& registry,
                        const std::vector<Assignment>& assignments);
std::string render_tile();
// None when the name does not resolve (an unreadable registry counts as an
// empty one).
std::optional<std::string> render_address(std::string_view name, const std::expected<Registry, std::string>& registry,
                                          const std::vector<Assignment>& assignments);
std::optional<std::string> render_address(std::string_view name);

}  // namespace quillory::ports
