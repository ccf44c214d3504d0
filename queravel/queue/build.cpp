/*
 * Builds the queue report in one of three modes, which all end by rendering a Snapshot to
 * QUEUE.md. The entry point settles the date and the folders, then hands over to one mode; an
 * error at any step goes back to the caller as text and ends the run. Modes that gather facts fill
 * the rows first, then count them, save the snapshot and write the report last. A failed request
 * for one repository's facts does not stop the run, because it is recorded in that row.
 */
#include "queravel/queue/build.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/text/unicode.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/base/dateopt.hpp"
#include "queravel/queue/github_facts.hpp"
#include "queravel/queue/listing.hpp"
#include "queravel/queue/pool.hpp"
#include "queravel/queue/report.hpp"
#include "queravel/queue/snapshot.hpp"

namespace queravel::queue {

namespace {

using Answer = std::expected<nlohmann::json, std::string>;

std::expected<std::string, std::string> write_report(const Snapshot& s) {
  const auto report = conf::queue_dir() / "QUEUE.md";
  if (auto w = qy::fs::write_atomic(report, render(s)); !w) return std::unexpected(w.error());
  return report.string();
}

Answer render_mode(const std::string& date) {
  const auto snap_path = conf::watch_dir() / (date + ".json");
  // The rerender reads the day's snapshot that a full run wrote.
  std::error_code ec;
  // Checked ahead of the read so that a missing day gets its own message. With the error code, a
  // failing lookup does not throw and counts as missing.
  if (!std::filesystem::exists(snap_path, ec)) return std::unexpected(missing_snapshot_text(date, snap_path));
  auto snap = read_snapshot(snap_path);
  if (!snap) return std::unexpected(snap.error());
  auto report = write_report(*snap);
  if (!report) return std::unexpected(report.error());
  return nlohmann::json{
      {"counts", counts_json(snap->counts)},
      {"date", snap->date},
      {"queue", *report},
  };
}

// The pull requests, then the fork's distance or the recent forks.
void github_facts(gh::Api& api, const Listing& l, Row& row, const std::string& date) {
  open_prs(api, l, row);
  if (l.fork) fork_distance(api, l, row);
  else recent_forks(api, l, row, date);
}

// Gives "Some(4999)" for a known number and "None" while there is none.
std::string rate_left(const std::optional<std::uint64_t>& n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

Answer normal_mode(const opts::Opts& o, const Env& env, gh::Api& api, const std::string& date) {
  auto all = org_repos(api, date, o.flag("refresh"));
  if (!all) return std::unexpected(all.error());
  const RefCounts refs = referenced_ours();
  std::vector<Listing> chosen = choose(*all, refs, env);
  // The limit is clamped at both ends: -3 becomes 0, and 500 with 120 chosen stays 120, so resize
  // never adds empty listings. It cuts after the sort, so the mcp names are the last to go.
  if (auto limit = o.num("limit"))
    chosen.resize(std::min<std::size_t>(chosen.size(), static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0))));
  say(env, fmt::format("{} repos selected from {}", chosen.size(), kOrg));

  const bool fetch = !o.flag("no_fetch");
  auto rows = fetch_all(chosen, worker_count(o.num("workers")), fetch, env);
  if (!rows) return std::unexpected(rows.error());

  // Row i was made from listing i, and full names are unique after choose().
  for (std::size_t i = 0; i < rows->size(); ++i) {
    github_facts(api, chosen[i], (*rows)[i], date);
    if ((i + 1) % 50 == 0)
      say(env, fmt::format("  api {}/{} (rate left {})", i + 1, rows->size(), rate_left(api.remaining)));
  }
  // The keys of refs are lower-cased, so the row's name has to be folded the same way before the
  // lookup.
  for (auto& row : *rows) {
    if (auto it = refs.find(qy::text::to_lower(row.repo)); it != refs.end()) row.referenced = it->second;
  }

