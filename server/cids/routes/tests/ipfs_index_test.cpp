/*
 * Tests how the IPFS index collects its rows and how it cuts them into pages, over temporary
 * directories that each test fills itself. rows_with_source reads index.jsonl when there is one
 * and otherwise the .meta files. load_page works on such rows: it keeps those with an ipfs_cid,
 * applies the query, then the offset and the limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/cids/routes/ipfs_index.hpp"
#include "server/search/catalogue.hpp"
#include "tests/support/support.hpp"

namespace ii = quillory::ipfs_index;

namespace {
using qy::testing::put;
// Reduces the rows to their ids in order, so one comparison checks both sorting and thinning.
std::vector<std::string> ids(const ii::RowsWithSource& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.id);
  return out;
}
}  // namespace

TEST(IpfsIndexRows, ReadingSortingAndThinning) {
  qy::testing::TempDir dir;
  const std::string spool = dir.path().string();
  // An empty catalogue still counts as one: x.meta beside it is not read and the source stays
  // index.jsonl.
  put(dir.path() / "index.jsonl", "");
  put(dir.path() / "x.meta", "Title: ignored\n");
  auto r = ii::rows_with_source(spool);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.source, "index.jsonl");
  EXPECT_EQ(r.scanned, 0u);

  put(dir.path() / "index.jsonl",
      "\n   \nnot json\n{\"id\":\"  \"}\n"
      "{\"id\":\"a\",\"title\":\"first\",\"timestamp\":\"t1\",\"ipfs_cid\":\"  \"}\n"
      "{\"id\":\"a\",\"title\":\"second\",\"timestamp\":\"t1\"}\n"
      "{\"id\":\"b\",\"title\":\"bad \xff byte\",\"timestamp\":\"t5\"}\n"
      "{\"id\":\"c\",\"timestamp\":\"t3\"}\n"
      "{\"id\":\"c\",\"timestamp\":\"t2\"}\n"
      "{\"id\":\"d\",\"timestamp\":\"t4\"}\n"
      "{\"id\":\"d\",\"timestamp\":\"t0\"}\n");
  r = ii::rows_with_source(spool);
  EXPECT_EQ(r.source, "index.jsonl");
  EXPECT_EQ(r.scanned, 7u);  // the blank id counts; blank, damaged and non-UTF-8 lines do not
  // t4 d, t3 c, (t2 c dropped: neighbour), t1 a (the earlier line), t0 d (not a neighbour).
  EXPECT_EQ(ids(r), (std::vector<std::string>{"d", "c", "a", "d"}));
  EXPECT_EQ(r.rows[2].title, "first");
  // An ipfs_cid made of blanks is read as empty.
  EXPECT_EQ(r.rows[2].ipfs_cid, "");
}

TEST(IpfsIndexRows, MetaFilesWithoutACatalogue) {
  qy::testing::TempDir dir;
  // The timestamp is the part of the file name before the first underscore, here day1. A plus sign
  // before the size is accepted, the IPFS value is trimmed, and a line without a colon is skipped.
  put(dir.path() / "day1_x_note.meta", "Title: T\nSize: +12\nIPFS:  bafy  \nno colon\n");
  // "12kB" is not a plain number, so the size becomes 0 and not 12.
  put(dir.path() / "day2.meta", "Size: 12kB\n");
  put(dir.path() / "other.txt", "Title: not meta\n");
  auto r = ii::rows_with_source(dir.path().string());
  EXPECT_EQ(r.source, "spool metadata");
  EXPECT_EQ(r.scanned, 2u);
  ASSERT_EQ(ids(r), (std::vector<std::string>{"day2", "day1_x_note"}));
  EXPECT_EQ(r.rows[1].timestamp, "day1");
  EXPECT_EQ(r.rows[1].size, 12u);
  EXPECT_EQ(r.rows[1].ipfs_cid, "bafy");
  EXPECT_EQ(r.rows[0].size, 0u);
}

TEST(IpfsIndexPage, FilterAndPaging) {
  qy::testing::TempDir dir;
  const std::string desc(100, 'd');
  put(dir.path() / "index.jsonl",
      "{\"id\":\"p1\",\"title\":\"\",\"description\":\"  " + desc + "  \",\"timestamp\":\"t1\",\"ipfs_cid\":\"bafyxabcx\","
      "\"cid\":\"zzz\"}\n{\"id\":\"p2\",\"title\":\"Two\",\"timestamp\":\"t2\",\"ipfs_cid\":\"bafyqqq\"}\n"
      "{\"id\":\"p3\",\"title\":\"Three\",\"timestamp\":\"t3\"}\n");
  const std::string spool = dir.path().string();
  auto page = ii::load_page(spool, "", 0, 100);
  // Two of three rows match even without a query, because p3 has no ipfs_cid.
  EXPECT_EQ(page.matched, 2u);
  ASSERT_EQ(page.posts.size(), 2u);
  // The title of p1 is empty, so its description stands in, trimmed of its blanks and cut from 100
  // to 80 characters.
  EXPECT_EQ(page.posts[1].title, std::string(80, 'd'));
  EXPECT_EQ(page.available, 0u);  // no block store here
  // Blanks around the query and its case do not matter: "  ABC " finds the abc inside bafyxabcx.
  page = ii::load_page(spool, "  ABC ", 0, 100);
  ASSERT_EQ(page.posts.size(), 1u);
  EXPECT_EQ(page.posts[0].id, "p1");
  EXPECT_EQ(ii::load_page(spool, "zzz", 0, 100).matched, 0u);  // the content CID is not searched
  page = ii::load_page(spool, "", 7, 100);
  EXPECT_TRUE(page.posts.empty());
  // An offset past the end is lowered to the number of matches, here from 7 to 2, and gives an
  // empty page.
  EXPECT_EQ(page.offset, 2u);
  EXPECT_EQ(page.matched, 2u);
  // A limit of 0 means no posts, not an unlimited page.
  EXPECT_TRUE(ii::load_page(spool, "", 0, 0).posts.empty());
}
