/*
 * Checks how a CID collection is worded, stored and refused. Two tests pass create_collection a
 * callback in place of the real store, which lets them inspect the paste and choose the answer;
 * the last one stores for real in a temporary home and resolves the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cids/collection.hpp"
#include "server/cids/refs.hpp"
#include "tests/support/support.hpp"

namespace cc = quillory::cid_collection;
using qy::http::Response;

namespace {
const std::string kA = "bafkreia7utbblkyvyamt4ibyij6blfrpek5ibzlty3e76yegbdxur4os54";
const std::string kB = "bafkreihz3tz4xjsflrlpu2upwh24zq2sxvm3banrmfca7v3ifrrzucjh6u";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1714555800));  // 2024-05-01T09:30:00Z
}  // namespace

TEST(Collection, Text) {
  EXPECT_EQ(cc::collection_text({"a", "b"}, "T", "S"), "CID collection: T\nGenerated: S\nPaste refs: 2\n\na\nb\n");
  // The title goes in as given, line feed included, and an empty list still gets its full header
  // and the blank line after it.
  EXPECT_EQ(cc::collection_text({}, "T\nU", "S"), "CID collection: T\nU\nGenerated: S\nPaste refs: 0\n\n");
}

TEST(Collection, StoresOnePasteWithDefaultsAndReadsTheAnswer) {
  std::vector<quillory::model::Paste> stored;
  auto store = [&](const quillory::model::Paste& p, const std::string&) {
    stored.push_back(p);
    return Response::json(200, R"({"id":"c1","url":"http://h/paste/c1","ipfs_cid":null,"cid":"x"})");
  };
  // Four candidates become two: the space before kB is trimmed, the second kA dropped and the
  // blank one ignored. A blank title counts as none, so the default with the count of 2 is used.
  auto c = cc::create_collection("/s", {kA, " " + kB, kA, ""}, std::string("  "), std::nullopt, store, kNow);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "CID collection: CID collection (2 refs)\nGenerated: 2024-05-01T09:30:00Z\n"
                               "Paste refs: 2\n\n" + kA + "\n" + kB + "\n");
  EXPECT_EQ(stored[0].title, "CID collection (2 refs)");
  EXPECT_EQ(stored[0].description, "2 IPFS CIDs, resolvable as pastes");
  EXPECT_EQ(stored[0].keywords, std::vector<std::string>{"cid-collection"});
  EXPECT_EQ(stored[0].cid, std::nullopt);
  // The store's cid member is not passed on, a null ipfs_cid stays null, and cids is the number
  // collected.
  EXPECT_EQ(cc::collection_created_json(*c),
            "{\n  \"id\": \"c1\",\n  \"url\": \"http://h/paste/c1\",\n  \"ipfs_cid\": null,\n  \"cids\": 2\n}");
}

TEST(Collection, Failures) {
  int calls = 0;
  // The returned lambda captures r by value, since the parameter is gone once answering returns;
  // calls outlives it and is shared by reference.
  auto answering = [&](Response r) {
    return [&calls, r](const quillory::model::Paste&, const std::string&) {
      ++calls;
      return r;
    };
  };
  struct Case {
    std::vector<std::string> cids;
    Response answer;
    std::string error;
  } cases[] = {
      {{kA, "nope", kB}, Response::json(200, "{}"), "not valid CIDs: nope"},
      {{" ", ""}, Response::json(200, "{}"), "no CIDs to collect"},
      {{kA}, Response::json(500, R"({"error":"failed to persist paste"})"), "create paste: failed to persist paste"},
      {{kA}, Response::json(200, "not json"), "parse response: "},
      {{kA}, Response::json(200, R"({"url":"u"})"), R"(paste not stored: {"url":"u"})"},
  };
  for (const auto& c : cases) {
    calls = 0;
    auto r = cc::create_collection("/s", c.cids, std::nullopt, std::nullopt, answering(c.answer), kNow);
    ASSERT_FALSE(r);
    // Compared as a prefix, because the parse error continues with the parser's own text.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    // A bad list must be refused before the store is called, while the other failures come from
    // its single answer.
    EXPECT_EQ(calls, c.error.starts_with("not valid") || c.error.starts_with("no CIDs") ? 0 : 1) << c.error;
  }
}

TEST(Collection, AStoredCollectionResolvesToItsCids) {
  qy::testing::TestHome home;
  home.apply_env();
  qy::testing::ScopedEnv env;
  env.set("PASTE_BLOCK_POOL", "off");
  const std::string spool = home.spool().string();
  // Leaves the store and the time at their defaults, so this goes through real storage, and the
  // CIDs must come back in the order given.
  auto c = cc::create_collection(spool, {kA, kB}, std::string("Mine"), std::string("two"));
  ASSERT_TRUE(c) << c.error();
  auto r = cc::resolve(spool, c->id);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->refs.size(), 2u);
  EXPECT_EQ(r->refs[0].cid, kA);
  EXPECT_EQ(r->refs[1].cid, kB);
}
