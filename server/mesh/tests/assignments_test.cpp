/*
 * Tests the assignment table from loading its file to rendering tags. Local entries go in through
 * add. Remote ones are checked and filtered by take_remote, while record_remote also holds them
 * against the room left and stores them. Tests that start from existing data write the file before
 * they make the store. A one-row registry decides which port names are known, and files are
 * compared byte for byte to catch an unwanted rewrite.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/log/log.hpp"
#include "server/mesh/assignments.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace quillory::ports;
namespace fs = std::filesystem;

std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void put(const fs::path& p, const std::string& t) { std::ofstream(p, std::ios::binary) << t; }

// The cast is needed because the clock's tick may be coarser than a nanosecond, and such a
// conversion is not implicit.
Clock::time_point at(long long secs, long long nanos = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
}

// The name web is the only port that resolves in these tests; tile names come from the built-in
// endpoints instead.
Registry registry() {
  Registry r;
  r.allocations.push_back(Allocation{"web", 80});
  return r;
}

const std::string kOne =
    R"({"port":"web","addr_kind":"port","kind":"task","id":"t1","note":null,"created_at":"2025-01-02T03:04:05+00:00","source":"local"})";

TEST(Assignments, LoadTable) {
  struct Case {
    std::optional<std::string> file;
    std::size_t count;
  };
  // A missing addr_kind reads as port and an unknown key is ignored. One bad element empties the
  // whole table: the row with a repeated id key also loses the good entry before it.
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"[]", 0},
      {"[" + kOne + "]", 1},
      {R"([{"port":"web","kind":"task","id":"t1","created_at":"x","extra":1}])", 1},
      {R"([{"port":"web","kind":"task","id":"t1"}])", 0},
      {"[" + kOne + "," + R"({"port":"web","kind":"task","id":"t2","id":"t3","created_at":"x"})" + "]", 0},
      {"{}", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    qy::testing::TempDir dir;
    const fs::path p = dir.path() / "a.json";
    if (c.file) put(p, *c.file);
    AssignmentStore store(p);
    auto all = store.all();
    EXPECT_EQ(all.size(), c.count) << c.file.value_or("(none)");
    if (!all.empty()) EXPECT_EQ(all[0].addr_kind, "port");
  }
}

TEST(Assignments, AddChecksAndWritesTheWholeTable) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  env.set("HARBORD_REGISTRY", "/r/ports.json");
  // Neither sub nor dir exists yet, so the first write has to create both.
  const fs::path p = dir.path() / "sub" / "dir" / "a.json";
  // 1735787045 is 2025-01-02T03:04:05 UTC. Each reading moves the clock on by a second, so the
  // stamp expected from the first good add also shows that the refused ones did not read it.
  long long t = 1735787045;
  AssignmentStore store(p, [&] { return at(t++, 120000000); });
  const Registry reg = registry();

  struct Case {
    std::string name, kind, id;
    std::string error;  // "" when added
  };
  // The blank id ends in U+3000, so the check for an empty id must know Unicode white space, not
  // just ASCII.
  const std::vector<Case> cases = {
      {"web", "Task", "t1", "kind must be 'task' or 'post', not 'Task'"},
      {"web", "", "t1", "kind must be 'task' or 'post', not ''"},
      {"web", "task", "  \u3000", "id must not be empty"},
      {"nope", "task", "t1", "no allocation named 'nope' in /r/ports.json and no tile by that name"},
  };
  for (const auto& c : cases) {
    auto r = store.add(reg, c.name, c.kind, c.id, std::nullopt, std::string("local"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(p));

  auto first = store.add(reg, "web", "task", "t1", std::string("n1"), std::string("local"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->created_at, "2025-01-02T03:04:05.120+00:00");
  const std::string written = get(p);
  // Pins the format on disk: fields in this order, two-space indents and no newline at the end.
  EXPECT_EQ(written,
            "[\n  {\n    \"port\": \"web\",\n    \"addr_kind\": \"port\",\n    \"kind\": \"task\",\n    \"id\": \"t1\",\n"
            "    \"note\": \"n1\",\n    \"created_at\": \"2025-01-02T03:04:05.120+00:00\",\n    \"source\": \"local\"\n  }\n]");
  // A duplicate gives the first back and leaves the file alone.
  auto again = store.add(reg, "web", "task", "t1", std::string("other"), std::nullopt);
  ASSERT_TRUE(again);
  // Port, kind and id decide what a duplicate is; the different note and the missing source are
  // ignored.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(get(p), written);
  // " t1", "post" and an endpoint name are new ones.
  ASSERT_TRUE(store.add(reg, "web", "task", " t1", std::nullopt, std::nullopt));
  ASSERT_TRUE(store.add(reg, "web", "post", "t1", std::nullopt, std::nullopt));
  // An endpoint may be given by its path, but it is stored under its name.
  auto tile = store.add(reg, "/tile/ports", "task", "t1", std::nullopt, std::nullopt);
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->port, "tile-ports");
  EXPECT_EQ(tile->addr_kind, "tile");
  EXPECT_EQ(store.all().size(), 4u);
  // A fresh store reads back what was written.
  AssignmentStore reread(p);
  EXPECT_EQ(reread.all(), store.all());
}

TEST(Assignments, AnUnreadableFileIsKeptAsideBeforeTheNextWrite) {
  qy::testing::TempDir dir;
  const fs::path p = dir.path() / "a.json";
  const std::string broken = R"([{"port":"web","kind":"task","id":"t1"},])";
  put(p, broken);
  qy::log::Capture logs;
  AssignmentStore store(p);
  EXPECT_TRUE(store.all().empty());
  // Loading alone leaves the unreadable file untouched; it is put aside only when something has to
  // be written.
  EXPECT_EQ(get(p), broken);
  ASSERT_TRUE(store.add(registry(), "web", "task", "t9", std::nullopt, std::nullopt));
  std::vector<fs::path> asides;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("a.json.bad-")) asides.push_back(e.path());
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(get(asides[0]), broken);
  EXPECT_NE(get(p).find("\"t9\""), std::string::npos);
  EXPECT_TRUE(logs.contains("was unreadable; kept as " + asides[0].string()));
}

// A regular file stands where a folder is needed, so the table cannot be written. The add still
// succeeds and the entry stays in memory, with the failure logged.
TEST(Assignments, PersistUnderARegularFileWarnsAndKeepsTheTable) {
  qy::testing::TempDir dir;
  put(dir.path() / "file", "x");
  const fs::path p = dir.path() / "file" / "sub" / "a.json";
  qy::log::Capture logs;
  AssignmentStore store(p);
  ASSERT_TRUE(store.add(registry(), "web", "task", "t1", std::nullopt, std::nullopt));
  EXPECT_EQ(store.all().size(), 1u);
  EXPECT_TRUE(logs.contains("ports: cannot create " + (dir.path() / "file" / "sub").string() + ": "));
}

TEST(Assignments, TheOldestBeyondTheCapAreDropped) {
  qy::testing::TempDir dir;
  const fs::path p = dir.path() / "a.json";
  // Fills the table to the cap through its file, so that a single add has to push one entry out.
  std::string text = "[";
  for (std::size_t i = 0; i < kMaxAssignments; ++i) {
    if (i) text += ",";
    text += R"({"port":"web","kind":"task","id":"t)" + std::to_string(i) + R"(","created_at":"x"})";
  }
  put(p, text + "]");
  qy::log::Capture logs;
  AssignmentStore store(p);
  ASSERT_EQ(store.all().size(), kMaxAssignments);
  ASSERT_TRUE(store.add(registry(), "web", "task", "new", std::nullopt, std::nullopt));
  auto all = store.all();
  ASSERT_EQ(all.size(), kMaxAssignments);
  // The entry t0 came first in the file and counts as the oldest, so t1 moves to the front. The
  // loaded stamps are all x and cannot decide it.
  EXPECT_EQ(all.front().id, "t1");
  EXPECT_EQ(all.back().id, "new");
  EXPECT_TRUE(logs.contains("the 1 oldest were dropped"));
}

TEST(Assignments, ALocalAddDropsRemoteEntriesFirst) {
  qy::testing::TempDir dir;
  const fs::path p = dir.path() / "a.json";
  std::string text = "[";
  for (std::size_t i = 0; i < kMaxAssignments; ++i) {
    if (i) text += ",";
    const std::string source = i == 5 ? R"(,"source":"remote:p")" : "";
    text += R"({"port":"web","kind":"task","id":"t)" + std::to_string(i) + R"(","created_at":"x")" + source + "}";
  }
  put(p, text + "]");
  AssignmentStore store(p);
  ASSERT_TRUE(store.add(registry(), "web", "task", "new", std::nullopt, std::string("local")));
  auto all = store.all();
  ASSERT_EQ(all.size(), kMaxAssignments);
  EXPECT_EQ(all.front().id, "t0");
  // Only t5 has a remote source, so it was dropped although t0 to t4 stand before it, and t6 moved
  // into its place.
  EXPECT_EQ(all[5].id, "t6");
  EXPECT_EQ(all.back().id, "new");
}

const std::string kStamp = "2025-01-02T03:04:05+00:00";

// The text in more is pasted in after created_at, so it must bring its own leading comma.
std::string item(const std::string& id, const std::string& more = "") {
  return R"({"port":"web","kind":"task","id":")" + id + R"(","created_at":")" + kStamp + "\"" + more + "}";
}

// Calls take_remote without a store: it returns the entries that would be new, or a refusal for
// the payload.
TEST(Assignments, TakeRemote) {
  const std::string good = item("i1", R"(,"source":"theirs")");
  const std::string good2 = R"({"port":"web","kind":"post","id":"i2","created_at":"2025-01-02T03:04:05.120+00:00"})";
  struct Case {
    std::string payload;
    int status;  // 0: taken
    std::size_t added;
    std::string reason;  // the start of the refusal
  };
  // One entry sent twice plus another count as two. A second assignments key replaces the first,
  // leaving nothing to add. A payload without that key is read as a single assignment, and an
  // object under the key as a list of one.
  const std::vector<Case> cases = {
      {good, 0, 1, ""},
      {R"({"assignments":[)" + good + "," + good + "," + good2 + "]}", 0, 2, ""},
      {R"({"assignments":[)" + good + "," + good2 + R"(],"assignments":[]})", 0, 0, ""},
      {R"({"assignments":[{"port":"tile-ports","addr_kind":"tile","kind":"task","id":"t","created_at":")" + kStamp +
           R"("}],"relay":"r","tile":null})",
       0, 1, ""},
      // One bad element refuses the whole payload.
      {R"({"assignments":[)" + good + R"(,{"port":"web"}]})", 400, 0, "assignment 1: missing field `kind`"},
      {R"({"assignments":[[1,2]]})", 400, 0, "assignment 0: invalid type: sequence"},
      {R"({"assignments":{"port":"web"}})", 400, 0, "assignment 0: missing field `port`"},
      {"[1]", 400, 0, "assignment 0: invalid type: sequence"},
      {"not json", 400, 0, "payload: expected ident"},
      {"", 400, 0, "payload: EOF while parsing a value"},
      {std::string(200, '['), 400, 0, "payload: recursion limit exceeded"},
      // Checked as an add here is.
      {R"({"port":"web","kind":"<script>","id":"t","created_at":")" + kStamp + "\"}", 400, 0,
       "assignment 0: kind must be 'task' or 'post'"},
      {R"({"port":"web","kind":"task","id":"t","created_at":"yesterday"})", 400, 0,
       "assignment 0: created_at is not a UTC time stamp"},
      {R"({"port":"web","kind":"task","id":"t","created_at":"2025-13-02T03:04:05+00:00"})", 400, 0,
       "assignment 0: created_at is not a UTC time stamp"},
      {R"({"port":"nope","kind":"task","id":"t","created_at":")" + kStamp + "\"}", 400, 0,
       "assignment 0: no \"port\" address named \"nope\" here"},
      {R"({"port":"web","addr_kind":"tile","kind":"task","id":"t","created_at":")" + kStamp + "\"}", 400, 0,
       "assignment 0: no \"tile\" address named \"web\" here"},
      {item("a\\u0000b"), 400, 0, "assignment 0: id holds control"},
      {item("\\u202Eevil"), 400, 0, "assignment 0: id holds control or bidirectional formatting characters"},
      {item(" "), 400, 0, "assignment 0: id must not be empty"},
      {item("big", R"(,"note":")" + std::string(kMaxRemoteItemBytes, 'n') + "\""), 413, 0,
       "assignment 0: larger than 65536 bytes"},
  };
  const Registry reg = registry();
  for (const auto& c : cases) {
    auto taken = take_remote(c.payload, "p1", reg, {});
    ASSERT_EQ(taken.has_value(), c.status == 0) << c.payload.substr(0, 100);
    if (!taken) {
      EXPECT_EQ(taken.error().status, c.status) << c.payload.substr(0, 100);
      // Only the start of the reason is compared, so a row may leave out the details that follow.
      EXPECT_EQ(taken.error().reason.substr(0, c.reason.size()), c.reason) << taken.error().reason;
      continue;
    }
    EXPECT_EQ(taken->size(), c.added) << c.payload;
    // The first payload claims the source theirs; that claim is replaced by one built from the
    // sender's id.
    for (const auto& a : *taken) EXPECT_EQ(a.source, "remote:p1");
  }
  // What is held already (from another sender too) is left out.
  auto first = take_remote(good, "p1", reg, {});
  ASSERT_TRUE(first && first->size() == 1);
  // The same port, kind and id sent by p2 count as held, though the stored source names p1.
  EXPECT_EQ(take_remote(good, "p2", reg, *first).value().size(), 0u);
  // Only the first hundred items of one payload are read.
  std::string many = R"({"assignments":[)";
  // The ids differ so that the limit of 100, not the duplicate check, explains the count.
  for (int i = 0; i < 150; ++i) many += (i ? "," : "") + item("m" + std::to_string(i));
  qy::log::Capture logs;
  EXPECT_EQ(take_remote(many + "]}", "p1", reg, {}).value().size(), 100u);
  EXPECT_TRUE(logs.contains("holds 150 assignments; only the first 100 are read"));
}

TEST(Assignments, RecordRemoteWritesOnlyWhatIsNewAndFits) {
  qy::testing::TempDir dir;
  const fs::path p = dir.path() / "a.json";
  AssignmentStore store(p);
  const Registry reg = registry();
  const quillory::mesh::Usage room{10, 1u << 20};
  const std::string one = item("i1");
  EXPECT_EQ(store.record_remote(reg, one, "A", room, room).value(), 1u);
  // Time and bytes together show later whether a repeated or refused payload caused a write.
  const auto stamp = fs::last_write_time(p);
  const std::string bytes = get(p);
  EXPECT_EQ(store.record_remote(reg, one, "A", room, room).value(), 0u);
  EXPECT_EQ(store.record_remote(reg, "{", "A", room, room).error().status, 400);
  // Past the room of the sender or of all: refused, nothing written.
  const std::string two = R"({"assignments":[)" + item("i2") + "," + item("i3") + "]}";
  // The ids i1, i2 and i3 are equally long, and so are the senders A and B, so these entries take
  // the same number of bytes.
  const std::uint64_t each = stored_bytes(take_remote(item("i2"), "A", reg, {}).value()[0]);
  // First the sender has room for one record of two, then the shared room is one byte short.
  // Either way the whole payload is refused, even the entry that would fit.
  for (auto [peer, all] : {std::pair{quillory::mesh::Usage{1, 1u << 20}, room},
                           std::pair{room, quillory::mesh::Usage{10, 2 * each - 1}}}) {
    auto refused = store.record_remote(reg, two, "A", peer, all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429);
  }
  EXPECT_EQ(fs::last_write_time(p), stamp);
  EXPECT_EQ(get(p), bytes);
  EXPECT_EQ(store.remote_usage("A").records, 1u);
  EXPECT_EQ(store.remote_usage("B").records, 0u);
  // Room for exactly 2 * each is enough: a payload may fill the limit, just not pass it.
  EXPECT_EQ(store.record_remote(reg, two, "B", room, quillory::mesh::Usage{10, 2 * each}).value(), 2u);
  EXPECT_EQ(store.remote_usage().records, 3u);
  EXPECT_EQ(store.remote_usage().bytes, 3 * each);
}

TEST(Assignments, Tags) {
  // The values stand for port, addr_kind, kind, id, note, created_at and source; two of the ids
  // hold characters that matter in HTML.
  std::vector<Assignment> list = {{"web", "port", "task", "t<1&", std::nullopt, "c", std::nullopt},
                                  {"other", "port", "post", "x", std::nullopt, "c", std::nullopt},
                                  {"web", "port", "post", "p'2", std::nullopt, "c", std::nullopt}};
  // Only the entries for web appear, in list order; the less-than sign and the ampersand are
  // escaped while the apostrophe stays.
  EXPECT_EQ(assignment_tags(list, "web"),
            "<span class=\"tag\">task:t&lt;1&amp;</span> <span class=\"tag\">post:p'2</span>");
  EXPECT_EQ(assignment_tags(list, "none"), "<span class=\"muted\">-</span>");
  // The JSON form keeps the id unescaped, and an absent note or source becomes null.
  EXPECT_EQ(assignment_json(list[0]).dump(),
            R"({"addr_kind":"port","created_at":"c","id":"t<1&","kind":"task","note":null,"port":"web","source":null})");
}

}  // namespace
