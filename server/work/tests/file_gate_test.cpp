// The file gate: what it serves and how it refuses.
#include <gtest/gtest.h>

#include "server/work/file_gate.hpp"
#include "server/work/tests/fixture.hpp"
#include "tests/support/support.hpp"

namespace quillory::surface {
namespace {

using testing::put;
namespace fs = std::filesystem;

// Checks that files are served only from the task and capture roots, and that each refusal has its
// exact message. The first test derives the roots from HOME, then tries allowed files, symlinks in
// both directions, size limits and paths that escape. The second gives a Gate its root directly
// and hands it a pipe.
TEST(FileGate, ServesAndRefuses) {
  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  // Made canonical first, because the gate reports resolved paths and the expected strings are
  // built from this one.
  const fs::path home = fs::canonical(tmp.path()) / "home";
  env.set("HOME", home.string());
  env.unset("JOLV_TASKS_DIR");
  env.unset("JOLV_CAPTURE_DIR");
  const fs::path tasks = home / "velbrook/tasks";
  const fs::path caps = home / "projects/tmux/logs";
  put(tasks / "fix/TASK.md", "# Task: fix\n");
  put(home / "secret.txt", "no");
  put(tasks / "big.txt", std::string(3000000, 'a'));
  // Exactly 2 * 1024 * 1024 bytes, the largest size still served.
  put(tasks / "exact.txt", std::string(2097152, 'b'));
  // The literal is split because \xffb would be read as one hex escape.
  put(tasks / "bad.txt", "a\xff" "b");
  // One link leads out of the task root and must be refused; the next leads into it and must be
  // served.
  fs::create_symlink(home / "secret.txt", tasks / "out.txt");
  fs::create_symlink(tasks / "fix/TASK.md", home / "in.md");
  const std::string roots = tasks.string() + ", " + caps.string();

  auto ok = read_allowed("~/velbrook/tasks/fix/TASK.md", kFileLimit);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->path, (tasks / "fix/TASK.md").string());
  EXPECT_EQ(ok->text, "# Task: fix\n");
  auto via_link = read_allowed((home / "in.md").string(), kFileLimit);
  ASSERT_TRUE(via_link) << via_link.error();
  // The result names the link's target, not the path that was asked for.
  EXPECT_EQ(via_link->path, (tasks / "fix/TASK.md").string());
  EXPECT_EQ(read_allowed((tasks / "exact.txt").string(), kFileLimit)->text.size(), 2097152u);
  // The invalid byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(read_allowed((tasks / "bad.txt").string(), kFileLimit)->text, "a\xef\xbf\xbd" "b");

  // Messages name the resolved path: from velbrook/tasks, ../../secret.txt climbs two levels to
  // the home directory.
  struct Case {
    std::string path, want;
  } refusals[] = {
      {"/etc/hostname", "/etc/hostname is outside the task and capture directories (" + roots + ")"},
      {(tasks / "../../secret.txt").string(),
       (home / "secret.txt").string() + " is outside the task and capture directories (" + roots + ")"},
      {(tasks / "out.txt").string(),
       (home / "secret.txt").string() + " is outside the task and capture directories (" + roots + ")"},
      {(tasks / "nope.txt").string(), (tasks / "nope.txt").string() + ": No such file or directory (os error 2)"},
      {(tasks / "fix").string(), (tasks / "fix").string() + " is a directory"},
      {(tasks / "big.txt").string(), (tasks / "big.txt").string() + " is 3000000 bytes, over the 2097152 byte limit"},
  };
  for (const auto& c : refusals) {
    auto r = read_allowed(c.path, kFileLimit);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.want);
  }
  // The task root missing does not stop the capture directory.
  fs::remove_all(tasks);
  // The capture root is created only here, yet the refusals above already list it.
  put(caps / "capture-1/capture.txt", "log\n");
  auto cap = read_allowed((caps / "capture-1/capture.txt").string(), kFileLimit);
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(cap->text, "log\n");
}

TEST(FileGate, FifoIsRefusedWithoutWaiting) {
  qy::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const Gate gate({root});
  auto r = gate.read(root / "pipe", kFileLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (root / "pipe").string() + " is not a regular file");
}

}  // namespace
}  // namespace quillory::surface
