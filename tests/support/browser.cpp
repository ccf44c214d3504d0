/*
 * Runs a script against a page in headless Chromium and reads the outcome back from the dumped
 * DOM. The harness page loads the target in an iframe, calls the script with the frame's window
 * and document, and writes its result and the errors it saw into two elements of its own.
 * Browser::run starts the browser on that harness, cuts both elements out of stdout, and takes
 * console lines from stderr. The element ids and the word "pending" are a contract between the
 * harness text and run, so they must change together.
 */
#include "tests/support/browser.hpp"

#include <unistd.h>

#include <cstdlib>

#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "tests/support/support.hpp"

namespace qy::testing {

namespace {

// Stops inside an open function body: the script goes in here as the body of function(w,d) and
// hands its result back with return. The frame must share the harness's origin, or reading its
// document throws. The done flag makes later loads of the frame, such as a navigation the script
// causes, not run the script again.
constexpr std::string_view kHarnessHead = R"(<!DOCTYPE html><html><head><meta charset="UTF-8"><title>harness</title></head><body>
<div id="result">pending</div>
<pre id="errors"></pre>
<iframe id="f" style="width:1000px;height:800px"></iframe>
<script>
(function(){
var f=document.getElementById('f'),out=document.getElementById('result'),errs=document.getElementById('errors');
var errors=[],done=false;
function note(t){errors.push(String(t).replace(/\s+/g,' '));errs.textContent=errors.join('\n');}
var frame=null;
// Files the page's elements loaded (scripts, styles, images, frames) that
// answered an error status; its own fetch calls handle their answers.
function failedLoads(){
  try{frame.performance.getEntriesByType('resource').forEach(function(e){
    if(e.responseStatus>=400&&['fetch','xmlhttprequest','beacon'].indexOf(e.initiatorType)<0)
      note('Failed to load resource: status '+e.responseStatus+' '+e.name);});}catch(e){}
}
function finish(v){failedLoads();out.textContent=String(v);}
f.addEventListener('load',function(){
  if(done)return;
  done=true;
  var w=f.contentWindow,d=w.document,orig=w.console.error;
  frame=w;
  w.console.error=function(){note(Array.prototype.map.call(arguments,String).join(' '));return orig.apply(w.console,arguments);};
  var r;
  try{r=(function(w,d){
)";

// The leading line break keeps a script that ends in a // comment from swallowing the closing
// brace. A returned promise is awaited before the result is written. The frame's src is set last,
// when the load listener is already in place.
constexpr std::string_view kHarnessTail = R"(
  }).call(null,w,d);}catch(e){finish('error: '+e);return;}
  if(r&&typeof r.then==='function')r.then(finish,function(e){finish('error: '+e);});else finish(r);
});
f.src=new URLSearchParams(location.search).get('page');
})();
</script></body></html>)";

// One pass, so decoded text is not decoded again: "&amp;lt;" gives "&lt;", not "<". A reference
// outside the table is copied as it stands.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static const std::pair<std::string_view, std::string_view> refs[] = {
          {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\u00A0"}};
      bool hit = false;
      for (const auto& [ref, ch] : refs) {
        if (s.substr(i, ref.size()) == ref) {
          out += ch;
          i += ref.size() - 1;
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    out += s[i];
  }
  return out;
}

// The text of the first element opened by `open` up to `close`.
std::optional<std::string> element_text(std::string_view dom, std::string_view open, std::string_view close) {
  auto at = dom.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  at += open.size();
  // Text in the dump has its "<" escaped, so the first closing tag found is the element's own.
  auto end = dom.find(close, at);
  if (end == std::string_view::npos) return std::nullopt;
  return decode_entities(dom.substr(at, end - at));
}

}  // namespace

std::optional<std::string> find_chromium() {
  // Looked up on PATH, so a run can hide the host's browser.
  const char* path = std::getenv("PATH");
  // The order is the preference: the first name found wins.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"})
    if (auto found = qy::proc::find_in_path(name, path ? path : "/usr/bin:/bin")) return found;
  return std::nullopt;
}

std::string browser_harness(std::string_view script) {
  std::string out(kHarnessHead);
  out += script;
  out += kHarnessTail;
  return out;
}

// Takes the message out of lines shaped like [..:CONSOLE(3)] "text", source: ... and skips the
// rest.
std::vector<std::string> console_messages(std::string_view log) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto nl = log.find('\n', pos);
    std::string_view line = log.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? log.size() : nl + 1;
    auto tag = line.find(":CONSOLE");
    if (tag == std::string_view::npos) continue;
    auto open = line.find("] \"", tag);
    // Searched from the end, as the message may itself contain this text.
    auto close = line.rfind("\", source: ");
    // In '] ", source: ' one quote serves both marks, so close is open + 2 and the length below
    // would wrap around.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 3) continue;
    out.emplace_back(line.substr(open + 3, close - open - 3));
  }
  return out;
}

PageRun Browser::run(const std::string& harness_url, std::string_view page, std::chrono::seconds timeout) const {
  PageRun run;
  TempDir profile("quillory-browser");
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--disable-quic",
                                   "--disable-extensions",
                                   "--user-data-dir=" + (profile.path() / "profile").string(),
                                   "--enable-logging=stderr", "--v=0", "--virtual-time-budget=10000", "--dump-dom",
                                   harness_url + "?page=" + qy::text::percent_encode(page)};
  args.insert(args.begin(), flags_.begin(), flags_.end());
  // Root cannot use chromium's own sandbox.
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  qy::proc::Command cmd(chromium_, args);
  cmd.env.set("HOME", profile.path().string());
  qy::proc::RunOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto out = qy::proc::run(cmd, opts);
  if (!out) {
    run.log = out.error();
    return run;
  }
  run.dom = out->out.bytes;
  run.log = out->err.bytes;
  run.console = console_messages(run.log);
  // Chromium logs every failed load, the page's own fetch calls included,
  // whenever they happen to finish; element loads are read in the page.
  for (const auto& m : run.console)
    if (m.starts_with("Uncaught")) run.errors.push_back(m);
  // Each message is one line here, because note() folds its whitespace: console.error("a\nb")
  // arrives as "console.error: a b".
  if (auto errs = element_text(run.dom, "<pre id=\"errors\">", "</pre>")) {
    std::size_t at = 0;
    while (at < errs->size()) {
      auto nl = errs->find('\n', at);
      std::string one = errs->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!one.empty()) run.errors.push_back(one.starts_with("Failed to load resource") ? one : "console.error: " + one);
      at = nl == std::string::npos ? errs->size() : nl + 1;
    }
  }
  auto result = element_text(run.dom, "<div id=\"result\">", "</div>");
  // ok says only that the script finished in time; one that threw also counts, with a result
  // starting "error: ".
  run.ok = !out->timed_out && result && *result != "pending";
  if (result) run.result = *result;
  return run;
}

}  // namespace qy::testing
