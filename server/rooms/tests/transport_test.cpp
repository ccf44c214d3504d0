// Sealing and opening over the stand-ins: a scripted relay, a scripted
// ciphertext peer, the local block store, and a second server process as
// the real peer.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "lib/crypto/crypto.hpp"
#include "lib/http/body.hpp"
#include "server/rooms/room_yeb/room_yeb.hpp"
#include "lib/json/writer.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/rooms/room_control.hpp"
#include "tests/support/loopback.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

using namespace quillory::room_control;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Answers queued replies in order and records what it was asked.
struct Scripted {
  struct Reply {
    int status;
    std::string body;
  };
  // Held by serve() and push(). The tests read the vectors without it, which works because they
  // look only after the call that caused the request has returned.
  std::mutex mu;
  std::deque<Reply> replies;
  // Each request adds one entry to all four, so the same index means the same request. A missing
  // token header is kept as "-", to tell it from an empty one.
  std::vector<std::string> targets, accepts, tokens, bodies;

  qy::http::Response serve(qy::http::Request& req) {
    std::lock_guard lk(mu);
    targets.push_back(req.target);
    accepts.push_back(std::string(req.header("accept").value_or("")));
    tokens.push_back(std::string(req.header("x-ipfs-token").value_or("-")));
    auto body = qy::http::raw_body(req);
    bodies.push_back(body ? *body : "");
    // A request nobody planned for is still recorded above, then answered 500, so a surplus fetch
    // shows up as an error instead of a wait.
    if (replies.empty()) return qy::http::Response::json(500, "{\"error\":\"no reply queued\"}");
    Reply r = replies.front();
    replies.pop_front();
    return qy::http::Response::json(r.status, r.body);
  }
  void push(int status, std::string body) {
    std::lock_guard lk(mu);
    replies.push_back({status, std::move(body)});
  }
};

std::unique_ptr<qy::testing::LoopbackServer> serve(Scripted& s) {
  qy::http::Router router;
  // The handler holds a reference, so the Scripted must outlive the server. Both users declare it
  // before the server, and members and locals are destroyed in reverse order.
  auto h = [&s](qy::http::Request& req) { return s.serve(req); };
  router.route("GET", "/{a:.*}", h);
  router.route("POST", "/{a:.*}", h);
  return std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
}

// The room id that create_room yields for kSecretHex. The tests create with the secret and then
// address the room by this id, so the two constants change together.
const std::string kRoom = "7bbacac1818cd1640c764ad8dc2bea2ff393ec28ef98156abf36eff66ce1125d";
const std::string kSecretHex = "4833c138fbfb4f8cffa8a61dd62cfa97ee017b78c8330018158f2f31fe81de5e";

struct Transport : ::testing::Test {
  qy::testing::TestHome home;
  Scripted relay;
  std::unique_ptr<qy::testing::LoopbackServer> relay_server;
  std::shared_ptr<Control> control;
  void SetUp() override {
    home.apply_env();
    relay_server = serve(relay);
    control = Control::open(home.state() / "rooms" / "state.json", "local", std::nullopt).value();
    // The relay address ends in two slashes on purpose: the targets checked later begin with a
    // single "/room/", so trailing slashes must not reach the request.
    auto made = control->create_room(R"({"secret":")" + kSecretHex + R"(","relay":")" + relay_server->base_url() + "//\"}");
    ASSERT_TRUE(made) << made.error();
  }
  // Success becomes "<ok>", so a call that should have failed gives a readable mismatch; asking a
  // successful expected for its error is undefined.
  std::string err(const std::expected<json, quillory::core::Failure>& r) { return r ? "<ok>" : r.error().message; }
};

}  // namespace

