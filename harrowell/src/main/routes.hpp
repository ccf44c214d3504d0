// The route table of harrowell and the HTTP application around it.
//
// Each row names a method, a path and a handler that takes the shared App
// and the request's inputs. Before a handler runs, the table's wrapper has
// read the query into a map (400 when it is not UTF-8) and, for POST
// rows, the body as text (2 MiB; 413 above, 400 when not UTF-8). A path
// outside the table answers 404 with an empty body, a listed path with
// another method 405.
//
// To add a route: write its handler in a file of its own in src/main
// (declared in handlers.hpp) and put its row into route_table() in
// routes.cpp, at the place the comment there names.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "harrowell/src/main/app.hpp"
#include "harrowell/src/main/web.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/http/router.hpp"

namespace harrowell {

// What a handler gets besides the App.
struct Input {
  const qy::http::Request& request;
  const QueryMap& query;
  // POST rows: the whole body as UTF-8 text; "" for GET rows.
  const std::string& body;
  const qy::http::Headers& headers() const { return request.headers; }
};

using Handler = std::function<qy::http::Response(const AppPtr&, const Input&)>;

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;
  Handler handler;
  // Waits on children, outside calls or a scan: runs on the outbound pool.
  bool outbound = false;
};

std::vector<Route> route_table();

// The satellite router (405 with Allow, HEAD on GET) over the rows.
qy::http::App http_app(const AppPtr& app, const std::vector<Route>& routes);

}  // namespace harrowell
