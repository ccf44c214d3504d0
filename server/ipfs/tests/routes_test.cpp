/*
 * Drives the IPFS routes over real HTTP: adding and reading blocks, pinning, statistics, the write
 * token and the tile pages. One server is shared by the suite, while each test gets its own repo
 * and environment. The server runs in the test process, so changing a variable or installing an
 * account check affects the very next request. Requests go through call, or through write when the
 * token should be sent. Many bodies are compared as exact text, which makes key order part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/http/server.hpp"
#include "lib/log/log.hpp"
#include "server/core/routes.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/ipfs/ipfs_node.hpp"
#include "server/ipfs/routes.hpp"
#include "server/ipfs/tests/support/live_server.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using nlohmann::json;
namespace fsys = std::filesystem;

namespace {

const std::string kToken = "s3cret-token";
// The CID of the three bytes `abc`, as the first test confirms. A PUT to this address is therefore
// accepted with that body and refused with another.
const std::string kAbc = "bafkreif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu";
// The same body is expected whether the token is missing, wrong or not configured at all.
const std::string kForbidden =
    R"({"error":"writes require the x-ipfs-token header; this node has no IPFS_WRITE_TOKEN configured"})";

// One live server for the whole suite, serving only this folder's rows.
class Live : public ::testing::Test {
 protected:
  // Starting the server once is enough because the settings are not fixed at start; tests change
  // them while it runs.
  static void SetUpTestSuite() { server_ = ipfs::testing::start_rows_server(); }
  static void TearDownTestSuite() { server_.reset(); }
  // BASE_PATH and IPFS_GATEWAYS are cleared so that values from the surrounding environment cannot
  // change the expected links or the default gateway count.
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    fsys::create_directories(repo_);
    env_.set("IPFS_PATH", repo_.string());
    env_.set("IPFS_WRITE_TOKEN", kToken);
    env_.unset("BASE_PATH");
    env_.unset("IPFS_GATEWAYS");
    ipfs_node::invalidate_stats();
  }
  void TearDown() override { ipfs_node::invalidate_stats(); }

  // Sends no token of its own, so tests of refused requests use it directly.
  qy::http::ClientResponse call(const std::string& method, const std::string& path,
                                std::string body = {}, qy::http::HeaderPairs headers = {}) {
    return server_->send(method, path, std::move(body), std::move(headers));
  }
  qy::http::ClientResponse write(const std::string& method, const std::string& path,
                                 std::string body = {}) {
    return call(method, path, std::move(body), {{"x-ipfs-token", kToken}});
  }

  static std::unique_ptr<qy::testing::LoopbackServer> server_;
  qy::testing::TempDir dir_{"quillory-ipfs-routes"};
  qy::testing::ScopedEnv env_;
  fsys::path repo_;
};

std::unique_ptr<qy::testing::LoopbackServer> Live::server_;

}  // namespace

TEST_F(Live, AddStoresAndAnswersTheRoot) {
  auto r = write("POST", "/api/ipfs/add", "abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"bytes":3,"cid":")" + kAbc + "\"}");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(write("POST", "/api/ipfs/add", "").body, R"({"error":"body is empty"})");

  // The block is read back without a token: reading is open, writing is not.
  auto got = call("GET", "/api/ipfs/block/" + kAbc);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "abc");
  EXPECT_EQ(got.header("content-type"), "application/vnd.ipld.raw");
  EXPECT_EQ(got.header("x-content-type-options"), "nosniff");

  // The repo path is switched between two requests. The running server picks it up and the same
  // add now fails with 500.
  env_.set("IPFS_PATH", (dir_.path() / "absent").string());
  auto failed = write("POST", "/api/ipfs/add", "abc");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"the adder could not write the blocks"})");
}

TEST_F(Live, PutVerifiedForgedAndOversizedBlocks) {
  auto ok = write("PUT", "/api/ipfs/block/" + kAbc, "abc");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"bytes":3,"cid":")" + kAbc + R"(","stored":true})");

  // One changed byte gives another hash, so the block is refused under this CID.
  auto forged = write("PUT", "/api/ipfs/block/" + kAbc, "abd");
  EXPECT_EQ(forged.status, 400);
  auto fj = json::parse(forged.body);
  EXPECT_EQ(fj["stored"], false);
  EXPECT_TRUE(fj["error"].get<std::string>().starts_with("block does not hash to " + kAbc));

  // Exactly the limit reaches verification; one byte more does not.
  std::string limit(16777216, 'x');
  // This 400 is a hash mismatch, which shows that the body got past the size check.
  EXPECT_EQ(write("PUT", "/api/ipfs/block/" + kAbc, limit).status, 400);
  limit.push_back('x');
  auto big = write("PUT", "/api/ipfs/block/" + kAbc, limit);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"block exceeds 16777216 bytes"})");
  // Without the token the size is not even looked at.
  EXPECT_EQ(call("PUT", "/api/ipfs/block/" + kAbc, limit).status, 403);

  // A well-formed CID that is not stored. The nonsense CID further down gets the same 404 here,
  // whereas the pin routes answer 400 for such text.
  auto missing = call("GET", "/api/ipfs/block/bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"cid":"bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku","error":"block not in this node"})");
  EXPECT_EQ(call("GET", "/api/ipfs/block/nonsense").status, 404);
  // The path is known but the method is not, hence 405 and not 404.
  EXPECT_EQ(call("DELETE", "/api/ipfs/block/" + kAbc).status, 405);
}

TEST_F(Live, TokenRefusals) {
  // No value in `configured` means the variable is unset, and an empty one means it is set but
  // blank; neither lets a request through, not even with a matching empty header. When
  // x-ipfs-token is present it decides alone, so a wrong or empty one is not rescued by a good
  // Authorization header. The exception is a value with non-ASCII bytes, which is passed over in
  // favour of Authorization. The `Bearer` prefix is case-sensitive.
  struct Case {
    std::optional<std::string> configured;
    qy::http::HeaderPairs headers;
    int status;
  } cases[] = {
      {std::nullopt, {{"x-ipfs-token", kToken}}, 403},
      {"", {{"x-ipfs-token", ""}}, 403},
      {kToken, {}, 403},
      {kToken, {{"x-ipfs-token", kToken}}, 200},
      {kToken, {{"authorization", "Bearer " + kToken}}, 200},
      {kToken, {{"x-ipfs-token", "wrong"}, {"authorization", "Bearer " + kToken}}, 403},
      {kToken, {{"authorization", "bearer " + kToken}}, 403},
      {kToken, {{"x-ipfs-token", "caf\xc3\xa9"}, {"authorization", "Bearer " + kToken}}, 200},
      {kToken, {{"x-ipfs-token", ""}, {"authorization", "Bearer " + kToken}}, 403},
  };
  for (auto& c : cases) {
    if (c.configured) env_.set("IPFS_WRITE_TOKEN", *c.configured);
    else env_.unset("IPFS_WRITE_TOKEN");
    const std::vector<std::pair<std::string, std::string>> routes{
        {"POST", "/api/ipfs/add"},
        {"PUT", "/api/ipfs/block/" + kAbc},
        {"POST", "/api/ipfs/pin/" + kAbc},
        {"POST", "/api/ipfs/unpin/" + kAbc}};
    for (const auto& [method, path] : routes) {
      // Accepted tokens are tried on add and block only. The search for `pin` also matches
      // `unpin`, and those answers depend on what is pinned, for example 404 for a CID that is
      // not.
      if (c.status == 200 && path.find("pin") != std::string::npos) continue;
      // The body `abc` matches kAbc, so the PUT row can succeed as well.
      auto r = call(method, path, "abc", c.headers);
      EXPECT_EQ(r.status, c.status) << method << " " << path << " with " << c.headers.size();
      if (c.status == 403) {
        EXPECT_EQ(r.body, kForbidden);
      }
    }
  }
}

TEST_F(Live, PinUnpinAndListing) {
  ASSERT_EQ(write("POST", "/api/ipfs/add", "abc").status, 200);
  auto p = write("POST", "/api/ipfs/pin/" + kAbc);
  ASSERT_EQ(p.status, 200) << p.body;
  auto pj = json::parse(p.body);
  EXPECT_EQ(pj["pinned"], true);
  EXPECT_EQ(pj["pin"]["blocks"], 1);
  EXPECT_EQ(pj["pin"]["source"], "api");
  // Only the start of the body is compared, because pinned_at depends on the clock.
  EXPECT_TRUE(p.body.find(R"({"pin":{"blocks":1,"bytes":3,"cid":")" + kAbc + R"(","pinned_at":")") == 0) << p.body;

  auto list = json::parse(call("GET", "/api/ipfs/pins").body);
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["pins"][0]["cid"], kAbc);

  // A valid CID whose block is absent is a conflict with the store's state, 409, rather than a bad
  // request.
  auto incomplete = write("POST", "/api/ipfs/pin/bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
  EXPECT_EQ(incomplete.status, 409);
  EXPECT_EQ(json::parse(incomplete.body)["pinned"], false);

  // This has the same hash but is a different CID, so it gets 404 and the real pin survives for
  // the unpin below.
  auto v0 = qy::mf::Cid::v0(qy::mf::parse_cid(kAbc)->hash).to_string();
  auto other = write("POST", "/api/ipfs/unpin/" + v0);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, R"({"error":"that CID was not pinned","unpinned":false})");
  auto un = write("POST", "/api/ipfs/unpin/" + kAbc);
  EXPECT_EQ(un.status, 200);
  EXPECT_EQ(un.body, R"({"cid":")" + kAbc + R"(","unpinned":true})");

  // A pins file that cannot be read is kept, and the failure is reported.
  { std::ofstream(repo_ / "pins.json") << "{not json"; }
  auto refused = write("POST", "/api/ipfs/pin/" + kAbc);
  EXPECT_EQ(refused.status, 409);
  // 500 keeps an unreadable pins file apart from the 404 for a CID that is not pinned.
  EXPECT_EQ(write("POST", "/api/ipfs/unpin/" + kAbc).status, 500);
  std::ifstream in(repo_ / "pins.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

TEST_F(Live, StatsAreCachedUntilAChange) {
  ASSERT_EQ(write("POST", "/api/ipfs/add", "abc").status, 200);
  auto first = call("GET", "/api/ipfs/stats");
  EXPECT_EQ(first.body, R"({"repo":")" + repo_.string() + R"(","blocks":1,"bytes":3,"pins":0,"pinned_bytes":0})");
  // A block file appearing behind the server's back is not seen yet...
  ASSERT_TRUE(ipfs::write_block_in(repo_, ipfs::paste_cid(qy::mf::as_bytes("zz")), qy::mf::as_bytes("zz")));
  EXPECT_EQ(call("GET", "/api/ipfs/stats").body, first.body);
  // ...until a change made through the server empties the cache.
  ASSERT_EQ(write("POST", "/api/ipfs/pin/" + kAbc).status, 200);
  // The recount finds `abc` and `zz`, 3 plus 2 bytes, while pinned_bytes covers the 3 bytes of
  // `abc` alone.
  EXPECT_EQ(call("GET", "/api/ipfs/stats").body,
            R"({"repo":")" + repo_.string() + R"(","blocks":2,"bytes":5,"pins":1,"pinned_bytes":3})");
}

TEST_F(Live, CidPathsThatAreNotUtf8AreRefused) {
  // %FF cannot occur in UTF-8, and %C3 starts a two-byte sequence that is cut short. The token is
  // sent along, so the write routes reach the CID check instead of stopping at 403.
  for (std::string path : {"/api/ipfs/block/%FF", "/api/ipfs/archive/b%C3", "/tile/ipfs/pin/%FF%FE",
                           "/tile/ipfs/unpin/%FF"}) {
    auto r = write("GET", path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, R"({"error":"the CID is not valid UTF-8"})") << path;
  }
  EXPECT_EQ(write("PUT", "/api/ipfs/block/%FF", "abc").status, 400);
}

TEST_F(Live, TileAnswers) {
  // With no token configured, the pin and unpin rows of the table below end in kForbidden. That
  // holds for not-a-cid too, so permission is checked before the CID is parsed.
  env_.unset("IPFS_WRITE_TOKEN");
  auto st = json::parse(call("GET", "/tile/ipfs/status").body);
  EXPECT_EQ(st["tile"], "ipfs");
  EXPECT_EQ(st["peers"], json::array());
  EXPECT_EQ(st["daemon"]["gateway_url"], "/ipfs/");
  EXPECT_EQ(st["daemon"]["api_url"], "/api/ipfs");
  EXPECT_EQ(st["daemon"]["mode"], "in-process");
  EXPECT_EQ(st["daemon"]["running"], true);
  EXPECT_EQ(st["daemon"]["writes_require_token"], false);
  // These are the four defaults, since SetUp unset IPFS_GATEWAYS.
  EXPECT_EQ(st["daemon"]["gateways"].size(), 4u);

  struct Case { std::string path; int status; std::string body; } cases[] = {
      {"/tile/ipfs/start", 200, R"({"started":false})"},
      {"/tile/ipfs/stop", 501, R"({"error":"the IPFS node is in-process; stop the pastebin service to stop it"})"},
      {"/tile/ipfs/restart", 501, R"({"error":"the IPFS node is in-process; stop the pastebin service to stop it"})"},
      {"/tile/ipfs/peers", 200, R"({"peers":[]})"},
      {"/tile/ipfs/unpin/not-a-cid", 403, kForbidden},
      {"/tile/ipfs/pin/" + kAbc, 403, kForbidden},
  };
  for (auto& c : cases) {
    auto r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  env_.set("IPFS_WRITE_TOKEN", kToken);
  // Something that is no CID is the caller's mistake, on every pin road.
  for (std::string path : {"/tile/ipfs/unpin/not-a-cid", "/tile/ipfs/pin/not-a-cid"}) {
    // The same path gave 403 without a token; with one, the CID is parsed and refused.
    auto bad = write("GET", path);
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_EQ(bad.body, R"({"error":"invalid CID: not-a-cid"})") << path;
  }
  EXPECT_EQ(write("POST", "/api/ipfs/pin/not-a-cid").status, 400);
  EXPECT_EQ(write("GET", "/tile/ipfs/pin/" + kAbc).body,
            R"({"error":")" + kAbc + R"( is incomplete: 1 of 1 blocks missing"})");

  // The block is added through the library rather than over HTTP; the server sees it because both
  // use the same repo.
  ASSERT_TRUE(ipfs::ipfs_add_bytes(qy::mf::as_bytes("abc")));
  EXPECT_EQ(write("GET", "/tile/ipfs/pin/" + kAbc).body, R"({"pinned":true})");
  // The recorded source tells which route made the pin: `tile` here, `api` for /api/ipfs/pin.
  EXPECT_EQ(ipfs_node::pins().at(0).source, "tile");

  env_.set("BASE_PATH", "/pastebin");
  auto page = call("GET", "/tile/ipfs");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // These are looked up as fragments, so the rest of the page may change freely. The base path
  // stands in front of the tile links and the displayed gateway and API paths, while the CID link
  // is expected without it. The link text is the first 20 characters of the CID.
  for (std::string want : {
           std::string("<title>IPFS Tile</title>"), std::string("Pinned CIDs (1)"),
           std::string("Connected Peers (0)"), std::string(R"(class="dot running")"),
           std::string(R"(Daemon: Online | Gateway: "/pastebin/ipfs/" | API: "/pastebin/api/ipfs")"),
           std::string(R"(href="/pastebin/tile/ipfs/start")"),
           R"(<a href="/ipfs/)" + kAbc + R"(" target="_blank">)" + kAbc.substr(0, 20) + "</a> ",
           R"(href="/pastebin/tile/ipfs/unpin/)" + kAbc + R"(">unpin</a>)"})
    EXPECT_NE(page.body.find(want), std::string::npos) << want;

  // A plain link (no token, no account) cannot unpin; an account can.
  EXPECT_EQ(call("GET", "/tile/ipfs/unpin/" + kAbc).status, 403);
  // The refused request must leave the pin in place, as the next step removes it.
  ASSERT_EQ(ipfs_node::pins().size(), 1u);
  // Any request carrying this header now counts as having an account, so the unpin below works
  // without a token.
  ipfs_api::set_account_check([](const qy::http::Request& q) { return q.header("x-test-agent").has_value(); });
  EXPECT_EQ(call("GET", "/tile/ipfs/unpin/" + kAbc, {}, {{"x-test-agent", "ivy"}}).body,
            R"({"cid":")" + kAbc + R"(","unpinned":true})");
  // The check is shared by the whole process and has to be removed before the following requests.
  ipfs_api::set_account_check(nullptr);
  // For a CID that is not pinned, the tile route answers with a `note`, where the API route uses
  // `error` and 404.
  EXPECT_EQ(write("GET", "/tile/ipfs/unpin/" + kAbc).body, R"({"note":"that CID was not pinned","unpinned":false})");

  env_.set("IPFS_PATH", (dir_.path() / "absent").string());
  // Cached statistics still describe the previous repo and would hide the change of path.
  ipfs_node::invalidate_stats();
  auto no_repo = call("GET", "/tile/ipfs/start");
  EXPECT_EQ(no_repo.status, 501);
  EXPECT_EQ(no_repo.body, R"({"error":"no IPFS repo at $IPFS_PATH or /mnt/data3/jolv/ipfs"})");
  // Without a repo the answers swap: start is now the 501, and stop merely reports that nothing
  // was stopped.
  EXPECT_EQ(call("GET", "/tile/ipfs/stop").body, R"({"stopped":false})");
  EXPECT_EQ(call("GET", "/tile/ipfs/restart").body, R"({"restarted":false})");
  // The page itself is still served without a repo and shows the offline state.
  auto offline = call("GET", "/tile/ipfs").body;
  EXPECT_NE(offline.find("Daemon: Offline"), std::string::npos);
  EXPECT_NE(offline.find(R"(class="dot stopped")"), std::string::npos);
}
