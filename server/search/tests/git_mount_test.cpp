// The git mount cache over real repositories: HEAD and references, the
// warm-up walk, listing and reading (with containment in the mount root),
// the cache file, eviction and the two searches.
#include "server/search/git_mount.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/search/sources.hpp"
#include "server/search/tests/git_fixture.hpp"
#include "tests/support/needs.hpp"

namespace {

namespace gm = quillory::git_mount;
namespace t = quillory::search::testing;
using t::GitWorld;

// Git ends its output with a line feed, which would spoil both the length check and the comparison
// with a commit id.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(GitHead, BranchCommitPackedDetachedAndCraftedRefs) {
  QY_NEEDS_PROGRAM("git");
  GitWorld w;
  const std::string r = w.repo("alpha", {{"a.txt", "one\n"}});
  const std::string head = trimmed(GitWorld::git_out(r, "rev-parse HEAD"));
  // Guards the comparisons below: an empty answer from git would otherwise be taken for the
  // expected commit.
  ASSERT_EQ(head.size(), 40u);
  EXPECT_EQ(gm::git_branch(r), "main");
  EXPECT_EQ(gm::git_head_commit(r), head);

  // Only in packed-refs once packed.
  GitWorld::git(r, "pack-refs --all --prune");
  // The loose file must really be gone, or the next check would pass without packed-refs being
  // read at all.
  ASSERT_FALSE(std::filesystem::exists(r + "/.git/refs/heads/main"));
  EXPECT_EQ(gm::git_head_commit(r), head);

  // A branch made later is loose again and wins over a stale packed line.
  GitWorld::git(r, "checkout -q -b feature");
  GitWorld::write(r + "/b.txt", "two\n");
  GitWorld::git(r, "add -A");
  GitWorld::git(r, "commit -q -m second");
  const std::string head2 = trimmed(GitWorld::git_out(r, "rev-parse HEAD"));
  EXPECT_EQ(gm::git_branch(r), "feature");
  EXPECT_EQ(gm::git_head_commit(r), head2);

  // A detached HEAD holds the commit id itself, so there is no branch to name but the commit is
  // still known.
  GitWorld::git(r, "checkout -q --detach");
  EXPECT_EQ(gm::git_branch(r), std::nullopt);
  EXPECT_EQ(gm::git_head_commit(r), head2);

  // A secret next to the repository must not come out through HEAD.
  GitWorld::write(w.path() + "/secret", "TOPSECRET\n");
  // This reference points at itself. Looking it up has to end with no commit rather than go round
  // for ever.
  GitWorld::write(r + "/.git/refs/heads/loop", "ref: refs/heads/loop\n");
  GitWorld::write(r + "/.git/refs/tags/v1", head + "\n");
  struct Case {
    std::string head;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
  } cases[] = {
      {"ref: ../../secret\n", std::nullopt, std::nullopt},
      {"ref: refs/heads/../../../secret\n", std::nullopt, "../../../secret"},
      {"ref: /etc/hostname\n", std::nullopt, std::nullopt},
      {std::string("ref: refs/heads/ma\0in\n", 21), std::nullopt, std::string("ma\0in", 5)},
      {"ref: refs/heads/loop\n", std::nullopt, "loop"},
      {"ref: refs/tags/v1\n", head, std::nullopt},
      {"ref:refs/heads/main\n", std::nullopt, std::nullopt},
      {"  " + head + "  \n", head, std::nullopt},
  };
  // git_branch gives back the text after "refs/heads/" as it stands, while git_head_commit goes on
  // to resolve the reference. So "../../../secret" is still reported as a branch name but yields
  // no commit, and the tag does the reverse. The case with a NUL byte needs explicit lengths,
  // since a plain literal would end at that byte.
  for (const auto& c : cases) {
    GitWorld::write(r + "/.git/HEAD", c.head);
    EXPECT_EQ(gm::git_head_commit(r), c.commit) << c.head;
    EXPECT_EQ(gm::git_branch(r), c.branch) << c.head;
  }
  // ".git" as a file (a linked worktree): nothing.
  const std::string wt = w.path() + "/linked";
  // The gitdir line names a valid repository, yet it is not followed.
  GitWorld::write(wt + "/.git", "gitdir: " + r + "/.git\n");
  EXPECT_EQ(gm::git_head_commit(wt), std::nullopt);
}

