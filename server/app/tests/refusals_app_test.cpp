// The real program, asked as an attacker with a self-registered account
// would ask it: host paths posted through the API, cross-site requests that
// change state, another account's archive session, password guessing and
// mass registration, and an image tag that would write a job file. Each row
// is refused, and the same thing asked the way the server's own pages or a
// script ask it still works.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/archive/zip_writer.hpp"
#include "lib/text/text.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

using nlohmann::json;
using qy::http::ClientResponse;
using qy::http::HeaderPairs;
using qy::testing::Path;

std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t lines_holding(const Path& p, std::string_view needle) {
  std::istringstream in(slurp(p));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

HeaderPairs with(HeaderPairs a, const HeaderPairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const HeaderPairs kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
const HeaderPairs kJson = {{"Content-Type", "application/json"}};
// What a foreign page's form or fetch sends, and a sandboxed frame's.
const HeaderPairs kForeign = {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}};
const HeaderPairs kNullOrigin = {{"Origin", "null"}};
// A link or an image tag on a foreign page: no Origin on a GET.
const HeaderPairs kForeignLink = {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://evil.example/"}};

std::string multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, filename, bytes] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n\r\n" + bytes + "\r\n";
  }
  return body + "--XyZ--\r\n";
}
const HeaderPairs kMultipart = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(docs);
    std::ofstream(docs / "readme.txt") << "a document the operator shares\n";
    const std::uint16_t port = qy::testing::free_port();
    qy::testing::SpawnOptions opts;
    opts.env = home.env();
    for (std::string e : {"BASE_URL=", "BASE_PATH=", "QUILLORY_CORS_ORIGINS=", "QUILLORY_ALLOWED_HOSTS=",
                          "TILES_DIR=", "JOLV_CHAT_LOGS=", "LOGIN_FREE_FAILURES=5", "REGISTRATION_FREE_ATTEMPTS=5",
                          "JOLV_ACCOUNTS=", "IPFS_WRITE_TOKEN=", "TRUSTED_PROXIES="})
      opts.env.push_back(e);
    for (const std::string& e : more_env()) opts.env.push_back(e);
    opts.env.push_back("BIND_ADDR=127.0.0.1:" + std::to_string(port));
    opts.env.push_back("SEARCH_DIRS=" + docs.string());
    opts.env.push_back("GIT_MOUNTS=" + (home.root() / "no-git").string());
    opts.env.push_back("SEARCH_CONFIG=" + (home.spool() / "search-config.json").string());
    opts.output_file = home.root() / "server.log";
    opts.working_dir = home.root();
    auto child = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
    ASSERT_TRUE(child) << child.error() << "\n" << slurp(home.root() / "server.log");
    server.emplace(std::move(*child));
    base = server->base_url();
    own = {{"Origin", base}, {"Sec-Fetch-Site", "same-origin"}};
  }

  virtual std::vector<std::string> more_env() const { return {}; }

  ClientResponse send(const std::string& method, const std::string& path, std::string body = {},
                      HeaderPairs headers = {}) {
    return qy::testing::call(base, method, path, std::move(body), std::move(headers));
  }
  // A new account's agent token, registered the way a script does.
  std::string account(const std::string& name) {
    auto r = send("POST", "/api/account", R"({"name":")" + name + R"(","password":"correct horse battery"})", kJson);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["token"].get<std::string>() : "";
  }
  HeaderPairs bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  // A browser session of the account, logged in through the form.
  std::string session(const std::string& name) {
    auto r = send("POST", "/login", "name=" + name + "&password=correct+horse+battery", with(kForm, own));
    EXPECT_EQ(r.status, 303) << r.body;
    std::string cookie(r.header("set-cookie").value_or(""));
    return cookie.substr(0, cookie.find(';'));
  }
  Path accounts() const { return home.spool() / "accounts.jsonl"; }
  Path index() const { return home.spool() / "index.jsonl"; }

  qy::testing::TestHome home;
  Path docs = home.root() / "docs";
  std::optional<qy::testing::Child> server;
  std::string base;
  HeaderPairs own;
};

