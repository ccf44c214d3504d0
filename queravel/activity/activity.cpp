/*
 * Joins the cached repository listing with the references counted in the paste spool. build drives
 * the run: it loads the listing, the day's queue snapshot, the spool counts and the mirror owners,
 * lets classify sort the references, and has document turn everything into one JSON value. That
 * value is written first, then feeds the report and the returned summary. A missing listing ends
 * the run before anything is written, while a missing snapshot or mirror root only leaves its set
 * empty. The clock is read once, so all ages and the document's time share one instant.
 */
#include "queravel/activity/activity.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "queravel/activity/report.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/base/dateopt.hpp"
#include "queravel/base/newest.hpp"
#include "queravel/queue/listing.hpp"
#include "queravel/queue/snapshot.hpp"

namespace queravel::activity {

// Both arrays go by the same index. bucket_of must return one of these keys: document seeds its
// counters from them, and an unseeded key would hold null, on which the integer read throws.
const std::array<std::string_view, 6> BUCKETS = {"7d", "30d", "90d", "1y", "older", "never"};
const std::array<std::string_view, 6> BUCKET_LABELS = {
    "within 7 days", "8\u201330 days", "31\u201390 days", "91\u2013365 days", "over a year",
    "never pushed"};

namespace {

using Json = nlohmann::json;

// Listing caches and queue snapshots are a few megabytes at most.
constexpr std::size_t kReadCap = 64u << 20;
// Caps the listed names only; refs.unknown goes on counting past it.
constexpr std::size_t kUnknownListed = 400;
constexpr std::string_view kNoLanguage = "\u2014";

// Integer division in C++ cuts toward zero, so a negative quotient with a remainder is lowered by
// one: -90000 over 86400 gives -1 first, then -2. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Either source is clamped to zero, so the callers don't see a time before 1970.
std::int64_t clock_now(const Env& env) {
  if (env.now) return std::max<std::int64_t>(env.now(), 0);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : s;
}

void say(const Env& env, std::string_view line) {
  if (env.progress) {
    env.progress(line);
    return;
  }
  // Text and newline go out in a single write, which keeps the line whole.
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

std::unordered_set<std::string> lowered(const std::vector<std::string>& texts) {
  std::unordered_set<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.insert(qy::text::to_lower(t));
  return out;
}

Json mention_json(const Mention& m) { return Json{{"mentions", m.mentions}, {"repo", m.repo}}; }

// The queue snapshot of the date, or none; its failures are not errors.
std::optional<queue::Snapshot> day_snapshot(const std::string& date) {
  auto text = qy::fs::read_file(conf::watch_dir() / (date + ".json"), kReadCap);
  if (!text) return std::nullopt;
  auto s = queue::read_snapshot_text(*text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace

// A push no later than the creation time counts as no push, and so does a push time that can't be
// parsed; an unreadable creation time is ignored. Ages are whole days rounded down: 7 days 23
// hours is 7 and gives 7d, exactly 8 days gives 30d, 365 days 23 hours still gives 1y. A push
// later than now has a negative age and lands in 7d.
std::string_view bucket_of(const Listing& l, std::int64_t now) {
  if (!l.pushed_at) return "never";
  const auto push = conf::parse_ts(*l.pushed_at);
  if (!push) return "never";
  if (l.created_at) {
    if (auto created = conf::parse_ts(*l.created_at); created && *push <= *created) return "never";
  }
  const std::int64_t days = floor_div(now - *push, 86400);
  if (days < 8) return "7d";
  if (days <= 30) return "30d";
  if (days <= 90) return "90d";
  if (days <= 365) return "1y";
  return "older";
}

std::expected<std::vector<Listing>, std::string> newest_listing(const std::filesystem::path& dir) {
  auto path = newest_named(dir, "org-", ".json");
  if (!path)
    return std::unexpected(
        fmt::format("no org listing cache in {} \u2014 run the queue verb once", dir.string()));
  auto text = qy::fs::read_file(*path, kReadCap);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path->string(), text.error()));
  auto list = read_listings(*text);
  if (!list) return std::unexpected(fmt::format("parse {}: {}", path->string(), list.error()));
  return std::move(*list);
}

// Entries are not filtered by kind here, so whatever list_dir returns counts as an owner.
std::vector<std::string> mirror_root(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  auto entries = qy::fs::list_dir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(qy::text::utf8_lossy(e.name));
  std::sort(out.begin(), out.end());
  return out;
}

// Matching ignores letter case on both sides, while the results keep each reference as it was
// spelled in counts.
Classified classify(const Counts& counts, const std::vector<Listing>& listings,
                    const std::vector<std::string>& queued, const std::vector<std::string>& owners) {
  std::vector<std::string> names;
  names.reserve(listings.size());
  for (const auto& l : listings) names.push_back(l.full_name);
  const auto org = lowered(names);
  const auto in_queue = lowered(queued);
  const auto mirror_owners = lowered(owners);

  // Copied out of the map to be ordered by count. The keys are unique, so the tie-break by text
  // leaves no equal elements and the order is the same on every run.
  std::vector<std::pair<std::string, std::uint64_t>> ranked(counts.begin(), counts.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });

  Classified c;
  c.refs.distinct = counts.size();
  for (const auto& [ref, n] : ranked) {
    const std::string lower = qy::text::to_lower(ref);
    const bool ours = org.contains(lower);
    const bool queued_ref = in_queue.contains(lower);
    if (ours) {
      c.referenced_ours.push_back({ref, n});
      // in_queue counts only references that belong to the organisation, so in_queue and
      // org_not_in_queue add up to the size of referenced_ours.
      if (queued_ref) ++c.refs.in_queue;
      else c.org_not_in_queue.push_back({ref, n});
      continue;
    }
    // A queued reference outside the organisation doesn't raise this count but can still be listed
    // below, so the count and the list may differ even under the cap.
    if (!queued_ref) ++c.refs.unknown;
    if (c.unknown.size() < kUnknownListed) {
      // The owner is the part before the first slash: Foo/Bar gives foo. Without a slash, find
      // returns npos and the whole text is taken.
      const std::string owner = lower.substr(0, lower.find('/'));
      c.unknown.push_back({ref, n, mirror_owners.contains(owner)});
    }
  }
  c.refs.org_not_in_queue = c.org_not_in_queue.size();
  return c;
}

Json document(const std::vector<Listing>& listings, const Classified& c, std::int64_t now,
              std::int64_t top, std::uint64_t files, std::uint64_t mirror_owners) {
  Json buckets = Json::object();
  // Seeded with zeros so that empty buckets still appear in the document.
  for (auto k : BUCKETS) buckets[std::string(k)] = 0;
  std::unordered_map<std::string, std::uint64_t> langs;
  std::uint64_t forks = 0, archived = 0;
  // Holds pointers into listings, which stays unchanged for the whole call. A listing in the never
  // bucket can still enter here if its push time parses.
  std::vector<std::pair<std::int64_t, const Listing*>> pushed;
  for (const auto& l : listings) {
    auto& b = buckets[std::string(bucket_of(l, now))];
    b = b.get<std::uint64_t>() + 1;
    ++langs[l.language.value_or(std::string(kNoLanguage))];
    if (l.fork) ++forks;
    if (l.archived) ++archived;
    if (l.pushed_at)
      if (auto t = conf::parse_ts(*l.pushed_at)) pushed.emplace_back(*t, &l);
  }

  std::vector<std::pair<std::string, std::uint64_t>> ranked(langs.begin(), langs.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  // The object sorts its keys by name and loses the ranking, so languages_top repeats the first 8
  // of the 12 as an array that keeps it.
  Json languages = Json::object();
  Json languages_top = Json::array();
  for (std::size_t i = 0; i < ranked.size() && i < 12; ++i) {
    languages[ranked[i].first] = ranked[i].second;
    if (i < 8) languages_top.push_back(Json::array({ranked[i].first, ranked[i].second}));
  }

  // Stable, so repositories with equal push times stay in listing order.
  std::stable_sort(pushed.begin(), pushed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Values below 2 keep one entry. This also stops a negative top from turning into a huge
  // unsigned number in the cast.
  const std::size_t keep = static_cast<std::size_t>(top < 2 ? 1 : top);
  Json recent = Json::array();
  for (std::size_t i = 0; i < pushed.size() && i < keep; ++i) {
    const Listing& l = *pushed[i].second;
    recent.push_back(Json{{"fork", l.fork},
                          {"language", l.language ? Json(*l.language) : Json(nullptr)},
                          {"pushed_at", *l.pushed_at},
                          {"repo", l.full_name}});
  }

  Json ours = Json::array(), not_queued = Json::array(), unknown = Json::array();
  for (const auto& m : c.referenced_ours) ours.push_back(mention_json(m));
  for (const auto& m : c.org_not_in_queue) not_queued.push_back(mention_json(m));
  for (const auto& u : c.unknown)
    unknown.push_back(
        Json{{"in_mirror_root", u.in_mirror_root}, {"mentions", u.mentions}, {"repo", u.repo}});

  return Json{
      {"activity", buckets},
      {"archived", archived},
      {"at", conf::iso_of(now)},
      {"forks", forks},
      {"languages", languages},
      {"languages_top", languages_top},
      {"mirror_owners", mirror_owners},
      {"org", std::string(queue::kOrg)},
      {"org_not_in_queue", not_queued},
      {"org_repos", listings.size()},
      {"pastes_scanned", files},
      {"recent", recent},
      {"referenced_ours", ours},
      {"refs", Json{{"distinct", c.refs.distinct},
                    {"in_queue", c.refs.in_queue},
                    {"org_not_in_queue", c.refs.org_not_in_queue},
                    {"unknown", c.refs.unknown}}},
      {"unknown", unknown},
  };
}

// at throws on a missing key, so document must go on supplying these four.
Json summary(const Json& doc, const std::filesystem::path& report,
             const std::filesystem::path& snapshot) {
  return Json{{"activity", doc.at("activity")},
              {"mirror_owners", doc.at("mirror_owners")},
              {"pastes_scanned", doc.at("pastes_scanned")},
              {"refs", doc.at("refs")},
              {"report", report.string()},
              {"snapshot", snapshot.string()}};
}

std::expected<Json, std::string> build(const opts::Opts& o, const Env& env) {
  auto given = date_option(o);
  if (!given) return std::unexpected(given.error());
  const std::string date = given->value_or(conf::today());
  const std::int64_t top = o.num("top").value_or(40);
  // Ages are measured from the clock even when the date option names another day; the date picks
  // only the queue snapshot and the document's file name.
  const std::int64_t now = clock_now(env);
  const auto watch = conf::watch_dir();

  // Loaded ahead of the spool scan, so a missing cache fails before that work starts.
  auto listings = newest_listing(watch);
  if (!listings) return std::unexpected(listings.error());

  const auto snap = day_snapshot(date);
  std::vector<std::string> queued;
  if (snap)
    for (const auto& r : snap->repos) queued.push_back(r.repo);

  const bool no_spool = o.flag("no_spool");
  // With no_spool the scan stays as constructed and the rest of the run proceeds with it.
  SpoolScan scan;
  if (!no_spool) {
    say(env, "scanning the spool for github refs \u2026");
    scan = spool_refs(o.num("threads").value_or(8), env.spool_dir);
  }
  const auto owners = mirror_root(env.mirror_root);
  const Classified c = classify(scan.refs, *listings, queued, owners);
  const Json doc = document(*listings, c, now, top, scan.files, owners.size());

  if (auto m = qy::fs::make_dirs(watch, 0777); !m) return std::unexpected(m.error());
  const auto doc_path = watch / fmt::format("activity-{}.json", date);
  if (auto w = qy::fs::write_atomic(doc_path, qy::json::dump(doc, qy::json::Style::pretty)); !w)
    return std::unexpected(fmt::format("write {}: {}", doc_path.string(), w.error()));
  say(env, fmt::format("snapshot: {}", doc_path.string()));

  const std::string text = render(ReportInput{
      .doc = doc,
      .listings = *listings,
      .no_spool = o.flag("no_spool"),
      .classified = c,
      .files = scan.files,
      .mirror_owners = owners.size(),
      .local_mirror = snap ? snap->counts.local_mirror : 0,
      .now = now,
  });
  const auto dir = conf::report_dir();
  if (auto m = qy::fs::make_dirs(dir, 0777); !m) return std::unexpected(m.error());
  // The name carries no date, so each run writes over the last report, while documents are kept
  // per date. If this step fails, the document is already on disk.
  const auto report = dir / "ACTIVITY.md";
  if (auto w = qy::fs::write_atomic(report, text); !w)
    return std::unexpected(fmt::format("write {}: {}", report.string(), w.error()));
  say(env, fmt::format("report: {}", report.string()));
  return summary(doc, report, doc_path);
}

}  // namespace queravel::activity
