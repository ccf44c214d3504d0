// GET "/index.json": the ledger figures, the stores' progress, the tool
// catalogue and the filtered entries with what the stores know of each.
#include <chrono>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/src/meta/store.hpp"
#include "lib/http/outbound.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace harrowell {

std::string index_json(const App& app, const Snapshot& snap, const std::vector<const Entry*>& shown) {
  // Written member by member in byte order; each entry's object is built
  // and dumped on its own, so no tree of the whole list is ever held.
  const Index& index = snap.index;
  std::uint64_t onboarded = 0;
  for (const auto& e : index.entries)
    if (e.status == label(LedgerState::onboarded)) ++onboarded;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(app.now() - snap.at).count();
  const std::uint64_t total = index.entries.size();
  const nlohmann::json empty = nlohmann::json::object();
  std::string out;
  out.reserve(256 + shown.size() * 900);
  out += "{\"generated\":" + std::to_string(unix_now());
  out += ",\"github\":" + qy::json::dump(app.github ? app.github->state() : empty);
  out += ",\"index_age_s\":" + std::to_string(age < 0 ? 0 : age);
  out += ",\"ledger\":" + qy::json::dump(nlohmann::json(qy::text::utf8_lossy(app.master_list.string())));
  out += ",\"ledger_error\":" +
         qy::json::dump(index.ledger_error ? nlohmann::json(*index.ledger_error) : nlohmann::json(nullptr));
  out += ",\"ledger_rows\":" + std::to_string(index.rows);
  out += ",\"meta\":" + qy::json::dump(app.meta ? app.meta->state() : empty);
  out += ",\"onboarded\":" + std::to_string(onboarded);
  out += ",\"problems\":" + std::to_string(total - onboarded);
  out += ",\"repos\":[";
  bool first = true;
  for (const Entry* e : shown) {
    nlohmann::json j = entry_json(*e);
    const std::string key = e->key();
    std::optional<meta::Meta> m = app.meta ? app.meta->get(key) : std::nullopt;
    std::optional<github::Gh> g = app.github ? app.github->get(key) : std::nullopt;
    j["meta"] = m ? m->to_json() : nlohmann::json(nullptr);
    j["github"] = g ? g->to_json() : nlohmann::json(nullptr);
    if (!first) out += ',';
    first = false;
    out += qy::json::dump(j);
  }
  out += "],\"shown\":" + std::to_string(shown.size());
  nlohmann::json tools = nlohmann::json::array();
  for (const auto& t : snap.tools) tools.push_back(tool_json(t));
  out += ",\"tools\":" + qy::json::dump(tools);
  out += ",\"total\":" + std::to_string(total) + "}";
  return out;
}

namespace {

qy::http::Response index_answer(const AppPtr& app, const Input& in, bool refresh) {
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
  return qy::http::Response::bytes(200, index_json(*app, **snap, shown), "application/json");
}

}  // namespace

qy::http::Response index_route(const AppPtr& app, const Input& in) { return index_answer(app, in, false); }

qy::http::Response index_refresh(const AppPtr& app, const Input& in) {
  if (auto no = refuse_cross_site(*app, in.request)) return *no;
  return index_answer(app, in, true);
}

}  // namespace harrowell
