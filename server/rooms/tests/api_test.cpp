// The room JSON routes over HTTP: the agent check, status choices,
// publication by paste id, CID and text, a new room on the way, the public
// announcement pastes and opening a room paste.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "server/core/tests/whole_budget.hpp"
#include "server/core/bounds.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/state.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/model/records.hpp"
#include <fstream>
#include "server/model/spool.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/rooms.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using nlohmann::json;
using qy::http::HeaderPairs;
namespace rc = quillory::room_control;

namespace {

// kRoom is the id that creating a room with kSecretHex yields, so a test can write a room's paths
// before the room exists. Changing one of the two means working out the other again.
const std::string kSecretHex = "4833c138fbfb4f8cffa8a61dd62cfa97ee017b78c8330018158f2f31fe81de5e";
const std::string kRoom = "7bbacac1818cd1640c764ad8dc2bea2ff393ec28ef98156abf36eff66ce1125d";

// Runs the real route table behind a loopback server, on a home directory of the test's own. The
// test and the server share one state object, so a test can send a request and then look straight
// into the controller for what it did.
struct Api : ::testing::Test {
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::shared_ptr<quillory::core::State> state = std::make_shared<quillory::core::State>();
  std::unique_ptr<qy::testing::LoopbackServer> server;
  HeaderPairs auth;

