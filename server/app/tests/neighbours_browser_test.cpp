// The real program in headless chromium with a signed-in visitor, and pages
// of another program on this host (another port of 127.0.0.1, and
// localhost) that post every state-changing form, load every
// state-changing GET as an image and send no-cors fetches: nothing stored
// changes, and the visitor is still signed in as themself.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/router.hpp"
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
  ['/logout', ''],
];
posts.forEach(function(p){
  waits.push(fetch(T + p[0], {method: 'POST', mode: 'no-cors', credentials: 'include',
                              headers: {'Content-Type': 'text/plain'}, body: p[1]}).catch(function(){}));
});
Promise.race([Promise.all(waits), new Promise(function(res){ setTimeout(res, 5000); })]).then(function(){
  parent.postMessage('done ' + location.origin, '*');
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
d.getElementById('name').value = 'visitor';
d.getElementById('password').value = 'visitor-password';
d.querySelector('form').submit();
var before;
return until(function(){
  return frame.contentWindow.location.pathname !== '/login' && frame.contentDocument.readyState === 'complete';
}, 'the page after the login').then(who).then(function(agent){
  before = agent;
  var done = [];
  P.addEventListener('message', function(e){ done.push(String(e.data)); });
  NEIGHBOURS.forEach(function(n){
    var f = P.document.createElement('iframe');
    f.src = n + '/attack';
    P.document.body.appendChild(f);
  });
  return until(function(){ return done.length >= NEIGHBOURS.length; }, 'the neighbours', 9000).then(function(){
    return who().then(function(after){ return JSON.stringify({before: before, after: after, done: done.sort()}); });
  });
});
)JS";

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
  // as localhost.
  qy::http::Router r(qy::http::RouterOptions::satellite());
  r.get("/attack", [&](Request&) { return Response::html(200, attack_page(base, cid, svg)); });
  qy::testing::LoopbackServer neighbour{qy::http::App::satellite(std::move(r))};
  ASSERT_TRUE(neighbour.started());
  const std::string n1 = neighbour.base_url();
  const std::string n2 = "http://localhost:" + std::to_string(neighbour.port());

  std::ofstream(work / "static" / "visit.html")
      << qy::testing::browser_harness("var NEIGHBOURS = " + nlohmann::json({n1, n2}).dump() + ";" + kVisit);
  std::this_thread::sleep_for(200ms);  // what the upload set going settles
  const auto before = stored(home.root());

  qy::testing::Browser browser(*chromium);
  auto run = browser.run(base + "/static/visit.html", "/login", 90s);
  ASSERT_TRUE(run.ok) << run.dom << run.log;
  auto result = nlohmann::json::parse(run.result, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << run.result << "\n" << run.dom;
  EXPECT_EQ(result["before"], "visitor") << run.result;
  EXPECT_EQ(result["after"], "visitor") << run.result;
  EXPECT_EQ(result["done"], nlohmann::json({"done " + n1, "done " + n2})) << run.result;

  const auto after = stored(home.root());
  std::string changed;
  for (const auto& [k, v] : after)
    if (!before.contains(k) || before.at(k) != v) changed += " " + k;
  for (const auto& [k, v] : before)
    if (!after.contains(k)) changed += " -" + k;
  EXPECT_EQ(changed, "") << "stored files the neighbours changed";
}

}  // namespace
