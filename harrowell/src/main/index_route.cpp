// GET "/index.json": the ledger figures, the stores' progress, the tool
// catalogue and the filtered entries with what the stores know of each.
#include <chrono>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/src/meta/store.hpp"
#include "lib/http/outbound.hpp"
#include "lib/text/text.hpp"

namespace harrowell {

nlohmann::json index_json(const App& app, const Snapshot& snap, const std::vector<const Entry*>& shown) {
  const Index& index = snap.index;
  std::uint64_t onboarded = 0;
  for (const auto& e : index.entries)
    if (e.status == label(LedgerState::onboarded)) ++onboarded;
  nlohmann::json repos = nlohmann::json::array();
  for (const Entry* e : shown) {
    nlohmann::json j = entry_json(*e);
    const std::string key = e->key();
    std::optional<meta::Meta> m = app.meta ? app.meta->get(key) : std::nullopt;
    std::optional<github::Gh> g = app.github ? app.github->get(key) : std::nullopt;
    j["meta"] = m ? m->to_json() : nlohmann::json(nullptr);
    j["github"] = g ? g->to_json() : nlohmann::json(nullptr);
    repos.push_back(std::move(j));
  }
  nlohmann::json tools = nlohmann::json::array();
  for (const auto& t : snap.tools) tools.push_back(tool_json(t));
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(app.now() - snap.at).count();
  const std::uint64_t total = index.entries.size();
  nlohmann::json empty = nlohmann::json::object();
  nlohmann::json doc = nlohmann::json::object();
  doc["generated"] = static_cast<std::uint64_t>(unix_now());
  doc["github"] = app.github ? app.github->state() : empty;
  doc["index_age_s"] = static_cast<std::uint64_t>(age < 0 ? 0 : age);
  doc["ledger"] = qy::text::utf8_lossy(app.master_list.string());
  doc["ledger_error"] = index.ledger_error ? nlohmann::json(*index.ledger_error) : nlohmann::json(nullptr);
  doc["ledger_rows"] = index.rows;
  doc["meta"] = app.meta ? app.meta->state() : empty;
  doc["onboarded"] = onboarded;
  doc["problems"] = total - onboarded;
  doc["shown"] = static_cast<std::uint64_t>(repos.size());
  doc["repos"] = std::move(repos);
  doc["tools"] = std::move(tools);
  doc["total"] = total;
  return doc;
}

qy::http::Response index_route(const AppPtr& app, const Input& in) {
  const bool refresh = wants_refresh(in.query);
  std::expected<SnapshotPtr, std::string> snap;
  if (refresh) {
    // A refresh scans the ledger here: off the request pool while it runs.
    qy::http::OutboundWait wait;
    snap = snapshot(app, true);
  } else {
    snap = snapshot(app, false);
  }
  if (!snap) return json_response(503, {{"error", snap.error()}, {"status", "error"}});
  auto shown = filter((*snap)->index.entries, query_text(in.query, "q"), query_text(in.query, "status"),
                      limit_of(in.query, 0), wants_mirrors(in.query));
  return json_response(200, index_json(*app, **snap, shown));
}

}  // namespace harrowell
