/*
 * Compares token lookups in a spool directory, which may be answered from a kept view, with a
 * listing made at the same moment. One test takes a single directory through a chain of creations,
 * renames, links and removals, some made by a forked child, and compares the two answers after
 * each step. The others swap the directory itself for another one, or overflow the kernel's
 * inotify queue. Each test drops the kept views first and works in its own spool inside a
 * temporary directory. The steps of the first test build on what earlier ones left behind, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/ipfs/spool_tokens.hpp"
#include "tests/support/support.hpp"

using namespace quillory::ipfs;
namespace fsys = std::filesystem;

namespace {

const std::string kTok = "f2pall7dybz7";
const std::string kTok2 = "abcdefghijkl";

// The stream is a temporary, so the file is created, written and closed by the end of the
// statement.
void touch(const fsys::path& p) { std::ofstream(p) << "x"; }

// Runs the change in a child process, as another program writing the spool would.
void in_child(const std::function<void()>& change) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: returning would run the rest of the test a second time,
  // and a plain exit would flush buffers and run handlers copied from the parent.
  if (pid == 0) {
    change();
    ::_exit(0);
  }
  // Waiting here makes the change complete before the caller compares answers.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The cached answer must equal a listing made now, for every token asked;
// an alias is known absent only when the directory lacks it.
void expect_same(const fsys::path& spool, const std::string& step) {
  // "b" is a whole piece of names such as "20250102_b_f2pall7dybz7.txt", so a short token with
  // real matches is compared too.
  for (const auto& t : {kTok, kTok2, std::string("b")})
    EXPECT_EQ(smallest_stem_with_token(spool, t), listed_stem_with_token(spool, t))
        << step << " / token " << t;
  // Each of these aliases changes during the steps: the 2000 one is created and later unlinked,
  // the 1996 one appears through a rename, and x.cid appears as a directory.
  for (const std::string& alias : {"2000_" + kTok + ".cid", "1996_" + kTok + ".cid", std::string("x.cid")}) {
    auto both = stem_with_token_and_alias(spool, kTok, alias);
    EXPECT_EQ(both.stem, listed_stem_with_token(spool, kTok)) << step << " / " << alias;
    std::error_code ec;
    // symlink_status does not follow links, so what counts is whether the name is taken, even by a
    // dangling link or a directory.
    EXPECT_EQ(both.alias_may_exist, fsys::exists(fsys::symlink_status(spool / alias, ec)))
        << step << " / alias " << alias;
  }
  // Names of another shape are never answered from the view.
  EXPECT_TRUE(stem_with_token_and_alias(spool, kTok, "x.txt").alias_may_exist) << step;
  // Ends in .cid like the accepted "x.cid", but the slash leads out of the spool, so it may not be
  // called absent.
  EXPECT_TRUE(stem_with_token_and_alias(spool, kTok, "../x.cid").alias_may_exist) << step;
}

struct SpoolTokens : ::testing::Test {
  qy::testing::TempDir dir{"quillory-spool-tokens"};
  fsys::path spool;
  void SetUp() override {
    // Views outlive a single lookup, so those left by an earlier test are dropped before this
    // spool exists.
    forget_spool_token_views();
    spool = dir.path() / "spool";
    fsys::create_directory(spool);
  }
  fsys::path at(const std::string& name) const { return spool / name; }
};

TEST_F(SpoolTokens, FollowsChangesLikeAListing) {
  // The underscore sets the token off as a piece of its own: "20250102_b" + t has the pieces
  // 20250102, b and the token.
  const std::string t = "_" + kTok;
  struct Step {
    std::string what;
    std::function<void(const SpoolTokens&)> change;
    std::optional<std::string> want;  // the answer for kTok
  } steps[] = {
      {"empty", [](auto&) {}, std::nullopt},
      {"create", [&](auto& s) { touch(s.at("20250102_b" + t + ".txt")); }, "20250102_b" + t},
      {"smaller wins", [&](auto& s) { touch(s.at("20250101_a" + t)); }, "20250101_a" + t},
      {"left-out extensions",
       [&](auto& s) {
         // "2000" sorts below "20250101" at the third character, so these stems would win if their
         // extensions counted.
         for (auto ext : {".cid", ".meta", ".tarquel", ".jsonl"}) touch(s.at("2000" + t + ext));
       },
       "20250101_a" + t},
      {"token only part of a piece", [&](auto& s) { touch(s.at("1999_x" + kTok + ".txt")); },
       "20250101_a" + t},
      {"directory", [&](auto& s) { fsys::create_directory(s.at("1998" + t)); }, "20250101_a" + t},
      {"symlink to a file counts",
       [&](auto& s) { fsys::create_symlink("20250101_a" + t, s.at("1997" + t)); }, "1997" + t},
      {"symlink left dangling",
       [&](auto& s) { fsys::remove(s.at("20250101_a" + t)); }, "20250102_b" + t},
      {"rename in a child",
       [&](auto& s) {
         auto from = s.at("20250102_b" + t + ".txt"), to = s.at("1996" + t + ".txt");
         in_child([&] { ::rename(from.c_str(), to.c_str()); });
       },
       "1996" + t},
      {"renamed to a left-out extension",
       [&](auto& s) { fsys::rename(s.at("1996" + t + ".txt"), s.at("1996" + t + ".cid")); }, std::nullopt},
      {"alias removed in a child, another made a directory",
       [&](auto& s) {
         // Neither name can be an answer, so the stem stays empty. What changes is
         // alias_may_exist: false for the unlinked name, true for x.cid.
         auto name = s.at("2000" + t + ".cid");
         in_child([&] { ::unlink(name.c_str()); });
         fsys::create_directory(s.at("x.cid"));
       },
       std::nullopt},
      {"extension after the first dot only", [&](auto& s) { touch(s.at("1995" + t + ".cid.txt")); },
       "1995" + t},
      {"file turned into a directory",
       [&](auto& s) {
         // The name stays while its kind changes, so a view that tracked names alone would still
         // answer 1995.
         auto name = s.at("1995" + t + ".cid.txt");
         in_child([&] {
           ::unlink(name.c_str());
           ::mkdir(name.c_str(), 0755);
         });
       },
       std::nullopt},
      {"middle piece, whole name, dot names",
       [&](auto& s) {
         // '.' sorts below 'c', so the dot name would win if it counted. The bare token starts
         // with 'f' and sorts after "c_".
         touch(s.at("c_" + kTok + "_d.txt"));
         touch(s.at(kTok));
         touch(s.at("." + kTok));
       },
       "c_" + kTok + "_d"},
      {"invalid UTF-8 taken lossily",
       [&](auto& s) { touch(s.at(std::string("\xff") + t + ".txt")); touch(s.at("a\xfe" "_" + kTok2)); },
       "c_" + kTok + "_d"},
      {"hard link", [&](auto& s) { fsys::create_hard_link(s.at(kTok), s.at("1994" + t)); }, "1994" + t},
      {"rename over an existing name",
       [&](auto& s) { fsys::rename(s.at("1994" + t), s.at("c_" + kTok + "_d.txt")); },
       "c_" + kTok + "_d"},
      {"another token", [&](auto& s) { touch(s.at("1993_" + kTok2 + "_b")); }, "c_" + kTok + "_d"},
      {"exchange a file and a directory",
       [&](auto& s) {
         // After the swap the 1991 name holds the file and the 1992 name the directory. The set of
         // names is unchanged, yet the answer moves from 1992 to 1991.
         touch(s.at("1992" + t + ".txt"));
         fsys::create_directory(s.at("1991" + t));
         ASSERT_EQ(::renameat2(AT_FDCWD, s.at("1992" + t + ".txt").c_str(), AT_FDCWD,
                               s.at("1991" + t).c_str(), RENAME_EXCHANGE), 0);
       },
       "1991" + t},
      {"moved out, then in again",
       [&](auto& s) {
         // "outside" lies beside the spool in the same temporary directory. The file returns under
         // another name, so 1991 must be forgotten and 1990 found.
         fsys::rename(s.at("1991" + t), s.dir.path() / "outside");
         fsys::rename(s.dir.path() / "outside", s.at("1990" + t + ".md"));
       },
       "1990" + t},
      {"everything removed", [](auto& s) {
         for (auto& e : fsys::directory_iterator(s.spool)) fsys::remove_all(e.path());
       }, std::nullopt},
  };
  for (auto& s : steps) {
    s.change(*this);
    // The listing is held against a fixed answer first, so a mistake shared by listing and view
    // cannot pass; expect_same then holds the view against the listing.
    EXPECT_EQ(listed_stem_with_token(spool, kTok), s.want) << s.what;
    expect_same(spool, s.what);
  }
}

TEST_F(SpoolTokens, DirectoryReplacedOrRepointed) {
  const std::string t = "_" + kTok;
  touch(at("old" + t));
  EXPECT_EQ(smallest_stem_with_token(spool, kTok), "old" + t);

  fsys::remove_all(spool);
  // A spool that is gone gives no answer rather than an error, and must not give the remembered
  // "old" stem.
  EXPECT_EQ(smallest_stem_with_token(spool, kTok), std::nullopt);
  fsys::create_directory(spool);
  touch(at("new" + t));
  EXPECT_EQ(smallest_stem_with_token(spool, kTok), "new" + t);

  // Moved aside and replaced: both paths answer for what they hold now.
  fsys::rename(spool, dir.path() / "aside");
  fsys::create_directory(spool);
  touch(at("newer" + t));
  EXPECT_EQ(smallest_stem_with_token(spool, kTok), "newer" + t);
  EXPECT_EQ(smallest_stem_with_token(dir.path() / "aside", kTok), "new" + t);

  // A link whose target changes, and more spools than views are kept.
  fsys::path link = dir.path() / "link";
  std::vector<fsys::path> spools;
  for (int i = 0; i < 7; ++i) {
    spools.push_back(dir.path() / ("s" + std::to_string(i)));
    fsys::create_directory(spools.back());
    touch(spools.back() / ("s" + std::to_string(i) + t));
  }
  // The second round returns to spools whose views may have been dropped during the first.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 7; ++i) {
      // Removes the link itself, not the directory it points to.
      fsys::remove(link);
      fsys::create_directory_symlink(spools[i], link);
      EXPECT_EQ(smallest_stem_with_token(link, kTok), "s" + std::to_string(i) + t) << i;
      EXPECT_EQ(smallest_stem_with_token(spools[i], kTok), "s" + std::to_string(i) + t) << i;
    }
  EXPECT_EQ(smallest_stem_with_token(dir.path() / "missing", kTok), std::nullopt);
  EXPECT_EQ(smallest_stem_with_token(at("new" + t), kTok), std::nullopt);  // not a directory
}

TEST_F(SpoolTokens, LostNoticesMeanAFreshListing) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 65536)
    GTEST_SKIP() << "notice queue limit unknown or too large to fill here";
  // This lookup comes before the flood so that a view can already be in place when notices start
  // to be lost.
  EXPECT_EQ(smallest_stem_with_token(spool, kTok), std::nullopt);
  // Fill the queue with names that carry no token, then add one that does:
  // its notice is lost.
  for (long i = 0; i <= limit; ++i) {
    // Names run from 0 to limit inclusive, one more than the queue holds, and no lookup runs in
    // between. The names differ, so the kernel cannot merge their notices.
    int fd = ::open(at("n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  touch(at("late_" + kTok + ".txt"));
  EXPECT_EQ(smallest_stem_with_token(spool, kTok), "late_" + kTok);
  fsys::remove(at("late_" + kTok + ".txt"));
  // Once recovered from the overflow, the view must follow ordinary changes again.
  EXPECT_EQ(smallest_stem_with_token(spool, kTok), std::nullopt);
}

}  // namespace
