// Sealing registry crates into a room, against a registry stand-in whose
// downloads are declared (Content-Length) or streamed (chunked): version
// choice, the size limit both ways, tag completion from the package store,
// the record, the announcement and opening the sealed archive again.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "server/core/state.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/rooms.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using nlohmann::json;
using qy::http::HeaderPairs;
namespace rc = quillory::room_control;
namespace pr = quillory::package_routes;

namespace {

// Two loopback servers work together here: one plays the registry from maps each test fills, the
// other serves the room routes for HTTP tests. A publish looks the crate up in the index, picks a
// version, downloads the archive and seals it into the room; tests start it by calling the room
// control directly or by posting to the server. Each map must be filled before the publish that
// needs it. Refusals are judged by their exact text and by a store sequence that stays at 0,
// successes by the returned record.
const std::string kSecretHex = "4833c138fbfb4f8cffa8a61dd62cfa97ee017b78c8330018158f2f31fe81de5e";
// create_room is given only the secret, yet the room is then found under this id, so the two
// constants must change together. The first 12 digits, 7bbacac1818c, come back in the room tag and
// in file ids.
const std::string kRoom = "7bbacac1818cd1640c764ad8dc2bea2ff393ec28ef98156abf36eff66ce1125d";
// 64 * 1024 * 1024, the "64 MiB" of the error texts. An archive of exactly this many bytes still
// passes.
constexpr std::size_t kLimit = 67108864;

// Index files by path; archives either declared or streamed in 1 MiB chunks.
struct Registry {
  // Handlers run on the server's side while the test reads paths through downloads(), so both take
  // this lock.
  std::mutex mu;
  std::map<std::string, std::string> index;
  std::map<std::string, std::string> archives;  // "{name}/{version}"
  // Looked up before archives, so a key present in both would be streamed.
  std::map<std::string, std::size_t> streamed;  // "{name}/{version}" -> length of 'x' bytes
  // Both handlers log here before they look anything up, so requests that end in 404 or 500 are
  // counted too.
  std::vector<std::string> paths;
  // Declared last, so it is destroyed first: the handlers hold this object's address and use the
  // maps and the mutex above.
  std::unique_ptr<qy::testing::LoopbackServer> server;

  Registry() {
    qy::http::Router r;
    // The pattern lets slashes through, so ti/le/tiles arrives as one parameter and serves
    // directly as the key of index.
    r.get("/cargo/index/{path:.*}", [this](qy::http::Request& req) {
      std::lock_guard lk(mu);
      paths.push_back(req.path);
      auto it = index.find(std::string(req.param("path").value_or("")));
      if (it == index.end()) return qy::http::Response::empty(404);
      return qy::http::Response::text(200, it->second);
    });
    r.get("/cargo/api/v1/crates/{name}/{version}/download", [this](qy::http::Request& req) {
      std::lock_guard lk(mu);
      paths.push_back(req.path);
      std::string key = std::string(req.param("name").value_or("")) + "/" + std::string(req.param("version").value_or(""));
      if (auto s = streamed.find(key); s != streamed.end()) {
        // The length is copied out, so the body writer needs neither the map nor the lock once the
        // handler has returned.
        std::size_t n = s->second;
        return qy::http::Response::stream(200, "application/octet-stream", [n](qy::http::Sink& sink) {
          const std::string chunk(1 << 20, 'x');
          // With chunks of 1048576 bytes, a body of kLimit takes exactly 64 writes; min cuts the
          // last chunk for lengths that don't divide evenly.
          for (std::size_t sent = 0; sent < n;) {
            std::size_t k = std::min(chunk.size(), n - sent);
            // A failed write ends the body early, which lets the receiver hang up once it has read
            // more than it accepts.
            if (!sink.write(std::string_view(chunk).substr(0, k))) return false;
            sent += k;
          }
          return true;
        });
      }
      auto it = archives.find(key);
      // A version that is in the index but has no archive answers 500, not 404. The "bad" crate
      // depends on this to get a failing download after a good index lookup.
      if (it == archives.end()) return qy::http::Response::text(500, "no such archive");
      return qy::http::Response::bytes(200, it->second, "application/octet-stream");
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(r)));
  }
  int downloads() {
    std::lock_guard lk(mu);
    int n = 0;
    // The comparison adds 0 or 1, so index requests in the same log don't count.
    for (const auto& p : paths) n += p.find("/download") != std::string::npos;
    return n;
  }
};

struct Seal : ::testing::Test {
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  Registry reg;
  std::shared_ptr<quillory::core::State> state = std::make_shared<quillory::core::State>();
  // Declared after state and reg, so it is torn down before this fixture lets go of the state it
  // serves and before the registry that state calls.
  std::unique_ptr<qy::testing::LoopbackServer> server;
  HeaderPairs auth;

