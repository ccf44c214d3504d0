/*
 * Sends a method name to the code that answers it, with the paths resolved anew on each call; the
 * status and plugin listings ignore their argument text, and an unknown name is refused with the
 * known ones.
 */
#include "plugins/quilbridge/front.hpp"

#include "plugins/quilbridge/compose.hpp"
#include "plugins/quilbridge/inventory.hpp"
#include "plugins/quilbridge/mounts.hpp"

namespace quilbridge {

std::expected<Json, std::string> run(const Config& config, std::string_view method, std::string_view args) {
  const Paths paths = resolve(config);
  if (method == "pastebin_status") return inventory::status(paths);
  if (method == "pastebin_plugins") return inventory::plugins(paths);
  if (method == "pastebin_config") {
    // Options that do not parse end the call before apply is reached.
    auto opts = mounts::parse_write_opts(args, paths);
    if (!opts) return std::unexpected(opts.error());
    return mounts::apply(paths, *opts);
  }
  if (method == "pastebin_compose") return compose::compose(paths, args);
  return std::unexpected("unknown command: " + std::string(method) +
                         " (known: pastebin_status, pastebin_plugins, pastebin_config, pastebin_compose)");
}

}  // namespace quilbridge
