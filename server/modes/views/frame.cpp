/*
 * Decides which view a paste opens in and builds the HTML frame round it. resolve picks a mode
 * from the query, the keywords or the text itself. view takes a mode, cuts the trailing sheaf
 * section from the text, maps titles to ids for the links, and puts the rendered body between the
 * switch bar and the style block. The line splitter and the escaping shorthand also serve the
 * inline, Markdown and org renderers; the remaining helpers deal with page markers, title lookup
 * and sign-in.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/intake/identity.hpp"
#include "server/model/spool.hpp"
#include "server/modes/sheaf.hpp"
#include "server/modes/views/modes.hpp"

namespace quillory::modes {

namespace {

// The names resolve can return, in the order switch_bar shows them. "plain" is left out on purpose
// of the lookup: it stands for no mode at all.
constexpr std::array<std::string_view, 4> kModes = {"org", "wiki", "notebook", "chat"};

// Compares exactly, so callers trim and lower-case first. The result is a copy and outlives the
// temporary string the argument may point into.
std::optional<std::string> mode_named(std::string_view s) {
  for (auto m : kModes)
    if (s == m) return std::string(m);
  return std::nullopt;
}

// "mode:x" / "mode=x" (at least five characters) naming one of the modes.
std::optional<std::string> mode_assignment(std::string_view t) {
  if (t.size() >= 5 && (t.starts_with("mode:") || t.starts_with("mode="))) return mode_named(qy::text::trim(t.substr(5)));
  return std::nullopt;
}

constexpr std::string_view kStyle =
    "<style>\n"
    ".mode-bar{background:#111;border:1px solid #0f0;padding:6px 10px;margin:8px 0;font-size:13px}\n"
    ".mode-bar a{color:#0ff;text-decoration:none}\n"
    ".mode-bar a.on{color:#000;background:#0ff;padding:1px 6px;border-radius:3px}\n"
    ".mode-view{background:#0b0b0b;border:1px solid #0f0;padding:14px 18px;margin:8px 0;color:#ddd;line-height:1.5}\n"
    ".mode-view h2,.mode-view h3,.mode-view h4,.mode-view h5,.mode-view h6{color:#0f0;margin:14px 0 6px}\n"
    ".mode-view a{color:#0ff}\n"
    ".mode-view code{background:#1a1a1a;padding:1px 4px;border-radius:3px;color:#ff0}\n"
    ".mode-view pre.code{background:#111;border-left:3px solid #0f0;padding:10px;overflow:auto}\n"
    ".mode-view blockquote{border-left:3px solid #ff0;margin:8px 0;padding:4px 10px;color:#bbb}\n"
    ".mode-view table.tbl{border-collapse:collapse;margin:6px 0;display:block;overflow:auto}\n"
    ".mode-view td{border:1px solid #333;padding:3px 8px}\n"
    ".mode-view hr{border:none;border-top:1px solid #333;margin:12px 0}\n"
    ".wikilink{border-bottom:1px dotted #0ff}\n"
    ".m-missing{color:#f66;border-bottom:1px dotted #f66;cursor:help}\n"
    ".wiki-stat{margin-top:10px;color:#888;font-size:12px}\n"
    ".org-todo{background:#ff0;color:#000;padding:0 5px;border-radius:3px;font-size:11px}\n"
    ".org-done{background:#0a0;color:#000;padding:0 5px;border-radius:3px;font-size:11px}\n"
    ".org-prio{color:#f90;font-size:11px}\n"
    ".nb-note{color:#888;font-size:12px;margin-bottom:10px}\n"
    ".nb-cell{border:1px solid #222;border-radius:6px;margin:10px 0;background:#0e0e0e}\n"
    ".nb-cell.prose{padding:2px 12px}\n"
    ".nb-head{padding:6px 10px;background:#141414;color:#888;font-size:12px;border-bottom:1px solid #222}\n"
    ".nb-run{background:#0f0;color:#000;border:none;border-radius:4px;padding:2px 10px;cursor:pointer;font-weight:bold}\n"
    ".nb-run[disabled]{background:#333;color:#888;cursor:not-allowed}\n"
    ".nb-out{padding:0 10px 8px}\n"
    ".nb-out pre{background:#111;padding:8px;margin:6px 0;max-height:320px;overflow:auto;white-space:pre-wrap}\n"
    ".nb-out pre.stderr{color:#f88}\n"
    ".nb-muted{color:#777;font-size:12px}\n"
    ".nb-err{color:#f66}\n"
    ".chat-brief{border-left:3px solid #0ff;padding:4px 10px;margin-bottom:10px}\n"
    ".chat-msg{border-left:3px solid #0f0;padding:4px 10px;margin:8px 0;background:#0e0e0e}\n"
    ".chat-meta{color:#888;font-size:12px}\n"
    ".chat-body{background:transparent;border:none;padding:4px 0;max-height:none;white-space:pre-wrap;color:#ddd}\n"
    ".chat-compose textarea{width:100%;background:#111;color:#ddd;border:1px solid #0f0;padding:8px;font-family:monospace}\n"
    ".chat-compose button{background:#0f0;color:#000;border:none;padding:6px 14px;margin-top:6px;cursor:pointer;font-weight:bold}\n"
    ".chat-compose button[disabled]{background:#333;color:#888}\n"
    ".chat-note{color:#888;font-size:13px}\n"
    "</style>";

// strip_page_markers drops a line only if, once trimmed, it equals one of these; a line with
// further text round the link stays.
constexpr std::string_view kCardLines[] = {"[[qr-forge]]",      "[[lean-ctx]]",       "[[ops-board]]",
                                           "[[yeb-plugins]]",   "[[qr-telemetry]]",   "[[tile-plugins]]"};

}  // namespace

// Splits at '\n' and drops one '\r' before it. There is always at least one line: "" gives one
// empty line and "a\n" gives "a" and "". The views point into the argument, which must outlive
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string e(std::string_view s) { return qy::text::html_escape(s); }

std::string base_path() { return core::base_path(); }

std::string spool() { return handlers::spool_dir(); }

// Cuts from the last section opening to the end of the text, along with the white space before it.
// Only that last opening is looked at: if it stands in the middle of a line, the text comes back
// whole. The result is a view into the argument.
std::string_view without_sheaf(std::string_view text) {
  std::size_t at = text.rfind(sheaf::kSectionOpening);
  if (at == std::string_view::npos) return text;
  // Only a section that starts its own line is the intake's.
  if (at != 0 && text[at - 1] != '\n') return text;
  return qy::text::trim_end(text.substr(0, at));
}

// Asks the sources from the most to the least explicit: the query, the keywords, the first eight
// lines, then the shape of the content. nullopt means the plain view. "chat" is never inferred
// from the shape; it has to be named.
std::optional<std::string> resolve(std::optional<std::string_view> query, const std::vector<std::string>& keywords,
                                   std::string_view content) {
  if (query) {
    std::string_view q = qy::text::trim(*query);
    // A query that is not blank settles the matter even if it names no mode. So "?mode=plain"
    // yields nullopt here and overrides a "mode:wiki" keyword, while "?mode=" falls through to the
    // keywords.
    if (!q.empty()) return mode_named(qy::text::ascii_lower(q));
  }
  for (const auto& k : keywords) {
    std::string t = qy::text::ascii_lower(qy::text::trim(k));
    if (auto m = mode_assignment(t)) return m;
  }
  auto lines = lines_of(content);
  for (std::size_t i = 0; i < lines.size() && i < 8; ++i) {
    std::string t = qy::text::ascii_lower(qy::text::trim(lines[i]));
    // "#+mode:" is seven characters long. An unknown name after it does not end the search; the
    // next line is tried.
    if (t.size() >= 7 && t.starts_with("#+mode:")) {
      if (auto m = mode_named(qy::text::trim(std::string_view(t).substr(7)))) return m;
    } else if (auto m = mode_assignment(t)) {
      return m;
    }
  }
  // Cell markers are looked for in the whole text, and before the org test, so a notebook that
  // opens with "#+" is still a notebook.
  for (auto line : lines)
    if (is_cell_marker(line)) return "notebook";
  if (qy::text::trim_start(content).starts_with("#+")) return "org";
  // Lines with "* " in the first column may be org headings or Markdown bullets. Two of them are
  // therefore not enough; one of the org markers must also occur somewhere in the text.
  std::size_t stars = 0;
  for (auto line : lines)
    if (line.starts_with("* ")) ++stars;
  if (stars >= 2)
    for (std::string_view marker : {":PROPERTIES:", "SCHEDULED:", "DEADLINE:", "* TODO ", "* DONE "})
      if (content.find(marker) != std::string_view::npos) return "org";
  if (content.find("[[") != std::string_view::npos) {
    if (content.find("]]") != std::string_view::npos) return "wiki";
    return std::nullopt;
  }
  return std::nullopt;
}

// With no mode set, "plain" carries the "on" class; otherwise the link whose name equals the mode
// does.
std::string switch_bar(std::string_view id, std::string_view base, const std::optional<std::string>& mode) {
  std::string hid = e(id), hbase = e(base);
  std::string out = fmt::format("<div class=\"mode-bar\">view: <a href=\"{}/paste/{}?mode=plain\"{}>plain</a>", hbase, hid,
                                mode ? "" : " class=\"on\"");
  for (auto m : kModes)
    out += fmt::format(" \u00B7 <a href=\"{}/paste/{}?mode={}\"{}>{}</a>", hbase, hid, m, mode && *mode == m ? " class=\"on\"" : "",
                       m);
  out += "</div>";
  return out;
}

// Keys are trimmed and lower-cased, as page_link lower-cases its target before the lookup. When
// titles repeat, the last entry in the index wins; blank titles get no key.
TitleMap title_map(const Index& index) {
  TitleMap map;
  for (const model::PasteIndex* r : index) {
    std::string_view t = qy::text::trim(r->title);
    if (t.empty()) continue;
    map[qy::text::ascii_lower(t)] = r->id;
  }
  return map;
}

// A mode outside the four leaves the body empty but still yields the bar and the styles. The
// title, the sign-in state and the agent matter only to the modes that are handed them.
std::string view(std::string_view mode, std::string_view id, std::string_view title, std::string_view content,
                 const Index& index, bool signed_in, const std::optional<std::string>& agent) {
  std::string base = base_path();
  TitleMap titles = title_map(index);
  std::string bar = switch_bar(id, base, std::string(mode));
  std::string_view text = without_sheaf(content);
  std::string body;
  // The notebook and chat scripts post to "{base}/api/…"; they read the base
  // from here.
  std::string base_script = "<script>window.__pastebinBase=" + qy::text::js_string(base) + ";</script>";
  // The base script goes in front, so the variable is set by the time a script in the body runs.
  if (mode == "notebook") body = base_script + notebook_body(id, text, titles, base, signed_in);
  else if (mode == "chat") body = base_script + chat_body(id, title, text, index, base, signed_in, agent);
  else if (mode == "org") body = org_body(text, titles, base);
  else if (mode == "wiki") body = wiki_body(text, titles, base);
  // The bar and the body are HTML already and must not be escaped again; only the mode name is.
  return fmt::format("{}<div class=\"mode-view mode-{}\">{}</div>{}", bar, e(mode), body, kStyle);
}

// Drops "@actions" with its items, "@gallery" lines and the card lines. Kept lines are copied
// untrimmed and joined with '\n', so CRLF endings become LF.
std::string strip_page_markers(std::string_view content) {
  std::string out;
  // A flag rather than a test for empty output: if the first kept line is blank, the newline after
  // it must still be written.
  bool in_actions = false, first = true;
  for (std::string_view line : lines_of(content)) {
    std::string_view t = qy::text::trim(line);
    if (t == "@actions") {
      in_actions = true;
      continue;
    }
    if (in_actions) {
      if (t.starts_with("- ")) continue;
      // The first line that is not an item ends the block and then goes through the tests below
      // like any other line.
      in_actions = false;
    }
    if (t.starts_with("@gallery")) continue;
    if (std::find(std::begin(kCardLines), std::end(kCardLines), t) != std::end(kCardLines)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// Collects what strip_page_markers removes: the text of the "- " items directly under "@actions".
// Any other line, even a blank one, ends the block, so "@actions", "- Run", "", "- Stop" gives
// only "Run". A later "@actions" adds to the same list.
std::vector<std::string> action_items(std::string_view content) {
  std::vector<std::string> out;
  bool in_actions = false;
  for (std::string_view line : lines_of(content)) {
    std::string_view t = qy::text::trim(line);
    if (t == "@actions") {
      in_actions = true;
      continue;
    }
    if (in_actions && t.size() >= 2 && t.starts_with("- ") && !qy::text::trim(t.substr(2)).empty()) {
      out.emplace_back(qy::text::trim(t.substr(2)));
      continue;
    }
    in_actions = false;
  }
  return out;
}

qy::http::Response login_refusal() {
  std::string body = "{\"error\":\"login required\",\"login\":";
  // Quoted by the JSON writer, since the base path comes from settings and may hold characters
  // that need escaping.
  qy::json::append_quoted(body, base_path() + "/login");
  body += "}";
  return qy::http::Response::json(401, std::move(body));
}

// Gives the signed-in agent, or a finished 401 response that the caller can return as it is.
std::expected<std::string, qy::http::Response> gate(const qy::http::Request& req, accounts::Sessions& sessions) {
  if (auto agent = handlers::current_agent(req, sessions)) return *agent;
  return std::unexpected(login_refusal());
}

// Reads the whole index on each call and returns the id of the first entry whose title is exactly
// equal. Unlike title_map, it respects letter case and neither trims nor prefers later entries. An
// unreadable index gives nullopt.
std::optional<std::string> find_id_by_title(const std::string& spool, std::string_view title) {
  auto text = qy::fs::read_file(std::filesystem::path(spool) / "index.jsonl");
  if (!text) return std::nullopt;
  for (std::string_view line : lines_of(*text)) {
    if (qy::text::trim(line).empty()) continue;
    auto v = qy::json::parse(line);
    // Each line is parsed by itself, so one broken line costs only its own entry.
    if (!v || !v->is_object()) continue;
    auto t = v->find("title");
    if (t == v->end() || !t->is_string() || t->get_ref<const std::string&>() != title) continue;
    auto id = v->find("id");
    if (id != v->end() && id->is_string()) return id->get<std::string>();
    // A matching title without a string id ends the search; later entries with the same title are
    // not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillory::modes
