// GET/POST "/api/search-config" and the settings page "/search-config".
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/intake/identity.hpp"
#include "server/search/git_mount.hpp"
#include "server/search/git_routes.hpp"
#include "server/search/search_config.hpp"

namespace quillory::search_config {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

namespace {

// Built on the first call, so no other static initialiser can use the logger before it exists.
const qy::log::Logger& log() {
  static const qy::log::Logger l{"quillory::search_config"};
  return l;
}

// Goes through qy::json::dump, as the GET handler does, so both routes write their JSON the same
// way.
Response answer(int status, const json& body) { return Response::json(status, qy::json::dump(body)); }

// One save at a time: the file, the mounts and the re-index it starts come
// from the same save.
std::mutex& apply_lock() {
  // Built once, on the first call; later calls get the same mutex.
  static std::mutex m;
  return m;
}

// Counts the re-index threads still at work. mu guards count, and cv wakes wait_for_reindex() when
// a thread ends.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
Running& running() {
  // Never destroyed: the re-index threads are detached and may still lock mu while the process
  // exits.
  static Running* r = new Running;
  return *r;
}


}  // namespace

// Saves the posted configuration, sets the git mounts from it and starts a re-index in the
// background. The body is parsed before the login is checked, so a malformed body gets its parse
// error even without a login. Every refusal before save() leaves both the file and the mounts as
// they were.
Response api_post(Request& req, accounts::Sessions* sessions) {
  auto body = qy::http::json_body<SearchConfig>(req, read);
  if (!body) return std::move(body.error());
  std::optional<std::string> agent;
  if (sessions) agent = handlers::current_agent(req, *sessions);
  // With sessions null no agent can be found, so the post is refused here.
  if (!agent) return handlers::login_required();
  SearchConfig config = std::move(*body);
  // Held until the answer is built. A second save waits here, so its file and its mounts cannot be
  // interleaved with those of this one.
  std::lock_guard apply(apply_lock());
  // An error becomes a 400; on success the notes travel back in the answer for the page to show.
  auto notes = validate(config);
  if (!notes) return answer(400, {{"error", notes.error()}});
  // The returned text says why the roots are refused; the log line and the 403 carry the same
  // words.
  if (auto outside = outside_operator_roots(config)) {
    log().warn("SEARCH CONFIG: refused a save by {}: {}", *agent, *outside);
    return answer(403, {{"error", *outside}});
  }
  // Written before the mounts change: if the write fails, the running cache keeps searching the
  // old roots.
  if (auto saved = save(config); !saved) return answer(500, {{"error", saved.error()}});
  {
    // The access object holds the cache's lock while it lives. The braces end it before the thread
    // starts, so the warm-up does not have to wait for this handler.
    auto cache = git_mount::get_cache();
    cache->set_mounts(config.git);
  }
  // Copies for the thread, which outlives this call and therefore cannot refer to config.
  const std::uint64_t max = config.budgets.git_max_files;
  const std::vector<std::string> roots = config.git;
  {
    // Raised before the thread exists. Counted inside the thread instead, wait_for_reindex() could
    // see 0 and return before the work had begun.
    std::lock_guard l(running().mu);
    ++running().count;
  }
  try {
    std::thread([max, roots] {
      const auto t0 = std::chrono::steady_clock::now();
      // Walks the roots of this save, not what the file may hold by the time the thread runs.
      auto [files, dirs] = git_mount::warm_index(max, roots);
      log().info("SEARCH CONFIG: git re-indexed {} file(s) in {} dir(s) in {}", files, dirs,
                 qy::text::format_elapsed(std::chrono::steady_clock::now() - t0));
      // Taken only after the walk, so other saves can count their own threads while this one
      // works.
      std::lock_guard l(running().mu);
      --running().count;
      running().cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard l(running().mu);
    --running().count;
    // std::thread throws when the system cannot give a thread. The save still stands and the
    // answer is still 200, just without a fresh index.
    log().warn("SEARCH CONFIG: git re-index not started: {}", e.what());
  }
  log().info("SEARCH CONFIG: saved by {}", *agent);
  json out = json::object();
  // The page replaces its own state with this, so after a save it shows the configuration as it
  // was accepted.
  out["config"] = to_json(config);
  // Missing roots do not refuse a save. The page joins them to the notes in its status line, and
  // mentions the re-index only when both lists are empty.
  out["missing"] = missing_roots(config);
  out["notes"] = *notes;
  out["path"] = path();
  out["saved_by"] = *agent;
  return answer(200, out);
}

// Blocks until no re-index thread is counted, with no time limit; returns at once when none is.
void wait_for_reindex() {
  std::unique_lock l(running().mu);
  running().cv.wait(l, [] { return running().count == 0; });
}

}  // namespace quillory::search_config

namespace quillory::handlers {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;
namespace sc = search_config;

// Shows the configuration in force beside the environment's defaults. Takes no sessions and checks
// no login itself.
Response search_config_get(Request&) {
  const sc::SearchConfig config = sc::load();
  const sc::SearchConfig defaults = sc::from_env();
  const std::string p = sc::path();
  struct stat st {};
  // stat follows links, so a link to a regular file counts as saved; a missing file or a directory
  // does not.
  const bool saved = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  json body = json::object();
  body["config"] = sc::to_json(config);
  body["defaults"] = sc::to_json(defaults);
  body["missing"] = sc::missing_roots(config);
  body["path"] = p;
  body["saved"] = saved;
  return Response::json(200, qy::json::dump(body));
}

namespace {

// Any stat failure reads as "not a directory", so a root that cannot be reached is shown like one
// that does not exist.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The script's render() builds the same list again from state, so both must give the buttons the
// same data-kind and data-root: the click handler removes a root by these two.
std::string items(std::string_view kind, const std::vector<std::string>& roots) {
  std::string out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i) out += "\n";
    out += "<li><code>" + sc::esc(roots[i]) + (is_dir(roots[i]) ? "" : " ⚠ missing") + "</code> <button data-kind=\"" +
           std::string(kind) + "\" data-root=\"" + sc::esc(roots[i]) + "\">remove</button></li>";
  }
  return out;
}

// Escaped after joining, in one pass: "/a" and "/b" show as "/a: /b".
std::string joined(const std::vector<std::string>& v) { return sc::esc(qy::text::join(v, ": ")); }

struct BudgetRow {
  std::string_view field, label, meaning;
  // Points at the member of Budgets to show, so one loop over the table can read every value.
  std::uint64_t sc::Budgets::*member;
};
// field doubles as the data-budget attribute, and the script uses it as the key into
// state.budgets. It must therefore equal the key to_json() writes. A budget without a row here
// cannot be seen or changed on the page.
constexpr BudgetRow kBudgetRows[] = {
    {"git_max_files", "git max files", "files the git walk indexes", &sc::Budgets::git_max_files},
    {"git_content_files", "git content files", "files one query reads for a content match",
     &sc::Budgets::git_content_files},
    {"git_content_bytes", "git content bytes", "bytes one query reads for a content match",
     &sc::Budgets::git_content_bytes},
    {"chat_max_files", "chat max files", "files the chat walk lists", &sc::Budgets::chat_max_files},
    {"chat_max_read", "chat max read", "chat files one query reads, newest first", &sc::Budgets::chat_max_read},
    {"chat_max_bytes", "chat max bytes", "bytes one chat query reads", &sc::Budgets::chat_max_bytes},
    {"doc_max_files", "doc max files", "files the document walk looks at", &sc::Budgets::doc_max_files},
    {"doc_max_bytes", "doc max bytes", "bytes one document query reads", &sc::Budgets::doc_max_bytes},
};

// The script sets the classes ok and warn by name, so renaming them here means changing kScript
// too.
constexpr std::string_view kStyle =
    "body{font-family:monospace;max-width:960px;margin:20px auto;padding:0 15px;background:#0a0a0a;color:#0f0}\n"
    "a{color:#0ff;text-decoration:none}\n"
    "h1,h2{color:#0f0;border-bottom:1px solid #0f0;padding-bottom:6px}\n"
    ".nav{background:#111;padding:10px;margin-bottom:15px;border:1px solid #0f0}\n"
    "code{color:#8f8}\n"
    "li{margin:4px 0}\n"
    "input[type=text],input[type=number]{background:#111;color:#0f0;border:1px solid #0f0;padding:4px;"
    "font-family:monospace}\n"
    "button{background:#0f0;color:#000;border:none;padding:5px 9px;cursor:pointer;font-family:monospace}\n"
    ".note{color:#888;font-size:12px}\n"
    ".warn{color:#ff0}\n"
    ".ok{color:#0f0}\n"
    "table{border-collapse:collapse;margin-top:8px}\n"
    "td,th{border:1px solid #0f0;padding:6px 10px;text-align:left}\n";

// Works on two variables the page defines ahead of it, BASE and state. Adding or removing a root
// and changing a budget alter state in the browser alone; Save posts the whole of it, and the
// answer's config replaces it. A root must start with "/" and is added once; a budget that is not
// a number becomes 0. KINDS must match the kinds in search_config_page().
constexpr std::string_view kScript = R"JS(
function esc(s){return String(s==null?'':s).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;').replace(/"/g,'&quot;');}
var KINDS=['docs','git','chats'];
function render(){
  KINDS.forEach(function(k){
    var ul=document.getElementById('list-'+k);
    var roots=state[k]||[];
    if(!roots.length){ul.innerHTML='<li class="warn">none — this source is not searched</li>';return;}
    ul.innerHTML=roots.map(function(r){return '<li><code>'+esc(r)+'</code> <button data-kind="'+esc(k)+'" data-root="'+esc(r)+'">remove</button></li>';}).join('');
  });
  document.querySelectorAll('input[data-budget]').forEach(function(i){i.value=state.budgets[i.getAttribute('data-budget')];});
}
function status(text,ok){var s=document.getElementById('status');s.textContent=text;s.className=ok?'ok':'warn';}
document.addEventListener('click',function(ev){
  var b=ev.target;
  if(!b||!b.getAttribute)return;
  var k=b.getAttribute('data-kind'),r=b.getAttribute('data-root');
  if(k===null||r===null||b.tagName!=='BUTTON')return;
  state[k]=(state[k]||[]).filter(function(x){return x!==r;});
  render();
});
document.querySelectorAll('form[data-kind]').forEach(function(f){
  f.addEventListener('submit',function(ev){
    ev.preventDefault();
    var k=f.getAttribute('data-kind'),inp=f.querySelector('input[name=root]');
    var v=inp.value.trim();
    if(!v)return;
    if(v.charAt(0)!=='/'){status('a root must be an absolute path',false);return;}
    state[k]=state[k]||[];
    if(state[k].indexOf(v)<0)state[k].push(v);
    inp.value='';
    render();
  });
});
document.querySelectorAll('input[data-budget]').forEach(function(i){
  i.addEventListener('change',function(){var n=Number(i.value);state.budgets[i.getAttribute('data-budget')]=isNaN(n)?0:n;});
});
document.getElementById('save').addEventListener('click',function(){
  status('saving…',true);
  fetch(BASE+'/api/search-config',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(state)})
    .then(function(r){return r.json().catch(function(){return {};}).then(function(j){return [r,j];});})
    .then(function(p){
      var r=p[0],j=p[1]||{};
      if(!r.ok){status(j.error||('save failed: '+r.status),false);return;}
      var extra=(j.notes||[]).concat(j.missing||[]);
      status('saved by '+j.saved_by+' — '+(extra.length?extra.join('; '):'git re-indexing in the background'),j.saved_by!==undefined);
      if(j.config)state=j.config;
      render();
    })
    .catch(function(e){status('save failed: '+e,false);});
});
document.getElementById('reindex').addEventListener('click',function(){
  status('re-indexing…',true);
  fetch(BASE+'/api/git-reindex',{method:'POST'})
    .then(function(r){return r.json().catch(function(){return {};}).then(function(j){return [r,j];});})
    .then(function(p){
      var r=p[0],j=p[1]||{};
      if(!r.ok){status('re-index failed: '+r.status,false);return;}
      status('indexed '+((j.stats&&j.stats.cached_files)||0)+' file(s)',true);
    })
    .catch(function(e){status('re-index failed: '+e,false);});
});
render();
)JS";

}  // namespace