TEST_F(Transport, TextAndRelayBatches) {
  // A text: one post, the cursor asked for, the room cursor untouched.
  auto t = control->dispose(kRoom, R"({"text":"hello room","cursor":7,"title":"first","tags":"A,b","source_paste":"p1"})");
  ASSERT_TRUE(t) << t.error();
  // The id joins the first 12 hex digits of the room and the sequence number, padded here to six
  // digits.
  EXPECT_EQ((*t)["id"], "qvr_7bbacac1818c_000001");
  EXPECT_EQ((*t)["cursor"], 7);
  // Ten bytes of text and the 32 that sealing adds.
  EXPECT_EQ((*t)["bytes"], 10 + 32);
  // "A,b" is split at the comma and put in lower case.
  EXPECT_EQ((*t)["tags"], json({"a", "b"}));
  EXPECT_EQ((*t)["paste"]["kind"], "text");
  EXPECT_EQ((*t)["scan"]["clean"], true);
  // Goes full circle: the block is read by its CID, hashed, and the digest made into a CID again,
  // which must be the one reported.
  EXPECT_EQ((*t)["cipher_cid"], quillory::ipfs::cid_from_digest(qy::crypto::sha256(quillory::ipfs::ipfs_cat((*t)["cipher_cid"].get<std::string>()).value())));
  EXPECT_EQ(control->room_clone(kRoom)->cursor, 0u);
  EXPECT_TRUE(relay.targets.empty());

  // The relay: mixed lines and no cursor; "text":"" reads the relay too.
  relay.push(200, R"({"lines":["one",2,"two"],"truncated":true})");
  auto r = control->dispose(kRoom, R"({"text":""})");
  ASSERT_TRUE(r) << r.error();
  // The number 2 among the lines is no string and is dropped, which leaves "one" and "two"; they
  // are joined by a newline in the opened text below.
  EXPECT_EQ((*r)["posts"], 2);
  EXPECT_EQ((*r)["title"], "room 7bbacac1818c posts 2");
  // No cursor was sent, so the room's own is used, still 0 because the text post above did not
  // move it.
  EXPECT_EQ(relay.targets.back(), "/room/" + kRoom + "?cursor=0");
  EXPECT_EQ(relay.accepts.back(), "application/json");
  auto opened = control->open_paste(kRoom, (*r)["id"].get<std::string>());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["text"], "one\ntwo");

  // The relay's cursor moves the room forward, never back.
  relay.push(200, R"({"cursor":10,"lines":["x"]})");
  ASSERT_TRUE(control->dispose(kRoom, "{}"));
  EXPECT_EQ(control->room_clone(kRoom)->cursor, 10u);
  relay.push(200, R"({"cursor":3,"lines":["y"]})");
  // An explicit cursor replaces the room's for this one fetch: 2 goes to the relay, 3 comes back
  // in the result, and the stored 10 stays since 3 is lower.
  auto back = control->dispose(kRoom, R"({"cursor":2})");
  EXPECT_EQ((*back)["cursor"], 3);
  EXPECT_EQ(relay.targets.back(), "/room/" + kRoom + "?cursor=2");
  EXPECT_EQ(control->room_clone(kRoom)->cursor, 10u);

  // Failures leave the state as it was.
  const auto before = control->store().snapshot().value();
  // The rows run in order against the room as left above: the first reports cursor 10 because that
  // is the stored one, the second names 4 itself. The last field is only the start of the expected
  // message.
  struct Case {
    int status;
    std::string body, request, error;
  } cases[] = {
      {200, R"({"lines":[]})", "{}", "no posts after cursor 10"},
      {200, R"({"cursor":4})", R"({"cursor":4})", "no posts after cursor 4"},
      {404, R"({"error":"no such room"})", "{}", "relay answered status 404: no such room"},
      {500, "<html>", "{}", "relay answered status 500 with non-JSON: "},
      {200, R"({"lines":["a"]})", R"({"tags":5})", "tags must be an array of strings, got 5"},
      {200, R"({"lines":["write to a@example.com"]})", "{}",
       "privacy scan refused publication: found email \xE2\x80\x94 remove it before publishing to the room"},
      // Tags are scanned as sent: cleaned, this one would read "ssn123-45-6789".
      {200, R"({"lines":["a"]})", R"({"tags":"ssn 123-45-6789"})", "privacy scan refused publication: found ssn"},
  };
  for (const auto& c : cases) {
    // One reply is queued per row and must be used up by it. A row that failed before its fetch
    // would leave its reply for the next row, which would then be judged on the wrong body.
    relay.push(c.status, c.body);
    auto f = control->dispose(kRoom, c.request);
    ASSERT_FALSE(f) << c.body;
    // Cut to the expected length, since some messages go on with text not fixed here, as after
    // "non-JSON: ".
    EXPECT_EQ(f.error().message.substr(0, c.error.size()), c.error) << c.body;
  }
  EXPECT_EQ(control->store().snapshot().value(), before);
  EXPECT_EQ(err(control->dispose("nope", "{}")), "unknown room: nope");
  EXPECT_EQ(err(control->dispose(kRoom, "[1]")), "input must be a JSON object");

  // A relay that is gone.
  auto gone = control->create_room(R"({"relay":"http://127.0.0.1:)" + std::to_string(qy::testing::free_port()) + "\"}");
  // No server was started on the chosen port, so the fetch itself fails. Only the start of the
  // message is compared because the port differs from run to run.
  auto g = control->dispose((*gone)["room"].get<std::string>(), "{}");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message.rfind("relay fetch http://127.0.0.1:", 0), 0u) << g.error();
  // Creation refuses an ftp relay; a room stored so by an earlier version
  // still fails at the fetch.
  EXPECT_EQ(err(control->create_room(R"({"relay":"ftp://x.invalid"})")),
            "the relay \"ftp://x.invalid\" is not an http(s) URL");
  auto ftp = control->create_room("{}");
  ASSERT_TRUE(ftp);
  const std::string ftp_room = (*ftp)["room"];
  // Writes the relay straight into the store, past the check in create_room that has just refused
  // the same address.
  ASSERT_TRUE(control->store().change([&](State& s) -> std::expected<void, std::string> {
    s.rooms[ftp_room].relay = "ftp://x.invalid";
    return {};
  }));
  EXPECT_EQ(control->dispose(ftp_room, "{}").error().message.rfind("relay fetch ftp://x.invalid: ", 0), 0u);
}

TEST_F(Transport, SequenceNumbersAndOpening) {
  control->store().change([](State& s) -> std::expected<void, std::string> {
    // The next number is 1000000, one digit wider than the padding: six digits are a minimum, and
    // a longer number is neither cut nor wrapped.
    s.seq = 999999;
    return {};
  });
  // Holds U+00FF and a NUL character. Both are valid in UTF-8, so the paste must come back with
  // encoding "utf-8" further down.
  auto t = control->dispose(kRoom, R"({"text":"\u00ff\u0000 binary? no, text"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["id"], "qvr_7bbacac1818c_1000000");
  const std::string id = (*t)["id"];
  const std::string cid = (*t)["cipher_cid"];
  auto block = quillory::ipfs::block_path_in(quillory::ipfs::repo_root().value(), cid).value();

  // A changed block fails its digest before the cipher sees it.
  std::string bytes;
  {
    std::ifstream in(block, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string changed = bytes;
  changed.back() ^= 1;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before open_paste reads it.
  std::ofstream(block, std::ios::binary | std::ios::trunc) << changed;
  EXPECT_EQ(err(control->open_paste(kRoom, id)), "IPFS block " + cid + " does not hash to the recorded ciphertext");
  fs::remove(block);
  EXPECT_EQ(err(control->open_paste(kRoom, id)), "local IPFS block " + cid + " is missing");
  // The original bytes go back under the same path. The checks that follow, the wrong key among
  // them, need an intact block to get past the digest.
  std::ofstream(block, std::ios::binary) << bytes;
  EXPECT_EQ(control->open_paste(kRoom, id).value()["encoding"], "utf-8");
  EXPECT_EQ(err(control->open_paste(kRoom, "qvr_x_000001")), "unknown paste: qvr_x_000001");

  // A wrong key: the stored invitation swapped for one with another secret
  // (same room id kept) fails in the cipher, not at the digest.
  control->store().change([](State& s) -> std::expected<void, std::string> {
    // The fixture made the only room in this state, so begin() is that room.
    auto& r = s.rooms.begin()->second;
    room_yeb::Invite other = room_yeb::decode_invite(r.code).value();
    // 32 bytes of 0xff differ from kSecretHex, so another key is derived while the invitation
    // keeps its room id.
    other.secret.assign(32, 0xff);
    r.code = other.encode();
    return {};
  });
  auto wrong = control->open_paste(kRoom, id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "decryption failed: wrong room key or changed ciphertext");
}

TEST(RoomPeer, ScriptedPeerAnswers) {
  qy::testing::TestHome home;
  home.apply_env();
  Scripted peer;
  auto server = serve(peer);
  // The peer address ends in a slash. Requests must still go to "/api/ipfs/add", while the error
  // text in the last row quotes the address as given, slash included.
  auto control = Control::open(home.state() / "s.json", server->base_url() + "/", std::string("tok")).value();
  const std::string blob = "sealed bytes";
  // The CID computed from the blob's own SHA-256. The first row passes because the peer names
  // exactly this one; the last names another and is refused although its status is 200.
  const std::string raw = quillory::ipfs::cid_from_digest(qy::crypto::sha256(blob));
  struct Case {
    int status;
    // The result is the CID on success and the start of the error message otherwise; the loop
    // folds both into one string.
    std::string body, result;
  } cases[] = {
      {200, R"({"cid":")" + raw + "\"}", raw},
      {200, R"({"bytes":3})", "IPFS add answer has no cid"},
      {200, R"({"cid":""})", "IPFS add answer has no cid"},
      {403, R"({"error":"bad token"})", "IPFS add status 403: bad token"},
      {502, "<html>", "IPFS add answered status 502 with non-JSON: "},
      {200, R"({"cid":"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi"})",
       "IPFS add " + server->base_url() + "/: peer stored the ciphertext as "
       "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi, not as one raw block"},
  };
  for (const auto& c : cases) {
    peer.push(c.status, c.body);
    auto r = control->ipfs_add(blob);
    std::string got = r ? *r : r.error().message;
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.body;
  }
  // Index 0 is the request of the first row; the later rows only append.
  EXPECT_EQ(peer.targets[0], "/api/ipfs/add");
  EXPECT_EQ(peer.tokens[0], "tok");
  EXPECT_EQ(peer.bodies[0], blob);

  peer.push(404, R"({"error":"block not in this node"})");
  auto missing = control->ipfs_block(raw);
  EXPECT_EQ(missing.error(), "IPFS block " + raw + " answered status 404");
  EXPECT_EQ(peer.targets.back(), "/api/ipfs/block/" + raw);

  // The token goes only to https or loopback http.
  for (auto [url, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"https://peer.invalid", true}, {"http://127.0.0.1:9/", true}, {"http://localhost", true},
           {"http://[::1]:80", true}, {"http://peer.invalid", false}, {"http://127.0.0.1.peer.invalid", false},
           {"http://user@10.0.0.1", false}, {"HTTP://127.1.2.3:4", true}})
    EXPECT_EQ(token_allowed(url), ok) << url;

  // This peer address has a port with no server behind it, so the error comes from the connection
  // and not from an answer.
  auto dead = Control::open(home.state() / "t.json", "http://127.0.0.1:" + std::to_string(qy::testing::free_port()) + "/", {}).value();
  auto d = dead->ipfs_block(raw);
  EXPECT_EQ(d.error().message.rfind("IPFS block http://127.0.0.1:", 0), 0u);
}

TEST(RoomPeer, SecondServerStoresAndServesTheCiphertext) {
  qy::testing::TestHome peer_home;
  const std::uint16_t port = qy::testing::free_port();
  auto env = peer_home.env();
  // The child gets the write token through its environment; the same string is handed to Control
  // below, and the anonymous one goes without.
  env.push_back("IPFS_WRITE_TOKEN=peer-token-0123456789");
  env.push_back("BIND_ADDR=127.0.0.1:" + std::to_string(port));
  auto child = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, {.env = env});
  ASSERT_TRUE(child) << child.error();

  qy::testing::TestHome home;
  // Only this process takes on the second home. The child was started with peer_home's
  // environment, so the two block stores are separate directories.
  home.apply_env();
  auto control = Control::open(home.state() / "s.json", child->base_url(), std::string("peer-token-0123456789")).value();
  ASSERT_TRUE(control->create_room(R"({"secret":")" + kSecretHex + "\"}"));
  auto t = control->dispose(kRoom, R"({"text":"kept on the peer"})");
  ASSERT_TRUE(t) << t.error();
  const std::string cid = (*t)["cipher_cid"];
  // Not in this side's block store, but on the peer's.
  EXPECT_FALSE(quillory::ipfs::ipfs_cat(cid));
  EXPECT_TRUE(fs::exists(quillory::ipfs::block_path_in(peer_home.state() / "ipfs", cid).value()));
  // With no local block, opening has to fetch the ciphertext back from the peer, so this covers
  // the read path as well as the write.
  auto opened = control->open_paste(kRoom, (*t)["id"].get<std::string>());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["text"], "kept on the peer");

  // Without the token the peer refuses and nothing is recorded.
  auto anon = Control::open(home.state() / "a.json", child->base_url(), std::nullopt).value();
  // The same secret gives the same room id, so kRoom is valid here too, though this Control has
  // its own state file.
  ASSERT_TRUE(anon->create_room(R"({"secret":")" + kSecretHex + "\"}"));
  auto refused = anon->dispose(kRoom, R"({"text":"x"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("IPFS add status 403: ", 0), 0u) << refused.error();
  EXPECT_EQ(anon->store().snapshot()->pastes.size(), 0u);
}