// Row 1: a host path posted as a search root.
TEST_F(Refusals, SearchRootsStayInsideTheOperatorsRoots) {
  const auto agent = bearer(account("mallory"));
  const std::string hostname = "/api/search-doc?path=" + qy::text::percent_encode("/etc/hostname") + "&raw=1";
  ASSERT_EQ(send("GET", hostname).status, 403);
  auto posted = send("POST", "/api/search-config", R"({"docs":["/etc"]})", with(kJson, agent));
  EXPECT_EQ(posted.status, 403) << posted.body;
  EXPECT_NE(json::parse(posted.body)["error"].get<std::string>().find(
                "docs: /etc is outside the roots the operator configured"),
            std::string::npos)
      << posted.body;
  auto after = send("GET", hostname);
  EXPECT_EQ(after.status, 403) << after.body;
  EXPECT_EQ(json::parse(after.body)["error"], "not under a configured search root");
  EXPECT_EQ(send("GET", "/api/search?q=hostname").body.find("/etc/hostname"), std::string::npos);

  // Narrowing to the operator's own root works, and its files are served.
  auto narrowed = send("POST", "/api/search-config", R"({"docs":[")" + docs.string() + R"("],"chats":[]})",
                       with(kJson, agent));
  EXPECT_EQ(narrowed.status, 200) << narrowed.body;
  auto readme = send("GET", "/api/search-doc?path=" + qy::text::percent_encode((docs / "readme.txt").string()) +
                                "&raw=1");
  EXPECT_EQ(readme.status, 200);
  EXPECT_EQ(readme.body, "a document the operator shares\n");
}

// Rows 2 and 3: account creation, login and logout from a foreign page.
TEST_F(Refusals, AccountsLoginAndLogoutRefuseForeignPages) {
  for (const auto& foreign : {kForeign, kNullOrigin}) {
    SCOPED_TRACE(foreign[0].second);
    auto made = send("POST", "/account", "name=planted&password=correct+horse+battery", with(kForm, foreign));
    EXPECT_EQ(made.status, 403);
    EXPECT_EQ(made.body, "cross-site request refused");
    EXPECT_EQ(lines_holding(accounts(), "\"planted\""), 0u);
    auto made_json =
        send("POST", "/api/account", R"({"name":"planted","password":"correct horse battery"})", with(kJson, foreign));
    EXPECT_EQ(made_json.status, 403);
  }
  account("visitor");
  for (const auto& foreign : {kForeign, kNullOrigin}) {
    auto in = send("POST", "/login", "name=visitor&password=correct+horse+battery", with(kForm, foreign));
    EXPECT_EQ(in.status, 403);
    EXPECT_FALSE(in.header("set-cookie"));
    EXPECT_EQ(send("POST", "/api/login", R"({"name":"visitor","password":"correct horse battery"})",
                   with(kJson, foreign))
                  .status,
              403);
    EXPECT_EQ(send("POST", "/logout", "", foreign).status, 403);
    EXPECT_EQ(send("POST", "/api/tiles/logout", "", foreign).status, 403);
  }

  // The server's own pages post with their own origin; scripts send none.
  auto made = send("POST", "/account", "name=planted&password=correct+horse+battery", with(kForm, own));
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(lines_holding(accounts(), "\"planted\""), 1u);
  const std::string cookie = session("planted");
  EXPECT_TRUE(cookie.starts_with("jolv_session=")) << cookie;
  auto who = send("GET", "/api/whoami", "", {{"Cookie", cookie}});
  EXPECT_EQ(json::parse(who.body)["agent"], "planted");
  EXPECT_EQ(send("POST", "/api/login", R"({"name":"planted","password":"correct horse battery"})", kJson).status,
            200);
  EXPECT_EQ(send("POST", "/logout", "", with(own, {{"Cookie", cookie}})).status, 303);
  EXPECT_EQ(json::parse(send("GET", "/api/whoami", "", {{"Cookie", cookie}}).body)["agent"], nullptr);
  auto tiles_out = send("POST", "/api/tiles/logout", "", own);
  EXPECT_EQ(tiles_out.status, 200);
  EXPECT_EQ(tiles_out.body, R"({"ok":true})");
}

