// "restore": a restore approval paste lists repositories (by git directory)
// and asks which to restore. The card is a filterable selection table; the
// approval is recorded by the browser as a new paste holding a restore
// block with the chosen rows. The server restores nothing.
#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cards_forge/key_value.hpp"

namespace quillory::plugins::restore {

namespace {

using namespace cards_forge;

// Turns a paste that carries the restore marker into an HTML card whose script lets the reader
// tick rows and posts the choice as a paste. Control runs from execute through parse, which gives
// a Request with at least one row or nothing, to render_tile_html, which writes the rows out as
// table attributes. The script works from those attributes and not from the paste text, so the
// data- names and ra- classes must agree on both sides. What it posts has the same marker and
// tab-separated rows that parse reads, so a recorded decision can be parsed again.
constexpr Declaration kDeclaration{
    "restore", "0.1.0", "Restore approval — a paste that lists items to restore and records the approved subset"};
constexpr std::string_view kMarker = "[[restore-approval]]";

// Answers as "detect" whatever the action.
PluginResult execute(const PluginInput& in) {
  std::string text = text_of(in);
  bool hit = text.find(kMarker) != std::string::npos;
  PluginOutput out{{"is_restore", hit ? "true" : "false"}};
  // The marker alone sets is_restore; the card needs parse to find a row as well. A paste with the
  // marker but no usable row answers "true" and has no tile_html.
  if (hit)
    if (auto request = parse(text)) out["tile_html"] = render_tile_html(in.id, base_path_of(in), *request);
  return out;
}

std::string esc(std::string_view s) { return qy::text::html_escape(s); }

// Empty pieces are kept, so "a,,b" gives "a", "" and "b", and an empty input gives one empty
// piece. The result therefore has at least one element, and one more for each separator. The
// pieces are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return out;
}

// The window flag stops a second copy of the script on a page with several cards, and the dataset
// flag stops a tile being wired twice. While the page is still loading, wiring waits for
// DOMContentLoaded so that cards further down are found. Pressed chips must all match a row; tags
// are padded with spaces before the search, so "db" does not match "db2". Filtering only hides
// rows: a ticked row that is hidden stays selected, counts in the status and is recorded. The
// header box is half-set when only some of the shown rows are ticked.
constexpr std::string_view kScript = R"JS((function(){if(window.__raWired)return;window.__raWired=true;
function wire(t){if(t.dataset.raWired)return;t.dataset.raWired='1';
var rows=[].slice.call(t.querySelectorAll('tbody tr'));var active={};
var q=t.querySelector('.ra-q'),hdr=t.querySelector('.ra-hdr'),go=t.querySelector('.ra-go'),stat=t.querySelector('.ra-stat'),out=t.querySelector('.ra-out');
function box(r){return r.querySelector('input[type=checkbox]');}
function shown(r){var tags=' '+(r.getAttribute('data-tags')||'')+' ';for(var k in active)if(active[k]&&tags.indexOf(' '+k+' ')<0)return false;
var f=q.value.toLowerCase();return !f||(r.getAttribute('data-s')||'').indexOf(f)>=0;}
function refresh(){var vis=0,sel=0,visSel=0;rows.forEach(function(r){var s=shown(r);r.style.display=s?'':'none';var c=box(r).checked;
if(s)vis++;if(c){sel++;if(s)visSel++;}r.style.background=c?'#0b1a0b':'';});
stat.textContent=sel+' selected \u00B7 '+vis+' of '+rows.length+' shown';go.disabled=sel===0;
hdr.checked=vis>0&&visSel===vis;hdr.indeterminate=visSel>0&&visSel<vis;}
[].forEach.call(t.querySelectorAll('.ra-chip'),function(c){c.addEventListener('click',function(){var g=c.getAttribute('data-tag');
active[g]=!active[g];c.setAttribute('aria-pressed',active[g]?'true':'false');refresh();});});
rows.forEach(function(r){box(r).addEventListener('change',refresh);});
q.addEventListener('input',refresh);
hdr.addEventListener('change',function(){rows.forEach(function(r){if(shown(r))box(r).checked=hdr.checked;});refresh();});
t.querySelector('.ra-all').addEventListener('click',function(){rows.forEach(function(r){if(shown(r))box(r).checked=true;});refresh();});
t.querySelector('.ra-none').addEventListener('click',function(){rows.forEach(function(r){box(r).checked=false;});refresh();});
go.addEventListener('click',function(){var sel=rows.filter(function(r){return box(r).checked;});if(!sel.length)return;
var iso=new Date().toISOString();var lines=['[[restore-approval]]','id = "'+(t.getAttribute('data-id')||'restore')+'-decision"',
'question = "approved '+sel.length+' of '+rows.length+' items"','approved = "'+iso+'"',''];
sel.forEach(function(r){lines.push(r.getAttribute('data-name')+'\t'+r.getAttribute('data-gitdir'));});
var content=lines.join('\n')+'\n';var bp=t.getAttribute('data-bp')||'';
out.style.display='block';out.textContent='recording '+sel.length+' approvals\u2026';go.disabled=true;
fetch(bp+'/paste',{method:'POST',headers:{'Content-Type':'application/json'},
body:JSON.stringify({title:'restore approval '+iso.slice(0,16).replace('T',' '),content:content})})
.then(function(r){return r.text().then(function(b){if(!r.ok)throw new Error('HTTP '+r.status+' '+b.slice(0,160));
var id='';try{id=JSON.parse(b).id||'';}catch(e){}out.textContent='recorded \u2713 ';var a=document.createElement('a');
a.style.color='#4af';a.href=bp+'/paste/'+id;a.textContent=id;out.appendChild(a);});})
.catch(function(e){out.textContent='could not record: '+(e&&e.message?e.message:e);})
.then(function(){go.disabled=false;});});
refresh();}
function all(){[].forEach.call(document.querySelectorAll('.ra-tile'),wire);}
if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',all);else all();})();)JS";

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

std::optional<std::string> field(std::string_view text, std::string_view key) { return key_value(text, key); }

std::optional<Request> parse(std::string_view text) {
  // Checked here as well as in execute, because parse is also called directly.
  if (text.find(kMarker) == std::string_view::npos) return std::nullopt;
  Request r;
  each_line(text, [&](std::string_view line) {
    line = qy::text::trim_end(line);
    std::string_view lead = qy::text::trim_start(line);
    if (lead.empty() || lead.front() == '#') return;
    // Lines such as "id = ops" have no tab and so cannot become rows; they are read by field
    // further down. Past this point split gives at least two pieces, which makes pieces[1] valid.
    if (line.find('\t') == std::string_view::npos) return;
    auto pieces = split(line, '\t');
    Row row;
    row.name = std::string(qy::text::trim(pieces[0]));
    row.gitdir = std::string(qy::text::trim(pieces[1]));
    // The second column must look like a path, so a tabbed line of plain words is dropped.
    if (row.name.empty() || row.gitdir.find('/') == std::string::npos) return;
    // One sign of a git directory is enough: either column ends in ".git", or the path has "/.git"
    // inside it. "lib" with "/srv/app/.git/modules/lib" is kept by the last test, while "notes"
    // with "/srv/docs" is dropped.
    if (!row.name.ends_with(".git") && !row.gitdir.ends_with(".git") && row.gitdir.find("/.git") == std::string::npos)
      return;
    // Tags come from the third column only and may be separated by commas, spaces or both. "web,
    // db" splits at the comma into "web" and " db"; the second then splits into "" and "db", and
    // the empty piece is dropped. No tag can hold a space, which the space-separated data-tags
    // attribute relies on.
    if (pieces.size() > 2)
      for (auto by_comma : split(pieces[2], ','))
        for (auto piece : split(by_comma, ' ')) {
          std::string_view tag = qy::text::trim(piece);
          if (!tag.empty()) row.tags.emplace_back(tag);
        }
    r.items.push_back(std::move(row));
  });
  // Callers can count on a returned Request having rows; a marker with none gives nullopt.
  if (r.items.empty()) return std::nullopt;
  // A missing id becomes an empty string here, and the script then falls back to "restore",
  // recording "restore-decision".
  r.id = plan::identifier_only(field(text, "id").value_or(""));
  r.question = field(text, "question").value_or(fmt::format("restore {} items?", r.items.size()));
  r.target = field(text, "target").value_or("");
  return r;
}

std::string render_tile_html(std::string_view id, std::string_view base, const Request& r) {
  // Counts occurrences, so a tag written twice on one row adds two.
  std::map<std::string, std::size_t> counts;
  for (const auto& item : r.items)
    for (const auto& t : item.tags) ++counts[t];
  std::vector<std::pair<std::string, std::size_t>> chips(counts.begin(), counts.end());
  // The map hands the tags over in alphabetical order and the stable sort keeps that order among
  // equal counts. With api 1, db 1 and web 2 the chips come out as web, api, db.
  std::stable_sort(chips.begin(), chips.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The notice about shared git directories rests only on rows tagged "shared"; the paths
  // themselves are not compared.
  std::size_t shared = counts.contains("shared") ? counts["shared"] : 0;
  std::string out = fmt::format(
      "<div class=\"ra-tile\" data-bp=\"{}\" data-paste=\"{}\" data-id=\"{}\" style=\"background:#0f0f1a;border:1px "
      "solid #0f0;border-radius:8px;padding:14px;margin:15px 0;font-family:ui-monospace,monospace;color:#0f0\">\n"
      "<h3 style=\"color:#4cc9f0;margin:0 0 8px 0\">\U0001F4CB Restore approval</h3>\n"
      "<div style=\"font-size:13px\">{}</div>\n"
      "<div style=\"color:#888;font-size:11px;margin:4px 0\">approval <code>{}</code> \u00B7 {} items{}</div>\n",
      esc(without_trailing_slashes(base)), esc(id), esc(r.id), esc(r.question), esc(r.id), r.items.size(),
      shared ? fmt::format(" \u00B7 <span style=\"color:#ffcc00\">{} point at a git dir shared with another repo</span>",
                           shared)
             : std::string());
  if (!r.target.empty())
    out += fmt::format("<div style=\"color:#888;font-size:11px\">links go into <code>{}</code></div>\n", esc(r.target));
  out += "<div style=\"margin:6px 0\">";
  for (const auto& [tag, n] : chips)
    out += fmt::format(
        "<button class=\"ra-chip\" data-tag=\"{0}\" aria-pressed=\"false\" style=\"background:#111;color:#0f0;border:1px "
        "solid #0f0;border-radius:12px;padding:1px 8px;margin:2px;cursor:pointer\">{0} <span style=\"color:#888\">{1}"
        "</span></button>",
        esc(tag), n);
  out +=
      "</div>\n<div style=\"display:flex;gap:8px;align-items:center;flex-wrap:wrap;margin:6px 0\"><label><input "
      "type=\"checkbox\" class=\"ra-hdr\"> select all shown</label><input class=\"ra-q\" placeholder=\"filter name or "
      "path\u2026\" autocomplete=\"off\"><button class=\"ra-all\">select all shown</button><button "
      "class=\"ra-none\">clear</button></div>\n<div style=\"max-height:420px;overflow:auto\"><table "
      "style=\"border-collapse:collapse;font-size:12px;width:100%\"><thead><tr><th style=\"width:24px\"></th><th "
      "style=\"text-align:left\">item</th><th style=\"text-align:left\">restores from</th><th "
      "style=\"text-align:left\">tags</th></tr></thead><tbody>\n";
  // The script copies data-name and data-gitdir straight into the recorded paste, so both hold the
  // full values. data-s is lower-cased because the script lower-cases the filter text before
  // searching in it.
  for (const auto& item : r.items) {
    std::string tags = qy::text::join(item.tags, " ");
    out += fmt::format(
        "<tr data-name=\"{0}\" data-gitdir=\"{1}\" data-tags=\"{2}\" data-s=\"{3}\"><td><input type=\"checkbox\" "
        "aria-label=\"select {0}\"></td><td>{0}</td><td>{1}</td><td>{2}</td></tr>\n",
        esc(item.name), esc(item.gitdir), esc(tags), esc(qy::text::to_lower(item.name + " " + item.gitdir)));
  }
  out +=
      "</tbody></table></div>\n<div style=\"margin-top:8px\"><button class=\"ra-go\">\u2705 Approve &amp; record "
      "selection</button> <span class=\"ra-stat\"></span></div>\n<pre class=\"ra-out\" style=\"display:none;"
      "max-height:160px;overflow:auto;white-space:pre-wrap\"></pre>\n<script>";
  // Appended and not passed through fmt::format, which would take the script's braces for
  // replacement fields.
  out += kScript;
  out += "</script>\n</div>";
  return out;
}

}  // namespace quillory::plugins::restore
