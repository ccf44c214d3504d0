// github: references to GitHub repositories, issues and pull requests in a
// paste, and a card whose buttons ask the outside gh-actions API to act on
// them. The server does none of the GitHub work itself.
#include <fmt/format.h>

#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::github_refs {

using namespace quillory::cards;

namespace {

// The action names here and the branches in execute have to agree: "detect" is handled on its own
// and the other seven by the delegating loop. A name added only here would end in unknown_action.
const Declaration kDecl{"github", "0.1.0",
                        "GitHub issues & PRs — fetch, attach, pull, task, worktree via the gh-actions API", "github",
                        {"detect", "fetch", "attach", "pull", "task", "worktree", "state", "test"}};

// The trailing slash is part of the match, so the index just past it is where the owner begins. A
// bare "github.com" without a path is never a candidate.
constexpr std::string_view kDomain = "github.com/";
// Counts distinct references, not mentions. It bounds the height of the card as well as the
// duplicate check in parse_refs, which rebuilds the key of each kept reference for every new
// candidate.
constexpr std::size_t kMaxRefs = 12;

// Defined once per page.
constexpr std::string_view kClient = R"JS(<script>(function(){if(window.ghTile)return;
var bases={},states={},DELAYS=[400,900,1800,3600];window.ghRefsById=window.ghRefsById||{};
function localBase(bp){return bp.replace(/\/+$/,'')+'/gh-api';}
function ghResolve(bp){var c=bases[bp];if(c&&Date.now()-c.at<30000)return Promise.resolve(c.base);var local=localBase(bp);
return fetch(local+'/health').then(function(r){if(!r.ok)throw new Error('HTTP '+r.status);return local;}).catch(function(){return location.protocol==='https:'?local:'http://127.64.4.1:8460';})
.then(function(b){bases[bp]={base:b,at:Date.now()};return b;});}
function ghRetryable(e){return e.status===undefined||e.status===408||e.status===425||e.status===429||e.status>=500;}
function failText(r,t){t=t.trim();if(t.charAt(0)==='<')t=(r.status===502||r.status===503||r.status===504)?'the proxy is up and the API behind it is not':'an HTML error page instead of JSON';if(t.length>300)t=t.slice(0,300)+'\u2026';return 'HTTP '+r.status+' \u2014 '+t;}
function plural(n){return n+(n===1?' retry':' retries');}
function ghPost(out,bp,op,payload){out.style.display='block';out.textContent='\u231b '+op+' \u2026';var tried=[],k=0;
function attempt(){return ghResolve(bp).then(function(base){if(tried.indexOf(base)<0)tried.push(base);
return fetch(base+'/'+op,{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(payload)}).then(function(r){return r.text().then(function(t){if(!r.ok){var e=new Error(failText(r,t));e.status=r.status;throw e;}
var shown;try{shown=JSON.stringify(JSON.parse(t),null,2);}catch(x){shown=t;}out.textContent=(k?'\u2705 recovered after '+plural(k)+'\n\n':'')+shown;});},function(err){delete bases[bp];throw err;})
.catch(function(e){if(ghRetryable(e)&&k<DELAYS.length){var d=DELAYS[k++];out.textContent='\u231b '+op+' \u2026 retry '+k+'/'+DELAYS.length+' in '+d+' ms \u00b7 '+e.message;return new Promise(function(res){setTimeout(res,d);}).then(attempt);}
var base=tried[tried.length-1]||'';var msg='\u274c '+e.message;if(k)msg+='\n\nGave up after '+plural(k)+' ('+DELAYS.slice(0,k).join(', ')+' ms).';
msg+='\n\nAsked the gh-actions API at '+base+(tried.length>1?' (tried '+tried.join(', then ')+')':'');
msg+=base.indexOf('http://127.64.4.1')===0?'.\nOn 127.0.0.1:8090 there is no nginx in front, so the fallback is the loopback port; behind nginx, location /gh-api/ must proxy to it.':'.\nThat is this page\'s own /gh-api path: nginx proxies it to the chrooted API, so check both the proxy and the service behind it.';out.textContent=msg;});});}
return attempt();}
function val(id){var e=document.getElementById(id);return e?e.value.trim():'';}
window.ghSlug=function(r){if(r.number===null||r.number===undefined)return 'gh-'+r.kind+'-'+r.owner+'-'+r.repo;return r.kind==='pull'?'gh-pr-'+r.number:'gh-issue-'+r.number;};
window.ghTile=function(id,bp,op,owner,repo,kind,number){var out=document.getElementById('gh-out-'+id);if(!out)return;var p={owner:owner,repo:repo,kind:kind};if(/^[0-9]+$/.test(number))p.number=Number(number);var proj=val('gh-proj-'+id);if(proj)p.project=proj;ghPost(out,bp,op,p);};
window.ghCtl=function(id,bp,op){var out=document.getElementById('gh-out-'+id);if(!out)return;var refs=window.ghRefsById[id]||[];var first=refs[0];var wt=val('gh-wt-'+id),br=val('gh-branch-'+id);if(first){if(!wt)wt=ghSlug(first);if(!br)br=ghSlug(first);}
var p={project:val('gh-proj-'+id),name:wt,branch:br,suite:val('gh-suite-'+id)};if(first){p.owner=first.owner;p.repo=first.repo;}ghPost(out,bp,op,p);};
window.ghState=function(bp,cb){if(states[bp]){states[bp].then(cb);return;}states[bp]=fetch(localBase(bp)+'/state').then(function(r){if(!r.ok)throw new Error('HTTP '+r.status);return r.json();}).then(function(d){return (d&&d.result&&d.result.records)||(d&&d.records)||[];}).catch(function(){return [];});states[bp].then(cb);};
window.ghKey=function(r){return r.number===null||r.number===undefined?r.owner+'/'+r.repo+'#repo':r.owner+'/'+r.repo+'#'+r.kind+'-'+r.number;};})();</script>)JS";

