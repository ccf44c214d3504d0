/*
 * Turns a browse request into a filter, tests paste records against it and renders the resulting
 * page. Query pairs become BrowseParams, which keep what the user typed; BrowseFilter::from_params
 * reduces these to normalised criteria, and matches compares them with a BrowseHaystack of folded
 * record fields. Facets are counted from a list of records, and rows are rendered one at a time.
 * The page renderer takes rows, counts and summary ready-made in BrowsePage. Links go through
 * browse_with, which changes one field and keeps the other filters, and its result must be
 * HTML-escaped by whoever prints it.
 */
#include "server/reading/browse.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/core.h>

#include "lib/http/whole_number.hpp"
#include "lib/text/text.hpp"
#include "server/intake/tagging.hpp"
#include "server/model/spool.hpp"
#include "server/reading/view.hpp"

namespace quillory::handlers {

namespace {

using qy::text::trim;
using view::html_escape;

// Skips everything that is not a digit and stops after max digits, so "2024-05-01", "20240501" and
// "20240501_0930" all give 20240501. A partial date stays partial: "2024-05" gives 202405.
std::string first_digits(std::string_view s, std::size_t max = 8) {
  std::string out;
  for (char c : s) {
    if (out.size() == max) break;
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// An empty needle is found in any text, so callers test for an empty criterion first.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Anything but eight digits gives an empty string, so a partial date leaves a date input blank.
// The digits are not checked against the calendar.
std::string dashed_day(std::string_view digits) {
  if (digits.size() != 8) return "";
  return fmt::format("{}-{}-{}", digits.substr(0, 4), digits.substr(4, 2), digits.substr(6, 2));
}

}  // namespace

// Stops at the first field that cannot be read and returns its error. A field that is absent is no
// error and leaves the default in place.
std::expected<BrowseParams, std::string> read_browse_params(const qy::http::Pairs& pairs) {
  qy::http::Fields f(pairs);
  BrowseParams p;
  // Pairing each name with a pointer to its member lets one loop read all the leading text fields.
  struct TextField {
    const char* name;
    std::string BrowseParams::*member;
  };
  // Declaration order, so the first problem reported is the first field's.
  static constexpr TextField head[] = {{"q", &BrowseParams::q},           {"author", &BrowseParams::author},
                                       {"tag", &BrowseParams::tag},       {"client", &BrowseParams::client},
                                       {"from", &BrowseParams::from},     {"to", &BrowseParams::to},
                                       {"sort", &BrowseParams::sort}};
  for (const auto& t : head) {
    auto v = f.text(t.name);
    if (!v) return std::unexpected(v.error());
    // The outer layer holds the error and the inner one tells whether the field was sent, so the
    // string itself is two dereferences down.
    if (*v) p.*(t.member) = std::move(**v);
  }
  auto page = qy::http::whole_field(pairs, "page");
  if (!page) return std::unexpected(page.error());
  p.page = *page;
  auto per = qy::http::whole_field(pairs, "per");
  if (!per) return std::unexpected(per.error());
  p.per = *per;
  // Read after page and per instead of in the table above, because it would otherwise be reported
  // ahead of a bad page number.
  auto filter = f.text("filter");
  if (!filter) return std::unexpected(filter.error());
  if (*filter) p.filter = std::move(**filter);
  return p;
}

// The search text and tag are lower-cased here because matches compares them with lowered text.
// Author and client keep their case, which the summary displays, and are folded at comparison
// time.
BrowseFilter BrowseFilter::from_params(const BrowseParams& params) {
  BrowseFilter f;
  f.q = qy::text::to_lower(trim(params.q));
  f.author = std::string(trim(params.author));
  f.client = std::string(trim(params.client));
  std::string tag(trim(params.tag));
  if (!tag.empty()) f.tags.push_back(qy::text::to_lower(tag));
  f.from = first_digits(params.from);
  f.to = first_digits(params.to);
  // The filter field holds key:value pieces separated by bars. "kw:Rust|date:2024-05|foo" adds the
  // tag rust and sets the date to 202405; foo has no colon and is ignored, as are unknown keys and
  // empty values.
  std::string_view rest = params.filter;
  while (true) {
    auto bar = rest.find('|');
    // On the last piece bar is npos, and substr then takes everything that is left.
    std::string_view piece = rest.substr(0, bar);
    auto colon = piece.find(':');
    if (colon != std::string_view::npos) {
      std::string key = qy::text::to_lower(trim(piece.substr(0, colon)));
      // The split is at the first colon, so a value may contain more of them.
      std::string value = qy::text::to_lower(trim(piece.substr(colon + 1)));
      if (!value.empty()) {
        // Tags accumulate, next to the one from the tag field. The other keys overwrite, so the
        // last one wins, and an author given here replaces the one from its own field.
        if (key == "kw" || key == "tags") f.tags.push_back(value);
        else if (key == "date") f.date = first_digits(value);
        else if (key == "name") f.name = value;
        else if (key == "author") f.author = value;
      }
    }
    // Leaving only after the piece has been handled keeps the last one from being lost. A trailing
    // bar is fine, since substr at exactly the end gives an empty view.
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
  return f;
}

// Lists the same criteria that matches tests. A new criterion has to be added to both, and to
// browse_summary if users should see it.
bool BrowseFilter::active() const {
  return !q.empty() || !author.empty() || !client.empty() || !name.empty() || !tags.empty() || !date.empty() ||
         !from.empty() || !to.empty();
}

// Does the lowering once per record, so several filters can be tried on the same result. Author
// exists in two foldings: one is searched as free text, the ASCII one is compared for equality.
BrowseHaystack BrowseHaystack::of(const model::PasteIndex& r) {
  BrowseHaystack h;
  h.title = qy::text::to_lower(r.title);
  h.description = qy::text::to_lower(r.description.value_or(""));
  std::string joined;
  // The joined form lets free text run across neighbouring keywords, so "web dev" finds the
  // keywords web and dev. The separate list keeps a tag from matching across that boundary.
  for (std::size_t i = 0; i < r.keywords.size(); ++i) {
    if (i) joined += ' ';
    joined += r.keywords[i];
    h.keyword_list.push_back(qy::text::to_lower(r.keywords[i]));
  }
  h.keywords = qy::text::to_lower(joined);
  h.id = qy::text::to_lower(r.id);
  h.author = qy::text::to_lower(r.author);
  h.filename = qy::text::to_lower(r.filename);
  h.author_ascii = tagging::ascii_lower(r.author);
  h.client_ascii = tagging::ascii_lower(r.client);
  h.day = first_digits(r.timestamp);
  return h;
}

// Builds a fresh haystack on each call; code that tries one record against several filters should
// build it once and use the other overload.
bool BrowseFilter::matches(const model::PasteIndex& r) const { return matches(BrowseHaystack::of(r)); }

// All criteria that are set must hold, and an empty one is skipped, so a filter with nothing set
// accepts every record.
bool BrowseFilter::matches(const BrowseHaystack& h) const {
  if (!q.empty() && !contains(h.title, q) && !contains(h.description, q) && !contains(h.keywords, q) &&
      !contains(h.id, q) && !contains(h.author, q))
    return false;
  // Author and client must match as a whole apart from ASCII case, whereas the free text above may
  // hit any part of the author.
  if (!author.empty() && tagging::ascii_lower(author) != h.author_ascii) return false;
  if (!client.empty() && tagging::ascii_lower(client) != h.client_ascii) return false;
  if (!name.empty() && !contains(h.title, name) && !contains(h.filename, name)) return false;
  if (!tags.empty()) {
    bool hit = false;
    // One tag found inside one keyword is enough: the tags rust and go accept a record whose only
    // keyword is rustlang.
    for (const auto& k : h.keyword_list) {
      for (const auto& t : tags)
        if (contains(k, t)) hit = true;
      if (hit) break;
    }
    if (!hit) return false;
  }
  // The digits may sit anywhere in the day, so 202405 selects a month and 0501 matches both
  // 20230501 and 20240501.
  if (!date.empty() && !contains(h.day, date)) return false;
  // Equal-length digit strings sort in date order, so plain comparison works and both ends are
  // included. A shorter bound sorts before every day it begins: from 202405 admits 20240501, but
  // to 202405 does not. A record without digits in its timestamp fails any lower bound.
  if (!from.empty() && h.day < from) return false;
  if (!to.empty() && h.day > to) return false;
  return true;
}

// Counts trimmed values and returns the most frequent ones, at most limit of them. Case is kept
// apart, so Ann and ann are two entries, and a keyword listed twice in one record counts twice.
Facet browse_facets(const std::vector<const model::PasteIndex*>& records, FacetField field, std::size_t limit) {
  // The keys are views into the records' own strings, so nothing is copied while counting; the
  // records must not change until the values are copied out below.
  std::unordered_map<std::string_view, std::uint64_t> counts;
  auto count = [&](std::string_view v) {
    v = trim(v);
    if (!v.empty()) ++counts[v];
  };
  for (const auto* r : records) {
    switch (field) {
      case FacetField::author: count(r->author); break;
      case FacetField::client: count(r->client); break;
      case FacetField::keywords:
        for (const auto& k : r->keywords) count(k);
        break;
    }
  }
  // Keeping the lowered text beside the value saves lowering it again in each comparison.
  struct Ranked {
    std::string value, lowered;
    std::uint64_t count;
  };
  std::vector<Ranked> all;
  all.reserve(counts.size());
  for (auto& [k, n] : counts) all.push_back({std::string(k), qy::text::to_lower(k), n});
  // Higher counts come first and ties go alphabetically without regard to case. Values that differ
  // only in case and have equal counts have no fixed order.
  auto by_rank = [](const Ranked& a, const Ranked& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.lowered < b.lowered;
  };
  std::size_t keep = std::min(limit, all.size());
  // Only the first keep entries are put in order, which is cheaper than a full sort when many
  // values exist and few are shown.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), by_rank);
  Facet out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.emplace_back(std::move(all[i].value), all[i].count);
  return out;
}

// Rebuilds the current query with one field replaced. With q=cat and per=50, setting author to Ann
// gives "/browse?q=cat&per=50&author=Ann" after the base. The page number is not carried over, so
// changing a filter leads back to the first page.
std::string browse_with(std::string_view base, const BrowseParams& params, std::string_view key,
                        std::string_view value) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto add = [&](const char* k, std::string_view v) {
    v = trim(v);
    if (!v.empty()) pairs.emplace_back(k, std::string(v));
  };
  add("q", params.q);
  add("author", params.author);
  add("tag", params.tag);
  add("client", params.client);
  add("from", params.from);
  add("to", params.to);
  add("sort", params.sort);
  add("filter", params.filter);
  if (params.per) pairs.emplace_back("per", std::to_string(*params.per));
  // The old value has to go before the new one is added, or the key would appear twice. With an
  // empty value nothing is added, which removes the field from the link.
  std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
  if (!value.empty()) pairs.emplace_back(std::string(key), std::string(value));
  if (pairs.empty()) return fmt::format("{}/browse", base);
  std::string q;
  for (const auto& [k, v] : pairs) {
    if (!q.empty()) q += '&';
    q += k;
    q += '=';
    // Only values are encoded, so keys must be plain names. The ampersands between pairs stay raw,
    // which is why the callers escape the link for HTML.
    q += qy::text::percent_encode(v);
  }
  return fmt::format("{}/browse?{}", base, q);
}

std::string browse_clip(std::string_view text, std::size_t max) {
  std::string_view head = qy::text::cut_chars(text, max);
  // An unchanged size means nothing was cut. The ellipsis comes on top of max, so clipped text is
  // slightly longer than the limit.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\u2026";
}

// Renders one record as an article. Author, client and keyword links narrow the current search,
// since they are built from the params in use.
std::string render_browse_row(std::string_view base, const BrowseParams& params, const model::PasteIndex& r) {
  std::string_view tt = trim(r.title);
  std::string label;
  // A blank title, or the exact word "untitled", says nothing useful, so the description stands in
  // for it, and the id if there is none.
  if (tt.empty() || r.title == "untitled") label = r.description ? *r.description : r.id;
  else label = r.title;

  std::vector<std::string> meta;
  std::string_view author = trim(r.author);
  if (!author.empty())
    meta.push_back(fmt::format("<a href=\"{}\">\u270D\uFE0F {}</a>", html_escape(browse_with(base, params, "author", author)),
                               html_escape(author)));
  std::string_view client = trim(r.client);
  if (!client.empty())
    meta.push_back(fmt::format("<a class=\"via\" title=\"{}\" href=\"{}\">{} via {}</a>", html_escape(r.user_agent),
                               html_escape(browse_with(base, params, "client", client)), client_icon(client),
                               html_escape(client)));
  std::string day = first_digits(r.timestamp);
  std::string when;
  if (day.size() == 8) {
    when = dashed_day(day);
    auto us = r.timestamp.find('_');
    // Four characters must follow the underscore. In "20240501_0930" it is at 8 and the size is
    // 13, so 8 + 5 just fits and the time becomes 09:30.
    if (us != std::string::npos && us + 5 <= r.timestamp.size()) {
      std::string_view hm = std::string_view(r.timestamp).substr(us + 1, 4);
      // If one of the four is not a digit the time is left out and the day stands alone.
      if (std::all_of(hm.begin(), hm.end(), [](char c) { return c >= '0' && c <= '9'; }))
        when += fmt::format(" {}:{}", hm.substr(0, 2), hm.substr(2, 2));
    }
  } else {
    // A timestamp with fewer than eight digits is shown as stored, so the record does not lose its
    // date entirely.
    when = r.timestamp;
  }
  meta.push_back(fmt::format("<span>{}</span>", html_escape(when)));
  meta.push_back(fmt::format("<span>{}</span>", format_size(r.size)));

  std::string tags;
  // At most six keywords are shown. Each link replaces the current tag instead of adding a second
  // one.
  for (std::size_t i = 0; i < r.keywords.size() && i < 6; ++i) {
    if (i) tags += ' ';
    tags += fmt::format("<a class=\"tag\" href=\"{}\">#{}</a>", html_escape(browse_with(base, params, "tag", r.keywords[i])),
                        html_escape(r.keywords[i]));
  }
  std::string desc;
  // value_or returns a temporary, and the trimmed view below points into the string, so it needs a
  // named copy that lives until the row is built.
  const std::string description = r.description.value_or("");
  std::string_view d = trim(description);
  // Not printed again when it already serves as the heading. Clipping comes before escaping, so an
  // entity such as &amp; cannot be cut in half.
  if (!d.empty() && d != label) desc = fmt::format("<div class=\"desc\">{}</div>", html_escape(browse_clip(d, 220)));

  std::string meta_text;
  for (std::size_t i = 0; i < meta.size(); ++i) {
    if (i) meta_text += ' ';
    meta_text += meta[i];
  }
  return fmt::format(
      "<article class=\"row\"><h3><a href=\"{0}/paste/{1}\">{2}</a></h3>{3}<div class=\"meta\">{4}</div>"
      "<div class=\"rowend\">{5}<span class=\"links\"><a href=\"{0}/thread/{1}\">thread</a><a "
      "href=\"{0}/raw/{1}\">raw</a></span></div></article>",
      base, html_escape(r.id), html_escape(browse_clip(label, 120)), desc, meta_text, tags);
}

// The href is escaped here, but the label goes in as it is and must already be valid HTML. The
// current page becomes a span, so it cannot be clicked.
std::string render_browse_pager(std::string_view label, std::string_view href, bool current) {
  if (current) return fmt::format("<span class=\"cur\">{}</span>", label);
  return fmt::format("<a href=\"{}\">{}</a>", html_escape(href), label);
}

namespace {

std::string pager(const BrowsePage& p) {
  std::string out = "<div class=\"pager\">";
  // start counts from zero and end is one past the last row, so start 50 and end 75 read as 51–75.
  out += fmt::format("<span class=\"range\">{}\u2013{} of {}</span>", p.start + 1, p.end, p.matches);
  // A single page needs no links, and the range stands alone.
  if (p.pages >= 2) {
    auto link = [&](std::uint64_t n, std::string_view label) {
      return render_browse_pager(label, browse_with(p.base, p.params, "page", std::to_string(n)), n == p.page);
    };
    if (p.page > 1) out += link(p.page - 1, "\u2190 prev");
    // The window reaches two pages to each side. Page numbers are unsigned, so the test comes
    // before the subtraction, which would wrap around on page 1.
    std::uint64_t lo = p.page > 2 ? p.page - 2 : 1;
    std::uint64_t hi = std::min(p.pages, p.page + 2);
    // Page 1 is linked separately once the window no longer reaches it. On page 4 the window
    // starts at 2, so no gap is needed; on page 5 it starts at 3 and the ellipsis stands for page
    // 2.
    if (p.page > 3) {
      out += link(1, "1");
      if (p.page > 4) out += "<span class=\"gap\">\u2026</span>";
    }
    for (std::uint64_t n = lo; n <= hi; ++n) out += link(n, std::to_string(n));
    // The same rule mirrored for the end. Page 5 of 10 comes out as 1 … 3 4 5 6 7 … 10.
    if (p.page + 2 < p.pages) {
      if (p.page + 3 < p.pages) out += "<span class=\"gap\">\u2026</span>";
      out += link(p.pages, std::to_string(p.pages));
    }
    if (p.page < p.pages) out += link(p.page + 1, "next \u2192");
  }
  out += "</div>";
  return out;
}

// Appended to the page as it is and not passed through fmt, so the braces are single. Using it as
// a format string would mean doubling them all.
constexpr std::string_view kBrowseStyle =
    "body{font-family:ui-monospace,monospace;background:#0a0a0a;color:#0f0;margin:0 auto;max-width:1180px;"
    "padding:16px}a{color:#0ff;text-decoration:none}nav a{margin-right:12px}h1{margin:12px 0}"
    ".bar{display:flex;flex-wrap:wrap;gap:8px;align-items:end;margin:10px 0}.bar label{display:flex;"
    "flex-direction:column;font-size:12px;color:#8f8}.bar input,.bar select,.bar button{background:#111;"
    "color:#0f0;border:1px solid #0f0;padding:4px 6px;font-family:inherit}.count{color:#8f8;margin:8px 0}"
    ".cols{display:grid;grid-template-columns:230px 1fr;gap:18px}@media(max-width:900px){.cols{"
    "grid-template-columns:1fr}}aside section{margin-bottom:14px}aside h2{font-size:14px;color:#0ff;"
    "margin:0 0 6px 0}.chip{display:inline-block;border:1px solid #0a0;border-radius:999px;padding:2px 8px;"
    "margin:2px;font-size:12px}.row{border-bottom:1px solid #222;padding:8px 0}.row h3{margin:0 0 4px 0;"
    "font-size:15px}.meta{font-size:12px;color:#8a8}.meta a,.meta span{margin-right:8px}.desc{font-size:12px;"
    "color:#aaa;margin:2px 0}.rowend{display:flex;flex-wrap:wrap;gap:6px;font-size:12px;margin-top:3px}.rowend .links{margin-left:auto}"
    ".tag{border:1px solid #0a0;background:#031;padding:0 4px;font-size:11px}.links a{margin-left:8px}"
    ".pager{margin:14px 0;display:flex;flex-wrap:wrap;gap:6px;align-items:center}.pager a,.pager span{"
    "padding:2px 8px}.pager .cur{background:#0f0;color:#000}.pager .range{color:#8a8}.empty{color:#aaa}"
    ".reset{font-size:12px}";

}  // namespace

// Describes the result in plain text, for example: 3 of 10 pastes — text "cat" · 2024-05-01 → any.
// It contains what the user typed, unescaped, and render_browse_page escapes it when printing.
std::string browse_summary(std::uint64_t n, std::uint64_t total, const BrowseFilter& f) {
  std::string s = n == total ? fmt::format("{} {}", total, total == 1 ? "paste" : "pastes")
                             : fmt::format("{} of {} pastes", n, total);
  std::vector<std::string> parts;
  if (!f.q.empty()) parts.push_back(fmt::format("text \"{}\"", f.q));
  if (!f.author.empty()) parts.push_back(fmt::format("author {}", f.author));
  if (!f.client.empty()) parts.push_back(fmt::format("arrived via {}", f.client));
  if (!f.tags.empty()) {
    std::string t;
    for (std::size_t i = 0; i < f.tags.size(); ++i) t += (i ? ", " : "") + f.tags[i];
    parts.push_back(fmt::format("tag {}", t));
  }
  if (!f.name.empty()) parts.push_back(fmt::format("name {}", f.name));
  if (!f.date.empty()) parts.push_back(fmt::format("day {}", f.date));
  if (!f.from.empty() || !f.to.empty()) {
    // An open end of the range reads "any", so a single bound still shows on which side it lies.
    auto side = [](const std::string& d) { return d.empty() ? std::string("any") : dashed_day(d); };
    parts.push_back(fmt::format("{} \u2192 {}", side(f.from), side(f.to)));
  }
  if (!parts.empty()) {
    s += " \u2014 ";
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? " \u00B7 " : "") + parts[i];
  }
  return s;
}

// Assembles the page from top to bottom: navigation, search form, summary, facets, rows and pager.
// Typed text and facet values are escaped where they are inserted.
std::string render_browse_page(const BrowsePage& p) {
  const std::string& b = p.base;
  std::string out;
  // The rows are the part that grows with the result, and the extra 8 KiB is for the rest. A low
  // estimate costs a reallocation and nothing else.
  out.reserve(p.rows.size() + 8192);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Browse pastes</title>\n<style>";
  out += kBrowseStyle;
  out += "</style>\n</head><body>\n<nav>";
  out += fmt::format(
      "<a href=\"{0}/\">\U0001F3E0 home</a><a href=\"{0}/search\">\U0001F50D search</a><a href=\"{0}/tiles\">"
      "\U0001F9E9 tiles</a><a href=\"{0}/threads\">\U0001F9F5 threads</a><a href=\"{0}/priority\">\U0001F4CB "
      "queue</a><a href=\"{0}/ostrevo\">\U0001F9ED ostrevo desk</a>",
      b);
  out += "</nav>\n<h1>Browse pastes</h1>\n";
  // A GET form sends just its own inputs. It has none for filter or page, so Apply drops both,
  // while the links made by browse_with keep the filter.
  out += fmt::format("<form class=\"bar\" method=\"GET\" action=\"{}/browse\">", b);
  out += fmt::format(
      "<label>Search<input name=\"q\" value=\"{}\" placeholder=\"title, description, tag, id or author\"></label>",
      html_escape(p.params.q));
  out += fmt::format(
      "<label>Author<input name=\"author\" value=\"{}\" list=\"browse-authors\" placeholder=\"any\"></label>"
      "<datalist id=\"browse-authors\">",
      html_escape(p.params.author));
  for (const auto& [v, n] : p.authors) out += fmt::format("<option value=\"{}\">", html_escape(v));
  out += fmt::format(
      "</datalist><label>Tag<input name=\"tag\" value=\"{}\" list=\"browse-tags\" placeholder=\"any\"></label>"
      "<datalist id=\"browse-tags\">",
      html_escape(p.params.tag));
  for (const auto& [v, n] : p.tags) out += fmt::format("<option value=\"{}\">", html_escape(v));
  out += "</datalist><label>Arrived via<select name=\"client\"><option value=\"\">any</option>";
  // Folded the same way as in matches, so a client typed in another case in the address still
  // shows as selected.
  std::string client_sel = tagging::ascii_lower(trim(p.params.client));
  for (const auto& [v, n] : p.clients)
    out += fmt::format("<option value=\"{0}\"{1}>{2} {3}</option>", html_escape(v),
                       tagging::ascii_lower(v) == client_sel ? " selected" : "", client_icon(v), html_escape(v));
  out += "</select></label>";
  // Taken from the filter and not from the raw params, because a date input accepts only the
  // dashed form: 20240501 and 2024-05-01 both fill it.
  out += fmt::format("<label>From<input type=\"date\" name=\"from\" value=\"{}\"></label>", dashed_day(p.filter.from));
  out += fmt::format("<label>To<input type=\"date\" name=\"to\" value=\"{}\"></label>", dashed_day(p.filter.to));
  out += "<label>Sort<select name=\"sort\">";
  std::string_view sort = trim(p.params.sort);
  // An absent sort is shown as newest. An unknown one marks no option.
  if (sort.empty()) sort = "newest";
  static constexpr std::pair<std::string_view, std::string_view> sorts[] = {{"newest", "newest first"},
                                                                           {"oldest", "oldest first"},
                                                                           {"title", "title A\u2192Z"},
                                                                           {"size", "largest first"},
                                                                           {"tags", "most tags"}};
  for (const auto& [v, l] : sorts)
    out += fmt::format("<option value=\"{}\"{}>{}</option>", v, v == sort ? " selected" : "", l);
  out += "</select></label><label>Per page<select name=\"per\">";
  // A page size other than these four marks no option.
  for (std::uint64_t n : {25, 50, 100, 200})
    out += fmt::format("<option value=\"{0}\"{1}>{0}</option>", n, n == p.per ? " selected" : "");
  out += fmt::format("</select></label><button type=\"submit\">Apply</button><a class=\"reset\" href=\"{}/browse\">reset</a></form>\n", b);
  out += fmt::format("<div class=\"count\">{}</div>\n", html_escape(p.summary));
  out += "<div class=\"cols\"><aside>";
  // One facet column. The key decides which field a chip sets, and a chip replaces the current
  // value of that field while leaving the rest of the search alone.
  auto section = [&](std::string_view heading, const Facet& facet, std::string_view key, std::string_view none) {
    out += fmt::format("<section><h2>{}</h2>", heading);
    if (facet.empty()) out += fmt::format("<span class=\"count\">{}</span>", none);
    for (const auto& [v, n] : facet) {
      std::string href = html_escape(browse_with(b, p.params, key, v));
      if (key == "client")
        out += fmt::format("<a class=\"chip\" href=\"{}\">{} {} <b>{}</b></a>", href, client_icon(v), html_escape(v), n);
      else
        out += fmt::format("<a class=\"chip\" href=\"{}\">{} <b>{}</b></a>", href, html_escape(v), n);
    }
    out += "</section>";
  };
  section("Authors", p.authors, "author", "none");
  section("Tags", p.tags, "tag", "none");
  section("Arrived via", p.clients, "client", "none yet");
  out += "</aside><main>";
  // The rows are finished HTML from render_browse_row, so they are inserted without escaping;
  // doing it again would show the tags as text.
  if (p.rows.empty())
    out += fmt::format("<p class=\"empty\">Nothing in the spool matches this. <a href=\"{}/browse\">Clear the filters</a>.</p>", b);
  else
    out += p.rows;
  out += pager(p);
  out += "</main></div>\n</body></html>\n";
  return out;
}

}  // namespace quillory::handlers
