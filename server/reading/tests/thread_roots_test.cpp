// Thread roots, thread order and depths, and the cache files, over one
// fixture of replies with a cycle, a missing parent, a header-only reply
// and blank or spaced reply values.
#include <algorithm>

#include "lib/fs/fs.hpp"
#include "server/reading/tests/thread_fixture.hpp"

namespace h = quillory::handlers;
using reading_test::Post;
using reading_test::Spool;

namespace {

// In file order. d comes before its parent b so depths cannot lean on order.
void add_fixture(Spool& s) {
  s.add({.id = "d", .timestamp = "20250101_000005", .reply_to = "b", .content = "reply to b"});
  s.add({.id = "a", .timestamp = "20250101_000001", .content = "the root"});
  s.add({.id = "c", .timestamp = "20250101_000003", .reply_to = "a"});
  s.add({.id = "b", .timestamp = "20250101_000002", .reply_to = "a"});
  s.add({.id = "h", .timestamp = "20250101_000004", .header_reply = "a"});
  s.add({.id = "s", .timestamp = "20250101_000006", .reply_to = "  ", .root = "a"});
  s.add({.id = "t", .timestamp = "20250101_000007", .reply_to = " a "});
  s.add({.id = "x", .timestamp = "20250101_000008", .reply_to = "y"});
  s.add({.id = "y", .timestamp = "20250101_000009", .reply_to = "x"});
  s.add({.id = "o", .timestamp = "20250101_000010", .reply_to = "missing"});
  s.add({.id = "p", .timestamp = "20250101_000011", .reply_to = "o"});
}

std::vector<std::string> ids_of(const std::vector<quillory::model::ThreadPost>& posts) {
  std::vector<std::string> out;
  for (const auto& p : posts) out.push_back(p.id);
  return out;
}

}  // namespace

TEST(ReadingThreads, ReplyRelationTakesTheFirstValueThatIsNotBlank) {
  Spool s;
  struct Case {
    Post post;
    std::optional<std::string> want;
  } cases[] = {
      {{.id = "r1", .timestamp = "1", .reply_to = "  ", .root = "b"}, "b"},
      {{.id = "r2", .timestamp = "1", .reply_to = " a "}, " a "},
      {{.id = "r3", .timestamp = "1", .header_reply = "z"}, "z"},
      {{.id = "r4", .timestamp = "1"}, std::nullopt},
      {{.id = "r5", .timestamp = "1", .reply_to = "q", .root = "b"}, "q"},
  };
  for (auto& c : cases) {
    auto rec = s.add(c.post);
    EXPECT_EQ(h::entry_reply_to(rec, s.path()), c.want) << c.post.id;
  }
  // A record whose path lies outside the spool is read through its id's file.
  auto rec = s.add({.id = "r6", .timestamp = "1", .header_reply = "w"});
  rec.uucp_path = "/etc/hostname";
  EXPECT_EQ(h::entry_reply_to(rec, s.path()), "w");
}

TEST(ReadingThreads, RootsCountTheirThreadsAndLeaveCyclesOut) {
  Spool s;
  add_fixture(s);
  auto records = h::read_index_entries(s.path());
  auto roots = h::compute_and_save_thread_roots(records, s.path(), records.size());
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].id, "a");
  EXPECT_EQ(roots[1].id, "t");  // its spaced reply names no paste
  EXPECT_EQ(roots[2].id, "o");  // answers a paste missing from the index
  // The list shows each thread's latest activity.
  EXPECT_EQ(roots[0].timestamp, "20250101_000006");
  EXPECT_EQ(roots[2].timestamp, "20250101_000011");

  auto cache = h::read_threads_cache(s.path());
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->second, records.size());
  ASSERT_EQ(cache->first.size(), 3u);
  EXPECT_EQ(cache->first[0].reply_count, 6u);
  EXPECT_EQ(cache->first[0].timestamp, "20250101_000001");
  EXPECT_EQ(cache->first[1].reply_count, 1u);
  EXPECT_EQ(cache->first[2].reply_count, 2u);
  auto text = qy::fs::read_file(h::thread_roots_cache_path(s.path()));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(
      "{\"indexLen\":11}\n{\"id\":\"a\",\"title\":\"title a\",\"description\":null,"
      "\"timestamp\":\"20250101_000001\",\"size\":8,\"replyCount\":6,"
      "\"lastTimestamp\":\"20250101_000006\"}\n"))
      << *text;
}