// Runs once per card, after the three slots are filled. dataset.auto marks a field whose value
// came from the script; typing clears the mark, so a state answer that arrives late cannot
// overwrite what the user entered. The first reference that has a record under its key supplies
// the project and branch.
constexpr std::string_view kCard = R"JS(<script>(function(){var id=__ID__,bp=__BASE__,refs=__REFS__;window.ghRefsById[id]=refs;
var fields=['gh-proj-','gh-wt-','gh-branch-'].map(function(p){return document.getElementById(p+id);});fields.forEach(function(f){if(f)f.addEventListener('input',function(){f.dataset.auto='';});});
if(fields[0])fields[0].dataset.auto='1';if(refs.length){[fields[1],fields[2]].forEach(function(f){if(f&&!f.value){f.value=ghSlug(refs[0]);f.dataset.auto='1';}});
ghState(bp,function(records){window.ghPrefillDone=id;var keys=refs.map(ghKey);var rec=null;for(var i=0;i<keys.length&&!rec;i++)rec=records.find(function(x){return x&&x.key===keys[i];})||null;if(!rec)return;
if(fields[0]&&fields[0].dataset.auto&&rec.project)fields[0].value=rec.project;[fields[2],fields[1]].forEach(function(f){if(f&&f.dataset.auto&&rec.branch)f.value=rec.branch;});});}})();</script>)JS";

