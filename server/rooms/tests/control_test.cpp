// The state file, the request readers, the queries and creating, joining
// and re-linking rooms.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/json/writer.hpp"
#include "server/rooms/room_control.hpp"
#include "tests/support/support.hpp"

using namespace quillory::room_control;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using qy::testing::slurp;

// Creates the parent directories first, because an output stream does not create them. Opening
// truncates an existing file, so each call replaces the former text whole, and binary mode keeps
// the bytes as given.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Masks the mode down to its nine permission bits, so 0600 compares equal without the file type.
// The struct starts zeroed, so a path that cannot be read gives 0, which matches no mode expected
// here.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A fixed secret of 64 hex digits, which is 32 bytes. Creating a room with it gives the id in
// kRoom, so tests can name the room before it exists.
const std::string kSecretHex = "4833c138fbfb4f8cffa8a61dd62cfa97ee017b78c8330018158f2f31fe81de5e";
const std::string kRoom = "7bbacac1818cd1640c764ad8dc2bea2ff393ec28ef98156abf36eff66ce1125d";

// Initialisation follows declaration order: dir must stand before state_path, which is built from
// it. The "rooms" directory is not made here, so the first save has to create it.
struct Fixture : ::testing::Test {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  fs::path state_path = dir.path() / "rooms" / "state.json";
  std::shared_ptr<Control> control;
  // Invite links are built from these variables. They are cleared before each test so that the
  // expected default links hold whatever the surrounding shell has set.
  void SetUp() override {
    env.unset("ROOM_INVITE_ORIGIN");
    env.unset("BASE_URL");
    env.unset("BASE_PATH");
    control = Control::open(state_path, "local", std::nullopt).value();
  }
};

}  // namespace

