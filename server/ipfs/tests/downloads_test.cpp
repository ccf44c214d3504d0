#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/fs/fs.hpp"
#include "lib/http/client.hpp"
#include "lib/http/server.hpp"
#include "lib/multiformats/dag_pb.hpp"
#include "server/core/routes.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/ipfs/ipfs_download.hpp"
#include "server/ipfs/routes.hpp"
#include "server/ipfs/tests/support/ipfs_standin.hpp"
#include "server/ipfs/tests/support/live_server.hpp"
#include "server/ipfs/tests/support/repo_blocks.hpp"
#include "tests/support/support.hpp"

using namespace quillory;
using ipfs_test::Mode;
using ipfs_test::Standin;
using nlohmann::json;
namespace fsys = std::filesystem;
namespace dl = quillory::ipfs_download;

namespace {

qy::mf::ByteSpan span(std::string_view s) { return qy::mf::as_bytes(s); }
using ipfs_test::dead_url;

// safe_name trims, replaces separators and control characters with "_", and falls back to its
// second argument for an empty name, "." or "..". It works on whole characters: the two bytes C2
// 85 are one control character and give one "_", while "é" stays. The literal before "ab" is split
// since the compiler would otherwise read those letters as more hex digits of \x85.
TEST(IpfsDownloadText, NamesSizesAndBodies) {
  struct Name { std::string in, out; };
  for (const auto& c : std::vector<Name>{{"", "fb"}, {".", "fb"}, {"..", "fb"}, {"a/b", "a_b"}, {" x ", "x"},
                                         {"a\\b\x01\x7f", "a_b__"}, {"t\xC2\x85" "ab", "t_ab"}, {"é.txt", "é.txt"}})
    EXPECT_EQ(dl::safe_name(c.in, "fb"), c.out) << c.in;

  // Sizes below 1024 are printed as exact bytes, KiB and MiB get one decimal and GiB gets two:
  // 1536 / 1024 gives "1.5 KiB".
  struct Human { std::uint64_t n; std::string text; };
  for (const auto& c : std::vector<Human>{{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
                                          {1048576, "1.0 MiB"}, {1073741824, "1.00 GiB"}})
    EXPECT_EQ(dl::human(c.n), c.text);

  // The body may be a form, JSON or a bare CID. In a form the first "cid" wins and keys are
  // percent-decoded, so %72oot is "root". In JSON a "cid" that is no string is passed over for
  // "id", and "cid" beats "root" whatever their order. Text with no known key is taken whole,
  // broken JSON gives nothing, and %FF stays as written because the decoded byte is not UTF-8.
  struct Body { std::string in, cid; };
  for (const auto& c : std::vector<Body>{
           {"", ""},
           {"cid=a+b%20c&cid=x", "a b c"},
           {R"({"cid": 5, "id": "  bafyid  "})", "bafyid"},
           {R"({"root": "r", "cid": "c"})", "c"},
           {"{not json", ""},
           {"bafybare\n", "bafybare"},
           {"x=1&&%72oot=r1", "r1"},
           {"other=1", "other=1"},
           {"id=%FF", "%FF"},
       })
    EXPECT_EQ(dl::cid_from_body(c.in), c.cid) << c.in;
  // The query differs from the form body: here the last value wins, and a percent-encoded key such
  // as %63id is not recognised.
  EXPECT_EQ(dl::cid_from_query("cid=a&cid=b"), "b");
  EXPECT_EQ(dl::cid_from_query("root=+r+&x=1"), "r");
  EXPECT_EQ(dl::cid_from_query("%63id=z"), "");
  EXPECT_EQ(dl::cid_from_query(""), "");
}

TEST(IpfsDownloadText, PageSubstitutions) {
  qy::testing::ScopedEnv env;
  env.set("IPFS_DOWNLOAD_DIR", "/srv/<dl>&");
  std::string page = dl::render_page("/b\"</script>", "ba<fy", std::string("bad <thing>"));
  EXPECT_NE(page.find("<code>/srv/&lt;dl&gt;&amp;</code>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"error\">bad &lt;thing&gt;</p>"), std::string::npos);
  EXPECT_NE(page.find("action=\"/b&quot;&lt;/script&gt;/ipfs/download\""), std::string::npos);
  EXPECT_NE(page.find("value=\"ba&lt;fy\""), std::string::npos);
  EXPECT_NE(page.find(R"(const API = "/b\"\u003c/script>/api/ipfs/download";)"), std::string::npos);
  EXPECT_NE(page.find(R"(const BASE = "/b\"\u003c/script>";)"), std::string::npos);
  // An unescaped base followed by "/ipfs" or "/api" would contain this text and end the script
  // element early.
  EXPECT_EQ(page.find("</script>/"), std::string::npos);
  std::string plain = dl::render_page("", "", std::nullopt);
  EXPECT_EQ(plain.find("class=\"error\""), std::string::npos);
  EXPECT_NE(plain.find("No download jobs yet. Start one with a CID above."), std::string::npos);
}

// A live server with this folder's rows, a repository, a download root and
// a stand-in peer node.
class IpfsDownloads : public ::testing::Test {
 protected:
  // The server outlives the single test; each test steers it through the environment variables
  // that SetUp() sets anew.
  static void SetUpTestSuite() { server_ = ipfs::testing::start_rows_server(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    downloads_ = dir_.path() / "downloads";
    fsys::create_directories(repo_);
    env_.set("IPFS_PATH", repo_.string());
    env_.set("IPFS_DOWNLOAD_DIR", downloads_.string());
    env_.set("IPFS_NODE_API", dead_url());
    env_.set("YEB_NFT_IPFS_API", dead_url());
    // The peer takes the place of one node while the other two get dead_url(), so file bytes come
    // from the peer.
    env_.set("JOLV_IPFS_API", peer_.url());
    env_.set("IPFS_GATEWAYS", ",");
    // Clears what the surrounding shell may have set, which would change links and budget
    // refusals.
    env_.unset("BASE_PATH");
    env_.unset("IPFS_DOWNLOAD_BUDGET");
    // The account check start-up installs, standing in: an agent header.
    ipfs_api::set_account_check([](const qy::http::Request& q) { return q.header("x-test-agent").has_value(); });
  }
  // The order matters: requests still held at the peer are let go first, so that the jobs waiting
  // on them can end, and the jobs must end before the directories, environment and peer they use
  // are destroyed. The chunk wait and account check are process-wide and would otherwise carry
  // over into later tests.
  void TearDown() override {
    peer_.release();
    dl::wait_idle();
    dl::set_chunk_wait(std::chrono::seconds(180));
    ipfs_api::set_account_check(nullptr);
  }

  std::string put_node(const qy::mf::PbNode& n) { return ipfs_test::put_pb_node(repo_, n); }
  // A file node whose leaf the store lacks: its bytes come from the peer.
  std::string file_node(std::string_view content, std::optional<std::uint64_t> declared) {
    // Only the leaf's CID is worked out here; the block itself is not stored. `declared` goes into
    // the node as the file size and may disagree with the content or be absent, which is how the
    // short, long and unsized files are made.
    std::string leaf = ipfs::paste_cid(span(content));
    qy::mf::PbNode n;
    n.links.push_back({qy::mf::parse_cid(leaf).value(), "", content.size()});
    qy::mf::UnixfsData d;
    d.filesize = declared;
    n.data = qy::mf::encode_unixfs(d);
    std::string c = put_node(n);
    peer_.put_file(c, std::string(content));
    return c;
  }
  std::string dir_node(const std::vector<std::pair<std::string, std::string>>& links) {
    qy::mf::PbNode n;
    // Each link claims 40 bytes whatever it points to. A job shows and budgets this number until
    // the entry's own node gives the real size.
    for (const auto& [name, cid] : links) n.links.push_back({qy::mf::parse_cid(cid).value(), name, 40});
    qy::mf::UnixfsData d;
    d.type = qy::mf::UnixfsType::directory;
    n.data = qy::mf::encode_unixfs(d);
    return put_node(n);
  }

  // As an identified agent; anonymous() without one.
  qy::http::ClientResponse call(const std::string& method, const std::string& path, std::string body = {},
                                qy::http::HeaderPairs headers = {}) {
    headers.push_back({"x-test-agent", "ivy"});
    return anonymous(method, path, std::move(body), std::move(headers));
  }
  qy::http::ClientResponse anonymous(const std::string& method, const std::string& path, std::string body = {},
                                     qy::http::HeaderPairs headers = {}) {
    return server_->send(method, path, std::move(body), std::move(headers));
  }
  // Finds the job through the public list, as a client would, and gives a null value when the list
  // has none for this root.
  json job(const std::string& root) {
    json all = json::parse(call("GET", "/api/ipfs/download").body);
    for (const auto& j : all["jobs"])
      if (j["id"] == root) return j;
    return {};
  }

  static std::unique_ptr<qy::testing::LoopbackServer> server_;
  qy::testing::TempDir dir_;
  qy::testing::ScopedEnv env_;
  fsys::path repo_, downloads_;
  Standin peer_;
};

std::unique_ptr<qy::testing::LoopbackServer> IpfsDownloads::server_;

TEST_F(IpfsDownloads, DirectoryJobFromStartToSavedFiles) {
  std::string a = file_node("alpha bytes", 11), x = file_node("x bytes", 7);
  std::string sub = dir_node({{"deeper", a}});
  // The four names cover a plain file, one that needs trimming, one that would climb out of the
  // directory, and a nested directory.
  std::string root = dir_node({{"a.txt", a}, {" x ", x}, {"..", a}, {"sub", sub}});

  auto started = call("POST", "/api/ipfs/download", "  " + root + "\n");
  ASSERT_EQ(started.status, 200) << started.body;
  json j = json::parse(started.body);
  // Compared as text, because parsing into json sorts the keys and loses the order in which they
  // were sent.
  EXPECT_EQ(started.body.substr(0, 7), R"({"id":")");
  EXPECT_NE(started.body.find(R"("entries":[{"name":"a.txt","cid":")" + a + R"(","size":40,"downloaded":0,)"
                              R"("state":"pending","error":null,"path":null,"seconds":null,"rate_bps":null})"),
            std::string::npos)
      << started.body;
  EXPECT_EQ(j["root"], root);
  EXPECT_EQ(j["dir"], (downloads_ / root).string());
  EXPECT_EQ(j["state"], "running");
  EXPECT_TRUE(j["finished_at"].is_null());

  dl::wait_idle();
  json done = job(root);
  // Three files are saved and the nested directory fails, so the job ends between "done" and
  // "error".
  EXPECT_EQ(done["state"], "done_with_errors");
  ASSERT_EQ(done["entries"].size(), 4u);
  EXPECT_EQ(done["entries"][0]["state"], "done");
  // The link said 40; the file node's declared size of 11 has replaced it.
  EXPECT_EQ(done["entries"][0]["size"], 11);
  EXPECT_EQ(done["entries"][0]["path"], (downloads_ / root / "a.txt").string());
  EXPECT_EQ(done["entries"][1]["name"], "x");
  // ".." is no usable file name, so the entry is saved under its CID instead.
  EXPECT_EQ(done["entries"][2]["name"], a);
  EXPECT_EQ(done["entries"][3]["error"], "is a directory; nested directories are not downloaded");
  EXPECT_EQ(done["entries"][3]["downloaded"], 0);
  EXPECT_FALSE(done["finished_at"].is_null());
  EXPECT_EQ(*qy::fs::read_file(downloads_ / root / "x"), "x bytes");
  // Data is gathered under a ".part" name, which must be gone once the file is complete.
  EXPECT_FALSE(fsys::exists(downloads_ / root / "x.part"));

  // The saved file, its validators and ranges, and its sandbox.
  auto file = call("GET", "/ipfs-downloaded/" + root + "/a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "alpha bytes");
  EXPECT_EQ(file.header("content-security-policy"), "sandbox");
  EXPECT_EQ(file.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(file.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(file.header("content-disposition") && file.header("content-disposition")->find("a.txt") != std::string::npos);
  auto head = call("HEAD", "/ipfs-downloaded/" + root + "/a.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "11");
  auto part = call("GET", "/ipfs-downloaded/" + root + "/a.txt", {}, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  // Both ends of a range are included: bytes 2 to 4 of "alpha bytes" are "pha".
  EXPECT_EQ(part.body, "pha");
  ASSERT_TRUE(file.header("etag"));
  EXPECT_EQ(call("GET", "/ipfs-downloaded/" + root + "/a.txt", {}, {{"If-None-Match", std::string(*file.header("etag"))}}).status,
            304);
  // An encoded "..", an encoded slash, a word that is no CID, an entry that was never saved, and a
  // path before the CID all get the same answer, so the reply does not tell which check refused.
  for (std::string bad : std::vector<std::string>{"/ipfs-downloaded/" + root + "/%2E%2E", "/ipfs-downloaded/" + root + "/a%2Fb",
                          "/ipfs-downloaded/word/a.txt", "/ipfs-downloaded/" + root + "/sub",
                          "/ipfs-downloaded/..%2F" + root + "/a.txt"}) {
    auto r = call("GET", bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "not downloaded") << bad;
  }

  // Starting a finished root again replaces its job.
  ASSERT_EQ(call("POST", "/api/ipfs/download", root).status, 200);
  dl::wait_idle();
  int seen = 0;
  json all = json::parse(call("GET", "/api/ipfs/download").body);
  for (const auto& jj : all["jobs"]) seen += jj["id"] == root;
  // The list is keyed by root in effect: a second run must not leave two jobs with one id.
  EXPECT_EQ(seen, 1);

  // A later download root no longer serves the earlier files.
  env_.set("IPFS_DOWNLOAD_DIR", (dir_.path() / "elsewhere").string());
  EXPECT_EQ(call("GET", "/ipfs-downloaded/" + root + "/a.txt").status, 404);
}

TEST_F(IpfsDownloads, EntryOutcomes) {
  // Short enough that the stalled transfer below ends quickly; in whole seconds it prints as "0s".
  dl::set_chunk_wait(std::chrono::milliseconds(300));
  // The free-space check, not the budget, is what refuses "no space".
  env_.set("IPFS_DOWNLOAD_BUDGET", std::to_string(UINT64_MAX));
  struct Case {
    std::string name;
    std::string root;
    std::string state;
    std::string error;  // prefix
    std::uint64_t size;
  };
  std::string undeclared = file_node("seven b", std::nullopt);
  std::string stalls = file_node("0123456789", 10);
  peer_.set_cat_mode(Mode::serve);
  // The error is the exact text for the "short file" cases and a prefix otherwise, since the last
  // message ends in a path that depends on the machine. 1 << 62 bytes divided by 2^30 is 2^32,
  // hence 4294967296.00 GiB. The unsized file ends with the 7 bytes that were received.
  std::vector<Case> cases{
      {"exact", file_node("12345", 5), "done", "", 5},
      {"short", file_node("12345", 10), "error", "short file: got 5 bytes, expected 10", 10},
      {"long", file_node("12345", 3), "error", "short file: got 5 bytes, expected 3", 3},
      // Arrives in many pieces: the message still counts the whole body.
      {"long in pieces", file_node(std::string(200000, 'x'), 3), "error", "short file: got 200000 bytes, expected 3", 3},
      {"no size", undeclared, "done", "", 7},
      {"no space", file_node("x", 1ULL << 62), "error", "not enough free space for 4294967296.00 GiB on ", 1ULL << 62},
  };
  for (const auto& c : cases) {
    auto started = dl::start(c.root);
    ASSERT_TRUE(started) << started.error().message;
    // A root that is a single file makes a job of one entry, named by the CID.
    EXPECT_EQ(started->entries[0].name, c.root);
    dl::wait_idle();
    auto j = dl::find_job(c.root);
    ASSERT_TRUE(j);
    const auto& e = j->entries[0];
    EXPECT_EQ(e.state, c.state) << c.name;
    if (c.error.starts_with("short file"))
      EXPECT_EQ(e.error.value_or(""), c.error) << c.name;
    else
      EXPECT_TRUE(e.error.value_or("").starts_with(c.error)) << c.name << ": " << e.error.value_or("");
    EXPECT_EQ(e.size, c.size) << c.name;
    // With one entry there is no mixed result: its failure is the job's failure.
    EXPECT_EQ(j->state, c.state == "done" ? "done" : "error") << c.name;
    EXPECT_FALSE(fsys::exists(downloads_ / c.root / (c.root + ".part"))) << c.name;
    if (c.state == "done") {
      ASSERT_TRUE(e.seconds);
      // No rate is given when the measured time is zero, as there is nothing to divide by.
      EXPECT_EQ(e.rate_bps.has_value(), *e.seconds > 0);
    }
  }

  // A node that answers with an error page, and one that stops sending.
  std::string failing = file_node("abc", 3);
  peer_.set_cat_mode(Mode::not_found);
  ASSERT_TRUE(dl::start(failing));
  dl::wait_idle();
  // The entry's error carries the node's name, the status and the body it sent, so the cause can
  // be read from the job list.
  EXPECT_EQ(dl::find_job(failing)->entries[0].error,
            "jolv-ipfs HTTP 404: <html><head><title>Not Found</title></head><body>404</body></html>");

  peer_.set_cat_mode(Mode::stall);
  auto first = dl::start(stalls);
  ASSERT_TRUE(first);
  // While it runs, a second start answers the running job.
  auto again = dl::start(stalls);
  ASSERT_TRUE(again);
  // The equal creation time identifies the same job. The first is still running here because the
  // peer has stopped sending and the 300 ms wait has yet to pass.
  EXPECT_EQ(again->created_at, first->created_at);
  dl::wait_idle();
  auto stalled = dl::find_job(stalls);
  // The peer sent 5 of the 10 bytes before it stopped.
  EXPECT_EQ(stalled->entries[0].error, "no data for 0s after 5 bytes");
  EXPECT_FALSE(fsys::exists(downloads_ / stalls / (stalls + ".part")));
  std::size_t cats = 0;
  for (const auto& r : peer_.requests()) cats += r.find("/api/v0/cat?arg=" + stalls) != std::string::npos;
  // One request for the content shows that the second start began no transfer of its own.
  EXPECT_EQ(cats, 1u);
}

TEST_F(IpfsDownloads, StartRefusalsAndTheDirectoryFailure) {
  auto empty = dl::start(dir_node({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, dir_node({}) + " is an empty directory");
  // over_budget sets budget refusals apart from bad input, which the routes answer as 507 and 400.
  EXPECT_FALSE(empty.error().over_budget);
  EXPECT_EQ(dl::start("").error().message, "not a CID: \"\"");
  // The tab is shown as an escape, so the message stays on one line.
  EXPECT_EQ(dl::start("a\tb").error().message, "not a CID: \"a\\tb\"");

  // The job directory cannot be made: every entry fails with that, and no
  // file is asked for.
  std::ofstream(dir_.path() / "plain") << "x";
  // The download root is now a regular file, so no directory can be made beneath it.
  env_.set("IPFS_DOWNLOAD_DIR", (dir_.path() / "plain").string());
  std::string root = dir_node({{"one", file_node("1", 1)}, {"two", file_node("2", 1)}});
  ASSERT_TRUE(dl::start(root));
  dl::wait_idle();
  auto j = dl::find_job(root);
  EXPECT_EQ(j->state, "error");
  ASSERT_TRUE(j->error);
  EXPECT_TRUE(j->error->starts_with("cannot create " + (dir_.path() / "plain" / root).string() + ": ")) << *j->error;
  for (const auto& e : j->entries) EXPECT_EQ(e.error, j->error);
  // The failure comes before the first transfer, so the peer saw no request.
  EXPECT_TRUE(peer_.requests().empty());

  // A CID with a path in front saves under the CID alone.
  env_.set("IPFS_DOWNLOAD_DIR", downloads_.string());
  std::string f = file_node("safe", 4);
  auto started = dl::start("../../ipfs/" + f);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->root, f);
  EXPECT_EQ(started->dir, (downloads_ / f).string());
  dl::wait_idle();
  EXPECT_EQ(*qy::fs::read_file(downloads_ / f / f), "safe");
}

TEST_F(IpfsDownloads, TwoStartsDuringOneRootFetchMakeOneTask) {
  std::string content = "raced";
  std::string root = ipfs::paste_cid(span(content));
  // The peer offers the content as a file, while the root block itself is to come from the gateway
  // below.
  peer_.put_file(root, content);
  Standin gateway;
  gateway.put_block(root, content);
  env_.set("IPFS_GATEWAYS", gateway.url());
  peer_.set_mode(Mode::hang);  // both root fetches wait at the peer, then reach the gateway
  auto one = std::async(std::launch::async, [&] { return dl::start(root); });
  auto two = std::async(std::launch::async, [&] { return dl::start(root); });
  // Waits up to 2000 × 5 ms, about ten seconds, until both starts are held at the peer. Both have
  // then got past any look for a running job, which is the moment the race needs.
  for (int i = 0; i < 2000 && peer_.waiting() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(peer_.waiting(), 2u);
  // The mode changes before the release, so that the content request which follows is served and
  // not held again.
  peer_.set_mode(Mode::serve);
  peer_.release();
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a && b);
  // Both callers must be handed one and the same job, whichever of them registered it.
  EXPECT_EQ(a->created_at, b->created_at);
  dl::wait_idle();
  std::size_t cats = 0;
  for (const auto& r : peer_.requests()) cats += r.find("/api/v0/cat?arg=" + root) != std::string::npos;
  EXPECT_EQ(cats, 1u);
  EXPECT_EQ(*qy::fs::read_file(downloads_ / root / root), content);
}

TEST_F(IpfsDownloads, PagesAndFormRoute) {
  std::string f = file_node("form", 4);
  auto form = call("POST", "/ipfs/download", "cid=" + f, {{"Content-Type", "application/x-www-form-urlencoded"}});
  // 303 sends the browser on with a GET, so reloading the page does not post the form again.
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.header("location"), "/ipfs/download?cid=" + f);
  EXPECT_TRUE(form.body.empty());
  dl::wait_idle();

  auto bad = call("POST", "/ipfs/download", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("content-type"), "text/html; charset=utf-8");
  // The same refusal is HTML-escaped inside the page here and a JSON string in the API answer
  // below.
  EXPECT_NE(bad.body.find("<p class=\"error\">not a CID: &quot;&quot;</p>"), std::string::npos);
  auto api_bad = call("POST", "/api/ipfs/download", "");
  EXPECT_EQ(api_bad.status, 400);
  EXPECT_EQ(api_bad.body, R"({"error":"not a CID: \"\""})");

  auto page = call("GET", "/ipfs/download?root=first&id=second");
  EXPECT_EQ(page.status, 200);
  // "root" and "id" are both accepted and the last one given fills the field.
  EXPECT_NE(page.body.find("value=\"second\""), std::string::npos);
  EXPECT_NE(call("GET", "/ipfs/download").body.find("value=\"\""), std::string::npos);
}

// Starting a job writes to the server's disk: anonymous callers get the
// 401 of every other write, and no job or folder is made.
TEST_F(IpfsDownloads, AnonymousStartsAreRefused) {
  std::string f = file_node("anon", 4);
  for (const auto& [path, body] : {std::pair<std::string, std::string>{"/api/ipfs/download", f},
                                   {"/ipfs/download", "cid=" + f}}) {
    // Without the x-test-agent header the check installed in SetUp() says no, and the form and API
    // routes answer alike in JSON.
    auto r = anonymous("POST", path, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(json::parse(r.body).value("error", ""), "login required to post") << path;
  }
  // The refusal comes before any work: no job is registered, no folder made and the peer is not
  // asked.
  EXPECT_FALSE(dl::find_job(f));
  EXPECT_FALSE(fsys::exists(downloads_ / f));
  EXPECT_TRUE(peer_.requests().empty());
  // The list and the page stay open to anyone.
  EXPECT_EQ(anonymous("GET", "/api/ipfs/download").status, 200);
  EXPECT_EQ(anonymous("GET", "/ipfs/download").status, 200);
}

// The download budget counts what is saved under the download root and
// what running jobs still expect: a start past it is 507; a file larger
// than its directory declared takes the difference then, or fails.
TEST_F(IpfsDownloads, DownloadBudget) {
  fsys::create_directories(downloads_ / "earlier");
  // Written by hand and not by a job, so the budget has to count what is on disk, not what it
  // remembers having saved.
  std::ofstream(downloads_ / "earlier" / "saved") << std::string(90, 's');
  env_.set("IPFS_DOWNLOAD_BUDGET", "100");
  std::string root = dir_node({{"uno", file_node("u", 1)}, {"dos", file_node("d", 1)}});  // 40 + 40 declared
  // 90 bytes on disk and two links of 40 make 170, more than the 100 allowed.
  const std::string refused = "download budget of 100 B used up: 90 B in use, 80 B more needed";
  auto api = call("POST", "/api/ipfs/download", root);
  EXPECT_EQ(api.status, 507);
  EXPECT_EQ(api.body, json({{"error", refused}}).dump());
  auto form = call("POST", "/ipfs/download", "cid=" + root, {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 507);
  EXPECT_NE(form.body.find("<p class=\"error\">" + refused + "</p>"), std::string::npos) << form.body;
  EXPECT_FALSE(dl::find_job(root));
  EXPECT_TRUE(peer_.requests().empty());

  // Exactly 90 + 80, so reaching the budget is allowed and passing it is not.
  env_.set("IPFS_DOWNLOAD_BUDGET", "170");
  ASSERT_EQ(call("POST", "/api/ipfs/download", root).status, 200);
  dl::wait_idle();
  EXPECT_EQ(dl::find_job(root)->state, "done");
  EXPECT_EQ(*qy::fs::read_file(downloads_ / root / "uno"), "u");

  // A file node declaring 120 bytes behind a link of 40: 92 B are in use,
  // so the entry fails and writes nothing; a setting that is no number
  // falls back to the built-in 16 GiB.
  std::string big = dir_node({{"big", file_node(std::string(120, 'b'), 120)}});
  // The start is accepted because 92 + 40 = 132 fits into 170. The 92 are the 90 earlier bytes and
  // the two files of one byte: finished entries count at their real size, not at the declared 40.
  ASSERT_EQ(call("POST", "/api/ipfs/download", big).status, 200);
  dl::wait_idle();
  auto j = dl::find_job(big);
  ASSERT_EQ(j->entries.size(), 1u);
  EXPECT_EQ(j->entries[0].state, "error");
  // Once the node reveals 120 bytes, 92 + 120 = 212 is too much. The entry's own 40 are not part
  // of the 92 in use.
  EXPECT_EQ(j->entries[0].error, "download budget of 170 B used up: 92 B in use, 120 B more needed");
  EXPECT_FALSE(fsys::exists(downloads_ / big / "big"));
  env_.set("IPFS_DOWNLOAD_BUDGET", "lots");
  // 16 × 1,073,741,824 bytes.
  EXPECT_EQ(dl::download_budget(), 17'179'869'184u);
  // A failed job does not block its root: starting again replaces it, and this time the larger
  // budget lets the file through.
  ASSERT_EQ(call("POST", "/api/ipfs/download", big).status, 200);
  dl::wait_idle();
  EXPECT_EQ(dl::find_job(big)->state, "done");
  EXPECT_EQ(*qy::fs::read_file(downloads_ / big / "big"), std::string(120, 'b'));
}

// A fetch held up by a node that does not answer keeps its own handler
// thread only: other requests are served meanwhile.
TEST_F(IpfsDownloads, OtherRoutesAnswerWhileAFetchHangs) {
  peer_.set_mode(Mode::hang);
  std::string absent = ipfs::paste_cid(span("held up"));
  // Runs on its own thread since the call returns only after the peer lets go; the CID is stored
  // nowhere, so the archive route has to ask the peer.
  auto pending = std::async(std::launch::async, [&] { return call("GET", "/api/ipfs/archive/" + absent); });
  for (int i = 0; i < 2000 && peer_.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Without this check the requests below could be answered before the fetch hangs and would prove
  // nothing.
  ASSERT_EQ(peer_.waiting(), 1u) << "the fetch never reached the peer";
  auto list = call("GET", "/api/ipfs/download");
  EXPECT_EQ(list.status, 200);
  auto stats = call("GET", "/api/ipfs/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(peer_.waiting(), 1u);  // the fetch is still held
  // A zero wait merely polls: the archive request must still be unanswered after both other routes
  // have replied.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  peer_.release();
  auto held = pending.get();
  // The peer ends a held request with a 504, and the route turns that into its own 404 with the
  // peer's text in the body.
  EXPECT_EQ(held.status, 404);
  EXPECT_NE(held.body.find("HTTP 504 Gateway Timeout: released"), std::string::npos) << held.body;
}

}  // namespace