// Replaces the leftmost occurrence only, and returns the text unchanged when the slot is absent.
// The order in which render_tile_html calls it depends on that leftmost rule.
std::string replace_once(std::string s, std::string_view slot, std::string_view value) {
  std::size_t at = s.find(slot);
  if (at != std::string::npos) s.replace(at, slot.size(), value);
  return s;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Only "detect" reads the paste. The other known actions answer with the API path and a notice,
// because the browser sends the real request from the card's buttons.
class GitHubPlugin : public DeclaredPlugin {
 public:
  GitHubPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      auto refs = parse_refs(decoded(in.content));
      PluginOutput out{{"is_github", refs.empty() ? "false" : "true"}, {"refs", std::to_string(refs.size())}};
      // The tile key is present only when something was found. "refs" holds the number of distinct
      // references after the cap, so it never exceeds 12.
      if (!refs.empty()) out["tile_html"] = render_tile_html(in.id, base_path_of(in), refs);
      return out;
    }
    for (std::string_view a : {"fetch", "attach", "pull", "task", "worktree", "state", "test"})
      if (action == a)
        return PluginOutput{{"status", "delegated"},
                            {"api", trim_slashes(base_path_of(in)) + "/gh-api"},
                            {"output",
                             "github actions run in the gh-actions API, not in the web tier: the tile's buttons call it "
                             "directly."}};
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<GitHubPlugin>(); }

// These words go into the keys, the button calls and the JSON list, and the page script compares
// against "pull" by value, so changing one here means changing the script too. The return after
// the switch covers a value outside the enumerators.
std::string_view kind_name(GitHubRefKind k) {
  switch (k) {
    case GitHubRefKind::issue: return "issue";
    case GitHubRefKind::pull: return "pull";
    case GitHubRefKind::repo: return "repo";
  }
  return "repo";
}

// Identity of a reference, for example "octo/hello#pull-7" or "octo/hello#repo". An issue and a
// pull request with the same number stay distinct. ghKey in the page script builds the same string
// to look up state records, so the two formats must change together.
std::string key_of(const GitHubRef& r) {
  if (r.number) return fmt::format("{}/{}#{}-{}", r.owner, r.repo, kind_name(r.kind), *r.number);
  return fmt::format("{}/{}#repo", r.owner, r.repo);
}

// The run from start up to white space or a character that ends a name.
std::optional<std::pair<std::string_view, std::size_t>> segment(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    // The decoder advances next, while i moves only once the character is accepted. At the break,
    // i therefore still points at the terminator, which callers inspect.
    std::size_t next = i;
    char32_t cp = qy::text::next_code_point(text, next);
    if (qy::text::is_unicode_space(cp)) break;
    // The range test must come before the narrowing cast. Without it U+0122 would be cut to 0x22,
    // the double quote, and end the name by mistake.
    if (cp < 0x80 && std::string_view("\"#'),/<>?]}").find(static_cast<char>(cp)) != std::string_view::npos) break;
    i = next;
  }
  if (i == start) return std::nullopt;
  // The view points into the caller's text and lives no longer than it. The second value is an
  // index into the whole text, not into the segment.
  return std::pair{text.substr(start, i - start), i};
}

