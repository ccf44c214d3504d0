// The rooms page and the channel page against their fragments, the channel
// record and its share (new, then existing), and in chromium: a join link
// that waits for the button, joining, sharing a channel and opening a file.
#include <gtest/gtest.h>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "server/core/state.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/room_yeb/room_yeb.hpp"
#include "server/rooms/rooms.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using nlohmann::json;
using qy::http::HeaderPairs;
namespace rc = quillory::room_control;
namespace pr = quillory::package_routes;

namespace {

// The fixed secret behind the room in these tests. kRoom is the id that room must get from it, so
// the two constants change together, as do the literal prefixes 7bbacac1818c and 7bbacac1818cd164
// in the expected text.
const std::string kSecretHex = "4833c138fbfb4f8cffa8a61dd62cfa97ee017b78c8330018158f2f31fe81de5e";
const std::string kRoom = "7bbacac1818cd1640c764ad8dc2bea2ff393ec28ef98156abf36eff66ce1125d";

// Each test gets a fresh home, room store, package store and session, with the real room routes
// mounted on a loopback server. Tests change state directly through state->rooms and then look at
// what HTTP or the browser shows.
struct Channel : ::testing::Test {
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::shared_ptr<quillory::core::State> state = std::make_shared<quillory::core::State>();
  std::unique_ptr<qy::testing::LoopbackServer> server;
  HeaderPairs auth;
  std::string token;
  // Guards script, which the test body writes and the /check handler reads while serving a
  // request.
  std::mutex mu;
  std::string script;