TEST(GitMount, MountsWarmUpAndMergeKeepCounters) {
  QY_NEEDS_PROGRAM("git");
  GitWorld w;
  const std::string r = w.repo("proj", {{"src/main.rs", "fn main() {}\n"},
                                        {"node_modules/x.js", "x"},
                                        {"dist/app.js", "y"},
                                        {"README.MD", "# hi\n"}});
  // Two roots with one last component: the later wins; "/" is "unknown".
  const std::string other = w.path() + "/other/proj";
  // A plain folder without a repository, which shares only its last component with the real one.
  // Were it to win, branch and commit would be missing below.
  std::filesystem::create_directories(other);
  w.mount({other, r, "  ", w.path() + "/missing"});
  {
    // The cache handle lives only inside these braces, so none is held while warm_index runs. The
    // later blocks follow the same pattern.
    auto c = gm::get_cache();
    ASSERT_EQ(c->mounts().size(), 1u);
    const auto& m = c->mounts().at("proj");
    // Roots are stored in canonical form, so the expected path must be resolved too; the temporary
    // folder may itself lie behind a link.
    EXPECT_EQ(m.root, std::filesystem::canonical(r).string());
    EXPECT_EQ(m.branch, "main");
    ASSERT_TRUE(m.head_commit);
    EXPECT_EQ(m.head_commit->size(), 40u);
  }
  // node_modules and dist are committed like the rest, but the walk enters neither, so they add to
  // neither count.
  auto [files, dirs] = gm::warm_index(100);
  EXPECT_EQ(files, 2u);  // src/main.rs and README.MD
  EXPECT_EQ(dirs, 2u);   // the root and src
  {
    auto c = gm::get_cache();
    // A slash at the end is ignored in a lookup, but one at the front makes a different key, and
    // the walk stores its rows without it.
    ASSERT_NE(c->get_file_entry("proj", "src/main.rs/"), nullptr);
    EXPECT_EQ(c->get_file_entry("proj", "/src/main.rs"), nullptr);
    EXPECT_EQ(c->get_file_entry("proj", "node_modules/x.js"), nullptr);
    EXPECT_EQ(c->get_file_entry("proj", "README.MD")->ext, "md");
    const gm::GitFileEntry* e = c->get_file_entry("proj", "src/main.rs");
    EXPECT_EQ(e->size, 13u);
    // Being found by the walk is not an access; the read_file call below is the first.
    EXPECT_EQ(e->access_count, 0u);
    EXPECT_EQ(e->head_commit, c->mounts().at("proj").head_commit);
    ASSERT_TRUE(c->read_file("proj", "src/main.rs"));
  }
  gm::warm_index(100);
  {
    auto c = gm::get_cache();
    // The second walk met the same file again and had to merge with the existing row. Replacing
    // the row would have put the count back to 0.
    EXPECT_EQ(c->get_file_entry("proj", "src/main.rs")->access_count, 1u);
  }
  // The budget counts the rows of the cache file: none recorded.
  ASSERT_TRUE(gm::get_cache()->flush_to_disk());
  // The flush wrote two file rows, src/main.rs and README.MD. With a budget of 2 nothing is left,
  // so the walk records no file.
  auto again = gm::warm_index(2);
  EXPECT_EQ(again.first, 0u);

  // The mount name is the last component of the root, and "/" has none.
  gm::GitMountCache solo = gm::GitMountCache::make_with_roots({"/"});
  EXPECT_TRUE(solo.mounts().contains("unknown"));
}