  void SetUp() override {
    home.apply_env();
    // A BASE_PATH inherited from the shell that runs the tests must not reach the code under test.
    env.unset("BASE_PATH");
    // The two extra slashes check that the control trims the registry address: the expected errors
    // hold the plain base URL followed by a single slash and cargo/.
    state->rooms =
        rc::Control::open(home.state() / "rooms" / "state.json", "local", std::nullopt, reg.server->base_url() + "//")
            .value();
    // The relay address points at port 1, where no relay is set up. Publishing succeeds all the
    // same, so sealing doesn't depend on reaching a relay.
    ASSERT_TRUE(
        state->rooms->create_room(R"({"secret":")" + kSecretHex + R"(","relay":"http://127.0.0.1:1"})", "alice"));
    // Tag completion reads the crate's stored tags from here. The package store has its own state
    // file, apart from the rooms' one.
    state->package_routes =
        pr::PackageRoutes::open(home.state() / "pkg" / "state.json", reg.server->base_url(), std::nullopt).value();
    state->sessions = std::make_shared<quillory::accounts::Sessions>();
    // The cookie must come from the same Sessions object that state holds, or the posts would
    // count as having no agent.
    auth = {{"Cookie", "jolv_session=" + state->sessions->issue("alice")}, {"Content-Type", "application/json"}};
    // The order matters: state is filled, the routes are registered on the sink, and only then is
    // the sink mounted on the router that the server takes over.
    quillory::core::RouteSink sink(state);
    quillory::rooms::register_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  qy::http::ClientResponse publish(const std::string& body) {
    return server->send("POST", "/api/rooms/" + kRoom + "/packages", body, auth);
  }
  // A success becomes "<ok>", so a publish that should have failed shows up as a text mismatch,
  // and error() isn't read from a result that holds a value.
  std::string err(const std::expected<json, quillory::core::Failure>& r) { return r ? "<ok>" : r.error().message; }
  // Still 0 after SetUp has created the room, so it tells whether anything was sealed.
  std::uint64_t seq() { return state->rooms->store().snapshot()->seq; }
  // Searches the spool index from its end, so the last entry with this title wins. The two
  // placeholder texts tell a missing announcement from one whose content can't be read.
  std::string announcement(const std::string& title) {
    auto index = quillory::handlers::read_index_entries(home.spool().string());
    for (auto it = index.rbegin(); it != index.rend(); ++it)
      if (it->title == title) return quillory::handlers::read_paste_content(it->uucp_path).value_or("<unreadable>");
    return "<none>";
  }
};

TEST_F(Seal, VersionChoiceAndRefusalsBeforeTheDownload) {
  // Of the six lines, the one that isn't JSON and the one without vers are skipped, spaces and the
  // carriage return are tolerated, and the second 0.9.0 is dropped. What remains is 0.2.0, 0.9.0,
  // 0.10.0, the list the refusal of 1.0.0 quotes.
  reg.index["ti/le/tiles"] =
      "{\"vers\":\"0.9.0\"}\nnot json\n{\"name\":\"tiles\"}\n{\"vers\":\"0.10.0\"}\r\n  {\"vers\":\"0.2.0\"}  \n{\"vers\":\"0.9.0\"}\n";
  // A vers that is a number doesn't count as a version, so this crate exists but has none: asking
  // for a version reports "none" available, asking for the newest reports that no version is
  // listed. Three-letter names live under 3/ and their first letter.
  reg.index["3/o/odd"] = "garbage\n{\"vers\":7}\n";
  reg.index["rc/pk/rcpkg"] = "{\"vers\":\"1.0.0-rc.1\"}\n{\"vers\":\"1.0.0\"}\n";
  reg.archives["tiles/0.10.0"] = "tiles archive";
  reg.archives["rcpkg/1.0.0-rc.1"] = "rc archive";
  auto& c = *state->rooms;
  // All 65 characters are allowed ones, so the length alone gets this name refused, under the same
  // message as a bad character.
  const std::string long_name(65, 'a');
  struct Case {
    std::string request;
    std::string want;  // error text, or "<ok>"
  } cases[] = {
      {R"({})", R"(publishing a package needs a name: {"package": "..."})"},
      {R"({"package":"   "})", "'' is not a crate name: letters, digits, '-' and '_' only"},
      {R"({"package":")" + long_name + "\"}", "'" + long_name + "' is not a crate name: letters, digits, '-' and '_' only"},
      {R"({"package":"a.b"})", "'a.b' is not a crate name: letters, digits, '-' and '_' only"},
      {R"({"package":"a b"})", "'a b' is not a crate name: letters, digits, '-' and '_' only"},
      {R"({"package":5})", "package must be a string, got 5"},
      {R"([1])", "input must be a JSON object"},
      {R"({"package":"tiles","version":"1.0.0"})",
       "package 'tiles' has no version '1.0.0' in Pelmor (available: 0.2.0, 0.9.0, 0.10.0)"},
      {R"({"package":"odd","version":"1"})", "package 'odd' has no version '1' in Pelmor (available: none)"},
      {R"({"package":"odd"})", "package 'odd' lists no version in Pelmor"},
      {R"({"package":"ghost"})", "package 'ghost' is not published in Pelmor (GET /cargo/index/gh/os/ghost \xE2\x86\x92 404)"},
  };
  for (const auto& k : cases) EXPECT_EQ(err(c.publish_package(kRoom, k.request)), k.want) << k.request;
  // Several rows do read the index, but not one gets as far as asking for an archive.
  EXPECT_EQ(reg.downloads(), 0);
  EXPECT_EQ(seq(), 0u);
  EXPECT_EQ(err(c.publish_package(std::string(64, 'f'), R"({"package":"tiles"})")), "unknown room: " + std::string(64, 'f'));

  // Numeric order: 0.10.0 is the greatest; "name" stands in for "package".
  auto a = c.publish_package(kRoom, R"({"name":" tiles ","title":"ignored"})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["package_version"], "0.10.0");
  // The title is built from the crate name and the chosen version; the one in the request is
  // dropped. The spaces around the name are trimmed before the lookup.
  EXPECT_EQ((*a)["title"], "pelmor tiles 0.10.0");
  // A pre-release has more pieces and sorts after its release.
  auto b = c.publish_package(kRoom, R"({"package":"rcpkg"})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["package_version"], "1.0.0-rc.1");
}

TEST_F(Seal, TheRecordTheAnswerAndOpeningItAgain) {
  reg.index["ti/le/tiles"] = "{\"vers\":\"1.2.3\"}\n";
  reg.archives["tiles/1.2.3"] = "crate bytes";
  // Tags are lowercased before duplicates are removed, so "Rust" and "rust" leave a single "rust".
  auto r = state->rooms->publish_package(kRoom, R"({"package":"tiles","tags":["Rust","rust"]})");
  ASSERT_TRUE(r) << r.error();
  const json& a = *r;
  // The id joins a prefix, the room's first 12 digits and a six-digit count; this is the first
  // file sealed in the room.
  EXPECT_EQ(a["id"], "qvr_7bbacac1818c_000001");
  EXPECT_EQ(a["bytes"], 11);
  // Sealing adds 32 bytes: 11 + 32 = 43. The same difference shows for an archive at the size
  // limit.
  EXPECT_EQ(a["cipher_bytes"], 43);
  // sha256 of "crate bytes" (from sha256sum).
  EXPECT_EQ(a["sha256_plain"], "6c1a3e927bfe496d41c3f8c58bec46b4a964aa6435fd05fa55e52a0491a34159");
  EXPECT_EQ(a["tags"], json::parse(R"(["rust","room:7bbacac1818c"])"));
  const json& p = a["paste"];
  EXPECT_EQ(p["kind"], "pelmor-package");
  EXPECT_EQ(p["source_paste"], "pelmor:tiles@1.2.3");
  EXPECT_EQ(p["package"], "tiles");
  EXPECT_EQ(p["package_version"], "1.2.3");
  EXPECT_EQ(p["posts"], 1);
  EXPECT_EQ(p["cursor"], 0);
  EXPECT_EQ(p["redacted"], false);
  // The stored record and the answer must name the same ciphertext, or a client couldn't match one
  // to the other.
  EXPECT_EQ(p["cipher_cid"], a["cipher_cid"]);
  EXPECT_EQ(p["sha256_cipher"], a["sha256_cipher"]);
  std::string keys;
  // The json object iterates its keys in sorted order, so the joined string is stable, and a field
  // added to or dropped from the answer fails the comparison.
  for (auto it = a.begin(); it != a.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "bytes,cipher_bytes,cipher_cid,id,ok,package,package_version,paste,room,sha256_cipher,sha256_plain,tags,title,");
  // Opening by id goes through the stored ciphertext, so getting the text back shows that the
  // sealed bytes decrypt to the archive.
  auto opened = state->rooms->open_paste(kRoom, "qvr_7bbacac1818c_000001");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["text"], "crate bytes");
  EXPECT_EQ((*opened)["kind"], "pelmor-package");
}

TEST_F(Seal, SixteenTagsGetNoRoomTagAndTheRoomTagIsNeverTwice) {
  reg.index["ti/le/tiles"] = "{\"vers\":\"1.0.0\"}\n";
  reg.archives["tiles/1.0.0"] = "a";
  // Sixteen is the most tags a file carries. The two lists sit on either side of the point where
  // the room tag still fits.
  json sixteen = json::array(), fifteen = json::array();
  for (int i = 0; i < 16; ++i) sixteen.push_back("t" + std::to_string(i));
  for (int i = 0; i < 15; ++i) fifteen.push_back("t" + std::to_string(i));
  auto& c = *state->rooms;
  auto a = c.publish_package(kRoom, qy::json::dump(json{{"package", "tiles"}, {"tags", sixteen}}));
  ASSERT_TRUE(a) << a.error();
  // With t0 to t15 all slots are taken, so the sender's tags stay unchanged and in order, and the
  // room tag is left out without an error.
  EXPECT_EQ((*a)["tags"], sixteen);
  auto b = c.publish_package(kRoom, qy::json::dump(json{{"package", "tiles"}, {"tags", fifteen}}));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["tags"].size(), 16u);
  // t0 to t14 fill indexes 0 to 14, and the room tag takes the last slot.
  EXPECT_EQ((*b)["tags"][15], "room:7bbacac1818c");
  // Tags may also come as one comma-separated string. The room tag is already among them, so it
  // isn't added again.
  auto d = c.publish_package(kRoom, R"({"package":"tiles","tags":"x,room:7bbacac1818c"})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["tags"], json::parse(R"(["x","room:7bbacac1818c"])"));
}

TEST_F(Seal, TheSizeLimitDeclaredAndStreamed) {
  reg.index["bi/g1/big1"] = "{\"vers\":\"1.0.0\"}\n";
  reg.index["bi/g2/big2"] = "{\"vers\":\"1.0.0\"}\n";
  reg.index["bi/g3/big3"] = "{\"vers\":\"1.0.0\"}\n";
  reg.index["em/pt/empty"] = "{\"vers\":\"1.0.0\"}\n";
  reg.index["ed/ge/edge"] = "{\"vers\":\"1.0.0\"}\n";
  // The length is declared, so the refusal can quote the exact size, 67108865.
  reg.archives["big1/1.0.0"] = std::string(kLimit + 1, 'x');
  // 67108864 + 5242880 = 72351744 bytes without a declared length. The reader only learns that the
  // limit was passed, hence "more than" in the expected text.
  reg.streamed["big2/1.0.0"] = kLimit + 5 * (1 << 20);
  reg.streamed["big3/1.0.0"] = kLimit;
  // A download of zero bytes is an error, not an empty file.
  reg.archives["empty/1.0.0"] = "";
  reg.archives["edge/1.0.0"] = std::string(kLimit, 'y');
  auto& c = *state->rooms;
  const std::string base = reg.server->base_url();
  EXPECT_EQ(err(c.publish_package(kRoom, R"({"package":"big1"})")),
            "package archive is 67108865 bytes; the room file limit is 64 MiB");
  EXPECT_EQ(err(c.publish_package(kRoom, R"({"package":"big2"})")),
            "package archive is more than 67108864 bytes; the room file limit is 64 MiB");
  EXPECT_EQ(err(c.publish_package(kRoom, R"({"package":"empty"})")),
            "Pelmor download " + base + "/cargo/api/v1/crates/empty/1.0.0/download returned 0 bytes");
  EXPECT_EQ(seq(), 0u);
  // Exactly the limit is sealed, declared and streamed.
  auto a = c.publish_package(kRoom, R"({"package":"edge"})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["bytes"], kLimit);
  // The limit applies to the archive, not to its sealed form, which is 67108896 bytes here and
  // thus over kLimit.
  EXPECT_EQ((*a)["cipher_bytes"], kLimit + 32);
  auto b = c.publish_package(kRoom, R"({"package":"big3"})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["bytes"], kLimit);
}

TEST_F(Seal, OverHttpStatusesTagCompletionAndTheAnnouncement) {
  reg.index["ti/le/tiles"] = "{\"vers\":\"2.0.0\"}\n";
  reg.index["3/b/bad"] = "{\"vers\":\"1.0.0\"}\n";
  reg.archives["tiles/2.0.0"] = "tiles bytes";
  // The record goes straight into the store, so the tags to be completed are there without a
  // tagging request first. The empty return value tells the store that the change succeeded.
  ASSERT_TRUE(state->package_routes->store().change([](pr::State& s) -> std::expected<void, std::string> {
    s.packages["tiles"] = pr::PackageRecord{"tiles", "2.0.0", {"rust", "cli"}, "2026-01-01T00:00:00+00:00"};
    return {};
  }));
  auto r = publish(R"({"package":"tiles","tags":"web, rust"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(r.body);
  // The sender's tags come first, then the stored ones not yet present (cli, as rust is already
  // there), then the room tag.
  EXPECT_EQ(a["tags"], json::parse(R"(["web","rust","cli","room:7bbacac1818c"])"));
  // The announcement orders its tags differently from the answer: room-post and the room tag lead,
  // the file's own tags follow.
  EXPECT_EQ(announcement("Room file: pelmor tiles 2.0.0"),
            "Room: " + kRoom +
                "\nRoom file: qvr_7bbacac1818c_000001\nTitle: pelmor tiles 2.0.0\nPackage: tiles 2.0.0\n"
                "Tags: room-post, room:7bbacac1818c, web, rust, cli\nCiphertext CID: " +
                a["cipher_cid"].get<std::string>() + "\nSource: pelmor:tiles@2.0.0");

  // Statuses by the words of the error.
  struct Case {
    // 404 covers both an unpublished crate and an unknown room, 400 a request that is itself
    // wrong, 502 a registry that fails.
    std::string room, body;
    int status;
  } cases[] = {
      {kRoom, R"({"package":"ghost"})", 404},
      {std::string(64, 'a'), R"({"package":"tiles"})", 404},
      {kRoom, R"({"package":"bad"})", 502},  // the download answers 500
      {kRoom, R"({"package":"a.b"})", 400},
      {kRoom, R"([1])", 400},
  };
  for (const auto& k : cases) {
    auto x = server->send("POST", "/api/rooms/" + k.room + "/packages", k.body, auth);
    EXPECT_EQ(x.status, k.status) << k.body << " " << x.body;
  }
  auto bad = publish(R"({"package":"bad"})");
  EXPECT_EQ(json::parse(bad.body)["error"],
            "Pelmor download " + reg.server->base_url() + "/cargo/api/v1/crates/bad/1.0.0/download answered HTTP 500");
  // No agent: 401 and nothing asked.
  auto anon = server->send("POST", "/api/rooms/" + kRoom + "/packages", R"({"package":"tiles"})",
                           {{"Content-Type", "application/json"}});
  EXPECT_EQ(anon.status, 401);
}

TEST(SealRegistry, AnUnreachableRegistryIs502) {
  qy::testing::TestHome home;
  home.apply_env();
  qy::testing::ClosedPort closed;
  auto c = rc::Control::open(home.state() / "rooms" / "state.json", "local", std::nullopt,
                             "http://127.0.0.1:" + std::to_string(closed.port()))
               .value();
  // No creator is passed this time; a room can be made without one.
  ASSERT_TRUE(c->create_room(R"({"secret":")" + kSecretHex + R"(","relay":"http://127.0.0.1:1"})"));
  auto r = c->publish_package(kRoom, R"({"package":"tiles"})");
  ASSERT_FALSE(r);
  // Only the start is compared, because the text after the colon is the connection error and may
  // vary by system.
  EXPECT_TRUE(r.error().message.starts_with("Pelmor index http://127.0.0.1:" + std::to_string(closed.port()) +
                                    "/cargo/index/ti/le/tiles: "))
      << r.error();
  // Asks the mapping from failure to status directly, since this test runs no room server.
  EXPECT_EQ(quillory::rooms::err_reply(r.error()).status, 502);
}

}  // namespace
