// A spool and two task roots for the attachment tests: eleven catalogue
// lines of which nine are searched, six tasks (one repeated in the second
// root), and the environment pointed at them.
#pragma once

#include <string>

#include "server/work/tests/fixture.hpp"
#include "tests/support/support.hpp"

namespace quillory::task_attachments::testing {

using surface::testing::put;

// Builds a throwaway directory tree and points the environment at it, so code that finds its
// directories through variables reads only these files. The constructor does all the work, and an
// instance must exist before anything that reads those variables is constructed. Members are
// destroyed in reverse order, so env goes before the directory it refers to.
struct AttachmentTree {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;

  const std::filesystem::path& root() const { return dir.path(); }
  std::filesystem::path spool() const { return root() / "spool"; }
  // Joined with a comma and a space, the form the status JSON reports, while JOLV_TASKS_DIR
  // separates the same two roots with a colon.
  std::string roots_text() const { return (root() / "tasks1").string() + ", " + (root() / "tasks2").string(); }

  AttachmentTree() {
    env.set("UUCP_SPOOL", spool().string());
    env.set("JOLV_TASKS_DIR", (root() / "tasks1").string() + ":" + (root() / "tasks2").string());
    env.set("PRIORITY_DIR", (root() / "prio").string());
    env.set("HOME", (root() / "home").string());
    env.unset("BASE_PATH");
    const auto t1 = root() / "tasks1", t2 = root() / "tasks2";
    // The priority and status lines supply the two chips that the page test looks for.
    put(t1 / "2025-01-15-fix-login/TASK.md", "# Task: Fix login\npriority: high\nstatus: open\n");
    put(t1 / "fix-login/TASK.md", "# Task: Undated\n");
    put(t1 / "short/TASK.md", "# Task: Too short to match\n");
    put(t1 / "_private-x/TASK.md", "# Task: Never matched\n");
    put(t1 / " spaced-slug /TASK.md", "# Task: Spaced\n");
    put(t2 / "fix-login/TASK.md", "# Task: Second copy\n");
    put(t2 / "other-task/TASK.md", "# Task: Other\n");

    const auto s = spool();
    put(s / "p01.txt", "body");
    put(s / "p02.txt", "see 2025-01-15-fix-login.");
    put(s / "p03.txt", "path tasks/2025-01-15-fix-login/TASK.md");
    put(s / "p04.txt", "tasks/2025-01-15-fix-login-more xtasks/fix-login tasks/short tasks/_private-x");
    put(s / "p05.txt", "(tasks/fix-login) and src/tasks/other-task");
    put(s / "p06.txt", "xtasks/fix-login then tasks/fix-login");
    // The slug starts after 16384 filler bytes and a space, so a search that stops at 16384 bytes
    // misses it. The title of p07 names a different task.
    put(s / "p07.txt", std::string(16384, 'A') + " tasks/fix-login");
    put(s / "p08.txt", "tasks/fix-login tasks/other-task tasks/spaced-slug");
    put(s / "p10.txt", "nothing");
    put(root() / "outside.txt", "tasks/fix-login");
    put(s / "bad.txt", "tasks/fix-login");
    // Good records surround blank lines, broken JSON, an empty id, a filename that climbs out of
    // the spool and a raw 0xff byte. The last line ends in CRLF, and p09 has no text file.
    put(s / "index.jsonl",
        std::string(R"({"id":"p01","title":"About tasks/fix-login","filename":"p01.txt","cid":"bafyone"})") + "\n" +
            R"({"id":"p02","title":null})" + "\n" +
            R"({"id":"p03","title":"x"})" + "\n" +
            R"({"id":"p04"})" + "\n" +
            R"({"id":"p05","title":"five","timestamp":7})" + "\n" +
            R"({"id":"p06"})" + "\n" +
            R"({"id":"p07","title":"tasks/other-task"})" + "\n" +
            R"({"id":"p08","title":"eight"})" + "\n" +
            "\n   \n{nope\n" + R"({"id":""})" + "\n" +
            R"({"id":"p09"})" + "\n" +
            R"({"id":"p12","filename":"../outside.txt"})" + "\n" +
            R"({"id":"bad/id"})" + "\n" +
            R"({"id":"p13","filename":"bad.txt","title":")" + "\xff" + R"("})" + "\n" +
            R"({"id":"p10","title":"tasks/other-task"})" + "\r\n");
  }
};

}  // namespace quillory::task_attachments::testing