  void SetUp() override {
    home.apply_env();
    // Settings from the shell that runs the tests would otherwise find their way into links and
    // expected texts.
    env.unset("ROOM_INVITE_ORIGIN");
    env.unset("BASE_URL");
    env.unset("BASE_PATH");
    // The controller and the sessions must be in place before register_routes runs, because it
    // copies both pointers into the handlers. Without a controller it binds no room rows, and
    // without sessions every guarded row would answer 401.
    state->rooms = rc::Control::open(home.state() / "rooms" / "state.json", "local", std::nullopt).value();
    state->sessions = std::make_shared<quillory::accounts::Sessions>();
    // The cookie stays first: tests that send a GET pass auth[0] alone to be Alice without a
    // content type.
    auth = {{"Cookie", "jolv_session=" + state->sessions->issue("alice")}, {"Content-Type", "application/json"}};
    quillory::core::RouteSink sink(state);
    quillory::rooms::register_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  qy::http::ClientResponse post(const std::string& path, const std::string& body) {
    return server->send("POST", path, body, auth);
  }
  // A body that is not JSON becomes null, so a comparison with one of its members fails as an
  // ordinary expectation.
  json body_of(const qy::http::ClientResponse& r) { return qy::json::parse(r.body).value_or(json()); }
  // The content of the last spool paste with this title.
  std::string announcement(const std::string& title) {
    // Searched from the newest entry back, so with two pastes of the same title the later one is
    // returned. The two marker texts tell a missing entry from one whose content could not be
    // read, and both show up in a failed comparison.
    auto index = quillory::handlers::read_index_entries(home.spool().string());
    for (auto it = index.rbegin(); it != index.rend(); ++it)
      if (it->title == title) {
        EXPECT_EQ(it->author, "room");
        return quillory::handlers::read_paste_content(it->uucp_path).value_or("<unreadable>");
      }
    return "<none>";
  }
  // Writes to the spool directly, without the HTTP routes, and returns the new paste's id.
  std::string spool_paste(const std::string& content, const std::string& title, std::vector<std::string> kw) {
    quillory::model::Paste p;
    p.content = content;
    p.title = title;
    p.keywords = kw;
    auto r = quillory::handlers::create_paste_as(p, home.spool().string(), std::nullopt);
    EXPECT_EQ(r.status, 200) << r.body;
    return qy::json::parse(r.body).value()["id"];
  }
};

}  // namespace

TEST_F(Api, GuardedRowsNeedAnAgent) {
  struct Row {
    const char* method;
    std::string path;
  } rows[] = {
      {"POST", "/api/rooms"},
      {"POST", "/api/rooms/join"},
      {"POST", "/api/rooms/" + kRoom + "/link"},
      {"POST", "/api/rooms/" + kRoom + "/tags"},
      {"POST", "/api/rooms/__new__/publish"},
      {"GET", "/api/rooms/" + kRoom + "/pastes/qvr_x_000001"},
  };
  // The requests carry no credentials. The rooms named here do not exist either, yet the answer is
  // 401 and not 404, because the agent is identified before the room is looked at.
  for (const auto& r : rows) {
    auto a = server->send(r.method, r.path, "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 401) << r.path;
  }
  // The refused create, join and publication into a new room left nothing behind.
  EXPECT_EQ(state->rooms->list_rooms({}, {})->at("total"), 0);
  // Listings and the scan stay public.
  EXPECT_EQ(server->get("/api/rooms").status, 200);
  EXPECT_EQ(server->get("/api/rooms/posts").status, 200);
  // Finding something is a normal result of a scan: "ok" stays true and only "clean" turns false.
  // The members come out in alphabetical order, which is what makes a comparison of the whole text
  // possible.
  EXPECT_EQ(server->send("POST", "/api/rooms/scan", "{\"text\":\"a@example.com\"}", {{"Content-Type", "application/json"}}).body,
            R"({"clean":false,"findings":["email"],"ok":true,"pii":["email"],"secrets":[]})");
  // The listing asks for no agent, so here the unknown room itself is what gets reported.
  EXPECT_EQ(server->get("/api/rooms/" + kRoom + "/pastes").status, 404);
}

TEST_F(Api, OnlyMembersReadOrChangeARoom) {
  // Alice creates the room (session cookie); Mallory (bearer token) and Bob
  // (agent-token header) have accounts of their own.
  auto mallory = quillory::accounts::create("mallory", "mallory-password");
  auto bob = quillory::accounts::create("bob", "bob-password-1");
  ASSERT_TRUE(mallory && bob);
  const HeaderPairs as_mallory{{"Authorization", "Bearer " + mallory->token}, {"Content-Type", "application/json"}};
  const HeaderPairs as_bob{{"X-Agent-Token", bob->token}, {"Content-Type", "application/json"}};
  auto made = post("/api/rooms", R"({"name":"Lab","secret":")" + kSecretHex + "\"}");
  ASSERT_EQ(made.status, 200) << made.body;
  auto sealed = post("/api/rooms/" + kRoom + "/publish", R"({"text":"for members only","title":"T"})");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  const std::string paste = body_of(sealed)["id"];

  // Each row is sent as Mallory, as Bob and then as Alice. The last two rows fail for Alice as
  // well, with 400 and 404: her request got past the membership check and the handler refused its
  // content, while the other two were stopped at 403. The padded rows hold because the room is
  // trimmed before membership is looked up; untrimmed, the name would count as an unknown room and
  // pass on to the handler.
  struct Row {
    const char* method;
    std::string path, body;
    int member_status;  // what Alice gets
  } rows[] = {
      {"POST", "/api/rooms/" + kRoom + "/link", "{}", 200},
      {"GET", "/api/rooms/" + kRoom + "/pastes/" + paste, "", 200},
      {"POST", "/api/rooms/" + kRoom + "/publish", R"({"text":"more"})", 200},
      {"POST", "/api/rooms/%20" + kRoom + "/publish", R"({"text":"padded"})", 200},
      {"POST", "/api/rooms/" + kRoom + "/tags", R"({"tags":["x"]})", 200},
      {"POST", "/api/rooms/" + kRoom + "/channel", "{}", 200},
      {"POST", "/api/rooms/" + kRoom + "/packages", "{}", 400},
      {"POST", "/api/microsite/publish", R"({"paste_id":"nope","room":" )" + kRoom + "\"}", 404},
  };
  const std::string refused = R"({"error":"not a member of this room","ok":false})";
  for (const auto& r : rows) {
    auto other = server->send(r.method, r.path, r.body, as_mallory);
    EXPECT_EQ(other.status, 403) << r.path << ": " << other.body;
    EXPECT_EQ(other.body, refused) << r.path;
    EXPECT_EQ(server->send(r.method, r.path, r.body, as_bob).status, 403) << r.path;
    auto member = server->send(r.method, r.path, r.body, auth);
    EXPECT_EQ(member.status, r.member_status) << r.path << ": " << member.body;
  }
  // Only Alice's two publications were sealed; her tag stands; the listing
  // stays open and holds no invite.
  EXPECT_EQ(body_of(server->get("/api/rooms/" + kRoom + "/pastes"))["pastes"].size(), 3u);
  EXPECT_EQ(state->rooms->room_clone(kRoom)->tags, (std::vector<std::string>{"x"}));
  auto listing = server->get("/api/rooms");
  EXPECT_EQ(body_of(listing)["total"], 1);
  // Invite codes start with these digits, as the room_created code in PublishAndOpen shows, so
  // their absence means that no code is in the listing.
  EXPECT_EQ(listing.body.find("7176696e76697465"), std::string::npos);

