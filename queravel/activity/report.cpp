/*
 * Builds the ACTIVITY.md page from the activity document and the lists in ReportInput. Every read
 * of the document goes through member() and then a type check, so a wrong type ends as a default
 * value and not as an exception from the JSON library. render() collects the page as a list of
 * text items in page order and joins them with newlines at the end. The tables take their rows
 * from the document or the classified lists, while the fork and archive totals are counted from
 * the listings.
 */
#include "queravel/activity/report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/base/cut.hpp"

namespace queravel::activity {

namespace {

using Json = nlohmann::json;

// The pointer refers into j, so it is valid only while j lives unchanged. A key that holds JSON
// null still gives a non-null pointer, which is why callers test the type as well.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string text_of(const Json& j, std::string_view key, std::string_view dflt = "") {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string(dflt);
}

// Only non-negative integers count as numbers.
std::optional<std::uint64_t> count_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The library stores integers built from signed C++ values as signed even when they are
  // positive, so 5 may arrive here and must still count. Unsigned values have already returned
  // above, so the read as int64 cannot overflow.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t num_of(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  return m ? count_value(*m).value_or(0) : 0;
}

bool flag_of(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  return m && m->is_boolean() && m->get<bool>();
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// "2026-11-24T12:34:56Z" → "2026-11-24 12:34"; the current date when "at"
// cannot be cut there.
std::string measured(const Json& doc, std::int64_t now) {
  const Json* at = member(doc, "at");
  if (at && at->is_string()) {
    const std::string& s = at->get_ref<const std::string&>();
    // A cut inside a multi-byte UTF-8 character would put broken text on the page. An index at or
    // past the end counts as a boundary, so a string of exactly 16 bytes passes the check at 16.
    const auto boundary = [&](std::size_t i) { return i >= s.size() || !continuation(s[i]); };
    if (s.size() >= 16 && boundary(10) && boundary(11) && boundary(16))
      return s.substr(0, 10) + " " + s.substr(11, 5);
  }
  return conf::date_of(now);
}

std::string language_list(const Json& doc) {
  std::vector<std::string> out;
  if (const Json* top = member(doc, "languages_top"); top && top->is_array()) {
    // The limit applies to entries looked at, not entries kept: a malformed pair among the first
    // eight uses up its place and the ninth is not tried.
    for (std::size_t i = 0; i < top->size() && i < 8; ++i) {
      const Json& el = (*top)[i];
      if (!el.is_array() || el.size() < 2 || !el[0].is_string()) continue;
      auto n = count_value(el[1]);
      if (!n) continue;
      out.push_back(fmt::format("{} {}", el[0].get<std::string>(), *n));
    }
  }
  // Reached when languages_top is missing, empty, or has no usable pair among those looked at.
  if (out.empty()) {
    if (const Json* langs = member(doc, "languages"); langs && langs->is_object()) {
      std::vector<std::pair<std::string, std::uint64_t>> ranked;
      for (auto it = langs->begin(); it != langs->end(); ++it)
        ranked.emplace_back(it.key(), count_value(it.value()).value_or(0));
      // Highest count first, equal counts by name. A language whose count is not usable was given
      // 0 above and so sorts behind those with a positive count.
      std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
      });
      for (std::size_t i = 0; i < ranked.size() && i < 8; ++i)
        out.push_back(fmt::format("{} {}", ranked[i].first, ranked[i].second));
    }
  }
  return qy::text::join(out, ", ");
}

}  // namespace

