/*
 * Tests the two sources that widen the selection beyond name and language: references read from
 * the newest activity file, and mirrors on disk that hold a Cargo.toml. The first group writes
 * small activity files below a temporary root and looks at the map that referenced_ours returns.
 * The second builds real git mirrors, calls local_rust_extras and compares the listings it
 * returns, order included. Bad or missing input is expected to give an empty result, not an error.
 */
#include <gtest/gtest.h>

#include "lib/fs/fs.hpp"
#include "queravel/queue/extras.hpp"
#include "queravel/queue/tests/git_fixture.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/support.hpp"

namespace queravel::queue {
namespace {

using namespace queravel::testing;

struct Watch {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  // The variable has to be set before referenced_ours is called, as that function takes no path.
  Watch() {
    env.set("QUERAVEL_ROOT", root.path().string());
    std::filesystem::create_directories(dir());
  }
  fs::path dir() const { return root.path() / "data/repo-watch"; }
  // A failed ASSERT leaves just this helper; the test is marked as failed but goes on.
  void put(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(qy::fs::write_atomic(dir() / name, text));
  }
};

// The newer file has no list of references. The answer is then empty, with no step back to the
// 23rd.
TEST(ReferencedOurs, OnlyTheNewestSnapshotIsRead) {
  Watch w;
  w.put("activity-2026-11-23.json", R"({"referenced_ours":[{"repo":"orvanel/old","mentions":3}]})");
  w.put("activity-2026-11-24.json", R"({"at":"x"})");
  EXPECT_TRUE(referenced_ours().empty());
}

// Each block has its own root, so files from one case can't be seen by the next.
TEST(ReferencedOurs, WhatCountsAsASnapshot) {
  {
    Watch w;
    w.put("activity-2026-11-23.json", R"({"referenced_ours":[{"repo":"a/b","mentions":2}]})");
    // The three decoys hold no references. Had one been taken as the newest, the result would be
    // empty, so finding "a/b" shows that a name must both start with "activity-" and end in
    // ".json".
    w.put("activity-2026-11-24.txt", "{}");
    w.put("old-activity-2026-11-25.json", "{}");
    w.put("activity-2026-11-24.json.bak", "{}");
    EXPECT_EQ(referenced_ours(), (RefCounts{{"a/b", 2}}));
  }
  {
    // A folder named like the newest snapshot cannot be read: nothing counts.
    Watch w;
    w.put("activity-2026-11-23.json", R"({"referenced_ours":[{"repo":"a/b","mentions":2}]})");
    std::filesystem::create_directories(w.dir() / "activity-2026-11-24.json");
    EXPECT_TRUE(referenced_ours().empty());
  }
  {
    Watch w;
    // Broken JSON in the newest file gives no references and no error.
    w.put("activity-2026-11-24.json", "{not json");
    EXPECT_TRUE(referenced_ours().empty());
  }
  {
    Watch w;
    // The list must be an array; a single object in its place is not read as one element.
    w.put("activity-2026-11-24.json", R"({"referenced_ours":{"repo":"a/b"}})");
    EXPECT_TRUE(referenced_ours().empty());
  }
  {
    Watch w;  // no directory at all
    std::filesystem::remove_all(w.dir());
    EXPECT_TRUE(referenced_ours().empty());
  }
}

TEST(ReferencedOurs, Elements) {
  Watch w;
  // Names are put in lower case, beyond ASCII too, so the first two elements share a key; the
  // result is 9, not the sum 13. A count that is missing, negative or a fraction becomes 0 and the
  // name stays in. An element without a text "repo" is dropped.
  w.put("activity-2026-11-24.json", R"({"referenced_ours":[
    {"repo":"Orvanel/MCP-Thing","mentions":4},
    {"repo":"orvanel/mcp-thing","mentions":9},
    {"repo":"orvanel/no-count"},
    {"repo":"orvanel/negative","mentions":-2},
    {"repo":"orvanel/fraction","mentions":1.5},
    {"repo":7,"mentions":1},
    {"mentions":1},
    "orvanel/text",
    {"repo":"ÖRVANEL/Ünicode","mentions":1,"extra":true}
  ]})");
  EXPECT_EQ(referenced_ours(), (RefCounts{{"orvanel/mcp-thing", 9},
                                          {"orvanel/no-count", 0},
                                          {"orvanel/negative", 0},
                                          {"orvanel/fraction", 0},
                                          {"örvanel/ünicode", 1}}));
}

Listing listed(const std::string& name, std::optional<std::string> language) {
  Listing l;
  l.name = name;
  l.full_name = "orvanel/" + name;
  l.language = std::move(language);
  return l;
}

// Candidates are found by going through the folder, not the listings. "Mcp-Crate" and "rust-crate"
// do hold a Cargo.toml but are left out, being taken by name and by language already. "unlisted"
// has no listing, "no-cargo" has no Cargo.toml and "not-a-repo" is a bare folder.
TEST(RustExtras, WhichListingsAreTestedAndFound) {
  QY_NEEDS_PROGRAM("git");
  qy::testing::TempDir tmp;
  Env env;
  env.mirror_dir = tmp.path() / "mirrors";
  const auto up = tmp.path() / "up";
  make_upstream(up);
  commit_file(up, "Cargo.toml", "[package]\nname = \"x\"\n");
  const auto plain = tmp.path() / "plain";
  make_upstream(plain);
  // "go-crate.git" has to match the listing "go-crate", so the ending is not part of the name.
  // "both" exists in both forms.
  for (auto entry : {"lower-rust", "go-crate.git", "both", "both.git", "Mcp-Crate", "rust-crate",
                     "unlisted"})
    make_mirror(up, env.mirror_dir / entry);
  make_mirror(plain, env.mirror_dir / "no-cargo");
  std::filesystem::create_directories(env.mirror_dir / "not-a-repo");

  const std::vector<Listing> all = {
      listed("lower-rust", "rust"),  listed("go-crate", "Go"),     listed("both", std::nullopt),
      listed("Mcp-Crate", "Python"), listed("rust-crate", "Rust"), listed("no-cargo", "C"),
      listed("not-a-repo", "C"),
  };
  // Sorted entries: "Mcp-Crate" (never tested), "both", "both.git",
  // "go-crate.git", "lower-rust", …
  EXPECT_EQ(local_rust_extras(all, env),
            (std::vector<Listing>{all[2], all[2], all[1], all[0]}));

  // An index keeps the later of two listings with one name.
  std::vector<Listing> twice = {listed("both", "Go"), listed("both", "Shell")};
  auto got = local_rust_extras(twice, env);
  // Two results again for the two folders, not for the two listings; both come from the later one,
  // as the language shows.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].language, "Shell");

  env.mirror_dir = tmp.path() / "missing";
  // A mirror folder that does not exist means no extras.
  EXPECT_TRUE(local_rust_extras(all, env).empty());
}

TEST(RustExtras, TheTestHasItsTimeOut) {
  qy::testing::TempDir tmp;
  Env env;
  env.mirror_dir = tmp.path() / "mirrors";
  std::filesystem::create_directories(env.mirror_dir / "slow");
  env.timeouts.cargo = std::chrono::milliseconds(300);
  // A git that never answers the test.
  const auto bin = tmp.path() / "bin";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(qy::fs::write_atomic(bin / "git", "#!/bin/sh\nsleep 30\n"));
  ::chmod((bin / "git").c_str(), 0755);
  qy::testing::ScopedEnv path;
  path.set("PATH", bin.string());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(local_rust_extras({listed("slow", "C")}, env).empty());
  // Measured on the steady clock, which a change of the system time does not affect.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace queravel::queue