// Each row overwrites one file and opens a fresh Control on it. Blank files, unknown top-level
// members and a repeated map key such as "r1" are accepted, the repeat counting once. A repeated
// or missing record field, a null name and cut-off text are refused.
TEST(RoomState, OpenTable) {
  qy::testing::TempDir dir;
  const fs::path p = dir.path() / "state.json";
  // The smallest room record that opens: name, tags and members may be left out, while the row
  // that drops "code" is refused.
  const std::string room = R"({"room":"r1","relay":"","origin":"","peer":"","code":"c","created":"t"})";
  const std::string paste =
      R"({"id":"p","room":"r1","title":"t","cipher_cid":"c","cipher_bytes":1,"sha256_cipher":"s","posts":1,"cursor":0,"redacted":false,"created":"t"})";
  struct Case {
    std::string text, error;  // error prefix after "{path} is not valid state JSON: ", or "" when it opens
    std::size_t rooms = 0, pastes = 0;
    std::uint64_t seq = 0;
  } cases[] = {
      {"", ""},
      {"  \n\t", ""},
      {"{}", ""},
      {R"({"rooms":{"r1":)" + room + R"(},"seq":4,"extra":[1,{"x":2}]})", "", 1, 0, 4},
      {R"({"rooms":{"r1":)" + room + R"(,"r1":)" + room + R"(},"pastes":{"p":)" + paste + "}}", "", 1, 1, 0},
      {R"({"seq":1,"seq":2})", "duplicate field `seq`"},
      {R"({"rooms":{"r1":{"room":"r1","room":"r1"}}})", "duplicate field `room`"},
      {R"({"rooms":{"r1":{"room":"r1","relay":"","origin":"","peer":"","created":"t"}}})", "missing field `code`"},
      {R"({"rooms":{"r1":{"room":"r1","relay":"","origin":"","peer":"","code":"c","created":"t","name":null}}})",
       "invalid type: null"},
      {R"({"pastes":{"p":{"id":"p","room":"r1","title":"t","cipher_cid":"c","cipher_bytes":1,"sha256_cipher":"s","posts":1,"cursor":0,"created":"t"}}})",
       "missing field `redacted`"},
      {"{\"seq\":", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    spit(p, c.text);
    auto ctl = Control::open(p, "local", std::nullopt);
    // An empty error column marks a row that must open; the counts are compared only then.
    if (c.error.empty()) {
      ASSERT_TRUE(ctl) << c.text << ": " << ctl.error();
      auto s = (*ctl)->store().snapshot().value();
      EXPECT_EQ(s.rooms.size(), c.rooms) << c.text;
      EXPECT_EQ(s.pastes.size(), c.pastes) << c.text;
      EXPECT_EQ(s.seq, c.seq) << c.text;
    } else {
      ASSERT_FALSE(ctl) << c.text;
      // Only the head of the message is compared, so whatever detail the parser adds after it,
      // such as a position, may change freely.
      const std::string head = p.string() + " is not valid state JSON: " + c.error;
      EXPECT_EQ(ctl.error().substr(0, head.size()), head) << c.text;
    }
  }
  // The path now exists but is a directory, so it cannot be read as a file. That must be reported
  // as a read error, not taken for an absent or empty state.
  fs::remove(p);
  fs::create_directory(p);
  auto bad = Control::open(p, "local", std::nullopt);
  ASSERT_FALSE(bad);
  // A search backwards from position 0 can match only at index 0, so this asks whether the message
  // starts with the text.
  EXPECT_EQ(bad.error().rfind("read " + p.string() + ": ", 0), 0u) << bad.error();
}

// The steps depend on each other: the first save makes the file, a second Control reads it back,
// another path shows a save that fails, and the poisoning comes last because nothing on that
// Control works afterwards.
TEST_F(Fixture, StateFileRoundTripModesAndFailedSave) {
  // Opening a path with no file succeeds and writes nothing; the file first appears with the first
  // change.
  ASSERT_FALSE(fs::exists(state_path));
  auto made = control->create_room(R"({"name":"notes","tags":["A","b"],"secret":")" + kSecretHex + "\"}");
  ASSERT_TRUE(made) << made.error();
  // The stored codes carry the room secrets, so the file is for its owner alone, and so is the
  // directory the save had to create.
  EXPECT_EQ(mode_of(state_path), 0600u);
  EXPECT_EQ(mode_of(state_path.parent_path()), 0700u);
  // Only the state file is left beside it: every temporary was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(state_path.parent_path()), fs::directory_iterator()), 1);
  const std::string first = slurp(state_path);
  // The text ends at its closing brace, without a final newline.
  EXPECT_EQ(first.back(), '}');
  // Pins the layout as well as the content: two spaces for each level, and "room" as the first
  // member of a record.
  EXPECT_NE(first.find("  \"rooms\": {\n    \"" + kRoom + "\": {\n      \"room\": \"" + kRoom + "\",\n"),
            std::string::npos)
      << first;
  // The tag sent as "A" is stored in lower case, and array entries stand on lines of their own.
  EXPECT_NE(first.find("\"tags\": [\n        \"a\",\n        \"b\"\n      ],"), std::string::npos);
  // Reading and writing again gives the same bytes.
  auto again = Control::open(state_path, "local", std::nullopt).value();
  // The room has no channel post yet, so setting an empty one goes through a change and leaves the
  // record as it was.
  ASSERT_TRUE(again->set_channel_post(kRoom, "").has_value());
  EXPECT_EQ(slurp(state_path), first);

  // A save that cannot rename (a non-empty directory is in the way) changes
  // neither the file nor memory.
  const fs::path blocked = dir.path() / "blocked" / "state.json";
  // Opened before the directory is put in the way: with a directory already at the path, opening
  // would fail as in OpenTable and the save would never be reached.
  auto other = Control::open(blocked, "local", std::nullopt).value();
  fs::create_directories(blocked / "in-the-way");
  auto fail = other->create_room("{}");
  ASSERT_FALSE(fail);
  // The error names the rename as the failed step, followed by the target path and a reason that
  // is not compared.
  EXPECT_EQ(fail.error().message.rfind("rename " + blocked.string() + ": ", 0), 0u) << fail.error();
  // The room from the failed save must not show up in memory, or answers would list a room that
  // the file does not hold.
  EXPECT_EQ(other->list_rooms({}, {})->at("total"), 0);
  // The one entry left is the blocking directory itself, so the temporary file was removed after
  // the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(blocked.parent_path()), fs::directory_iterator()), 1);

  // A change that throws poisons the lock for good.
  EXPECT_THROW((void)control->store().change([](State&) -> std::expected<void, std::string> { throw 1; }), int);
  // Reads are refused too, not only changes.
  EXPECT_EQ(control->list_rooms({}, {}).error(), "state lock poisoned");
  EXPECT_EQ(control->create_room("{}").error(), "state lock poisoned");
}

TEST(RoomState, EmptyStateBytes) {
  // Fixes the order of the top-level members, the short form of empty maps and the missing final
  // newline.
  EXPECT_EQ(write_state(State{}), "{\n  \"rooms\": {},\n  \"pastes\": {},\n  \"seq\": 0\n}");
}

