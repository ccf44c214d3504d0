// The built program against the built paste server: a posted paste is
// fetched through the raw route and rendered; the HTTP layer's answers as
// a client on the wire sees them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "tessoran/tests/support/catenox.hpp"
#include "tests/support/line_watch.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace {

using Json = nlohmann::json;

// One request written as given; everything the server sends until it closes.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A server that keeps the connection open would hold recv forever. After 5 s without data the
  // read gives up and the caller gets what has come so far, so a slow return is the sign that the
  // server did not close.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  // A refused connection or a partial send skips the reading and yields an empty string.
  // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the whole
  // test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // recv gives 0 when the server closes and -1 on a time-out or error; both end the loop.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// A transport failure is recorded as a test failure but does not stop the test: the caller gets an
// empty response and goes on to its own checks. An HTTP error status is no failure here, so 404 or
// 413 comes back as an ordinary response.
qy::http::ClientResponse send(const std::string& method, const std::string& url, std::string body = {},
                              qy::http::HeaderPairs headers = {}) {
  qy::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  auto r = qy::http::Client().send(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : qy::http::ClientResponse{};
}

TEST(Live, RendersAPasteOfTheBuiltPasteServer) {
  qy::testing::TestHome home;
  // The port is chosen before the start because it goes into BIND_ADDR, the --pastebin argument
  // and the Origin headers further down.
  const std::uint16_t qport = qy::testing::free_port();
  qy::testing::SpawnOptions qopts;
  qopts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(qport), std::string("TILES_DIR="),
                        std::string("PASTE_BLOCK_POOL=off"), std::string("QUILLORY_LOG=warn")})
    qopts.env.push_back(e);
  qopts.working_dir = home.root();
  qopts.output_file = home.root() / "server.log";
  auto server = qy::testing::Child::start(QL_QUILLORY_BIN, {}, qport, qopts);
  ASSERT_TRUE(server) << server.error();
  const std::string qbase = "http://127.0.0.1:" + std::to_string(qport);
  auto account = send("POST", qbase + "/api/account", R"({"name":"tiles","password":"tile service password"})",
                      {{"Content-Type", "application/json"}});
  ASSERT_EQ(account.status, 200) << account.body;
  // Both pastes are posted with this account's token as the bearer.
  const std::string token = Json::parse(account.body)["token"];
  auto posted = send("POST", qbase + "/paste", Json{{"content", "theorem t : True := trivial\n"}}.dump(),
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string id = Json::parse(posted.body)["id"];
  // This text has to look like git output for the /plugin/git call, and its exact bytes turn up
  // again in the body that catenox records. A change here means a change there.
  const std::string git_text = "commit 3f2a1c0\ndiff --git a/README b/README\n";
  auto git_posted = send("POST", qbase + "/paste", Json{{"content", git_text}}.dump(),
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  ASSERT_EQ(git_posted.status, 200) << git_posted.body;
  const std::string git_id = Json::parse(git_posted.body)["id"];

  // The composition back ends and catenox as stand-ins.
  qy::testing::ScriptPeer backend(qy::testing::PeerScript{{{qy::testing::http_answer(204, ""), {}}}, false});
  tessoran::testing::CatenoxRecorder catenox;
  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  // Five variables name the same peer, which is where the two counts of 5 in the probe checks come
  // from.
  for (std::string v : {"SNIX_EVAL_URL", "DOREDOREV_URL", "PELMOR_URL", "LUMBREL_URL", "KAGENTI_URL"})
    opts.env.push_back(v + "=" + backend.base());
  // Port 0 lets the system choose a free port, which the test learns from the program's output.
  // The paste server is given with a trailing slash while the Origin values below carry none, so
  // fetching and origin matching both have to work with that form.
  auto child = qy::testing::Child::start(
      TESSORAN_PROGRAM, {"serve", "--port", "0", "--pastebin", qbase + "/", "--catenox", catenox.base()}, 0, opts);
  ASSERT_TRUE(child) << child.error();
  auto first = child->output()->wait_for("Tessoran");
  ASSERT_TRUE(first) << first.error();
  // The port is whatever follows the last colon, so a line ending in ":40123" gives "40123". It
  // must stand last on the line, because the same text is pasted into the base URL.
  const std::string port_text = first->substr(first->rfind(':') + 1);
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
  const std::string base = "http://127.0.0.1:" + port_text;

  // The page comes from the theorem paste: its id was made by the paste server, and the title
  // joins kind and id with an em dash, written as its three UTF-8 bytes.
  auto page = send("GET", base + "/tiles/lean?paste_id=" + id);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("lean-tile"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<title>lean \xE2\x80\x94 " + id + "</title>"), std::string::npos);
  // The same theorem paste is asked for as another kind. The git tile exists and the paste can be
  // read, but its text is declined, hence 422 and not 404.
  auto declined = send("GET", base + "/tiles/git?paste_id=" + id);
  EXPECT_EQ(declined.status, 422) << declined.body;

  auto compiler = send("GET", base + "/api/compiler?probe=1");
  EXPECT_EQ(compiler.status, 200);
  const Json listed = Json::parse(compiler.body);
  ASSERT_EQ(listed["backends"].size(), 7u);
  int reachable = 0;
  for (const Json& b : listed["backends"]) {
    // The two members come together or not at all. An entry without them takes the defaults false
    // and 0 in the next line and is not counted, which leaves 5 of the 7 back ends.
    EXPECT_EQ(b.contains("reachable"), b.contains("probe")) << b.dump();
    if (b.value("reachable", false) && b.value("http", 0) == 204) ++reachable;
  }
  EXPECT_EQ(reachable, 5);
  // Five connections for five probed back ends: one each, with no retry.
  EXPECT_EQ(backend.connections(), 5u);
  // No paste called p7 was posted; the document to compose travels in the request body.
  auto composed = send("POST", base + "/api/compose?paste_id=p7",
                       "protocol = \"composition/1\"\nname = \"Demo\"\n");
  EXPECT_EQ(composed.status, 200) << composed.body;
  EXPECT_EQ(Json::parse(composed.body)["ok"], true);
  auto detected = send("POST", base + "/plugin/git/" + git_id);
  EXPECT_EQ(detected.status, 200) << detected.body;
  const Json answer = Json::parse(detected.body);
  // is_git is the string "true", unlike the boolean ok of the compose answer. JSON values of
  // different types never compare equal, so a change of type fails here.
  EXPECT_EQ(answer["is_git"], "true");
  EXPECT_NE(answer["tile_html"].get<std::string>().find("/plugin/git/" + git_id + "?format=html"), std::string::npos)
      << detected.body;
  // The form's text "7" reaches catenox as the number 7, and the label and ecc that the form
  // leaves out are sent as null.
  auto split = send("POST", base + "/api/zezezedav/split/" + git_id, "chunk_size=7",
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(split.status, 200) << split.body;
  // The paste server serves the text as it was posted, its last line feed too.
  ASSERT_EQ(catenox.seen().size(), 1u);
  EXPECT_EQ(catenox.seen()[0].body,
            R"({"chunk_size":7,"ecc":null,"label":null,"text":"commit 3f2a1c0\ndiff --git a/README b/README\n"})");

  // The zezezedav tile's forms post here from the pages of the paste server
  // named by --pastebin, under either loopback name; another port's page is
  // refused before catenox is asked.
  for (const std::string& page : {qbase, "http://localhost:" + std::to_string(qport)}) {
    auto from_paste_page = send("POST", base + "/api/zezezedav/split/" + git_id, "chunk_size=7",
                                {{"Content-Type", "application/x-www-form-urlencoded"},
                                 {"Origin", page},
                                 {"Sec-Fetch-Site", "same-site"}});
    EXPECT_EQ(from_paste_page.status, 200) << page << ": " << from_paste_page.body;
  }
  // Host and scheme match the paste server's and the browser header still says same-site; the
  // port, one higher, is the only difference.
  auto stranger = send("POST", base + "/api/zezezedav/split/" + git_id, "chunk_size=7",
                       {{"Content-Type", "application/x-www-form-urlencoded"},
                        {"Origin", "http://127.0.0.1:" + std::to_string(qport + 1)},
                        {"Sec-Fetch-Site", "same-site"}});
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  // One call without an Origin and two from the allowed pages make 3. A fourth entry would mean
  // that the refused request had reached catenox.
  EXPECT_EQ(catenox.seen().size(), 3u);

  auto del = send("DELETE", base + "/health");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.header("allow").value_or(""), "GET, HEAD");
  auto get = send("GET", base + "/health", "", {{"Origin", "http://127.0.0.1"}});
  EXPECT_EQ(get.status, 200);
  // The request carried an Origin, yet the answer grants no cross-origin reading.
  EXPECT_FALSE(get.header("access-control-allow-origin"));
  // This goes over a raw socket to show the bytes themselves: the length of the GET body is
  // announced, but nothing follows the blank line. Connection: close lets the read end without
  // waiting for the time-out.
  auto head = exchange(port, "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get.body.size())), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(send("GET", base + "/tiles/").status, 404);
  // 2,097,153 is 2 * 1024 * 1024 + 1, one byte more than 2 MiB.
  auto over = send("POST", base + "/tiles/composition", std::string(2'097'153, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // As the paste server's cards ask: HTTP/1.0, close-delimited. The
  // server closes (the read ends well before its 5 s time-out).
  const auto asked = std::chrono::steady_clock::now();
  auto old = exchange(port, "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  const auto end = old.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << old;
  // The cut keeps the line end of the last header, so the search can include "\r\n" even if
  // Content-Length comes last. Without that end, a length of 12 would also match 123. The 4 taken
  // from the size is the blank-line separator.
  const std::string head10 = old.substr(0, end + 2);
  EXPECT_NE(head10.find("Content-Length: " + std::to_string(old.size() - end - 4) + "\r\n"), std::string::npos)
      << head10;
  EXPECT_EQ(old.substr(end + 4), get.body);

  EXPECT_EQ(child->stop(), 0);
  EXPECT_EQ(server->stop(), 0);
}

TEST(Live, StatusShowsAPlantedCiGuest) {
  qy::testing::TempDir dir("tessoran-live-status");
  // The sleeper is started through a link with this name so that its command line reads like a
  // container called ci. The status answer then reports that process, with its pid, as the running
  // guest.
  const auto link = dir.path() / "systemd-nspawn";
  std::filesystem::create_symlink(TESSORAN_SLEEPER, link);
  auto guest = qy::testing::Child::start(link.string(), {"-M", "ci"}, 0);
  ASSERT_TRUE(guest) << guest.error();
  const auto report = dir.path() / "report.json";
  // The unnamed stream is closed at the end of this statement, so the report is complete on disk
  // before the program starts. "unix:100" is 100 seconds after the epoch, or 1 min 40 s, and is
  // expected back as 00:01:40Z.
  std::ofstream(report) << R"({"generatedAt":"unix:100","ok":true,"passed":3})";

  qy::testing::SpawnOptions opts;
  opts.watch_stdout = true;
  auto child = qy::testing::Child::start(TESSORAN_PROGRAM, {"serve", "--port", "0", "--report", report.string()}, 0, opts);
  ASSERT_TRUE(child) << child.error();
  auto first = child->output()->wait_for("Tessoran");
  ASSERT_TRUE(first) << first.error();
  const std::string base = "http://127.0.0.1:" + first->substr(first->rfind(':') + 1);

  auto status = send("GET", base + "/status.json");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("cache-control").value_or(""), "no-store");
  ASSERT_EQ(status.body.find('\n'), std::string::npos);
  auto doc = Json::parse(status.body);
  // The parser keeps object members sorted and dump() without an indent adds no white space, so
  // the round trip gives the same text only if the server wrote it in that form.
  EXPECT_EQ(doc.dump(), status.body);  // one line, members in byte order
  EXPECT_EQ(doc["ci"]["running"], true) << status.body;
  EXPECT_EQ(doc["ci"]["pid"], guest->pid()) << status.body;
  EXPECT_EQ(doc["report"]["read"], true);
  EXPECT_EQ(doc["report"]["passed"], 3);
  EXPECT_EQ(doc["report"]["generatedAt"], "1970-01-01T00:01:40Z");

  auto page = send("GET", base + "/status");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("cache-control").value_or(""), "no-store");
  EXPECT_NE(page.body.find("<span class=\"fs-ok\">running</span> <span class=\"fs-v\">pid " +
                           std::to_string(guest->pid())),
            std::string::npos);

  auto ipfs = send("GET", base + "/ipfs.json");
  EXPECT_EQ(ipfs.status, 200);
  EXPECT_EQ(Json::parse(ipfs.body)["ports"].size(), 3u);

  // The guest is stopped last because the status is measured at each request and both status pages
  // must find it alive.
  EXPECT_EQ(child->stop(), 0);
  guest->stop();
}

}  // namespace