  // Bob joins with the invite Alice shares: now he reads the room too.
  auto join = server->send("POST", "/api/rooms/join", json(body_of(made)["link"]).dump(), as_bob);
  ASSERT_EQ(join.status, 200) << join.body;
  auto opened = server->send("GET", "/api/rooms/" + kRoom + "/pastes/" + paste, "", as_bob);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(body_of(opened)["text"], "for members only");
  // Bob's joining added Bob alone.
  EXPECT_EQ(server->send("POST", "/api/rooms/" + kRoom + "/link", "{}", as_mallory).status, 403);
  // A new room through publication has its publisher as its member.
  auto fresh = server->send("POST", "/api/rooms/__new__/publish", R"({"text":"mine"})", as_mallory);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const std::string mine = body_of(fresh)["room_created"]["room"];
  EXPECT_EQ(server->send("POST", "/api/rooms/" + mine + "/link", "{}", as_mallory).status, 200);
  // Membership belongs to one room: Alice is refused in Mallory's room just as Mallory is in hers.
  EXPECT_EQ(post("/api/rooms/" + mine + "/link", "{}").status, 403);

  // The list keeps the order of arrival, creator first, and Mallory's refused requests did not add
  // her.
  auto room = state->rooms->store().snapshot().value().rooms.at(kRoom);
  EXPECT_EQ(room.members, (std::vector<std::string>{"alice", "bob"}));
}

// Creating a room that exists changes nothing of its record; a secret the
// caller brings must look like random bytes.
TEST_F(Api, CreatingAnExistingRoomChangesNothing) {
  auto mallory = quillory::accounts::create("mallory", "mallory-password");
  ASSERT_TRUE(mallory);
  const HeaderPairs as_mallory{{"Authorization", "Bearer " + mallory->token}, {"Content-Type", "application/json"}};
  ASSERT_EQ(post("/api/rooms", R"({"name":"Lab","secret":")" + kSecretHex + "\"}").status, 200);
  const auto before = state->rooms->store().snapshot().value();
  // Tried by an outsider and by the creator, with a new name and relay in the request. Both get
  // 409, and neither answer may contain the invite code, or knowing the room's secret would not be
  // the only way to it.
  for (const auto& who : {as_mallory, auth}) {
    auto again = server->send("POST", "/api/rooms", R"({"name":"Mine now","relay":"http://127.0.0.1:1","secret":")" +
                                                        kSecretHex + "\"}", who);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"room already exists: )" + kRoom + R"(","ok":false})");
    EXPECT_EQ(again.body.find("7176696e76697465"), std::string::npos);
  }
  // Comparing whole snapshots covers the name, the relay and the member list at once, so an
  // outsider's attempt cannot have made her a member.
  EXPECT_EQ(state->rooms->store().snapshot().value(), before);

  const std::string weak = "the secret must be 32 random bytes or more: leave it out and the server draws one";
  // Each of these is 64 hex digits, so 32 bytes, and long enough. What gets them refused is their
  // pattern: a single repeated digit or a plain count upwards.
  for (const std::string& hex : {std::string(64, '0'), std::string("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                                 std::string(64, 'a')}) {
    auto r = post("/api/rooms", R"({"secret":")" + hex + "\"}");
    EXPECT_EQ(r.status, 400) << hex;
    EXPECT_EQ(body_of(r)["error"], weak) << hex;
  }
  // Without one, the server draws a fresh secret each time.
  auto a = post("/api/rooms", "{}"), b = post("/api/rooms", "{}");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_NE(body_of(a)["room"], body_of(b)["room"]);
  // The first room and the two drawn ones; neither the repeated creations nor the weak secrets
  // stored anything.
  EXPECT_EQ(state->rooms->store().snapshot().value().rooms.size(), 3u);
}

