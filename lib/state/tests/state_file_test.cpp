/*
 * Runs the JSON state store against real files in temporary directories, with a small set of rooms
 * as the state. Two record descriptions map Room and Rooms to JSON, and open_rooms hands them to
 * the store as its parse and write functions. A typical test opens a store, changes it through
 * add_room and then checks both sides: memory through read or snapshot, disk through slurp,
 * mode_of and names_in. Error texts are compared whole, so their wording is pinned here, the
 * operating system's part included.
 */
#include "lib/state/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
using qy::state::StateFile;
using qy::state::StateStore;

struct Room {
  std::string room;
  std::vector<std::string> tags;
};
struct Rooms {
  std::map<std::string, Room> rooms;
  // add_room raises this by one per call, so its value tells how many changes were kept.
  std::uint64_t seq = 0;
};

const qy::json::Record<Room>& room_record() {
  // Static, so the reference handed out stays valid for the rest of the run.
  static const qy::json::Record<Room> r{"Room",
                                        {qy::json::required("room", &Room::room),
                                         qy::json::with_default("tags", &Room::tags)}};
  return r;
}
const qy::json::Record<Rooms>& rooms_record() {
  // Both fields have defaults, which lets {"seq": 5} load without any "rooms".
  static const qy::json::Record<Rooms> r{
      "Rooms",
      {qy::json::with_default("rooms", &Rooms::rooms, room_record()), qy::json::with_default("seq", &Rooms::seq)}};
  return r;
}

// A refused open is recorded without ending the test and gives null, so a caller that goes on to
// use the store needs its own ASSERT_TRUE.
std::shared_ptr<StateStore<Rooms>> open_rooms(const fs::path& p) {
  auto s = StateStore<Rooms>::open(
      p, [](std::string_view t) { return rooms_record().read(t); },
      [](const Rooms& r) { return rooms_record().write_pretty(r); });
  // The streamed part is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(s) << s.error();
  return s ? *s : nullptr;
}

// A read error comes back as text in angle brackets, so a failed comparison shows the reason.
std::string slurp(const fs::path& p) {
  auto t = qy::fs::read_file(p);
  return t ? *t : "<" + t.error() + ">";
}

unsigned mode_of(const fs::path& p) {
  // lstat looks at a link itself, not its target. The struct starts zeroed, so a path that is not
  // there gives mode 0.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Keeps the sticky and set-id bits along with the permissions and drops the file type, so 01777
  // can be compared directly.
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the list comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> add_room(StateStore<Rooms>& s, std::string id) {
  // The return type is spelled out because change() takes its own result type from it, and "return
  // {}" alone could not be deduced.
  return s.change([&](Rooms& r) -> std::expected<void, std::string> {
    r.rooms[id] = Room{id, {"a"}};
    ++r.seq;
    return {};
  });
}

TEST(StateStore, RoundTripWritesPrettyPrivateFileInANewPrivateDirectory) {
  qy::testing::TempDir tmp;
  // Two levels are missing here, so the first save has to create both "deep" and ".rooms".
  fs::path p = tmp.path() / "deep" / ".rooms" / "state.json";
  auto s = open_rooms(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->read([](const Rooms& r) { return r.seq; }).value(), 0u);
  ASSERT_TRUE(add_room(*s, "r1"));
  EXPECT_EQ(slurp(p),
            "{\n  \"rooms\": {\n    \"r1\": {\n      \"room\": \"r1\",\n      \"tags\": [\n        \"a\"\n      ]\n"
            "    }\n  },\n  \"seq\": 1\n}");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(p.parent_path()), 0700u);
  // Only the state file remains: the temporary was renamed away.
  EXPECT_EQ(names_in(p.parent_path()), std::vector<std::string>{"state.json"});

  // A second store starts from the file alone, so what it holds was really written.
  auto again = open_rooms(p);
  ASSERT_TRUE(again);
  auto snap = again->snapshot().value();
  EXPECT_EQ(snap.seq, 1u);
  EXPECT_EQ(snap.rooms.at("r1").tags, std::vector<std::string>{"a"});
}

TEST(StateStore, ExistingParentKeepsItsMode) {
  // Stands for /tmp: a shared directory that was there before the store.
  qy::testing::TempDir tmp;
  fs::path shared = tmp.path() / "shared";
  // The chmod that follows is not subject to the umask, so the mode is exactly 01777.
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  auto s = open_rooms(shared / "state.json");
  ASSERT_TRUE(s);
  ASSERT_TRUE(add_room(*s, "r1"));
  EXPECT_EQ(mode_of(shared), 01777u);
  EXPECT_EQ(mode_of(shared / "state.json"), 0600u);
}

