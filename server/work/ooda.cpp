/*
 * Turns the paste index into one summary of recent posts, open items, decisions and tallies,
 * served as JSON and as an HTML page. A request's query becomes FrameParams; derived() finds or
 * builds the matching Derived, and frame_of() adds what depends on the current time. The page then
 * adds action lists read from the open items' paste files and keeps them in the same Derived.
 * Derivations are shared between requests under g_derived_mu, and each request carries its own
 * ReadBudget, which bounds how much it reads of paste files.
 */
#include "server/work/ooda.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/http/body.hpp"
#include "lib/http/whole_number.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/settings.hpp"
#include "server/work/arrivals.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/modes/views/modes.hpp"
#include "server/reading/view.hpp"

namespace quillory::ooda {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;
using Records = std::vector<const model::PasteIndex*>;

namespace {

// Keywords that sort a paste into the open items or the decisions. carries() compares them whole
// and with case, so a keyword "OODA:open" does not count.
constexpr std::string_view kOpenMarker = "ooda:open";
constexpr std::string_view kDecisionMarker = "ooda:decision";

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool carries(const model::PasteIndex& r, std::string_view keyword) {
  return std::find(r.keywords.begin(), r.keywords.end(), keyword) != r.keywords.end();
}

// The index in file order, sorted newest first (stable: equal stamps keep
// file order). The snapshot is kept alive by the caller.
Records newest_first(const handlers::IndexSnapshot* index) {
  // The pointers lead into the snapshot, so no record is copied; a null index gives an empty list.
  Records out;
  if (index) index->for_each([&](const model::PasteIndex& r) { out.push_back(&r); });
  std::stable_sort(out.begin(), out.end(),
                   [](const model::PasteIndex* a, const model::PasteIndex* b) { return a->timestamp > b->timestamp; });
  return out;
}

// The needle must already be in lower case, as derive() passes it, because only the record's side
// is lowered here. It may sit inside a word: "rain" finds the keyword "Brainstorm".
bool matches(const model::PasteIndex& r, const std::string& needle) {
  if (qy::text::to_lower(r.title).find(needle) != std::string::npos) return true;
  if (qy::text::to_lower(r.description.value_or(std::string())).find(needle) != std::string::npos) return true;
  for (const auto& k : r.keywords)
    if (qy::text::to_lower(k).find(needle) != std::string::npos) return true;
  return false;
}

// The first n of a tally by count (descending), then name (ascending);
// written as an object, so its members read in name order.
json top(const std::map<std::string, std::uint64_t>& tally, std::size_t n) {
  std::vector<std::pair<std::string, std::uint64_t>> pairs(tally.begin(), tally.end());
  // The map hands over the pairs in name order and the stable sort keeps that order among equal
  // counts. With a:2, b:5, c:2 and n = 2 the picks are b and a; c loses the tie to a.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  json out = json::object();
  for (std::size_t i = 0; i < pairs.size() && i < n; ++i) out[pairs[i].first] = pairs[i].second;
  return out;
}

// An absent limit stays empty here, and derived() puts in the default and holds it to its range.
// "q=" with nothing after it reads as no filter at all.
std::expected<FrameParams, std::string> read_params(const qy::http::Pairs& pairs) {
  qy::http::Fields f(pairs);
  FrameParams p;
  auto limit = qy::http::whole_field(pairs, "limit");
  if (!limit) return std::unexpected(limit.error());
  p.limit = *limit;
  auto q = f.text("q");
  if (!q) return std::unexpected(q.error());
  if (*q && !(*q)->empty()) p.q = std::move(*q);
  return p;
}

// The fallback stands in for a missing member and for one that is not text, such as null, on which
// get would throw. An empty string that is present comes back empty.
std::string text_member(const json& o, const char* name, std::string fallback) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

}  // namespace

// Built from index fields alone, so listing a paste takes nothing from the read budget. Absent
// optional texts are written as null, so each row has the same members.
json brief(const model::PasteIndex& r, const std::string& base) {
  return json{{"author", r.author},
              {"description", optional_text(r.description)},
              {"id", r.id},
              {"keywords", r.keywords},
              {"reply_to", optional_text(r.reply_to)},
              {"size", r.size},
              {"stamp", r.timestamp},
              {"title", r.title},
              {"url", base + "/paste/" + r.id}};
}

std::string body_of(const std::string& spool, std::string_view id, std::size_t limit) {
  // Ids come from index lines, which several writers rewrite: only a real
  // paste id may name a file, so no line can point outside the spool.
  if (!model::valid_paste_id(id) || limit == 0) return {};
  // The limit counts bytes. A file that cannot be read gives empty text, so one lost paste does
  // not stop the whole frame.
  return qy::fs::read_regular_prefix(spool + "/" + std::string(id) + ".txt", limit).value_or("");
}

std::string esc(std::string_view text) { return qy::text::html_escape(text); }

std::string spool_dir() { return handlers::spool_dir(); }

namespace {

// What a request may still read of paste files.
struct ReadBudget {
  // Shared by all reads of one request, first come first served. With kBodyPrefix at 100 and 30
  // bytes left, a long file gives 30 bytes and left falls to 0; after that body_of returns empty
  // text without opening a file. The min in the subtraction keeps the unsigned count from
  // wrapping.
  std::size_t left = kReadBudget;
  std::string body(const std::string& spool, std::string_view id) {
    std::string text = body_of(spool, id, std::min(kBodyPrefix, left));
    left -= std::min(left, text.size());
    return text;
  }
};

// What one index snapshot gives for one query form, all but the parts that
// depend on the time of the call.
struct Derived {
  // Holding the snapshot keeps its address in use, so derived() can tell snapshots apart by
  // pointer without a newer one turning up at the same address.
  std::shared_ptr<const handlers::IndexSnapshot> index;
  // Together with index, these members up to limit are the key that derived() compares; q is
  // without value when there is no filter, and limit is already in range.
  std::string spool, base;
  std::optional<std::string> q;
  std::uint64_t limit = 0;