TEST_F(Api, ARoomOfAnOlderFileHasNoMemberUntilOneJoins) {
  // An earlier version recorded no members: nobody reads the room until an
  // agent proves it holds the invite by joining with it.
  auto made = state->rooms->create_room(R"({"name":"Old","secret":")" + kSecretHex + "\"}");
  ASSERT_TRUE(made);
  ASSERT_TRUE(state->rooms->room_clone(kRoom)->members.empty());
  // An empty list means that nobody is a member, not that everybody is.
  EXPECT_EQ(post("/api/rooms/" + kRoom + "/link", "{}").status, 403);
  ASSERT_EQ(post("/api/rooms/join", json((*made)["link"]).dump()).status, 200);
  EXPECT_EQ(post("/api/rooms/" + kRoom + "/link", "{}").status, 200);
  EXPECT_EQ(state->rooms->room_clone(kRoom)->members, (std::vector<std::string>{"alice"}));
}

TEST_F(Api, CreateJoinLinkTagsAndListing) {
  auto made = post("/api/rooms", R"({"name":"Field notes","tags":["alpha"],"secret":")" + kSecretHex + "\"}");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(body_of(made)["room"], kRoom);
  // The handler posts the announcement before it answers, so it can be read from the spool at
  // once, without waiting. Its text names the room but holds no link or code.
  EXPECT_EQ(announcement("Room: Field notes"),
            "Room: Field notes\nRoom id: " + kRoom + "\nTags: alpha\n\nJoin with the invite link shared by the room creator.");
  auto join = post("/api/rooms/join", "\"" + body_of(made)["link"].get<std::string>() + "\"");
  ASSERT_EQ(join.status, 200) << join.body;
  EXPECT_EQ(body_of(join)["name"], "Field notes");
  EXPECT_EQ(post("/api/rooms/join", "{}").body, R"({"error":"room_join needs an invitation link or code","ok":false})");
  // The body ends in the middle of an object, so it is refused before the controller is called.
  EXPECT_EQ(post("/api/rooms", "{").status, 400);
  // This refusal is the framework's and is plain text, so it is compared as it stands and not
  // through body_of.
  EXPECT_EQ(server->send("POST", "/api/rooms", "{}", {auth[0], {"Content-Type", "text/plain"}}).body,
            "Content type error: send Content-Type: application/json (or a +json type)");

  // A known room, a well-formed id that no room has, and an id with a character that ids may not
  // contain. The latter two pass the membership check and get their status from the handler. The
  // header is set after the outcome is known, so errors carry it too.
  for (auto [room, status] : {std::pair{kRoom, 200}, {std::string("abc"), 404}, {std::string("a-b"), 400}}) {
    auto l = post("/api/rooms/" + room + "/link", "");
    EXPECT_EQ(l.status, status) << room;
    EXPECT_EQ(qy::testing::header_of(l, "Cache-Control"), "no-store") << room;
  }
  // The empty body is accepted because the link handler does not read one.
  EXPECT_FALSE(body_of(post("/api/rooms/" + kRoom + "/link", "")).contains("code"));
  // A single string stands for a list of one. The tag is put in lower case and added to the stored
  // ones, so "Beta" joins "alpha" and does not replace it.
  EXPECT_EQ(post("/api/rooms/" + kRoom + "/tags", R"({"tags":"Beta"})").body,
            R"({"ok":true,"room":")" + kRoom + R"(","tags":["alpha","beta"]})");
  EXPECT_EQ(post("/api/rooms/nope/tags", R"({"tags":"x"})").status, 404);
  // The room is as unknown as in the line before, but the answer is 422: the tags are scanned
  // before the room is looked up.
  EXPECT_EQ(post("/api/rooms/nope/tags", R"({"tags":"123-45-6789"})").status, 422);

  // The filter ignores case and accepts part of a tag, so BET finds "beta".
  EXPECT_EQ(body_of(server->get("/api/rooms?tag=BET"))["total"], 1);
  // Parameter names are case-sensitive: "Tag" is an unknown name and is skipped, or zzz would have
  // left no room. The workflow parameter is read, but the room listing does not filter by it.
  EXPECT_EQ(body_of(server->get("/api/rooms?Tag=zzz&workflow=w"))["total"], 1);
  // An empty filter lets every room through.
  EXPECT_EQ(body_of(server->get("/api/rooms?tag="))["total"], 1);
  auto dup = server->get("/api/rooms?tag=a&tag=b");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "Query deserialize error: duplicate field `tag`");
  // Known paths asked with a method they lack.
  EXPECT_EQ(server->get("/api/rooms/join").status, 405);
  EXPECT_EQ(server->send("POST", "/api/rooms/posts", "{}", auth).status, 405);
}

