/*
 * Collects handlers by row number, then hands them to the router in table order, whatever order
 * they were added in. add() never fails outright: it records a problem and leaves the row as it
 * was, so one start-up can report them all. mount() reads those problems first and touches the
 * router only when there are none. It copies the handlers out, leaving the sink unchanged.
 */
#include "server/core/routes.hpp"

#include <fmt/core.h>

namespace quillory::core {

// A null state becomes a default one, so state() can always dereference. The slots are all created
// here, empty, and add() only fills them.
RouteSink::RouteSink(std::shared_ptr<const State> state)
    : state_(state ? std::move(state) : std::make_shared<const State>()), rows_(kRouteRowCount) {}

void RouteSink::add(int number, std::string_view method, std::string_view pattern,
                    qy::http::Handler handler, qy::http::RouteOptions opts, qy::http::HeadCheck check) {
  const RouteRow* row = route_row(number);
  if (row == nullptr) {
    errors_.push_back(fmt::format("route row {} does not exist ({} {})", number, method, pattern));
    return;
  }
  if (row->method != method || row->pattern != pattern) {
    errors_.push_back(fmt::format("route row {} is {} {}, not {} {}", number, row->method,
                                  row->pattern, method, pattern));
    return;
  }
  if (!handler) {
    errors_.push_back(fmt::format("route row {} ({} {}) has no handler", number, method, pattern));
    return;
  }
  // The row lookup above has already refused numbers outside the table, so number - 1 is a valid
  // index.
  auto& slot = rows_[static_cast<std::size_t>(number - 1)];
  if (slot) {
    errors_.push_back(fmt::format("route row {} ({} {}) is bound twice", number, method, pattern));
    return;
  }
  slot = std::make_unique<Bound>(Bound{std::move(handler), opts, std::move(check)});
}

bool RouteSink::bound(int number) const {
  // The lookup must stay on the left: it keeps an out-of-range number from indexing rows_.
  return route_row(number) != nullptr && rows_[static_cast<std::size_t>(number - 1)] != nullptr;
}

std::size_t RouteSink::bound_count() const {
  std::size_t n = 0;
  for (const auto& r : rows_) n += r != nullptr;
  return n;
}

std::expected<void, std::string> RouteSink::mount(qy::http::Router& router) const {
  if (!errors_.empty()) {
    std::string all = "route table: " + errors_.front();
    for (std::size_t i = 1; i < errors_.size(); ++i) all += "; " + errors_[i];
    return std::unexpected(all);
  }
  auto rows = route_rows();
  // No step in the loop header: a single row advances i by one, a resource run jumps past its end.
  // If rows 96 and 97 share a resource pattern, i goes from 95 to 97.
  for (std::size_t i = 0; i < rows.size();) {
    const RouteRow& row = rows[i];
    if (row.kind == RouteKind::resource) {
      // The run of resource rows on this pattern is one registration.
      std::vector<std::pair<std::string, qy::http::Handler>> methods;
      qy::http::RouteOptions opts;
      std::vector<std::pair<std::string, qy::http::HeadCheck>> checks;
      std::size_t j = i;
      // Only adjacent rows are joined; the same pattern further down the table would start a
      // second registration.
      for (; j < rows.size() && rows[j].kind == RouteKind::resource && rows[j].pattern == row.pattern;
           ++j) {
        if (const auto& b = rows_[j]) {
          // The router takes one set of options per resource, so the first bound row of the run
          // supplies it for every method.
          if (methods.empty()) opts = b->opts;
          methods.emplace_back(std::string(rows[j].method), b->handler);
          if (b->check) checks.emplace_back(std::string(rows[j].method), b->check);
        }
      }
      // Each method's check sees its own requests.
      qy::http::HeadCheck check;
      if (!checks.empty())
        check = [checks = std::move(checks)](const qy::http::Request& req) -> std::optional<qy::http::Response> {
          for (const auto& [method, c] : checks)
            if (method == req.method) return c(req);
          // A method without a check of its own passes on to its handler.
          return std::nullopt;
        };
      if (!methods.empty()) router.resource(row.pattern, std::move(methods), opts, std::move(check));
      i = j;
      continue;
    }
    if (const auto& b = rows_[i]) router.route(row.method, row.pattern, b->handler, b->opts, b->check);
    ++i;
  }
  return {};
}

}  // namespace quillory::core
