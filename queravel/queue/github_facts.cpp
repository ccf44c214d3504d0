/*
 * Turns GitHub API answers into fields of a queue row. The small helpers at the top read JSON
 * without throwing on a wrong type, so an odd answer becomes an empty value. Each public function
 * that takes a row makes its requests, shortens any error text and stores it in the row, so a
 * failure for one repository leaves the caller free to go on.
 */
#include "queravel/queue/github_facts.hpp"

#include <fmt/format.h>

#include "queravel/base/conf.hpp"
#include "queravel/base/cut.hpp"
#include "queravel/queue/listing.hpp"

namespace queravel::queue {

namespace {

// The JSON library keeps signed and unsigned integers apart, so both are tried. 7 gives 7, while
// -1, 1.5 and "7" give nothing.
std::optional<std::uint64_t> whole(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The pointer refers into o and is valid only as long as o is.
const nlohmann::json* member(const nlohmann::json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text(const nlohmann::json& o, const char* name) {
  const auto* m = member(o, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

void open_prs(gh::Api& api, const Listing& l, Row& row) {
  auto r = api.get(fmt::format("/repos/{}/pulls?state=open&per_page=100", gh::path_part(l.full_name)));
  if (!r) {
    // Empty means unknown, which is different from a count of 0; with_open_prs() leaves such rows
    // out.
    row.open_prs.reset();
    row.pr_error = first_chars(r.error(), 120);
    return;
  }
  const nlohmann::json& v = r->json;
  const std::size_t n = v.is_array() ? v.size() : 0;
  row.open_prs = n;
  // A fresh answer replaces what an earlier run of the date recorded.
  row.pr_error.reset();
  row.open_prs_note.reset();
  row.pr_list.clear();
  // The limit covers the first five items, not five usable ones: an item without a number, title
  // or update time is skipped and not replaced.
  for (std::size_t i = 0; i < n && i < 5; ++i) {
    const auto& item = v[i];
    const auto* num = member(item, "number");
    auto number = num ? whole(*num) : std::nullopt;
    auto title = text(item, "title");
    auto updated = text(item, "updated_at");
    if (!number || !title || !updated) continue;
    row.pr_list.push_back(PrTitle{*number, first_chars(*title, 90), std::move(*updated)});
  }
  // The first "page=" of a GitHub link is per_page's 100, so every full
  // page that has a last link gets the note.
  if (n == 100 && r->link) {
    if (auto p = last_page(*r->link); p && *p > 1) row.open_prs_note = "more than 100; paging needed";
  }
}

// Takes two requests: the repository's own record names the parent, then a comparison gives the
// distance. Every outcome replaces the whole upstream value, so old figures never stand beside a
// new error.
void fork_distance(gh::Api& api, const Listing& l, Row& row) {
  if (!l.fork) return;
  auto rec = api.get("/repos/" + gh::path_part(l.full_name));
  if (!rec) {
    Upstream u;
    u.error = first_chars("detail: " + rec.error(), 100);
    row.upstream = std::move(u);
    return;
  }
  const auto* parent = member(rec->json, "parent");
  auto parent_name = parent ? text(*parent, "full_name") : std::nullopt;
  if (!parent_name) {
    Upstream u;
    u.error = "no parent object on a fork";
    row.upstream = std::move(u);
    return;
  }
  const std::string parent_branch = text(*parent, "default_branch").value_or("main");
  const std::string fork_branch = l.default_branch.value_or("main");
  // "orvanel/tool" gives "orvanel", which the comparison needs to find the fork's branch.
  const std::string owner = l.full_name.substr(0, l.full_name.find('/'));
  // The parent's branch is the base and the fork's is the head, so behind_by counts commits that
  // the fork lacks and ahead_by those that only the fork has.
  auto cmp = api.get(fmt::format("/repos/{}/compare/{}...{}:{}", gh::path_part(*parent_name),
                                 gh::path_part(parent_branch), gh::path_part(owner),
                                 gh::path_part(fork_branch)));
  Upstream u;
  u.parent = *parent_name;
  if (!cmp) {
    u.error = first_chars(cmp.error(), 120);
  } else {
    if (const auto* b = member(cmp->json, "behind_by")) u.behind_by = whole(*b);
    if (const auto* a = member(cmp->json, "ahead_by")) u.ahead_by = whole(*a);
    u.status = text(cmp->json, "status");
  }
  row.upstream = std::move(u);
}

std::string cutoff_day(std::string_view today) {
  // 14 days of 86400 seconds each: "2026-11-24" gives "2026-11-10".
  constexpr std::int64_t kFortnight = 1209600;
  auto t = conf::parse_ts(std::string(today) + "T00:00:00Z");
  return conf::date_of(t.value_or(0) - kFortnight);
}

void recent_forks(gh::Api& api, const Listing& l, Row& row, std::string_view today) {
  if (l.fork) return;
  auto r = api.get(fmt::format("/repos/{}/forks?sort=newest&per_page=5", gh::path_part(l.full_name)));
  if (!r) {
    row.recent_forks.clear();
    row.fork_error = first_chars(r.error(), 120);
    return;
  }
  const std::string cutoff = cutoff_day(today);
  std::vector<ForkFact> forks;
  if (r->json.is_array()) {
    for (const auto& el : r->json) {
      auto name = text(el, "full_name");
      auto created = text(el, "created_at");
      if (!name || !created) continue;
      // The first ten characters are the day, and such days compare correctly as text. With a
      // cutoff of 2026-11-10, a fork made on that day stays and one from 2026-11-09 is dropped.
      if (first_chars(*created, 10) < cutoff) continue;
      forks.push_back(ForkFact{std::move(*name), std::move(*created)});
    }
  }
  row.recent_forks = std::move(forks);
  // A fresh answer replaces an earlier run's failure.
  row.fork_error.reset();
}

}  // namespace queravel::queue
