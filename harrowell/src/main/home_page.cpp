// GET "/": the home tile (counts, the control forms, the tool table, the
// output frame, the index table) followed by the output pane; the warming
// page while the first scan runs, one red line when the index failed.
#include <array>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/src/meta/store.hpp"
#include "lib/http/outbound.hpp"

namespace harrowell::assets {
// Renders the home page and answers both of its methods. root() and root_refresh() meet in
// root_answer(), which gets a snapshot and chooses between the full page, the warming page and an
// error line. page() counts over the whole index, filters the entries, builds the tool and index
// rows as markup and pours them into the embedded template, with the output pane after it. The row
// builders take a base that is already escaped, while the store lookups need the raw key.
std::string_view home();
std::string_view warming();
}  // namespace harrowell::assets

namespace harrowell {

namespace {

// The order here is the order of the choices in the status list. A state left out could not be
// picked in the form, though filter() would still accept it from the query.
constexpr std::array<LedgerState, 7> kStates = {
    LedgerState::onboarded,   LedgerState::untracked, LedgerState::off_layout,    LedgerState::no_checkout,
    LedgerState::missing,     LedgerState::mirror_only, LedgerState::mirror_missing};

// filter() raises the status to capitals before comparing, so "?status=missing" works; this lets
// the form mark the same choice as selected.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// base and target go into the markup as given, so the caller must pass them already escaped. The
// texts of the tools are escaped here.
std::string tool_rows(const std::vector<Tool>& tools, const std::string& base, const std::string& target,
                      const App& app) {
  if (tools.empty())
    return "<tr><td colspan=\"3\" style=\"color:#f66\">no onboard* script under " +
           html_escape(app.tools.string()) + "</td></tr>";
  std::string out;
  for (const Tool& t : tools) {
    out += "<tr style=\"border-top:1px solid #333;vertical-align:top\"><td><code style=\"color:#0ff\">";
    out += html_escape(t.name);
    out += "</code></td><td>";
    out += html_escape(t.description);
    out += "</td><td>";
    bool first = true;
    // The break is put before each flag but the first, so the cell neither starts nor ends with an
    // empty line.
    for (const auto& [flag, help] : t.flags) {
      if (!first) out += "<br>";
      first = false;
      out += "<code style=\"color:#8ab4f8\">" + html_escape(flag) + "</code>";
      if (!help.empty()) out += " <span style=\"color:#777\">" + html_escape(help) + "</span>";
    }
    // The answer opens in the frame or window named by target. A browser sends "approve" only when
    // the box is ticked, so an unticked form posts the action alone.
    out += "</td><td><form method=\"POST\" action=\"" + base + "/run\" target=\"" + target +
           "\" style=\"display:inline;margin:0\"><input type=\"hidden\" name=\"action\" value=\"";
    // The "tool:" mark sets a script apart from the plain actions of the index rows: a tool named
    // "onboard-x" posts "tool:onboard-x", a row button just "onboard".
    out += html_escape("tool:" + t.name);
    out += "\"><label><input type=\"checkbox\" name=\"approve\" value=\"true\"> approve</label> "
           "<button type=\"submit\" style=\"background:#4af;color:#000;border:0;border-radius:4px;padding:2px 8px\">"
           "\xE2\x96\xB6 Run</button></form></td></tr>";
  }
  return out;
}

void index_row(std::string& out, const App& app, const Entry& e, const std::string& base) {
  // Three forms of one name: key is raw for the store lookups, k is escaped for text and
  // attributes, and r is URL-encoded and then escaped for links.
  const std::string key = e.key();
  const std::string k = html_escape(key);
  const std::string r = base + "/repo?name=" + html_escape(url_encode(key));
  out += "<tr style=\"border-top:1px solid #2a2a40;vertical-align:top\"><td style=\"white-space:nowrap;font-size:11px;color:";
  out += state_colour(e.status);
  out += "\">\xE2\x97\x8F " + html_escape(e.status) + "</td><td><a href=\"" + html_escape(e.url) +
         "\" style=\"color:#4af\">" + k + "</a>";
  // A path that is set but empty counts as none; both the path line and the action buttons hang on
  // this.
  const bool has_path = e.path && !e.path->empty();
  if (has_path)
    out += "<div style=\"color:#888;font-size:11px;word-break:break-all\">" + html_escape(*e.path) + "</div>";
  out += "</td><td style=\"font-size:11px;color:#999;white-space:nowrap\">";
  // A store that is absent and a store without a record look alike from here on.
  std::optional<meta::Meta> m = app.meta ? app.meta->get(key) : std::nullopt;
  if (m) {
    out += "<a href=\"" + r + "\" style=\"color:#999\">" + html_escape(m->summary()) + "</a>";
    if (m->readme) out += " <a href=\"" + r + "\" style=\"color:#4af\">\xF0\x9F\x93\x84</a>";
    // Stars are looked up only inside the branch with git metadata, so an entry without it shows
    // the ellipsis link even when the GitHub store knows the repository.
    std::optional<github::Gh> g = app.github ? app.github->get(key) : std::nullopt;
    if (g) out += " <span style=\"color:#cc0\" title=\"GitHub stars\">\xE2\xAD\x90" + html_escape(g->stars_human()) + "</span>";
  } else {
    out += "<a href=\"" + r + "\" style=\"color:#555\">\xE2\x80\xA6</a>";
  }
  out += "</td><td style=\"text-align:right;white-space:nowrap\">";
  // Check, dry run and onboard are offered only for an entry with a local path; other rows keep
  // the cell empty.
  if (has_path) {
    const std::string attrs = " target=\"_blank\" data-repo=\"" + k + "\" style=\"display:inline;margin:0\"";
    const std::string repo_field = "<input type=\"hidden\" name=\"repo\" value=\"" + k + "\">";
    // Check is a GET with its own route. The other two are POSTs to "/run", told apart by the
    // hidden action field.
    out += "<form method=\"GET\" action=\"" + base + "/check\" data-action=\"check\"" + attrs + ">" + repo_field +
           "<button type=\"submit\" title=\"check this repo \xE2\x80\x94 answer opens in a new tab\" "
           "style=\"background:#2b3138;color:#ddd;border:1px solid #333;border-radius:4px\">\xF0\x9F\x94\x8D Check</button></form> ";
    out += "<form method=\"POST\" action=\"" + base + "/run\" data-action=\"dry-run\"" + attrs +
           "><input type=\"hidden\" name=\"action\" value=\"dry-run\">" + repo_field +
           "<button type=\"submit\" title=\"dry-run onboard-recent-repos.sh for this repo \xE2\x80\x94 answer opens in a new tab\" "
           "style=\"background:#ffcc00;color:#000;border:0;border-radius:4px\">\xF0\x9F\xA7\xAA Dry run</button></form> ";
    out += "<form method=\"POST\" action=\"" + base + "/run\" data-action=\"onboard\"" + attrs +
           "><input type=\"hidden\" name=\"action\" value=\"onboard\">" + repo_field +
           "<button type=\"submit\" title=\"onboard this repo \xE2\x80\x94 answer opens in a new tab\" "
           "style=\"background:#ff6600;color:#fff;border:0;border-radius:4px\">\xF0\x9F\x93\xA5 Onboard</button></form>";
  }
  out += "</td></tr>";
}

}  // namespace

// index and tools should come from one snapshot, and index has to live through the call, since the
// filtered rows are pointers into it.
std::string page(const App& app, const Index& index, const std::vector<Tool>& tools, std::string_view prefix,
                 std::string_view q, std::string_view status, std::uint64_t limit, bool mirrors) {
  std::string_view p = prefix;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Two forms of the prefix are kept: base is escaped for markup, p stays raw for the output pane.
  const std::string base = html_escape(p);
  const std::uint64_t total = index.entries.size();
  std::uint64_t onboarded = 0, mirror_only = 0;
  // Counted over the whole index, so the headline figures do not change with the filter. Both
  // mirror states go into mirror_only.
  for (const auto& e : index.entries) {
    if (e.status == label(LedgerState::onboarded)) ++onboarded;
    if (e.status == label(LedgerState::mirror_only) || e.status == label(LedgerState::mirror_missing)) ++mirror_only;
  }
  // The time in the name gives pages rendered in different seconds their own output target. The
  // template and the tool forms must receive this same string.
  const std::string target = "onboard-out-" + std::to_string(unix_now());
  std::string options;
  for (LedgerState s : kStates) {
    const std::string l(label(s));
    options += "<option value=\"" + l + "\"";
    if (same_ignoring_case(status, l)) options += " selected";
    options += ">" + l + "</option>";
  }
  const auto shown = filter(index.entries, q, status, limit, mirrors);
  std::string rows;
  // Room for about 1400 bytes a row, so 100 rows reserve 140000 at once instead of growing step by
  // step. It is only a hint; longer rows still fit.
  rows.reserve(shown.size() * 1400);
  for (const Entry* e : shown) index_row(rows, app, *e, base);
  // A ledger error takes the place of the filter message, so an unreadable ledger is not mistaken
  // for a search without hits.
  if (shown.empty())
    rows = "<tr><td colspan=\"3\" style=\"color:#f66\">" +
           (index.ledger_error ? html_escape(*index.ledger_error) : std::string("no row matches this filter")) +
           "</td></tr>";
  const std::uint64_t known = app.meta ? app.meta->known() : 0;
  // fill() does not escape, so texts such as q and the ledger path are escaped here, while rows
  // and options arrive as finished markup. The note about the background pass stands while the
  // metadata store knows fewer repositories than the index lists.
  std::string tile = fill(
      assets::home(),
      {{"total", std::to_string(total)},
       {"rows", std::to_string(index.rows)},
       {"onboarded", std::to_string(onboarded)},
       {"to_fix", std::to_string(total - onboarded)},
       {"mirrors_only", std::to_string(mirror_only)},
       {"scripts", std::to_string(tools.size())},
       {"base", base},
       {"target", target},
       {"q", html_escape(q)},
       {"status_options", std::move(options)},
       {"limit", std::to_string(limit)},
       {"mirrors_checked", mirrors ? " checked" : ""},
       {"tool_rows", tool_rows(tools, base, target, app)},
       {"ledger", html_escape(app.master_list.string())},
       {"shown", std::to_string(shown.size())},
       {"known", std::to_string(known)},
       {"note", known < total ? " (a background pass is reading git and READMEs)" : ""},
       {"stars", std::to_string(app.github ? app.github->known() : 0)},
       {"dropped", std::to_string(app.github ? app.github->missing_count() : 0)},
       {"index_rows", std::move(rows)}});
  // Gets the raw prefix, not base: the pane writes it as a script literal, where HTML entities
  // would not be decoded.
  tile += log_pane(p);
  return tile;
}

namespace {

qy::http::Response root_answer(const AppPtr& app, const Input& in, bool refresh) {
  const std::string prefix = prefix_of(*app, in.headers());
  std::expected<SnapshotPtr, std::string> snap;
  if (refresh) {
    // A refresh scans the ledger here: off the request pool while it runs.
    qy::http::OutboundWait wait;
    // The wait object ends with this block, so it covers the scan but not the rendering below.
    snap = snapshot(app, true);
  } else {
    snap = snapshot(app, false);
  }
  std::string body;
  if (snap) {
    // Without a limit in the query the page asks for 100 rows; a limit of 0 reaches filter() as no
    // limit.
    body = page(*app, (*snap)->index, (*snap)->tools, prefix, query_text(in.query, "q"),
                query_text(in.query, "status"), limit_of(in.query, 100), wants_mirrors(in.query));
  } else if (snap.error().starts_with("warming")) {
    // The start of the error text is what separates warming from failure, so rewording that
    // message in snapshot() would send visitors to the red line instead.
    std::string_view p = prefix;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    body = fill(assets::warming(), {{"error", html_escape(snap.error())}, {"base", html_escape(p)}});
  } else {
    body = "<div style=\"font-family:ui-monospace,Menlo,Consolas,monospace;color:#f66\">\xF0\x9F\x93\xA6 onboard: index "
           "unavailable \xE2\x80\x94 " +
           html_escape(snap.error()) + "</div>";
  }
  return tile_response(in.headers(), "onboard", std::move(body));
}

}  // namespace

// A GET reads, whatever its query says: a rescan is no answer to an image
// tag on some other page.
qy::http::Response root(const AppPtr& app, const Input& in) { return root_answer(app, in, false); }

qy::http::Response root_refresh(const AppPtr& app, const Input& in) {
  // Comes before the scan, so a refused request costs no rescan and changes nothing.
  if (auto no = refuse_cross_site(*app, in.request)) return *no;
  return root_answer(app, in, true);
}

}  // namespace harrowell