// Rows 4 and 5: pinning through a link, and a paste posted by a foreign page.
TEST_F(Refusals, LinksAndFormsOfForeignPagesChangeNothing) {
  const std::string token = account("visitor");
  const std::string cookie = session("visitor");
  auto made = send("POST", "/paste", R"({"content":"a paste to pin, from the visitor"})", with(kJson, bearer(token)));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string cid = json::parse(made.body)["ipfs_cid"];

  const HeaderPairs visitor = {{"Cookie", cookie}};
  for (const std::string path : {"/tile/ipfs/pin/" + cid, "/tile/ipfs/unpin/" + cid, std::string("/tile/ipfs/start"),
                                 std::string("/tile/ipfs/stop"), std::string("/tile/ipfs/restart")}) {
    auto r = send("GET", path, "", with(visitor, kForeignLink));
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "cross-site request refused") << path;
  }
  EXPECT_EQ(json::parse(send("GET", "/api/ipfs/pins").body)["count"], 0);
  const std::size_t pastes = lines_holding(index(), "\"id\"");
  auto foreign_paste = send("POST", "/paste-form", "content=planted+text", with(with(kForm, visitor), kForeign));
  EXPECT_EQ(foreign_paste.status, 403);
  EXPECT_EQ(lines_holding(index(), "\"id\""), pastes);

  // The tile page's own links (same-origin navigations) and its forms work.
  const HeaderPairs same = {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}};
  auto pinned = send("GET", "/tile/ipfs/pin/" + cid, "", same);
  EXPECT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(pinned.body, R"({"pinned":true})");
  EXPECT_EQ(json::parse(send("GET", "/api/ipfs/pins").body)["count"], 1);
  auto unpinned = send("GET", "/tile/ipfs/unpin/" + cid, "", same);
  EXPECT_EQ(unpinned.status, 200);
  EXPECT_EQ(json::parse(unpinned.body)["unpinned"], true);
  auto own_paste = send("POST", "/paste-form", "content=the+visitor%27s+own+text", with(with(kForm, visitor), own));
  EXPECT_EQ(own_paste.status, 200) << own_paste.body;
  EXPECT_EQ(lines_holding(index(), "\"id\""), pastes + 1);
}

// Row 6: another account's archive session.
TEST_F(Refusals, ArchiveSessionsArePostedByTheirUploaderOnce) {
  const auto alice = bearer(account("alice"));
  const auto bob = bearer(account("bob"));
  auto zip = qy::archive::write_zip({{"notes.txt", "alice's notes\n", 0644}, {"more.txt", "more of them\n", 0644}});
  ASSERT_TRUE(zip) << zip.error();
  auto up = send("POST", "/upload-archive", multipart({{"file", "notes.zip", *zip}, {"title", "", "Notes"}}),
                 with(kMultipart, alice));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string sid = json::parse(up.body)["session_id"];
  const std::string files = R"({"files":["notes.txt"]})";

  const std::size_t before = lines_holding(index(), "\"id\"");
  for (const std::string path : {"/allm/" + sid, "/archive-generate/" + sid, "/archive-split/" + sid}) {
    auto r = send("POST", path, files, with(kJson, bob));
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
  }
  auto stolen = send("POST", "/archive-post-file/" + sid + "/0", "", bob);
  EXPECT_EQ(stolen.status, 403) << stolen.body;
  EXPECT_EQ(send("POST", "/archive-post-file/" + sid + "/0").status, 401);
  EXPECT_EQ(lines_holding(index(), "\"id\""), before);

  // The uploader posts, as herself, and an entry posted twice is one paste.
  auto first = send("POST", "/archive-post-file/" + sid + "/0", "", alice);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = json::parse(first.body)["id"];
  for (int i = 0; i < 3; ++i) {
    auto again = send("POST", "/archive-post-file/" + sid + "/0", "", alice);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["id"], id);
    EXPECT_EQ(json::parse(again.body)["already_posted"], true);
  }
  EXPECT_EQ(lines_holding(index(), "\"id\":\"" + id + "\""), 1u);
  EXPECT_EQ(lines_holding(index(), "\"author\":\"alice\""), 1u);
  auto all = send("POST", "/allm/" + sid, files, with(kJson, alice));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(lines_holding(index(), "\"author\":\"alice\""), 2u);
}