std::string commas(std::uint64_t n) {
  const std::string d = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < d.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. For 1234567 that is i = 1 (6 left) and i = 4 (3 left). The i != 0 test keeps 999 from
    // becoming ",999".
    if (i != 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

std::string render(const ReportInput& in) {
  const Json& doc = in.doc;
  std::vector<std::string> items;
  // The join puts one newline between items, so an item that itself ends in a newline is followed
  // by a blank line. Table rows must not end in one, since a blank line would end the Markdown
  // table.
  auto add = [&](std::string s) { items.push_back(std::move(s)); };

  add("# Activity trace \u2014 every project, and the repos we have not added\n");
  add(fmt::format("Measured {} UTC from the cached org listing ({} repos), the paste spool and the "
                  "mirror root. No per-repo API calls: the listing already carries `pushed_at`.\n",
                  measured(doc, in.now), commas(in.listings.size())));
  add("## 1. Activity across the whole org\n");
  add("| last push | repos |");
  add("|---|---|");
  const Json empty = Json::object();
  const Json* act = member(doc, "activity");
  // BUCKETS and BUCKET_LABELS are read with the same index, so the two must keep the same order.
  for (std::size_t i = 0; i < BUCKETS.size(); ++i)
    add(fmt::format("| {} | {} |", BUCKET_LABELS[i], commas(num_of(act ? *act : empty, BUCKETS[i]))));

  std::uint64_t forks = 0, archived = 0;
  for (const auto& l : in.listings) {
    if (l.fork) ++forks;
    if (l.archived) ++archived;
  }
  add(fmt::format("\n{} are forks, {} archived. Languages: {}.\n", commas(forks), commas(archived),
                  language_list(doc)));

  const Json* recent = member(doc, "recent");
  // The heading shows the full length of the array, while the table below stops at 20 rows. A
  // value that is not an array counts as 0, which also keeps the loop from indexing it.
  const std::size_t n_recent = recent && recent->is_array() ? recent->size() : 0;
  add(fmt::format("### Most recently pushed ({})\n", n_recent));
  add("| repo | pushed | lang | fork |");
  add("|---|---|---|---|");
  for (std::size_t i = 0; i < n_recent && i < 20; ++i) {
    const Json& el = (*recent)[i];
    add(fmt::format("| {} | {} | {} | {} |", text_of(el, "repo"), first_chars(text_of(el, "pushed_at"), 10),
                    text_of(el, "language", "\u2014"), flag_of(el, "fork") ? "yes" : ""));
  }

  add("\n## 2. Referenced repos\n");
  if (in.no_spool) {
    add("Spool scan skipped (`--no-spool`).\n");
  } else {
    const Refs& r = in.classified.refs;
    add(fmt::format("{} distinct `github.com/owner/repo` references across {} pastes: {} already in "
                    "the queue, {} in the org but not in the queue, **{} not in the org listing at "
                    "all**.\n",
                    commas(r.distinct), commas(in.files), commas(r.in_queue), r.org_not_in_queue,
                    commas(r.unknown)));
    add("### Referenced, org-owned, not in the queue \u2014 add these\n");
    const auto& nq = in.classified.org_not_in_queue;
    // Only this list swaps its table for a sentence when empty; the table of unknown repos below
    // keeps its header with no rows.
    if (!nq.empty()) {
      add("| repo | mentions | why |");
      add("|---|---|---|");
      for (std::size_t i = 0; i < nq.size() && i < 30; ++i)
        add(fmt::format("| {} | {} | org, not in the queue |", nq[i].repo, nq[i].mentions));
    } else {
      add("None: every org repo the paste spool names is already in the queue.\n");
    }
    add("\n### Referenced but not in the org listing\n");
    add("| repo | mentions | local mirror dir |");
    add("|---|---|---|");
    const auto& un = in.classified.unknown;
    for (std::size_t i = 0; i < un.size() && i < 30; ++i)
      add(fmt::format("| {} | {} | {} |", un[i].repo, un[i].mentions, un[i].in_mirror_root ? "yes" : ""));
  }

  add("\n## 3. The mirror root\n");
  add(fmt::format("{} owner directories under `{}` \u2014 readdir only, no walk (`find` on /mnt/data1 "
                  "is off the table). The queue watches {} of the mirrors it resolved by direct path; "
                  "the rest of this tree is the long tail the activity trace cannot see through the "
                  "API.\n",
                  commas(in.mirror_owners), MIRROR_ROOT, in.local_mirror));
  std::string out = qy::text::join(items, "\n");
  out += '\n';
  return out;
}

}  // namespace queravel::activity
