/*
 * Pins down how a task's status is recorded twice: as marker lines such as ">status: open" in
 * TASK.md and as a JSON object in summary.json. The text builders are compared byte for byte
 * without touching the disk. claim_task and update_task_status then run on real folders below a
 * temporary root, and the files are read back afterwards. Failures come from an injected
 * FileWriter, from folder permissions or from a directory standing where a file should be, and the
 * checks look for the old bytes.
 */
#include "drovemark/task_status.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "drovemark/tests/support/trees.hpp"
#include "lib/text/text.hpp"
#include "tests/support/guard_cases.hpp"

namespace drovemark {
namespace {

using qy::testing::TempDir;
namespace fs = std::filesystem;

TEST(Markers, ClaimAndUpdateTexts) {
  struct Case {
    std::string what, before;
    std::string status;  // empty: a claim
    std::optional<Extra> extra;
    std::string after;
  };
  // Placement depends on what was there. With no status line to start from, both markers go to the
  // top, status first. An existing one (">Status:" and ">STATUS:" both count) leaves the pair
  // where it stood, with owner above status. Rewritten text ends its lines with a bare line feed,
  // even for CRLF input or a last line without one: "x" becomes "x\n".
  const Case cases[] = {
      {"missing file, claim", "", "", {}, ">status: claimed\n>owner: drovemark-manager\n"},
      {"title and >Status:", "# T\n>Status: open\nbody\n", "", {},
       "# T\n>owner: drovemark-manager\n>status: claimed\nbody\n"},
      {"claimed-by", ">claimed-by: ann\ntext\n", "", {}, ">status: claimed\n>owner: drovemark-manager\ntext\n"},
      {"CRLF lines", "a\r\n>STATUS: x\r\nb\r\n", "", {}, "a\n>owner: drovemark-manager\n>status: claimed\nb\n"},
      {"a space after > is no marker", "> status: open\n", "", {},
       ">status: claimed\n>owner: drovemark-manager\n> status: open\n"},
      {"release keeps the owner", ">status: claimed\n>owner: ann\nx", "open", {}, ">status: open\n>owner: ann\nx\n"},
      {"run end writes the exit code second", "body\n", "done", Extra{"exitcode", 0},
       ">status: done\n>exitcode: 0\nbody\n"},
      {"a later exit code keeps the first", ">status: done\n>exitcode: 0\nbody\n", "failed", Extra{"exitcode", 1},
       ">status: failed\n>exitcode: 0\nbody\n"},
      {"owner null", "x\n", "claimed", Extra{"owner", nullptr}, ">status: claimed\n>owner: None\nx\n"},
      {"key lines stack", ">status: done\n>exitcode: 0\n", "failed", Extra{"note", Json::array({1, "a"})},
       ">status: failed\n>note: [1,\"a\"]\n>exitcode: 0\n"},
  };
  for (const auto& c : cases) {
    // A claim runs claim_markers first and sets status and owner on its result, while an update
    // goes straight to status_markers; the release row passes no extra and keeps ann as owner.
    std::string got = c.status.empty() ? status_markers(claim_markers(c.before), "claimed", Extra{"owner", "drovemark-manager"})
                                       : status_markers(c.before, c.status, c.extra);
    EXPECT_EQ(got, c.after) << c.what;
  }
}

TEST(Markers, SummaryBytes) {
  // The two UTF-8 bytes of the accented letter must come out as an ASCII escape, the keys keep
  // this order rather than an alphabetical one, and no line feed follows the closing brace.
  EXPECT_EQ(summary_text("t\xc3\xa9", "claimed", "2026-01-01T00:00:00.000001+00:00", Extra{"owner", "drovemark-manager"}),
            "{\n  \"task\": \"t\\u00e9\",\n  \"status\": \"claimed\",\n  \"updated\": \"2026-01-01T00:00:00.000001+00:00\",\n"
            "  \"owner\": \"drovemark-manager\"\n}");
  // A null extra is JSON null here, whereas the marker line for a null owner reads None.
  EXPECT_EQ(summary_text("t", "failed", "U", Extra{"exitcode", nullptr}),
            "{\n  \"task\": \"t\",\n  \"status\": \"failed\",\n  \"updated\": \"U\",\n  \"exitcode\": null\n}");
  EXPECT_EQ(summary_text("t", "open", "U", std::nullopt), "{\n  \"task\": \"t\",\n  \"status\": \"open\",\n  \"updated\": \"U\"\n}");
}

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0 and the comparison fails instead of reading
  // garbage.
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Drops the file type bits: a regular file gives 0640 and not 0100640.
  return st.st_mode & 07777;
}

TEST(Claim, WritesBothFilesKeepingModesAndLinks) {
  TempDir dir;
  auto folder = testing::task_folder(dir.path(), "t", {{"TASK.md", "# T\nbody\n"}});
  ::chmod((folder / "TASK.md").c_str(), 0640);
  ASSERT_TRUE(claim_task(dir.path(), "t"));
  EXPECT_EQ(qy::testing::slurp(folder / "TASK.md"), ">status: claimed\n>owner: drovemark-manager\n# T\nbody\n");
  // The real writer renames a temporary over the old file, so the mode survives only if it is put
  // on the new one.
  EXPECT_EQ(mode_of(folder / "TASK.md"), 0640u);
  std::string summary = qy::testing::slurp(folder / "summary.json");
  // The timestamp differs from run to run, so the text is checked on both sides of it.
  EXPECT_TRUE(summary.starts_with("{\n  \"task\": \"t\",\n  \"status\": \"claimed\",\n  \"updated\": \"")) << summary;
  EXPECT_TRUE(summary.ends_with("+00:00\",\n  \"owner\": \"drovemark-manager\"\n}")) << summary;

  // A linked TASK.md is refused, by a claim and by an update, and nothing
  // is written: the file it points at could lie outside every task folder.
  auto shared = testing::task_folder(dir.path(), "shared", {{"TASK.md", "shared\n"}});
  auto linked = testing::task_folder(dir.path(), "linked");
  fs::create_symlink(shared / "TASK.md", linked / "TASK.md");
  const std::string refused = (linked / "TASK.md").string() + ": a symbolic link, not followed";
  EXPECT_EQ(update_task_status(dir.path(), "linked", "open").error(), refused);
  EXPECT_EQ(claim_task(dir.path(), "linked").error(), refused);
  EXPECT_TRUE(fs::is_symlink(linked / "TASK.md"));
  EXPECT_EQ(qy::testing::slurp(shared / "TASK.md"), "shared\n");
  // The refusal covers the summary too, both beside the link and beside its target.
  EXPECT_FALSE(fs::exists(linked / "summary.json"));
  EXPECT_FALSE(fs::exists(shared / "summary.json"));

  // A task folder that is itself a link to a directory keeps working.
  auto real = testing::task_folder(dir.path() / "elsewhere", "real", {{"TASK.md", "real\n"}});
  fs::create_directory_symlink(real, dir.path() / "via");
  ASSERT_TRUE(claim_task(dir.path(), "via"));
  EXPECT_EQ(qy::testing::slurp(real / "TASK.md"), ">status: claimed\n>owner: drovemark-manager\nreal\n");
  EXPECT_TRUE(fs::exists(real / "summary.json"));
}

TEST(Update, ATaskTextThatIsNotUtf8KeepsItsBytesAndTheSummaryIsWritten) {
  TempDir dir;
  auto folder = testing::task_folder(dir.path(), "t", {{"TASK.md", ">status: running\nkeep \xff\n"}});
  // Succeeds although the byte \xff keeps the markers from being written: the summary alone
  // carries the new status, so TASK.md still says running while summary.json says failed. A claim
  // on such a text fails instead, as the next Claim test checks.
  ASSERT_TRUE(update_task_status(dir.path(), "t", "failed", Extra{"exitcode", 1}));
  EXPECT_EQ(qy::testing::slurp(folder / "TASK.md"), ">status: running\nkeep \xff\n");
  const std::string summary = qy::testing::slurp(folder / "summary.json");
  EXPECT_TRUE(summary.starts_with("{\n  \"task\": \"t\",\n  \"status\": \"failed\",\n")) << summary;
  EXPECT_TRUE(summary.ends_with("\n  \"exitcode\": 1\n}")) << summary;
}

TEST(Update, GuardRowsAsTaskNamesTouchNothing) {
  TempDir dir;
  auto folder = testing::task_folder(dir.path(), "t", {{"TASK.md", "t\n"}});
  for (const auto& row : qy::testing::refused_paths_and_names()) {
    // The task folder itself serves as the root, so a row that climbed one level would still land
    // inside the temporary directory and show up in the count below.
    EXPECT_EQ(update_task_status(folder, row, "open").error(), "invalid task name: " + qy::text::debug_quoted(row));
    EXPECT_FALSE(claim_task(folder, row)) << row;
  }
  // Two entries are expected, the folder t and its TASK.md; a stray summary.json or a new folder
  // would raise the count.
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) entries += (void(e), 1);
  EXPECT_EQ(entries, 2u);
}

