// The paste page's "Share on IPFS in a room" in chromium: the selector
// lists the existing room by its id and the share seals into that room.
#include <gtest/gtest.h>

#include "lib/http/static_files.hpp"
#include "lib/json/value.hpp"
#include "server/core/routes.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/sessions.hpp"
#include "server/reading/routes.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/rooms.hpp"
#include "server/tiles/plugin.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

// A paste is written to the spool and a room is created, then one server offers the paste page,
// the room routes, the static files and a /check page. The browser opens /check, which runs the
// script against the paste page; the script returns the chosen room id and the status text joined
// by a bar. The test checks that string first and then the room's own list, so both the page and
// the store must agree.
const std::string kSecretHex = "4833c138fbfb4f8cffa8a61dd62cfa97ee017b78c8330018158f2f31fe81de5e";
const std::string kRoom = "7bbacac1818cd1640c764ad8dc2bea2ff393ec28ef98156abf36eff66ce1125d";

// Waits for the room list, picks the first room, shares and waits for the
// status line.
const char* kScript = R"(
  d.cookie = 'jolv_session=' + TOKEN + '; path=/';
  var sel = d.getElementById('roomShareTarget');
  return new Promise(function(done){
    var tries = 0;
    (function wait(){
      if (sel.options.length < 2 && tries++ < 100) return setTimeout(wait, 50);
      sel.selectedIndex = 0;
      var picked = sel.value;
      d.getElementById('roomShareButton').click();
      var n = 0;
      (function status(){
        var t = d.getElementById('roomShareStatus').textContent;
        if ((t.indexOf('shared as') < 0 && t.indexOf('Error') < 0) && n++ < 200) return setTimeout(status, 50);
        done(picked + '|' + t);
      })();
    })();
  });)";

}  // namespace

TEST(RoomPastePage, ShareIntoAnExistingRoom) {
  auto chromium = qy::testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  qy::testing::TestHome home;
  home.apply_env();
  qy::testing::ScopedEnv env;
  env.unset("BASE_PATH");
  env.unset("BASE_URL");
  quillory::model::Paste p;
  p.content = "a paste to share";
  p.title = "Shared";
  // The paste must be in the spool before the browser opens its page; the id comes from the JSON
  // answer.
  auto made = quillory::handlers::create_paste_as(p, home.spool().string(), std::nullopt);
  const std::string id = qy::json::parse(made.body).value()["id"];

  auto state = std::make_shared<quillory::core::State>();
  state->sessions = std::make_shared<quillory::accounts::Sessions>();
  state->plugins = std::make_shared<quillory::plugin::SharedRegistry>();
  state->rooms = quillory::room_control::Control::open(home.state() / "rooms.json", "local", std::nullopt).value();
  // The room has a name, but the selector's value must be the 64-digit id, as the result check
  // below expects.
  ASSERT_TRUE(state->rooms->create_room(R"({"name":"Lab","secret":")" + kSecretHex + "\"}", "alice"));
  const std::string token = state->sessions->issue("alice");
  quillory::core::RouteSink sink(state);
  quillory::handlers::register_reading_routes(sink);
  quillory::rooms::register_routes(sink);
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  router.get("/static/{file}", [](qy::http::Request& req) {
    std::string file(req.param("file").value_or(""));
    // This library comes from the npm build folder; other static files come from the source tree.
    if (file == "qrcode.js")
      return qy::http::serve_file(QL_SOURCE_DIR "/build/npm/node_modules/qrcode-generator/qrcode.js", req);
    return qy::http::serve_static(QL_SOURCE_DIR "/server/static", file, req);
  });
  // The session token goes into the script: the page's fetches carry it.
  const std::string script = "var TOKEN = '" + token + "';" + kScript;
  // The handler keeps its own copy of the script. TOKEN is declared ahead of the fixed part, which
  // uses it to set the cookie.
  router.get("/check", [script](qy::http::Request&) {
    return qy::http::Response::html(200, qy::testing::browser_harness(script));
  });
  qy::testing::LoopbackServer server(qy::http::App(std::move(router)));
  ASSERT_TRUE(server.started());

  qy::testing::Browser browser(*chromium);
  // The script waits about 5 seconds for the room list (100 tries of 50 ms) and about 10 for the
  // status (200 tries), then reports whatever text is there. A share that hangs thus fails the
  // checks below with its last status.
  auto run = browser.run(server.base_url() + "/check", "/paste/" + id);
  ASSERT_TRUE(run.ok) << run.log;
  // Takes 65 characters, the 64 of the id and the bar, so a longer or different value can't pass.
  EXPECT_EQ(run.result.substr(0, kRoom.size() + 1), kRoom + "|") << run.result;
  EXPECT_NE(run.result.find("shared as qvr_7bbacac1818c_000001"), std::string::npos) << run.result;
  auto pastes = state->rooms->list_pastes(kRoom).value();
  ASSERT_EQ(pastes["pastes"].size(), 1u);
  // The sealed record points back to the paste it was made from, so the right paste was shared.
  EXPECT_EQ(pastes["pastes"][0]["source_paste"], id);
}
