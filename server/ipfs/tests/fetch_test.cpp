/*
 * Checks how content is found for a CID by pointing the fetcher's environment variables at local
 * Standin servers and a temporary repository. A block is looked up in the store, then asked of the
 * node's and the nft node's own stores, then of the node's network, then of the jolv peer, and
 * last of the gateways. The Standin servers record their requests, so the tests assert the order
 * of asking as well as the result. Fetched bytes are hashed before they are cached in the
 * repository, and that cache has a size bound which spares pinned and posted blocks. The remaining
 * tests pin down the settings and the exact error texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/http/client.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/dag_pb.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/fetched_store.hpp"
#include "server/ipfs/ipfs_get.hpp"
#include "server/ipfs/ipfs_node.hpp"
#include "server/ipfs/tests/support/ipfs_standin.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using ipfs_test::Mode;
using ipfs_test::Standin;
namespace fsys = std::filesystem;

namespace {

// Gives a view into the string, not a copy. When called with a literal, the temporary string dies
// at the end of the full expression, so the result goes straight into a call.
qy::mf::ByteSpan span(const std::string& s) { return qy::mf::as_bytes(s); }
std::string text(const qy::mf::Bytes& b) { return std::string(b.begin(), b.end()); }
using ipfs_test::dead_url;

// Members are destroyed in reverse order: the servers go first, then the environment guard, and
// the temporary directory last, once nothing points at it.
class IpfsChain : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    fsys::create_directories(repo_);
    env_.set("IPFS_PATH", repo_.string());
    env_.set("IPFS_NODE_API", node_.url());
    env_.set("YEB_NFT_IPFS_API", nft_.url());
    env_.set("JOLV_IPFS_API", peer_.url());
    // A lone comma is a list without entries, so by default no gateway is tried and none appears
    // in the error texts. Tests that need a gateway set their own.
    env_.set("IPFS_GATEWAYS", ",");
    // Clears any value from the caller's environment, because the request texts below expect the
    // default of 30 seconds.
    env_.unset("IPFS_NODE_FETCH_TIMEOUT_SECS");
  }
  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
  fsys::path repo_;
  Standin node_, nft_, peer_;
};

const std::string kBody = "hello from the network";

// A block already in the repository is returned as it lies on disk. The bytes stored here do not
// hash to the CID, which proves that the answer came from the file and that hashing belongs to
// fetched blocks. Text that is no CID is refused before any server is contacted.
TEST_F(IpfsChain, StoreAnswersFirstWithoutAnyRequest) {
  std::string cid = ipfs::paste_cid(span(kBody));
  ASSERT_TRUE(ipfs::write_block_in(repo_, cid, span("stale bytes that no longer match")));
  auto b = ipfs_get::block(cid);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->source, ipfs_get::Source::Store);
  EXPECT_EQ(text(b->bytes), "stale bytes that no longer match");
  EXPECT_TRUE(node_.requests().empty());

  auto bad = ipfs_get::block("not-a-cid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a CID");
  EXPECT_TRUE(node_.requests().empty() && nft_.requests().empty() && peer_.requests().empty());
}

// Each source before the peer fails in its own way, so the fetch has to walk the chain up to the
// peer. Note that Source::Node also stands for a block that came from the nft node or the peer.
TEST_F(IpfsChain, OrderOfSourcesAndTheirErrorTexts) {
  std::string cid = ipfs::paste_cid(span(kBody));
  node_.set_mode(Mode::not_found);
  nft_.set_mode(Mode::too_large);
  peer_.put_block(cid, kBody);
  auto b = ipfs_get::block(cid);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->source, ipfs_get::Source::Node);
  EXPECT_EQ(text(b->bytes), kBody);
  // The node is asked twice: first offline, for what it already holds, and only after the nft node
  // has failed with a timeout that lets it search its network.
  EXPECT_EQ(node_.requests(), (std::vector<std::string>{
                                  "POST /api/v0/block/get?arg=" + cid + "&offline=true",
                                  "POST /api/v0/block/get?arg=" + cid + "&timeout=30s"}));
  EXPECT_EQ(nft_.requests(),
            std::vector<std::string>{"POST /api/v0/block/get?arg=" + cid + "&offline=true"});
  EXPECT_EQ(peer_.requests(), std::vector<std::string>{"GET /api/v0/block/get?arg=" + cid});
  // Cached: the next fetch is the store's.
  EXPECT_TRUE(ipfs::has_block(cid));
  EXPECT_EQ(ipfs_get::block(cid)->source, ipfs_get::Source::Store);

  // With the peer failing too, every failure is one line after the CID.
  std::string other = ipfs::paste_cid(span("nobody has this"));
  peer_.set_mode(Mode::not_found);
  auto miss = ipfs_get::block(other);
  ASSERT_FALSE(miss);
  // The lines follow the order of asking, so the node appears twice under different labels. HTML
  // error pages are shortened to their title, and 4194305 is one byte more than 4 MiB.
  EXPECT_EQ(miss.error(),
            other + "\n" +
                "node store " + node_.url() + ": HTTP 404 Not Found: HTML error page: Not Found\n" +
                "nft node store " + nft_.url() + ": 4194305 bytes exceeds the block cap\n" +
                "node network " + node_.url() + ": HTTP 404 Not Found: HTML error page: Not Found\n" +
                "jolv node " + peer_.url() + ": HTTP 404 Not Found: HTML error page: Not Found");
}

// Asking is enough to make the store keep a block: past its bound the
// oldest fetched blocks go, and a pinned block or one posted since stays.
TEST_F(IpfsChain, FetchedBlocksStayWithinTheirBound) {
  env_.set("IPFS_FETCHED_BLOCKS_MAX", "64K");
  // Serves a distinct block from the peer and fetches it. Letters repeat after 26 blocks, so 1 and
  // 27 are both made of 'b'; the appended number keeps their CIDs apart. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  auto fetched = [&](int i) {
    std::string bytes(8192, static_cast<char>('a' + i % 26));
    bytes += std::to_string(i);
    const std::string cid = ipfs::paste_cid(span(bytes));
    peer_.put_block(cid, bytes);
    auto b = ipfs_get::block(cid);
    EXPECT_TRUE(b && b->source == ipfs_get::Source::Node) << i << (b ? "" : ": " + b.error());
    return cid;
  };
  const std::string pinned = fetched(0);
  ASSERT_TRUE(ipfs_node::pin(pinned, "api"));
  // This block starts out as a fetched one and is older than everything in later. Writing it again
  // through write_block_in makes it count as posted, which is why it survives below.
  const std::string posted = fetched(1);
  const std::string posted_bytes = text(*ipfs::ipfs_cat(posted));
  ASSERT_TRUE(ipfs::write_block_in(repo_, posted, span(posted_bytes)));  // a paste with the same bytes
  std::vector<std::string> later;
  // These 38 blocks take 8193 or 8194 bytes each. Eight of them would need at least 65544 bytes,
  // over the 65536 allowed, so at most seven can remain.
  for (int i = 2; i < 40; ++i) later.push_back(fetched(i));

  std::uintmax_t on_disk = 0;
  for (const auto& e : fsys::recursive_directory_iterator(repo_ / "blocks"))
    if (e.is_regular_file()) on_disk += e.file_size();
  // 64 KiB of fetched blocks at most, with the pinned and the posted one.
  EXPECT_LE(ipfs_get::fetched_bytes(repo_), 65536u);
  // The pinned and the posted block come on top of the bound: 65536 + 2 * 8194 = 81924 bytes.
  EXPECT_LE(on_disk, 65536u + 2 * 8194u);
  // The lower limit of 32776 bytes catches a cleanup that drops far more than it has to.
  EXPECT_GE(on_disk, 4 * 8194u);
  EXPECT_TRUE(ipfs::has_block(pinned));
  EXPECT_TRUE(ipfs::has_block(posted));
  EXPECT_FALSE(ipfs::has_block(later.front()));
  EXPECT_TRUE(ipfs::has_block(later.back()));
  // A dropped block is fetched again when asked for.
  auto again = ipfs_get::block(later.front());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->source, ipfs_get::Source::Node);
  EXPECT_TRUE(ipfs::has_block(pinned));
}

// A pinned tree that cannot be walked leaves the fetched blocks unjudged:
// they stay on disk and in the record alike, so the record still says what
// the disk holds.
TEST_F(IpfsChain, UnknownPinsKeepTheRecordTrueToTheDisk) {
  env_.set("IPFS_FETCHED_BLOCKS_MAX", "64K");
  qy::mf::PbNode node;
  node.data = qy::mf::Bytes{1, 2, 3};
  const qy::mf::Bytes encoded = qy::mf::encode_dag_pb(node);
  const std::string root = qy::mf::Cid::v1(qy::mf::kDagPb, qy::mf::sha2_256(encoded)).to_string();
  // The result holds the path of the block file, which is used further down to damage that same
  // file.
  auto written = ipfs::write_block_in(repo_, root, encoded);
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(ipfs_node::pin(root, "api"));
  // The root is damaged only after it has been pinned, so the pin stands while its links can no
  // longer be read. The temporary stream closes at the end of the statement, so the bad bytes are
  // on disk before the first fetch.
  std::ofstream(*written, std::ios::binary | std::ios::trunc) << "\xff\xff not a node";
  std::vector<std::string> later;
  // Twenty blocks of 8192 bytes make 163840, well past the bound of 65536, so a cleanup that went
  // ahead regardless would have removed some of them.
  for (int i = 0; i < 20; ++i) {
    std::string bytes(8192, static_cast<char>('a' + i));
    const std::string cid = ipfs::paste_cid(span(bytes));
    peer_.put_block(cid, bytes);
    ASSERT_TRUE(ipfs_get::block(cid)) << i;
    later.push_back(cid);
  }
  std::uintmax_t on_disk = 0;
  for (const auto& cid : later) {
    ASSERT_TRUE(ipfs::has_block(cid)) << cid;
    on_disk += fsys::file_size(*ipfs::block_path_in(repo_, cid));
  }
  // Only a lower limit is checked: the record must not claim less than the files that are really
  // there.
  EXPECT_GE(ipfs_get::fetched_bytes(repo_), on_disk);
}

// Sizes are plain bytes or carry a binary suffix, so 64K is 64 * 1024, and spaces around them are
// ignored. Zero, negative and unreadable values fall back to the default of 268435456 bytes, which
// is 256 MiB.
TEST(IpfsChainSettings, FetchedBlocksBound) {
  qy::testing::ScopedEnv env;
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t max;
  } cases[] = {{nullptr, 268435456u}, {"1G", 1073741824u}, {" 64K ", 65536u}, {"0", 268435456u},
               {"lots", 268435456u}, {"-5", 268435456u}, {"100", 100u}};
  for (const auto& c : cases) {
    if (c.value)
      env.set("IPFS_FETCHED_BLOCKS_MAX", c.value);
    else
      env.unset("IPFS_FETCHED_BLOCKS_MAX");
    EXPECT_EQ(ipfs_get::fetched_blocks_max(), c.max) << (c.value ? c.value : "unset");
  }
}

TEST_F(IpfsChain, EveryNodeUnreachableGivesFiveLines) {
  env_.set("IPFS_NODE_API", dead_url());
  env_.set("YEB_NFT_IPFS_API", dead_url());
  env_.set("JOLV_IPFS_API", dead_url());
  std::string cid = ipfs::paste_cid(span(kBody));
  auto miss = ipfs_get::block(cid);
  ASSERT_FALSE(miss);
  std::vector<std::string> lines;
  std::string_view rest = miss.error();
  // The last line has no newline after it. find then gives npos, substr takes all that is left,
  // and the loop ends after storing it.
  for (auto nl = rest.find('\n');; nl = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], cid);
  const char* prefixes[] = {"node store ", "nft node store ", "node network ", "jolv node "};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(lines[i + 1].starts_with(prefixes[i])) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(": unreachable: "), std::string::npos) << lines[i + 1];
  }
}

// Wrong bytes are a final answer, unlike an unreachable node: the fetch stops with the hash error
// alone, even though the gateway holds the right block, and nothing is cached.
TEST_F(IpfsChain, VerificationEndsTheChain) {
  std::string cid = ipfs::paste_cid(span(kBody));
  Standin gateway;
  gateway.put_block(cid, kBody);
  env_.set("IPFS_GATEWAYS", gateway.url());
  node_.set_mode(Mode::wrong);
  auto b = ipfs_get::block(cid);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "block does not hash to " + cid);
  EXPECT_TRUE(gateway.requests().empty());
  EXPECT_FALSE(ipfs::has_block(cid));

  // A multihash other than sha2-256 cannot be verified.
  qy::mf::Multihash mh{0x13, qy::mf::Bytes(64, 7)};
  std::string sha512 = qy::mf::Cid::v1(qy::mf::kRaw, mh).to_string();
  node_.set_mode(Mode::serve);
  node_.put_block(sha512, kBody);
  auto u = ipfs_get::block(sha512);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "unsupported multihash 0x13");
  EXPECT_FALSE(ipfs::has_block(sha512));
}

TEST_F(IpfsChain, GatewayWithoutRepositoryAndCanonicalUrls) {
  env_.set("IPFS_NODE_API", dead_url());
  env_.set("YEB_NFT_IPFS_API", dead_url());
  env_.set("JOLV_IPFS_API", dead_url());
  env_.set("IPFS_PATH", (dir_.path() / "absent").string());
  Standin gateway;
  std::string cid = ipfs::paste_cid(span(kBody));
  gateway.put_block(cid, kBody);
  // The dead first entry shows that the list is tried in order until one answers. The slash at the
  // end of the second must not turn up as a double slash in the request.
  env_.set("IPFS_GATEWAYS", dead_url() + "," + gateway.url() + "/");
  qy::log::Capture logs;
  // The text given carries a path in front; only the CID goes out.
  auto b = ipfs_get::block("/ipfs/" + cid);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->source, ipfs_get::Source::Gateway);
  EXPECT_EQ(text(b->bytes), kBody);
  EXPECT_EQ(gateway.requests(), std::vector<std::string>{"GET /ipfs/" + cid + "?format=raw"});
  // With no repository the block cannot be cached. That costs only a log line, and the verified
  // bytes are still returned.
  EXPECT_TRUE(logs.contains("ipfs: verified /ipfs/" + cid + " but could not cache it: "));
  EXPECT_TRUE(logs.contains("quillory::ipfs_get"));
}

// Whole files are asked of the nft node first, which differs from the order used for blocks.
TEST_F(IpfsChain, CatTriesNftNodeThenNodeThenPeer) {
  std::string cid = ipfs::paste_cid(span(kBody));
  node_.set_cat_mode(Mode::not_found);
  peer_.put_file(cid, "the whole file");
  nft_.set_cat_mode(Mode::not_found);
  auto got = ipfs_get::cat_from_node(cid);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(text(*got), "the whole file");
  // Checked before the next call, which would add a second request to the list.
  EXPECT_EQ(nft_.requests(), std::vector<std::string>{"POST /api/v0/cat?arg=" + cid});
  // A body past the cap is cut one byte after it.
  auto capped = ipfs_get::cat_from_node(cid, 5);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(text(*capped), "the wh");

  peer_.set_cat_mode(Mode::not_found);
  env_.set("YEB_NFT_IPFS_API", dead_url());
  auto none = ipfs_get::cat_from_node(cid);
  ASSERT_FALSE(none);
  std::string page = "<html><head><title>Not Found</title></head><body>404</body></html>";
  // The address is read back from the setting. The failures are joined by semicolons on one line,
  // and here the HTML page is quoted in full instead of being reduced to its title.
  EXPECT_TRUE(none.error().starts_with(ipfs_get::chroot_api() + ": node unreachable: ")) << none.error();
  EXPECT_TRUE(none.error().ends_with("; " + node_.url() + ": cat HTTP 404 Not Found: " + page + "; " +
                                     peer_.url() + ": cat HTTP 404 Not Found: " + page))
      << none.error();
}

TEST(IpfsChainSettings, BaseUrlsAndNodeTimeout) {
  qy::testing::ScopedEnv env;
  env.set("JOLV_IPFS_API", "http://peer:1///");
  EXPECT_EQ(ipfs_get::jolv_api(), "http://peer:1");
  env.set("JOLV_IPFS_API", "  \t ");
  EXPECT_EQ(ipfs_get::jolv_api(), "http://127.0.0.1:8094");
  env.unset("IPFS_NODE_API");
  EXPECT_EQ(ipfs_get::node_api(), "http://127.0.0.1:5001");
  env.set("YEB_NFT_IPFS_API", "http://nft/");
  EXPECT_EQ(ipfs_get::chroot_api(), "http://nft");

  struct Case { const char* value; std::uint64_t secs; };
  // The timeout must be a positive whole number. Spaces and a plus sign are accepted; zero,
  // negative numbers, words and a number too large for 64 bits give 30.
  for (auto c : {Case{nullptr, 30}, Case{"0", 30}, Case{"abc", 30}, Case{" 12 ", 12}, Case{"+7", 7},
                 Case{"-3", 30}, Case{"99999999999999999999999", 30}}) {
    if (c.value) env.set("IPFS_NODE_FETCH_TIMEOUT_SECS", c.value);
    else env.unset("IPFS_NODE_FETCH_TIMEOUT_SECS");
    EXPECT_EQ(ipfs_get::node_fetch_timeout(), c.secs) << (c.value ? c.value : "unset");
  }
}

TEST(IpfsChainTexts, BriefSummaryAndStatus) {
  std::string long_word(300, 'x');
  EXPECT_EQ(ipfs_get::brief(long_word), std::string(200, 'x') + "…");
  EXPECT_EQ(ipfs_get::brief("a \n\t b"), "a b");
  EXPECT_EQ(ipfs_get::brief("  "), "");
  // Runs of white space shrink to one space before the cut at 200 characters. Here those are 199
  // letters and the space, so the ellipsis follows the space.
  EXPECT_EQ(ipfs_get::brief(std::string(199, 'y') + " z"), std::string(199, 'y') + " …");

  // The title tag is matched in either case. A missing or empty title leaves the bare label, while
  // text without HTML gives no summary at all.
  struct Case { std::string body; std::optional<std::string> summary; };
  for (const auto& c : std::vector<Case>{
           {"  <html><TITLE> Bad   Gateway </TITLE></html>", "HTML error page: Bad Gateway"},
           {"<p>no title here</p>", "HTML error page"},
           {"<title></title>", "HTML error page"},
           {"plain words", std::nullopt},
           {"   ", std::nullopt},
       })
    EXPECT_EQ(ipfs_get::html_summary(c.body), c.summary) << c.body;

  EXPECT_EQ(ipfs_get::status_text(404), "404 Not Found");
  EXPECT_EQ(ipfs_get::status_text(599), "599");

  qy::http::ClientResponse r;
  r.status = 502;
  r.body = "upstream\n  went away";
  EXPECT_EQ(ipfs_get::read_block_response(r).error(), "HTTP 502 Bad Gateway: upstream went away");
  r.body.clear();
  EXPECT_EQ(ipfs_get::read_block_response(r).error(), "HTTP 502 Bad Gateway");
  r.status = 200;
  // The body is empty at this point, so the refusal rests on the declared length alone.
  r.headers = {{"Content-Length", "4194305"}};
  EXPECT_EQ(ipfs_get::read_block_response(r).error(), "4194305 bytes exceeds the block cap");
}

}  // namespace
