/*
 * Runs the batch import handler against a temporary block repository and a fake creation road,
 * without a server or a route table. The fixture points IPFS_PATH at the repository and installs
 * an account check that looks for a header; store puts blocks there and post calls the handler
 * directly. The fake road records what it was given, so the tests can check both the answer and
 * which pastes reached creation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "server/ipfs/batch_import/batch_import.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using nlohmann::json;
namespace fsys = std::filesystem;

namespace {

// A creation road that answers like the real one: a new paste, the paste
// already holding that content, or a refusal for content marked "fail".
struct FakeRoad {
  // Holds each paste handed in, refused ones too, so its size is the number of creation calls.
  std::vector<model::Paste> seen;
  std::map<std::string, std::string> ids;
  qy::http::Response operator()(const model::Paste& p) {
    seen.push_back(p);
    if (p.content->find("fail") != std::string::npos)
      return qy::http::Response::json(500, R"({"error":"failed to persist paste"})");
    // Known content is answered without an ipfs_cid, which the handler must turn into null.
    if (auto it = ids.find(*p.content); it != ids.end())
      return qy::http::Response::json(200, json{{"id", it->second}, {"url", "/paste/" + it->second}}.dump());
    // Ids follow the number of distinct contents stored: the first is p1, the second p2. Refused
    // content uses up no id.
    std::string id = "p" + std::to_string(ids.size() + 1);
    ids[*p.content] = id;
    return qy::http::Response::json(200, json{{"id", id}, {"ipfs_cid", "bafk" + id}, {"url", "/paste/" + id}}.dump());
  }
};

class IpfsBatchImport : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    fsys::create_directories(repo_);
    env_.set("IPFS_PATH", repo_.string());
    // The account check start-up installs, standing in: an agent header.
    ipfs_api::set_account_check([](const qy::http::Request& q) { return q.header("x-test-agent").has_value(); });
  }
  // The account check is shared by the whole process, so it is taken out again before other tests
  // run.
  void TearDown() override { ipfs_api::set_account_check(nullptr); }
  std::string store(std::string_view bytes) { return ipfs_test::put_raw(repo_, bytes); }
  qy::http::Response post(const std::string& body, bool agent = true) {
    qy::http::Headers h;
    h.add("Content-Type", "application/json");
    if (agent) h.add("x-test-agent", "ivy");
    auto req = qy::http::Request::with_body("POST", "/api/batch-import-ipfs", body, h);
    return handlers::batch_import_ipfs(req, [this](const model::Paste& p) { return road_(p); });
  }
  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
  fsys::path repo_;
  FakeRoad road_;
};

TEST_F(IpfsBatchImport, ImportsFailsAndMeetsDuplicates) {
  // The literal is split after \xFF because a hex escape would otherwise take the following b as
  // another digit.
  std::string text = store("hello world"), bad_utf8 = store("a\xFF" "b"), refused = store("please fail");
  // A well-formed CID whose block was never stored, next to "not a cid", which doesn't parse; both
  // give the same error.
  std::string absent = ipfs::paste_cid(qy::mf::as_bytes("absent"));
  auto r = post(json{{"cids", {text, "not a cid", text, absent, bad_utf8, refused}}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // The text comparison works because the parsed json sorts its keys, and the handler's key order
  // happens to be alphabetical too.
  EXPECT_EQ(r.body,
            json::parse(R"({"failed":[{"cid":"not a cid","error":"not in local flatfs repo"},)"
                        R"({"cid":")" + absent + R"(","error":"not in local flatfs repo"},)"
                        R"({"cid":")" + refused + R"(","error":"failed to persist paste"}],"failed_count":3,)"
                        R"("imported":[{"id":"p1","ipfs_cid":"bafkp1","url":"/paste/p1"},)"
                        R"({"id":"p1","ipfs_cid":null,"url":"/paste/p1"},)"
                        R"({"id":"p2","ipfs_cid":"bafkp2","url":"/paste/p2"}],"imported_count":3})")
                .dump());
  // Six entries make four calls: the text twice, the bad UTF-8 and the refused one. The two
  // without a block never reach the road.
  ASSERT_EQ(road_.seen.size(), 4u);
  const auto& p = road_.seen[0];
  EXPECT_EQ(p.title, "IPFS import");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.keywords, std::vector<std::string>{"ipfs-import"});
  EXPECT_FALSE(p.cid || p.reply_to);
  // Index 2 is the block with the stray byte, which became U+FFFD.
  EXPECT_EQ(road_.seen[2].content, "a\xEF\xBF\xBD" "b");
}

// Imports create pastes: anonymous callers get the 401 of every other
// write, before the body is read, and nothing is created.
TEST_F(IpfsBatchImport, AnonymousCallersAreRefused) {
  std::string cid = store("anonymous");
  auto r = post(json{{"cids", {cid}}}.dump(), false);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json::parse(r.body).value("error", ""), "login required to post");
  // A body that isn't JSON still gets 401 rather than a parse error, which shows the account check
  // comes first.
  EXPECT_EQ(post("not json", false).status, 401);
  EXPECT_TRUE(road_.seen.empty());
  // No account check installed: nobody is identified.
  ipfs_api::set_account_check(nullptr);
  // The agent header is sent here, yet without a check installed it counts for nothing.
  EXPECT_EQ(post(json{{"cids", {cid}}}.dump()).status, 401);
  EXPECT_TRUE(road_.seen.empty());
}

TEST_F(IpfsBatchImport, TitlesEmptyListsAndBadBodies) {
  std::string cid = store("titled");
  ASSERT_EQ(post(json{{"cids", {cid}}, {"title", "T"}, {"description", "D"}}.dump()).status, 200);
  EXPECT_EQ(road_.seen.back().title, "T");
  EXPECT_EQ(road_.seen.back().description, "D");
  // An empty list is a valid request, while a body without cids is refused with 400.
  EXPECT_EQ(post(R"({"cids":[]})").body, R"({"failed":[],"failed_count":0,"imported":[],"imported_count":0})");
  EXPECT_EQ(post(R"({"title":"x"})").status, 400);
}

}  // namespace
