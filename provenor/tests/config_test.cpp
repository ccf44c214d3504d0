#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provenor/config.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

namespace qy::provenor {
namespace {

using Vars = std::map<std::string, std::string>;

EnvLookup env_of(Vars vars) {
  // The map is captured by value, so the lookup stays valid after env_of has returned and its
  // parameter is gone. A name absent from the map gives nullopt, which is different from a name
  // set to an empty string.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProvenorOptions, ScanTakesTheNextArgumentAsValue) {
  // An option takes whatever follows it, even another option: --bind takes "--port", which leaves
  // 9000 as a stray word that the table drops along with -x and word. The equals sign is not
  // split, so "--port=1" becomes the name port=1, and "--" is an option with an empty name. The
  // final --last has nothing after it and gets an empty value.
  auto t = scan_options({"--bind", "--port", "9000", "-x", "word", "--port=1", "swallowed", "--", "v", "--last"});
  OptionTable expected{{"bind", {"--port"}}, {"port=1", {"swallowed"}}, {"", {"v"}}, {"last", {""}}};
  EXPECT_EQ(t, expected);
}

TEST(ProvenorOptions, Defaults) {
  // With TMPDIR unset the work folder falls back to /tmp; the next case sets it and expects the
  // same folder name below the given path.
  EXPECT_EQ(settle({}, env_of({}))->work, std::filesystem::path("/tmp/dazu-provenor"));
  auto s = settle({}, env_of({{"TMPDIR", "/var/tmp/x"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->bind, "127.0.0.1");
  EXPECT_EQ(s->port, 8873);
  EXPECT_EQ(s->lean, "lean");
  EXPECT_TRUE(s->lean_path.empty());
  EXPECT_EQ(s->work, std::filesystem::path("/var/tmp/x/dazu-provenor"));
  EXPECT_EQ(s->timeout, 120u);
  // Both ends belong to the range, so the default spans 65536 ids: 1879113727 - 1879048192 + 1.
  EXPECT_EQ(s->build_ids, (std::pair<uid_t, uid_t>{1879048192u, 1879113727u}));
  // The option counts MiB while the field holds bytes, hence the shift by 20: the default 2048
  // becomes 2147483648, and the 64 given further down becomes 67108864.
  EXPECT_EQ(s->max_disk, 2048ull << 20);
  EXPECT_EQ(s->max_open_files, 4096u);
  // The variable asks for 9 and the argument for 64; the argument wins.
  auto set = settle({"--max-disk", "64", "--max-open-files", "16"}, env_of({{"PROVENOR_MAX_DISK", "9"}}));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->max_disk, 64ull << 20);
  EXPECT_EQ(set->max_open_files, 16u);
  EXPECT_EQ(settle({}, env_of({{"PROVENOR_MAX_OPEN_FILES", "100"}}))->max_open_files, 100u);
}

TEST(ProvenorOptions, BuildIds) {
  auto s = settle({"--build-ids", "100000-100007"}, env_of({{"PROVENOR_BUILD_IDS", "5-9"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->build_ids, (std::pair<uid_t, uid_t>{100000, 100007}));
  // 4294967294 is the highest id accepted. One more is 4294967295, the value of uid_t -1, which
  // chown reads as "leave the owner alone" and so cannot name a user.
  s = settle({}, env_of({{"PROVENOR_BUILD_IDS", "1-4294967294"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->build_ids, (std::pair<uid_t, uid_t>{1, 4294967294u}));
  // The refused value is appended unchanged, so the empty string in the list below leaves the
  // message ending in a colon and a space.
  const std::string refused = "--build-ids is not a range FIRST-LAST of at least two user ids above 0: ";
  // Root's id, one id for two permits, the invalid id, not a range.
  for (std::string bad : {"0-10", "7-7", "9-8", "1-4294967295", "5", "5-", "-5", "a-b", "5 - 9", ""}) {
    auto r = settle({"--build-ids", bad}, env_of({}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), refused + bad);
  }
  // The setting of the single user every run once had is refused, not ignored.
  for (auto r : {settle({"--build-user", "nobody"}, env_of({})), settle({}, env_of({{"PROVENOR_BUILD_USER", "x"}}))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "--build-user is gone: each run takes a user id of its own from --build-ids");
  }
}

TEST(ProvenorOptions, SettledValues) {
  struct Case {
    std::vector<std::string> args;
    Vars vars;
    std::string bind;
    int port;
    std::uint64_t timeout;
  };
  // The rows fix the order of precedence: the last of a repeated option wins (9001 over 9000),
  // then an argument beats its variable (9000 over 7000), then the default applies. A leading plus
  // is accepted in numbers. A timeout of 0 is kept as 0 and not replaced by 120, and the largest
  // 64-bit value still fits.
  const std::vector<Case> cases = {
      {{"--port", "9000", "--port", "9001"}, {}, "127.0.0.1", 9001, 120},
      {{"--port", "9000"}, {{"PROVENOR_PORT", "7000"}}, "127.0.0.1", 9000, 120},
      {{}, {{"PROVENOR_PORT", "7000"}}, "127.0.0.1", 7000, 120},
      {{"--port", "+80"}, {}, "127.0.0.1", 80, 120},
      {{"--bind", "--port"}, {}, "--port", 8873, 120},
      {{"--timeout", "0"}, {}, "127.0.0.1", 8873, 0},
      {{"--timeout", "18446744073709551615"}, {}, "127.0.0.1", 8873, 18446744073709551615ull},
      {{}, {{"PROVENOR_BIND", "localhost"}, {"PROVENOR_TIMEOUT", "+5"}}, "localhost", 8873, 5},
      // A variable that is not UTF-8 counts as unset.
      {{}, {{"PROVENOR_PORT", "\xff"}}, "127.0.0.1", 8873, 120},
  };
  for (const auto& c : cases) {
    auto s = settle(c.args, env_of(c.vars));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->bind, c.bind);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->timeout, c.timeout);
  }
}

TEST(ProvenorOptions, Refusals) {
  struct Case {
    std::vector<std::string> args;
    Vars vars;
    std::string message;
  };
  // The limits are tested one step outside: 65536 for a port, 2^64 for the timeout, 15 and 2^32
  // for open files. Numbers must use up the whole text, so "80 ", "0x50" and "2s" fail. An empty
  // PROVENOR_TIMEOUT counts as set and is refused, and a bad variable is reported under its
  // option's name. Unlike scan_options, settle rejects stray words: once --bind has taken
  // "--port", 9000 is unexpected.
  const std::vector<Case> cases = {
      {{"--port"}, {}, "--port is not a port number: "},
      {{"--port", "65536"}, {}, "--port is not a port number: 65536"},
      {{"--port", "-1"}, {}, "--port is not a port number: -1"},
      {{"--port", "80 "}, {}, "--port is not a port number: 80 "},
      {{"--port", "0x50"}, {}, "--port is not a port number: 0x50"},
      {{"--port", "+"}, {}, "--port is not a port number: +"},
      {{}, {{"PROVENOR_TIMEOUT", ""}}, "--timeout is not a number of seconds: "},
      {{"--timeout", "18446744073709551616"}, {}, "--timeout is not a number of seconds: 18446744073709551616"},
      {{"--timeout", "2s"}, {}, "--timeout is not a number of seconds: 2s"},
      {{"--lean", "lean", "serve"}, {}, "unexpected argument serve"},
      {{"--port", "1", "--prot", "2"}, {}, "unknown option --prot"},
      {{"--bind", "--port", "9000"}, {}, "unexpected argument 9000"},
      {{"--max-disk", "0"}, {}, "--max-disk is not a positive number of MiB: 0"},
      {{}, {{"PROVENOR_MAX_DISK", "1G"}}, "--max-disk is not a positive number of MiB: 1G"},
      {{"--max-open-files", "15"}, {}, "--max-open-files is not a number of at least 16: 15"},
      {{"--max-open-files", "4294967296"}, {}, "--max-open-files is not a number of at least 16: 4294967296"},
  };
  for (const auto& c : cases) {
    auto s = settle(c.args, env_of(c.vars));
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error(), c.message);
  }
}

TEST(ProvenorOptions, LeanPathLists) {
  struct Case {
    std::vector<std::string> args;
    Vars vars;
    std::vector<std::string> expected;
  };
  // Repeated options add up, and pieces that are empty or blank are dropped: "/a:/b", "::/c:" and
  // " " together give three paths. Blanks around a real path are kept, as " /a " shows. Giving the
  // option at all hides LEAN_PATH_EXTRA, even when " : " leaves the list empty.
  const std::vector<Case> cases = {
      {{"--lean-path", "/a:/b", "--lean-path", "::/c:", "--lean-path", " "}, {}, {"/a", "/b", "/c"}},
      {{"--lean-path", " /a "}, {}, {" /a "}},
      {{"--lean-path", " : "}, {{"LEAN_PATH_EXTRA", "/hidden"}}, {}},
      {{}, {{"LEAN_PATH_EXTRA", "/opt/mathlib:/x"}}, {"/opt/mathlib", "/x"}},
      {{}, {{"LEAN_PATH_EXTRA", ""}}, {}},
  };
  for (const auto& c : cases) {
    auto s = settle(c.args, env_of(c.vars));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->lean_path, c.expected);
  }
}

class ProvenorStart : public ::testing::Test {
 protected:
  // Points the settings at a work folder that is not created here, so a test can leave it to
  // start_app or make it first with a mode of its own.
  Settings settings_for(const std::string& lean) {
    Settings s;
    s.lean = lean;
    s.work = dir_.path() / "work";
    return s;
  }
  qy::testing::TempDir dir_;
  qy::testing::FakeBin bin_;
};

TEST(ProvenorBuildIds, EachRunTakesAnIdNoOneElseHolds) {
  const uid_t first = qy::testing::idle_uid();
  // The range holds exactly two ids, so two leases use it up and the third take has to fail.
  BuildIds ids(first, first + 1);
  // Optionals let the test end one lease early with reset() while the other stays held.
  std::optional<BuildIds::Lease> a, b;
  for (auto* lease : {&a, &b}) {
    auto taken = ids.take();
    ASSERT_TRUE(taken) << taken.error();
    lease->emplace(std::move(*taken));
  }
  EXPECT_NE(a->id(), b->id());
  const std::string full = "no free build id in --build-ids " + std::to_string(first) + "-" + std::to_string(first + 1);
  EXPECT_EQ(ids.take().error(), full);
  const uid_t freed = a->id();
  // Ending the lease is what returns the id. With b still held, the freed id is the only one left
  // in the range, so the next take must give that very number.
  a.reset();
  auto again = ids.take();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id(), freed);
  // An id a process runs as is not taken: ours.
  BuildIds mine(::geteuid(), ::geteuid() + 1);
  std::vector<uid_t> got;
  // Each lease ends with its if statement, so the second take may return the same id as the first.
  // The neighbouring id may be busy as well, so the test does not count successes; it only
  // requires that our own id is never handed out.
  for (int i = 0; i < 2; ++i)
    if (auto l = mine.take()) got.push_back(l->id());
  EXPECT_EQ(std::count(got.begin(), got.end(), ::geteuid()), 0);
}

TEST_F(ProvenorStart, BuildsTheAppFromTheProbe) {
  // The blanks and the newline around the version text are there to be trimmed; the App must hold
  // it without them.
  bin_.add("lean", qy::testing::FakeReply().prints("  Lean (version 4.9.0, release)\n"));
  auto s = settings_for(bin_.program("lean"));
  s.lean_path = {"/opt/mathlib"};
  s.timeout = 7;
  // Left open by an earlier version: closed at the start.
  for (const char* sub : {"out", "builds"}) {
    std::filesystem::create_directories(s.work / sub);
    ::chmod((s.work / sub).c_str(), 0755);
  }
  auto app = start_app(s);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->helper, std::filesystem::canonical("/proc/self/exe"));
  // Leasing ids needs root, so for another user build_ids stays null.
  EXPECT_EQ((*app)->build_ids != nullptr, ::geteuid() == 0);
  EXPECT_EQ((*app)->version, "Lean (version 4.9.0, release)");
  EXPECT_EQ((*app)->work, std::filesystem::canonical(dir_.path() / "work"));
  EXPECT_EQ((*app)->timeout, 7u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "work" / "out"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "work" / "builds"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "work").c_str(), &st), 0);
  // Mode 0711 lets other user ids pass through to a path they know without listing the folder. The
  // builds folder gets the same mode, while out is closed to everyone but its owner with 0700.
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_EQ(::stat((dir_.path() / "work" / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_.path() / "work" / "builds").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  auto calls = bin_.calls("lean");
  // The start runs lean exactly once, to ask for its version.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{"--version"});
}

TEST_F(ProvenorStart, AToolchainThatDoesNotRunIsKeptAsTheReason) {
  bin_.add("broken", qy::testing::FakeReply().prints_err("  cannot load toolchain \n").exits(3));
  // A toolchain that cannot run does not fail the start: the App is returned, with the reason in
  // lean_missing and an empty version. If the program ran but exited with an error, the reason is
  // its trimmed stderr.
  auto missing = start_app(settings_for("provenor-no-such-lean"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)->lean_missing, "--lean provenor-no-such-lean: No such file or directory (os error 2)");
  EXPECT_EQ((*missing)->version, "");
  auto broken = start_app(settings_for(bin_.program("broken")));
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_EQ((*broken)->lean_missing, "--lean " + bin_.program("broken") + " does not run: cannot load toolchain");
}

TEST_F(ProvenorStart, RefusesAWorkDirectoryOthersMayWrite) {
  bin_.add("lean", qy::testing::FakeReply().prints("v\n"));
  std::filesystem::create_directories(dir_.path() / "work");
  ::chmod((dir_.path() / "work").c_str(), 0777);
  auto app = start_app(settings_for(bin_.program("lean")));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), std::filesystem::canonical(dir_.path() / "work").string() +
                             ": owned by another user or writable by others");
  // The refusal comes before anything is created in the folder and before lean is probed, so
  // neither the out folder nor a recorded call may exist.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "work" / "out"));
  EXPECT_TRUE(bin_.calls("lean").empty());
}

// The work directory is reached through no link, is ours, and sits where
// no one else can put a link in its place.
TEST_F(ProvenorStart, TheWorkDirectoryIsReachedThroughNoLink) {
  const auto d = dir_.path();
  std::filesystem::create_directories(d / "real");
  std::filesystem::create_directories(d / "precious");
  std::filesystem::create_directory_symlink(d / "precious", d / "linked");
  std::filesystem::create_directory_symlink(d / "precious", d / "real" / "inner");
  std::filesystem::create_directories(d / "shared");
  ::chmod((d / "shared").c_str(), 0777);
  // In a sticky folder only the owner of an entry, the owner of the folder or root may rename or
  // remove it. That is why a work directory below this one is accepted, while one below the
  // equally writable "shared" is not.
  std::filesystem::create_directories(d / "sticky");
  ::chmod((d / "sticky").c_str(), 01777);
  std::filesystem::create_directories(d / "real" / "open");
  ::chmod((d / "real" / "open").c_str(), 0757);
  // Rows that expect an error leave `want` at its default, since it is compared only after a
  // successful open. The accepted rows also show that a trailing slash and a ".." are gone from
  // the returned path.
  struct Row {
    std::filesystem::path given;
    std::string error;  // empty: opened as `want`
    std::filesystem::path want = {};
  } rows[] = {
      {d / "real" / "w", "", d / "real" / "w"},
      {d / "real" / "w" / "", "", d / "real" / "w"},
      {d / "sticky" / "w", "", d / "sticky" / "w"},
      {d / "real" / "x" / ".." / "w2", "", d / "real" / "w2"},
      {d / "linked", (d / "linked").string() + ": a symbolic link, not followed"},
      {d / "linked" / "w", (d / "linked").string() + ": a symbolic link, not followed"},
      {d / "real" / "inner" / "w", (d / "real" / "inner").string() + ": a symbolic link, not followed"},
      {d / "shared" / "w",
       (d / "shared").string() + ": a folder above the work directory that others may write (and not sticky)"},
      {d / "real" / "open", (d / "real" / "open").string() + ": owned by another user or writable by others"},
      {"/", "/: not a folder of its own"},
  };
  for (const auto& row : rows) {
    auto opened = open_work(row.given);
    EXPECT_EQ(opened ? std::string() : opened.error(), row.error) << row.given;
    if (opened) {
      // The result pairs the cleaned path with an open descriptor that now belongs to the caller,
      // so the test closes it.
      EXPECT_EQ(opened->first, row.want);
      ::close(opened->second);
    }
  }
  // Three rows went through links to this folder; still being empty shows that nothing was created
  // behind them.
  EXPECT_TRUE(std::filesystem::is_empty(d / "precious"));
  EXPECT_FALSE(std::filesystem::exists(d / "shared" / "w"));
  if (::geteuid() == 0) {
    // A name someone else made first is theirs, not ours.
    std::filesystem::create_directories(d / "sticky" / "theirs");
    ASSERT_EQ(::chown((d / "sticky" / "theirs").c_str(), qy::testing::idle_uid(), 0), 0);
    auto theirs = open_work(d / "sticky" / "theirs");
    EXPECT_EQ(theirs ? std::string() : theirs.error(),
              (d / "sticky" / "theirs").string() + ": owned by another user or writable by others");
    // The foreign owner sits two levels above the requested folder, with "below" in between still
    // ours, so checking the direct parent alone would miss it.
    std::filesystem::create_directories(d / "others" / "below");
    ASSERT_EQ(::chown((d / "others").c_str(), qy::testing::idle_uid(), 0), 0);
    auto below = open_work(d / "others" / "below" / "w");
    EXPECT_EQ(below ? std::string() : below.error(),
              (d / "others").string() + ": a folder above the work directory owned by another user");
  }
}

}  // namespace
}  // namespace qy::provenor