  Snapshot s;
  s.date = date;
  s.org = std::string(kOrg);
  s.selection = std::string(kSelection);
  s.fetched = fetch;
  // Must come after the facts and mentions are in the rows, and before the next line moves the
  // rows away.
  s.counts = summarise(*rows);
  s.repos = std::move(*rows);
  const auto snap_path = conf::watch_dir() / (date + ".json");
  // Saved before the report, so if writing the report fails, a rerender can still make it from
  // this file.
  if (auto w = write_snapshot(snap_path, s); !w) return std::unexpected(w.error());
  say(env, fmt::format("snapshot: {}", snap_path.string()));
  auto report = write_report(s);
  if (!report) return std::unexpected(report.error());
  say(env, fmt::format("queue: {}", *report));
  return counts_json(s.counts);
}

Answer api_mode(const opts::Opts& o, gh::Api& api, const std::string& date) {
  const auto snap_path = conf::watch_dir() / (date + ".json");
  // Read first, so a day without a usable snapshot fails before any request is made.
  auto snap = read_snapshot(snap_path);
  if (!snap) return std::unexpected(snap.error());
  auto all = org_repos(api, date, o.flag("refresh"));
  if (!all) return std::unexpected(all.error());
  // This lookup uses the full name exactly as written, with no case folding.
  const auto index = index_by_full_name(*all);
  for (auto& row : snap->repos) {
    // Repositories that left the organisation keep their earlier facts.
    if (auto it = index.find(row.repo); it != index.end()) github_facts(api, it->second, row, date);
  }
  // The stored counts describe the old facts and must be made again before the same file is
  // replaced.
  snap->counts = summarise(snap->repos);
  if (auto w = write_snapshot(snap_path, *snap); !w) return std::unexpected(w.error());
  auto report = write_report(*snap);
  if (!report) return std::unexpected(report.error());
  return counts_json(snap->counts);
}

}  // namespace

// Joins three sources in order: listings selected by name or language, those that pastes name, and
// those with a Cargo.toml in their mirror. The last two can overlap, so duplicates are removed
// before sorting.
std::vector<Listing> choose(const std::vector<Listing>& all, const RefCounts& refs,
                            const Env& env) {
  std::vector<Listing> out = select(all);
  std::vector<Listing> named;
  if (!refs.empty()) {
    for (const auto& l : all)
      if (!selected(l) && refs.contains(qy::text::to_lower(l.full_name))) named.push_back(l);
  }
  if (!named.empty()) {
    say(env, fmt::format("+{} repos that pastes name but GitHub does not call Rust", named.size()));
    out.insert(out.end(), named.begin(), named.end());
  }
  auto extras = local_rust_extras(all, env);
  if (!extras.empty()) {
    say(env, fmt::format("+{} repos whose mirror has Cargo.toml but GitHub's language does not say Rust",
                         extras.size()));
    out.insert(out.end(), extras.begin(), extras.end());
  }
  // Insert reports false for a full name seen before, so the first copy stays and later ones are
  // dropped.
  std::unordered_set<std::string> seen;
  std::erase_if(out, [&](const Listing& l) { return !seen.insert(l.full_name).second; });
  // Names with mcp come first, then the latest push. Timestamps in one year-first format sort
  // correctly as text, and a missing one reads as "" and ends up last in its group.
  std::stable_sort(out.begin(), out.end(), [](const Listing& a, const Listing& b) {
    const bool am = name_has_mcp(a.name), bm = name_has_mcp(b.name);
    if (am != bm) return am;
    return a.pushed_at.value_or("") > b.pushed_at.value_or("");
  });
  return out;
}

Answer build(const opts::Opts& o, const Env& env) {
  auto given = date_option(o);
  if (!given) return std::unexpected(given.error());
  // No date given means today; a malformed one has already returned an error above.
  const std::string date = given->value_or(conf::today());
  for (const auto& dir : {conf::watch_dir(), conf::queue_dir()})
    if (auto m = qy::fs::make_dirs(dir, 0777); !m) return std::unexpected(m.error());
  if (o.flag("rerender")) return render_mode(date);

  auto token = conf::token();
  if (!token) return std::unexpected(token.error());
  auto api = gh::Api::make(*token, env.gh);
  if (!api) return std::unexpected(api.error());
  if (o.flag("api_only")) return api_mode(o, *api, date);
  return normal_mode(o, env, *api, date);
}

}  // namespace queravel::queue
