// The services a composition plan names, with the URL at which each can be
// asked whether it is up. A fresh list on every call, read from the
// environment then; no network call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessoran::compose {

struct Backend {
  std::string_view name;
  std::string_view role;
  std::string_view kind;  // "in-process" or "delegate"
  std::string detail;
  std::optional<std::string> probe;
};

// The seven back ends in their fixed order.
std::vector<Backend> backends();

// {"detail", "kind", "name", "probe", "role"}, probe left out when absent.
nlohmann::json backend_json(const Backend& backend);
// The list as a JSON array of those objects.
nlohmann::json backends_json(const std::vector<Backend>& list);

}  // namespace tessoran::compose
