#include "server/tiles/plugin.hpp"

#include <nlohmann/json.hpp>

#include "lib/log/log.hpp"
#include "lib/text/text.hpp"

namespace quillory::plugin {

namespace {
const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::plugin"};
  return log;
}
}  // namespace

std::string PluginInput::tile_input() const {
  std::string lossy = qy::text::utf8_lossy(content);
  std::string out;
  out.reserve(lossy.size());
  for (char c : lossy) {
    if (c == '\0') out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

void PluginRegistry::register_plugin(std::unique_ptr<Plugin> plugin) {
  std::string name(plugin->name());
  logger().info("🔌 Registered plugin: {} v{}", name, plugin->version());
  if (auto it = index_.find(name); it != index_.end()) {
    entries_[it->second].plugin = std::move(plugin);
    return;
  }
  index_.emplace(std::move(name), entries_.size());
  entries_.push_back(Entry{std::move(plugin), std::make_unique<std::mutex>()});
}

PluginResult PluginRegistry::execute(std::string_view name, const PluginInput& input) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::unexpected("plugin '" + std::string(name) + "' not found");
  Entry& e = entries_[it->second];
  if (e.plugin->concurrent()) return e.plugin->execute(input);
  std::lock_guard lock(*e.lock);
  return e.plugin->execute(input);
}

std::vector<PluginInfo> PluginRegistry::list() const {
  std::vector<PluginInfo> out;
  for (const auto& e : entries_)
    out.push_back({std::string(e.plugin->name()), std::string(e.plugin->version()),
                   std::string(e.plugin->description())});
  return out;
}

bool PluginRegistry::contains(std::string_view name) const { return index_.contains(std::string(name)); }

std::optional<std::string> PluginRegistry::input_problem(std::string_view name, const PluginInput& input) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].plugin->input_problem(input);
}

std::string list_body(SharedRegistry& shared) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : shared.registry.list())
    list.push_back({{"description", p.description}, {"name", p.name}, {"version", p.version}});
  return nlohmann::json{{"plugins", std::move(list)}}.dump(-1, ' ', false,
                                                           nlohmann::json::error_handler_t::replace);
}

}  // namespace quillory::plugin

#include "server/tiles/plugin_fragment.hpp"

namespace quillory::plugin {

std::string catalogue_body() {
  nlohmann::json j;
  j["cards"] = plugin_fragment::catalog();
  j["mount"] = "plugin";
  j["note"] =
      "a mount at /plugin composes any of these with <jolv-tile name=\"plugin\" "
      "path=\"/<name>/<paste-id>\">";
  return j.dump();
}

RouteAnswer run_plugin(SharedRegistry& shared, std::string_view name, std::string_view id,
                       std::map<std::string, std::string> params, std::string_view content,
                       std::string_view base_url, std::string_view base_path) {
  PluginInput input;
  input.id = std::string(id);
  input.content = std::string(content);
  input.content_type = "text/plain";
  input.url = std::string(base_url) + "/paste/" + std::string(id);
  params["base_path"] = std::string(base_path);
  input.params = std::move(params);
  auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  if (!shared.registry.contains(name)) return {404, dump({{"error", "plugin '" + std::string(name) + "' not found"}})};
  if (auto problem = shared.registry.input_problem(name, input)) return {400, dump({{"error", *problem}})};
  PluginResult result = shared.registry.execute(name, input);
  if (!result) return {500, dump({{"error", result.error()}})};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *result) out[k] = v;
  return {200, dump(out)};
}

}  // namespace quillory::plugin
