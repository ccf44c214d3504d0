/*
 * Turns the GitHub and IPFS links of a paste into an HTML card with buttons for approving a build
 * and fetching IPFS trees. execute() extracts the links and renders them without a queue item;
 * render_tiles() can also take one, in the form item_of() produces, and then shows its state and
 * last run at once. After that the card's script takes over, calling the priority and archive
 * endpoints under the base path and writing the answers into the page. Markup and script meet only
 * through element ids built from the paste id and, for archives, the link's position, so both
 * sides must change together.
 */
#include "server/cards_data/links_card.hpp"

#include <fmt/core.h>

#include "lib/json/record.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::links {

namespace {

using cards::attr_js;
using cards::card_escape;

constexpr std::string_view kDescription =
    "GitHub/IPFS links tile — show the code links and the build approval state";
// Prefix of both the link target and the clone address; a repo name is appended to it directly, so
// the trailing slash is needed.
constexpr std::string_view kGithub = "https://github.com/";
constexpr std::string_view kSmall = "color:#888;font-size:11px";
constexpr std::string_view kBox = "background:#11161d;border:1px solid #2a3442;border-radius:6px;padding:8px;margin:6px 0";

// Sums up the last run in one line of finished HTML, which the caller must not escape again.
// Recipe "make", no command, exit code 0 and 2500 ms give "make · exit 0 · 2s": the integer
// division drops the part second.
std::string run_line(const Run& run) {
  std::vector<std::string> parts;
  for (const std::string* s : {&run.recipe, &run.command}) {
    std::string t(qy::text::trim(*s));
    if (!t.empty()) parts.push_back(std::move(t));
  }
  // Blank parts were left out above, so the separator never stands alone. The run's source is the
  // fallback when recipe and command are both blank, and a fixed text when that is blank too.
  std::string head = qy::text::join(parts, " \u00B7 ");
  if (head.empty()) head = std::string(qy::text::trim(run.source));
  if (head.empty()) head = "no recipe";
  // A missing exit code shows as a dash, which keeps it apart from a real 0.
  std::string code = run.exit_code ? std::to_string(*run.exit_code) : "\u2014";
  std::string message = run.message ? " \u00B7 " + card_escape(*run.message) : "";
  return fmt::format("{} \u00B7 exit {} \u00B7 {}s{}", card_escape(head), code, run.duration_ms / 1000, message);
}

// Defined once per page; every value from an answer is set as text.
constexpr std::string_view kScript = R"JS(<script>
if (!window.linkTile) {
  window.linkTile = function (paste, bp, decision) {
    var st = document.getElementById('links-state-' + paste);
    var log = document.getElementById('links-log-' + paste);
    if (!st) return;
    st.style.color = '';
    st.textContent = decision ? 'recording ' + decision + '\u2026' : 'reading\u2026';
    var url = bp + '/api/priority/' + encodeURIComponent(paste) + (decision ? '/decide' : '');
    var opts = decision ? {method: 'POST', headers: {'Content-Type': 'application/json'},
                           body: JSON.stringify({decision: decision, reviewer: 'paste', note: ''})} : {};
    fetch(url, opts).then(function (r) {
      return r.text().then(function (t) {
        var j = null;
        try { j = JSON.parse(t); } catch (e) {}
        if (!r.ok) throw new Error(j && j.error ? j.error : t.trim().slice(0, 300));
        if (j === null || typeof j !== 'object') throw new Error(t.trim().slice(0, 300));
        if (j.error) throw new Error(j.error);
        var s = String(j.state || 'pending');
        st.textContent = s;
        st.className = s;
        st.style.color = (s === 'failed' || s === 'rejected') ? '#f55' : s === 'passed' ? '#5f5' : '#fc5';
        var run = j.last_run;
        if (run && log) {
          var parts = [run.recipe, run.command].filter(function (x) { return x; });
          var head = parts.length ? parts.join(' \u00B7 ') : (run.source || 'no recipe');
          head += (run.exit_code === null || run.exit_code === undefined) ? ' \u00B7 exit \u2014' : ' \u00B7 exit ' + run.exit_code;
          if (run.state) head += ' \u00B7 ' + run.state;
          head += ' \u00B7 ' + Math.round((run.duration_ms || 0) / 1000) + 's';
          if (run.message) head += '\n' + run.message;
          log.textContent = run.log ? head + '\n\n' + run.log : run.message ? head : head + '\n\n(no output)';
          log.style.display = 'block';
        }
      });
    }).catch(function (e) {
      st.textContent = '\u274C ' + (e && e.message !== undefined ? e.message : e);
      st.style.color = '#f55';
    });
  };
  window.linkLog = function (paste) {
    var log = document.getElementById('links-log-' + paste);
    if (log) log.style.display = log.style.display === 'none' ? 'block' : 'none';
  };
  window.linkLogCopy = function (paste) {
    var log = document.getElementById('links-log-' + paste);
    var btn = document.getElementById('links-copy-' + paste);
    if (!log || !btn) return;
    log.style.display = 'block';
    var text = log.textContent;
    var old = btn.textContent;
    function label(t) { btn.textContent = t; setTimeout(function () { btn.textContent = old; }, 1500); }
    if (!text) { label('no log yet'); return; }
    function fallback() {
      var ta = document.createElement('textarea');
      ta.value = text;
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (e) {}
      document.body.removeChild(ta);
      label(ok ? '\u2713 Copied' : '\u2717 copy failed');
    }
    if (navigator.clipboard && navigator.clipboard.writeText)
      navigator.clipboard.writeText(text).then(function () { label('\u2713 Copied'); }, fallback);
    else fallback();
  };
  var archNote = function (key, text, colour) {
    var n = document.getElementById('arch-note-' + key);
    if (!n) return;
    n.style.display = 'block';
    n.style.color = colour || '#ccc';
    n.textContent = text;
  };
  var archFail = function (key, r) {
    return r.text().then(function (t) {
      var j = null;
      try { j = JSON.parse(t); } catch (e) {}
      throw new Error(j && j.error ? j.error : (t.trim().slice(0, 400) || 'HTTP ' + r.status));
    });
  };
  window.ipfsArchive = function (bp, cid, key) {
    archNote(key, 'assembling ' + cid + ' \u2014 fetching every block\u2026');
    fetch(bp + '/api/ipfs/archive/' + encodeURIComponent(cid)).then(function (r) {
      if (!r.ok) return archFail(key, r);
      var files = r.headers.get('X-Archive-Files'), bytes = r.headers.get('X-Archive-Bytes');
      return r.blob().then(function (blob) {
        var href = URL.createObjectURL(blob);
        var a = document.createElement('a');
        a.href = href;
        a.download = cid + '.tar';
        a.style.display = 'none';
        document.body.appendChild(a);
        a.click();
        document.body.removeChild(a);
        setTimeout(function () { URL.revokeObjectURL(href); }, 60000);
        archNote(key, '\u2713 ' + files + ' files \u00B7 ' + bytes + ' bytes \u2014 saved as ' + cid + '.tar', '#5f5');
      });
    }).catch(function (e) { archNote(key, '\u274C ' + (e && e.message !== undefined ? e.message : e), '#f55'); });
  };
  window.ipfsArchiveInfo = function (bp, cid, key) {
    archNote(key, 'reading the root block\u2026');
    fetch(bp + '/api/ipfs/archive/' + encodeURIComponent(cid) + '?manifest=1').then(function (r) {
      if (!r.ok) return archFail(key, r);
      return r.json().then(function (j) {
        if (j.error) throw new Error(j.error);
        var entries = j.entries || [];
        var lines = [j.kind + ' \u00B7 ' + j.bytes + ' bytes \u00B7 ' + entries.length + ' entries'];
        entries.slice(0, 20).forEach(function (e) { lines.push('  ' + e.name + '  ' + e.bytes + ' B'); });
        if (entries.length > 20) lines.push('  \u2026 ' + (entries.length - 20) + ' more');
        archNote(key, lines.join('\n'));
      });
    }).catch(function (e) { archNote(key, '\u274C ' + (e && e.message !== undefined ? e.message : e), '#f55'); });
  };
}
</script>)JS";

