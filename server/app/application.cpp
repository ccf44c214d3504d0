#include <filesystem>
#include <system_error>
#include <utility>

#include "lib/http/static_files.hpp"
#include "lib/log/log.hpp"
#include "server/app/app.hpp"
#include "server/core/outbound_roads.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/cross_site_rule.hpp"
#include "server/intake/guard.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/pacing.hpp"
#include "server/intake/sessions.hpp"
#include "server/reading/pad.hpp"

namespace quillory::app {

std::filesystem::path find_static_dir() {
  std::error_code ec;
  if (std::filesystem::is_directory("static", ec)) return "static";
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::is_directory(program.parent_path() / "static", ec))
    return program.parent_path() / "static";
  return QUILLORY_SOURCE_STATIC_DIR;
}

AppDirs app_dirs(const core::Settings& settings) {
  return AppDirs{settings.assets_dir / "swagger-ui-dist", find_static_dir(),
                 settings.assets_dir / "qrcode-generator" / "qrcode.js"};
}

std::expected<qy::http::App, std::string> build_app(std::shared_ptr<const core::State> state,
                                                    const AppDirs& dirs) {
  core::RouteSink sink(state);
  register_all_routes(sink);

  qy::http::Router router;
  // Matching order: the OpenAPI UI and document, rows 1 to 223, the pad's
  // samples, static files.
  add_openapi_routes(router, state->openapi ? state->openapi
                                            : std::make_shared<const core::OpenApiDoc>(build_openapi()),
                     dirs.swagger_ui);
  if (auto mounted = sink.mount(router); !mounted) return std::unexpected(mounted.error());
  // The pad's spoken digits, and its package folder's other paths.
  handlers::add_pad_routes(router);
  if (!dirs.qr_script.empty()) {
    router.get(
        "/static/qrcode.js",
        [file = dirs.qr_script](qy::http::Request& req) { return qy::http::serve_file(file, req); },
        qy::http::RouteOptions{.serve_head = true, .on_io_thread = true});
  }
  router.static_dir("/static", dirs.static_dir);

  qy::http::App app(std::move(router));
  // Inside the cross-origin layer, before the router: a cross-site request
  // that changes state is refused before the session check sees it.
  app.set_guard([cross_site = cross_site_rule::Rule::from_environment(),
                 mutation = mutation_guard::Guard{}](const qy::http::Request& req) {
    if (auto refused = cross_site(req)) return refused;
    return mutation(req);
  });
  // Signed-in agents and the tool server's own calls may use the outbound
  // reserve and pass the anonymous fetch share.
  app.set_outbound_priority([state](const qy::http::Request& req) {
    if (core::is_self_call(req)) return true;
    return state->sessions && handlers::current_agent(req, *state->sessions).has_value();
  });
  // Every share counts for the signed-in account, else the client's address
  // (through a listed proxy, the one it names; an IPv6 client by its /64,
  // as the pacing counts it).
  auto address_of = [proxies = pacing::trusted_proxies_from(core::process_env)](const qy::http::Request& req) {
    return qy::http::address_key(qy::http::client_address(req, proxies));
  };
  core::set_work_account_hook([state](const qy::http::Request& req) -> std::optional<std::string> {
    if (!state->sessions) return std::nullopt;
    return handlers::current_agent(req, *state->sessions);
  });
  core::set_work_address_hook(address_of);
  // The read-ahead and the body threads alike; the tool server's own calls
  // count as one client of their own.
  app.set_client_of([state, address_of](const qy::http::Request& req) -> qy::http::ClientKey {
    if (core::is_self_call(req)) return {"self call"};
    if (state->sessions)
      if (auto agent = handlers::current_agent(req, *state->sessions)) return {"account " + *agent};
    return {"address " + address_of(req), true};
  });
  // Routes for identified agents answer everyone else before the body.
  app.set_agent_check([state](const qy::http::Request& req) {
    return state->sessions && handlers::current_agent(req, *state->sessions).has_value();
  });
  // A credential that was sent but names nobody now is told apart from none.
  app.set_unidentified_answer([](const qy::http::Request& req) -> std::optional<qy::http::Response> {
    if (!handlers::sends_credentials(req)) return std::nullopt;
    return handlers::credentials_not_current();
  });
  return app;
}

}  // namespace quillory::app
