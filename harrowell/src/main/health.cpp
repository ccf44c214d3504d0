// GET "/health": looks into the snapshot slot only, so it never starts or
// waits for a scan.
#include <chrono>

#include "harrowell/src/github/fetch.hpp"
#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/src/similar/similar.hpp"
#include "harrowell/src/text/store.hpp"
#include "lib/text/text.hpp"

namespace harrowell {

// Builds the health document from the snapshot slot, the rebuild flag and the stores' own figures.
// An empty slot gives a short warming document; otherwise the onboarded entries are counted and
// whatever stores are present add their state. health() sends both with code 200, so a caller has
// to read "status" to tell them apart.
nlohmann::json health_document(const App& app) {
  // Taken once, so counts, age and tools describe one snapshot even if a rebuild replaces it
  // meanwhile.
  SnapshotPtr snap = app.current();
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
  const std::string ledger = qy::text::utf8_lossy(app.master_list.string());
  const auto ttl = static_cast<std::uint64_t>(app.index_ttl.count());
  if (!snap) {
    return {{"index_ready", false},  {"index_rebuilding", app.rebuilding.load()},
            {"index_ttl_s", ttl},    {"ledger", ledger},
            {"plugin", "harrowell"}, {"status", "warming"},
            {"version", "0.1.0"}};
  }
  std::uint64_t onboarded = 0;
  for (const auto& e : snap->index.entries)
    if (e.status == label(LedgerState::onboarded)) ++onboarded;
  // Onboarded entries are a subset, so the subtraction for "problems" cannot wrap: 10 repos with 7
  // onboarded give 3.
  const std::uint64_t repos = snap->index.entries.size();
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(app.now() - snap->at).count();
  // Stands in for an absent store, so its member is still an object.
  nlohmann::json empty = nlohmann::json::object();
  return {
      {"github", app.github ? app.github->state() : empty},
      {"github_readmes", app.readmes ? app.readmes->len() : 0},
      {"index_age_s", static_cast<std::uint64_t>(age < 0 ? 0 : age)},
      {"index_rebuilding", app.rebuilding.load()},
      {"index_ttl_s", ttl},
      {"ledger", ledger},
      {"ledger_error", snap->index.ledger_error ? nlohmann::json(*snap->index.ledger_error) : nlohmann::json(nullptr)},
      {"meta", app.meta ? app.meta->state() : empty},
      {"onboarded", onboarded},
      {"plugin", "harrowell"},
      {"problems", repos - onboarded},
      {"readme_text", app.text ? app.text->state() : empty},
      {"repos", repos},
      {"similar", {{"sizes_cached", app.sizes ? app.sizes->len() : 0}}},
      {"status", "up"},
      {"tools", snap->tools.size()},
      {"version", "0.1.0"},
  };
}

qy::http::Response health(const AppPtr& app, const Input&) { return json_response(200, health_document(*app)); }

}  // namespace harrowell
