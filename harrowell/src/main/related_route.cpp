// GET "/related": the repositories whose README print lies within a few
// bits of a given repository's ("README twins"), or, without one, how far
// the print pass has come. The print work runs as one similarity task
// under the App's gate; errors are JSON whatever "format" says.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/similar_common.hpp"
#include "harrowell/src/main/similar_templates.hpp"
#include "harrowell/src/similar/similar.hpp"
#include "harrowell/src/text/store.hpp"
#include "lib/text/number.hpp"

namespace harrowell {

namespace {

using namespace pages;
using qy::http::Response;

constexpr std::string_view kNotInLedger = "NOT_IN_LEDGER";

// Returns a pointer into the map, so it is good only while the query map lives. A parameter given
// with an empty value still comes back non-null; only an absent one is null.
const std::string* param(const QueryMap& q, std::string_view name) {
  auto it = q.find(name);
  return it == q.end() ? nullptr : &it->second;
}

// fmt::runtime turns off the compile-time check of the template, so a template that asks for more
// arguments than it gets throws fmt::format_error when the page is built.
std::string ff(std::string_view tpl, auto&&... args) { return fmt::format(fmt::runtime(tpl), args...); }

// Bit distance up to which a print counts as a match. Numbers are pulled into 4..32, so max=2
// gives 4 and max=50 gives 32; an absent value or one that does not parse gives 12.
std::uint32_t max_of(const QueryMap& q) {
  if (const auto* v = param(q, "max"))
    if (auto n = qy::text::parse_unsigned<std::uint32_t>(*v)) return std::clamp<std::uint32_t>(*n, 4, 32);
  return 12;
}

std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

// Distance 4 is green, 5 to 8 yellow, 9 and up grey.
std::string_view distance_colour(std::uint32_t d) {
  if (d < 5) return "#0f0";
  if (d <= 8) return "#cc0";
  return "#888";
}

// The store's total under its lock, else the snapshot's entries.
std::uint64_t paths_total(const App& app, const Snapshot& snap) {
  std::uint64_t total = 0;
  if (app.text) {
    const auto s = app.text->state();
    if (auto it = s.find("total"); it != s.end() && it->is_number_unsigned()) total = it->get<std::uint64_t>();
  }
  // A total of 0 stands for "not known": it covers a missing store, a missing field and a field of
  // another type, and the entry count steps in for all three.
  return total ? total : snap.index.entries.size();
}

// Answers a request that names no repository. It also works without a text store: the state is
// then an empty object, which reads as "idle" with 0 known prints. The JSON form hands out the
// store's state whole; max shows only in the page's subtitle.
Response overview(const App& app, const Snapshot& snap, bool json, const std::string& p, std::uint32_t max) {
  const nlohmann::json s = app.text ? app.text->state() : nlohmann::json::object();
  if (json) return json_response(200, {{"close", 12}, {"fingerprints", s}, {"min_words", text::kMinWords}});
  std::string state = "idle";
  if (auto it = s.find("state"); it != s.end() && it->is_string()) state = it->get<std::string>();
  std::string so_far;
  if (auto it = s.find("elapsed_secs"); it != s.end() && (it->is_number_unsigned() || it->is_number_integer()))
    so_far = ff(kSoFar, it->dump());
  const std::uint64_t known = app.text ? app.text->known() : 0;
  const std::string body = ff(kOverview, known, paths_total(app, snap), snap.index.entries.size(), text::kMinWords,
                              html_escape(state), so_far);
  return similar_common::page_response(
      similar_page(p, "related", kOverviewTitle, ff(kOverviewSubtitle, max), body, ""));
}

// What the task hands back. A print with fewer than kMinWords words means that no usable one was
// found, and matches is then empty.
struct Twins {
  text::Print print;
  std::vector<text::Store::Near> matches;
};

}  // namespace

Response related_route(const AppPtr& app, const Input& in) {
  const std::string p = similar_common::link_prefix(*app, in);
  const auto* format = param(in.query, "format");
  const bool json = format && *format == "json";
  const std::uint32_t max = max_of(in.query);
  const std::uint64_t n = std::clamp<std::uint64_t>(limit_of(in.query, 25), 1, 200);
  // The snapshot comes before the name is looked at, so a failed one answers 503 even to a request
  // with a bad name. got must stay in scope, since snap refers into what it holds.
  auto got = snapshot(app, false);
  if (!got) return json_response(503, {{"error", got.error()}, {"status", "error"}});
  const Snapshot& snap = **got;

  const std::string* raw = param(in.query, "name");
  // "repo" is read only when "name" is absent; a present but malformed "name" answers 400 and does
  // not fall back.
  if (!raw) raw = param(in.query, "repo");
  if (!raw) return overview(*app, snap, json, p, max);
  auto key = valid_repo(*raw);
  if (!key) return json_response(400, {{"error", "name must be owner/repo"}});

  std::string label(kNotInLedger);
  std::optional<std::filesystem::path> dir;
  // Stops at the first entry with this key. The emplace below keeps the first one too, so
  // duplicate keys get the same status in the heading and in the match rows.
  for (const auto& e : snap.index.entries)
    if (e.key() == *key) {
      label = e.status;
      dir = similar::dir_of(e);
      break;
    }
  std::map<std::string, std::string, std::less<>> ledger;
  for (const auto& e : snap.index.entries) ledger.emplace(e.key(), e.status);
  auto label_of = [&](const std::string& k) {
    auto it = ledger.find(k);
    return it == ledger.end() ? std::string(kNotInLedger) : it->second;
  };

  // The task captures this function's locals by reference, so it must not run on after the
  // function returns.
  auto done = similar_common::run_task<Twins>(*app, [&]() {
    Twins t;
    // Hides the outer p, the link prefix, inside the task.
    std::optional<text::Print> p;
    // The stored print is preferred because it saves reading the directory. One that is too short
    // counts as none, and the README on disk gets a try under the same word limit.
    if (app->text)
      if (auto s = app->text->get(*key); s && s->words >= text::kMinWords) p = *s;
    if (!p && dir)
      if (auto d = text::of_dir(*dir); d.words >= text::kMinWords) p = d;
    if (!p) return t;
    t.print = *p;
    // Matches come only from the store: a print made from the directory while there is no store
    // leaves the list empty, yet still counts as usable.
    if (app->text) t.matches = app->text->close(p->sim, max, *key, static_cast<std::size_t>(n));
    return t;
  });
  // Busy is tested before the value, otherwise a task that was never admitted would be reported as
  // a failed one with 500.
  if (done.busy) return similar_common::busy();
  if (!done.value) return json_response(500, {{"error", fmt::format("fingerprint task failed: {}", done.error)}});
  const Twins& t = *done.value;
  const bool usable = t.print.words >= text::kMinWords;

  if (json) {
    nlohmann::json ms = nlohmann::json::array();
    for (const auto& [k, print, d] : t.matches) {
      auto gh = app->github ? app->github->get(k) : std::nullopt;
      ms.push_back({{"distance", d},
                    {"repo", k},
                    {"stars", gh ? nlohmann::json(gh->stars) : nlohmann::json(nullptr)},
                    {"status", label_of(k)},
                    {"words", print.words}});
    }
    // The 404 keeps the full shape of the document, with a null fingerprint and an empty match
    // list, so a client can read the same fields in both cases.
    return json_response(usable ? 200 : 404, {{"fingerprint", usable ? nlohmann::json(hex16(t.print.sim)) : nlohmann::json(nullptr)},
                                              {"matches", std::move(ms)},
                                              {"max", max},
                                              {"repo", *key},
                                              {"status", label},
                                              {"words", t.print.words}});
  }

  std::string body;
  if (!usable) {
    body = ff(kNoReadme, html_escape(*key), text::kMinWords) +
           ff(kPassCount, app->text ? app->text->known() : 0, paths_total(*app, snap));
  } else {
    const std::string ep = html_escape(p);
    body = ff(kThisRepo, html_escape(label), t.print.words, hex16(t.print.sim), t.matches.size(), max);
    for (const auto& [k, print, d] : t.matches) {
      auto gh = app->github ? app->github->get(k) : std::nullopt;
      const std::string stars = gh ? ff(kStars, html_escape(gh->stars_human())) : std::string(kDash);
      // The key goes in twice: URL-encoded for the link and HTML-escaped for the visible text.
      body += ff(kMatchRow, ep, url_encode(k), html_escape(k), distance_colour(d), d, print.words, stars,
                 html_escape(label_of(k)));
    }
    body += kTableEnd;
    if (t.matches.empty()) body += ff(kNoMatch, max);
  }
  return similar_common::page_response(
      similar_page(p, "related", ff(kRelatedTitle, *key), ff(kRelatedSubtitle, max), body, *key));
}

}  // namespace harrowell
