// The links card: the GitHub references and IPFS identifiers of a paste,
// its priority score and build-queue state, decision buttons for a build of
// the referenced code, and per CID a download of the tree as one tar.
//
// References come from the priority queue's extraction over the paste's
// text with the stored header and sheaf section cut (the sheaf section
// names the paste's own CID, which is no reference). The plug-in "links"
// reads no action: every call answers the whole record with its card.
//
// The card's state comes from the paste's priority item when the page has
// one; its buttons ask the priority routes ("/api/priority/{id}", ".../decide")
// and the archive route from the browser, so no queue is needed on the
// server to draw it. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/tiles/mount_pages.hpp"
#include "server/tiles/plugin.hpp"
#include "server/work/links.hpp"

namespace quillory::plugins::links {

// What the card shows of a paste's priority item.
struct Run {
  std::string source, recipe, command;
  std::optional<std::string> log, message;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
};
struct Item {
  std::string state;
  std::optional<Run> last_run;
};
// The page's priority item in the card's terms.
std::optional<Item> item_of(const std::optional<tile_mount::LaunchItem>& item);

// The references of a paste file or page text (header and sheaf section cut,
// decoded with invalid bytes replaced); stop as priority::extract takes it.
priority::Links links_for(std::string_view text, const std::function<bool()>& stop = {});
// At least one GitHub or tile reference, or a CID that is not a raw block.
bool buildable(const priority::Links& links);

// The card; "" when all three lists are empty.
std::string render_tiles(std::string_view id, std::string_view base_path, const priority::Links& links,
                         const std::optional<Item>& item);

class LinksPlugin : public plugin::Plugin {
 public:
  std::string_view name() const override { return "links"; }
  std::string_view version() const override { return "0.1.0"; }
  std::string_view description() const override;
  // "is_links", "github", "ipfs", "priority", "tile_html"; never fails.
  plugin::PluginResult execute(const plugin::PluginInput& input) override;
};

std::unique_ptr<plugin::Plugin> make_plugin();

}  // namespace quillory::plugins::links
