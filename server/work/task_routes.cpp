/*
 * Registers the task pages, the flake analyser and the attachment routes on one sink, in that
 * order, through their own register functions.
 */
#include "server/work/task_routes.hpp"

#include "server/work/attachments_tile.hpp"
#include "server/work/flake_analysis.hpp"
#include "server/work/task_pages.hpp"

namespace quillory::work {

void register_task_routes(core::RouteSink& sink) {
  handlers::register_task_pages(sink);
  handlers::register_nix_skill_routes(sink);
  handlers::register_task_attachment_routes(sink);
}

}  // namespace quillory::work
