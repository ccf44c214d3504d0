/*
 * Builds the JSON verb table of one plug-in, repeating its name and version beside each command.
 */
#include "tessoran/yeb/yeb.hpp"

namespace tessoran::yeb {

Json verb_table(const YebPlugin& plugin) {
  const std::string name(plugin.name());
  const std::string version(plugin.version());
  Json verbs = Json::array();
  // Asked for once, so total_verbs and the rows come from the same list.
  const auto commands = plugin.commands();
  for (const auto& c : commands) verbs.push_back({{"command", c}, {"plugin", name}, {"version", version}});
  return {{"metadata", {{"total_plugins", 1}, {"total_verbs", commands.size()}}},
          {"plugin", name},
          {"verbs", std::move(verbs)},
          {"version", version}};
}

}  // namespace tessoran::yeb