TEST_F(Api, PublishAndOpen) {
  ASSERT_EQ(post("/api/rooms", R"({"name":"Lab","secret":")" + kSecretHex + "\"}").status, 200);
  const std::string pid = spool_paste("sealed body text", "Spool title", {"Beta", "alpha"});
  // Has to be read before the first publication, because each one adds an announcement paste to
  // the index and back() would then be that one.
  const std::string cid = quillory::handlers::read_index_entries(home.spool().string()).back().cid;

  // By id: the paste's content, its title, request tags then its keywords.
  auto by_id = post("/api/rooms/" + kRoom + "/publish", R"({"paste_id":" )" + pid + R"( ","text":"ignored","tags":"alpha"})");
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  json a = body_of(by_id);
  EXPECT_EQ(a["title"], "Spool title");
  // The request's "alpha" comes first, then the keyword "Beta" in lower case; the keyword "alpha"
  // is already there and is not added again.
  EXPECT_EQ(a["tags"], json({"alpha", "beta"}));
  EXPECT_EQ(a["source_paste"], pid);
  // The room tag holds the first 12 digits of the room id. The announcement is public, so it gives
  // the ciphertext's CID and the source paste but none of the text.
  EXPECT_EQ(announcement("Room post: Spool title"),
            "Room: " + kRoom + "\nRoom post: " + a["id"].get<std::string>() +
                "\nTitle: Spool title\nTags: room-post, room:7bbacac1818c, alpha, beta\nCiphertext CID: " +
                a["cipher_cid"].get<std::string>() + "\nSource paste: " + pid);
  auto opened = server->get("/api/rooms/" + kRoom + "/pastes/" + a["id"].get<std::string>(), {auth[0]});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(body_of(opened)["text"], "sealed body text");
  EXPECT_FALSE(body_of(opened).contains("cipher_bytes"));
  // Alice may read the room, so this 404 is about the paste. With no record there is no size to
  // take a share for, and the handler goes on to the failure of the opening itself.
  EXPECT_EQ(server->get("/api/rooms/" + kRoom + "/pastes/qvr_none_000009", {auth[0]}).status, 404);

  // By CID, and by text.
  auto by_cid = post("/api/rooms/" + kRoom + "/publish", R"({"paste_id":")" + cid + "\"}");
  ASSERT_EQ(by_cid.status, 200) << by_cid.body;
  // A CID is resolved to its index entry, so the record names the paste's id in both cases.
  EXPECT_EQ(body_of(by_cid)["source_paste"], pid);
  auto by_text = post("/api/rooms/" + kRoom + "/publish", R"({"text":"just words","title":"T"})");
  ASSERT_EQ(by_text.status, 200) << by_text.body;
  EXPECT_EQ(body_of(by_text)["source_paste"], "");

  // Refusals, each with its status.
  struct Case {
    std::string room, body;
    int status;
    std::string error;
  } cases[] = {
      {kRoom, R"({"paste_id":"   "})", 400, "publish needs paste_id or text"},
      {kRoom, R"({"paste_id":"nope"})", 404, "paste content unavailable for id: nope"},
      {kRoom, R"({"text":""})", 400, "publish needs paste_id or text"},
      {"abc", R"({"text":"x"})", 404, "unknown room: abc"},
      {kRoom, R"({"text":"mail a@example.com"})", 422,
       "privacy scan refused publication: found email \xE2\x80\x94 remove it before publishing to the room"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/rooms/" + c.room + "/publish", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body_of(r)["error"], c.error) << c.body;
  }

  // A new room on the way, named after the title.
  auto fresh = post("/api/rooms/__new__/publish", R"({"text":"new room text","title":"Notes"})");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  json f = body_of(fresh);
  ASSERT_TRUE(f.contains("room_created"));
  EXPECT_EQ(f["room_created"]["name"], "Notes");
  // The publisher gets the invite code here, in the answer that created the room.
  EXPECT_EQ(f["room_created"]["code"].get<std::string>().rfind("7176696e76697465:", 0), 0u);
  EXPECT_EQ(f["room"], f["room_created"]["room"]);
  EXPECT_NE(announcement("Room: Notes"), "<none>");
  // A blank room in the path also means a new room, and without a title it gets the default name.
  auto untitled = post("/api/rooms/%20/publish", R"({"text":"no title here"})");
  ASSERT_EQ(untitled.status, 200) << untitled.body;
  EXPECT_EQ(body_of(untitled)["room_created"]["name"], "room post");

  // No listing carries an invite code.
  auto rooms = server->get("/api/rooms").body + server->get("/api/rooms/posts").body +
               server->get("/api/rooms/" + kRoom + "/pastes").body;
  EXPECT_EQ(rooms.find("7176696e76697465"), std::string::npos);
  // By id, by CID, by text, and one in each of the two new rooms; the refused cases added none.
  EXPECT_EQ(body_of(server->get("/api/rooms/posts"))["total"], 5);
}

