// GET /plugin/{name}/{id}: one paste card of a fragment-catalogue plug-in.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/tiles/plugin_fragment.hpp"
#include "server/tiles/tile_routes.hpp"

namespace quillory::handlers {

qy::http::Response render_plugin_fragment(std::string_view name, std::string_view id) {
  using nlohmann::json;
  auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string base = core::base_path();
  // The id names a spool file only once it passes the paste id rule; any
  // other id reads as a missing paste.
  // The card gets the id of the paste it was read from, never the text of
  // the request: an alias or CID names that paste, anything else is the id.
  std::string text;
  std::string paste = std::string(id);
  if (model::valid_paste_id(id)) {
    paste = resolve_cid_alias(spool_dir(), id);
    if (auto content = read_paste_content_by_id(paste)) text = std::move(*content);
  }
  const auto& ported = plugin_fragment::catalog();
  if (std::find(ported.begin(), ported.end(), name) == ported.end())
    return qy::http::Response::json(
        404, dump(json{{"error", "plugin '" + std::string(name) + "' is not ported to the fragment route"},
                       {"ported", ported}}));
  auto card = plugin_fragment::card(name, paste, base, text);
  if (!card)
    return qy::http::Response::json(
        404, dump(json{{"error", "this paste does not ask for that card"},
                       {"hint", "the card is content-triggered: its marker has to be in the paste"},
                       {"paste", std::string(id)},
                       {"plugin", std::string(name)}}));
  auto res = qy::http::Response::html(200, std::move(*card));
  res.header("cache-control", "no-store");
  return res;
}

}  // namespace quillory::handlers