TEST(Claim, FailuresLeaveTheOldBytes) {
  TempDir dir;
  auto folder = testing::task_folder(dir.path(), "t", {{"TASK.md", "old\n"}, {"summary.json", "{\"status\": \"x\"}"}});
  ::chmod((folder / "TASK.md").c_str(), 0600);
  int calls = 0;
  // Takes the place of the real writer, so a full disk can be played without one; the counter
  // tells how far the claim got.
  FileWriter failing = [&](const fs::path&, std::string_view, mode_t) -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected("No space left on device (os error 28)");
  };
  auto r = claim_task(dir.path(), "t", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  // One call means the claim stops at the first failed write and does not go on to the other file.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(qy::testing::slurp(folder / "TASK.md"), "old\n");
  EXPECT_EQ(mode_of(folder / "TASK.md"), 0600u);
  EXPECT_EQ(qy::testing::slurp(folder / "summary.json"), "{\"status\": \"x\"}");

  // The real writer in a folder it cannot write to (not for root, which may).
  if (::geteuid() != 0) {
    ::chmod(folder.c_str(), 0500);
    // Mode 0500 forbids new entries in the folder, so no temporary can be made there even though
    // TASK.md itself is writable by its owner. The mode is put back at once, since later steps
    // write here again.
    EXPECT_FALSE(update_task_status(dir.path(), "t", "open"));
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(qy::testing::slurp(folder / "TASK.md"), "old\n");
  }

  // The real writer failing at its rename (a folder where summary.json
  // should be): the error comes back and no temporary is left behind.
  auto odd = testing::task_folder(dir.path(), "odd", {{"TASK.md", "x\n"}, {"summary.json/keep", "k"}});
  // The file keep makes summary.json a non-empty directory, which renaming a regular file over it
  // cannot replace.
  auto odd_result = update_task_status(dir.path(), "odd", "open");
  EXPECT_FALSE(odd_result);
  EXPECT_EQ(qy::testing::slurp(odd / "summary.json" / "keep"), "k");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(odd)) entries += (void(e), 1);
  // TASK.md and the summary.json directory; a leftover temporary would make three.
  EXPECT_EQ(entries, 2u);

  // A TASK.md that is not text is never replaced.
  qy::testing::put(folder / "TASK.md", "keep \xff\n");
  EXPECT_FALSE(claim_task(dir.path(), "t"));
  EXPECT_EQ(qy::testing::slurp(folder / "TASK.md"), "keep \xff\n");

  // No folder: an error, nothing created.
  EXPECT_FALSE(claim_task(dir.path(), "missing"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  // Refused names touch nothing.
  qy::testing::put(dir.path() / "TASK.md", "above\n");
  // With t as the root, ".." leads to the folder holding the TASK.md just written, and an empty
  // name would mean the root itself.
  for (const char* name : {"..", "t/..", "a/b", ""}) {
    auto refused = update_task_status(dir.path() / "t", name, "open");
    EXPECT_FALSE(refused) << name;
  }
  EXPECT_EQ(qy::testing::slurp(dir.path() / "TASK.md"), "above\n");
}

}  // namespace
}  // namespace drovemark