TEST(StateStore, EachSaveUsesAFreshTemporaryAndNeverFollowsAPlantedLink) {
  qy::testing::TempDir tmp;
  fs::path p = tmp.path() / "state.json";
  fs::path victim = tmp.path() / "victim";
  { std::ofstream(victim) << "precious"; }
  // The link sits at the name the first save will try: a dot, the file name, ".tmp-" and the
  // namer's text.
  fs::create_symlink(victim, tmp.path() / ".state.json.tmp-planted");

  auto s = open_rooms(p);
  ASSERT_TRUE(s);
  std::vector<std::string> handed;
  // Two saves use three names: the first finds "planted" taken and moves on to "one", the second
  // takes "two". The list must cover every request, since front() on an empty vector is undefined.
  std::vector<std::string> queue{"planted", "one", "two"};
  s->file().set_temp_namer([&] {
    std::string n = queue.front();
    queue.erase(queue.begin());
    handed.push_back(n);
    return n;
  });
  ASSERT_TRUE(add_room(*s, "r1"));
  ASSERT_TRUE(add_room(*s, "r2"));
  EXPECT_EQ(handed, (std::vector<std::string>{"planted", "one", "two"}));
  EXPECT_EQ(slurp(victim), "precious");
  // The link is neither replaced nor cleaned up: it was not this store's file.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / ".state.json.tmp-planted"));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".state.json.tmp-planted", "state.json", "victim"}));
  EXPECT_EQ(open_rooms(p)->snapshot().value().seq, 2u);
}

TEST(StateStore, FailedChangeOrSaveLeavesStateAndFileAsTheyWere) {
  qy::testing::TempDir tmp;
  fs::path p = tmp.path() / "state.json";
  auto s = open_rooms(p);
  ASSERT_TRUE(s);
  ASSERT_TRUE(add_room(*s, "r1"));
  const std::string before = slurp(p);

  auto refused = s->change([](Rooms& r) -> std::expected<int, std::string> {
    // Edits the copy before refusing; the later check for 1 rather than 99 shows that the copy was
    // dropped.
    r.seq = 99;
    return std::unexpected(std::string("unknown room: x"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown room: x");
  EXPECT_EQ(s->snapshot().value().seq, 1u);

  // A directory in the way makes the rename fail.
  fs::remove(p);
  // A file cannot be renamed over a directory, so the save gets as far as its last step and fails
  // there.
  fs::create_directories(p / "occupied");
  auto failed = add_room(*s, "r2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "rename " + p.string() + ": Is a directory (os error 21)");
  auto snap = s->snapshot().value();
  EXPECT_EQ(snap.seq, 1u);
  EXPECT_FALSE(snap.rooms.contains("r2"));
  // The one name left is the blocking directory: the failed save removed its temporary.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});

  // A failed save does not poison the lock. With the way clear the same store saves again, and seq
  // goes from 1 to 2 because the failed attempt did not count.
  fs::remove_all(p);
  ASSERT_TRUE(add_room(*s, "r2"));
  EXPECT_NE(slurp(p), before);
  EXPECT_EQ(s->snapshot().value().seq, 2u);
}

TEST(StateStore, AThrowingChangePoisonsTheLock) {
  qy::testing::TempDir tmp;
  auto s = open_rooms(tmp.path() / "state.json");
  ASSERT_TRUE(s);
  // The exception still reaches the caller; the lock is marked while the stack unwinds.
  EXPECT_THROW(s->change([](Rooms&) -> std::expected<void, std::string> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(s->poisoned());
  auto r = s->read([](const Rooms& x) { return x.seq; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "state lock poisoned");
  auto c = add_room(*s, "r1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "state lock poisoned");
  EXPECT_FALSE(fs::exists(tmp.path() / "state.json"));
}

TEST(StateStore, LoadingTable) {
  qy::testing::TempDir tmp;
  struct Case {
    std::string name;
    std::string content;  // "<dir>" makes a directory there
    std::string error;    // empty: opens; {p} stands for the path
    std::uint64_t seq = 0;
  };
  // Columns count from 1 and point at the last byte of the offending token: in {"seq": "x"} the
  // string fills columns 9 to 11, and in the duplicate case the second "seq" ends at column 16.
  // The "seq" case also shows that an unknown key is skipped.
  const std::vector<Case> cases = {
      {"blank", " \n\t ", "", 0},
      {"empty", "", "", 0},
      {"seq", "{\"seq\": 5, \"other\": [1]}", "", 5},
      {"dir", "<dir>", "read {p}: Is a directory (os error 21)"},
      {"bad", "{\"seq\": \"x\"}",
       "{p} is not valid state JSON: invalid type: string \"x\", expected u64 at line 1 column 11"},
      {"twice", "{\"seq\": 1, \"seq\": 2}", "{p} is not valid state JSON: duplicate field `seq` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    fs::path p = tmp.path() / c.name;
    if (c.content == "<dir>")
      fs::create_directory(p);
    else
      std::ofstream(p) << c.content;
    // Calls open directly, because open_rooms would record a test failure for the refusals
    // expected here.
    auto s = StateStore<Rooms>::open(
        p, [](std::string_view t) { return rooms_record().read(t); },
        [](const Rooms& r) { return rooms_record().write_pretty(r); });
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error();
      EXPECT_EQ((*s)->snapshot().value().seq, c.seq) << c.name;
    } else {
      std::string want = c.error;
      // Replaces the three characters of the first "{p}"; an error text without one would make
      // replace throw.
      want.replace(want.find("{p}"), 3, p.string());
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), want) << c.name;
    }
  }
  // No file at all: the empty state, and nothing is created by opening.
  EXPECT_TRUE(open_rooms(tmp.path() / "absent" / "state.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}

TEST(StateFile, CreateFailureNamesTheDirectory) {
  qy::testing::TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  // A regular file stands where a parent directory is needed, so creating "sub" below it must
  // fail.
  StateFile f(tmp.path() / "file" / "sub" / "state.json");
  auto r = f.save_text("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "create " + (tmp.path() / "file" / "sub").string() + ": Not a directory (os error 20)");
}

}  // namespace