TEST(GitMount, ListingOrderFreshnessAndContainment) {
  QY_NEEDS_PROGRAM("git");
  GitWorld w;
  const std::string r = w.repo("m", {{"b", "b"}, {"A", "a"}, {"c/x.txt", "x"}, {".hidden", "h"},
                                     {"build/o", "o"}, {"sub/keep", "k"}});
  // A .git entry inside a folder is what marks it as a submodule in the listing.
  std::filesystem::create_directories(r + "/sub/.git");
  const std::string outside = w.path() + "/outside";
  GitWorld::write(outside + "/secret.txt", "TOPSECRET");
  std::filesystem::create_directory_symlink(outside, r + "/escape");
  std::filesystem::create_symlink(outside + "/secret.txt", r + "/leak.txt");
  // The target is relative and stays within the mount, in contrast to the two links above.
  std::filesystem::create_symlink("c/x.txt", r + "/inner.txt");
  w.mount({r});
  std::uint64_t now = 1'000'000;
  // Both clocks read the same variable by reference, so changing now moves time for the cache
  // without waiting.
  gm::set_clocks_for_tests([&] { return now; }, [&] { return now; });

  auto c = gm::get_cache();
  std::vector<std::string> names;
  for (const auto& e : c->list_dir("m", "")) names.push_back(e.name + (e.is_dir ? "/" : "") + (e.is_submodule ? "@" : ""));
  // Folders come first, then the other entries, each group by name. The hidden file and the build
  // folder are left out although both are committed, and the link to an outside folder is shown
  // among the files.
  EXPECT_EQ(names, (std::vector<std::string>{"c/", "sub/@", "A", "b", "escape", "inner.txt", "leak.txt"}));
  // The link out of the mount is neither a directory nor sized.
  for (const auto& e : c->list_dir("m", "/"))
    if (e.name == "leak.txt" || e.name == "escape") EXPECT_EQ(e.size, 0u);

  EXPECT_TRUE(c->list_dir("m", "escape").empty());
  EXPECT_TRUE(c->list_dir("m", "../outside").empty());
  EXPECT_EQ(c->read_file("m", "leak.txt"), std::nullopt);
  EXPECT_EQ(c->read_file("m", "escape/secret.txt"), std::nullopt);
  EXPECT_EQ(c->read_file("m", "../outside/secret.txt"), std::nullopt);
  // Links as such are allowed: what counts is whether the resolved target lies inside the mount.
  EXPECT_EQ(c->read_file("m", "inner.txt"), "x");

  // The first call stores the listing of "c", so the file written next stays unseen until that
  // listing has aged.
  ASSERT_EQ(c->list_dir("m", "c").size(), 1u);
  GitWorld::write(r + "/c/y.txt", "y");
  EXPECT_EQ(c->list_dir("m", "c/").size(), 1u);  // same listing, still fresh
  now += 59;
  EXPECT_EQ(c->list_dir("m", "c").size(), 1u);
  now += 1;
  // A listing is still used at 59 seconds and read anew at 60, so the bound itself already counts
  // as stale.
  EXPECT_EQ(c->list_dir("m", "c").size(), 2u);
  EXPECT_EQ(c->list_dir("m", "c")[1].rel_path, "c/y.txt");
  EXPECT_TRUE(c->list_dir("nope", "").empty());
}

