/*
 * Checks, on real files in a temporary directory, that the write, append and open helpers refuse a
 * symbolic link as the file, and that folders below a base are made without passing through one.
 * The table-driven tests run rows whose expected error is empty for success, then look at the link
 * targets to prove nothing was written or created through them. Rows share one directory and run
 * in order, so a later row can rely on what an earlier one made. A separate test forks a child to
 * force a short write.
 */
#include "lib/fs/nofollow.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace stdfs = std::filesystem;
using qy::fs::append_file_nofollow;
using qy::fs::open_write_nofollow;
using qy::fs::write_file_nofollow;
using qy::fs::WriteMode;

namespace {

// A file that cannot be opened also reads as empty text, so comparing with "" would not tell a
// missing file from an empty one; the tests compare with non-empty text.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NoFollow, WriteRefusesALinkAsTheFile) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable string, and
  // dir may be taken from it only after the call.
  std::string tmpl = (stdfs::temp_directory_path() / "qynofollow.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const stdfs::path dir = tmpl;
  stdfs::create_directories(dir / "real");
  // The unnamed stream dies at the end of the statement, which flushes and closes the file before
  // the helpers touch it.
  std::ofstream(dir / "outside") << "keep";
  // Longer than the "new" written over it: without truncation the file would read "newonger old
  // text" and the comparison below would fail.
  std::ofstream(dir / "real/old") << "a longer old text";
  stdfs::create_symlink(dir / "outside", dir / "real/link");
  // Its target does not exist, so a creating open that followed the link would make "nowhere"; the
  // check after the loop looks for that.
  stdfs::create_symlink(dir / "nowhere", dir / "real/dangling");
  stdfs::create_directory_symlink(dir / "real", dir / "linked");
  ASSERT_EQ(::mkfifo((dir / "real/fifo").c_str(), 0600), 0);
  // The rows under "linked" reach the same folder as those under "real". This separates a link in
  // the folder part, refused only with folder_too, from a link as the last name, refused either
  // way.
  struct {
    stdfs::path path;
    bool folder_too;
    std::string error;  // empty: written
  } cases[] = {
      {dir / "real/new", false, ""},
      {dir / "real/old", false, ""},
      {dir / "linked/via", false, ""},  // a folder that is a link is followed unless asked
      {dir / "real/link", false, "a symbolic link, not followed"},
      {dir / "real/dangling", false, "a symbolic link, not followed"},
      {dir / "linked/link", false, "a symbolic link, not followed"},
      {dir / "linked/new2", true, "a symbolic link, not followed"},
      {dir / "real/new3", true, ""},
      {dir / "real/fifo", false, "No such device or address (os error 6)"},  // no reader: not waited on
      {dir / "real", false, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto w = write_file_nofollow(c.path, "new", {.mode = 0600, .folder_too = c.folder_too});
    // Success is turned into an empty string, so one comparison covers both an unexpected error
    // and an unexpected success.
    EXPECT_EQ(w ? std::string() : w.error(), c.error) << c.path;
    if (c.error.empty()) {
      EXPECT_EQ(slurp(c.path), "new") << c.path;
    }
  }
  EXPECT_EQ(slurp(dir / "outside"), "keep");
  EXPECT_FALSE(stdfs::exists(dir / "nowhere"));
  // linked/new2 would have landed here had the folder link been followed despite folder_too.
  EXPECT_FALSE(stdfs::exists(dir / "real/new2"));
  stdfs::remove_all(dir);
}

// Appends refuse what writes refuse, keep what the file held, and the open
// form hands out a descriptor that appends or truncates as asked.
TEST(NoFollow, AShortAppendLeavesNoCutLine) {
  // A file-size limit three bytes past the file's end cuts the append; it
  // is run in a child, whose limit ends with it.
  std::string tmpl = (stdfs::temp_directory_path() / "qynofollow.XXXXXX").string();
  // A directory of its own keeps this log apart from the other tests, which use the same template.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const stdfs::path log = stdfs::path(tmpl) / "log";
  {
    std::ofstream(log) << "one\n";
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ ends the process; ignored, a write past the limit returns to
    // the caller, and the helper can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    // "one\n" takes 4 bytes and "three\n" needs 6 more, 10 in all. With the limit at 7 only "thr"
    // fits, so the write comes back short instead of failing outright.
    rlimit lim{7, 7};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The child reports through its exit status, 0 for the expected error. _exit skips the exit
    // handlers and stream flushing inherited from the parent, so the test runner does not finish
    // twice.
    auto a = append_file_nofollow(log, "three\n", {.mode = 0600});
    ::_exit(!a && a.error() == "short write" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal has to
  // stop the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut append was not reported as a short write";
  // The "thr" that did get written must be gone again, or the next append would give
  // "one\nthrtwo\n".
  EXPECT_EQ(slurp(log), "one\n");
  ASSERT_TRUE(append_file_nofollow(log, "two\n", {.mode = 0600}));
  EXPECT_EQ(slurp(log), "one\ntwo\n");
  stdfs::remove_all(tmpl);
}

TEST(NoFollow, AppendAndOpenRefuseALinkAsTheFile) {
  std::string tmpl = (stdfs::temp_directory_path() / "qynofollow.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const stdfs::path dir = tmpl;
  std::ofstream(dir / "outside") << "keep";
  std::ofstream(dir / "log") << "one\n";
  stdfs::create_symlink(dir / "outside", dir / "link");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The field after is compared only in rows that succeed; for the refused ones it stays empty and
  // unread.
  struct {
    const char* name;
    std::string error;  // empty: appended
    std::string after;
  } cases[] = {
      {"log", "", "one\ntwo\n"},
      {"new", "", "two\n"},
      {"link", "a symbolic link, not followed", ""},
      {"dangling", "a symbolic link, not followed", ""},
      {"fifo", "No such device or address (os error 6)", ""},
  };
  for (const auto& c : cases) {
    auto a = append_file_nofollow(dir / c.name, "two\n", {.mode = 0600});
    EXPECT_EQ(a ? std::string() : a.error(), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(slurp(dir / c.name), c.after) << c.name;
    }
    // Runs after the append, so "new" exists by now. Opening for append and closing without a
    // write must leave the content alone, which the "log" check further down depends on.
    auto o = open_write_nofollow(dir / c.name, WriteMode::append);
    EXPECT_EQ(o ? std::string() : o.error(), c.error) << c.name;
    // A successful open hands the descriptor to the caller, who has to close it.
    if (o) ::close(*o);
  }
  EXPECT_EQ(slurp(dir / "outside"), "keep");
  EXPECT_FALSE(stdfs::exists(dir / "nowhere"));

  // The log holds "one\ntwo\n" at this point, so reading back just "x" proves that the old content
  // was cut.
  auto t = open_write_nofollow(dir / "log", WriteMode::truncate);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(::write(*t, "x", 1), 1);
  ::close(*t);
  EXPECT_EQ(slurp(dir / "log"), "x");
  auto a = open_write_nofollow(dir / "log", WriteMode::append);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(::write(*a, "y", 1), 1);
  ::close(*a);
  EXPECT_EQ(slurp(dir / "log"), "xy");

  // An output named by the operator may be a device; a link is still not.
  auto dev = open_write_nofollow("/dev/null", WriteMode::truncate, {.other_kinds = true});
  ASSERT_TRUE(dev) << dev.error();
  ::close(*dev);
  // Truncation makes a followed link visible: "outside" would be emptied and no longer read
  // "keep".
  auto link = open_write_nofollow(dir / "link", WriteMode::truncate, {.other_kinds = true});
  EXPECT_EQ(link ? std::string() : link.error(), "a symbolic link, not followed");
  EXPECT_EQ(slurp(dir / "outside"), "keep");
  stdfs::remove_all(dir);
}

}  // namespace

namespace {

// Folders below a base are made and opened without following a link at
// any step; the base itself is followed.
TEST(NoFollow, FoldersBelowABase) {
  std::string tmpl = (stdfs::temp_directory_path() / "qynofollow.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const stdfs::path dir = tmpl;
  stdfs::create_directories(dir / "base/old");
  stdfs::create_directories(dir / "outside");
  // One link sits directly below the base and the other a level deeper, so that both the first and
  // a later step of the walk are tried. Both lead to "outside", which must stay empty.
  stdfs::create_directory_symlink(dir / "outside", dir / "base/s2");
  stdfs::create_directory_symlink(dir / "outside", dir / "base/old/in");
  stdfs::create_directory_symlink(dir / "base", dir / "linked-base");
  std::ofstream(dir / "base/file") << "x";
  // Order matters: the first row makes a/b/c, the second finds it there, and the third fails
  // because fresh demands a new folder. The a/b/d row shows that fresh concerns the last name
  // only, since a/b already exists.
  struct {
    stdfs::path base, below;
    qy::fs::FolderOptions opts;
    std::string error;  // empty: opened
  } cases[] = {
      {dir / "base", "a/b/c", {.mode = 0700}, ""},
      {dir / "base", "a/b/c", {.mode = 0700}, ""},  // there already
      {dir / "base", "a/b/c", {.mode = 0700, .fresh = true}, (dir / "base/a/b/c").string() + ": File exists (os error 17)"},
      {dir / "base", "a/b/d", {.mode = 0700, .fresh = true}, ""},
      {dir / "linked-base", "a/e", {}, ""},
      {dir / "base", "s2/run", {}, (dir / "base/s2").string() + ": a symbolic link, not followed"},
      {dir / "base", "old/in/run", {}, (dir / "base/old/in").string() + ": a symbolic link, not followed"},
      {dir / "base", "s2", {.make = false}, (dir / "base/s2").string() + ": a symbolic link, not followed"},
      {dir / "base", "file/x", {}, (dir / "base/file").string() + ": Not a directory (os error 20)"},
      {dir / "base", "missing", {.make = false}, (dir / "base/missing").string() + ": No such file or directory (os error 2)"},
      {dir / "base", "a/../b", {}, "a/../b: not a relative folder name"},
      {dir / "base", "/abs", {}, "/abs: not a relative folder name"},
  };
  for (const auto& c : cases) {
    auto fd = qy::fs::open_folders_below(c.base, c.below, c.opts);
    EXPECT_EQ(fd ? std::string() : fd.error(), c.error) << c.below;
    if (fd) ::close(*fd);
  }
  EXPECT_TRUE(stdfs::is_empty(dir / "outside"));
  // a/b was made on the way to a/b/c, so this shows that the mode applies to the folders in
  // between too, not just to the last one.
  EXPECT_EQ(stdfs::status(dir / "base/a/b").permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  // Folder "a" is left over from the rows above; with make off, the call can only open it.
  auto fd = qy::fs::open_folders_below(dir / "base", "a", {.make = false});
  ASSERT_TRUE(fd) << fd.error();
  stdfs::create_symlink(dir / "outside/log", dir / "base/a/link");
  // The name is looked up below the open descriptor, not the working directory. The first call
  // creates the log and the second adds to it.
  EXPECT_TRUE(qy::fs::append_file_at(*fd, "log", "one\n", 0600));
  EXPECT_TRUE(qy::fs::append_file_at(*fd, "log", "two\n", 0600));
  EXPECT_EQ(slurp(dir / "base/a/log"), "one\ntwo\n");
  auto refused = qy::fs::append_file_at(*fd, "link", "x");
  EXPECT_EQ(refused ? std::string() : refused.error(), "a symbolic link, not followed");
  // "b" is a folder made by the rows above. Only the failure is checked here, not its text.
  auto folder = qy::fs::append_file_at(*fd, "b", "x");
  EXPECT_FALSE(folder);
  ::close(*fd);
  EXPECT_TRUE(stdfs::is_empty(dir / "outside"));
  stdfs::remove_all(dir);
}

}  // namespace
