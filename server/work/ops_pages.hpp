// The three operations pages, HTML over state other subsystems own:
//
//   row 203 GET /tiles       the live tile mount table
//   row 204 GET /web-tiles   the tiles generated from the nginx trees; with
//                            "probe=1" each local upstream port gets one
//                            250 ms loopback connect (all at once)
//   row 201 GET /hydration   the deployment hydration report
//
// Each page is built afresh on every request from one read of that state,
// changes nothing and answers 200. Every text taken from the table, the
// tiles or the report, and the base path, is escaped for where it lands.
// The renderers are pure; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/web_tiles/hydration.hpp"
#include "server/web_tiles/web_tiles.hpp"

namespace quillory::tile_host {
class TileHost;
}

namespace quillory::ops {

// What every page takes besides its state: the base path (BASE_PATH), the
// time ("%Y-%m-%d %H:%M:%SZ") and the absolute base (trailing "/" removed).
struct PageContext {
  std::string base;
  std::string time;
  std::string absolute;
};

PageContext context_of(const qy::http::Request& req);

// The three page templates, line by line as they are answered; "{{n}}"
// marks a value (lib/text/template.hpp).
std::string_view mounts_template();
std::string_view web_tiles_template();
std::string_view hydration_template();

// Rows 201, 203 and 204; 204 waits on the outbound pool when it probes.
void register_operations_pages(core::RouteSink& sink);

}  // namespace quillory::ops

namespace quillory::tile_mount {

std::string render_mounts_page(const MountTable& table, const ops::PageContext& ctx);
qy::http::Response page(const qy::http::Request& req, tile_host::TileHost& host);

}  // namespace quillory::tile_mount

namespace quillory::web_tiles {

// probe: the probe's answer when probing, none when not.
std::string render_page(const std::vector<WebTile>& tiles, const std::vector<std::string>& notes,
                        const std::optional<ProbeResult>& probe, const ops::PageContext& ctx);
qy::http::Response page(const qy::http::Request& req, const std::map<std::string, std::string>& query,
                        tile_host::TileHost& host);

}  // namespace quillory::web_tiles

namespace quillory::hydration {

struct PageSettings {
  std::string root, artifact, bind;
};

std::string render_page(const Report& report, const PageSettings& settings, const ops::PageContext& ctx);
qy::http::Response page(const qy::http::Request& req);

}  // namespace quillory::hydration