TEST(GitMount, ReadingCountsAndRefusals) {
  QY_NEEDS_PROGRAM("git");
  GitWorld w;
  const std::string r = w.repo("m", {{"empty.txt", ""}, {"notes.txt", "n"}, {"img.bin", std::string("\xff\xfe\x00", 3)}});
  w.mount({r});
  std::uint64_t now = 500;
  // Only the first clock moves here, and its value is the one that ends up in last_accessed.
  gm::set_clocks_for_tests([&] { return now; }, [&] { return std::uint64_t{0}; });
  auto c = gm::get_cache();
  // An empty file is a successful read of an empty text, to be kept apart from nullopt, which
  // means refused or not found.
  EXPECT_EQ(c->read_file("m", "empty.txt"), "");
  now = 600;
  EXPECT_EQ(c->read_file("m", "empty.txt"), "");
  // No warm-up ran in this test: the first read created the row and the second updated it.
  const auto* e = c->get_file_entry("m", "empty.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->access_count, 2u);
  EXPECT_EQ(e->last_accessed, 600u);
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(e->branch, "main");
  EXPECT_EQ(c->read_file("m", "img.bin"), std::nullopt);
  // The bytes are not valid UTF-8, and a refused read must leave no row behind.
  EXPECT_EQ(c->get_file_entry("m", "img.bin"), nullptr);
  EXPECT_EQ(c->read_file("m", "/notes.txt"), "n");
  ASSERT_NE(c->get_file_entry("m", "/notes.txt"), nullptr);
  // The row is kept under the path as it was asked for, leading slash included, while rel_path
  // holds the normalised form.
  EXPECT_EQ(c->get_file_entry("m", "/notes.txt")->rel_path, "notes.txt");
  EXPECT_EQ(c->read_file("m", "../../etc/hosts"), std::nullopt);
  // An empty path names the mount root, which is a folder and has no text to give.
  EXPECT_EQ(c->read_file("m", ""), std::nullopt);
  EXPECT_EQ(c->read_file("x", "notes.txt"), std::nullopt);
}

TEST(GitMount, CacheFileRoundTripAndEviction) {
  QY_NEEDS_PROGRAM("git");
  GitWorld w;
  const std::string r = w.repo("m", {{"a.txt", "a"}});
  // Rows are matched to mounts by their root, so the rows written here need the canonical spelling
  // the mount will have.
  const std::string root = std::filesystem::canonical(r).string();
  gm::GitFileEntry row{.path = root + "/a.txt", .repo_root = root, .rel_path = "a.txt", .name = "a.txt", .ext = "txt",
                       .size = 1, .mount_id = "m"};
  std::string no_head = gm::write_file_row(row);
  EXPECT_EQ(no_head,
            R"({"path":")" + root + R"(/a.txt","repo_root":")" + root +
                R"(","rel_path":"a.txt","name":"a.txt","ext":"txt","size":1,"head_commit":null,"branch":null,)"
                R"("is_submodule":false,"submodule_chain":[],"mtime":0,"mount_id":"m","last_accessed":0,"access_count":0})");
  // Without the optional key, as an older writer may have left it.
  no_head.replace(no_head.find(R"("head_commit":null,)"), 19, "");
  gm::GitFileEntry other = row;
  other.rel_path = "b.txt";
  other.repo_root = "/elsewhere";
  gm::DirCacheEntry listing{"m", "", {{"a.txt", "a.txt", false, false, 1, "txt"}}, 7};
  gm::DirCacheEntry stale_listing{"m", "old", {}, 3};
  // The file mixes a comment, an empty line, a row ending in CR LF, a line that is not JSON, a row
  // of another root and two listings. A line that cannot be used must not cost the good ones.
  const std::string file = "# comment\n\n" + no_head + "\r\n{not json\n" + gm::write_file_row(other) + "\n" +
                           gm::write_listing(listing) + "\n" + gm::write_listing(stale_listing) + "\n";
  GitWorld::write(w.path() + "/git_mount_cache.jsonl", file);
  w.mount({r});
  auto c = gm::get_cache();
  EXPECT_EQ(c->files().size(), 1u);  // the row of another root is dropped
  EXPECT_EQ(c->dirs().size(), 2u);   // listings are kept
  EXPECT_EQ(c->get_file_entry("m", "a.txt")->head_commit, std::nullopt);
  // The load dropped a row, so memory no longer matches the file and a flush is due.
  EXPECT_TRUE(c->dirty());
  ASSERT_TRUE(c->flush_to_disk());
  EXPECT_FALSE(c->dirty());
  const std::string written = GitWorld::read(c->cache_path());
  // One file row and two listings make three lines; the comment, the blank and the broken line are
  // not carried over.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
  EXPECT_EQ(written.substr(0, written.find('\n')), gm::write_file_row(*c->get_file_entry("m", "a.txt")));
  // A clean flush writes nothing.
  std::filesystem::remove(c->cache_path());
  ASSERT_TRUE(c->flush_to_disk());
  EXPECT_FALSE(std::filesystem::exists(c->cache_path()));

  // Eviction: (0,0) goes before (50,9) and (100,1).
  for (auto [rel, at, n] : {std::tuple{"x", 0, 0}, {"y", 100, 1}, {"z", 50, 9}}) {
    // The two numbers in each tuple are the time of last access and the access count, in that
    // order.
    gm::GitFileEntry e = row;
    e.rel_path = rel;
    e.last_accessed = at;
    e.access_count = n;
    c->put_row(e);
  }
  // There are four file rows for two places: "a.txt" and "x", both at (0,0), have to go. The new
  // bounds take effect in evict_lru, called next.
  c->set_bounds(2, 1);
  c->evict_lru();
  EXPECT_EQ(c->files().size(), 2u);
  EXPECT_NE(c->get_file_entry("m", "y"), nullptr);
  EXPECT_NE(c->get_file_entry("m", "z"), nullptr);
  EXPECT_EQ(c->dirs().size(), 1u);
  // Listings are keyed by mount name, a colon and the folder, so "m:" is the mount root, stamped 7
  // against 3 for "m:old".
  EXPECT_TRUE(c->dirs().contains("m:"));  // the newer listing stays

  // A write that fails is an error and stays to be retried.
  c.release();
  // The handle is released before the cache is reset. The new path lies in a folder that does not
  // exist, and the flush does not create it.
  w.env().set("GIT_MOUNT_CACHE", w.path() + "/no/such/dir/cache.jsonl");
  gm::reset_for_tests();
  auto d = gm::get_cache();
  EXPECT_FALSE(d->flush_to_disk());
  EXPECT_TRUE(d->dirty());
}