// The server behind a proxy on loopback that the operator listed.
class RefusalsBehindAProxy : public Refusals {
 protected:
  std::vector<std::string> more_env() const override { return {"TRUSTED_PROXIES=127.0.0.1"}; }
};

// What the listed proxy sends for a client: it appends the peer it saw.
HeaderPairs forwarded_for(const std::string& address, const std::string& client_sent = {}) {
  return {{"X-Forwarded-For", client_sent.empty() ? address : client_sent + ", " + address}};
}

const std::string kWrong = R"({"name":"target","password":"not the password"})";
const std::string kRight = R"({"name":"target","password":"correct horse battery"})";

// Row 7: password guessing and mass registration.
TEST_F(RefusalsBehindAProxy, GuessingAndRegistrationArePaced) {
  account("target");
  const auto from = [](std::string address) { return forwarded_for(address); };
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(send("POST", "/api/login", kWrong, with(kJson, from("198.51.100.1"))).status, 401) << i;
  // The name is held for every address: twelve fresh addresses get no guess.
  for (int i = 0; i < 12; ++i) {
    auto fresh = send("POST", "/api/login", kWrong, with(kJson, from("203.0.113." + std::to_string(i + 1))));
    EXPECT_EQ(fresh.status, 429) << i << ": " << fresh.body;
    EXPECT_EQ(json::parse(fresh.body)["error"], "too many failed logins for this account name: try again in 1 second");
  }
  // The guessing address is held, the right password included, without a
  // password being tried.
  for (const auto& body : {kWrong, kRight}) {
    auto held = send("POST", "/api/login", body, with(kJson, from("198.51.100.1")));
    EXPECT_EQ(held.status, 429) << held.body;
    EXPECT_EQ(held.header("retry-after").value_or(""), "1");
    EXPECT_EQ(json::parse(held.body)["error"], "too many failed logins from this address: try again in 1 second");
  }
  auto form = send("POST", "/login", "name=target&password=x", with(kForm, from("198.51.100.1")));
  EXPECT_EQ(form.status, 429);
  EXPECT_TRUE(form.header("retry-after"));
  // The owner waits out the hold (a second here, at most 15 minutes a
  // guess), and the right password then clears the name.
  int owner = 0;
  for (int i = 0; i < 100 && owner != 200; ++i) {
    owner = send("POST", "/api/login", kRight, with(kJson, from("192.0.2.7"))).status;
    if (owner == 429) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(owner, 200);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(send("POST", "/api/login", kWrong, with(kJson, from("192.0.2.8"))).status, 401) << i;

  for (int i = 0; i < 5; ++i) {
    auto r = send("POST", "/api/account",
                  R"({"name":"bulk)" + std::to_string(i) + R"(","password":"correct horse battery"})",
                  with(kJson, from("198.51.100.9")));
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
  }
  // A client that writes its own X-Forwarded-For is still the address the proxy saw.
  auto sixth = send("POST", "/api/account", R"({"name":"bulk5","password":"correct horse battery"})",
                    with(kJson, forwarded_for("198.51.100.9", "10.9.9.9")));
  EXPECT_EQ(sixth.status, 429) << sixth.body;
  EXPECT_EQ(sixth.header("retry-after").value_or(""), "1");
  EXPECT_EQ(lines_holding(accounts(), "\"bulk5\""), 0u);
  auto sixth_form = send("POST", "/account", "name=bulk5&password=correct+horse+battery",
                         with(kForm, with(from("198.51.100.9"), {{"X-Real-IP", "10.1.1.1"}})));
  EXPECT_EQ(sixth_form.status, 429);
  EXPECT_EQ(send("POST", "/api/account", R"({"name":"elsewhere","password":"correct horse battery"})",
                 with(kJson, from("203.0.113.8")))
                .status,
            200);
}

// Thirty wrong guesses for one name at once, each from an address of its
// own: five are tried, the rest are held before any is answered.
TEST_F(RefusalsBehindAProxy, ParallelGuessesAreCountedBeforeTheyAreAnswered) {
  account("target");
  std::vector<std::thread> guessers;
  std::mutex mu;
  std::map<int, int> statuses;
  for (int i = 0; i < 30; ++i)
    guessers.emplace_back([&, i] {
      auto r = qy::testing::call(base, "POST", "/api/login", kWrong,
                                 with(kJson, forwarded_for("198.51.100." + std::to_string(i + 1))));
      std::lock_guard lock(mu);
      ++statuses[r.status];
    });
  for (auto& t : guessers) t.join();
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 5}, {429, 25}}));
}

