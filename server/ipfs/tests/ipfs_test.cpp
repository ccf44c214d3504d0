/*
 * Checks the local block repository: how CIDs and file names are derived, how blocks are written,
 * verified and read, and how larger content is split into a tree. The tests work in a temporary
 * repository that IPFS_PATH points to and look at the resulting files directly. Adding content
 * stores raw leaf blocks plus a dag-pb root when one chunk is not enough. put_verified checks the
 * hash before storing, whereas write_block_in takes the caller's word for the CID. Blocks are
 * filed by multihash, so different CIDs of the same bytes can share a file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "server/ipfs/ipfs.hpp"
#include "tests/support/support.hpp"

using namespace quillory::ipfs;
namespace fsys = std::filesystem;

namespace {

// The CIDv1 of the three bytes "abc", with the raw codec and sha2-256.
const std::string kAbc = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";

ByteSpan bytes_of(std::string_view s) { return qy::mf::as_bytes(s); }

// Gives each test an empty repository, so file counts start from zero.
struct Repo : ::testing::Test {
  qy::testing::TempDir dir{"quillory-ipfs"};
  qy::testing::ScopedEnv env;
  Path repo;
  void SetUp() override {
    repo = dir.path() / "repo";
    fsys::create_directories(repo);
    env.set("IPFS_PATH", repo.string());
  }
  // Looks for the text anywhere in the full path and not just at its end. That is why it can find
  // ".tmp-" in the middle of a name as well as ".data".
  std::size_t count_files(const std::string& ext) {
    std::size_t n = 0;
    for (auto& e : fsys::recursive_directory_iterator(repo))
      if (e.is_regular_file() && e.path().string().find(ext) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace

TEST(Cids, AbcExample) {
  auto digest = qy::crypto::sha256(qy::crypto::ByteView("abc"));
  EXPECT_EQ(cid_from_digest(digest), kAbc);
  EXPECT_EQ(paste_cid(bytes_of("abc")), kAbc);
  // The token is the 12 characters that follow the fixed "bafkrei" prefix.
  EXPECT_EQ(cid_token(kAbc), "f2pall7dybz7");
  auto p = block_path_in("/r", kAbc);
  ASSERT_TRUE(p);
  // The file name is the multihash in upper-case base32, without version or codec. The folder is
  // named after the two characters before the last one: the name ends in LLI, so the folder is LL.
  EXPECT_EQ(p->string(), "/r/blocks/LL/CIQLU6AWX6HQDT7KIFAUBXS5VYRCHMADMGRZMF32TS2BB73B6IABLLI.data");
  EXPECT_FALSE(block_path_in("/r", "not a cid"));
}

TEST(Cids, TokenCases) {
  // The refused cases are, in order: one character short, an upper-case letter, the digit 1 which
  // base32 lacks, a dag-pb prefix, and a CIDv0.
  struct Case { std::string cid; std::optional<std::string> token; } cases[] = {
      {kAbc, "f2pall7dybz7"},
      {"bafkreif2pall7dybz7", "f2pall7dybz7"},  // the rest is not examined
      {"bafkreif2pall7dybz", std::nullopt},
      {"bafkreiF2pall7dybz7", std::nullopt},
      {"bafkreif2pall1dybz7", std::nullopt},
      {"bafybeif2pall7dybz7vecq", std::nullopt},
      {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(cid_token(c.cid), c.token) << c.cid;
}

TEST(Cids, StampCidToken) {
  const std::string v0 = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
  const std::string dagpb = "bafybeihg3e62nzeh2wesu7sbcgtdxsleylcdvrl7fwrmn2b22vuqom2vna";
  // The token goes before the first dot, so "note.tar.gz" keeps its double extension, but a
  // leading dot as in ".env" does not count. A name that already has the token stays as it is, and
  // a CID without a token changes nothing.
  struct Case { std::string name, cid, want; } cases[] = {
      {"20250101_120000_note.tar.gz", kAbc, "20250101_120000_note_f2pall7dybz7.tar.gz"},
      {"note", kAbc, "note_f2pall7dybz7"},
      {".env", kAbc, ".env_f2pall7dybz7"},
      {"note_f2pall7dybz7.txt", kAbc, "note_f2pall7dybz7.txt"},
      {"note.txt", v0, "note.txt"},
      {"note.txt", dagpb, "note.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(stamp_cid_token(c.name, c.cid), c.want) << c.name;
}

TEST(Cids, PasteIdForCid) {
  qy::testing::TempDir spool{"quillory-spool"};
  auto touch = [&](const std::string& name) { std::ofstream(spool.path() / name) << "x"; };
  // Two files match, and the later name is created first, so the expected result shows that the
  // smallest name wins and not the first one made. The entries to be ignored all sort earlier
  // still and would win if they were counted.
  touch("20250102_b_f2pall7dybz7.txt");
  touch("20250101_a_f2pall7dybz7");
  touch("20240101_f2pall7dybz7.cid");   // alias file: ignored
  touch("20230101_xf2pall7dybz7.txt");  // token only part of a piece
  fsys::create_directory(spool.path() / "20220101_f2pall7dybz7");  // not a file
  EXPECT_EQ(paste_id_for_cid(spool.path(), kAbc), "20250101_a_f2pall7dybz7");
  EXPECT_FALSE(paste_id_for_cid(spool.path(), "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"));
  EXPECT_FALSE(paste_id_for_cid(spool.path() / "missing", kAbc));
  // Only a whole CID names a paste, not a text that starts like one.
  EXPECT_FALSE(paste_id_for_cid(spool.path(), "bafkreif2pall7dybz7"));
  // Text after the CID makes the whole argument something other than a CID, even though its token
  // would match.
  EXPECT_FALSE(paste_id_for_cid(spool.path(), kAbc + "<img src=x onerror=alert(1)>"));
  // This token, hdwdcefgh4dq, is in none of the file names.
  EXPECT_FALSE(paste_id_for_cid(spool.path(),
                                "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"));
}

TEST_F(Repo, AddBytesSmallEmptyAndTwoLeaves) {
  // Up to one chunk: one raw block whose CID is the paste CID.
  auto small = ipfs_add_bytes(bytes_of("abc"));
  EXPECT_EQ(small, kAbc);
  EXPECT_EQ(ipfs_cat(kAbc), (Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(has_block(kAbc));

  // Empty content is stored too, as a block of zero bytes, so reading it gives an empty value and
  // not a failure.
  auto empty = ipfs_add_bytes({});
  EXPECT_EQ(empty, paste_cid({}));
  EXPECT_EQ(ipfs_cat(*empty), Bytes{});

  // One byte more than a chunk of 262144, which gives a full leaf, a leaf holding a single "q",
  // and a root to link them.
  std::string big(262145, 'q');
  auto root = ipfs_add_bytes(bytes_of(big));
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->starts_with("bafybei"));
  // Two blocks from the steps above, and three from this one: two leaves and the root.
  EXPECT_EQ(count_files(".data"), 2u + 3u);
  EXPECT_EQ(ipfs_add_bytes(bytes_of(big)), root);  // same files again
  EXPECT_EQ(count_files(".data"), 5u);
  EXPECT_EQ(count_files(".tmp-"), 0u);

  // ipfs_cat returns the bytes of the one block named, not the joined file, so for a root it gives
  // the encoded node that dag_links decodes.
  auto links = dag_links(*root, *ipfs_cat(*root));
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[1], paste_cid(bytes_of("q")));
  // A raw block has no links by definition, so its bytes are not decoded and even nonsense gives
  // an empty list.
  EXPECT_EQ(dag_links(kAbc, bytes_of("not even dag-pb")), std::vector<std::string>{});
}

TEST_F(Repo, CidV0AndV1ShareOneBlockFile) {
  auto v1 = qy::mf::parse_cid(kAbc);
  auto v0 = qy::mf::Cid::v0(v1->hash).to_string();
  auto dagcbor = qy::mf::Cid::v1(qy::mf::kDagCbor, v1->hash).to_string();
  EXPECT_EQ(block_path_in(repo, v0), block_path_in(repo, kAbc));
  EXPECT_EQ(block_path_in(repo, dagcbor), block_path_in(repo, kAbc));
  // Stored under the CIDv0 and then found under the CIDv1, because both lead to the same path.
  ASSERT_TRUE(put_verified(v0, bytes_of("abc")));
  EXPECT_TRUE(has_block(kAbc));
}

TEST_F(Repo, AWrittenBlockIsWholeAndReplacesACutOne) {
  auto path = block_path_in(repo, kAbc);
  ASSERT_TRUE(path);
  // The shard folder is made on first use; a cut file already there (a
  // crash) is replaced whole; writing it again leaves it whole.
  ASSERT_TRUE(write_block_in(repo, kAbc, bytes_of("abc")));
  EXPECT_EQ(qy::fs::read_file(path->string()).value_or(""), "abc");
  // Writes straight to the file, going round the store, to imitate a block that was cut short.
  qy::testing::put(*path, "a");
  ASSERT_TRUE(write_block_in(repo, kAbc, bytes_of("abc")));
  EXPECT_EQ(qy::fs::read_file(path->string()).value_or(""), "abc");
  ASSERT_TRUE(write_block_in(repo, kAbc, bytes_of("abc")));
  EXPECT_EQ(qy::fs::read_file(path->string()).value_or(""), "abc");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path->parent_path())) names.push_back(e.path().filename());
  // The block must be alone in its folder: a temporary file left behind by any of the writes would
  // show up here.
  EXPECT_EQ(names, std::vector<std::string>{path->filename().string()});
}

TEST_F(Repo, PutVerifiedAndItsRefusals) {
  // A dag-pb block under its CIDv0.
  qy::mf::PbNode node;
  node.data = qy::mf::Bytes{8, 1};
  auto block = qy::mf::encode_dag_pb(node);
  auto v0 = qy::mf::Cid::v0(qy::mf::sha2_256(block)).to_string();
  auto ok = put_verified(v0, block);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ipfs_cat(v0), block);

  // The bytes differ from "abc" in the last letter. The error names the CID asked for and the
  // digest actually found.
  auto forged = put_verified(kAbc, bytes_of("abd"));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "block does not hash to " + kAbc + " (got sha2-256 " +
                                qy::crypto::sha256_hex("abd") + ")");

  qy::mf::Cid other = qy::mf::Cid::v1(qy::mf::kRaw, qy::mf::Multihash{0x13, qy::mf::Bytes(64, 1)});
  auto unsupported = put_verified(other.to_string(), bytes_of("abc"));
  EXPECT_EQ(unsupported.error(), "unsupported multihash 0x13 for " + other.to_string());

  // Under the DAG-CBOR codec the block must decode as DAG-CBOR.
  struct {
    // None of these texts contains a zero byte, because a std::string built from a literal would
    // end there.
    std::string bytes;
    bool stored;
  } cbor_cases[] = {
      {"\xa1\x61\x61\x01", true},       // {"a": 1}
      {"\x83\x01\x02\x03", true},       // [1, 2, 3]
      {"abc", false},                     // a text head with bytes after the item
      {"\x82\x01", false},               // array of two holding one
      {"\x9f\x01\xff", false},           // indefinite length
      {"\xa2\x61\x61\x01\x61\x61\x02", false},  // repeated key
      {"", false},
  };
  for (const auto& c : cbor_cases) {
    auto b = bytes_of(c.bytes);
    // The CID is computed from the very bytes being stored, so the hash matches in every case and
    // a refusal can only come from the decoding.
    auto id = qy::mf::Cid::v1(qy::mf::kDagCbor, qy::mf::sha2_256(b)).to_string();
    auto put = put_verified(id, b);
    EXPECT_EQ(put.has_value(), c.stored) << id;
    EXPECT_EQ(has_block(id), c.stored) << id;
    if (!c.stored) {
      EXPECT_TRUE(put.error().starts_with("block is not valid DAG-CBOR for " + id + ": ")) << put.error();
    }
  }

  auto bad = put_verified("nope", bytes_of("abc"));
  EXPECT_TRUE(bad.error().starts_with("invalid CID nope: ")) << bad.error();
  // write_block_in reports only the text it was given, while put_verified adds the reason why it
  // did not parse.
  EXPECT_EQ(write_block_in(repo, "nope", {}).error(), "invalid CID: nope");
}

TEST_F(Repo, MissingOrDefaultRepository) {
  // A path that is set but does not exist means no repository. The default location is not tried
  // in its place.
  env.set("IPFS_PATH", (dir.path() / "absent").string());
  EXPECT_FALSE(repo_root());
  EXPECT_EQ(put_verified(kAbc, bytes_of("abc")).error(),
            "no IPFS repo (set IPFS_PATH; default /mnt/data3/jolv/ipfs does not exist)");
  EXPECT_FALSE(ipfs_cat(kAbc));
  EXPECT_FALSE(ipfs_add_bytes(bytes_of("abc")));
  // An empty value counts as unset and leads to the default location. Whether that exists depends
  // on the machine, so the test compares instead of expecting a fixed answer.
  env.set("IPFS_PATH", "");
  EXPECT_EQ(repo_root().has_value(), fsys::exists("/mnt/data3/jolv/ipfs"));

  // A directory whose name is not UTF-8 is still the repository.
  fsys::path odd = dir.path() / "repo\xff";
  fsys::create_directories(odd);
  env.set("IPFS_PATH", odd.string());
  EXPECT_EQ(repo_root(), odd);
  EXPECT_TRUE(put_verified(kAbc, bytes_of("abc")));
  EXPECT_TRUE(fsys::exists(odd / "blocks"));
}

TEST_F(Repo, DagLinksErrors) {
  auto cbor = qy::mf::Cid::v1(qy::mf::kDagCbor, qy::mf::sha2_256(bytes_of("x"))).to_string();
  // The codec is refused before the bytes are looked at, so an empty block is enough here.
  EXPECT_EQ(dag_links(cbor, {}).error(), "cannot walk codec 0x71 for " + cbor);
  auto pb = qy::mf::Cid::v1(qy::mf::kDagPb, qy::mf::sha2_256(bytes_of("x"))).to_string();
  EXPECT_TRUE(dag_links(pb, bytes_of("\xff\xff")).error().starts_with("cannot decode dag-pb " + pb + ": "));
}

TEST_F(Repo, ParallelWritesOfOneBlockNeverShareATemporaryFile) {
  std::string content(100000, 'z');
  auto cid = paste_cid(bytes_of(content));
  std::vector<std::thread> threads;
  // Atomic because eight threads may add to it. They only count, and the assertions run on the
  // main thread after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Together the threads make 8 * 20 = 160 writes to one path. Temporary files with a shared
      // name could be renamed or overwritten by another thread, which would show as a failure or a
      // wrong size.
      for (int i = 0; i < 20; ++i)
        if (!write_block_in(repo, cid, bytes_of(content))) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ipfs_cat(cid)->size(), content.size());
  EXPECT_EQ(count_files(".tmp-"), 0u);
}

TEST_F(Repo, StoreLogsEachBlock) {
  qy::log::Capture capture;
  auto path = write_block_in(repo, kAbc, bytes_of("abc"));
  ASSERT_TRUE(path);
  EXPECT_TRUE(capture.contains("📦 IPFS block stored: " + path->string()));
}

TEST_F(Repo, VectorsThroughTheStore) {
  std::ifstream in(std::string(QL_VECTORS_DIR) + "/unixfs-cids.json");
  ASSERT_TRUE(in);
  auto doc = nlohmann::json::parse(in);
  for (const auto& c : doc["cases"]) {
    std::size_t size = c["size"];
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes content(size);
    // The content comes from a xorshift generator, keeping the low byte of each step. The shifts
    // and their order must match those behind the expected CIDs. The unsigned 32-bit type matters
    // as well, since bits shifted out at the top have to vanish.
    std::uint32_t x = c["seed"];
    for (auto& b : content) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    // Clears the blocks of the previous case, so that the count below covers this one alone. On
    // the first pass there is nothing to remove, which is not an error.
    fsys::remove_all(repo / "blocks");
    EXPECT_EQ(paste_cid(content), c["paste_cid"].get<std::string>());
    auto root = ipfs_add_bytes(content);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, c["root_cid"].get<std::string>());
    // Counts files, not leaves: equal chunks have equal hashes and share a single file.
    EXPECT_EQ(count_files(".data"), c["blocks"].get<std::size_t>());
    EXPECT_TRUE(has_block(*root));
  }
}

TEST_F(Repo, AddFailsWhenBlocksCannotBeWritten) {
  { std::ofstream(repo / "blocks") << "not a directory"; }
  // Twelve full chunks and one of five bytes, 13 leaves in all. A plain file occupies the place of
  // the blocks folder, so no leaf can be written, and the add must fail instead of returning a
  // root whose leaves are absent.
  std::string big(262144 * 12 + 5, 'w');
  EXPECT_FALSE(ipfs_add_bytes(bytes_of(big)));
  EXPECT_FALSE(ipfs_add_bytes(bytes_of("abc")));
  auto w = write_block_in(repo, kAbc, bytes_of("abc"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("cannot create " + (repo / "blocks" / "LL").string() + ": ")) << w.error();
}
