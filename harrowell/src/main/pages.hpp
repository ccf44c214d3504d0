// The pieces of the listing pages that handlers and tests share: the row
// filter, the index document, the home page, the repository page, and the
// fill-in of the embedded page texts. Pure but for the store reads and the
// wall clock; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/app.hpp"
#include "harrowell/src/main/web.hpp"

namespace harrowell {

namespace meta {
struct Meta;
}
namespace github {
struct Gh;
struct ApiReadme;
}  // namespace github

// The entries a listing shows, in index order (references into `entries`).
std::vector<const Entry*> filter(const std::vector<Entry>& entries, std::string_view q, std::string_view status,
                                 std::uint64_t limit, bool mirrors);

// The "/index.json" document of these entries, as compact JSON text.
std::string index_json(const App& app, const Snapshot& snap, const std::vector<const Entry*>& shown);

// The home page: the tile, then the output pane. `prefix` may end in "/".
std::string page(const App& app, const Index& index, const std::vector<Tool>& tools, std::string_view prefix,
                 std::string_view q, std::string_view status, std::uint64_t limit, bool mirrors);

// What the repository page shows besides the entry.
struct RepoView {
  const Entry* entry = nullptr;
  std::vector<LedgerRow> rows;
  const meta::Meta* meta = nullptr;
  const github::Gh* gh = nullptr;                   // null when none
  const github::ApiReadme* gh_readme = nullptr;     // null when none
  bool on_github = false;
};
std::string repo_page(const RepoView& v, std::string_view prefix);

// The query value of key, "" when absent.
std::string query_text(const QueryMap& query, std::string_view key);

// The Unix time in whole seconds; 0 before the epoch.
std::int64_t unix_now();

// Whole days from `asked` to `now` (Unix seconds); 0 when asked lies ahead.
std::uint64_t days_ago(std::int64_t now, std::uint64_t asked);

// The colour of a ledger-state label ("#ddd" for an unknown one).
std::string_view state_colour(std::string_view label);

// The template with every "{{name}}" replaced by its value (values are not
// scanned again); an unknown name is left out.
using Fills = std::vector<std::pair<std::string_view, std::string>>;
std::string fill(std::string_view tpl, const Fills& values);

}  // namespace harrowell
