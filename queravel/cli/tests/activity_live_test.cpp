/*
 * Runs the built program's activity verb against a copy of a fixture tree and compares the files
 * it writes with stored goldens. The activity helper starts the program with a small fixed
 * environment and hands back its status and both outputs. Since the program uses the real clock,
 * the goldens are adjusted to the time found in the written document before they are compared.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/support.hpp"

namespace queravel {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = QUERAVEL_ACTIVITY_FIXTURES;

// An unreadable file turns into a marker text, so a comparison with a golden fails and shows why.
std::string read(const fs::path& p) { return qy::fs::read_file(p).value_or("(unreadable)"); }

struct Ran {
  int code;
  std::string out, err;
};

// Home, root and program search path all lie inside the temporary tree, which keeps the host's own
// settings and tools out of the result.
Ran activity(const fs::path& root, const std::string& spool, std::vector<std::string> args) {
  args.insert(args.begin(), "activity");
  qy::proc::Command cmd(QUERAVEL_PROGRAM, std::move(args));
  cmd.env = qy::proc::Environment::only({{"QUERAVEL_ROOT", root.string()},
                                         {"UUCP_SPOOL", spool},
                                         {"HOME", (root / "home").string()},
                                         {"PATH", (root / "bin").string()}});
  qy::proc::RunOptions ro;
  ro.timeout = std::chrono::seconds(20);
  auto r = qy::proc::run(cmd, ro);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns Ran; the
  // explicit return after this check takes its place.
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {-1, "", ""};
  // A run that ended without an exit code is reported as -1, which no test takes for success.
  return {r->status.code.value_or(-1), r->out.bytes, r->err.bytes};
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool iso_stamp(const std::string& s) {
  // The length is tested first so that the fixed indexes below stay in range. Only the shape is
  // checked, as in 2026-11-24T12:34:56Z; a month of 99 would pass.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != 'Z')
    return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

TEST(ActivityLive, TheProgramWritesTheGoldens) {
  qy::testing::TempDir root;
  // The program writes below its root, so it works on a copy and the fixtures stay unchanged.
  fs::copy(kFixtures / "root", root.path(), fs::copy_options::recursive);
  const Ran r = activity(root.path(), (kFixtures / "spool").string(), {"--threads", "4", "--date", "2026-11-24"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto doc_path = root.path() / "data/repo-watch/activity-2026-11-24.json";
  const auto report = root.path() / "tasks/2026-11-24-repo-activity-trace/ACTIVITY.md";
  EXPECT_EQ(r.err, "scanning the spool for github refs \u2026\nsnapshot: " + doc_path.string() +
                       "\nreport: " + report.string() + "\n");

  // The clock is the real one: the golden's fixed time is swapped for the
  // run's own (the fixture's push times put no listing near a bucket edge).
  const std::string doc = read(doc_path);
  auto parsed = qy::json::parse(doc);
  ASSERT_TRUE(parsed) << doc;
  const std::string at = (*parsed)["at"].get<std::string>();
  // This has to stop the test, because the substr calls below rely on the 20-character layout.
  ASSERT_TRUE(iso_stamp(at)) << at;
  std::string want_doc = read(kFixtures / "activity-2026-11-24.json");
  replace_all(want_doc, "2026-11-24T12:34:56Z", at);
  EXPECT_EQ(doc, want_doc);
  std::string want_md = read(kFixtures / "ACTIVITY.md");
  // The report shows the same time in another form: characters 0 to 9 are the date and 11 to 15
  // the hour and minute, so 2026-11-24T12:34:56Z gives "2026-11-24 12:34".
  replace_all(want_md, "Measured 2026-11-24 12:34 UTC", "Measured " + at.substr(0, 10) + " " + at.substr(11, 5) + " UTC");
  EXPECT_EQ(read(report), want_md);
  EXPECT_TRUE(r.out.starts_with("{\n  \"activity\": {\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\"snapshot\": \"" + doc_path.string() + "\"\n}\n")) << r.out;
}

TEST(ActivityLive, ABlankSpoolSettingReadsTheFixedSpool) {
  qy::testing::TempDir root;
  fs::copy(kFixtures / "root", root.path(), fs::copy_options::recursive);
  // The fixed spool does not exist on a test host: nothing is scanned.
  const Ran r = activity(root.path(), "  ", {"--date", "2026-11-24"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = qy::json::parse(read(root.path() / "data/repo-watch/activity-2026-11-24.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["pastes_scanned"], 0);
}

}  // namespace
}  // namespace queravel