// Inserts all three arguments as they are, so callers must pass a handler already escaped for a
// double-quoted attribute. A non-empty extra has to begin with a space, since it follows the type
// attribute directly.
std::string button(std::string_view label, std::string_view onclick, std::string_view extra = "") {
  return fmt::format(
      "<button type=\"button\"{} onclick=\"{}\" style=\"background:#1f2a36;color:#eee;border:1px solid #3a4a5c;"
      "border-radius:4px;padding:4px 10px;cursor:pointer;margin-right:6px\">{}</button>",
      extra, onclick, label);
}

}  // namespace

// Copies the parts of a queue item that the card shows. No item stays no item, and an item without
// a run keeps its state with an empty last_run; render_tiles() shows these two cases differently.
std::optional<Item> item_of(const std::optional<tile_mount::LaunchItem>& item) {
  if (!item) return std::nullopt;
  Item out{item->state, std::nullopt};
  if (item->last_run) {
    const auto& r = *item->last_run;
    // Run is filled by position, and several of its neighbouring fields are text, so reordering
    // them in the struct could swap values here without a compile error.
    out.last_run = Run{r.source, r.recipe, r.command, r.log, r.message, r.exit_code, r.duration_ms};
  }
  return out;
}

// Extraction works on what card_text_of() makes of the paste, not on the raw text. The stop
// callback is handed on to the extractor unchanged.
priority::Links links_for(std::string_view text, const std::function<bool()>& stop) {
  return priority::extract(cards::card_text_of(text), stop);
}

