/*
 * Answers queries for recent pastes from the shared index as a JSON array. The route handler lets
 * read_params turn the query into filters, and a query it refuses ends the request before the
 * index is opened. arrivals() then collects pointers to the matching rows, sorts them and builds
 * JSON only for those within the limit.
 */
#include "server/work/arrivals.hpp"

#include <algorithm>

#include "lib/http/body.hpp"
#include "lib/http/whole_number.hpp"
#include "lib/json/writer.hpp"
#include "server/core/settings.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"

namespace quillory::ooda {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

namespace {

std::optional<std::string> given(std::optional<std::string> v) {
  // Without this, "?author=" would ask for rows whose author is the empty text instead of leaving
  // the filter off.
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::expected<PastesParams, std::string> read_params(const qy::http::Pairs& pairs) {
  qy::http::Fields f(pairs);
  PastesParams p;
  auto limit = qy::http::whole_field(pairs, "limit");
  if (!limit) return std::unexpected(limit.error());
  p.limit = *limit;
  for (auto [name, slot] : {std::pair{"since", &p.since}, std::pair{"author", &p.author},
                            std::pair{"reply_to", &p.reply_to}, std::pair{"keyword", &p.keyword}}) {
    auto v = f.text(name);
    if (!v) return std::unexpected(v.error());
    *slot = given(std::move(*v));
  }
  return p;
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json arrival(const model::PasteIndex& r, const std::string& base) {
  return json{{"author", r.author},
              {"cid", r.cid},
              {"client", r.client},
              {"description", optional_text(r.description)},
              {"id", r.id},
              {"keywords", r.keywords},
              {"reply_to", optional_text(r.reply_to)},
              {"size", r.size},
              {"timestamp", r.timestamp},
              {"title", r.title},
              {"url", base + "/paste/" + r.id}};
}

std::vector<json> arrivals(const PastesParams& p, const std::string& spool, const std::string& base) {
  // The snapshot has to stay in scope to the end, because kept holds pointers into its rows; with
  // no index the result is an empty list.
  auto index = handlers::shared_index(spool);
  std::vector<const model::PasteIndex*> kept;
  if (index) {
    index->for_each([&](const model::PasteIndex& r) {
      // Strictly later, so a caller that passes the timestamp of its newest row does not get that
      // row again.
      if (p.since && !(r.timestamp > *p.since)) return;
      if (p.author && r.author != *p.author) return;
      if (p.reply_to && (!r.reply_to || *r.reply_to != *p.reply_to)) return;
      if (p.keyword && std::find(r.keywords.begin(), r.keywords.end(), *p.keyword) == r.keywords.end()) return;
      kept.push_back(&r);
    });
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const model::PasteIndex* a, const model::PasteIndex* b) { return a->timestamp > b->timestamp; });
  // Cut after filtering and sorting, so the limit picks the newest matches: limit=2 over five
  // matches gives the two latest.
  const std::uint64_t n = std::clamp<std::uint64_t>(p.limit.value_or(kArrivalsDefault), 1, kArrivalsMax);
  std::vector<json> out;
  for (std::size_t i = 0; i < kept.size() && i < n; ++i) out.push_back(arrival(*kept[i], base));
  return out;
}

std::vector<json> arrivals(const PastesParams& params) {
  return arrivals(params, handlers::spool_dir(), core::base_path());
}

void register_arrival_route(core::RouteSink& sink) {
  sink.add(30, "GET", "/api/pastes", [](Request& req) {
    auto params = qy::http::query<PastesParams>(req, read_params);
    if (!params) return std::move(params.error());
    // Starting from an array makes an empty result print as [] instead of null.
    json list = json::array();
    for (auto& a : arrivals(*params)) list.push_back(std::move(a));
    return Response::json(200, qy::json::dump(list));
  });
}

}  // namespace quillory::ooda
