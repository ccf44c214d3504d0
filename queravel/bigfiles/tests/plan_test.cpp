/*
 * Checks the plan on two levels: pure functions over paths and git output, then whole runs against
 * real repositories in a temporary directory. The fixture builds upstreams, mirrors them, records
 * them in a snapshot and sets up a checkout; run() then parses an option string, collects progress
 * lines and calls build. Expected texts carry placeholders for the temporary path and the pack
 * sizes, which expand() fills in from what the fixture measured. Two tests put a script named git
 * first on PATH, which fails or hangs on rev-list and hands other commands to the real program.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "queravel/base/gitcmd.hpp"
#include "queravel/bigfiles/plan.hpp"
#include "queravel/queue/snapshot.hpp"
#include "queravel/queue/tests/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace queravel::bigfiles {
namespace {

namespace fs = std::filesystem;
using queravel::testing::git;

// The cases fix which rule wins when several could apply. A ".json" file is archive by itself, but
// prune below a "target" directory and keep below "tests". "target" counts as a directory only, so
// a file of that name is review, and the dot in "docs.d/readme" belongs to the directory, so it
// gives no extension.
TEST(BigfilesPlan, Verdicts) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/lib.rs", "split"},
      {"target/debug/app", "prune"},
      {"build/a/target/x.json", "prune"},
      {"lib/libfoo.SO", "prune"},
      {"tests/data.json", "keep"},
      {"a/test/x.bin", "keep"},
      {"my_testdata/x.bin", "keep"},
      {"ui/__snapshots__/x.snap", "keep"},
      {"fixtures/big.csv", "keep"},
      {"assets/logo.PNG", "archive"},
      {"models/m.safetensors", "archive"},
      {"docs.d/readme", "review"},
      {"Makefile", "review"},
      {"target", "review"},
      {"TARGET/x", "prune"},
      {"\xc3\x84RGER.ZIP", "archive"},  // "ÄRGER.ZIP": full Unicode lower-casing
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(verdict(path), want) << path;
}

// Units are powers of 1024: "2 T" is 2 × 1024^4 = 2,199,023,255,552 bytes. A value without a known
// unit still yields a result, with its text kept and bytes at 0, so it differs from output that
// has no size-pack line.
TEST(BigfilesPlan, PackSizeParse) {
  struct Case {
    const char* value;
    double bytes;
  } cases[] = {
      {"1.23 GiB", 1.23 * 1073741824.0}, {"12.00 KiB", 12288.0}, {"3 MiB", 3145728.0},
      {"2 T", 2199023255552.0},          {"512 bytes", 0.0},     {"garbage", 0.0},
  };
  for (const auto& c : cases) {
    // The "size:" line before it must not be mistaken for "size-pack:", and the two blanks after
    // the colon must not end up in the text.
    auto p = parse_pack_size(std::string("count: 0\nsize: 0 bytes\nsize-pack:  ") + c.value + "\nprune-packable: 0");
    ASSERT_TRUE(p) << c.value;
    EXPECT_EQ(p->text, c.value);
    EXPECT_DOUBLE_EQ(p->bytes, c.bytes) << c.value;
  }
  EXPECT_FALSE(parse_pack_size("count: 3\nsize: 1 KiB"));
  EXPECT_FALSE(parse_pack_size(""));
}

// The threshold of 1000 is inclusive, so 1000 passes and 999 does not. The path is everything
// after the second space, inner spaces included, without a trailing carriage return. A size that
// is negative, partly numeric or too large for 64 bits rejects the line.
TEST(BigfilesPlan, CatFileLines) {
  struct Case {
    const char* line;
    std::optional<std::string> path;
    std::uint64_t size;
  } cases[] = {
      {"blob 2000 my file.bin", "my file.bin", 2000},
      {"blob 1000 a.json\r", "a.json", 1000},
      {"blob 999 small.json", std::nullopt, 0},
      {"blob 5000 ", std::nullopt, 0},
      {"blob 5000", std::nullopt, 0},
      {"tree 5000 dir", std::nullopt, 0},
      {"blobs 5000 x", std::nullopt, 0},
      {"blob 12x4 x", std::nullopt, 0},
      {"blob -5 x", std::nullopt, 0},
      {"blob 99999999999999999999999 x", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto b = blob_line(c.line, 1000);
    // Stops before the dereferences below when the two disagree; the size 0 in rejected rows is
    // never compared.
    ASSERT_EQ(b.has_value(), c.path.has_value()) << c.line;
    if (b) {
      EXPECT_EQ(b->path, *c.path);
      EXPECT_EQ(b->size, c.size);
    }
  }
}

// 73 lines go in and all reach the threshold of 5. The order is 30, then the two 10s as they came,
// a.json before c.bin, then the 5s. Three places are taken, so 57 of the "n" files fit and the
// last one kept is n56.
TEST(BigfilesPlan, BlobsSortedStableAndCapped) {
  std::string out = "blob 10 a.json\nblob 30 b.rs\nblob 10 c.bin\n";
  for (int i = 0; i < 70; ++i) out += "blob 5 n" + std::to_string(i) + ".md\n";
  const auto blobs = parse_blobs(out, 5);
  ASSERT_EQ(blobs.size(), 60u);
  EXPECT_EQ(blobs[0].path, "b.rs");
  EXPECT_EQ(blobs[0].verdict, "split");
  EXPECT_EQ(blobs[1].path, "a.json");
  EXPECT_EQ(blobs[1].verdict, "archive");
  EXPECT_EQ(blobs[2].path, "c.bin");
  EXPECT_EQ(blobs[3].path, "n0.md");
  EXPECT_EQ(blobs[59].path, "n56.md");
}

// Names count only when they start with a digit and end in ".json", which rules out notes.json,
// x2027.json and the ".txt" file although that one has the latest date.
TEST(BigfilesPlan, NewestSnapshotDate) {
  qy::testing::TempDir d;
  for (const char* n : {"2026-01-01.json", "2026-02-01.json", "notes.json", "x2027.json", "2026-03-01.txt"})
    ASSERT_TRUE(qy::fs::write_atomic(d.path() / n, "{}"));
  EXPECT_EQ(newest_snapshot_date(d.path()), "2026-02-01");
  // The comparison is by text, not by date: "3" sorts after "2026". Both ".json" endings are
  // removed from the answer.
  ASSERT_TRUE(qy::fs::write_atomic(d.path() / "3.json.json", "{}"));
  EXPECT_EQ(newest_snapshot_date(d.path()), "3");
  EXPECT_FALSE(newest_snapshot_date(d.path() / "missing"));
}

// Deterministic bytes that do not compress, so pack sizes order the mirrors.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23 because the low bits of such a generator repeat after a short cycle. The
    // unsigned arithmetic above wraps at 2^32, which is well defined.
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Stages the files one by one and makes a single commit. It returns void because ASSERT_TRUE needs
// that; a failed assertion leaves this helper, not the calling test.
void commit_files(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, bytes] : files) {
    fs::create_directories((dir / name).parent_path());
    ASSERT_TRUE(qy::fs::write_atomic(dir / name, bytes));
    git(dir, {"add", name});
  }
  git(dir, {"commit", "-q", "-m", "files"});
}

// Reads the value straight from git rather than through parse_pack_size, so the expected text does
// not depend on the code under test. 11 is the length of "size-pack: ".
std::string pack_text(const fs::path& mirror) {
  const std::string out = git(mirror, {"count-objects", "-vH"});
  const auto p = out.find("size-pack: ");
  return std::string(qy::text::trim(out.substr(p + 11, out.find('\n', p) - p - 11)));
}

// Moving on by to.size() skips the inserted text, so a replacement that contains the search text
// cannot loop forever. The search text must not be empty, since that matches at every position.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// Each test gets its own root, mirrors and snapshot, so one test may add snapshots or write
// reports without affecting another.
class BigfilesRun : public ::testing::Test {
 protected:
  void SetUp() override {
    QY_NEEDS_PROGRAM("git");
    const fs::path t = tmp_.path();
    root_ = t / "root";
    // The option strings in these tests name no root, so this variable is what points the run at
    // the temporary tree.
    env_.set("QUERAVEL_ROOT", root_.string());
    struct Up {
      const char* name;
      std::vector<std::pair<std::string, std::string>> files;
    } ups[] = {
        // Row order differs from pack-size order.
        {"small", {{"model.onnx", noise(1200, 4)}}},
        {"tiny", {{"readme.md", "tiny"}}},
        {"big", {{"data/huge.bin", noise(4000, 1)}, {"src/gen.rs", noise(2000, 2)},
                 {"tests/fix.json", noise(1500, 3)}, {"small.txt", "x"}}},
    };
    queue::Snapshot snap;
    snap.date = "2026-11-24";
    snap.org = "orvanel";
    for (const auto& u : ups) {
      const fs::path up = t / "up" / u.name, mirror = t / "mirrors" / (std::string(u.name) + ".git");
      queravel::testing::make_upstream(up, false);
      commit_files(up, u.files);
      // With --no-local git sends the objects through its normal transport and the mirror stores
      // them as a pack. A plain local clone would copy or link the upstream's object files, and
      // loose ones do not count in size-pack.
      git({}, {"clone", "-q", "--mirror", "--no-local", up.string(), mirror.string()});
      queue::Row r;
      r.repo = std::string("orvanel/") + u.name;
      r.name = u.name;
      r.mirror = mirror.string();
      snap.repos.push_back(r);
      pack_[u.name] = pack_text(mirror);
    }
    // A row without a mirror path sits in the middle of the list. The report still has to say 3
    // mirrors, so such a row must be passed over and not counted.
    queue::Row none;
    none.repo = "orvanel/nomirror";
    none.name = "nomirror";
    snap.repos.insert(snap.repos.begin() + 1, none);
    const fs::path watch = root_ / "data" / "repo-watch";
    fs::create_directories(watch);
    ASSERT_TRUE(queue::write_snapshot(watch / "2026-11-24.json", snap));
    // This older file would fail to parse, so a run succeeds only if it picks the newest date by
    // name.
    ASSERT_TRUE(qy::fs::write_atomic(watch / "2026-01-01.json", "not a snapshot"));
    ASSERT_TRUE(qy::fs::write_atomic(watch / "notes.json", "{}"));

    // The checkout: a large data file, a large review file, a link to a
    // large file outside and a small file.
    ASSERT_TRUE(qy::fs::write_atomic(t / "outside.bin", noise(5000, 9)));
    // Only files added by name are tracked, so the snapshots under data/repo-watch do not show up
    // as tracked files.
    git({}, {"init", "-q", root_.string()});
    // The link's name ends in ".json", so it would become an archive candidate if it were taken
    // for its 5000-byte target.
    fs::create_symlink(t / "outside.bin", root_ / "link.json");
    git(root_, {"add", "link.json"});
    // At a threshold of 1000 both large files appear in the report, but the Makefile's verdict is
    // review, which keeps it out of the candidates.
    commit_files(root_, {{"data/big.json", std::string(1500, 'j')}, {"Makefile", std::string(1100, 'm')},
                         {"notes.md", "n"}});
  }

  // Replaces any progress callback in the given Env. Lines add up over several runs in one test,
  // so lines_[0] belongs to the first run.
  std::expected<nlohmann::json, std::string> run(const std::string& args, Env env = {}) {
    auto o = opts::Opts::parse(args);
    EXPECT_TRUE(o);
    env.progress = [this](std::string_view l) { lines_.emplace_back(l); };
    return build(*o, env);
  }

  std::string expand(const std::string& s) {
    std::string out = replace(s, "@T@", tmp_.path().string());
    for (const auto& [k, v] : pack_) out = replace(out, "@PACK_" + k + "@", v);
    return out;
  }

  // Declared first and therefore destroyed last, after the environment override that points into
  // it.
  qy::testing::TempDir tmp_;
  qy::testing::ScopedEnv env_;
  fs::path root_;
  std::map<std::string, std::string> pack_;
  std::vector<std::string> lines_;
};

TEST_F(BigfilesRun, WritesManifestReportAndRecipe) {
  auto a = run("--threshold 1000");
  ASSERT_TRUE(a) << a.error();
  const fs::path plan = root_ / "data/internet-archive/manifest-2026-11-24.json";
  const fs::path reports = root_ / "tasks/2026-11-24-repo-activity-trace";
  // 6700 is 4000 + 1200 + 1500: huge.bin, model.onnx and the checkout's big.json.
  EXPECT_EQ(*a, nlohmann::json::parse(expand(R"({"archive_bytes":6700,"archive_candidates":3,"failures":0,
      "manifest":"@T@/root/data/internet-archive/manifest-2026-11-24.json",
      "recipe":"@T@/root/tasks/2026-11-24-repo-activity-trace/ARCHIVE.md",
      "report":"@T@/root/tasks/2026-11-24-repo-activity-trace/BIGFILES.md","scanned":3})")));

  // Compared byte for byte, so key order and indentation are part of the format. Mirrors come by
  // falling pack size, not in snapshot order, which lists small first. Candidates are not sorted
  // by size across sources: the checkout's 1500 bytes follow the 1200 of the last mirror.
  EXPECT_EQ(*qy::fs::read_file(plan), expand(R"({
  "candidates": [
    {
      "mirror": "@T@/mirrors/big.git",
      "path": "data/huge.bin",
      "repo": "orvanel/big",
      "size": 4000,
      "verdict": "archive"
    },
    {
      "mirror": "@T@/mirrors/small.git",
      "path": "model.onnx",
      "repo": "orvanel/small",
      "size": 1200,
      "verdict": "archive"
    },
    {
      "mirror": "@T@/root",
      "path": "data/big.json",
      "repo": "~/projects/dazu",
      "size": 1500,
      "verdict": "archive"
    }
  ],
  "date": "2026-11-24",
  "failures": [],
  "scanned": [
    {
      "blobs": 3,
      "pack": "@PACK_big@",
      "repo": "orvanel/big"
    },
    {
      "blobs": 1,
      "pack": "@PACK_small@",
      "repo": "orvanel/small"
    },
    {
      "blobs": 0,
      "pack": "@PACK_tiny@",
      "repo": "orvanel/tiny"
    }
  ],
  "threshold": 1000
})"));

  // Tiny shows up in the summary with 0 blobs but has no section, and link.json is absent from the
  // tracked files.
  EXPECT_EQ(*qy::fs::read_file(reports / "BIGFILES.md"), expand(R"(# Large files: what is big, what is data, what to do

Threshold 0 MB. Scanned the 3 biggest of 3 mirrors (by `git count-objects -vH`), all of history, not just HEAD.

| mirror | pack | blobs over threshold | total |
|---|---|---|---|
| orvanel/big | @PACK_big@ | 3 | 0 MB |
| orvanel/small | @PACK_small@ | 1 | 0 MB |
| orvanel/tiny | @PACK_tiny@ | 0 | 0 MB |

## orvanel/big

| size | verdict | path |
|---|---|---|
| 0 MB | archive | `data/huge.bin` |
| 0 MB | split | `src/gen.rs` |
| 0 MB | keep | `tests/fix.json` |

## orvanel/small

| size | verdict | path |
|---|---|---|
| 0 MB | archive | `model.onnx` |

## Tracked files in this checkout over threshold (2)

| size | verdict | path |
|---|---|---|
| 0 MB | archive | `data/big.json` |
| 0 MB | review | `Makefile` |

Nothing above was deleted or rewritten: `split` is a source file that should be divided, `archive` is data that should leave git for the Internet Archive, `review` is neither.

)"));

  // Only archive verdicts become commands, in manifest order; gen.rs, fix.json and the Makefile
  // also pass the threshold but are left out.
  EXPECT_EQ(*qy::fs::read_file(reports / "ARCHIVE.md"), expand(R"(# Internet Archive move plan

3 data files over 0 MB are archive candidates. `ia` is installed on this host but `~/.config/ia.ini` does not exist, so nothing was uploaded; the recipe below is generated from the manifest.

Order of operations per file: upload → verify the item's checksum → `git rm --cached` → add the path to `.gitignore` → rewrite history with `git filter-repo --path <p> --invert-paths` only where the mirror has no consumers, because that changes every commit id.

```sh
# Internet Archive upload plan — run after `ia configure`

# orvanel/big: data/huge.bin (0 MB)
ia upload 'repo-data-orvanel-big-data-huge.bin' '@T@/mirrors/big.git/data/huge.bin' '--metadata=title:orvanel/big data/huge.bin' --retries 3

# orvanel/small: model.onnx (0 MB)
ia upload 'repo-data-orvanel-small-model.onnx' '@T@/mirrors/small.git/model.onnx' '--metadata=title:orvanel/small model.onnx' --retries 3

# ~/projects/dazu: data/big.json (0 MB)
ia upload 'repo-data-home-projects-dazu-data-big.json' '@T@/root/data/big.json' '--metadata=title:~/projects/dazu data/big.json' --retries 3

```
)"));

  // Six is the least that can come: the opening line, one line for each of three mirrors, then
  // report and manifest. The mirror line is matched by its start because it goes on with the
  // elapsed time.
  ASSERT_GE(lines_.size(), 6u);
  EXPECT_EQ(lines_[0], "3 mirrors; measuring pack sizes \u2026");
  EXPECT_TRUE(lines_[1].starts_with(expand("  1. orvanel/big (@PACK_big@): 3 blobs over 0 MB in "))) << lines_[1];
  EXPECT_EQ(lines_[lines_.size() - 2], expand("report: @T@/root/tasks/2026-11-24-repo-activity-trace/BIGFILES.md"));
  EXPECT_EQ(lines_.back(), expand("manifest: @T@/root/data/internet-archive/manifest-2026-11-24.json (3 archive candidates)"));
}

// The link's target is 5000 bytes, but git tracks the link itself.
TEST_F(BigfilesRun, TrackedLinkIsNotLarge) {
  // A threshold of 1 admits anything that is not empty, so the link is missing because it is a
  // link and not because it is small.
  const auto t = tracked_big(root_, 1);
  std::vector<std::string> paths;
  for (const auto& x : t) paths.push_back(x.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"data/big.json", "Makefile", "notes.md"}));
  EXPECT_TRUE(tracked_big(tmp_.path() / "up", 1).empty());  // no .git there
}

TEST_F(BigfilesRun, FailedScanCountsTowardRepos) {
  qy::testing::TempDir bin;
  // The pattern needs rev-list directly after a path ending in "big.git", so measuring pack sizes
  // still works and big still ranks first. The script calls the real git by the name real_git()
  // gives, because plain "git" would find the script again.
  ASSERT_TRUE(qy::fs::write_atomic(bin.path() / "git",
                                   "#!/bin/sh\ncase \"$*\" in *big.git\\ rev-list*) echo 'fatal: boom' >&2; "
                                   "exit 3;; esac\nexec " + queravel::testing::real_git() + " \"$@\"\n"));
  ::chmod((bin.path() / "git").c_str(), 0755);
  qy::testing::ScopedEnv path;
  path.set("PATH", queravel::testing::path_before(bin.path()));
  auto a = run("--threshold 1000 --repos 2");
  ASSERT_TRUE(a) << a.error();
  // With --repos 2 the failed mirror uses up one of the two places: big fails, small is scanned,
  // and tiny does not move up to replace it.
  EXPECT_EQ(a->at("scanned"), 1);
  EXPECT_EQ(a->at("failures"), 1);
  // model.onnx and the checkout's big.json remain; huge.bin is lost with the failed mirror.
  EXPECT_EQ(a->at("archive_candidates"), 2);
  const auto man = nlohmann::json::parse(*qy::fs::read_file(root_ / "data/internet-archive/manifest-2026-11-24.json"));
  EXPECT_EQ(man.at("failures"), nlohmann::json::parse(R"([{"error":"rev-list rc 3: fatal: boom","repo":"orvanel/big"}])"));
  EXPECT_EQ(man.at("scanned").size(), 1u);
  EXPECT_EQ(man.at("scanned")[0].at("repo"), "orvanel/small");
  EXPECT_EQ(lines_[1], "  1. orvanel/big: rev-list rc 3: fatal: boom");
  const auto report = *qy::fs::read_file(root_ / "tasks/2026-11-24-repo-activity-trace/BIGFILES.md");
  EXPECT_NE(report.find("## Mirrors that could not be scanned\n\n- orvanel/big: rev-list rc 3: fatal: boom\n\n"),
            std::string::npos);
}

TEST_F(BigfilesRun, HangingGitIsKilledAtTheLimit) {
  qy::testing::TempDir bin;
  // exec replaces the shell with sleep, so killing the started process ends the sleep itself
  // instead of leaving it behind as a child.
  ASSERT_TRUE(qy::fs::write_atomic(bin.path() / "git",
                                   "#!/bin/sh\ncase \"$*\" in *rev-list*) exec sleep 30;; esac\nexec " +
                                       queravel::testing::real_git() + " \"$@\"\n"));
  ::chmod((bin.path() / "git").c_str(), 0755);
  qy::testing::ScopedEnv path;
  path.set("PATH", queravel::testing::path_before(bin.path()));
  Env env;
  env.git.history = std::chrono::seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  auto b = big_blobs(tmp_.path() / "mirrors/big.git", 1000, env);
  // 20 seconds lies between the 1-second limit and the 30-second sleep, so waiting for the sleep
  // to finish fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "rev-list rc 124: timeout after 1s");
}

TEST_F(BigfilesRun, HistoryPastTheCapIsAFailure) {
  Env env;
  // Two object ids of 40 digits with their newlines take 82 bytes, so even a short history passes
  // 64.
  env.git.history_cap = 64;
  auto b = big_blobs(tmp_.path() / "mirrors/big.git", 1000, env);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "rev-list output passed 64 bytes");
  // The same mirror with the default limits gives its three blobs, which ties the failure above to
  // the cap.
  EXPECT_EQ(big_blobs(tmp_.path() / "mirrors/big.git", 1000)->size(), 3u);
}

TEST_F(BigfilesRun, OptionsAndRefusals) {
  // Zero is raised to one for both options: one mirror is scanned, and the manifest records a
  // threshold of 1.
  auto one = run("--threshold 0 --repos 0");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->at("scanned"), 1);
  const auto man = nlohmann::json::parse(*qy::fs::read_file(root_ / "data/internet-archive/manifest-2026-11-24.json"));
  EXPECT_EQ(man.at("threshold"), 1);

  // The date becomes part of file names, so a value with dots or a slash is refused for its form.
  // A well-formed date without a snapshot gets a different message that names the expected file.
  const std::pair<const char*, std::string> refused[] = {
      {"--date ..", "bad date ..: expected YYYY-MM-DD"},
      {"--date a/b", "bad date a/b: expected YYYY-MM-DD"},
      {"--date 2026-12-01", "no snapshot for 2026-12-01 (" + (root_ / "data/repo-watch/2026-12-01.json").string() +
                                " is not there) \u2014 run the queue verb with --date 2026-12-01"},
  };
  for (const auto& [args, want] : refused) {
    auto r = run(args);
    ASSERT_FALSE(r) << args;
    EXPECT_TRUE(r.error().starts_with(want)) << r.error();
  }
  EXPECT_FALSE(fs::exists(root_ / "data/internet-archive/manifest-2026-12-01.json"));
}

// The added snapshot is newer than the fixture's and has no rows, so a run without options picks
// it and has nothing to measure.
TEST_F(BigfilesRun, NoMirrorsStillWritesAllFiles) {
  queue::Snapshot s;
  s.date = "2026-11-25";
  s.org = "orvanel";
  ASSERT_TRUE(queue::write_snapshot(root_ / "data/repo-watch/2026-11-25.json", s));
  auto a = run("");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->at("scanned"), 0);
  EXPECT_EQ(lines_[0], "0 mirrors; measuring pack sizes \u2026");
  EXPECT_TRUE(fs::exists(root_ / "data/internet-archive/manifest-2026-11-25.json"));
  // The manifest's name follows the snapshot date, but the report directory keeps 2026-11-24 in
  // its name even for the snapshot of 2026-11-25.
  EXPECT_TRUE(fs::exists(root_ / "tasks/2026-11-24-repo-activity-trace/ARCHIVE.md"));
}

}  // namespace
}  // namespace queravel::bigfiles
