#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/modes/views/modes.hpp"

namespace quillory::modes {

namespace {

// The page scripts insert every outside text with "&", "<", ">" escaped.
constexpr std::string_view kNotebookScript = R"(<script>(function(){
var bp=window.__pastebinBase||'';
function esc(s){return String(s).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;');}
document.querySelectorAll('button.nb-run[data-id]').forEach(function(btn){
btn.addEventListener('click',function(){
var cell=btn.getAttribute('data-cell');
var out=document.querySelector('.nb-out[data-out="'+cell+'"]');
btn.disabled=true;btn.textContent='\u23f3 running';
out.innerHTML='<span class="nb-muted">\u2026</span>';
function restore(){btn.disabled=false;btn.textContent='\u25b6 Run';}
fetch(bp+'/api/notebook/run',{method:'POST',headers:{'content-type':'application/json'},body:JSON.stringify({id:btn.getAttribute('data-id'),cell:Number(cell)})})
.then(function(r){return r.json().then(function(d){return {status:r.status,d:d};});})
.then(function(x){var d=x.d||{};
if(x.status!==200){out.innerHTML='<span class="nb-err">'+esc(d.error||('HTTP '+x.status))+'</span>';restore();return;}
var h='';
if(d.stdout)h+='<pre class="stdout">'+esc(d.stdout)+'</pre>';
if(d.stderr)h+='<pre class="stderr">'+esc(d.stderr)+'</pre>';
h+='<span class="nb-muted">exit '+esc(d.exit)+' \u00b7 '+Number(d.seconds||0).toFixed(2)+'s</span>';
out.innerHTML=h;restore();})
.catch(function(err){out.innerHTML='<span class="nb-err">'+esc(err)+'</span>';restore();});
});});
})();</script>)";

constexpr std::string_view kChatScript = R"(<script>(function(){
var btn=document.getElementById('chat-send');if(!btn)return;
var bp=window.__pastebinBase||'';
var input=document.getElementById('chat-input'),state=document.getElementById('chat-state'),list=document.getElementById('chat-list');
function esc(s){return String(s).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;');}
function add(author,body,pid){var d=document.createElement('div');d.className='chat-msg';
var meta='<div class="chat-meta">'+esc(author);
if(pid)meta+=' \u00b7 <a href="'+esc(bp+'/paste/'+encodeURIComponent(pid)).replace(/"/g,'&quot;')+'">'+esc(pid)+'</a>';
d.innerHTML=meta+'</div><pre class="chat-body">'+esc(body)+'</pre>';list.appendChild(d);}
function send(){var text=input.value.trim();if(!text)return;
btn.disabled=true;state.textContent='sending\u2026';add('you',text);input.value='';
fetch(bp+'/api/chat',{method:'POST',headers:{'content-type':'application/json'},body:JSON.stringify({id:btn.getAttribute('data-id'),message:text})})
.then(function(r){return r.json().then(function(d){return {status:r.status,d:d};});})
.then(function(x){var d=x.d||{};
if(x.status!==200){state.textContent=d.error||('HTTP '+x.status);btn.disabled=false;return;}
add('pi',d.reply||'(empty)',d.reply_paste);
var s=d.seconds?Number(d.seconds).toFixed(1)+'s':'';
if(d.paste)s+=' \u00b7 saved '+d.paste;
state.textContent=s;btn.disabled=false;})
.catch(function(err){state.textContent=String(err);btn.disabled=false;});}
btn.addEventListener('click',send);
input.addEventListener('keydown',function(ev){if(ev.key==='Enter'&&(ev.metaKey||ev.ctrlKey)){ev.preventDefault();send();}});
})();</script>)";

bool blank(std::string_view s) { return qy::text::trim(s).empty(); }

}  // namespace

bool is_cell_marker(std::string_view line) {
  std::string_view s = qy::text::trim_start(line);
  return s.starts_with("# %%") || s.starts_with("// %%") || s.starts_with("-- %%") || s.starts_with("%% ") || s == "%%";
}

std::vector<Cell> cells(std::string_view text) {
  std::vector<Cell> out;
  std::string language = "markdown", buffer;
  bool seen = false;
  for (std::string_view line : lines_of(text)) {
    if (!is_cell_marker(line)) {
      buffer.append(line);
      buffer += '\n';
      continue;
    }
    if (seen || !blank(buffer)) out.push_back({language, std::string(qy::text::trim_end(buffer))});
    std::size_t first = line.find("%%");
    std::string_view rest = line.substr(first + 2);
    std::size_t second = rest.find("%%");
    std::string_view tag = qy::text::trim(rest.substr(0, second));
    while (!tag.empty() && tag.front() == '[') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ']') tag.remove_suffix(1);
    language = qy::text::ascii_lower(qy::text::trim(tag));
    if (language.empty()) language = "python";
    buffer.clear();
    seen = true;
  }
  if (!blank(buffer)) out.push_back({language, std::string(qy::text::trim_end(buffer))});
  return out;
}