TEST(ReadingThreads, KeptRelationGivesTheRootsOfAFullWalkAcrossAppends) {
  // The roots list kept in memory equals the walk over every record, before
  // and after appends that join threads, start new ones and give a waiting
  // answer its parent.
  Spool s;
  add_fixture(s);
  auto full = [&] {
    auto records = h::read_index_entries(s.path());
    std::vector<std::string> out;
    for (const auto& r : h::compute_and_save_thread_roots(records, s.path(), records.size()))
      out.push_back(r.id + " " + r.timestamp);
    return out;
  };
  auto kept = [&] {
    std::vector<std::string> out;
    for (const auto& r : h::thread_roots(s.path())) out.push_back(r.id + " " + r.timestamp);
    return out;
  };
  EXPECT_EQ(kept(), full());
  s.add({.id = "late", .timestamp = "20250101_000099", .reply_to = "a"});
  EXPECT_EQ(kept(), full());
  s.add({.id = "orphan", .timestamp = "20250101_000100", .reply_to = "later-parent"});
  EXPECT_EQ(kept(), full());
  s.add({.id = "later-parent", .timestamp = "20250101_000101"});
  EXPECT_EQ(kept(), full());
  s.add({.id = "a", .timestamp = "20250101_000102", .reply_to = "orphan"});
  EXPECT_EQ(kept(), full());
}

TEST(ReadingThreads, RepeatedIdGivesTwoRootsWithTheLastLinesValues) {
  Spool s;
  s.add({.id = "a", .timestamp = "1", .title = "first"});
  s.add({.id = "a", .timestamp = "2", .title = "second"});
  auto records = h::read_index_entries(s.path());
  auto roots = h::compute_and_save_thread_roots(records, s.path(), 2);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].title, "second");
  EXPECT_EQ(roots[1].title, "second");
}

TEST(ReadingThreads, PostsComeInPreOrderWithDepths) {
  Spool s;
  add_fixture(s);
  struct Case {
    std::string root;
    std::vector<std::string> ids;
    std::vector<std::uint64_t> depths;
  } cases[] = {
      {"a", {"a", "b", "d", "c", "h", "s"}, {0, 1, 2, 1, 1, 1}},
      {"b", {"b", "d"}, {0, 1}},
      {"x", {"x", "y"}, {0, 1}},  // a cycle, entered at either end
      {"y", {"y", "x"}, {0, 1}},
      {"o", {"o", "p"}, {0, 1}},
  };
  for (const auto& c : cases) {
    auto posts = h::build_thread_posts(s.path(), c.root);
    EXPECT_EQ(ids_of(posts), c.ids) << c.root;
    std::vector<std::uint64_t> depths;
    for (const auto& p : posts) depths.push_back(p.depth);
    EXPECT_EQ(depths, c.depths) << c.root;
  }
  auto posts = h::build_thread_posts(s.path(), "a");
  EXPECT_EQ(posts[0].reply_to, std::nullopt);
  EXPECT_EQ(posts[4].reply_to, "a");  // from the paste file's header
  EXPECT_EQ(posts[5].reply_to, "a");  // from the record's root
  EXPECT_EQ(posts[0].url, "/paste/a");
  EXPECT_EQ(posts[0].content_excerpt, "the root");
}

TEST(ReadingThreads, LongChainsWalkWithoutRecursion) {
  Spool s;
  std::vector<quillory::model::PasteIndex> records;
  for (int i = 0; i < 20000; ++i) {
    quillory::model::PasteIndex r;
    r.id = "n" + std::to_string(i);
    r.timestamp = "1";
    if (i) r.reply_to = "n" + std::to_string(i - 1);
    records.push_back(r);
  }
  auto by_id = h::records_by_id(records);
  h::ChildrenMap children;
  for (const auto& r : records)
    if (r.reply_to) children[*r.reply_to].push_back(r.id);
  std::unordered_set<std::string> visited;
  auto ids = h::collect_thread_ids("n0", children, by_id, visited);
  ASSERT_EQ(ids.size(), records.size());
  h::DepthMap depths;
  h::thread_depths("n0", children, depths);
  EXPECT_EQ(depths["n19999"], 19999u);
}

