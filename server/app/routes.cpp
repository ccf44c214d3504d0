// Every subsystem that serves routes binds them to its rows here, one call
// per subsystem (see server/core/routes.hpp for how). The order of the calls
// does not matter: rows are registered by their numbers.
#include "server/app/app.hpp"
#include "server/archives/routes.hpp"
#include "server/cards_data/tile_pages.hpp"
#include "server/cards_forge/routes.hpp"
#include "server/federated/routes.hpp"
#include "server/cids/routes/routes.hpp"
#include "server/desk/desk_stages.hpp"
#include "server/desk/xref_routes.hpp"
#include "server/federated/omnisearch_routes.hpp"
#include "server/ipfs/batch_import/batch_import.hpp"
#include "server/ipfs/routes.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity_routes.hpp"
#include "server/intake/paste_routes.hpp"
#include "server/mesh/routes.hpp"
#include "server/modes/views/routes.hpp"
#include "server/reading/routes.hpp"
#include "server/reading/threads.hpp"
#include "server/rooms/rooms.hpp"
#include "server/search/routes.hpp"
#include "server/tiles/tile_routes.hpp"
#include "server/web_tiles/routes.hpp"
#include "server/work/arrivals.hpp"
#include "server/work/feed_routes.hpp"
#include "server/work/task_routes.hpp"
#include "server/work/priority_routes.hpp"

namespace quillory::app {

void register_all_routes(core::RouteSink& sink) {
  quillory::ipfs::register_routes(sink);
  archives::register_routes(sink);
  federated::register_routes(sink);
  cards_forge::register_routes(sink);
  handlers::register_batch_import(sink, handlers::create_paste_inner);
  handlers::register_identity_routes(sink);
  handlers::register_paste_routes(sink);
  mesh::register_routes(sink);
  modes::register_routes(sink);
  handlers::register_reading_routes(sink);
  handlers::register_thread_routes(sink);
  rooms::register_routes(sink);
  tile_mount::register_tile_routes(sink);
  handlers::register_search_routes(sink);
  handlers::register_cid_routes(sink);
  web_tiles::register_routes(sink);
  cards::register_routes(sink);
  work::register_task_routes(sink);
  omnisearch::register_routes(sink);
  priority::register_routes(sink);
  ooda::register_arrival_route(sink);
  desk::register_routes(sink);
  desk::register_desk_routes(sink);
  work::register_feed_routes(sink);
}

}  // namespace quillory::app
