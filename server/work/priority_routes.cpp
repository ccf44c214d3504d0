/*
 * Binds the queue's request handlers to the route table and hands the queue to two other
 * subsystems as callbacks. Rows whose handler needs just the request come from a constant table,
 * while decide and scan are added with what they need bound in. Both callbacks fetch the queue
 * when they are called and give back copies, so they follow later changes of the queue files.
 */
#include "server/work/priority_routes.hpp"

#include "server/core/login_required.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/work/priority_page.hpp"
#include "server/work/priority_queue.hpp"
#include "server/work/priority_scan.hpp"
#include "server/work/surface_build.hpp"

namespace quillory::priority {

namespace {

using qy::http::Request;
using qy::http::Response;

struct Row {
  int number;
  const char* method;
  const char* pattern;
  Response (*handler)(Request&);
};

// Row 72 (decide) needs the session table and is bound below.
constexpr Row kRows[] = {
    {68, "GET", "/priority", handlers::priority_page},
    {69, "GET", "/api/priority", handlers::api_priority_list},
    {71, "GET", "/api/priority/{id}", handlers::api_priority_item},
    {73, "GET", "/api/priority/{id}/log", handlers::api_priority_log},
};

// An item without a last run gives an empty last_run, not a run with blank fields.
tile_mount::LaunchItem launch_item(const Item& it) {
  tile_mount::LaunchItem out{it.id, it.state, std::nullopt};
  if (const auto& r = it.last_run)
    out.last_run = tile_mount::LaunchRun{r->recipe, r->command, r->exit_code, r->duration_ms, r->log, r->message, r->source};
  return out;
}

}  // namespace

void register_routes(core::RouteSink& sink) {
  for (const auto& r : kRows) sink.add(r.number, r.method, r.pattern, r.handler);
  // The decide handler keeps this handle and fetches the session table at each request, not at
  // registration.
  auto state = sink.state_handle();
  sink.add(72, "POST", "/api/priority/{id}/decide",
           [state](Request& req) { return handlers::api_priority_decide(req, state->sessions.get()); },
           {.unidentified = handlers::login_required});  // before the body is read
  handlers::register_priority_scan_route(sink, scan);

  handlers::install_priority_item([](const std::string& spool, std::string_view name) -> std::optional<tile_mount::LaunchItem> {
    // The snapshot must stay held in q while the item is copied: find returns a pointer into it.
    auto q = queue(spool);
    if (const Item* it = q->find(name)) return launch_item(*it);
    return std::nullopt;
  });
  surface::install_priority_items([](const std::filesystem::path& spool) {
    std::vector<surface::ItemRepos> out;
    auto q = queue(spool.string());
    out.reserve(q->items.size());
    for (const auto& it : q->items) {
      surface::ItemRepos r{it.id, it.state, {}};
      // One entry for each GitHub reference, repeats kept; an item without any is still listed,
      // with no repos.
      for (const auto& g : it.links.github) r.github_repos.push_back(g.repo);
      out.push_back(std::move(r));
    }
    return out;
  });
}

}  // namespace quillory::priority