  void SetUp() override {
    home.apply_env();
    for (const char* v : {"BASE_URL", "BASE_PATH", "ROOM_INVITE_ORIGIN"}) env.unset(v);
    state->rooms = rc::Control::open(home.state() / "rooms" / "state.json", "local", std::nullopt).value();
    state->package_routes =
        pr::PackageRoutes::open(home.state() / "pkg" / "state.json", "http://127.0.0.1:1", std::nullopt).value();
    // Seeds one package that shares the tag rust with the test rooms and one tagged go that shares
    // nothing, so a channel must list tiles and leave out other. The route ties the tag rust to
    // the workflow publish-crate, which then shows up beside tiles.
    ASSERT_TRUE(state->package_routes->store().change([](pr::State& s) -> std::expected<void, std::string> {
      s.packages["tiles"] = pr::PackageRecord{"tiles", "1.0.0", {"rust", "cli"}, "2026-01-01T00:00:00+00:00"};
      s.packages["other"] = pr::PackageRecord{"other", "2.0.0", {"go"}, "2026-01-01T00:00:00+00:00"};
      s.routes.push_back(pr::Route{"rust", "publish-crate"});
      return {};
    }));
    state->sessions = std::make_shared<quillory::accounts::Sessions>();
    // The token is kept apart from the headers because the browser tests put it into
    // document.cookie, while plain requests send it through auth.
    token = state->sessions->issue("alice");
    auth = {{"Cookie", "jolv_session=" + token}, {"Content-Type", "application/json"}};
    quillory::core::RouteSink sink(state);
    quillory::rooms::register_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    // The harness page comes from the same server as the pages under test, so its script can reach
    // their document and cookies under the same-origin rule. The script is read at request time,
    // which lets one test run several scripts against one server.
    router.get("/check", [this](qy::http::Request&) {
      std::lock_guard lock(mu);
      return qy::http::Response::html(200, qy::testing::browser_harness(script));
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  // The name goes through json(name).dump() so that quotes and other special characters in it stay
  // valid JSON, while tags must already be the text of a JSON array. Returns void because
  // ASSERT_TRUE needs a void function.
  void make_room(const std::string& name, const std::string& tags) {
    ASSERT_TRUE(state->rooms->create_room(R"({"secret":")" + kSecretHex + R"(","name":)" + json(name).dump() +
                                          R"(,"tags":)" + tags + R"(,"relay":"http://127.0.0.1:1"})",
                                          "alice"));
  }
  // A body that does not parse becomes JSON null, which the later comparisons then report as a
  // mismatch.
  json body_of(const qy::http::ClientResponse& r) { return qy::json::parse(r.body).value_or(json()); }
  std::string content_of(const std::string& id) {
    for (const auto& e : quillory::handlers::read_index_entries(home.spool().string()))
      if (e.id == id) return quillory::handlers::read_paste_content(e.uucp_path).value_or("<unreadable>");
    return "<none>";
  }
};

TEST_F(Channel, TheRecordAndSharingNewThenExisting) {
  // A name of blanks counts as no name, so the shared post below is headed by the first 12
  // characters of the room id.
  make_room("  ", R"(["rust","web"])");
  ASSERT_TRUE(state->rooms->dispose(kRoom, R"({"text":"hello","title":"Notes","tags":["a"]})"));
  ASSERT_TRUE(state->rooms->dispose(kRoom, R"({"text":"untitled"})"));
  env.set("BASE_URL", " https://pub.example/ ");
  env.set("BASE_PATH", "/p/ ");
  auto r = server->send("GET", "/api/channel/" + kRoom);
  ASSERT_EQ(r.status, 200) << r.body;
  json rec = body_of(r);
  std::string keys;
  // A nlohmann object iterates in sorted key order, so this pins the exact set of fields whatever
  // order the server wrote them in. Adding or dropping a field in the record fails here.
  for (auto it = rec.begin(); it != rec.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "channel_post,channel_url,created,files,invite_note,name,ok,packages,peer,room,tags,");
  EXPECT_EQ(rec["channel_url"], "https://pub.example/p/channel/" + kRoom);
  // The room has not been shared yet, so the field is present but empty.
  EXPECT_EQ(rec["channel_post"], "");
  EXPECT_EQ(rec["files"].size(), 2u);
  ASSERT_EQ(rec["packages"].size(), 1u);
  EXPECT_EQ(rec["packages"][0]["name"], "tiles");
  // Only the overlap is reported: the room has rust and web, the package rust and cli.
  EXPECT_EQ(rec["packages"][0]["matched_tags"], json::parse(R"(["rust"])"));
  // This record was fetched without a session, so it must carry neither an invite nor the room
  // secret, from which members get the key to the posts.
  EXPECT_EQ(r.body.find("qvinvite"), std::string::npos);
  EXPECT_EQ(r.body.find(kSecretHex), std::string::npos);
  // As long as a real room id but belonging to no room, so the lookup itself has to answer 404.
  EXPECT_EQ(server->send("GET", "/api/channel/" + std::string(64, 'e')).status, 404);

  // The first share writes the post; the second answers it.
  EXPECT_EQ(server->send("POST", "/api/rooms/" + kRoom + "/channel", "", {}).status, 401);
  auto s1 = server->send("POST", "/api/rooms/" + kRoom + "/channel", "", auth);
  ASSERT_EQ(s1.status, 200) << s1.body;
  json a = body_of(s1);
  EXPECT_EQ(a["existing"], false);
  EXPECT_EQ(a["channel_post"], a["post_id"]);
  const std::string post = a["post_id"];
  auto files = rec["files"];
  // Compares the whole stored post. The ciphertext ids are taken from the record fetched earlier,
  // while titles, post ids and their order are literal: posts appear in the order they were added,
  // and the untitled one gets a generated title.
  EXPECT_EQ(content_of(post),
            "Channel: 7bbacac1818c\nRoom: " + kRoom + "\nChannel page: https://pub.example/p/channel/" + kRoom +
                "\nTags: rust, web\n\nFiles in the room: 2\n- Notes (qvr_7bbacac1818c_000001) ciphertext " +
                files[0]["cipher_cid"].get<std::string>() + "\n- room 7bbacac1818c posts 1 (qvr_7bbacac1818c_000002) ciphertext " +
                files[1]["cipher_cid"].get<std::string>() +
                "\n\nTagged Pelmor packages: 1\n- tiles 1.0.0 tags: rust, cli -> workflows: publish-crate\n\nRoom members "
                "derive the decode key from the room invite. The invite link is not in this post.");
  auto s2 = server->send("POST", "/api/rooms/" + kRoom + "/channel", "", auth);
  ASSERT_EQ(s2.status, 200);
  // Both id fields must name the post from the first share, which shows that no second post was
  // made. Comparing parsed values keeps key order out of it.
  EXPECT_EQ(body_of(s2), json::parse(R"({"ok":true,"room":")" + kRoom + R"(","channel_post":")" + post +
                                     R"(","post_id":")" + post + R"(","channel_url":"https://pub.example/p/channel/)" +
                                     kRoom + R"(","existing":true})"));
  // Sent with a valid session, so the answer is about the unknown room and not the 401 checked
  // above.
  auto s3 = server->send("POST", "/api/rooms/" + std::string(64, 'e') + "/channel", "", auth);
  EXPECT_EQ(s3.status, 404);
}

TEST_F(Channel, TheChannelPageFragments) {
  make_room("Lab <&> \"q\"", R"(["rust","x<y"])");
  ASSERT_TRUE(state->rooms->dispose(kRoom, R"({"text":"hello","title":"<b>T</b>","tags":["a"]})"));
  // The quote and leading blank show how each context treats the value. Links keep the blank and
  // escape the quote as &quot;, the public URL drops the blank, and the script holds it as a
  // JavaScript string with \".
  env.set("BASE_PATH", " /bp\"");
  auto r = server->send("GET", "/channel/" + kRoom);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
  const std::string& b = r.body;
  const std::string cid = state->rooms->list_pastes(kRoom).value()["pastes"][0]["cipher_cid"];
  // Fragments are searched for one by one, so the markup between them may change freely. EXPECT_NE
  // keeps the loop going, and one run names every fragment that is missing.
  for (const std::string& frag : std::vector<std::string>{
           std::string("<title>Channel · Jolv Pastebin</title>"),
           "<nav class=\"nav\"><a href=\" /bp&quot;/\">🏠 Home</a>",
           "<a href=\" /bp&quot;/channel/" + kRoom + "\">📢 Channel</a></nav>",
           std::string("<h1>📢 Lab &lt;&amp;&gt; &quot;q&quot;</h1>"),
           "<p class=\"muted\">room <code>" + kRoom +
               "</code> · <span class=\"tag\">#rust</span> <span class=\"tag\">#xy</span></p>",  // tags are stored cleaned
           "<p class=\"muted\">public channel page: <code>http://127.0.0.1:8090/bp&quot;/channel/" + kRoom + "</code></p>",
           "<article class=\"card\"><h3>&lt;b&gt;T&lt;/b&gt;</h3><div class=\"meta\">id <code>qvr_7bbacac1818c_000001</code>"
           " · kind text · tags #a · ciphertext <code>" + cid +
               "</code></div><button type=\"button\" data-open=\"qvr_7bbacac1818c_000001\" data-room=\"" + kRoom +
               "\">🔓 Open (room key)</button><pre class=\"status\" id=\"open-qvr_7bbacac1818c_000001\"></pre></article>",
           std::string("<article class=\"card\"><h3>tiles <span class=\"muted\">1.0.0</span></h3><div class=\"meta\">tags "
                       "#rust #cli · matched #rust · workflows publish-crate</div></article>"),
           "<script>const bp = \" /bp\\\"\"; const room = \"" + kRoom + "\";</script>",
       })
    EXPECT_NE(b.find(frag), std::string::npos) << frag;
  // The link to the channel post belongs to a shared room, and this one has not been shared.
  EXPECT_EQ(b.find("channel post: <a"), std::string::npos);
  EXPECT_EQ(b.find("innerHTML"), std::string::npos);

  // The requested id must not be echoed into the error page, where it would be read as markup.
  auto missing = server->send("GET", "/channel/<x>");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.starts_with("<h1>Channel not found</h1><p>")) << missing.body;
  EXPECT_EQ(missing.body.find("<x>"), std::string::npos);
}

TEST_F(Channel, TheRoomsPageFragments) {
  auto empty = server->send("GET", "/rooms");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("<p class=\"meta\">No tagged rooms yet.</p>"), std::string::npos);
  EXPECT_NE(empty.body.find("<p class=\"meta\">No tagged room posts yet.</p>"), std::string::npos);
  EXPECT_NE(empty.body.find("<title>Rooms · Jolv Pastebin</title>"), std::string::npos);

