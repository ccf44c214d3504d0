// In-process plug-ins: the interface every plug-in implements and the
// registry that holds them by name, in registration order.
//
// Thread-safety: registration happens at start-up, before requests are
// served; after that the registry is never changed and needs no lock of its
// own. Each plug-in has a lock of its own, held across execute(): one
// plug-in's actions run one at a time, different plug-ins side by side, so a
// slow outside service behind one card never holds up the others. A
// plug-in that keeps no state between calls says so (concurrent()) and runs
// without it, so an outside tool it waits for holds up no other call.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillory::plugin {

// The answer of a plug-in: text keys to text values.
using PluginOutput = std::map<std::string, std::string>;
using PluginResult = std::expected<PluginOutput, std::string>;

struct PluginInput {
  std::string id;            // the paste id
  std::string content;       // the paste's stored bytes (empty when unreadable)
  std::string content_type;  // "text/plain" from the plug-in route
  std::string url;           // base URL + "/paste/" + id
  std::map<std::string, std::string> params;

  // content as UTF-8 text for libraries taking a C string: invalid
  // sequences and every NUL become U+FFFD, so the result holds no NUL.
  std::string tile_input() const;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The registry key; must not change for the life of the plug-in.
  virtual std::string_view name() const = 0;
  virtual std::string_view version() const = 0;
  virtual std::string_view description() const = 0;
  virtual PluginResult execute(const PluginInput& input) = 0;
  // Why this input cannot run at all (a mistake of the caller's, such as
  // no CID where one is needed): the plug-in route answers it 400 without
  // running the plug-in. Nothing when it may run. Reads only the input: it
  // runs without the plug-in's lock.
  virtual std::optional<std::string> input_problem(const PluginInput&) const { return std::nullopt; }
  // True when execute() keeps no state between calls and may run on many
  // threads at once: the registry then holds no lock across it.
  virtual bool concurrent() const { return false; }
};

struct PluginInfo {
  std::string name;
  std::string version;
  std::string description;
};

class PluginRegistry {
 public:
  PluginRegistry() = default;

  // Logs "Registered plugin: name vversion" and stores the plug-in under its
  // name; an earlier plug-in of that name is replaced (and destroyed) in its
  // place in the order.
  void register_plugin(std::unique_ptr<Plugin> plugin);

  // Runs the plug-in under its own lock (none for a concurrent one);
  // "plugin '{name}' not found" when no plug-in has exactly that name.
  PluginResult execute(std::string_view name, const PluginInput& input);

  // In registration order.
  std::vector<PluginInfo> list() const;
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view name) const;
  // The named plug-in's input_problem; nothing for an unknown name.
  std::optional<std::string> input_problem(std::string_view name, const PluginInput& input) const;

 private:
  struct Entry {
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<std::mutex> lock;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The registry as the application state holds it: filled at start-up, then
// only read (each plug-in guards its own calls).
struct SharedRegistry {
  PluginRegistry registry;
};

// Bodies of the plug-in routes, framework-free. Members of the objects the
// routes build are in alphabetical order.
//   GET /plugins           -> list_body
//   GET /plugin            -> catalogue_body
//   POST /plugin/{name}/{id} -> run_plugin
std::string list_body(SharedRegistry& shared);
std::string catalogue_body();

struct RouteAnswer {
  int status = 200;
  std::string body;  // JSON
};

// Runs one plug-in on a paste: content is the paste text (nothing when it
// could not be read), base_url the normalised base URL, base_path the
// BASE_PATH value, which replaces any "base_path" the client sent. An
// unknown name answers 404, an input the plug-in refuses to run 400, a
// failed run 500.
RouteAnswer run_plugin(SharedRegistry& shared, std::string_view name, std::string_view id,
                       std::map<std::string, std::string> params, std::string_view content,
                       std::string_view base_url, std::string_view base_path);

}  // namespace quillory::plugin