// Renders the lists and budgets on the server, then hands the same configuration to the script as
// state.
Response search_config_page(Request&) {
  const std::string base = core::base_path();
  // The escaped form is for the links; the script at the end gets the raw base through js_string()
  // instead.
  const std::string b = qy::text::html_escape(base);
  const sc::SearchConfig config = sc::load();
  const sc::SearchConfig defaults = sc::from_env();
  const std::string p = sc::path();
  std::string state = sc::write_compact(config);
  // Keeps "var state=" a complete statement when nothing was written.
  if (state.empty()) state = "{}";
  // A root holding "</script>" would otherwise end the script element early. Inside a JSON string
  // "\/" means "/", so the script reads the same value: "a</b" becomes "a<\/b". The step of 3
  // passes over the replacement.
  for (std::size_t pos = 0; (pos = state.find("</", pos)) != std::string::npos; pos += 3) state.replace(pos, 2, "<\\/");

  std::string page;
  page += "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"><title>Search sources — Jolv Pastebin</title>\n";
  page += "<style>\n" + std::string(kStyle) + "</style>\n</head><body>\n";
  page += "<div class=\"nav\"><a href=\"" + b + "/\">🏠 Home</a> <a href=\"" + b + "/browse\">📚 Browse</a> <a href=\"" + b +
          "/search\">🔍 Search</a> <a href=\"" + b + "/search-config\">⚙️ Sources</a></div>\n";
  page += "<h1>⚙️ Search sources</h1>\n";
  page += "<p class=\"note\">What <a href=\"" + b + "/search\">a query</a> reads, saved to <code>" + sc::esc(p) +
          "</code>.\nThe environment (<code>$SEARCH_DIRS</code>, <code>$GIT_MOUNTS</code>, <code>$JOLV_CHAT_LOGS</code>) "
          "is the default; this file wins over it. Saving re-indexes git in the background — no restart.</p>\n";
  // Holds pointers into config and defaults, which live until the page is returned.
  struct Section {
    std::string_view heading, kind, placeholder;
    const std::vector<std::string>* roots;
    const std::vector<std::string>* defaults;
    std::string_view tail;
  };
  // Each kind is used as the list's id, the form's data-kind and the key into state, so it has to
  // match both the JSON and KINDS.
  const Section sections[] = {
      {"Documents", "docs", "/absolute/path/to/docs", &config.docs, &defaults.docs, ""},
      {"Git repositories", "git", "/absolute/path/to/repo", &config.git, &defaults.git,
       ". Every file under these roots is indexed by name; content is read within the budget below."},
      {"Chat logs", "chats", "/absolute/path/to/logs", &config.chats, &defaults.chats, ""},
  };
  for (const auto& s : sections) {
    page += "<h2>" + std::string(s.heading) + "</h2>\n";
    page += "<ul id=\"list-" + std::string(s.kind) + "\">" + items(s.kind, *s.roots) + "</ul>\n";
    page += "<form data-kind=\"" + std::string(s.kind) + "\"><input type=\"text\" name=\"root\" size=\"60\" placeholder=\"" +
            std::string(s.placeholder) + "\"> <button type=\"submit\">add</button></form>\n";
    page += "<p class=\"note\">Default: <code>" + joined(*s.defaults) + "</code>" + std::string(s.tail) + "</p>\n";
  }
  page += "<h2>Budgets</h2>\n<table><tr><th>bound</th><th>value</th><th>meaning</th></tr>\n";
  for (const auto& r : kBudgetRows)
    page += "<tr><td>" + std::string(r.label) + "</td><td><input type=\"number\" data-budget=\"" + std::string(r.field) +
            "\" value=\"" + std::to_string(config.budgets.*r.member) + "\"></td><td>" + std::string(r.meaning) +
            "</td></tr>\n";
  page += "</table>\n";
  page += "<p style=\"margin-top:18px\"><button id=\"save\">Save sources</button> <button id=\"reindex\">Re-index git "
          "now</button> <span id=\"status\" class=\"note\"></span></p>\n";
  page += "<p class=\"note\">Saving needs a login (<a href=\"" + b +
          "/login\">/login</a>); an agent sends <code>Authorization: Bearer &lt;token&gt;</code> instead of the "
          "cookie.</p>\n";
  // BASE and state come first because the script uses them as soon as it runs. It stands at the
  // end of the body because it looks up the lists, inputs and buttons right away, and they must
  // already exist.
  page += "<script>\nvar BASE=" + qy::text::js_string(base) + ";\nvar state=" + state + ";\n" + std::string(kScript) +
          "</script>\n</body></html>";
  return Response::html(200, std::move(page));
}

}  // namespace quillory::handlers