  make_room("", R"(["r<t","b\"q"])");
  // An empty title is handled like a missing one and replaced by a generated title. source_paste
  // is what produces the "shared from" link to /pb/paste/src1.
  ASSERT_TRUE(state->rooms->dispose(kRoom, R"({"text":"hello","title":"","tags":["a"],"source_paste":"src1"})"));
  env.set("BASE_PATH", "/pb");
  // Both parameters decode to blanks, which must count as no filter: the room is still listed and
  // the tag field comes back empty.
  auto r = server->send("GET", "/rooms?tag=%20&q=%20%20");
  ASSERT_EQ(r.status, 200);
  const std::string& b = r.body;
  const std::string cid = state->rooms->list_pastes(kRoom).value()["pastes"][0]["cipher_cid"];
  for (const std::string& frag : std::vector<std::string>{
           "<article class=\"card\" data-room=\"" + kRoom + "\">\n<h3>7bbacac1818c</h3>\n<div class=\"meta\">room "
           "<code>7bbacac1818cd164</code> · 1 post(s) · <a class=\"tag\" href=\"/pb/rooms?tag=rt\">#rt</a> <a "
           "class=\"tag\" href=\"/pb/rooms?tag=bq\">#bq</a></div>\n<div class=\"room-actions\"><a "
           "class=\"channel-link\" href=\"/pb/channel/" + kRoom + "\">📢 channel</a> <button type=\"button\" "
           "class=\"share-room\" data-share-room data-room=\"" + kRoom + "\" data-name=\"7bbacac1818c\">🤝 Share room "
           "with friend</button><span class=\"share-status\" aria-live=\"polite\"></span></div>\n</article>",
           "<article class=\"card\">\n<h3>room 7bbacac1818c posts 1</h3>\n<div class=\"meta\">room <a href=\"/pb/rooms?q=" + kRoom +
               "\">7bbacac1818cd164</a> · IPFS <code>" + cid + "</code> · shared from <a href=\"/pb/paste/src1\">paste</a>"
               " · <a class=\"tag\" href=\"/pb/rooms?tag=a\">#a</a></div>\n</article>",
           std::string("<form method=\"GET\" action=\"/pb/rooms\">"),
           std::string("name=\"tag\" value=\"\" placeholder=\"any\""),
           std::string("const bp = \"/pb\";"),
       })
    EXPECT_NE(b.find(frag), std::string::npos) << frag;
  EXPECT_EQ(b.find("innerHTML"), std::string::npos);
  auto filtered = server->send("GET", "/rooms?tag=%20%3Cnone%3E%20");
  EXPECT_NE(filtered.body.find("name=\"tag\" value=\"&lt;none&gt;\""), std::string::npos);
  EXPECT_NE(filtered.body.find("No tagged rooms yet."), std::string::npos);
  // A repeated parameter is refused instead of one of the two values being picked.
  EXPECT_EQ(server->send("GET", "/rooms?tag=a&tag=b").status, 400);
  // A base path that could close the attribute is escaped in every link.
  env.set("BASE_PATH", "/p\"b");
  auto quoted = server->send("GET", "/rooms");
  EXPECT_NE(quoted.body.find("class=\"channel-link\" href=\"/p&quot;b/channel/" + kRoom + "\""), std::string::npos);
  EXPECT_EQ(quoted.body.find("href=\"/p\"b"), std::string::npos);
}

