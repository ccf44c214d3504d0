#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/multiformats/dag_pb.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_node.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/ipfs/mirror.hpp"
#include "server/ipfs/tests/support/ipfs_standin.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using ipfs_test::Mode;
using ipfs_test::Standin;
using nlohmann::json;
namespace fsys = std::filesystem;

namespace {

qy::mf::ByteSpan span(std::string_view s) { return qy::mf::as_bytes(s); }

// Building one of these stores nothing, so a test is free to leave the block out of the repo, the
// gateways or both.
struct Made {
  std::string cid;
  std::string bytes;
};

Made raw(std::string_view content) { return {ipfs::paste_cid(span(content)), std::string(content)}; }
// Each child must be a parsable CID, since value() is taken unchecked. The node's own CID is the
// hash of its encoded bytes, so changing a link changes the root. Every link claims size 1,
// whatever the child's real length.
Made pb(const std::vector<std::string>& children) {
  qy::mf::PbNode n;
  for (const auto& c : children) n.links.push_back({qy::mf::parse_cid(c).value(), "n" + c.substr(c.size() - 4), 1});
  n.data = qy::mf::encode_unixfs({});
  auto b = qy::mf::encode_dag_pb(n);
  return {qy::mf::Cid::v1(qy::mf::kDagPb, qy::mf::sha2_256(b)).to_string(), std::string(b.begin(), b.end())};
}

class IpfsMirror : public ::testing::Test {
 protected:
  // The gateway members are constructed before SetUp runs, so their URLs are known here. Cached
  // stats are dropped because they may describe an earlier test's repo.
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    fsys::create_directories(repo_);
    env_.set("IPFS_PATH", repo_.string());
    env_.set("IPFS_WRITE_TOKEN", "tok");
    env_.set("IPFS_GATEWAYS", gw1_.url() + "," + gw2_.url());
    ipfs_node::invalidate_stats();
    // The account check start-up installs, standing in: an agent header.
    ipfs_api::set_account_check([](const qy::http::Request& q) { return q.header("x-test-agent").has_value(); });
  }
  void TearDown() override { ipfs_api::set_account_check(nullptr); }
  // A failed ASSERT leaves this helper only; the calling test is marked failed but carries on.
  void store(const Made& m) { ASSERT_TRUE(ipfs::write_block_in(repo_, m.cid, span(m.bytes))); }
  // Calls the handler directly, with no server or routing in between. The two flags drop the token
  // and the agent header independently, which lets RouteAnswers find out which is checked first.
  qy::http::Response post(const std::string& body, bool token = true, bool agent = true) {
    qy::http::Headers h;
    h.add("Content-Type", "application/json");
    if (token) h.add("x-ipfs-token", "tok");
    if (agent) h.add("x-test-agent", "ivy");
    auto req = qy::http::Request::with_body("POST", "/api/ipfs/mirror", body, h);
    return ipfs_api::mirror(req);
  }

  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
  fsys::path repo_;
  Standin gw1_, gw2_;
};

TEST_F(IpfsMirror, FetchesMissingChildrenThenPins) {
  Made a = raw("child a"), b = raw("child b"), root = pb({a.cid, b.cid});
  store(root);
  gw2_.put_block(a.cid, a.bytes);
  gw2_.put_block(b.cid, b.bytes);  // gw1 answers 404 and the next gateway is tried
  // The root is passed twice: the first entry is pinned, the second then finds it already pinned,
  // and requested still counts both.
  auto r = ipfs_node::mirror_inner({root.cid, root.cid});
  EXPECT_EQ(json::parse(ipfs_node::report_json(r)),
            json({{"already_pinned", 1}, {"failed", json::array()}, {"fetched_blocks", 2},
                  {"fetched_bytes", a.bytes.size() + b.bytes.size()}, {"pinned", 1}, {"requested", 2}}));
  // Two missing blocks mean two requests to gw1_, each answered 404 before gw2_ supplied the
  // block.
  EXPECT_EQ(gw1_.requests().size(), 2u);
  EXPECT_TRUE(ipfs::has_block(a.cid) && ipfs::has_block(b.cid));
  auto pins = ipfs_node::pins();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].source, "mirror");

  // Already pinned, or complete in the store: no gateway request.
  Made whole = raw("complete locally");
  store(whole);
  std::size_t before = gw1_.requests().size() + gw2_.requests().size();
  // The /ipfs/ prefix is removed before the lookup, so the path form matches the pin recorded
  // under the bare CID.
  auto again = ipfs_node::mirror_inner({"/ipfs/" + root.cid, whole.cid});
  EXPECT_EQ(again.already_pinned, 1u);
  EXPECT_EQ(again.pinned, 1u);
  EXPECT_EQ(gw1_.requests().size() + gw2_.requests().size(), before);
}

