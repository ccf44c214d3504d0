// The OpenAPI document and its browsable UI. The UI files come from the
// swagger-ui-dist package folder; only its initializer is ours (embedded),
// so the UI loads this server's document.
#include <system_error>

#include "lib/http/static_files.hpp"
#include "lib/log/log.hpp"
#include "server/app/app.hpp"
#include "server/app/embedded_assets.hpp"

namespace quillory::app {

void add_openapi_routes(qy::http::Router& router, std::shared_ptr<const core::OpenApiDoc> doc,
                        std::filesystem::path ui_dir) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ui_dir / "index.html", ec))
    qy::log::Logger("quillory::app").warn("OpenAPI UI files not found in {}", ui_dir.string());

  router.get("/swagger-ui/{_:.*}", [ui_dir](qy::http::Request& req) {
    std::string_view tail = req.param("_").value_or("");
    if (tail == "swagger-initializer.js")
      return qy::http::Response::bytes(200, std::string(assets::swagger_initializer()),
                                       "text/javascript; charset=utf-8");
    if (tail.empty()) tail = "index.html";
    return qy::http::serve_static(ui_dir, tail, req);
  });

  // Serialised once: every request answers the same bytes.
  auto text = std::make_shared<const std::string>(doc->text());
  router.get("/openapi.json", [text](qy::http::Request&) {
    return qy::http::Response::json(200, *text);
  });
}

}  // namespace quillory::app