  std::size_t pastes = 0, matched = 0;
  json recent, open, listed, by_author, by_keyword;
  std::vector<std::int64_t> stamps;  // seconds of the matched records that read, ascending
  // The page's action lists of the open items, made at the first page call.
  std::optional<std::vector<std::vector<std::string>>> actions;
};

// Fills the members after the key, which the caller has set. The total is taken before the q
// filter; all later steps, including the decisions that close items, work on the filtered records,
// newest first.
void derive(Derived& d, ReadBudget& budget) {
  const handlers::IndexSnapshot* index = d.index.get();
  d.pastes = index ? index->size() : 0;
  Records records = newest_first(index);
  if (d.q) {
    const std::string needle = qy::text::to_lower(*d.q);
    if (!needle.empty())
      std::erase_if(records, [&](const model::PasteIndex* r) { return !matches(*r, needle); });
  }
  d.matched = records.size();

  d.recent = json::array();
  for (std::size_t i = 0; i < records.size() && i < d.limit; ++i) d.recent.push_back(brief(*records[i], d.base));

  Records candidates, decisions;
  for (const auto* r : records) {
    if (carries(*r, kOpenMarker)) candidates.push_back(r);
    if (carries(*r, kDecisionMarker)) decisions.push_back(r);
  }

  std::string decided;
  // The newest decisions are read first, so when the count or the budget runs out it is the oldest
  // that go unread and close nothing.
  for (std::size_t i = 0; i < decisions.size() && i < kDecisionsRead && budget.left > 0; ++i) {
    // The line break keeps the end of one body and the start of the next from joining into a
    // closing phrase that neither contains.
    if (i) decided += '\n';
    decided += budget.body(d.spool, decisions[i]->id);
  }
  decided = qy::text::to_lower(decided);

  d.open = json::array();
  for (const auto* c : candidates) {
    // Candidates run newest first, so the cap keeps the newest. Closed items are not added and do
    // not use up places.
    if (d.open.size() >= kOpenMax) break;
    // Both sides are in lower case: a decision saying "Closes: AB12" or "closes ab12" takes the
    // item AB12 off the list.
    const std::string id = qy::text::to_lower(c->id);
    const bool closed = decided.find("closes: " + id) != std::string::npos ||
                        decided.find("closes " + id) != std::string::npos;
    if (!closed) d.open.push_back(brief(*c, d.base));
  }

  d.listed = json::array();
  for (std::size_t i = 0; i < decisions.size() && i < kDecisionsListed; ++i)
    d.listed.push_back(brief(*decisions[i], d.base));

  std::map<std::string, std::uint64_t> by_author, by_keyword;
  for (const auto* r : records) {
    // A record whose stamp does not parse is left out of the last-day count but still counts in
    // the tallies and in matched.
    if (auto t = qy::text::parse_utc_stamp(r->timestamp))
      d.stamps.push_back(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
    ++by_author[r->author.empty() ? std::string("unattributed") : r->author];
    for (const auto& k : r->keywords) ++by_keyword[k];
  }
  // frame_of() does a binary search over these, which needs ascending order, while the records
  // come newest first.
  std::sort(d.stamps.begin(), d.stamps.end());
  d.by_author = top(by_author, kTopAuthors);
  d.by_keyword = top(by_keyword, kTopKeywords);
}

// A few derivations, newest use last. One lock: a caller whose form is
// being derived waits for that result instead of reading the files again.
constexpr std::size_t kDerivedKept = 8;
// Guards g_derived and also the actions of each entry. The other members of a Derived no longer
// change once it is in the list, so frame_of() reads them without the lock.
std::mutex g_derived_mu;
std::vector<std::shared_ptr<Derived>> g_derived;

std::shared_ptr<Derived> derived(const FrameParams& params, const std::string& spool, const std::string& base,
                                 ReadBudget& budget) {
  auto index = handlers::shared_index(spool);
  std::optional<std::string> q = params.q;
  // Makes an empty q from a direct caller the same key as no q, so both share one entry.
  if (q && q->empty()) q.reset();
  // Held to the range before the lookup, so that limit=0 and limit=1 find the same entry, as do
  // all values above the maximum.
  const std::uint64_t limit = std::clamp<std::uint64_t>(params.limit.value_or(kRecentDefault), 1, kRecentMax);
  std::lock_guard lock(g_derived_mu);
  for (auto it = g_derived.begin(); it != g_derived.end(); ++it) {
    const Derived& d = **it;
    // The index is compared by pointer: a new snapshot misses here even when its contents are
    // equal.
    if (d.index == index && d.spool == spool && d.base == base && d.q == q && d.limit == limit) {
      // Copied before the erase, which makes the iterator invalid. Erasing and appending moves the
      // entry to the end, the place of the latest use.
      auto hit = *it;
      g_derived.erase(it);
      g_derived.push_back(hit);
      return hit;
    }
  }
  auto d = std::make_shared<Derived>();
  d->index = std::move(index);
  d->spool = spool;
  d->base = base;
  d->q = std::move(q);
  d->limit = limit;
  derive(*d, budget);
  // Entries of an older snapshot of this spool are of no further use.
  std::erase_if(g_derived, [&](const auto& e) { return e->spool == spool && e->index != d->index; });
  // The front is the entry unused for longest. With 8 kept, one goes before the new one is added,
  // so the list never passes 8. A request still using the dropped entry holds it through its
  // shared_ptr.
  if (g_derived.size() >= kDerivedKept) g_derived.erase(g_derived.begin());
  g_derived.push_back(d);
  return d;
}

std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

json frame_of(const Derived& d, std::chrono::system_clock::time_point now) {
  // Stamps up to a day old, and any later than now.
  const auto from = std::lower_bound(d.stamps.begin(), d.stamps.end(), seconds_of(now) - 86'400);
  const auto last_24h = static_cast<std::uint64_t>(d.stamps.end() - from);
  // The decisions and open counts are the lengths of the capped lists, not totals. The matched
  // count is taken after the q filter and the pastes count before it.
  json counts = {{"decisions", d.listed.size()},
                 {"last_24h", last_24h},
                 {"matched", d.matched},
                 {"open", d.open.size()},
                 {"pastes", d.pastes}};
  // The newest item still open, or null when there is none.
  json next = d.open.empty() ? json(nullptr) : d.open.front();
  return json{{"as_of", qy::text::utc_display_stamp(now)},
              {"by_author", d.by_author},
              {"by_keyword", d.by_keyword},
              {"counts", std::move(counts)},
              {"decisions", d.listed},
              {"next", std::move(next)},
              {"open", d.open},
              {"recent", d.recent},
              {"steps", json::array({"observe", "orient", "decide", "act"})}};
}

}  // namespace

// Drops the list's hold on its snapshots; requests under way keep theirs until they finish.
void forget_derived() {
  std::lock_guard lock(g_derived_mu);
  g_derived.clear();
}

json frame(const FrameParams& params, const std::string& spool, const std::string& base,
           std::chrono::system_clock::time_point now) {
  ReadBudget budget;
  // The returned shared_ptr lives to the end of this statement, so the Derived outlasts frame_of()
  // even if another request drops it from the list. A kept derivation spends none of the budget.
  return frame_of(*derived(params, spool, base, budget), now);
}

json frame(const FrameParams& params) {
  return frame(params, spool_dir(), core::base_path(), std::chrono::system_clock::now());
}

std::string page(const FrameParams& params, const std::string& spool, const std::string& base,
                 std::chrono::system_clock::time_point now) {
  ReadBudget budget;
  auto d = derived(params, spool, base, budget);
  const json f = frame_of(*d, now);
  // Since f is const, operator[] needs the member to exist; frame_of() writes both "counts" and
  // "open" on every call.
  const json& counts = f["counts"];
  // The open items' action lists, read once per derivation from what the
  // budget leaves.
  std::vector<std::vector<std::string>> actions;
  {
    // Held while the files are read, so that page calls arriving together for one Derived read
    // them once; the others wait and copy the result.
    std::lock_guard lock(g_derived_mu);
    if (!d->actions) {
      std::vector<std::vector<std::string>> made;
      // One list is pushed for each open item, even an empty one, so that actions[i] belongs to
      // open[i] in the loop below.
      for (const auto& item : d->open)
        made.push_back(modes::action_items(handlers::paste_body(budget.body(spool, text_member(item, "id", "")))));
      d->actions = std::move(made);
    }
    actions = *d->actions;
  }
  // The base path and the ids land in markup and attributes: each is
  // escaped there (ids also percent-encoded in the link's path).
  const std::string hbase = esc(base);
  std::string body = fmt::format(
      "<h1>Open items</h1>\n<p style=\"color:#080\">{} pastes \u00b7 {} open \u00b7 {} decisions \u00b7 as of {}</p>\n",
      counts["pastes"].dump(), counts["open"].dump(), counts["decisions"].dump(),
      esc(text_member(f, "as_of", "")));
  const json& open = f["open"];
  if (!open.is_array() || open.empty()) {
    body += "<p>Nothing is open. The next pass starts from `/api/pastes?since=`.</p>\n";
  } else {
    for (std::size_t i = 0; i < open.size(); ++i) {
      const json& item = open[i];
      const std::string id = text_member(item, "id", "");
      const std::string title = text_member(item, "title", "untitled");
      const std::string author = text_member(item, "author", "unattributed");
      const std::string stamp = text_member(item, "stamp", "");
      std::vector<std::string> items = i < actions.size() ? actions[i] : std::vector<std::string>{};
      // An item whose paste yields no actions still gets one, made from its title, so its tile is
      // not blank.
      if (items.empty()) items.push_back("take this item: " + title);
      body += fmt::format(
          "<section style=\"margin:22px 0;padding:14px;border:1px solid #0f0;border-radius:6px\">\n"
          "  <h2 style=\"margin:0 0 4px;font-size:1.05em\"><a href=\"{}/paste/{}\" style=\"color:#0f0\">{}</a></h2>\n"
          "  <div style=\"font-size:0.8em;color:#080\">{} \u00b7 {}</div>\n",
          hbase, esc(qy::text::percent_encode(id)), esc(title), esc(author), esc(stamp));
      body += handlers::render_actions_tile(id, base, items);
      body += "</section>\n";
    }
  }
  const std::string footer =
      fmt::format("<p style=\"margin-top:28px;color:#080\">frame: <a href=\"{0}/api/ooda\">{0}/api/ooda</a></p>", hbase);
  // The doubled braces are literal ones for the style rules. Body and footer go in as arguments,
  // so braces in a title are not taken for format fields.
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Open items</title>\n"
      "<style>body{{background:#001400;color:#0f0;font-family:ui-monospace,monospace;max-width:900px;margin:24px "
      "auto;padding:0 16px}}a{{color:#0f0}}</style>\n"
      "</head><body>\n"
      "<p><a href=\"{0}/browse\">browse</a> \u00b7 <a href=\"{0}/ooda\">this page</a> \u00b7 <a "
      "href=\"{0}/api/ooda\">frame</a></p>{1}{2}</body></html>",
      hbase, body, footer);
}

// Both routes read the same query form, so the page and the frame for equal limit and q share one
// derivation. When the query does not read, the error is itself the response and is returned as it
// is.
void register_frame_routes(core::RouteSink& sink) {
  sink.add(28, "GET", "/api/ooda", [](Request& req) {
    auto params = qy::http::query<FrameParams>(req, read_params);
    if (!params) return std::move(params.error());
    return Response::json(200, qy::json::dump(frame(*params)));
  });
  sink.add(29, "GET", "/ooda", [](Request& req) {
    auto params = qy::http::query<FrameParams>(req, read_params);
    if (!params) return std::move(params.error());
    return Response::html(200, page(*params, spool_dir(), core::base_path(), std::chrono::system_clock::now()));
  });
}

std::vector<core::ApiPath> openapi_paths() {
  // Trailing slashes are cut because each route starts with one: "/x/" becomes "/x" and gives
  // "/x/api/ooda", and "/" becomes empty.
  std::string base = core::base_path();
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto param = [](const char* name, json schema, const std::string& description) {
    return json{{"name", name}, {"in", "query"}, {"required", false}, {"description", description}, {"schema", schema}};
  };
  // The handlers take any whole number and hold it to 1..max.
  auto count = [](std::uint64_t def) { return json{{"type", "integer"}, {"minimum", 0}, {"default", def}}; };
  const json text = {{"type", "string"}};
  // Builds one GET operation. Each gets the same 400 answer, so only the parameters and the 200
  // answer differ between routes.
  auto entry = [&](std::string route, const char* op, const char* summary, const char* description, json params,
                   json answer) {
    json get = {{"operationId", op},
                {"summary", summary},
                {"description", description},
                {"parameters", std::move(params)},
                {"responses",
                 {{"200", std::move(answer)},
                  {"400", core::refusal_answer(400, "A query field does not read (limit is a whole number)")}}}};
    return core::ApiPath{base + route, {{"get", std::move(get)}}};
  };
  const json nullable_text = {{"type", json::array({"string", "null"})}};
  // The row of /api/pastes. It differs from what brief() writes: the time is "timestamp" here and
  // "stamp" there, and cid and client appear only here.
  const json arrival = {
      {"type", "object"},
      {"properties",
       {{"author", text},
        {"cid", text},
        {"client", text},
        {"description", nullable_text},
        {"id", text},
        {"keywords", {{"type", "array"}, {"items", text}}},
        {"reply_to", nullable_text},
        {"size", {{"type", "integer"}, {"minimum", 0}}},
        {"timestamp", text},
        {"title", text},
        {"url", text}}},
  };
  // Defaults and maxima come from the constants, so the described limits follow when a constant
  // changes.
  return {
      entry("/api/ooda", "api", "GET /api/ooda?limit=&q= - the first call of a cycle.",
            "One read returns the newest posts, the open items (`ooda:open`), the latest\n"
            "decisions (`ooda:decision`) and the counts the orient step needs.",
            json::array({param("limit", count(kRecentDefault),
                               fmt::format("How many recent posts: 0 counts as 1, more than {} as {}", kRecentMax,
                                           kRecentMax)),
                         param("q", text, "Only posts whose title, description or a keyword holds this (any case)")}),
            {{"description", "OODA frame: recent posts, open items, decisions, counts"},
             {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}),
      entry("/api/pastes", "pastes",
            "GET /api/pastes?limit=&since=&author=&reply_to=&keyword= - what arrived, newest first.",
            "The arrival feed for a loop that runs off-host: the same index rows `/browse`\n"
            "reads, filtered, with no writes and no re-index.",
            json::array({param("limit", count(kArrivalsDefault),
                               fmt::format("How many rows: 0 counts as 1, more than {} as {}", kArrivalsMax,
                                           kArrivalsMax)),
                         param("since", text, "Only rows stamped after this timestamp"),
                         param("author", text, "Only this author's pastes"),
                         param("reply_to", text, "Only replies to this paste"),
                         param("keyword", text, "Only pastes with this keyword")}),
            {{"description", "Index rows, newest first"},
             {"content", {{"application/json", {{"schema", {{"type", "array"}, {"items", arrival}}}}}}}}),
  };
}

}  // namespace quillory::ooda