TEST(RoomState, MembersAreAnOptionalMember) {
  // A file of an earlier version, without members, still reads.
  const std::string older = R"({"rooms":{"r1":{"room":"r1","relay":"https://x","origin":"o","peer":"p",)"
                            R"("code":"c","created":"2024-01-01T00:00:00Z"}},"pastes":{},"seq":3})";
  auto read = read_state(older);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->rooms.at("r1").members.empty());
  // Members are added in memory and written out, which covers the other direction: the list
  // appears in the text once it is not empty.
  read->rooms.at("r1").members = {"alice", "bob"};
  const std::string written = write_state(*read);
  EXPECT_NE(written.find("\"members\": [\n        \"alice\",\n        \"bob\"\n      ]"), std::string::npos) << written;
  // Compares whole State values, so a field lost in either direction would fail here, not only the
  // members.
  EXPECT_EQ(read_state(written).value(), *read);
}

// These readers separate three outcomes: a value, an absent field (nullopt) and an error that
// names the field and, for a wrong type, quotes what was sent.
TEST(RoomRequestFields, Table) {
  auto obj = [](const char* t) { return json::parse(t); };
  // A blank body counts as an object without fields, so callers need no case of their own for it.
  EXPECT_EQ(parse_object("  ").value(), json::object());
  EXPECT_EQ(parse_object("[1]").error(), "input must be a JSON object");
  EXPECT_EQ(parse_object("{").error().rfind("input is not JSON: ", 0), 0u);
  // An empty string reads as absent, but spaces are content: " x " comes back untrimmed, and
  // trimming is left to the caller.
  EXPECT_EQ(str_field(obj(R"({"k":""})"), "k").value(), std::nullopt);
  EXPECT_EQ(str_field(obj(R"({"k":" x "})"), "k").value(), " x ");
  EXPECT_EQ(str_field(obj(R"({"k":3})"), "k").error(), "k must be a string, got 3");
  // Numbers may come as JSON numbers or as digit strings with an optional plus sign.
  // 18446744073709551615 is the largest 64-bit value and passes; one more must be refused, not
  // wrapped to 0. Null means absent, but an empty string is an error here, unlike in str_field.
  struct U {
    const char* body;
    std::optional<std::uint64_t> value;
    const char* error;
  } us[] = {
      {R"({"k":"+42"})", 42, nullptr},
      {R"({"k":7})", 7, nullptr},
      {R"({"k":null})", std::nullopt, nullptr},
      {R"({"k":"18446744073709551615"})", UINT64_MAX, nullptr},
      {R"({"k":"18446744073709551616"})", {}, "k must be a non-negative integer"},
      {R"({"k":"-1"})", {}, "k must be a non-negative integer"},
      {R"({"k":"1.0"})", {}, "k must be a non-negative integer"},
      {R"({"k":" 1"})", {}, "k must be a non-negative integer"},
      {R"({"k":""})", {}, "k must be a non-negative integer"},
      {R"({"k":"+"})", {}, "k must be a non-negative integer"},
      {R"({"k":-1})", {}, "k must be a non-negative integer"},
      {R"({"k":1.5})", {}, "k must be a non-negative integer"},
      {R"({"k":true})", {}, "k must be a number, got true"},
  };
  for (const auto& u : us) {
    auto r = u64_field(obj(u.body), "k");
    if (u.error) {
      // The error may be read only when there is no value. The "<ok>" text turns an unexpected
      // success into a plain mismatch that shows the row.
      EXPECT_EQ(r ? "<ok>" : r.error(), u.error) << u.body;
    } else {
      ASSERT_TRUE(r) << u.body;
      EXPECT_EQ(*r, u.value) << u.body;
    }
  }
  // A single string is split at commas and its parts are trimmed.
  EXPECT_EQ(tags_field(obj(R"({"t":"x, y"})"), "t").value(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(tags_field(obj(R"({"t":[1]})"), "t").error(), "t entries must be strings, got 1");
  EXPECT_EQ(tags_field(obj(R"({"t":true})"), "t").error(), "t must be an array of strings, got true");
  // Array entries are split as well. "a,b" gives a and b, "B" becomes a second b and is dropped,
  // and "c,,a" adds only c, since its empty part and the repeated a go. First-seen order is kept.
  EXPECT_EQ(tags_field(obj(R"({"t":["a,b","B","c,,a"]})"), "t").value(), (std::vector<std::string>{"a", "b", "c"}));
}

// ROOM_INVITE_ORIGIN wins when it is not blank: it is trimmed, but its final slash stays and
// nothing is appended. Otherwise the base address and path lose their trailing slashes and
// "/rooms" follows. A BASE_URL of only slashes falls back to the default host, while an empty
// BASE_PATH means no path at all.
TEST_F(Fixture, InviteOriginTable) {
  struct Case {
    std::optional<std::string> invite, base_url, base_path;
    std::string origin;
  } cases[] = {
      {{}, {}, {}, "https://paste.quillory.invalid/pastebin/rooms"},
      {" https://o.invalid/x/ ", {}, {}, "https://o.invalid/x/"},
      {"  ", "http://h.invalid//", "/", "http://h.invalid/rooms"},
      {{}, " http://h.invalid/ ", "", "http://h.invalid/rooms"},
      {{}, "///", "/app/", "https://paste.quillory.invalid/app/rooms"},
  };
  for (const auto& c : cases) {
    // Each row sets or clears all three variables, so no value is carried over from the row
    // before.
    for (auto [name, v] : {std::pair{"ROOM_INVITE_ORIGIN", c.invite}, {"BASE_URL", c.base_url}, {"BASE_PATH", c.base_path}})
      v ? env.set(name, *v) : env.unset(name);
    EXPECT_EQ(invite_origin(), c.origin);
  }
}

// Cleaning drops the spaces and signs a finding is recognised by: the scan
// reads the tags as they were sent as well.
TEST_F(Fixture, PrivacyScanReadsTagsAsGiven) {
  for (const char* body : {R"({"tags":"ssn 123-45-6789"})", R"({"tags":["ok","ssn 123-45-6789"]})",
                           R"({"tags":"#123-45-6789 x"})", R"({"name":"n","tags":["a b","ssn 123-45-6789"]})"}) {
    // No room "nope" exists, yet the answer is the privacy refusal: the scan runs before the room
    // is looked up.
    auto tagged = control->set_room_tags("nope", body);
    ASSERT_FALSE(tagged) << body;
    EXPECT_EQ(tagged.error().message.rfind("privacy scan refused room tags: found ssn", 0), 0u) << tagged.error();
    auto created = control->create_room(body);
    ASSERT_FALSE(created) << body;
    EXPECT_EQ(created.error().message.rfind("privacy scan refused room post: found ssn", 0), 0u) << created.error();
    EXPECT_EQ(control->scan(body).value()["clean"], false) << body;
  }
  // None of the refused creations left a room behind.
  EXPECT_EQ(control->list_rooms({}, {})->at("total"), 0);
  // Clean tags still pass.
  EXPECT_EQ(control->scan(R"({"tags":["a b","#c"]})").value()["clean"], true);
}

// One long sequence on a single state file: the counts, tags and relay checked later depend on the
// rooms made first.
TEST_F(Fixture, CreateJoinLinkAndQueries) {
  // Create: empty body, one word, JSON with tags and a blank origin.
  auto empty = control->create_room("").value();
  EXPECT_EQ(empty["name"], "");
  EXPECT_EQ(empty["key_created"], true);
  // The link is the invite origin, a "#" and the code. Browsers do not send the part after "#" to
  // the server, so following a link does not put the code in a request line.
  EXPECT_EQ(empty["link"].get<std::string>().rfind("https://paste.quillory.invalid/pastebin/rooms#7176696e76697465:", 0), 0u);
  // Text that is a bare word, not JSON, is trimmed and taken as the peer's name.
  EXPECT_EQ(control->create_room("  bob  ").value()["peer"], "bob");
  // The fixed secret makes the room id predictable, and the blank origin must be accepted as if
  // none were given.
  auto named = control->create_room(R"({"name":"Field notes","tags":["#Alpha","x y"],"origin":" ","secret":")" +
                                    kSecretHex + R"(","relay":"http://relay.invalid"})");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ((*named)["room"], kRoom);
  // Tags are cleaned on the way in: the leading sign goes, letters become lower case and the inner
  // space of "x y" is dropped.
  EXPECT_EQ((*named)["tags"], json({"alpha", "xy"}));
  const std::string code = (*named)["code"];
  EXPECT_EQ(control->create_room(R"({"name":7})").error(), "name must be a string, got 7");
  auto refused = control->create_room(R"({"name":"mail me at a@example.com"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "privacy scan refused room post: found email \xE2\x80\x94 remove it before posting");
  // Three creations succeeded; the bad name type and the refused name added nothing.
  EXPECT_EQ(control->list_rooms({}, {})->at("total"), 3);

  // Join: the stored name, cursor and creation time stay; new tags join up
  // to 16; the relay moves to the invitation's.
  auto before = control->room_clone(kRoom).value();
  std::string tags = "[";
  for (int i = 0; i < 20; ++i) tags += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  tags += "]";
  // The link is made for another relay, given with spaces around it, so that the join below has a
  // relay to move to.
  auto relinked = control->room_link_for_relay(kRoom, std::string(" http://new-relay.invalid ")).value();
  auto joined = control->join_room(R"({"name":"other","tags":)" + tags + R"(,"invite":")" +
                                   relinked["link"].get<std::string>() + "\"}");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["name"], "Field notes");
  // The two stored tags come first, so of the twenty sent only t0 to t13 fit under the limit of
  // 16.
  EXPECT_EQ((*joined)["tags"].size(), 16u);
  EXPECT_EQ((*joined)["tags"][2], "t0");
  auto after = control->room_clone(kRoom).value();
  EXPECT_EQ(after.relay, "http://new-relay.invalid");
  EXPECT_EQ(after.created, before.created);
  EXPECT_EQ(control->join_room("").error(), "room_join needs an invitation link or code");

  // Link: no code member, the stored room unchanged by a link for another relay.
  const std::string file_before = slurp(state_path);
  // A blank relay counts as none given, so the link uses the stored one, which the join has just
  // moved.
  auto link = control->room_link_for_relay(kRoom, std::string("   ")).value();
  EXPECT_FALSE(link.contains("code"));
  EXPECT_EQ(link["room"], kRoom);
  EXPECT_EQ(link["relay"], "http://new-relay.invalid");
  EXPECT_EQ(slurp(state_path), file_before);
  // A well-formed id without a room and a malformed id get different errors: "nope" is merely
  // unknown, while the hyphen in "a-b" breaks the id rule.
  EXPECT_EQ(control->room_link_for_relay("nope", {}).error(), "unknown room: nope");
  EXPECT_EQ(control->room_link_for_relay("a-b", {}).error(), "room must be 1..=128 ASCII alphanumeric characters");

  // Tags, channel post, filters.
  EXPECT_EQ(control->set_room_tags("a-b", R"({"tags":"k"})").error(), "unknown room: a-b");
  EXPECT_EQ(control->set_room_tags("nope", R"({"tags":"123-45-6789"})").error().message.rfind("privacy scan refused room tags: found ssn", 0), 0u);
  // New tags are merged with the stored ones. The room is already at the limit, so the count stays
  // 16; replacing the list would have given 1.
  EXPECT_EQ(control->set_room_tags(kRoom, R"({"tags":"more"})").value()["tags"].size(), 16u);
  EXPECT_EQ(control->set_channel_post(kRoom, "post-1").value()["channel_post"], "post-1");
  EXPECT_EQ(control->room_info(kRoom).value()["channel_post"], "post-1");
  // The tag filter is cleaned like a tag, so spaces, signs and case do not matter. "##" has
  // nothing left after cleaning and therefore filters nothing, giving all three rooms.
  EXPECT_EQ(control->list_rooms(std::string(" ##ALPHA"), {})->at("total"), 1);
  EXPECT_EQ(control->list_rooms(std::string("##"), {})->at("total"), 3);
  // The text filter matches inside the room id, here ten characters from its middle, and inside
  // the name without regard to case.
  EXPECT_EQ(control->list_rooms({}, std::string(kRoom.substr(20, 10)))->at("total"), 1);
  EXPECT_EQ(control->list_rooms({}, std::string("FIELD"))->at("rooms")[0]["room"], kRoom);
  EXPECT_EQ(qy::json::dump(control->list_posts({}, {}).value()), R"({"ok":true,"posts":[],"total":0})");
  EXPECT_EQ(control->scan("{}").value()["clean"], true);
  EXPECT_EQ(control->scan(R"({"text":5})").error(), "text must be a string, got 5");

  // No answer but create and join carries an invite code.
  std::vector<std::string> codes;
  // The codes are taken from the store itself, since the answers under test are supposed to lack
  // them.
  const State snap = control->store().snapshot().value();
  for (const auto& r : snap.rooms) codes.push_back(r.second.code);
  std::vector<json> answers = {*control->list_rooms({}, {}), *control->list_posts({}, {}),
                               *control->list_pastes(kRoom), *control->room_info(kRoom)};
  // Searches the whole serialised answer, so a code nested in a link or another member would be
  // found too.
  for (const auto& a : answers)
    for (const auto& c : codes) EXPECT_EQ(qy::json::dump(a).find(c), std::string::npos) << qy::json::dump(a);
  (void)code;
}
