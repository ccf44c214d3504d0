// Microsite publication over HTTP with a /bin/sh builder stand-in: the site
// description file it is given, the answer, "existing" without a build, one
// build for two concurrent publications, the slug rules and every failure row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "server/core/state.hpp"
#include "server/intake/accounts.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"
#include "server/rooms/microsite.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/room_yeb/room_yeb.hpp"
#include "server/rooms/rooms.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

using nlohmann::json;
using qy::http::HeaderPairs;
namespace rc = quillory::room_control;
namespace rooms = quillory::rooms;
namespace fs = std::filesystem;

namespace {

// Arguments: SCRIPT --spec FILE --out ROOT. Counts its runs, keeps its
// environment, and writes a manifest from the description unless told
// otherwise through NODE_BUILDER_MODE.
constexpr const char* kBuilder = R"SH(spec="$2"; out="$4"
echo run >> "$out/.runs"
env > "$out/.env"
case "$NODE_BUILDER_MODE" in
  fail) printf 'broken\n' >&2; exit 1;;
  hang) sleep 30;;
  nomanifest) exit 0;;
  slow) sleep 1;;
esac
field() { sed -n "s/^  \"$1\": \"\(.*\)\",\{0,1\}\$/\1/p" "$spec"; }
slug=$(field slug)
mkdir -p "$out/$slug"
printf '{"cipherCid":"%s","contentCid":"bafycontent","relay":"%s","roomPost":"%s","sourcePaste":"%s"}' \
  "$(field cipherCid)" "$(field relay)" "$(field roomPost)" "$(field sourcePaste)" > "$out/$slug/manifest.json"
)SH";

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the test that reads it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts newline characters, which equals the number of runs because the script appends one line
// each time it starts.
int count_lines(const fs::path& p) {
  std::string s = slurp(p);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Computes the expected hash with the system tool, so the slug tests do not rely on the server's
// own hash code. The text goes in on standard input without a newline added. If the tool cannot
// run, the placeholder matches no slug and the test fails visibly.
std::string sha8(const std::string& text) {
  qy::proc::RunOptions o;
  o.stdin_data = text;
  auto r = qy::proc::run(qy::proc::Command("/usr/bin/sha256sum"), o);
  return r ? r->out.bytes.substr(0, 8) : "<no sha256sum>";
}

// Runs the room routes on a real loopback server, with a temporary home and a shell script as the
// builder. Members are destroyed in reverse order, so the server goes before the state, the
// environment and the home it depends on.
struct Microsite : ::testing::Test {
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::shared_ptr<quillory::core::State> state = std::make_shared<quillory::core::State>();
  std::unique_ptr<qy::testing::LoopbackServer> server;
  HeaderPairs auth;
  fs::path sites, specs, script;

  void SetUp() override {
    home.apply_env();
    // These would change the links, the relay or the script's behaviour; clearing them makes the
    // defaults expected below hold on any machine.
    for (const char* v : {"BASE_URL", "BASE_PATH", "MICROSITE_PUBLIC_BASE", "JOLV_MICROSITE_RELAY", "NODE_BUILDER_MODE",
                          "ROOM_INVITE_ORIGIN"})
      env.unset(v);
    sites = home.state() / "sites";
    specs = home.state() / "specs";
    script = home.state() / "builder.sh";
    fs::create_directories(sites);
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // on disk before anything runs it.
    std::ofstream(script) << kBuilder;
    env.set("JOLV_MICROSITE_DIR", sites.string());
    env.set("JOLV_MICROSITE_SPEC_DIR", specs.string());
    // The shell takes the place of the Node program and receives the script followed by its
    // options. Inside the script $2 is therefore the description file and $4 the output root.
    env.set("JOLV_MICROSITE_NODE", "/bin/sh");
    env.set("JOLV_MICROSITE_SCRIPT", script.string());
    // A marker value: the first test searches the builder's recorded environment for it to show
    // that server tokens are not passed on.
    env.set("IPFS_WRITE_TOKEN", "builder-must-not-see-this");
    rooms::init_microsite_builder();
    rooms::set_microsite_build_timeout(rooms::kMicrositeBuildTimeout);
    state->rooms = rc::Control::open(home.state() / "rooms" / "state.json", "local", std::nullopt).value();
    state->sessions = std::make_shared<quillory::accounts::Sessions>();
    // Requests made with these headers act as the account alice through a session cookie, which
    // makes her the member of the rooms that her publications create.
    auth = {{"Cookie", "jolv_session=" + state->sessions->issue("alice")}, {"Content-Type", "application/json"}};
    quillory::core::RouteSink sink(state);
    // Only the room routes are registered, so pastes have to be made by calling their handler
    // directly. Mounting must come before the router is moved into the app.
    rooms::register_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  // The timeout belongs to the process, not to this fixture. It is put back here because this runs
  // even when a test stops early, and a one-second limit would otherwise reach the tests that
  // follow.
  void TearDown() override { rooms::set_microsite_build_timeout(rooms::kMicrositeBuildTimeout); }
  // Stores a paste through its handler and returns the new id. The keywords matter later: "Docs"
  // becomes a room tag in lower case, while "cid-skip" must not appear among the tags. The status
  // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  std::string paste(const std::string& content, const std::string& title) {
    quillory::model::Paste p;
    p.content = content;
    p.title = title;
    p.keywords = {"Docs", "cid-skip"};
    auto r = quillory::handlers::create_paste_as(p, home.spool().string(), std::nullopt);
    EXPECT_EQ(r.status, 200) << r.body;
    return qy::json::parse(r.body).value()["id"];
  }
  qy::http::ClientResponse publish(const json& body) {
    return server->send("POST", "/api/microsite/publish", qy::json::dump(body), auth);
  }
  // A body that is not JSON becomes a null value, on which a lookup by name gives null again, so
  // such an answer fails the comparison instead of the parsing.
  json body_of(const qy::http::ClientResponse& r) { return qy::json::parse(r.body).value_or(json()); }
  // The script creates the count file on its first run, so an absent file means no builds.
  int runs() { return fs::exists(sites / ".runs") ? count_lines(sites / ".runs") : 0; }
  // Plants a finished site that names another source paste. This is how a slug is made to look
  // taken without running the builder.
  void manifest(const std::string& slug, const std::string& source) {
    fs::create_directories(sites / slug);
    std::ofstream(sites / slug / "manifest.json") << json{{"sourcePaste", source}}.dump();
  }
};

// Follows one publication from request to answer, description file, builder environment and sealed
// copy, then repeats it to show that the manifest alone now answers.
TEST_F(Microsite, APublicationWritesItsSpecRunsTheBuilderAndAnswersTheUrl) {
  const std::string id = paste("Some public notes for the site.", "Hello, World");
  // The id is sent with spaces around it and the tags as one plain string; both forms must be
  // accepted.
  auto r = publish({{"paste_id", " " + id + " "}, {"tags", "site"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json a = body_of(r);
  EXPECT_EQ(a["existing"], false);
  EXPECT_EQ(a["slug"], "hello-world");
  EXPECT_EQ(a["microsite_url"], "https://paste.quillory.invalid/microsite/hello-world/");
  EXPECT_EQ(a["public_page"], a["microsite_url"]);
  // This value exists only in the script's manifest, so finding it in the answer shows that the
  // manifest was read after the build.
  EXPECT_EQ(a["content_cid"], "bafycontent");
  EXPECT_EQ(a["relay"], "https://relay.quillory.invalid");
  EXPECT_EQ(a["source_paste"], "http://127.0.0.1:8090/paste/" + id);
  EXPECT_EQ(a["room_created"]["room"], a["room"]);
  EXPECT_EQ(a["room_created"]["name"], "Hello, World");
  // The tags of the request come first, followed by the usable keywords of the paste.
  EXPECT_EQ(a["room_created"]["tags"], json::parse(R"(["site","docs"])"));
  EXPECT_FALSE(a["invite_link"].get<std::string>().empty());
  EXPECT_TRUE(a["room_post"].get<std::string>().starts_with("qvr_"));
  EXPECT_EQ(runs(), 1);

  // The site description: eleven members in name order, indented, owner-only.
  const fs::path spec_path = specs / "hello-world.json";
  struct stat st{};
  ASSERT_EQ(::stat(spec_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string spec_text = slurp(spec_path);
  std::vector<std::string> keys;
  // Collects the top-level names from the raw text, because a parsed object would not show the
  // order in the file. The pattern is a newline, exactly two spaces and a quote, so deeper lines
  // do not match. The name starts four characters on, and the increment moves past the current
  // match.
  for (std::size_t at = 0; (at = spec_text.find("\n  \"", at)) != std::string::npos; ++at) {
    auto end = spec_text.find('"', at + 4);
    keys.push_back(spec_text.substr(at + 4, end - at - 4));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cipherCid", "content", "fullClient", "invite", "ipfsBase", "relay",
                                            "roomPost", "slug", "sourcePaste", "summary", "title"}));
  json spec = json::parse(spec_text);
  EXPECT_EQ(spec["content"], "Some public notes for the site.");
  EXPECT_EQ(spec["fullClient"], "http://127.0.0.1:8090/");
  EXPECT_EQ(spec["ipfsBase"], "http://127.0.0.1:8090/ipfs");
  // The description holds the same invite link as the answer to the publisher, which is one reason
  // the file is readable by its owner only.
  EXPECT_EQ(spec["invite"], a["invite_link"]);
  EXPECT_EQ(spec["cipherCid"], a["cipher_cid"]);
  EXPECT_EQ(spec["summary"], "Some public notes for the site.");  // the index description

  // The builder's environment: what it needs, none of the server's tokens.
  std::string env_text = slurp(sites / ".env");
  // The script dumped its environment before doing anything else, so this shows what the child was
  // really given. The two positive checks make sure the dump is not simply empty.
  EXPECT_NE(env_text.find("JOLV_MICROSITE_DIR="), std::string::npos);
  EXPECT_NE(env_text.find("PATH="), std::string::npos);
  EXPECT_EQ(env_text.find("builder-must-not-see-this"), std::string::npos);

  // The sealed copy opens to the content.
  auto opened = state->rooms->open_paste(a["room"].get<std::string>(), a["room_post"].get<std::string>());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["text"], "Some public notes for the site.");

  // Again: "existing" from the manifest, no room, no seal, no build.
  auto rooms_before = state->rooms->list_rooms(std::nullopt, std::nullopt).value()["total"];
  // No slug is given, so the same one is derived again. Its manifest names this very paste as the
  // source, which makes the site count as existing rather than taken.
  auto again = publish({{"paste_id", id}});
  ASSERT_EQ(again.status, 200) << again.body;
  json b = body_of(again);
  EXPECT_EQ(b["existing"], true);
  EXPECT_EQ(b["slug"], "hello-world");
  EXPECT_EQ(b["content_cid"], "bafycontent");
  EXPECT_EQ(b["room_post"], a["room_post"]);
  EXPECT_EQ(b["source_paste"], a["source_paste"]);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(state->rooms->list_rooms(std::nullopt, std::nullopt).value()["total"], rooms_before);
}

// Every route that can hand out a room's invite, asked by a member, by
// another account and anonymously: only the member ever reads it.
TEST_F(Microsite, OnlyAMemberIsHandedTheInvite) {
  const std::string id = paste("Notes of the lab, for its members.", "Lab notes");
  auto first = publish({{"paste_id", id}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string room = body_of(first)["room"];
  // The builder names the room in its manifest.
  const fs::path manifest_path = sites / body_of(first)["slug"].get<std::string>() / "manifest.json";
  // The shell script writes no room into the manifest, so the test adds it here.
  json m = json::parse(slurp(manifest_path));
  m["room"] = room;
  std::ofstream(manifest_path) << m.dump();
  // The room's secret, as its invite code carries it (the third field).
  const std::string link = body_of(first)["room_created"]["link"];
  const std::string code = link.substr(link.find('#') + 1);
  // The code's fields are separated by colons. The inner search finds the first colon and the
  // outer one the second; the 64 characters after that are the secret, 32 bytes in hex. A shorter
  // remainder would give a shorter string, which the size check below catches before it is used
  // for searching.
  const std::string secret = code.substr(code.find(':', code.find(':') + 1) + 1, 64);
  ASSERT_EQ(secret.size(), 64u) << code;
  auto mallory = quillory::accounts::create("mallory", "mallory-password");
  ASSERT_TRUE(mallory);
  const HeaderPairs as_alice = auth;
  // This caller uses a bearer token where alice uses a cookie, so the table passes through both
  // ways of signing in.
  const HeaderPairs as_mallory{{"Authorization", "Bearer " + mallory->token}, {"Content-Type", "application/json"}};
  const HeaderPairs as_nobody{{"Content-Type", "application/json"}};
  // Two forms of the same publication: without a room it merely finds the existing site, while
  // naming the room asks to act inside it. The table expects another account to get 200 for the
  // first and 403 for the second.
  const std::string republish = qy::json::dump(json{{"paste_id", id}});
  const std::string into_room = qy::json::dump(json{{"paste_id", id}, {"room", room}});
  // One request with the status expected for each caller. Only the member has an invite column,
  // since for the other two the answer must never hold it.
  struct Row {
    const char* method;
    std::string path, body;
    int member, other, anonymous;  // statuses
    bool to_member;                // the member's answer holds the invite
  } rows[] = {
      {"POST", "/api/rooms/" + room + "/link", "{}", 200, 403, 401, true},
      {"POST", "/api/microsite/publish", republish, 200, 200, 401, true},
      {"POST", "/api/microsite/publish", into_room, 200, 403, 401, true},
      {"GET", "/api/rooms", "", 200, 200, 200, false},
      {"GET", "/api/rooms/posts", "", 200, 200, 200, false},
      {"GET", "/api/rooms/" + room + "/pastes", "", 200, 200, 200, false},
      {"GET", "/api/channel/" + room, "", 200, 200, 200, false},
      {"GET", "/channel/" + room, "", 200, 200, 200, false},
      {"GET", "/rooms", "", 200, 200, 200, false},
  };
  // Nine requests by three callers make 27 exchanges. All run against the same published site, so
  // their order must not matter.
  for (const auto& r : rows) {
    // The headers are held by reference; they are locals of the test and outlive each row.
    struct Ask {
      const HeaderPairs& who;
      int status;
      bool invite;
      const char* name;
    } asks[] = {{as_alice, r.member, r.to_member, "member"},
                {as_mallory, r.other, false, "another account"},
                {as_nobody, r.anonymous, false, "anonymous"}};
    for (const auto& a : asks) {
      auto got = server->send(r.method, r.path, r.body, a.who);
      EXPECT_EQ(got.status, a.status) << r.method << " " << r.path << " " << r.body << " as " << a.name << ": " << got.body;
      // Looks for the bare secret and not for the whole link, so it is found in whatever form the
      // answer carries it. The body is put in lower case first, because hex digits may be written
      // either way.
      const bool holds = qy::text::ascii_lower(got.body).find(secret) != std::string::npos;
      EXPECT_EQ(holds, a.invite) << r.method << " " << r.path << " " << r.body << " as " << a.name;
    }
  }
  // The republication's answer to another account: the site, no invite.
  auto other = server->send("POST", "/api/microsite/publish", republish, as_mallory);
  EXPECT_EQ(body_of(other)["existing"], true);
  EXPECT_TRUE(body_of(other)["invite_link"].is_null());
  // None of the other account's requests made it a member, not even the publication that answered
  // 200.
  EXPECT_EQ(state->rooms->room_clone(room)->members, (std::vector<std::string>{"alice"}));
  // Of all the publications sent, only the first one built anything.
  EXPECT_EQ(runs(), 1);
}

// Two requests for one new slug overlap. One must do the work while the other waits and then finds
// the finished site.
TEST_F(Microsite, TwoConcurrentPublicationsOfOneSlugRunOneBuilder) {
  // The script sleeps for a second in this mode, which gives the second request time to arrive
  // while the first build is still running.
  env.set("NODE_BUILDER_MODE", "slow");
  const std::string id = paste("Concurrent content.", "Same Slug");
  qy::http::ClientResponse r1, r2;
  // Each thread fills its own response, and both are read only after the joins, so the test needs
  // no lock.
  std::thread t1([&] { r1 = publish({{"paste_id", id}}); });
  std::thread t2([&] { r2 = publish({{"paste_id", id}}); });
  t1.join();
  t2.join();
  ASSERT_EQ(r1.status, 200) << r1.body;
  ASSERT_EQ(r2.status, 200) << r2.body;
  // One answer says the site was built and the other that it existed. Which thread gets which
  // depends on timing, so only the difference is checked.
  EXPECT_NE(body_of(r1)["existing"], body_of(r2)["existing"]);
  EXPECT_EQ(runs(), 1);
  // The waiting request looked again before making anything, so it left no second room.
  EXPECT_EQ(state->rooms->list_rooms(std::nullopt, std::nullopt).value()["total"], 1);
}

// Without a slug in the request there are three candidates in turn: the title's slug, that slug
// with eight hash digits of the id, and that again with the tail of the id. A candidate is passed
// over when its manifest names another paste.
TEST_F(Microsite, SlugChoiceHashedTailAndRefusals) {
  const std::string id = paste("Slug content.", "Taken Name");
  // Another paste holds the derived slug: the hashed candidate is used.
  manifest("taken-name", "http://elsewhere/paste/x");
  auto a = publish({{"paste_id", id}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(body_of(a)["slug"], "taken-name-" + sha8(id));
  // Both taken by others: the id's tail is appended; all three: 409.
  const std::string id2 = paste("Other slug content.", "Taken Name");
  // The hash comes from the id and not the title, so this paste has its own second candidate even
  // though both share a title.
  manifest("taken-name-" + sha8(id2), "http://elsewhere/paste/y");
  auto b = publish({{"paste_id", id2}});
  ASSERT_EQ(b.status, 200) << b.body;
  // An id of at most eight bytes is used whole; from a longer one the last eight are taken.
  const std::string tail = id2.size() <= 8 ? id2 : id2.substr(id2.size() - 8);
  EXPECT_EQ(body_of(b)["slug"], "taken-name-" + sha8(id2) + "-" + tail);
  const std::string id3 = paste("Third slug content.", "Taken Name");
  manifest("taken-name-" + sha8(id3), "http://elsewhere/paste/z");
  // With this manifest all three candidates are held by other pastes, so nothing is left to try.
  manifest("taken-name-" + sha8(id3) + "-" + (id3.size() <= 8 ? id3 : id3.substr(id3.size() - 8)), "http://e/paste/w");
  auto c = publish({{"paste_id", id3}});
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(body_of(c)["error"], "could not choose a free microsite slug for " + id3);
  // A body slug: trimmed and lower-cased; invalid ones 400; another's 409.
  auto d = publish({{"paste_id", id3}, {"slug", "  My-Site  "}});
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(body_of(d)["slug"], "my-site");
  // One row for each rule: a leading hyphen, a character outside the set, a letter that is not
  // ASCII, and 65 characters where 64 is the limit.
  for (const std::string& bad : std::vector<std::string>{"-lead", "under_score", "caf\xC3\xA9", std::string(65, 'a')}) {
    auto x = publish({{"paste_id", id3}, {"slug", bad}});
    EXPECT_EQ(x.status, 400) << bad;
    EXPECT_EQ(body_of(x)["error"], "slug must start with a-z/0-9 and use only a-z, 0-9, and - (max 64 chars)");
  }
  // A requested slug that is taken is refused outright; no hashed variant is tried in its place.
  auto e = publish({{"paste_id", id}, {"slug", "taken-name"}});
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(body_of(e)["error"], "microsite slug already exists for another paste: taken-name");
  // Exactly 64 characters still pass. The paste already has a site under its hashed slug, so one
  // paste may be published under several slugs.
  auto ok64 = publish({{"paste_id", id}, {"slug", std::string(64, 'b')}});
  EXPECT_EQ(ok64.status, 200) << ok64.body;
}

// Walks through the failures in one test, from the request's fields to the scan, the room, the
// builder and the file system. The rows share one environment, so each part restores what it
// changed before the next begins.
TEST_F(Microsite, FailureRows) {
  const std::string id = paste("Clean public content.", "Failing Site");
  const std::string dirty = paste("Write to alice@example.com for access.", "Dirty");
  // Joins status and message so that a row can state both in one string. An answer without an
  // error text makes the conversion throw, which gtest reports as a failure.
  auto status_error = [&](const json& body) {
    auto r = publish(body);
    return std::to_string(r.status) + " " + body_of(r)["error"].get<std::string>();
  };
  // A missing id, one that is not a string and one of only spaces all get the same message.
  EXPECT_EQ(status_error(json::object()), "400 publish needs paste_id");
  EXPECT_EQ(status_error({{"paste_id", 5}}), "400 publish needs paste_id");
  EXPECT_EQ(status_error({{"paste_id", "   "}}), "400 publish needs paste_id");
  EXPECT_EQ(status_error({{"paste_id", "nope123"}}), "404 paste content unavailable for id: nope123");
  auto scan = publish({{"paste_id", dirty}});
  EXPECT_EQ(scan.status, 422);
  EXPECT_EQ(body_of(scan)["error"],
            "privacy scan refused public microsite: found email \xE2\x80\x94 redact it in the paste before publishing");
  EXPECT_EQ(body_of(scan)["scan"]["pii"], json::parse(R"(["email"])"));
  // The id has the shape of a real one, 64 hex characters, so it is the lookup that fails and not
  // a check of its form.
  EXPECT_EQ(status_error({{"paste_id", id}, {"room", std::string(64, 'c')}}),
            "404 unknown room: " + std::string(64, 'c'));

  // A room whose relay is not http(s) (stored by an earlier version:
  // creation refuses it now).
  room_yeb::Invite inv;
  inv.relay = "ftp://relay.example";
  inv.secret = room_yeb::Bytes(32, 7);
  inv.peer = "old";
  quillory::room_control::RoomRecord ftp;
  ftp.room = inv.room();
  ftp.relay = inv.relay;
  ftp.peer = inv.peer;
  ftp.code = inv.encode();
  ftp.name = "ftp room";
  ftp.created = "2024-01-01T00:00:00Z";
  // Alice has to be a member, or the request would be refused with 403 before the relay is looked
  // at.
  ftp.members = {"alice"};
  // Writes the record straight into the store. Returning an empty success makes the change count,
  // and it then passes through the normal save.
  ASSERT_TRUE(state->rooms->store().change([&](quillory::room_control::State& s) -> std::expected<void, std::string> {
    s.rooms[ftp.room] = ftp;
    return {};
  }));
  EXPECT_EQ(status_error({{"paste_id", id}, {"room", ftp.room}}), "400 the relay \"ftp://relay.example\" is not an http(s) URL");

  // The builder: fails, cannot start, times out.
  env.set("NODE_BUILDER_MODE", "fail");
  // The message carries what the script wrote to standard error, without its final newline. The
  // script stops before it makes the site directory, so the slug stays free and the next rows
  // build again.
  EXPECT_EQ(status_error({{"paste_id", id}}), "502 microsite builder failed: broken");
  // A builder that ends with status 0 but leaves no manifest still counts as a success; only the
  // content id in the answer stays empty.
  env.set("NODE_BUILDER_MODE", "nomanifest");
  auto nm = publish({{"paste_id", id}});
  ASSERT_EQ(nm.status, 200) << nm.body;
  EXPECT_EQ(body_of(nm)["content_cid"], "");
  env.set("NODE_BUILDER_MODE", "hang");
  // The script would sleep for 30 seconds, so the limit of one second has to end the wait.
  rooms::set_microsite_build_timeout(std::chrono::seconds(1));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status_error({{"paste_id", id}}), "502 microsite builder failed: timed out after 1 s");
  // The bound lies well between the limit and the sleep: staying under it proves that the request
  // did not wait for the script, with room to spare on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  env.unset("NODE_BUILDER_MODE");
  // A builder that cannot be started gives 500, whereas one that ran and failed gives 502. Only
  // the start of the message is compared, since the reason after it comes from the system.
  env.set("JOLV_MICROSITE_NODE", "/nonexistent/node");
  EXPECT_TRUE(status_error({{"paste_id", id}})
                  .starts_with("500 could not run microsite builder (/nonexistent/node " + script.string() + "): "));
  // Needed again for the publication below that is meant to succeed.
  env.set("JOLV_MICROSITE_NODE", "/bin/sh");

  // The site description's directory and file.
  std::ofstream(home.state() / "plain") << "x";
  // The parent of this path is a regular file, so the directory cannot be created. This fails even
  // for root, which missing permissions would not ensure.
  env.set("JOLV_MICROSITE_SPEC_DIR", (home.state() / "plain" / "sub").string());
  EXPECT_TRUE(status_error({{"paste_id", id}})
                  .starts_with("500 could not create microsite spec dir " + (home.state() / "plain" / "sub").string() + ": "));
  env.set("JOLV_MICROSITE_SPEC_DIR", specs.string());
  // The earlier rows wrote a description under this name. It has to go before a directory can take
  // its place and block the next write.
  fs::remove(specs / "failing-site.json");
  fs::create_directories(specs / "failing-site.json");
  EXPECT_TRUE(status_error({{"paste_id", id}})
                  .starts_with("500 could not write spec " + (specs / "failing-site.json").string() + ": "));

  fs::remove(specs / "failing-site.json");

  // Without a stored description the default summary is used.
  auto given = publish({{"paste_id", id}, {"slug", "given-summary"}, {"summary", "  Mine.  "}});
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(json::parse(slurp(specs / "given-summary.json"))["summary"], "Mine.");

  // No root: the scan still comes first.
  env.unset("JOLV_MICROSITE_DIR");
  // With no output root, the paste with personal data still gets the scan's 422, while the clean
  // one reaches the configuration error.
  EXPECT_EQ(publish({{"paste_id", dirty}}).status, 422);
  EXPECT_EQ(status_error({{"paste_id", id}}), "500 JOLV_MICROSITE_DIR is not configured");
  // No agent: 401.
  EXPECT_EQ(server->send("POST", "/api/microsite/publish", "{}", {{"Content-Type", "application/json"}}).status, 401);
}

// Calls the slug, hash and address helpers directly, without a server, to cover edge cases that
// are awkward to reach through a publication.
TEST(MicrositeHelpers, SlugsTailsHashesAndBases) {
  // Each run of other characters becomes one hyphen, and hyphens at the ends are dropped; bytes
  // outside ASCII count as such characters. Nothing left gives "paste". The length is cut to 40:
  // 39 letters, a space and a b would make 41 characters, the cut leaves a hyphen at the end, and
  // removing it gives 39.
  struct {
    std::string title, slug;
  } slugs[] = {
      {"Hello, World", "hello-world"},
      {"a,  b", "a-b"},
      {"trailing!", "trailing"},
      {"!!!", "paste"},
      {"\xC3\xA9\xC3\xA8", "paste"},
      {"caf\xC3\xA9 ol\xC3\xA9", "caf-ol"},
      {std::string(50, 'X'), std::string(40, 'x')},
      {std::string(39, 'a') + " b", std::string(39, 'a')},
  };
  for (const auto& s : slugs) EXPECT_EQ(rooms::slugify_title(s.title), s.slug) << s.title;
  // The first eight hex digits of the SHA-256 of "abc", a published test value.
  EXPECT_EQ(rooms::short_hash("abc"), "ba7816bf");
  // The tail never begins inside a character.
  EXPECT_EQ(rooms::microsite_id_tail("short"), "short");
  EXPECT_EQ(rooms::microsite_id_tail("abcdefghij"), "cdefghij");
  // The text has ten bytes: x, two for the accented letter and seven more. Eight from the end
  // falls on the letter's second byte, so the tail moves forward to "a" and has seven bytes. The
  // literal is split because the hex escape would otherwise take in the letters that follow.
  EXPECT_EQ(rooms::microsite_id_tail("x\xC3\xA9" "abcdefg"), "abcdefg");  // the 8th byte from the end continues é

  qy::testing::ScopedEnv env;
  env.unset("MICROSITE_PUBLIC_BASE");
  env.unset("BASE_URL");
  EXPECT_EQ(rooms::microsite_public_base(), "https://paste.quillory.invalid/microsite");
  // Spaces and all trailing slashes go before the path is appended.
  env.set("BASE_URL", " http://h:1// ");
  EXPECT_EQ(rooms::microsite_public_base(), "http://h:1/microsite");
  // BASE_URL is still set here, so this also shows which of the two wins. The value is taken as
  // the full base: only its slashes are trimmed and no path is added.
  env.set("MICROSITE_PUBLIC_BASE", "https://sites.example///");
  EXPECT_EQ(rooms::microsite_public_base(), "https://sites.example");
  env.set("JOLV_MICROSITE_RELAY", " https://r.example/ ");
  EXPECT_EQ(rooms::microsite_relay_override(), "https://r.example");
  // A blank override counts as none, so it cannot replace the relay with an empty address.
  env.set("JOLV_MICROSITE_RELAY", "  ");
  EXPECT_EQ(rooms::microsite_relay_override(), std::nullopt);
}

}  // namespace