// Decides whether the card offers approval and what execute() reports as is_links. One GitHub or
// tile link is enough; IPFS links count only if at least one has a kind other than "block", so a
// paste with nothing but block CIDs gives false.
bool buildable(const priority::Links& links) {
  if (!links.github.empty() || !links.tiles.empty()) return true;
  for (const auto& i : links.ipfs)
    if (i.kind != "block") return true;
  return false;
}

std::string render_tiles(std::string_view id_in, std::string_view base_path, const priority::Links& links,
                         const std::optional<Item>& item) {
  // Without links there is no card at all, not an empty frame, so callers can insert the result
  // unconditionally.
  if (links.empty()) return "";
  const std::string base_raw = cards::trim_slashes(base_path);
  // Two escapes are kept apart: card_escape() for text and plain attributes, attr_js() for string
  // literals inside onclick. Both start from the raw values, because feeding one the other's
  // output would escape twice and the ids would no longer match.
  const std::string id = card_escape(id_in), base = card_escape(base_raw);
  // Literals of the inline handlers, in the attribute's own escape.
  const std::string hid = attr_js(id_in), hbase = attr_js(base_raw);
  const bool can_build = buildable(links);
  std::string html = fmt::format(
      "<div class=\"links-tile\" style=\"background:#0d1117;border:1px solid #30363d;border-radius:8px;padding:12px;"
      "margin:10px 0;font-family:monospace;color:#ddd\">\n"
      "<h3 style=\"margin:0 0 8px;color:#58a6ff\">\U0001F6A6 Code links \u00B7 priority build queue</h3>\n");

  if (!links.github.empty()) {
    html += fmt::format("<div style=\"{}\"><b>GitHub</b>\n", kBox);
    for (const auto& g : links.github) {
      // An empty reference is treated like a missing one, so the label never ends in "()". Repo
      // "a/b" with reference "main" reads "a/b (main)", while the link and the clone address use
      // the repo alone.
      std::string label = g.reference && !g.reference->empty() ? g.repo + " (" + *g.reference + ")" : g.repo;
      const std::string repo = card_escape(g.repo);
      html += fmt::format(
          "<div><a href=\"{gh}{repo}\" target=\"_blank\" rel=\"noopener\" style=\"color:#58a6ff\">\U0001F419 {label}</a>"
          "<span style=\"{small}\"> \u00B7 {kind} \u00B7 clone <code>{gh}{repo}.git</code></span></div>\n",
          fmt::arg("gh", kGithub), fmt::arg("repo", repo), fmt::arg("label", card_escape(label)),
          fmt::arg("small", kSmall), fmt::arg("kind", card_escape(g.kind)));
    }
    html += "</div>\n";
  }
  if (!links.ipfs.empty()) {
    html += fmt::format("<div style=\"{}\"><b>IPFS</b>\n", kBox);
    for (const auto& i : links.ipfs)
      html += fmt::format(
          "<div><a href=\"{base}/ipfs/{cid}\" style=\"color:#58a6ff\">\U0001F9E9 {cid}</a>"
          "<span style=\"{small}\"> \u00B7 {kind}</span></div>\n",
          fmt::arg("base", base), fmt::arg("cid", card_escape(i.cid)), fmt::arg("small", kSmall),
          fmt::arg("kind", card_escape(i.kind)));
    html += "</div>\n";
    html += fmt::format(
        "<div style=\"{}\"><b>\U0001F4E6 IPFS archive</b>\n<div style=\"{}\">the whole tree as one .tar \u2014 read "
        "block by block from this node, each block verified against its CID, so a directory link can be built "
        "instead of only browsed</div>\n",
        kBox, kSmall);
    // Runs by index because the position becomes part of the key: for paste "p1" the second link
    // gets "p1-1". The note ids therefore stay distinct even if the same CID is listed twice.
    for (std::size_t n = 0; n < links.ipfs.size(); ++n) {
      const std::string key_raw = std::string(id_in) + "-" + std::to_string(n);
      const std::string& cid = links.ipfs[n].cid;
      // The order must match the script's ipfsArchive and ipfsArchiveInfo, which both take base
      // path, CID and key.
      const std::string args = fmt::format("'{}','{}','{}'", hbase, attr_js(cid), attr_js(key_raw));
      // The key appears twice, as a script literal in the handlers and as the note's id. Once the
      // browser has undone each escape both are the same string, which is how archNote finds the
      // element; if it finds none, it returns without showing anything.
      html += fmt::format("<div style=\"margin:4px 0\"><code>{}</code> {}{}<div id=\"arch-note-{}\" "
                          "style=\"display:none;white-space:pre-wrap;font-size:12px\"></div></div>\n",
                          card_escape(cid), button("\u2B07 Build .tar", "ipfsArchive(" + args + ")"),
                          button("\u2139 Contents", "ipfsArchiveInfo(" + args + ")"), card_escape(key_raw));
    }
    html += "</div>\n";
  }

  // Links beyond those listed are only counted, with the plural set to fit: 1 gives "1 more link",
  // 3 gives "3 more links".
  if (links.more > 0)
    html += fmt::format("<div style=\"{}\">\u2026 and {} more link{} in the paste, not listed here</div>\n", kSmall,
                        links.more, links.more == 1 ? "" : "s");

  std::string cls, state, run, log;
  if (item) {
    // The state serves as both class and text, and linkTile later overwrites both in the same way.
    // Without an item they differ: the class is "pending", while the text tells whether there is
    // anything to queue.
    cls = state = card_escape(item->state);
    if (item->last_run) {
      run = run_line(*item->last_run);
      // The log is optional. When there is none the block below stays empty, and the Copy button
      // answers "no log yet".
      if (item->last_run->log) log = card_escape(*item->last_run->log);
    }
  } else {
    cls = "pending";
    state = can_build ? "not queued" : "nothing to build";
  }
  // linkTile looks up this span first and gives up if it is missing, so the approval and State
  // buttons depend on its id.
  html += fmt::format("<div>priority <b>{}</b> \u00B7 state <span id=\"links-state-{}\" class=\"{}\">{}</span></div>\n",
                      links.priority(), id, cls, state);
  html += fmt::format("<div style=\"{}\">{}</div>\n", kSmall, run);
  html += "<div style=\"margin:8px 0\">";
  // With nothing to build, the three buttons that call the priority endpoint are left out, while
  // Log and Copy below are always present.
  if (can_build) {
    html += button("\u2705 Approve build", fmt::format("linkTile('{}','{}','approve')", hid, hbase));
    html += button("\u274C Reject", fmt::format("linkTile('{}','{}','reject')", hid, hbase));
    // The empty decision is false in the script, so this button sends a plain GET that reads the
    // state; "approve" and "reject" are posted to the decide path instead.
    html += button("\u21BB State", fmt::format("linkTile('{}','{}','')", hid, hbase));
  }
  html += button("\U0001F4DC Log", fmt::format("linkLog('{}')", hid));
  // The button needs its own id because linkLogCopy writes the outcome into its label and restores
  // the old text after 1.5 seconds.
  html += button("\U0001F4CB Copy", fmt::format("linkLogCopy('{}')", hid), fmt::format(" id=\"links-copy-{}\"", id));
  html += "</div>\n";
  // The hidden state has to be an inline style: linkLog compares the element's own style.display
  // with "none", so hiding it through a stylesheet would make the first click do nothing visible.
  html += fmt::format(
      "<pre id=\"links-log-{}\" style=\"display:none;background:#010409;padding:8px;max-height:300px;overflow:auto;"
      "white-space:pre-wrap;font-size:12px\">{}</pre>\n",
      id, log);
  html += fmt::format(
      "<div style=\"{}\">{}</div>\n", kSmall,
      can_build ? "approval is the trigger: the worker fetches the code and runs its build/test recipe in the chroot. "
                  "approving again re-runs."
                : "nothing to build here: the only references are IPFS blocks (paste bodies), not a repository or a "
                  "tree. To build something, link the commit or tree it lives in \u2014 a block CID is content, not "
                  "code.");
  // Appended as it is and not passed through fmt::format, which would read the script's braces as
  // replacement fields. Each card carries the script, so a card works wherever it is placed, and
  // the check at the script's start makes further copies harmless.
  html += kScript;
  html += "\n</div>";
  return html;
}

std::string_view LinksPlugin::description() const { return kDescription; }

// Extracts once and builds every output field from that one result, so the lists, the priority and
// the card agree.
plugin::PluginResult LinksPlugin::execute(const plugin::PluginInput& input) {
  priority::Links links = links_for(input.content);
  // is_links says whether something can be built, not whether links exist: a paste with only block
  // CIDs reports "false" and still gets a card. No queue item is passed, so the card opens as "not
  // queued" or "nothing to build" until its State button or a decision fetches the real state.
  return plugin::PluginOutput{
      {"is_links", buildable(links) ? "true" : "false"},
      {"github", priority::github_ref_record().write_list(links.github)},
      {"ipfs", priority::ipfs_ref_record().write_list(links.ipfs)},
      {"priority", std::to_string(links.priority())},
      {"tile_html", render_tiles(input.id, cards::base_path_of(input), links, std::nullopt)},
  };
}

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<LinksPlugin>(); }

}  // namespace quillory::plugins::links
