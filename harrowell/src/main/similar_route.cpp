// GET "/similar": the ledger ranked against one repository (name mode), or
// the groups of repositories whose normalised names coincide (group mode),
// as a page or as JSON. The file and git work runs as one similarity task
// under the App's gate; errors are JSON whatever "format" says.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/similar_common.hpp"
#include "harrowell/src/main/similar_templates.hpp"
#include "harrowell/src/meta/store.hpp"
#include "harrowell/src/similar/human.hpp"
#include "harrowell/src/similar/similar.hpp"
#include "lib/text/number.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell {

namespace {

using namespace pages;
using qy::http::Response;
using similar_common::score_colour;

// Null means the parameter is absent; one given without text yields a pointer to an empty string.
// The pointer is valid as long as the query map.
const std::string* param(const QueryMap& q, std::string_view name) {
  auto it = q.find(name);
  return it == q.end() ? nullptr : &it->second;
}

// fmt::runtime moves the check of template against arguments from compile time to run time: too
// few arguments, or text given to "{:.2f}", throws fmt::format_error when the page is built.
std::string ff(std::string_view tpl, auto&&... args) { return fmt::format(fmt::runtime(tpl), args...); }

// Called inside the tasks, so that the throw on a missing store is caught by run_task: name mode
// then answers 500, group mode shows no groups.
bool stores_ready(const App& app) { return app.meta && app.sizes && app.github; }

struct NameResult {
  meta::Meta meta;
  std::vector<similar::Candidate> candidates;
};

// The name score is always present; size and README scores appear only when they could be
// computed, each bringing its own separator.
std::string why_of(const similar::Candidate& c) {
  std::string why = ff(kWhyName, score_colour(c.name), c.name);
  if (c.size_score) why += std::string(kWhyJoin) + ff(kWhySize, score_colour(*c.size_score), *c.size_score);
  if (c.readme_score) why += std::string(kWhyJoin) + ff(kWhyReadme, score_colour(*c.readme_score), *c.readme_score);
  return why;
}

// p must already be escaped, since it goes straight into the link.
std::string candidate_row(const std::string& p, const similar::Candidate& c, const std::optional<github::Gh>& own) {
  std::string stars(kDash);
  if (c.stars) {
    const std::string sh = html_escape(c.stars_human.value_or(""));
    // The "more stars" form needs a known count for this repo and a strictly larger one for the
    // candidate: 120 against 120, or against an unknown count, stays plain.
    stars = (!own || own->stars >= *c.stars) ? ff(kStars, sh) : ff(kStarsMore, sh);
  }
  const std::string size = c.size ? similar::human(*c.size) : std::string(kNoSize);
  std::string readme(kCellNoReadme);
  if (c.readme)
    readme = c.readme_bytes ? ff(kCellReadmeBytes, html_escape(*c.readme), similar::human(*c.readme_bytes))
                            : ff(kCellReadme, html_escape(*c.readme));
  std::string last(kDash);
  if (c.commit) {
    // A date that ago cannot turn into an age is shown as it stands, escaped.
    auto when = meta::ago(c.commit->date);
    // The subject is cut to 48 characters before escaping; the other order could cut an entity
    // such as "&amp;" in half.
    last = ff(kCellCommit, when ? *when : html_escape(c.commit->date),
              html_escape(qy::text::cut_chars(c.commit->subject, 48)));
  }
  return ff(kCandidateRow, p, url_encode(c.repo), html_escape(c.repo), html_escape(c.status), why_of(c), stars, size,
            readme, last);
}

// Checks the name and finds its ledger row before taking a similarity slot, so a 400 or 404 costs
// none. The task then gathers the metadata and candidates, and the answer is formatted from its
// result.
Response name_mode(const AppPtr& app, const Input& in, const Snapshot& snap, const std::string& raw, bool json,
                   const std::string& p) {
  auto key = valid_repo(raw);
  if (!key) return json_response(400, {{"error", "name must be owner/repo"}});
  const Entry* found = nullptr;
  for (const auto& e : snap.index.entries)
    if (e.key() == *key) {
      // The first row with this key wins if the ledger holds several.
      found = &e;
      break;
    }
  if (!found) return json_response(404, {{"error", fmt::format("no ledger row for {}", *key)}});
  const Entry entry = *found;
  // The default is 12; limit=0 becomes 1 and limit=500 becomes 100.
  std::uint64_t limit = std::clamp<std::uint64_t>(limit_of(in.query, 12), 1, 100);
  const auto dir = similar::dir_of(entry);

  // run_task calls the lambda before it returns, so the captures by reference outlive their use.
  auto done = similar_common::run_task<NameResult>(*app, [&]() -> NameResult {
    if (!stores_ready(*app)) throw std::runtime_error("the knowledge stores are not running");
    NameResult r;
    if (!dir) {
      // A repo without a path is still compared: neighbours gets metadata that carries only this
      // error.
      r.meta.error = "the ledger has no path for this repo";
    } else {
      r.meta = app->meta->ensure(*key, *dir);
    }
    r.candidates = similar::neighbours(snap.index.entries, *key, r.meta, *app->meta, *app->sizes, *app->github,
                                       static_cast<std::size_t>(limit));
    return r;
  });
  // Must come before the value test: a busy result has no value either and would be answered as a
  // 500.
  if (done.busy) return similar_common::busy();
  if (!done.value) return json_response(500, {{"error", fmt::format("similarity task failed: {}", done.error)}});
  const NameResult& r = *done.value;

  if (json) {
    nlohmann::json cands = nlohmann::json::array();
    for (const auto& c : r.candidates) cands.push_back(c.to_json());
    return json_response(200, {{"candidates", std::move(cands)}, {"meta", r.meta.to_json()}, {"repo", *key}});
  }

  std::string size(kSizeUnknown);
  if (!r.meta.dir.empty())
    if (auto s = app->sizes->of(*key, r.meta.dir)) size = similar::human(*s);
  const std::string readme = r.meta.readme ? ff(kSummaryReadme, html_escape(r.meta.readme->file), r.meta.readme->bytes)
                                           : std::string(kNoReadmeOnDisk);
  const auto own = app->github->get(*key);
  std::string gh;
  if (own) gh = ff(kSummaryGithub, html_escape(own->stars_human()), html_escape(own->summary()));
  const std::string summary = ff(kSummary, size, readme, gh);

  // The row templates need the escaped prefix, while similar_page escapes the raw p itself;
  // handing it ep would turn "&" into "&amp;amp;".
  const std::string ep = html_escape(p);
  std::string rows;
  for (const auto& c : r.candidates) rows += candidate_row(ep, c, own);
  if (r.candidates.empty()) rows = ff(kNoNameMatch, 0.5);
  const std::string table = ff(kCandidateTable, rows);
  const std::string subtitle = ff(kNameSubtitle, summary, ep, url_encode(*key));
  return similar_common::page_response(
      similar_page(p, "similar", ff(kNameTitle, *key), subtitle, table, *key));
}

struct GroupOut {
  std::string name;
  nlohmann::json members = nlohmann::json::array();
  std::uint64_t bytes = 0;
};

// Each key is set on every path, with null for what is unknown, so the JSON shape is constant and
// the sort and the byte sum can index "stars" and "size" directly.
nlohmann::json member_of(App& app, const Entry& e) {
  const std::string key = e.key();
  const auto dir = similar::dir_of(e);
  nlohmann::json m = nlohmann::json::object();
  m["repo"] = key;
  m["status"] = e.status;
  std::optional<std::uint64_t> size;
  if (dir) size = app.sizes->of(key, *dir);
  m["size"] = size ? nlohmann::json(*size) : nlohmann::json(nullptr);
  m["size_human"] = size ? nlohmann::json(similar::human(*size)) : nlohmann::json(nullptr);
  if (auto gh = app.github->get(key)) {
    m["stars"] = gh->stars;
    m["stars_human"] = gh->stars_human();
    m["pushed"] = gh->pushed;
  } else {
    m["stars"] = nullptr;
    m["stars_human"] = nullptr;
    m["pushed"] = nullptr;
  }
  auto meta = app.meta->get(key);
  // "readme" holds finished markup: a known README first, then the object store note for a mirror,
  // then a dash. It must not be escaped again, and JSON clients receive the markup too.
  if (meta && meta->readme)
    m["readme"] = ff(kMemberReadme, html_escape(meta->readme->file), similar::human(meta->readme->bytes));
  else if (e.mirror)
    m["readme"] = std::string(kMemberInObjectStore);
  else
    m["readme"] = "—";
  m["path"] = dir ? nlohmann::json(dir->string()) : nlohmann::json(nullptr);
  return m;
}

std::string text_member(const nlohmann::json& m, const char* k) {
  auto it = m.find(k);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The three columns that can be unknown, stars, size and README, fall back to a dash; a null path
// becomes an empty cell.
std::string member_row(const std::string& ep, const nlohmann::json& m) {
  const std::string repo = text_member(m, "repo");
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto sh = str("stars_human");
  const std::string stars = sh ? ff(kMemberStars, html_escape(*sh)) : std::string("—");
  return ff(kMemberRow, ep, url_encode(repo), html_escape(repo), stars, html_escape(text_member(m, "status")),
            str("size_human").value_or("—"), str("readme").value_or("—"), html_escape(text_member(m, "path")));
}

// A missing or unreadable "min" leaves 2, and 0 and 1 are raised to 2, since a group of one is no
// duplicate; 3 and above are kept.
std::uint64_t min_of(const QueryMap& q) {
  std::uint64_t min = 2;
  if (const auto* v = param(q, "min"))
    if (auto n = qy::text::parse_unsigned<std::uint64_t>(*v)) min = *n;
  return min < 3 ? 2 : min;
}

Response group_mode(const AppPtr& app, const Input& in, const Snapshot& snap, bool json, const std::string& p) {
  const std::uint64_t min = min_of(in.query);
  const std::uint64_t limit = std::clamp<std::uint64_t>(limit_of(in.query, 25), 1, 200);
  std::string q;
  if (const auto* v = param(in.query, "q")) q = qy::text::to_lower(*v);

  auto done = similar_common::run_task<std::vector<GroupOut>>(*app, [&]() {
    if (!stores_ready(*app)) throw std::runtime_error("the knowledge stores are not running");
    std::vector<GroupOut> out;
    // groups is asked for all groups because the "q" filter runs afterwards; a limit applied there
    // would also count groups the filter drops.
    for (const auto& [name, members] :
         similar::groups(snap.index.entries, static_cast<std::size_t>(min), std::numeric_limits<std::size_t>::max())) {
      if (out.size() >= limit) break;
      // A group is kept whole if its name or the lower-cased key of at least one member contains
      // q; the loop stops at the first hit.
      bool keep = q.empty() || name.find(q) != std::string::npos;
      for (std::size_t i = 0; !keep && i < members.size(); ++i)
        keep = qy::text::to_lower(members[i]->key()).find(q) != std::string::npos;
      if (!keep) continue;
      std::vector<nlohmann::json> ms;
      for (const Entry* e : members) ms.push_back(member_of(*app, *e));
      auto stars = [](const nlohmann::json& m) {
        const auto& s = m["stars"];
        return s.is_number_unsigned() ? s.get<std::uint64_t>() : std::uint64_t{0};
      };
      // Most stars first, with unknown counts as 0; the stable sort leaves equal counts in the
      // order groups gave them.
      std::stable_sort(ms.begin(), ms.end(), [&](const auto& a, const auto& b) { return stars(a) > stars(b); });
      GroupOut g;
      g.name = name;
      for (auto& m : ms) {
        const auto& s = m["size"];
        if (s.is_number_unsigned()) {
          const auto add = s.get<std::uint64_t>();
          // The sum stops at the largest 64-bit value instead of wrapping. The test subtracts
          // first because the addition itself could overflow.
          g.bytes = add > std::numeric_limits<std::uint64_t>::max() - g.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                               : g.bytes + add;
        }
        // The move comes last because s refers into m.
        g.members.push_back(std::move(m));
      }
      out.push_back(std::move(g));
    }
    return out;
  });
  if (done.busy) return similar_common::busy();
  // A failed grouping lists no groups.
  const std::vector<GroupOut> groups = done.value ? std::move(*done.value) : std::vector<GroupOut>{};

  if (json) {
    nlohmann::json gs = nlohmann::json::array();
    for (const auto& g : groups)
      gs.push_back({{"bytes", g.bytes},
                    {"bytes_human", similar::human(g.bytes)},
                    {"count", g.members.size()},
                    {"members", g.members},
                    {"name", g.name}});
    return json_response(200, {{"groups", std::move(gs)}, {"min", min}});
  }
  const std::string ep = html_escape(p);
  std::string body;
  for (const auto& g : groups) {
    std::string rows;
    for (const auto& m : g.members) rows += member_row(ep, m);
    body += ff(kGroupBlock, html_escape(g.name), g.members.size(), similar::human(g.bytes), rows);
  }
  if (groups.empty()) body = kNoGroups;
  // The count in the subtitle is taken after the limit, so it says how many groups are shown. The
  // empty repo leaves out the back link and leaves the compare field blank.
  return similar_common::page_response(
      similar_page(p, "similar", kGroupTitle, ff(kGroupSubtitle, groups.size(), min), body, ""));
}

}  // namespace

// Picks the mode by the presence of "name", or "repo" when "name" is absent; an empty "name="
// still means name mode. snap stays alive here until the chosen mode returns, which keeps the
// entries both modes refer to valid.
Response similar_route(const AppPtr& app, const Input& in) {
  const std::string p = similar_common::link_prefix(*app, in);
  const auto* format = param(in.query, "format");
  const bool json = format && *format == "json";
  auto snap = snapshot(app, false);
  if (!snap) return json_response(503, {{"error", snap.error()}, {"status", "error"}});
  const std::string* name = param(in.query, "name");
  if (!name) name = param(in.query, "repo");
  if (name) return name_mode(app, in, **snap, *name, json, p);
  return group_mode(app, in, **snap, json, p);
}

}  // namespace harrowell
