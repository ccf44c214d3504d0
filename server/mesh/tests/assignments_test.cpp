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

Clock::time_point at(long long secs, long long nanos = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
}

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
  const fs::path p = dir.path() / "sub" / "dir" / "a.json";
  long long t = 1735787045;
  AssignmentStore store(p, [&] { return at(t++, 120000000); });
  const Registry reg = registry();

  struct Case {
    std::string name, kind, id;
    std::string error;  // "" when added
  };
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
  EXPECT_EQ(written,
            "[\n  {\n    \"port\": \"web\",\n    \"addr_kind\": \"port\",\n    \"kind\": \"task\",\n    \"id\": \"t1\",\n"
            "    \"note\": \"n1\",\n    \"created_at\": \"2025-01-02T03:04:05.120+00:00\",\n    \"source\": \"local\"\n  }\n]");
  // A duplicate gives the first back and leaves the file alone.
  auto again = store.add(reg, "web", "task", "t1", std::string("other"), std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(get(p), written);
  // " t1", "post" and an endpoint name are new ones.
  ASSERT_TRUE(store.add(reg, "web", "task", " t1", std::nullopt, std::nullopt));
  ASSERT_TRUE(store.add(reg, "web", "post", "t1", std::nullopt, std::nullopt));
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
  EXPECT_EQ(all.front().id, "t1");
  EXPECT_EQ(all.back().id, "new");
  EXPECT_TRUE(logs.contains("the 1 oldest were dropped"));
}

TEST(Assignments, TakeRemote) {
  const std::string good = R"({"port":"p","kind":"build","id":"i1","created_at":"c","source":"theirs"})";
  const std::string good2 = R"({"port":"p","kind":"task","id":"i2","created_at":"c"})";
  struct Case {
    std::string payload;
    std::optional<std::size_t> added;  // none: refused as a whole
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {R"({"assignments":[)" + good + R"(,{"port":"p"}],"relay":"r","tile":null})", 1, 1},
      {good, 1, 0},
      {R"({"assignments":[)" + good + "," + good + "]}", 1, 0},
      {R"({"assignments":[)" + good + "," + good2 + R"(],"assignments":[]})", 0, 0},
      {R"({"assignments":[[1,2]]})", 0, 1},
      {R"({"assignments":{"port":"p"}})", 0, 1},
      {"not json", std::nullopt, 0},
      {"", std::nullopt, 0},
      {std::string(200, '['), std::nullopt, 0},
      {"[1]", 0, 1},
  };
  for (const auto& c : cases) {
    std::vector<Assignment> list;
    qy::log::Capture logs;
    auto n = take_remote(c.payload, "p1", list);
    ASSERT_EQ(n.has_value(), c.added.has_value()) << c.payload.substr(0, 80);
    std::size_t warns = 0;
    for (const auto& l : logs.lines())
      if (l.find("ports: bad remote assignment from p1: ") != std::string::npos) ++warns;
    EXPECT_EQ(warns, c.warnings) << c.payload.substr(0, 80);
    if (!n) {
      EXPECT_EQ(n.error().substr(0, 9), "payload: ");
      continue;
    }
    EXPECT_EQ(*n, *c.added) << c.payload;
    EXPECT_EQ(list.size(), *n);
    for (const auto& a : list) EXPECT_EQ(a.source, "remote:p1");
  }
  // The same assignment from a second sender keeps the first's source.
  std::vector<Assignment> list;
  ASSERT_EQ(take_remote(good, "p1", list).value(), 1u);
  ASSERT_EQ(take_remote(good, "p2", list).value(), 0u);
  EXPECT_EQ(list[0].source, "remote:p1");
  EXPECT_EQ(list[0].kind, "build");
  // Only the first hundred items of one payload are read.
  std::string many = R"({"assignments":[)";
  for (int i = 0; i < 150; ++i)
    many += (i ? "," : "") + std::string(R"({"port":"p","kind":"task","id":"m)") + std::to_string(i) +
            R"(","created_at":"c"})";
  std::vector<Assignment> big;
  qy::log::Capture logs;
  EXPECT_EQ(take_remote(many + "]}", "p1", big).value(), 100u);
  EXPECT_TRUE(logs.contains("holds 150 assignments; only the first 100 are read"));
}

TEST(Assignments, RecordRemoteWritesOnlyWhenSomethingIsNew) {
  qy::testing::TempDir dir;
  const fs::path p = dir.path() / "a.json";
  AssignmentStore store(p);
  const std::string payload = R"({"assignments":[{"port":"p","kind":"task","id":"i1","created_at":"c"}]})";
  EXPECT_EQ(store.record_remote(payload, "A").value(), 1u);
  const auto stamp = fs::last_write_time(p);
  const std::string bytes = get(p);
  EXPECT_EQ(store.record_remote(payload, "A").value(), 0u);
  EXPECT_EQ(fs::last_write_time(p), stamp);
  EXPECT_EQ(get(p), bytes);
  EXPECT_FALSE(store.record_remote("{", "A"));
}

TEST(Assignments, Tags) {
  std::vector<Assignment> list = {{"web", "port", "task", "t<1&", std::nullopt, "c", std::nullopt},
                                  {"other", "port", "post", "x", std::nullopt, "c", std::nullopt},
                                  {"web", "port", "post", "p'2", std::nullopt, "c", std::nullopt}};
  EXPECT_EQ(assignment_tags(list, "web"),
            "<span class=\"tag\">task:t&lt;1&amp;</span> <span class=\"tag\">post:p'2</span>");
  EXPECT_EQ(assignment_tags(list, "none"), "<span class=\"muted\">-</span>");
  EXPECT_EQ(assignment_json(list[0]).dump(),
            R"({"addr_kind":"port","created_at":"c","id":"t<1&","kind":"task","note":null,"port":"web","source":null})");
}

}  // namespace