// In chromium: a join link fills the form and waits; pressing the button
// joins; the channel page shares and opens a file.
TEST_F(Channel, JoinChannelAndShareInChromium) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  // Makes an invite from the same secret without going through state->rooms, so the server does
  // not know the room until the page joins it.
  auto invite = room_yeb::room_create({}, R"({"secret":")" + kSecretHex + R"(","relay":"http://127.0.0.1:1"})");
  ASSERT_TRUE(invite) << invite.error();
  const std::string code = (*invite)["code"];
  qy::testing::Browser browser(*chromium);
  const std::string cookie = "d.cookie = 'jolv_session=" + token + "; path=/';";
  // Stores the script for the next /check request, then drives the given page with it. The inner
  // block releases mu before browser.run, because loading /check takes the same lock and would
  // otherwise wait forever.
  auto run_script = [&](const std::string& s, const std::string& page) {
    {
      std::lock_guard lock(mu);
      script = cookie + s;
    }
    return browser.run(server->base_url() + "/check", page);
  };
  // 1. The fragment fills the form and focuses the button; nothing is joined.
  auto first = run_script(R"(
    return new Promise(function(done){ setTimeout(function(){
      done(d.getElementById('joinInvite').value + '|' + (d.activeElement && d.activeElement.id) + '|' +
           d.getElementById('joinStatus').textContent);
    }, 300); });)", "/rooms#join:" + code);
  ASSERT_TRUE(first.ok) << first.log;
  // The three parts are the form value, the id of the focused element and the status text. The
  // script waits a fixed 300 ms since there is no change to poll for when nothing should happen.
  EXPECT_EQ(first.result, code + "|joinButton|press Join room to join");
  // Asks the store as well, since the page text alone would not prove that no join took place.
  EXPECT_EQ(state->rooms->list_rooms(std::nullopt, std::nullopt).value()["total"], 0);
  // 2. Pressing Join room joins and heads for the channel.
  auto second = run_script("var CODE = '" + code + "';" + R"(
    d.getElementById('joinInvite').value = CODE;
    d.getElementById('joinButton').click();
    return new Promise(function(done){ var n = 0; (function wait(){
      var t = d.getElementById('joinStatus').textContent;
      if (t.indexOf('joined room') < 0 && t.indexOf('Error') < 0 && n++ < 200) return setTimeout(wait, 25);
      done(t); })(); });)", "/rooms");
  ASSERT_TRUE(second.ok) << second.log;
  // The script polls up to 200 times at 25 ms, about five seconds, and stops early on an error
  // text. On a timeout it returns the text as it stands, so the mismatch shows where the page got
  // stuck.
  EXPECT_EQ(second.result, "joined room " + kRoom + " — opening channel…");
  ASSERT_EQ(state->rooms->list_rooms(std::nullopt, std::nullopt).value()["total"], 1);
  // 3. The channel page: share as a channel post, then open a sealed file.
  ASSERT_TRUE(state->rooms->dispose(kRoom, R"({"text":"<img src=x onerror=alert(1)>","title":"T"})"));
  // Shares first and opens the file only after the share status has settled, polling for each in
  // turn. The last part of the result counts child elements of the output box.
  auto third = run_script(R"(
    d.getElementById('btnShareChannel').click();
    return new Promise(function(done){ var n = 0; (function wait(){
      var t = d.getElementById('shareStatus').textContent;
      if (t.indexOf('channel post:') < 0 && t.indexOf('Error') < 0 && n++ < 200) return setTimeout(wait, 25);
      d.querySelector('[data-open]').click();
      var m = 0; (function opened(){
        var o = d.getElementById('open-qvr_7bbacac1818c_000001');
        if (o.textContent.indexOf('<img') < 0 && o.textContent.indexOf('Error') < 0 && m++ < 200) return setTimeout(opened, 25);
        done(t + '|' + o.textContent + '|' + o.children.length); })(); })(); });)",
                           "/channel/" + kRoom);
  ASSERT_TRUE(third.ok) << third.log;
  auto info = state->rooms->room_info(kRoom).value();
  const std::string post = info["channel_post"];
  EXPECT_FALSE(post.empty());
  // The sealed text is an img tag with an onerror handler. It must appear literally with 0 child
  // elements, which shows it was inserted as text and not parsed as markup.
  EXPECT_EQ(third.result, "channel post: " + post + "\nhttp://127.0.0.1:8090/channel/" + kRoom +
                              "|<img src=x onerror=alert(1)>|0");
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(third.errors.empty()) << third.errors.front();
}