// The status comes from the kind the failure was made with; the words of
// its text choose nothing.
TEST(RoomErrReply, StatusTable) {
  using quillory::core::Failure;
  using K = quillory::core::FailureKind;
  // The texts are chosen to mislead: "unknown room" stands under upstream and gives 502, and under
  // invalid it gives 400. A failure made from a text alone counts as invalid.
  struct Case {
    Failure failure;
    int status;
  } cases[] = {
      {{K::not_found, "UNKNOWN ROOM: x"}, 404},
      {{K::not_found, "unknown paste: ipfs"}, 404},
      {{K::not_found, "package 'ipfs-x' is not published in Pelmor"}, 404},
      {{K::upstream, "IPFS add answer has no cid"}, 502},
      {{K::upstream, "relay answered status 500: unknown room"}, 502},
      {{K::refused, "privacy scan refused room tags: found ssn"}, 422},
      {{K::invalid, "'ipfs.x' is not a crate name: letters, digits, '-' and '_' only"}, 400},
      {{K::invalid, "unknown room"}, 400},
      {{K::invalid, "Pelmor index down"}, 400},
      {{K::invalid, ""}, 400},
      {Failure("a plain text is invalid input: privacy scan refused, ipfs"), 400},
  };
  for (const auto& c : cases) {
    auto r = quillory::rooms::err_reply(c.failure);
    EXPECT_EQ(r.status, c.status) << c.failure;
    EXPECT_EQ(r.body, qy::json::dump(json{{"error", c.failure.message}, {"ok", false}}));
  }
}

TEST(RoomHelpers, MergeTagsAndPublicBase) {
  // The first list is kept as it is, its own duplicate included. From the second list only tags
  // not yet present are appended, so "a" is dropped and "b" and "c" follow.
  EXPECT_EQ(quillory::rooms::merge_tags({"a", "a"}, {"b", "a", "c"}), (std::vector<std::string>{"a", "a", "b", "c"}));
  qy::testing::ScopedEnv env;
  struct Case {
    std::optional<std::string> url, path;
    std::string base;
  } cases[] = {
      {{}, {}, "http://127.0.0.1:8090"},
      {" / ", {}, "http://127.0.0.1:8090"},
      {" https://h.invalid// ", " /p/ ", "https://h.invalid/p"},
  };
  for (const auto& c : cases) {
    c.url ? env.set("BASE_URL", *c.url) : env.unset("BASE_URL");
    c.path ? env.set("BASE_PATH", *c.path) : env.unset("BASE_PATH");
    EXPECT_EQ(quillory::rooms::public_base(), c.base);
  }
}

TEST_F(Api, IndexLinesOutsideTheSpoolAreNeverSealed) {
  ASSERT_EQ(post("/api/rooms", R"({"secret":")" + kSecretHex + "\"}").status, 200);
  const auto outside = home.root() / "secret.txt";
  // The file exists and can be read, so the 404 below comes from its place outside the spool and
  // not from a failed read.
  std::ofstream(outside) << "Title: x\n\nprivate key material\n";
  std::ofstream(home.spool() / "inside.txt") << "Title: y\n\nfine\n";
  quillory::model::PasteIndex a, b;
  a.id = "outside";
  a.uucp_path = outside.string();
  b.id = ".hidden";
  // This path does lie in the spool, which leaves the id with its leading dot as the reason for
  // the refusal.
  b.uucp_path = (home.spool() / "inside.txt").string();
  // The lines are appended directly, so that entries get into the index which creating a paste
  // would not have written.
  std::ofstream(home.spool() / "index.jsonl", std::ios::app)
      << quillory::model::write_paste_index(a) << "\n" << quillory::model::write_paste_index(b) << "\n";
  for (std::string id : {"outside", ".hidden"}) {
    auto r = post("/api/rooms/" + kRoom + "/publish", R"({"paste_id":")" + id + "\"}");
    EXPECT_EQ(r.status, 404) << id << r.body;
  }
  EXPECT_EQ(state->rooms->list_posts({}, {})->at("total"), 0);
}

