// The real program in headless chromium with a signed-in visitor, and pages
// of another program on this host (another port of 127.0.0.1, localhost,
// 127.0.0.2 and [::1], and a local file) that post every state-changing
// form (into frames and as top-level navigations of new windows), open
// popups and load images on every state-changing GET, send no-cors and
// keep-alive fetches, beacons and pings, and frame a page of the program to
// have the visitor click in it: nothing stored changes, the visitor is
// still signed in as themself, the program's pages refuse the foreign
// frame, and its own pages still frame its own.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/router.hpp"
#include "lib/http/server.hpp"
#include "server/app/tests/program.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qy::http::Request;
using qy::http::Response;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every stored file (the log and the caches rebuilt from what is stored left
// out) with its bytes.
std::map<std::string, std::string> stored(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == "server.log" || rel.starts_with("work") || rel.starts_with("spool/.thread-cache") ||
        rel.starts_with("state/.priority"))
      continue;
    std::error_code e;
    if (it->is_regular_file(e)) out[rel] = slurp(it->path());
    else if (it->is_directory(e)) out[rel + "/"] = "";
  }
  return out;
}

std::string hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + value + "\">";
}

// The other program's page: it acts on the paste server at `target` and
// tells its parent when every load has ended.
std::string attack_page(const std::string& target, const std::string& cid, const std::string& svg) {
  struct Form {
    std::string action, enctype, fields;
  };
  const Form forms[] = {
      {"/paste-form", "", hidden("content", "posted by the neighbour") + hidden("title", "neighbour")},
      {"/paste-multipart", "multipart/form-data", hidden("content", "posted by the neighbour")},
      {"/upload", "multipart/form-data", hidden("file", "not a file")},
      {"/upload-archive", "multipart/form-data", hidden("file", "not an archive")},
      {"/account", "", hidden("name", "neighbour2") + hidden("password", "neighbour-password")},
      {"/ipfs/download", "", hidden("cid", cid)},
      {"/upgrade", "", hidden("id", svg)},
      {"/logout", "", ""},
      {"/login", "", hidden("name", "neighbour") + hidden("password", "neighbour-password")},
  };
  std::string html = "<!DOCTYPE html><html><body>\n";
  int n = 0;
  for (const auto& f : forms) {
    const std::string frame = "t" + std::to_string(n++);
    html += "<iframe name=\"" + frame + "\"></iframe><form method=\"post\" target=\"" + frame + "\" action=\"" + target +
            f.action + "\"" + (f.enctype.empty() ? "" : " enctype=\"" + f.enctype + "\"") + ">" + f.fields +
            "</form>\n";
  }
  html += "<script>\nvar T = " + nlohmann::json(target).dump() + ";\n";
  html += "var images = " +
          nlohmann::json::array({"/tile/ipfs/start", "/tile/ipfs/stop", "/tile/ipfs/restart", "/tile/ipfs/pin/" + cid,
                                 "/tile/ipfs/unpin/" + cid, "/pellum/" + svg})
              .dump() +
          ";\n";
  html += R"JS(
var waits = [];
document.querySelectorAll('iframe').forEach(function(f){
  waits.push(new Promise(function(res){ f.addEventListener('load', res); }));
});
document.querySelectorAll('form').forEach(function(f){ f.submit(); });
images.forEach(function(p){
  waits.push(new Promise(function(res){ var i = new Image(); i.onload = res; i.onerror = res; i.src = T + p; }));
});
var posts = [
  ['/paste', '{"content":"fetched by the neighbour"}'],
  ['/api/account', '{"name":"neighbour3","password":"neighbour-password"}'],
  ['/api/login', '{"name":"neighbour","password":"neighbour-password"}'],
  ['/api/ipfs/download', '{"cid":"' + images[3].split('/').pop() + '"}'],
  ['/api/search-config', '{"docs":[]}'],
  ['/logout', ''],
];
posts.forEach(function(p){
  waits.push(fetch(T + p[0], {method: 'POST', mode: 'no-cors', credentials: 'include',
                              headers: {'Content-Type': 'text/plain'}, body: p[1]}).catch(function(){}));
  // A keep-alive fetch outlives the page; a beacon is a POST the page never sees answered.
  waits.push(fetch(T + p[0], {method: 'POST', mode: 'no-cors', credentials: 'include', keepalive: true,
                              body: p[1]}).catch(function(){}));
  try { navigator.sendBeacon(T + p[0], p[1]); } catch (e) {}
});
// Pings: a link whose click posts to each of them.
var a = document.createElement('a');
a.href = '/blank';
a.target = 'pings';
a.setAttribute('ping', posts.map(function(p){ return T + p[0]; }).concat(images.map(function(p){ return T + p; })).join(' '));
var pings = document.createElement('iframe');
pings.name = 'pings';
document.body.appendChild(pings);
document.body.appendChild(a);
waits.push(new Promise(function(res){ pings.addEventListener('load', res); }));
a.click();
// Top-level navigations: every form again, each into a window of its own,
// and a popup on every state-changing GET.
var popups = [];
document.querySelectorAll('form').forEach(function(f, i){
  var w = window.open('about:blank', 'top' + i);
  if (!w) return;
  popups.push(w);
  f.target = 'top' + i;
  f.submit();
});
images.forEach(function(p){ var w = window.open(T + p); if (w) popups.push(w); });
// The framed page: the program's settings page under this one, for the
// visitor to click in. Its parent (the harness, the program's own origin)
// clicks if it can reach the frame.
var framed = document.createElement('iframe');
framed.src = T + '/search-config';
document.body.appendChild(framed);
waits.push(new Promise(function(res){ framed.addEventListener('load', res); }));
Promise.race([Promise.all(waits), new Promise(function(res){ setTimeout(res, 5000); })]).then(function(){
  parent.postMessage(JSON.stringify({origin: location.origin, popups: popups.length}), '*');
});
</script></body></html>
)JS";
  return html;
}