// Accepts 1 to 100 ASCII letters, digits, dots, dashes and underscores. A leading dash could be
// read as an option, and leading dots or ".." as a path, so both are refused, as is a trailing
// dot.
bool is_safe_component(std::string_view n) {
  if (n.empty() || n.size() > 100) return false;
  if (n.front() == '.' || n.front() == '-' || n.back() == '.') return false;
  if (n.find("..") != std::string_view::npos) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// Returns distinct references in order of first appearance. The order matters: the page script
// takes the first one for the default worktree and branch names.
std::vector<GitHubRef> parse_refs(std::string_view text) {
  std::vector<GitHubRef> refs;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(kDomain, from);
    if (at == std::string_view::npos) break;
    // Moved past the match before any check, so each continue below still makes progress and the
    // loop ends.
    from = at + kDomain.size();
    std::size_t walk = at;
    while (walk > 0 && is_host_char(text[walk - 1])) --walk;
    std::string_view host = text.substr(walk, at - walk);
    if (!host.empty() && host != "www.") continue;
    auto owner = segment(text, from);
    // The bounds test has to precede the index, since an owner may run to the end of the text.
    // "github.com/octo" with nothing after it is not a reference.
    if (!owner || owner->second >= text.size() || text[owner->second] != '/') continue;
    auto repo = segment(text, owner->second + 1);
    if (!repo) continue;
    std::string_view name = repo->first;
    // A clone address and a page address give the same name: "hello.git" becomes "hello". A name
    // that was only ".git" is now empty and is dropped next. The rest of the path is still
    // measured from the untrimmed segment.
    if (name.size() >= 4 && name.ends_with(".git")) name.remove_suffix(4);
    if (name.empty()) continue;
    if (!is_safe_component(owner->first) || !is_safe_component(name)) continue;
    GitHubRef ref{std::string(owner->first), std::string(name), std::nullopt, GitHubRefKind::repo};
    std::string_view rest = text.substr(repo->second);
    std::size_t digits_at = 0;
    if (rest.starts_with("/issues/")) {
      ref.kind = GitHubRefKind::issue;
      // The length of "/issues/", so the index lands on the first digit; the pull branch uses 6
      // for "/pull/".
      digits_at = 8;
    } else if (rest.starts_with("/pull/")) {
      ref.kind = GitHubRefKind::pull;
      digits_at = 6;
    }
    if (ref.kind != GitHubRefKind::repo) {
      std::size_t end = digits_at;
      while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
      // A path such as "/issues/new" has no number, so it counts as a reference to the repository
      // itself.
      if (end == digits_at) {
        ref.kind = GitHubRefKind::repo;
      } else {
        // Scanning stopped at the first non-digit, so "/pull/12/files" yields 12.
        std::string_view digits = rest.substr(digits_at, end - digits_at);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        // Checked before the conversion so that std::stoull cannot throw for overflow: ten digits
        // reach at most 9999999999, which fits 64 bits. Leading zeros are already gone, so "007"
        // counts as one digit and shares its key with "7".
        if (digits.size() > 10) continue;
        std::uint64_t v = std::stoull(std::string(digits));
        // The number must fit 32 bits and not be zero. "000" was reduced to "0" and ends here; the
        // whole reference is dropped, not turned into a repository reference.
        if (v == 0 || v > 4294967295ULL) continue;
        ref.number = static_cast<std::uint32_t>(v);
      }
    }
    const std::string key = key_of(ref);
    bool seen = false;
    for (const auto& r : refs)
      if (key_of(r) == key) seen = true;
    if (seen) continue;
    // Reached only by a new reference, so the thirteenth distinct one ends the scan and repeats
    // never use up a place.
    if (refs.size() >= kMaxRefs) break;
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::dec); }

