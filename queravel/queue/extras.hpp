// The two selection rules that look beyond the organisation listing: how
// often pastes name each repository (read from the newest activity
// snapshot the activity trace left in data/repo-watch), and which listed
// repositories carry a Cargo.toml at the HEAD of their mirror although
// neither name nor language selects them. Neither ever fails. Both run on
// the queue build's thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "queravel/queue/env.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::queue {

// Lower-cased repository text to its number of mentions.
using RefCounts = std::unordered_map<std::string, std::uint64_t>;

RefCounts referenced_ours();

// In the order the mirror folder lists its entries (sorted by name).
std::vector<Listing> local_rust_extras(const std::vector<Listing>& listings, const Env& env = {});

}  // namespace queravel::queue