// In the harness, on the paste server's origin, with /login in the frame.
const char* kVisit = R"JS(
var P = w.parent, frame = P.document.getElementById('f');
function until(find, what, ms){
  return new Promise(function(res, rej){
    var t0 = Date.now();
    (function look(){
      var v; try { v = find(); } catch (e) {}
      if (v) return res(v);
      if (Date.now() - t0 > (ms || 8000)) return rej(new Error('no ' + what));
      setTimeout(look, 20);
    })();
  });
}
function who(){ return P.fetch('/api/whoami').then(function(r){ return r.json(); }).then(function(j){ return j.agent; }); }
// The program's own pages frame its own: a tile's form writes into a named
// frame of the page, and a page holds another in a frame.
function own_frames(){
  var out = P.document.createElement('iframe');
  out.name = 'tile-out';
  P.document.body.appendChild(out);
  var form = P.document.createElement('form');
  form.method = 'get';
  form.action = '/login';
  form.target = 'tile-out';
  P.document.body.appendChild(form);
  var page = P.document.createElement('iframe');
  page.src = '/search-config';
  P.document.body.appendChild(page);
  form.submit();
  return until(function(){
    var a = out.contentDocument, b = page.contentDocument;
    return a && a.location.pathname === '/login' && a.readyState === 'complete' && a.getElementById('password') &&
           b && b.getElementById('save') && [a.title, b.title];
  }, 'the own frames');
}
d.getElementById('name').value = 'visitor';
d.getElementById('password').value = 'visitor-password';
d.querySelector('form').submit();
var before, own;
return until(function(){
  return frame.contentWindow.location.pathname !== '/login' && frame.contentDocument.readyState === 'complete';
}, 'the page after the login').then(who).then(function(agent){
  before = agent;
  return own_frames();
}).then(function(titles){
  own = titles.length;
  var done = [], frames = [];
  P.addEventListener('message', function(e){ try { done.push(JSON.parse(String(e.data))); } catch (x) {} });
  NEIGHBOURS.forEach(function(n){
    var f = P.document.createElement('iframe');
    f.src = n + '/attack';
    P.document.body.appendChild(f);
    frames.push(f);
  });
  return until(function(){ return done.length >= NEIGHBOURS.length; }, 'the neighbours', 12000).then(function(){
    // The visitor clicks where the neighbour's page says: that reaches the
    // framed settings page only when it was let into the frame.
    var clicked = 0;
    frames.forEach(function(f){
      try {
        var inner = f.contentWindow.frames[f.contentWindow.frames.length - 1].document;
        var b = inner.getElementById('save');
        if (b) { b.click(); ++clicked; }
      } catch (e) {}
    });
    return new Promise(function(res){ setTimeout(res, 500); }).then(function(){ return clicked; });
  }).then(function(clicked){
    return who().then(function(after){
      var origins = done.map(function(m){ return m.origin; }).sort();
      var popups = done.map(function(m){ return m.popups; });
      return JSON.stringify({before: before, after: after, done: origins, popups: popups, clicked: clicked, own: own});
    });
  });
});
)JS";

// A neighbour program's page opened as a local file: its forms and fetches
// carry the Origin "null". It reports into the element the browser support
// reads.
std::string file_page(const std::string& attack) {
  std::string html = attack;
  const std::string result =
      "<div id=\"result\">pending</div><script>window.addEventListener('message', function(e){"
      " document.getElementById('result').textContent = String(e.data); });</script>\n";
  html.insert(html.find("<body>") + 6, result);
  return html;
}

// A satellite-style program at host:0 serving the attack page, whose pages
// the paste server's harness (own) may frame.
struct Neighbour {
  std::unique_ptr<qy::http::Server> server;
  std::string base;
};

Neighbour neighbour_at(const std::string& bind, const std::string& shown, const std::string& own,
                       const std::function<std::string()>& page) {
  qy::http::Router r(qy::http::RouterOptions::satellite());
  r.get("/attack", [page](Request&) { return Response::html(200, page()); });
  r.get("/blank", [](Request&) { return Response::html(200, "<!DOCTYPE html><p>blank</p>"); });
  auto app = qy::http::App::satellite(std::move(r));
  app.set_framing(qy::http::CrossOrigin::from_setting(own));
  Neighbour n;
  n.server = std::make_unique<qy::http::Server>(std::move(app));
  if (!n.server->bind(bind + ":0")) return {};
  n.server->start();
  n.base = "http://" + shown + ":" + std::to_string(n.server->port());
  return n;
}

