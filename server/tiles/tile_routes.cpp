#include "server/tiles/tile_routes.hpp"

#include "lib/http/body.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"
#include "server/core/base_url.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/routes.hpp"
#include "server/core/settings.hpp"
#include "server/core/state.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/tiles/plugin.hpp"
#include "server/tiles/mount_pages.hpp"
#include "server/tiles/tile_host.hpp"

namespace quillory::tile_mount {

std::map<std::string, std::string> query_map(const qy::http::Request& req) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : req.query_pairs()) out[k] = v;
  return out;
}

qy::http::Response render(qy::http::Request& req, tile_host::TileHost& host) {
  std::string mount(req.param("mount").value_or(""));
  return render_mount(mount, "", std::nullopt, req, host.get(), query_map(req));
}

qy::http::Response render_tail(qy::http::Request& req, tile_host::TileHost& host) {
  std::string mount(req.param("mount").value_or(""));
  std::string tail(req.param("tail").value_or(""));
  std::optional<std::string> body;
  if (req.method != "GET" && req.method != "HEAD") {
    auto raw = qy::http::raw_body(req);
    if (!raw) return std::move(raw.error());
    if (!raw->empty()) body = qy::text::utf8_lossy(*raw);
  }
  return render_mount(mount, tail, std::move(body), req, host.get(), query_map(req));
}

// POST /plugin/{name}/{id}: the body's string members are the parameters;
// a missing paste runs the plug-in on empty content.
qy::http::Response run_plugin_route(qy::http::Request& req, plugin::SharedRegistry& plugins) {
  using Params = std::map<std::string, std::string>;
  auto params = qy::http::json_body<Params>(
      req, qy::http::Reader<Params>([](std::string_view t) { return qy::json::read_as<Params>(t); }));
  if (!params) return std::move(params.error());
  std::string base_path = core::base_path();
  std::string id(req.param("id").value_or(""));
  const std::string_view name = req.param("name").value_or("");
  auto run = [&](std::string_view content) {
    auto answer = plugin::run_plugin(plugins, name, id, std::move(*params), content,
                                     handlers::normalized_base_url(req, base_path), base_path);
    return qy::http::Response::json(answer.status, std::move(answer.body));
  };
  // No such plug-in: its answer needs no paste, so none is read.
  if (!plugins.registry.contains(name)) return run("");
  // The paste, the plug-in's copy of it and its answer: a share of the
  // whole-paste budget before the paste is read.
  constexpr std::uint64_t kPluginWorkPerByte = 3;
  const auto file = model::valid_paste_id(id) ? handlers::paste_file_of(id) : std::nullopt;
  auto work = core::take_paste_work(req, kPluginWorkPerByte * (file ? file->size : 0));
  if (!work) return std::move(work.error());
  return run(storage::load_content(id).value_or(""));
}

void register_tile_routes(core::RouteSink& sink) {
  auto host = sink.state().tile_host;
  using qy::http::Request;
  auto param = [](const Request& r, std::string_view n) { return std::string(r.param(n).value_or("")); };
  // Plug-in actions, federated search, port probes and mounted providers
  // (http and exec) wait on outside services or children.
  constexpr qy::http::RouteOptions kOutside{.outbound = true};

  if (federated_search_installed())
    sink.add(134, "GET", "/api/omnisearch", [host](Request& r) { return omnisearch(r, host); }, kOutside);
  if (auto plugins = sink.state().plugins) {
    // An unknown plug-in is answered before the body is read (the name
    // table is fixed at start-up and read without a lock).
    sink.add(
        146, "POST", "/plugin/{name}/{id}", [plugins](Request& r) { return run_plugin_route(r, *plugins); }, kOutside,
        [plugins](const Request& r) -> std::optional<qy::http::Response> {
          const std::string_view name = r.param("name").value_or("");
          if (plugins->registry.contains(name)) return std::nullopt;
          const std::string base_path = core::base_path();
          auto answer = plugin::run_plugin(*plugins, name, r.param("id").value_or(""), {}, "",
                                           handlers::normalized_base_url(r, base_path), base_path);
          return qy::http::Response::json(answer.status, std::move(answer.body));
        });
    sink.add(147, "GET", "/plugin", [](Request&) { return qy::http::Response::json(200, plugin::catalogue_body()); });
    sink.add(149, "GET", "/plugins",
             [plugins](Request&) { return qy::http::Response::json(200, plugin::list_body(*plugins)); });
  }
  sink.add(148, "GET", "/plugin/{name}/{id}", [param](Request& r) {
    return handlers::render_plugin_fragment(r, param(r, "name"), param(r, "id"));
  });
  sink.add(205, "GET", "/api/web-tiles", [host](Request& r) { return api_web_tiles(r, *host); }, kOutside);
  sink.add(206, "GET", "/api/tiles", [host](Request&) { return api_list(*host); });
  sink.add(207, "POST", "/api/tiles/reload", [host](Request&) { return api_reload(*host); });
  sink.add(208, "POST", "/api/tiles/login", [](Request& r) { return api_login(r); });
  sink.add(213, "POST", "/api/tiles/logout", [](Request&) { return api_logout(); });
  sink.add(214, "GET", "/api/tiles/session", [](Request& r) { return api_session(r); });
  sink.add(215, "GET", "/api/tiles/{name}",
           [host, param](Request& r) { return api_one(param(r, "name"), *host); });
  sink.add(216, "PUT", "/api/tiles/{name}",
           [host, param](Request& r) { return api_publish(r, param(r, "name"), *host); });
  sink.add(217, "DELETE", "/api/tiles/{name}",
           [host, param](Request& r) { return api_unpublish(r, param(r, "name"), *host); });
  sink.add(218, "GET", "/tile/{mount}", [host](Request& r) { return render(r, *host); }, kOutside);
  sink.add(219, "GET", "/tile/{mount}/{tail:.*}", [host](Request& r) { return render_tail(r, *host); }, kOutside);
  // The mount is looked up before the body is read.
  sink.add(220, "POST", "/tile/{mount}/{tail:.*}", [host](Request& r) { return render_tail(r, *host); }, kOutside,
           [host](const Request& r) {
             return refuse_before_body(r.param("mount").value_or(""), r.param("tail").value_or(""), r, host->get());
           });
}

}  // namespace quillory::tile_mount