// The rooms page's share button asks for the link and copies it (or says
// why not); the status is plain text.
TEST_F(Channel, TheRoomsPageShareButtonInChromium) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  make_room("Lab", R"(["rust"])");
  {
    std::lock_guard lock(mu);
    // prompt is replaced before the click, so the page's call is recorded in asked instead of
    // opening a dialog that blocks the run. Returning null acts like pressing Cancel. The polling
    // passes over both the empty status and "preparing invite…", which are states on the way to a
    // result.
    script = "d.cookie = 'jolv_session=" + token + R"(; path=/';
      var asked = '';
      w.prompt = function (m, v) { asked = m + '|' + v; return null; };
      d.querySelector('[data-share-room]').click();
      return new Promise(function(done){ var n = 0; (function wait(){
        var t = d.querySelector('.share-status').textContent;
        if ((t === '' || t === 'preparing invite…') && n++ < 200) return setTimeout(wait, 25);
        done(t + '|' + asked); })(); });)";
  }
  qy::testing::Browser browser(*chromium);
  auto run = browser.run(server->base_url() + "/check", "/rooms");
  ASSERT_TRUE(run.ok) << run.log;
  // Headless chromium has neither a share sheet nor a clipboard: the link
  // is offered in a prompt.
  const std::string link = state->rooms->room_link_for_relay(kRoom, std::nullopt).value()["link"];
  // The parts are the final status, the prompt's message and its prefilled value. The offered link
  // must equal the one the room store gives for this room when no relay is passed.
  EXPECT_EQ(run.result, "copy failed|Copy this room invite link|" + link);
}

}  // namespace