TEST_F(IpfsMirror, FailureTexts) {
  Made lost = raw("nobody has this"), root = pb({lost.cid});
  store(root);
  auto r = ipfs_node::mirror_inner({root.cid});
  ASSERT_EQ(r.failed.size(), 1u);
  // The failure is filed under the requested root; the child that could not be fetched appears
  // only inside the text.
  EXPECT_EQ(r.failed[0].cid, root.cid);
  EXPECT_EQ(r.failed[0].error, "1 of 1 blocks missing, none fetchable: " + lost.cid + ": " + gw1_.url() +
                                   ": HTTP 404 Not Found; " + gw2_.url() + ": HTTP 404 Not Found");

  // A forged body ends the block's fetch: the next gateway is not asked.
  gw1_.set_mode(Mode::wrong);
  // gw2_ now holds the genuine block, so asking it would have succeeded. The failure and the
  // unchanged request count together show that the bad hash stopped the search.
  gw2_.put_block(lost.cid, lost.bytes);
  std::size_t asked = gw2_.requests().size();
  r = ipfs_node::mirror_inner({root.cid});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_TRUE(r.failed[0].error.starts_with("1 of 1 blocks missing, none fetchable: " + lost.cid +
                                            ": block does not hash to " + lost.cid))
      << r.failed[0].error;
  EXPECT_EQ(gw2_.requests().size(), asked);
  EXPECT_FALSE(ipfs::has_block(lost.cid));

  // Each pass uncovers one more level: eight passes, then it gives up.
  gw1_.set_mode(Mode::serve);
  // Ten blocks in a line, with only the top one stored, leave nine to fetch. A child's CID is
  // known only once its parent has been read, so eight rounds bring in eight blocks and `bottom`
  // is still missing.
  std::vector<Made> chain{raw("bottom")};
  for (int i = 0; i < 9; ++i) chain.push_back(pb({chain.back().cid}));
  for (const auto& m : chain) gw1_.put_block(m.cid, m.bytes);
  store(chain.back());
  // One failing root does not stop the next, and failures keep the order of the input. Blocks
  // fetched for a root that is finally given up still count in fetched_blocks.
  r = ipfs_node::mirror_inner({chain.back().cid, "not a cid"});
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_EQ(r.failed[0].error, "gave up after 8 fetch rounds");
  EXPECT_EQ(r.fetched_blocks, 8u);
  EXPECT_EQ(r.failed[1].error, "invalid CID: not a cid");

  // These entries trim down to nothing, which leaves an empty gateway list. Both roots still lack
  // a block, so both need a gateway and fail.
  env_.set("IPFS_GATEWAYS", " , / ");
  r = ipfs_node::mirror_inner({root.cid, chain.back().cid});
  ASSERT_EQ(r.failed.size(), 2u);
  for (const auto& f : r.failed) EXPECT_EQ(f.error, "no gateways configured (IPFS_GATEWAYS is empty)");
}

TEST_F(IpfsMirror, RouteAnswers) {
  Made m = raw("mirrored");
  store(m);
  // The unknown field `other` is ignored.
  auto ok = post(json({{"cids", {m.cid}}, {"other", 1}}).dump());
  EXPECT_EQ(ok.status, 200);
  // The gateways are listed even though the root was complete and none was contacted.
  EXPECT_EQ(ok.body, R"({"gateways":[")" + gw1_.url() + R"(",")" + gw2_.url() +
                         R"("],"report":{"already_pinned":0,"failed":[],"fetched_blocks":0,"fetched_bytes":0,)"
                         R"("pinned":1,"requested":1}})");

  // The same CID 201 times: the limit of 200 applies to entries, not to distinct roots.
  json many = json::array();
  for (int i = 0; i < 201; ++i) many.push_back(m.cid);
  auto too_many = post(json({{"cids", many}}).dump());
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body, R"x({"error":"at most 200 roots per request (got 201)"})x");
  // This list is too long as well, yet the answer is 403, so the token is checked before the
  // count.
  EXPECT_EQ(post(json({{"cids", many}}).dump(), false).status, 403);
  // Without an agent: the 401 of every other write, token or not, whatever
  // the body.
  for (bool token : {true, false}) {
    // With the token missing too, the answer stays 401 rather than 403: the account check comes
    // before the token check.
    auto anonymous = post(json({{"cids", {m.cid}}}).dump(), token, false);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(json::parse(anonymous.body).value("error", ""), "login required to post");
    EXPECT_EQ(post("not json", token, false).status, 401);
  }
  auto empty = post(R"({"cids":[]})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"cids is empty"})");
  // A body without `cids` is refused like an empty list.
  EXPECT_EQ(post(R"({"roots":[]})").status, 400);
}

}  // namespace