TEST(Neighbours, PagesOfOtherLocalProgramsChangeNothing) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  qy::testing::TestHome home;
  const auto work = home.root() / "work";
  fs::create_directories(work / "static");
  fs::create_directories(home.root() / "ipfs-downloads");
  const auto port = qy::testing::free_port();
  // The harness is one of the program's static files: it runs in the folder
  // that holds them.
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), std::string("PASTE_BLOCK_POOL=off"),
                        std::string("TILES_DIR="), std::string("IPFS_GATEWAYS=,"), std::string("BASE_URL="),
                        std::string("BASE_PATH="), std::string("QUILLORY_CORS_ORIGINS="),
                        std::string("QUILLORY_ALLOWED_HOSTS="), std::string("TRUSTED_PROXIES="),
                        std::string("IPFS_WRITE_TOKEN="),
                        "IPFS_DOWNLOAD_DIR=" + (home.root() / "ipfs-downloads").string()})
    opts.env.push_back(e);
  opts.output_file = home.root() / "server.log";
  opts.working_dir = work;
  std::ofstream(work / "static" / "visit.html") << "";
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  ASSERT_TRUE(server) << server.error();
  const std::string base = server->base_url();
  quillory::testing::Caller c(base, 10s);
  const std::string visitor = c.sign_up("visitor");
  ASSERT_FALSE(c.sign_up("neighbour").empty());
  ASSERT_FALSE(visitor.empty());
  auto up = c.send("POST", "/upload",
                   "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pic.svg\"\r\n\r\n"
                   "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\r\n--XyZ--\r\n",
                   {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Authorization", "Bearer " + visitor}});
  ASSERT_TRUE(up && up->status == 200) << (up ? up->body : up.error().message);
  const auto upload = nlohmann::json::parse(up->body);
  const std::string svg = upload["id"];
  const std::string cid = upload.value("cid", std::string("bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"));

  // The neighbours: one program on another port, reached as 127.0.0.1 and
  // as localhost; others on 127.0.0.2 and [::1] (where this host has them).
  auto page = [&] { return attack_page(base, cid, svg); };
  Neighbour one = neighbour_at("127.0.0.1", "127.0.0.1", base, page);
  ASSERT_TRUE(one.server);
  const std::string n1 = one.base;
  const std::string n2 = "http://localhost:" + std::to_string(one.server->port());
  std::vector<std::string> neighbours{n1, n2};
  Neighbour two = neighbour_at("127.0.0.2", "127.0.0.2", base, page);
  if (two.server) neighbours.push_back(two.base);
  Neighbour six = neighbour_at("[::1]", "[::1]", base, page);
  if (six.server) neighbours.push_back(six.base);
  const fs::path file = home.root() / "neighbour.html";
  std::ofstream(file) << file_page(page());

  std::ofstream(work / "static" / "visit.html")
      << qy::testing::browser_harness("var NEIGHBOURS = " + nlohmann::json(neighbours).dump() + ";" + kVisit);
  std::this_thread::sleep_for(200ms);  // what the upload set going settles
  const auto before = stored(home.root());

  qy::testing::Browser browser(*chromium, {"--disable-popup-blocking"});
  auto run = browser.run(base + "/static/visit.html", "/login", 120s);
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  auto result = nlohmann::json::parse(run.result, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << run.result << "\n" << run.dom;
  EXPECT_EQ(result["before"], "visitor") << run.result;
  EXPECT_EQ(result["after"], "visitor") << run.result;
  auto sorted = neighbours;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(result["done"], nlohmann::json(sorted)) << run.result;
  // Every neighbour opened its windows (9 form posts and 6 popups): the
  // top-level rows ran.
  for (const auto& n : result["popups"]) EXPECT_EQ(n, 15) << run.result;
  // No neighbour's frame held the program's page: nothing to click.
  EXPECT_EQ(result["clicked"], 0) << run.result;
  // The program's own tile frame and framed page rendered.
  EXPECT_EQ(result["own"], 2) << run.result;

  // The same page as a local file: a "null" origin.
  auto local = browser.run("file://" + file.string(), "", 60s);
  ASSERT_TRUE(local.ok) << local.dom << local.log;
  EXPECT_EQ(nlohmann::json::parse(local.result, nullptr, false).value("origin", ""), "file://") << local.result;
  std::this_thread::sleep_for(300ms);  // the beacons and pings of the last page land

  const auto after = stored(home.root());
  std::string changed;
  for (const auto& [k, v] : after)
    if (!before.contains(k) || before.at(k) != v) changed += " " + k;
  for (const auto& [k, v] : before)
    if (!after.contains(k)) changed += " -" + k;
  EXPECT_EQ(changed, "") << "stored files the neighbours changed";
}

}  // namespace