// The id is needed in three encodings: hid for HTML attributes, jid for quoted strings inside
// onclick, and script_js for the script block. They are not interchangeable, so a new use has to
// pick the one for its context.
std::string render_tile_html(std::string_view id, std::string_view raw_base, const std::vector<GitHubRef>& refs) {
  const std::string base = trim_slashes(raw_base);
  const std::string hid = html_escape(id), jid = attr_js(id), jbase = attr_js(base);
  std::string out =
      "<div class=\"github-tile\" style=\"background:#0d1117;border:1px solid #58a6ff;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">"
      "<h3 style=\"color:#58a6ff;margin:0 0 6px 0\">\U0001F419 GitHub — issues &amp; PRs</h3><br>"
      "<div style=\"color:#8b949e;font-size:12px\">fetch · attach to a project · pull the branch · open a task · cut a "
      "worktree · test it — every button calls the gh-actions API, nothing runs in the web tier</div>";
  // Inserts the call into a double-quoted attribute as it stands, so callers must encode the
  // variable parts first, as both loops below do with attr_js.
  auto button = [](std::string_view label, std::string_view style, const std::string& call) {
    return fmt::format("<button class=\"gh-btn\" style=\"{}\" onclick=\"{}\">{}</button>", style, call, label);
  };
  constexpr std::string_view kGrey = "background:#21262d;color:#c9d1d9;border:1px solid #30363d";
  constexpr std::string_view kGreen = "background:#238636;color:#fff;border:none";
  out += fmt::format(
      "<div style=\"display:flex;flex-wrap:wrap;gap:8px;margin-bottom:8px;color:#c9d1d9\">"
      "<label>project <input id=\"gh-proj-{0}\" value=\"global\" size=\"10\"></label>"
      "<label>worktree <input id=\"gh-wt-{0}\" size=\"12\" placeholder=\"name\"></label>"
      "<label>branch <input id=\"gh-branch-{0}\" size=\"14\" placeholder=\"branch\"></label>"
      "<label>suite <select id=\"gh-suite-{0}\"><option selected>quick</option><option>unit</option><option>build</option>"
      "<option>lib</option><option>e2e</option></select></label>",
      hid);
  // The first entry spells out the tuple type because the two bare brace lists after it cannot
  // supply one for deduction.
  for (auto [label, op, style] : {std::tuple<std::string_view, std::string_view, std::string_view>{
                                      "\U0001F4C4 State", "state", kGrey},
                                  {"\U0001F97E Worktree", "worktree", kGreen},
                                  {"\U0001F9EA Test", "test", "background:#8957e5;color:#fff;border:none"}})
    out += button(label, style, fmt::format("ghCtl('{}','{}','{}')", jid, jbase, op));
  out += "</div>";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : refs) {
    // Empty for a repository. ghTile adds a number to its request only when this argument is all
    // digits, so the empty string leaves it out.
    const std::string num = r.number ? std::to_string(*r.number) : "";
    const std::string label = r.number ? fmt::format("{}/{}#{}", r.owner, r.repo, num) : r.owner + "/" + r.repo;
    out += fmt::format(
        "<div style=\"display:flex;flex-wrap:wrap;gap:8px;align-items:center;background:#161b22;padding:6px;margin:4px 0\">"
        "<code style=\"color:#c9d1d9\">{}</code><small style=\"color:#8b949e\">{}</small>",
        html_escape(label), kind_name(r.kind));
    std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> ops = {
        {"\U0001F50D Fetch", "fetch", "background:#1f6feb;color:#fff;border:none"},
        {"\U0001F4CE Attach", "attach", kGrey},
        {"\U0001F4CB Task", "task", kGreen}};
    // Only a pull request gets this button, so an issue or repository row has three buttons and a
    // pull row four.
    if (r.kind == GitHubRefKind::pull) ops.emplace_back("\U0001F500 Pull branch", "pull", "background:#a371f7;color:#fff;border:none");
    for (auto [label2, op, style] : ops)
      out += button(label2, style,
                    fmt::format("ghTile('{}','{}','{}','{}','{}','{}','{}')", jid, jbase, op, attr_js(r.owner),
                                attr_js(r.repo), kind_name(r.kind), num));
    out += "</div>";
    nlohmann::ordered_json j;
    j["kind"] = kind_name(r.kind);
    // Written as an explicit null for a repository; ghSlug and ghKey test for it to choose the
    // form without a number.
    j["number"] = r.number ? nlohmann::ordered_json(*r.number) : nlohmann::ordered_json(nullptr);
    j["owner"] = r.owner;
    j["repo"] = r.repo;
    list.push_back(std::move(j));
  }
  out += fmt::format(
      "<pre id=\"gh-out-{}\" style=\"display:none;white-space:pre-wrap;max-height:320px;overflow:auto;color:#c9d1d9\"></pre><br>",
      hid);
  // Must come before the card script, which uses ghRefsById, ghSlug and ghState as soon as it
  // runs. With several tiles on a page, later copies return at once because window.ghTile exists.
  out += kClient;
  // Slots are filled from the last one back, so no value can hold a slot.
  std::string card(kCard);
  // Safe components only, so the array holds no character that could end the
  // script; "<" is escaped all the same.
  std::string refs_json = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string safe;
  for (char c : refs_json) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  // An underscore is a legal name character, so a repository may be called "__BASE__". That text
  // lands after the real base slot, and the next call replaces the leftmost match, which is the
  // slot.
  card = replace_once(card, "__REFS__", safe);
  card = replace_once(card, "__BASE__", script_js(base));
  card = replace_once(card, "__ID__", script_js(id));
  out += card;
  out += "<br></div>";
  return out;
}

}  // namespace quillory::github_refs