// The routes that read a paste whole take a share of the whole-paste budget
// before they read it: with the budget held elsewhere and no wait allowed
// they answer 503 and seal nothing, while a text sealed from the body needs
// no share. A spool paste past the room's bound is refused before it is read.
TEST_F(Api, PasteWorkWaitsForTheBudgetAndAPastePastTheRoomBoundIsRefused) {
  quillory::core::Bounds b;
  // With no wait allowed, a request that finds the budget full is answered immediately and the
  // test does not stall.
  b.paste_work_wait_seconds = 0;
  quillory::core::set_bounds(b);
  ASSERT_EQ(post("/api/rooms", R"({"name":"Lab","secret":")" + kSecretHex + "\"}").status, 200);
  // Sealed while the budget is still free, so that there is a paste to open once it is held.
  auto sealed = post("/api/rooms/" + kRoom + "/publish", R"({"text":"sealed before"})");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  const std::string post_id = body_of(sealed)["id"];
  const std::string pid = spool_paste("a spool text", "Spool", {});
  // A sparse file one byte past 64 MiB under an index line of its own.
  quillory::model::PasteIndex huge;
  huge.id = "huge";
  huge.title = "huge";
  huge.timestamp = "20250101_000000";
  huge.filename = "huge.txt";
  huge.uucp_path = (home.spool() / "huge.txt").string();
  ASSERT_TRUE(quillory::handlers::append_index_record(home.spool().string(), huge));
  std::ofstream(huge.uucp_path).close();
  // Resizing gives the file 67108865 bytes, one more than the limit named in the refusal, without
  // writing them.
  std::filesystem::resize_file(huge.uucp_path, (64u << 20) + 1);
  const std::string open_path = "/api/rooms/" + kRoom + "/pastes/" + post_id;
  auto pastes = [&] { return body_of(server->get("/api/rooms/" + kRoom + "/pastes"))["pastes"].size(); };
  const auto before = pastes();

  auto& budget = quillory::core::paste_work_budget();
  // The shares last as long as this object, so the budget stays full until held is cleared further
  // down.
  auto held = quillory::core::testing::hold_whole(budget);
  ASSERT_EQ(budget.in_flight(), budget.capacity());
  // The answer is 413 although the budget is full: the size is compared with the room's limit
  // before a share is requested. In the other order this would be a 503.
  auto too_large = post("/api/rooms/" + kRoom + "/publish", R"({"paste_id":"huge"})");
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, R"({"error":"paste larger than 67108864 bytes: a room post holds at most that much","ok":false})");
  // Opening, publishing by id and making a microsite each request a share first. Their refusal
  // comes from the budget and not from error_body, so it has no "ok" member, and it tells the
  // client when to try again.
  for (auto r : {server->get(open_path, {auth[0]}), post("/api/rooms/" + kRoom + "/publish", R"({"paste_id":")" + pid + "\"}"),
                 post("/api/microsite/publish", R"({"paste_id":")" + pid + R"(","room":")" + kRoom + "\"}")}) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, R"({"error":"server busy: too much work on whole pastes in flight"})");
    EXPECT_EQ(r.header("retry-after").value_or(""), "2");
  }
  EXPECT_EQ(post("/api/rooms/" + kRoom + "/publish", R"({"text":"from the body"})").status, 200);
  // The only addition is the text from the body, so the refused publications stopped before
  // sealing.
  EXPECT_EQ(pastes(), before + 1);
  held.clear();

  // The same requests succeed once the budget is free, so the refusals above left nothing blocked.
  auto opened = server->get(open_path, {auth[0]});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(body_of(opened)["text"], "sealed before");
  EXPECT_EQ(post("/api/rooms/" + kRoom + "/publish", R"({"paste_id":")" + pid + "\"}").status, 200);
  // A share is kept until its answer's last byte is written, which the
  // client can read a moment before the server learns of it.
  for (int i = 0; i < 200 && quillory::core::paste_work_budget().in_flight() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A share that was not given back would keep this above zero after the wait.
  EXPECT_EQ(quillory::core::paste_work_budget().in_flight(), 0u);
}