// Without TRUSTED_PROXIES no forwarding field names the client: rotating
// them from loopback is one client.
TEST_F(Refusals, ForwardingFieldsOfAnUnlistedPeerChangeNothing) {
  account("target");
  const HeaderPairs rotating[] = {
      {{"X-Forwarded-For", "198.51.100.1"}}, {{"X-Real-IP", "198.51.100.2"}}, {{"Forwarded", "for=198.51.100.3"}},
      {{"X-Forwarded-For", "198.51.100.4"}}, {{"X-Real-IP", "198.51.100.5"}}, {{"X-Forwarded-For", "198.51.100.6"}},
  };
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(send("POST", "/api/login", R"({"name":"n)" + std::to_string(i) + R"(","password":"x"})",
                   with(kJson, rotating[i]))
                  .status,
              401)
        << i;
  auto held = send("POST", "/api/login", kRight, with(kJson, rotating[5]));
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_EQ(json::parse(held.body)["error"], "too many failed logins from this address: try again in 1 second");

  // The account above was the first registration from 127.0.0.1.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(send("POST", "/api/account",
                   R"({"name":"bulk)" + std::to_string(i) + R"(","password":"correct horse battery"})",
                   with(kJson, rotating[i]))
                  .status,
              200)
        << i;
  auto sixth = send("POST", "/api/account", R"({"name":"bulk5","password":"correct horse battery"})",
                    with(kJson, rotating[5]));
  EXPECT_EQ(sixth.status, 429) << sixth.body;
  EXPECT_EQ(lines_holding(accounts(), "\"bulk5\""), 0u);
}

// Row 8: an image tag at the animation route.
TEST_F(Refusals, AnAnimationJobIsWrittenOncePerUpload) {
  auto up = send("POST", "/upload",
                 multipart({{"file", "pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}}),
                 with(kMultipart, bearer(account("drawer"))));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = json::parse(up.body)["id"];
  const Path jobs = home.spool() / "svg2anim-jobs";

  auto foreign = send("GET", "/pellum/" + id, "", with(kForeignLink, {{"Sec-Fetch-Dest", "image"}}));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(std::filesystem::exists(jobs / id));

  auto first = send("GET", "/pellum/" + id);
  EXPECT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(slurp(jobs / id), (home.spool() / (id + ".svg")).string());
  std::filesystem::remove(jobs / id);  // the worker took it
  for (int i = 0; i < 3; ++i) {
    auto again = send("GET", "/pellum/" + id, "", {{"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["status"], "already submitted");
  }
  EXPECT_FALSE(std::filesystem::exists(jobs / id));
}

}  // namespace
