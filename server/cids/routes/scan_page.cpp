/*
 * Builds the /cids page as one HTML string from a saved scan, or a page with instructions when the
 * snapshot pointer is null. render_scan_page walks the stored rows once, keeps the references that
 * pass both the filter and the query, and counts them on the way. It then makes the stat boxes,
 * the list of unlinked CIDs and the filter chip, and sets these pieces into one large template.
 * The boxes show the numbers stored with the scan, while the heading above the table counts what
 * the current filter and query kept. Data is escaped while a piece is built, because the template
 * inserts the pieces unchanged.
 */
#include "server/cids/routes/scan_page.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cids/pages.hpp"

namespace quillory::cid_collection {

namespace {

// These words travel as the f parameter of the box links and of the form's hidden field, so
// changing one changes the page's URLs. All has an empty word: stat_box leaves f out for it, and
// the form sends f empty.
std::string_view filter_word(ScanFilter f) {
  switch (f.value()) {
    case ScanFilter::Linked: return "linked";
    case ScanFilter::Local: return "local";
    case ScanFilter::Unlinked: return "unlinked";
    default: return "";
  }
}

std::string_view chip_label(ScanFilter f) {
  switch (f.value()) {
    case ScanFilter::Linked: return "linked only";
    case ScanFilter::Local: return "block local only";
    case ScanFilter::Unlinked: return "unlinked only";
    default: return "";
  }
}

// Linked and Unlinked divide the references into two halves. Local cuts across both, as a
// reference without a paste may still have its block here.
bool keeps(ScanFilter f, const Ref& r) {
  switch (f.value()) {
    case ScanFilter::Linked: return r.paste_id.has_value();
    case ScanFilter::Local: return r.available;
    case ScanFilter::Unlinked: return !r.paste_id.has_value();
    default: return true;
  }
}

// A view into the stored title, never into a temporary.
std::string_view trimmed(const std::optional<std::string>& t) { return t ? qy::text::trim(*t) : std::string_view(); }

// The needle must be lowercase already; render_scan_page lowers it once instead of once per
// reference. An empty needle would match everything.
bool contains_lower(std::string_view hay, const std::string& needle) {
  return qy::text::to_lower(hay).find(needle) != std::string::npos;
}

// Ready markup, put into the table row without escaping.
const char* const kBlockOk = "<span class=\"ok\">✓ local</span>";
const char* const kBlockMiss = "<span class=\"miss\">✗ missing</span>";

}  // namespace

// label and escaped_base go into the markup as they are, so the label has to be fixed text and the
// base must have been escaped by the caller. Without a target the box is a plain div with no link.
std::string stat_box(std::uint64_t value, std::string_view label, std::optional<ScanFilter> target, ScanFilter current,
                     std::string_view escaped_base, std::string_view query, bool warn) {
  const std::string number = warn ? fmt::format("<b class=\"warn\">{}</b>", value) : fmt::format("<b>{}</b>", value);
  const std::string inner = fmt::format("{}<span>{}</span>", number, label);
  if (!target) return fmt::format("<div>{}</div>", inner);
  std::string link = fmt::format("{}/cids", escaped_base);
  // The first parameter takes the question mark and a later one the ampersand. For the query abc,
  // a Local target gives /cids?f=local&q=abc, and an All target, which has no f, gives
  // /cids?q=abc.
  char sep = '?';
  if (target->value() != ScanFilter::All) {
    link += fmt::format("{}f={}", sep, filter_word(*target));
    sep = '&';
  }
  // A query of blanks adds no q at all. Encoding turns "a b&c" into a%20b%26c, so an ampersand in
  // the query cannot start a new parameter.
  const std::string_view q = qy::text::trim(query);
  if (!q.empty()) link += fmt::format("{}q={}", sep, qy::text::percent_encode(q));
  return fmt::format("<a class=\"{}\" href=\"{}\">{}</a>", *target == current ? "active" : "", link, inner);
}

std::string render_scan_page(const std::string& spool, const ScanSnapshot* snap, std::string_view base,
                             std::string_view query, ScanFilter filter) {
  using qy::text::html_escape;
  const std::string b = html_escape(base);
  // Used for matching only, so " P2 " searches for p2. The search field further down still shows
  // the query as it was typed.
  const std::string needle = qy::text::to_lower(qy::text::trim(query));

  std::string rows;
  std::uint64_t shown = 0, linked = 0, local = 0;
  // Holds views into the CIDs of the snapshot, which outlives the set. Views of the escaped copies
  // made below would dangle after each pass of the loop.
  std::unordered_set<std::string_view> distinct;
  if (snap) {
    for (const auto& row : snap->rows) {
      for (const auto& ref : row.refs) {
        if (!keeps(filter, ref)) continue;
        if (!needle.empty()) {
          // A hit on the row's own paste id keeps each of its references that passed the filter,
          // while the other tests concern this one reference. A missing title is searched as empty
          // text.
          const bool hit = contains_lower(row.paste_id, needle) || contains_lower(ref.cid, needle) ||
                           (ref.paste_id && contains_lower(*ref.paste_id, needle)) ||
                           contains_lower(trimmed(ref.title), needle);
          if (!hit) continue;
        }
        ++shown;
        distinct.insert(ref.cid);
        if (ref.paste_id) ++linked;
        if (ref.available) ++local;
        std::string paste = "<span class=\"miss\">no paste yet</span>";
        if (ref.paste_id) {
          const std::string_view title = trimmed(ref.title);
          // The link text is the trimmed title, or the paste id when the title is missing or
          // blank. Escaping comes last, so " T<1 " is shown as T&lt;1.
          paste = fmt::format("<a href=\"{}/paste/{}\">{}</a>", b, html_escape(*ref.paste_id),
                              html_escape(title.empty() ? std::string_view(*ref.paste_id) : title));
        }
        const std::string cid = html_escape(ref.cid);
        // The paste link carries the base prefix, the CID link starts at /ipfs/ without it. The
        // cell shows a shortened CID and keeps the full one in its title attribute.
        rows += fmt::format(
            "<tr>\n<td><a href=\"{0}/paste/{1}\">{1}</a></td>\n<td class=\"cid\"><a href=\"/ipfs/{2}\" "
            "title=\"{2}\">{3}…</a></td>\n<td>{4}</td>\n<td>{5}</td>\n</tr>",
            b, html_escape(row.paste_id), cid, html_escape(short_cid(ref.cid)), paste,
            ref.available ? kBlockOk : kBlockMiss);
      }
    }
  }
  // An empty table gets a single row that says why. The order of the tests decides the wording: a
  // missing scan comes first, then the query, then the filter. With both a query and the Local
  // filter set, the message is therefore the one about the query.
  if (rows.empty()) {
    std::string_view msg;
    if (!snap) msg = "No scan has run for this spool yet.";
    else if (!needle.empty()) msg = "No reference matched that filter.";
    else switch (filter.value()) {
        case ScanFilter::Linked: msg = "No reference resolves to a paste."; break;
        case ScanFilter::Local: msg = "No referenced CID has its block in the local store."; break;
        case ScanFilter::Unlinked: msg = "Every referenced CID resolves to a paste."; break;
        default: msg = "No paste in this spool references another CID."; break;
      }
    rows = fmt::format("<tr><td colspan=\"4\" class=\"empty\">{}</td></tr>", msg);
  }

  std::string summary, stats, unlinked, rows_path;
  if (snap) {
    const auto& rep = snap->report;
    summary = fmt::format("Scan of <code>{}</code> generated {}. These are the counts from that run, not a live scan.",
                          html_escape(snap->spool), html_escape(snap->generated));
    using F = ScanFilter;
    // These counts come from the stored report and do not change with the filter or the query;
    // only the links carry the query along. Boxes without a matching filter get no target. The box
    // for unreadable rows appears only when there are some, which makes seven or eight boxes.
    stats = fmt::format(
        "<div class=\"stats\">{}{}{}{}{}{}{}{}</div>", stat_box(rep.pastes, "pastes scanned", std::nullopt, filter, b, query, false),
        stat_box(rep.pastes_with_refs, "pastes with CIDs", std::nullopt, filter, b, query, false),
        stat_box(rep.refs, "references", F(F::All), filter, b, query, false),
        stat_box(rep.unique_cids, "unique CIDs", std::nullopt, filter, b, query, false),
        stat_box(rep.linked, "linked to a paste", F(F::Linked), filter, b, query, false),
        stat_box(rep.available, "block local", F(F::Local), filter, b, query, false),
        stat_box(rep.unlinked.size(), "unlinked", F(F::Unlinked), filter, b, query, true),
        rep.unreadable ? stat_box(rep.unreadable, "unreadable rows", std::nullopt, filter, b, query, true) : "");
    // Left out under Linked and Local. The query is matched here against the CIDs alone, not
    // against paste ids or titles. A query for p2 can thus show that paste's unlinked reference in
    // the table while this section says that no unlinked CID matched.
    if (filter.value() == F::All || filter.value() == F::Unlinked) {
      std::string items;
      for (const auto& c : rep.unlinked)
        if (needle.empty() || contains_lower(c, needle)) items += fmt::format("<li><a href=\"/ipfs/{0}\">{0}</a></li>", html_escape(c));
      std::string body;
      // An empty list has two meanings that need different words: the query hid the CIDs, or the
      // scan found none without a paste.
      if (!items.empty()) body = "<ul class=\"cids\">" + items + "</ul>";
      else if (!needle.empty()) body = "<div class=\"empty\">No unlinked CID matched that filter.</div>";
      else body = "<div class=\"empty\">Every referenced CID resolves to a paste.</div>";
      unlinked = "<h2>Unlinked CIDs <span class=\"muted\">(no paste owns these)</span></h2>\n" + body;
    }
    rows_path = snap->rows_path;
  } else {
    // The spool path may hold bytes that are not UTF-8, so they are replaced before it reaches the
    // page. rows_path stays unescaped in both branches and is escaped at each use.
    rows_path = qy::text::utf8_lossy(spool + "/cid-scan.jsonl");
    summary = fmt::format(
        "No scan has run for <code>{0}</code> yet. Run <code>quillory cids scan --spool {0}</code> to write "
        "<code>{1}</code>, then reload this page.",
        html_escape(spool), html_escape(rows_path));
  }
  // The "show all" link goes to the bare page, so it drops the query together with the filter.
  const std::string chip =
      filter.value() == ScanFilter::All
          ? std::string()
          : fmt::format(" · <span class=\"chip\">{}</span> <a href=\"{}/cids\">show all</a>", chip_label(filter), b);

  // Doubled braces print as single ones, which the style rules need. The numbers {0} to {12} are
  // positions in the argument list at the end, so inserting an argument in the middle means
  // renumbering. Arguments 1, 2, 9, 10 and 11 are finished HTML and must not be escaped again,
  // whereas the query and the rows path are escaped in the list itself. The hidden f field keeps
  // the current filter when a new query is submitted.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"UTF-8\">\n"
      "<title>CID references - quillory</title>\n"
      "<style>\n"
      "body {{ background:#000;color:#0f0;font-family:monospace;padding:20px; }}\n"
      "a {{ color:#0ff;text-decoration:none; }}\n"
      "h1 {{ font-size:20px;margin-bottom:5px; }}\n"
      "h2 {{ font-size:15px;color:#0ff;margin:22px 0 8px; }}\n"
      ".summary {{ color:#888;margin-bottom:12px; }}\n"
      ".muted {{ color:#888;font-weight:normal; }}\n"
      ".stats {{ display:flex;flex-wrap:wrap;gap:10px;margin:12px 0; }}\n"
      ".stats div, .stats a {{ border:1px solid #0f0;padding:8px 12px;min-width:110px;display:block;color:inherit; }}\n"
      ".stats a:hover {{ border-color:#0ff; }}\n"
      ".stats a.active {{ border-color:#ff0;background:#111; }}\n"
      ".stats a.active b {{ color:#ff0; }}\n"
      ".stats b {{ display:block;font-size:18px; }}\n"
      ".stats span {{ color:#888;font-size:11px; }}\n"
      ".stats b.warn {{ color:#f55; }}\n"
      ".chip {{ color:#ff0; }}\n"
      "form {{ margin:10px 0 14px; }}\n"
      "input {{ background:#111;color:#0f0;border:1px solid #0f0;padding:6px;width:320px; }}\n"
      "input[type=hidden] {{ display:none; }}\n"
      "button {{ background:#0f0;color:#000;border:none;padding:6px 12px;cursor:pointer; }}\n"
      "table {{ border-collapse:collapse;width:100%;font-size:13px; }}\n"
      "th, td {{ border-bottom:1px solid #333;padding:6px 8px;text-align:left;vertical-align:top; }}\n"
      "th {{ color:#0ff; }}\n"
      ".cid {{ font-size:12px; }}\n"
      ".ok {{ color:#0f0; }} .miss {{ color:#f55; }}\n"
      ".empty {{ color:#888; }}\n"
      ".cids li {{ margin:2px 0;font-size:12px; }}\n"
      "code {{ color:#ff0; }}\n"
      ".foot {{ color:#888;margin-top:24px;font-size:12px; }}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div><a href=\"{0}/\">🏠 Home</a> <a href=\"{0}/browse\">📚 Browse</a> <a href=\"{0}/ipfs\">🧩 IPFS index</a></div>\n"
      "<h1>🔗 CID references</h1>\n"
      "<div class=\"summary\">{1}</div>\n"
      "{2}\n"
      "<form method=\"get\" action=\"{0}/cids\">\n"
      "  <input type=\"hidden\" name=\"f\" value=\"{3}\">\n"
      "  <input type=\"search\" name=\"q\" value=\"{4}\" placeholder=\"filter by paste id, CID or title\">\n"
      "  <button type=\"submit\">Filter</button>\n"
      "  <a href=\"{0}/cids\">Clear</a>\n"
      "</form>\n"
      "<h2>References <span class=\"muted\">({5} shown · {6} distinct CIDs · {7} linked · {8} local)</span>{9}</h2>\n"
      "<table>\n"
      "<thead><tr><th>Paste</th><th>Referenced CID</th><th>Resolves to</th><th>Block</th></tr></thead>\n"
      "<tbody>\n"
      "{10}\n"
      "</tbody>\n"
      "</table>\n"
      "{11}\n"
      "<div class=\"foot\">Rows: <code>{12}</code> · refresh with <code>quillory cids scan</code></div>\n"
      "</body>\n"
      "</html>",
      b, summary, stats, filter_word(filter), html_escape(query), shown, distinct.size(), linked, local, chip, rows,
      unlinked, html_escape(rows_path));
}

}  // namespace quillory::cid_collection
