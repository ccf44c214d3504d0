/*
 * Answers the pad page, its two package files and the digit samples from data built into the
 * program. The page is filled in anew on each request, while the assets are fixed bytes that go
 * through one helper for their type and cache header. Names are matched exactly before any asset
 * is chosen, and everything else ends in the same 404.
 */
#include "server/reading/pad.hpp"

#include <array>

#include "lib/text/escape.hpp"
#include "server/core/settings.hpp"
#include "server/reading/assets.hpp"

namespace quillory::handlers {

namespace {

constexpr std::string_view kLoader = "vunst_wasm.js";
constexpr std::string_view kModule = "vunst_wasm_bg.wasm";
constexpr std::string_view kPackageCache = "public, max-age=3600";

qy::http::Response not_found() { return qy::http::Response::text(404, "asset not found"); }

qy::http::Response asset(std::string_view body, std::string content_type, std::string_view cache) {
  auto r = qy::http::Response::bytes(200, std::string(body), std::move(content_type));
  r.header("Cache-Control", std::string(cache));
  return r;
}

// The digit must be '0' to '9', since it indexes the array unchecked: '7' picks entry 7.
// pad_sample makes sure of that first.
std::string_view digit_sample(char digit) {
  using namespace quillory::reading::assets;
  static constexpr std::array<std::string_view (*)(), 10> samples = {
      pad_digit_0, pad_digit_1, pad_digit_2, pad_digit_3, pad_digit_4,
      pad_digit_5, pad_digit_6, pad_digit_7, pad_digit_8, pad_digit_9};
  return samples[static_cast<std::size_t>(digit - '0')]();
}

}  // namespace

std::string render_pad_page(std::string_view base_path, std::string_view cors_proxy) {
  // The values fill the template by position, base path first, each as a JavaScript string.
  return qy::text::fill_template(reading::assets::pad_page(), {qy::text::js_string(base_path), qy::text::js_string(cors_proxy)});
}

qy::http::Response pad_page(qy::http::Request&) {
  auto proxy = core::process_env("PAD_CORS_PROXY");
  auto r = qy::http::Response::html(200, render_pad_page(core::base_path(), proxy.value_or("")));
  // The settings may differ on the next request, so a browser must revalidate the page; the
  // package files may be reused for 3600 seconds.
  r.header("Cache-Control", "no-cache");
  return r;
}

qy::http::Response pad_asset(qy::http::Request& req) {
  // A missing parameter becomes an empty name, which matches neither file and gives the 404.
  const std::string_view file = req.param("file").value_or("");
  if (file == kLoader)
    return asset(reading::assets::pad_loader(), "application/javascript; charset=utf-8", kPackageCache);
  if (file == kModule) return asset(reading::assets::pad_module(), "application/wasm", kPackageCache);
  return not_found();
}

qy::http::Response pad_sample(qy::http::Request& req) {
  const std::string_view file = req.param("file").value_or("");
  // Exactly "d0.raw" to "d9.raw".
  if (file.size() != 6 || file[0] != 'd' || file[1] < '0' || file[1] > '9' || file.substr(2) != ".raw")
    return not_found();
  return asset(digit_sample(file[1]), "application/octet-stream", kPackageCache);
}

void add_pad_routes(qy::http::Router& router) {
  router.get("/pad/samples/{file}", pad_sample, qy::http::RouteOptions{.on_io_thread = true});
  router.get("/pad/pkg/{tail:.*}", [](qy::http::Request&) { return not_found(); },
             qy::http::RouteOptions{.on_io_thread = true});
}

}  // namespace quillory::handlers