TEST(GitMount, EmptyMountsFlushOneLineFeed) {
  GitWorld w;
  w.mount({});
  auto c = gm::get_cache();
  EXPECT_EQ(c->stats().dump(), R"({"cached_dirs":0,"cached_files":0,"mounts":0,"total_accesses":0,"total_cached_size":0})");
  // A new cache with no file behind it is written on its first flush even when it has no entries.
  ASSERT_TRUE(c->flush_to_disk());
  EXPECT_EQ(GitWorld::read(c->cache_path()), "\n");
}

gm::GitFileEntry mkrow(const std::string& root, const std::string& rel, std::uint64_t size) {
  gm::GitFileEntry e;
  e.path = root + "/" + rel;
  e.repo_root = root;
  e.rel_path = rel;
  e.name = std::filesystem::path(rel).filename().string();
  // extension() includes the dot, which is cut off here. The min keeps the start at 0 for a name
  // without extension, because substr(1) on an empty string would throw. Case is kept, which the
  // content test relies on with "upper.MD".
  e.ext = std::filesystem::path(rel).extension().string().substr(std::min<std::size_t>(1, std::filesystem::path(rel).extension().string().size()));
  e.size = size;
  e.mount_id = "m";
  return e;
}

TEST(GitSearch, NamesInRankLengthAndByteOrder) {
  GitWorld w;
  w.mount({});
  auto c = gm::get_cache();
  // The rows are put in by hand and need no mount or file on disk, since a name search reads only
  // the rows.
  for (const char* rel : {"src/main.rs", "a/main.rs", "main/lib.rs", "zz/other.rs"}) c->put_row(mkrow("/r", rel, 1));
  std::vector<std::string> got;
  for (const auto* e : c->search_names_indexed("Main", 10)) got.push_back(e->rel_path);
  // Case is ignored. A match in the file name ranks above one in a folder name, so "main/lib.rs"
  // comes last although it is as long as "src/main.rs"; within a rank the shorter path leads.
  EXPECT_EQ(got, (std::vector<std::string>{"a/main.rs", "src/main.rs", "main/lib.rs"}));
  got.clear();
  for (const auto* e : c->search_names_indexed("", 2)) got.push_back(e->rel_path);
  // An empty query matches every row with equal rank. "a/main.rs" is shortest, and among the three
  // paths of eleven characters "main/lib.rs" is first in byte order.
  EXPECT_EQ(got, (std::vector<std::string>{"a/main.rs", "main/lib.rs"}));
  EXPECT_TRUE(c->search_names_indexed("main", 0).empty());
}

