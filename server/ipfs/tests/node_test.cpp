/*
 * Tests the pin store and repo statistics by calling ipfs_node directly on a temporary repo. Most
 * tests add blocks, pin a root, and then look at both the returned value and the text of
 * pins.json, since a refused operation must leave that file alone. Pinning walks the tree below a
 * root and fails if a block is missing or the walk grows too large. Statistics are cached between
 * calls, so the fixture clears them before and after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_node.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using namespace quillory::ipfs_node;
namespace fsys = std::filesystem;

namespace {

qy::mf::ByteSpan bytes_of(std::string_view s) { return qy::mf::as_bytes(s); }

// The read result is dereferenced unchecked, so the file must exist.
std::string slurp(const fsys::path& p) { return *qy::fs::read_file(p); }

// A dag-pb file node over the given children CIDs (sizes are not checked).
std::string put_node(const std::vector<std::string>& children) {
  qy::mf::PbNode n;
  for (auto& c : children) n.links.push_back({*qy::mf::parse_cid(c), std::string(), 1});
  n.data = qy::mf::Bytes{8, 2};
  auto bytes = qy::mf::encode_dag_pb(n);
  auto cid = qy::mf::Cid::v1(qy::mf::kDagPb, qy::mf::sha2_256(bytes)).to_string();
  // The node is stored under its own hash, but its children are not required to exist. That is how
  // the tests make incomplete trees.
  EXPECT_TRUE(ipfs::put_verified(cid, bytes));
  return cid;
}

struct Node : ::testing::Test {
  qy::testing::TempDir dir{"quillory-pins"};
  qy::testing::ScopedEnv env;
  fsys::path repo;
  void SetUp() override {
    repo = dir.path() / "repo";
    fsys::create_directories(repo);
    env.set("IPFS_PATH", repo.string());
    invalidate_stats();
  }
  // Clears the cache again so that a later test cannot read numbers taken from this test's
  // temporary directory.
  void TearDown() override { invalidate_stats(); }
  fsys::path pins_file() const { return repo / "pins.json"; }
};

}  // namespace

TEST(PinTime, FewestExactFractionDigits) {
  // Fractions are printed in groups of three digits: none for a whole second, `.120` rather than
  // `.12` for 120 ms, six digits for microseconds, and nine as soon as a single nanosecond is left
  // over.
  struct Case { std::int64_t nanos; const char* want; } cases[] = {
      {1735689600LL * 1000000000, "2025-01-01T00:00:00+00:00"},
      {1735689600LL * 1000000000 + 120000000, "2025-01-01T00:00:00.120+00:00"},
      {1735689600LL * 1000000000 + 123456000, "2025-01-01T00:00:00.123456+00:00"},
      {1735689600LL * 1000000000 + 123456789, "2025-01-01T00:00:00.123456789+00:00"},
      {1735689600LL * 1000000000 + 1, "2025-01-01T00:00:00.000000001+00:00"},
  };
  for (auto& c : cases) EXPECT_EQ(pin_time(c.nanos), c.want);
}

TEST(PinFileFormat, WritesIndentedAndReadsStrictly) {
  PinFile f{1, {{"bafkreiabc", "2025-01-01T00:00:00+00:00", 1, 3, "api"}}};
  // The text is compared exactly, so field order, two-space indentation and the absence of a final
  // newline are all part of the format.
  EXPECT_EQ(encode_pin_file(f),
            "{\n  \"version\": 1,\n  \"pins\": [\n    {\n      \"cid\": \"bafkreiabc\",\n"
            "      \"pinned_at\": \"2025-01-01T00:00:00+00:00\",\n      \"blocks\": 1,\n"
            "      \"bytes\": 3,\n      \"source\": \"api\"\n    }\n  ]\n}");
  EXPECT_EQ(encode_pin_file(PinFile{}), "{\n  \"version\": 1,\n  \"pins\": []\n}");
  auto back = decode_pin_file(encode_pin_file(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pins, f.pins);

  const char* entry = R"({"cid":"x","pinned_at":"t","blocks":1,"bytes":2,"source":"api"})";
  // A different version number and unknown top-level fields are accepted. A missing, repeated or
  // negative version is refused, as is 4294967296, one more than an unsigned 32-bit integer holds.
  // Missing entry fields, wrong types and text after the closing brace fail as well.
  struct Case { std::string text; bool ok; } cases[] = {
      {std::string(R"({"version":7,"extra":[1],"pins":[)") + entry + "]}", true},
      {R"({"pins":[]})", false},
      {R"({"version":1,"version":1,"pins":[]})", false},
      {R"({"version":-1,"pins":[]})", false},
      {R"({"version":4294967296,"pins":[]})", false},
      {R"({"version":1,"pins":[{"cid":"x","pinned_at":"t","blocks":1,"bytes":2}]})", false},
      {R"({"version":1,"pins":[{"cid":"x","pinned_at":"t","blocks":"1","bytes":2,"source":"a"}]})", false},
      {R"({"version":1,"pins":{}})", false},
      {R"({"version":1,"pins":[]} x)", false},
  };
  for (auto& c : cases) EXPECT_EQ(decode_pin_file(c.text).has_value(), c.ok) << c.text;
}

TEST_F(Node, PinRawBlockAndRepin) {
  auto cid = *ipfs::ipfs_add_bytes(bytes_of("hello"));
  auto p = pin(cid, "api");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->blocks, 1u);
  EXPECT_EQ(p->bytes, 5u);
  EXPECT_EQ(p->source, "api");
  auto other = *ipfs::ipfs_add_bytes(bytes_of("other"));
  ASSERT_TRUE(pin(other, "mirror"));
  // Pinning a CID again replaces its entry instead of adding a second one. The new entry carries
  // the new source and moves to the end, so the list becomes `other`, then `cid`.
  ASSERT_TRUE(pin(cid, "tile"));
  auto list = pins();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].cid, other);
  EXPECT_EQ(list[1].cid, cid);
  EXPECT_EQ(list[1].source, "tile");
  EXPECT_TRUE(slurp(pins_file()).starts_with("{\n  \"version\": 1,"));
  EXPECT_TRUE(is_pinned(cid));
}

TEST_F(Node, PinIncompleteTreeAndBadCid) {
  auto a = *ipfs::ipfs_add_bytes(bytes_of("a"));
  auto b = *ipfs::ipfs_add_bytes(bytes_of("b"));
  // paste_cid computes a CID without storing anything, so these two children are known by name but
  // absent.
  auto gone1 = ipfs::paste_cid(bytes_of("gone1"));
  auto gone2 = ipfs::paste_cid(bytes_of("gone2"));
  auto root = put_node({a, gone1, b, gone2});
  auto r = pin(root, "api");
  ASSERT_FALSE(r);
  // Five blocks are the root plus its four children. The walk goes on past the first missing
  // block, since both are counted.
  EXPECT_EQ(r.error(), root + " is incomplete: 2 of 5 blocks missing");
  EXPECT_FALSE(fsys::exists(pins_file()));
  EXPECT_EQ(pin("no-cid", "api").error(), "invalid CID: no-cid");
}

TEST_F(Node, WalkBudget) {
  std::vector<std::string> leaves;
  // Each leaf has different text and therefore its own CID.
  for (int i = 0; i < 4096; ++i) {
    std::string s = "leaf " + std::to_string(i);
    leaves.push_back(ipfs::paste_cid(bytes_of(s)));
    ASSERT_TRUE(ipfs::put_verified(leaves.back(), bytes_of(s)));
  }
  auto root = put_node(leaves);  // 4097 distinct blocks
  auto c = closure(root);
  ASSERT_TRUE(c);
  // closure reports the overrun as a flag on a successful result; pin turns that flag into an
  // error.
  EXPECT_TRUE(c->truncated);
  EXPECT_EQ(pin(root, "api").error(), root + " exceeds the 4096-block walk budget");
}

TEST_F(Node, UnpinCases) {
  auto cid = *ipfs::ipfs_add_bytes(bytes_of("hello"));
  ASSERT_TRUE(pin(cid, "api"));
  // A version 0 CID implies the dag-pb codec, while this block is raw. The hash is the same but
  // the CID is not, so nothing may be unpinned.
  auto v0 = qy::mf::Cid::v0(qy::mf::parse_cid(cid)->hash).to_string();
  EXPECT_EQ(unpin(v0), false);  // another spelling of another CID
  // An unchanged modification time shows that a miss does not rewrite the file.
  auto before = fsys::last_write_time(pins_file());
  EXPECT_EQ(unpin("never"), false);
  EXPECT_EQ(fsys::last_write_time(pins_file()), before);
  EXPECT_EQ(unpin(cid), true);
  // Removing the last pin leaves a valid file with an empty list; the file is not deleted.
  EXPECT_EQ(slurp(pins_file()), "{\n  \"version\": 1,\n  \"pins\": []\n}");
  EXPECT_EQ(unpin(cid), false);
}

TEST_F(Node, PinRecordsCanonicalText) {
  auto cid = *ipfs::ipfs_add_bytes(bytes_of("hello"));
  // The same CID in uppercase base32. pin and unpin both parse their argument, so they meet on the
  // lowercase form that pin records.
  auto upper = qy::mf::parse_cid(cid)->to_string(qy::mf::Base::base32upper);
  auto p = pin("/ipfs/" + upper, "api");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->cid, cid);
  EXPECT_EQ(unpin(upper), true);
}

TEST_F(Node, UnreadablePinsFileIsKept) {
  auto cid = *ipfs::ipfs_add_bytes(bytes_of("hello"));
  // Well-formed JSON that lacks required fields. The stream below lives in its own block so that
  // it is closed before the file is read.
  const std::string broken = R"({"pins":[{"cid":"earlier"}]})";
  { std::ofstream(pins_file()) << broken; }
  // The capture has to exist before read_pins runs, or the warning would be missed.
  qy::log::Capture capture;
  EXPECT_TRUE(read_pins().empty());
  EXPECT_TRUE(capture.contains("📦 pins: cannot parse " + pins_file().string() + ": missing field `"));;
  // Reading treats the broken file as empty, but writing must not: saving a list built from
  // nothing would erase the earlier pins.
  auto p = pin(cid, "api");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("cannot parse " + pins_file().string()), std::string::npos) << p.error();
  // The text does mention `earlier`, yet unpin does not succeed on a file that cannot be decoded.
  EXPECT_FALSE(unpin("earlier"));
  EXPECT_EQ(slurp(pins_file()), broken);
  EXPECT_EQ(stats().pins, 0u);
}

TEST_F(Node, NoRepository) {
  env.set("IPFS_PATH", (dir.path() / "absent").string());
  EXPECT_TRUE(read_pins().empty());
  // Reading without a repo yields an empty list, whereas writing is an error.
  EXPECT_EQ(write_pins({}).error(), "no IPFS repo configured");
  auto cid = ipfs::paste_cid(bytes_of("x"));
  // The walk fails before any attempt to write pins, so the error is about the tree. A lone root
  // that is absent counts as one of one.
  EXPECT_EQ(pin(cid, "api").error(), cid + " is incomplete: 1 of 1 blocks missing");
  auto s = stats();
  EXPECT_EQ(s, (Stats{std::nullopt, 0, 0, 0, 0}));
  EXPECT_EQ(stats_json(s).dump(), R"({"repo":null,"blocks":0,"bytes":0,"pins":0,"pinned_bytes":0})");
}

TEST_F(Node, StatsCountsOnlyBlockFilesAndCaches) {
  auto cid = *ipfs::ipfs_add_bytes(bytes_of("hello"));
  // The expected total is the 5-byte `hello` block plus the nested 3-byte X.data, so 2 blocks and
  // 8 bytes. Files are counted by their .data ending at this depth too, which leaves out X.tmp-42,
  // and the symlink L.data is not counted a second time.
  fsys::create_directories(repo / "blocks" / "AA" / "deeper");
  { std::ofstream(repo / "blocks" / "AA" / "deeper" / "X.data") << "123"; }
  { std::ofstream(repo / "blocks" / "AA" / "X.tmp-42") << "123"; }
  fsys::create_symlink(repo / "blocks" / "AA" / "deeper" / "X.data", repo / "blocks" / "AA" / "L.data");
  auto s = stats();
  EXPECT_EQ(s.repo, repo.string());
  EXPECT_EQ(s.blocks, 2u);
  EXPECT_EQ(s.bytes, 8u);

  // Served from the cache: a file added behind its back is not seen...
  { std::ofstream(repo / "blocks" / "AA" / "Y.data") << "1"; }
  EXPECT_EQ(stats().blocks, 2u);
  // ...until a pin empties it.
  ASSERT_TRUE(pin(cid, "api"));
  auto after = stats();
  // The third block is Y.data, which was on disk all along and is found by the recount.
  EXPECT_EQ(after.blocks, 3u);
  EXPECT_EQ(after.pins, 1u);
  EXPECT_EQ(after.pinned_bytes, 5u);
}

TEST_F(Node, Gateways) {
  // Spaces and trailing slashes are trimmed, and entries left empty are dropped. A list made up of
  // such entries gives no gateways at all.
  struct Case { std::optional<std::string> env; std::vector<std::string> want; } cases[] = {
      {" https://a.example// ,, https://b.example/ ", {"https://a.example", "https://b.example"}},
      {",", {}},
      {" / , ", {}},
  };
  for (auto& c : cases) {
    env.set("IPFS_GATEWAYS", *c.env);
    EXPECT_EQ(gateways(), c.want) << *c.env;
  }
  // A blank value behaves like an unset variable and brings the defaults, unlike `,`, which is a
  // configured but empty list.
  env.set("IPFS_GATEWAYS", "  ");
  auto defaults = gateways();
  EXPECT_EQ(defaults.size(), 4u);
  for (auto& g : defaults) EXPECT_TRUE(g.starts_with("https://") && !g.ends_with("/")) << g;
  env.unset("IPFS_GATEWAYS");
  EXPECT_EQ(gateways(), defaults);
}
