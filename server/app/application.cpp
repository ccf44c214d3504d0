#include <utility>

#include "lib/log/log.hpp"
#include "server/app/app.hpp"
#include "server/intake/guard.hpp"

namespace quillory::app {

AppDirs app_dirs(const core::Settings& settings) {
  // The static directory is relative to the working directory.
  return AppDirs{settings.assets_dir / "swagger-ui-dist", "static"};
}

std::expected<qy::http::App, std::string> build_app(std::shared_ptr<const core::State> state,
                                                    const AppDirs& dirs) {
  core::RouteSink sink(state);
  register_all_routes(sink);

  qy::http::Router router;
  // Matching order: the OpenAPI UI and document, rows 1 to 220, static files.
  add_openapi_routes(router, state->openapi ? state->openapi
                                            : std::make_shared<const core::OpenApiDoc>(build_openapi()),
                     dirs.swagger_ui);
  if (auto mounted = sink.mount(router); !mounted) return std::unexpected(mounted.error());
  router.static_dir("/static", dirs.static_dir);

  qy::http::App app(std::move(router));
  // Inside the cross-origin layer, before the router.
  app.set_guard(mutation_guard::Guard{});
  return app;
}

}  // namespace quillory::app