TEST(GitSearch, ContentWithinBudgets) {
  GitWorld w;
  const std::string root = std::filesystem::canonical(w.path()).string() + "/m";
  std::filesystem::create_directories(root);
  w.mount({});
  auto c = gm::get_cache();
  // A size other than 0 is recorded in place of the real one, so the size limit can be tried
  // without writing a large file.
  auto add = [&](const std::string& rel, const std::string& body, std::uint64_t size = 0) {
    GitWorld::write(root + "/" + rel, body);
    c->put_row(mkrow(root, rel, size ? size : body.size()));
  };
  add("a.md", std::string(50, 'x'));
  add("b.md", std::string(60, 'y'));
  add("c.md", std::string(70, 'z'));
  using M = quillory::search_core::MatchMode;
  struct Case {
    std::string query;
    std::uint64_t files, bytes;
    std::size_t hits;
    bool truncated;
  } cases[] = {
      {"nothing", 2, 1 << 20, 0, true},   // file budget 2 of 3
      {"nothing", 10, 10, 0, true},       // the first file is over the bytes left
      {"nothing", 10, 1 << 20, 0, false}, // ran out of candidates
      {"yyy", 10, 1 << 20, 1, false},
      {" ,;| ", 10, 1 << 20, 0, false},
  };
  // The truncated flag tells a search cut short by a budget from one that saw every candidate.
  // With 10 bytes allowed, even the 50-byte a.md does not fit. A query of separators alone holds
  // no words, so it finds nothing and is not called truncated.
  for (const auto& k : cases) {
    auto r = c->search_content_bounded(k.query, 5, M::Phrase, k.files, k.bytes, {});
    EXPECT_EQ(r.hits.size(), k.hits) << k.query << " " << k.files << " " << k.bytes;
    EXPECT_EQ(r.truncated, k.truncated) << k.query << " " << k.files << " " << k.bytes;
  }
  // Extensions are matched exactly, sizes against the 2 MiB line.
  add("upper.MD", "yyy");
  add("huge.txt", "yyy", 2'097'153);
  add("edge.txt", "yyy", 2'097'152);
  // Four rows hold "yyy" and one is left. "m:b.md" is excluded by the last argument, "MD" is not
  // "md", and huge.txt is one byte over the line that edge.txt just meets.
  auto r = c->search_content_bounded("yyy", 10, M::Phrase, 10, 1 << 30, {"m:b.md"});
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].row->rel_path, "edge.txt");

  // Excerpts: whole text without marks; a 60-byte window with marks.
  add("short.txt", "hello world");
  std::string long_text(1000, 'a');
  long_text.replace(100, 4, "QQQQ");
  add("long.txt", long_text);
  add("apart.rs", "fn x() {}\nlet main = 1;\n");
  auto ex = [&](const std::string& q, M mode) {
    auto h = c->search_content_bounded(q, 10, mode, 100, 1 << 30, {});
    return h.hits.empty() ? std::string("<none>") : h.hits[0].excerpt;
  };
  EXPECT_EQ(ex("world", M::Phrase), "hello world");
  // The match starts at byte 100 and is 4 long. Sixty bytes on either side give a start of 40 and
  // a length of 60 + 4 + 60 = 124.
  EXPECT_EQ(ex("qqqq", M::Phrase), "..." + long_text.substr(40, 124) + "...");
  // Both words occur, so the file is a hit, but they never stand together as "fn main" and there
  // is no place to cut an excerpt from.
  EXPECT_EQ(ex("fn main", M::All), "");
  // A character that grows when lowered never splits the excerpt.
  add("wide.txt", std::string(70, 'b') + "İİİ target" + std::string(70, 'c'));
  // Offsets found in lowered text run ahead of the original by what the letters before them have
  // grown, so they cannot be used on it directly.
  const std::string e = ex("target", M::Phrase);
  EXPECT_TRUE(qy::text::is_valid_utf8(e));
  EXPECT_NE(e.find("target"), std::string::npos);
}

TEST(GitSource, NameHitsThenContentWithoutRepeats) {
  QY_NEEDS_PROGRAM("git");
  GitWorld w;
  const std::string r = w.repo("m", {{"cbor.rs", "// cbor codec\n"}, {"lib.rs", "use cbor;\n"}, {"x.bin", "cbor"}});
  w.mount({r});
  gm::warm_index(100);
  quillory::search_config::Budgets b;
  auto hits = quillory::search_sources::git("cbor", quillory::search_core::MatchMode::Phrase,
                                            quillory::search_core::MatchScope::All, 10, b);
  ASSERT_EQ(hits.results.size(), 2u);
  // The count covers all rows in the cache, x.bin included, although its extension keeps its
  // content from being searched.
  EXPECT_EQ(hits.files, 3u);
  EXPECT_EQ(hits.results[0].id, "git:m:cbor.rs");
  // cbor.rs matches by name and by content but is listed once, as a name hit, and name hits carry
  // no excerpt.
  EXPECT_EQ(hits.results[0].excerpt, "");
  EXPECT_EQ(hits.results[0].url, "/git-view/m/cbor.rs");
  EXPECT_EQ(hits.results[0].source, "git");
  EXPECT_EQ(hits.results[1].id, "git:m:lib.rs");
  EXPECT_EQ(hits.results[1].excerpt, "use cbor;\n");
  auto meta = quillory::search_sources::git("cbor", quillory::search_core::MatchMode::Phrase,
                                            quillory::search_core::MatchScope::Metadata, 10, b);
  // By name alone lib.rs drops out, since only its text mentions the word.
  EXPECT_EQ(meta.results.size(), 1u);
  auto content = quillory::search_sources::git("cbor", quillory::search_core::MatchMode::Phrase,
                                               quillory::search_core::MatchScope::Content, 10, b);
  // With names left aside cbor.rs is found through its comment line, so both files still appear.
  EXPECT_EQ(content.results.size(), 2u);
}

}  // namespace
