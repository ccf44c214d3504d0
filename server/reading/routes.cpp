#include "server/reading/routes.hpp"

#include "server/reading/pad.hpp"
#include "server/reading/pages.hpp"
#include "server/reading/views.hpp"

namespace quillory::handlers {

void register_reading_routes(quillory::core::RouteSink& sink) {
  auto state = sink.state_handle();
  sink.add(1, "GET", "/", index);
  sink.add(2, "GET", "/browse", browse);
  sink.add(52, "GET", "/paste/{id}", [state](qy::http::Request& req) { return get_paste(req, *state); });
  sink.add(53, "GET", "/paste/{id}/split", split_view);
  sink.add(54, "GET", "/preview/{id}", preview_paste);
  // Raw reads are answered from a per-thread cache after the first one, so
  // they run on the I/O thread rather than paying the hand-off to the pool.
  sink.add(55, "GET", "/raw/{id}", raw_paste, {.on_io_thread = true});
  sink.add(63, "GET", "/file/{id}", spool_file);
  sink.add(102, "GET", "/pellum/{id}", submit_animation);
  // The pad answers from memory.
  sink.add(111, "GET", "/pad", pad_page, {.on_io_thread = true});
  sink.add(112, "GET", "/pad/", pad_page, {.on_io_thread = true});
  sink.add(113, "GET", "/pad/pkg/{file}", pad_asset, {.on_io_thread = true});
  sink.add(114, "GET", "/render/{filename}", render_result);
}

}  // namespace quillory::handlers