TEST(ReadingThreads, PostsCacheIsServedWhileTheIndexKeepsItsLength) {
  Spool s;
  add_fixture(s);
  ASSERT_EQ(h::build_thread_posts(s.path(), "a").size(), 6u);
  const std::string cache = h::thread_posts_cache_path(s.path(), "a");
  auto text = qy::fs::read_file(cache);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"indexLen\":11}\n{\"id\":\"a\",\"title\":\"title a\","
                                "\"description\":null,\"replyTo\":null,"))
      << *text;

  // A changed title in a fresh cache shows: the cache is what was served.
  std::string edited = *text;
  edited.replace(edited.find("title a"), 7, "cached!");
  ASSERT_TRUE(qy::fs::write_atomic(cache, edited));
  auto cached = h::build_thread_posts(s.path(), "a");
  EXPECT_EQ(cached[0].title, "cached!");
  EXPECT_EQ(cached[0].content_excerpt, "the root");  // excerpts are read anew
  EXPECT_EQ(cached[2].depth, 2u);

  // One more index line makes it stale.
  s.add({.id = "e", .timestamp = "20250101_000012", .reply_to = "a"});
  auto fresh = h::build_thread_posts(s.path(), "a");
  EXPECT_EQ(fresh[0].title, "title a");
  EXPECT_EQ(fresh.size(), 7u);
}

TEST(ReadingThreads, UnknownAndUnsafeIdsLeaveNoCacheFile) {
  Spool s;
  add_fixture(s);
  for (std::string id : {"nope", "../escape", "a/b", ".hidden"}) {
    EXPECT_TRUE(h::build_thread_posts(s.path(), id).empty()) << id;
  }
  auto dir = qy::fs::list_dir(h::thread_cache_dir(s.path()));
  EXPECT_TRUE(!dir || dir->empty());
  EXPECT_FALSE(s.exists("escape.jsonl"));
}

TEST(ReadingThreads, CacheFilesWithoutAReadableMetaLineCountAsAbsent) {
  Spool s;
  const std::string root =
      "{\"id\":\"a\",\"title\":\"t\",\"timestamp\":\"1\",\"size\":1,\"replyCount\":1,"
      "\"lastTimestamp\":\"1\"}";
  struct Case {
    std::string text;
    std::optional<std::size_t> entries;
  } cases[] = {
      {"", std::nullopt},
      {"\n" + root + "\n", std::nullopt},
      {"not json\n" + root + "\n", std::nullopt},
      {"[3]\n" + root + "\n", std::nullopt},
      {"{\"indexLen\":3}\n" + root + "\n{\"id\":\"b\"}\n\n" + root, 2},
      {"{\"indexLen\":3}\r\n" + root + "\r\n", 1},
      {"{\"indexLen\":3,\"extra\":true}\n{\"other\":\"x\"," + root.substr(1) + "\n", 1},
  };
  ASSERT_TRUE(qy::fs::make_dirs(h::thread_cache_dir(s.path())));
  EXPECT_FALSE(h::read_threads_cache(s.path()));  // no file at all
  for (const auto& c : cases) {
    ASSERT_TRUE(qy::fs::write_atomic(h::thread_roots_cache_path(s.path()), c.text));
    auto got = h::read_threads_cache(s.path());
    if (!c.entries) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->first.size(), *c.entries) << c.text;
      EXPECT_EQ(got->second, 3u);
    }
  }
}

TEST(ReadingThreads, TitlesFallBackAndExcerptsKeepWholeCharacters) {
  Spool s;
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += (i % 2) ? "é" : "x";
  s.add({.id = "a", .timestamp = "1", .content = long_text, .title = "untitled"});
  s.add({.id = "b", .timestamp = "2", .reply_to = "a", .title = "untitled", .description = "about b"});
  s.add({.id = "c", .timestamp = "3", .reply_to = "a", .title = "-"});
  s.add({.id = "k", .timestamp = "4", .reply_to = "a",
         .content = "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEsecretsecret\n"
                    "-----END RSA PRIVATE KEY-----\nafter"});
  auto posts = h::build_thread_posts(s.path(), "a");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].title, "a");
  EXPECT_EQ(posts[1].title, "about b");
  EXPECT_EQ(posts[2].title, "c");
  EXPECT_EQ(posts[0].content_excerpt, h::first_chars(long_text, 240));
  EXPECT_EQ(posts[0].content_excerpt.size(), 360u);  // 120 one-byte and 120 two-byte characters
  EXPECT_EQ(posts[3].content_excerpt.find("MIIEsecret"), std::string::npos);
  EXPECT_NE(posts[3].content_excerpt.find("after"), std::string::npos);
}
