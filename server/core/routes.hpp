// The route table of the paste server and how subsystems fill it.
//
// The table (route_rows.cpp) holds rows 1 to 223 as data: number, method,
// path pattern, owning subsystem folder, and whether the row belongs to a
// multi-method resource. Row numbers are the registration order, which is
// also the matching order: earlier rows win, so order-sensitive pairs (a
// literal path before a pattern that would swallow it) keep working. A
// subsystem never picks its own order; it only binds handlers to its rows.
//
// How a subsystem joins (one function plus one call line):
//
//   // server/ipfs/routes.hpp
//   namespace quillory::ipfs { void register_routes(quillory::core::RouteSink& sink); }
//
//   // server/ipfs/routes.cpp
//   void register_routes(quillory::core::RouteSink& sink) {
//     auto state = sink.state_handle();  // copy the handles a handler needs
//     sink.add(90, "POST", "/api/ipfs/add", [state](qy::http::Request& req) { ... });
//     sink.add(96, "GET", "/api/ipfs/block/{cid}", block_get);
//     sink.add(97, "PUT", "/api/ipfs/block/{cid}", block_put);
//   }
//
//   then one line in server/app/routes.cpp: quillory::ipfs::register_routes(sink);
//   and the subsystem's library in server/app/CMakeLists.txt DEPS.
//
// add() repeats the row's method and pattern so a wrong number is caught:
// a mismatch, an unknown number or a row bound twice is recorded in
// errors() and stops the server at start-up (and fails the app's tests). A
// row without a handler is simply not registered. Rows marked as a resource
// that share a pattern are registered together as one resource: a method
// none of them binds gets 405 there.
//
// A subsystem's own tests can serve just its rows:
//   quillory::core::RouteSink sink(state); register_routes(sink);
//   qy::http::Router router; sink.mount(router);
//
// Thread-safety: fill and mount from one thread at start-up; the table
// itself is constant data.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/router.hpp"
#include "server/core/state.hpp"

namespace quillory::core {

enum class RouteKind { single, resource };

struct RouteRow {
  int number;
  std::string_view method;
  std::string_view pattern;
  std::string_view owner;  // subsystem folder under server/
  RouteKind kind;
};

inline constexpr std::size_t kRouteRowCount = 223;

// All rows, in number order (route_rows()[i].number == i + 1).
std::span<const RouteRow> route_rows();
// One row, or null for a number outside 1..223.
const RouteRow* route_row(int number);

class RouteSink {
 public:
  explicit RouteSink(std::shared_ptr<const State> state);

  const State& state() const { return *state_; }
  const std::shared_ptr<const State>& state_handle() const { return state_; }

  // Binds the handler of row `number`; method and pattern must be the row's.
  // check: the row's refusals that need only the head (qy::http::HeadCheck),
  // answered before any of the body is read.
  void add(int number, std::string_view method, std::string_view pattern, qy::http::Handler handler,
           qy::http::RouteOptions opts = {}, qy::http::HeadCheck check = {});

  bool bound(int number) const;
  std::size_t bound_count() const;
  // Problems found by add(), one text each.
  const std::vector<std::string>& errors() const { return errors_; }

  // Registers the bound rows on the router in row order. Fails (registering
  // nothing) when add() recorded problems.
  std::expected<void, std::string> mount(qy::http::Router& router) const;

 private:
  struct Bound {
    qy::http::Handler handler;
    qy::http::RouteOptions opts;
    qy::http::HeadCheck check;
  };
  std::shared_ptr<const State> state_;
  std::vector<std::unique_ptr<Bound>> rows_;  // index number - 1
  std::vector<std::string> errors_;
};

}  // namespace quillory::core