std::string notebook_body(std::string_view id, std::string_view content, const TitleMap& titles, std::string_view base,
                          bool signed_in) {
  std::string out =
      "<div class=\"nb\"><div class=\"nb-note\">A cell starts on a line saying <code># %%</code> (jupytext) or "
      "<code>%%</code>; a tag after it names the language, so <code># %% [markdown]</code> is prose. Run asks "
      "<code>jolv-notebook-runner</code>, which executes python only.</div>";
  if (!signed_in)
    out += "<div class=\"nb-note\">Running a cell needs a session; the button is disabled until you log in.</div>";
  std::size_t code_cells = 0, number = 0;
  for (const Cell& c : cells(content)) {
    if (c.language == "markdown") {
      out += "<div class=\"nb-cell prose\">" + markdown(c.source, titles, base) + "</div>";
    } else {
      std::string button = signed_in ? fmt::format(" <button class=\"nb-run\" data-id=\"{}\" data-cell=\"{}\">\u25B6 Run</button>", e(id), number)
                                     : std::string(" <button class=\"nb-run\" disabled title=\"log in to run\">\u25B6 Run</button>");
      out += fmt::format("<div class=\"nb-cell\"><div class=\"nb-head\">In [{}] \u00B7 {}{}</div><pre class=\"code\"><code>{}</code></pre>"
                         "<div class=\"nb-out\" data-out=\"{}\"></div></div>",
                         code_cells, e(c.language), button, e(c.source), number);
      ++code_cells;
    }
    ++number;
  }
  if (code_cells == 0)
    out += "<div class=\"nb-note\">This notebook has no code cells; add a line saying <code># %% [python]</code>.</div>";
  out += kNotebookScript;
  out += "</div>";
  return out;
}

std::string chat_body(std::string_view id, std::string_view title, std::string_view content, const Index& index,
                      std::string_view base, bool signed_in, const std::optional<std::string>& agent) {
  std::string out = "<div class=\"chat\">";
  std::string_view text = qy::text::trim(content);
  if (!text.empty())
    out += fmt::format("<div class=\"chat-brief\"><div class=\"chat-meta\">room \u00B7 {}</div><pre class=\"chat-body\">{}</pre></div>",
                       e(title), e(text));
  std::vector<const model::PasteIndex*> replies;
  for (const model::PasteIndex* r : index)
    if (r->reply_to && *r->reply_to == id) replies.push_back(r);
  std::stable_sort(replies.begin(), replies.end(), [](auto* a, auto* b) { return a->id < b->id; });
  out += fmt::format("<div class=\"chat-list\" id=\"chat-list\">{} message(s)</div>", replies.size());
  std::string dir = spool();
  // The messages' files are read up to FILE_VIEW_LIMIT bytes in all (the
  // page's share of the whole-paste budget counts them): one that does not
  // fit in what is left is named with a link to its text instead.
  std::uint64_t room = core::bounds().file_view;
  for (const model::PasteIndex* r : replies) {
    std::string message;
    bool shown = true;
    // An index id only builds a spool path after the one id check.
    if (model::valid_paste_id(r->id)) {
      const std::string path = dir + "/" + r->id + ".txt";
      struct stat st {};
      const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      if (size > room) shown = false;
      else if (auto file = qy::fs::read_file(path, std::min<std::uint64_t>(room, 16u << 20));
               file && qy::text::is_valid_utf8(*file)) {
        room -= file->size();
        // One copy of a large message at a time.
        std::string body = handlers::paste_body(*file);
        std::string().swap(*file);
        message = std::string(qy::text::trim(without_sheaf(body)));
      }
    }
    std::string who = blank(r->author) ? "unknown" : r->author;
    out += fmt::format("<div class=\"chat-msg\"><div class=\"chat-meta\">{} \u00B7 <a href=\"{}/paste/{}\">{}</a></div>",
                       e(who), e(base), e(r->id), e(r->id));
    if (shown) {
      std::string escaped = e(message);
      std::string().swap(message);
      out += "<pre class=\"chat-body\">";
      out += escaped;
      out += "</pre></div>";
    } else {
      out += fmt::format("<p class=\"chat-meta\">[message not shown: the messages above fill what this view reads; "
                         "its text is at <a href=\"{0}/raw/{1}\">/raw/{1}</a>]</p></div>",
                         e(base), e(r->id));
    }
  }
  out += "</div>";
  if (!signed_in) {
    out += fmt::format("<div class=\"chat-note\">Posting a message needs a session \u2014 <a href=\"{}/login\">log in</a>, or post a reply "
                       "paste by hand with <code>reply_to: {}</code>.</div>",
                       e(base), e(id));
  } else {
    out += "<div class=\"chat-compose\">\n"
           "  <textarea id=\"chat-input\" rows=\"3\" placeholder=\"message the pi agent\u2026\"></textarea>\n" +
           fmt::format("  <div><button id=\"chat-send\" data-id=\"{}\" data-who=\"{}\">Send to pi</button>\n", e(id), e(agent.value_or(""))) +
           "  <span class=\"chat-meta\" id=\"chat-state\"></span></div>\n"
           "</div>";
    out += kChatScript;
  }
  return out;
}

}  // namespace quillory::modes