TEST(RoomStartUp, ABadStateFileEndsTheStartUp) {
  qy::testing::TestHome home;
  const fs::path bad = home.state() / "bad.json";
  // Valid JSON, but the room has no relay field, so start-up must fail on the content and not on
  // the syntax.
  std::ofstream(bad) << "{\"rooms\":{\"r\":{\"room\":\"r\"}}}";
  qy::proc::Command cmd(QL_QUILLORY_BIN);
  for (const auto& kv : home.env()) {
    // Split at the first "=" only, so a value that holds one itself stays whole.
    auto eq = kv.find('=');
    cmd.env.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // Set after the home's own entries, so these two settings have the last word.
  cmd.env.set("ROOM_CONTROL_STATE", bad.string());
  cmd.env.set("BIND_ADDR", "127.0.0.1:" + std::to_string(qy::testing::free_port()));
  // The time limit matters if start-up wrongly succeeds: the server would go on running and the
  // test would never end.
  auto out = qy::proc::run(cmd, {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);
  EXPECT_NE(out->err.bytes.find("Error: ROOM_CONTROL_STATE=" + bad.string() + ": " + bad.string() + " is not valid state JSON: missing field `relay`"),
            std::string::npos)
      << out->err.bytes;
  // What to do, and no banner before it: the server never said it started.
  EXPECT_NE(out->err.bytes.find("; repair the file, or move it aside to start with no rooms"), std::string::npos)
      << out->err.bytes;
  EXPECT_EQ((out->out.bytes + out->err.bytes).find("Starting"), std::string::npos) << out->err.bytes;
}
