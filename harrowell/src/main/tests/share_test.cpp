// POST "/share": the form and its limits, the paste document, curl's
// arguments (with and without the agent token), every answer of the
// table against stand-ins, the private staging directory after each
// outcome, and the real paste server with and without a token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/routes.hpp"
#include "harrowell/tests/support/app_fixture.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/client.hpp"
#include "lib/http/server.hpp"
#include "lib/proc/proc.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scripted_peer.hpp"
#include "tests/support/support.hpp"

namespace harrowell {
namespace {

using namespace std::chrono_literals;
using qy::testing::http_answer;
using qy::testing::ScriptPeer;

// The text starts with a blank because it is joined directly to the end of a message. Answers
// given with a token set must not carry it.
const std::string kHint = " (no agent token: set ONBOARD_PASTE_TOKEN_FILE)";

// Builds a form body such as "content=x&title=b". Only the values are encoded, so the names passed
// in must be plain.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + url_encode(v);
  return out;
}

// The body of the request a ScriptPeer saw.
std::string body_of(const std::string& request) {
  // The blank line between headers and body is four bytes long, hence the 4. A request without it
  // gives an empty body.
  auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}

// Signal 0 only probes, and the negative number names a whole process group. ESRCH means that no
// member is left; another error, such as a missing permission, would mean that one still exists,
// so -1 alone is not enough.
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }

// Polls every 10 ms until the limit. The last call after the loop gives the condition one more
// chance, so a sleep that ran past the deadline does not cause a false failure.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// TMPDIR points to a folder that belongs to the test alone, so an empty folder proves that no
// staging directory was left behind. The handler runs in this process and finds curl through PATH,
// so a test uses the real curl unless it calls fake_curl first.
class Share : public ::testing::Test {
 protected:
  Share() {
    env.set("TMPDIR", tmp.path().string());
    app->paste_public = "/pastebin";
    // Tests that expect a reply put the address of their own peer here.
    app->paste_api = "http://127.0.0.1:1/paste";
  }
  // The route table is built anew for each post, so changes to the app between two posts take
  // effect, and two threads can post at once with only the app shared between them.
  qy::http::Response post(const std::string& body, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    auto http = http_app(app, route_table());
    qy::http::Headers headers;
    for (const auto& [k, v] : fields) headers.add(k, v);
    return testing::call(http, "POST", "/share", body, std::move(headers));
  }
  // Nothing left in the temporary directory: every staging directory went.
  bool staging_gone() const { return std::filesystem::is_empty(tmp.path()); }
  // Puts the fake's folder in front of PATH, so that the lookup finds it before the real curl.
  // Later calls are read back through bin.
  void fake_curl(const qy::testing::FakeProgram& p) {
    bin.add("curl", p);
    bin.prepend_to_path(env);
  }

  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  qy::testing::FakeBin bin;
  // A bare App is enough: sharing needs no ledger and no tools folder.
  AppPtr app = std::make_shared<App>();
};

TEST_F(Share, RefusedBeforeAnythingIsStaged) {
  // The fake is there to record a start that should not happen; the test ends by checking that it
  // was never called.
  fake_curl(qy::testing::FakeReply());
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The limit counts bytes and not characters. 199999 letters and one two-byte letter are 200000
  // characters but 200001 bytes, so that row is refused. Content made only of blanks counts as
  // none, as does a "content" without a value.
  const std::vector<Case> cases = {
      {"", 400, R"({"error":"nothing to share"})"},
      {"title=x", 400, R"({"error":"nothing to share"})"},
      {"content", 400, R"({"error":"nothing to share"})"},
      {form({{"content", " \n\t\r\n "}}), 400, R"({"error":"nothing to share"})"},
      {form({{"content", std::string(200001, 'a')}}), 413,
       R"({"error":"200000 bytes is the most a shared log may be"})"},
      {form({{"content", std::string(199999, 'b') + "\xC3\xA9"}}), 413,
       R"({"error":"200000 bytes is the most a shared log may be"})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_TRUE(staging_gone());
  }
  EXPECT_TRUE(bin.calls("curl").empty());
}

TEST_F(Share, ACrossSitePostIsRefusedAndStartsNothing) {
  fake_curl(qy::testing::FakeReply());
  app->allowed_origins = qy::http::CrossOrigin::from_setting("http://tile.example");
  auto r = post("content=hi", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"cross-site request refused"})");
  // Browsers send the Origin "null" for pages without a usable origin, such as a sandboxed frame.
  // It must not pass as if the header were missing.
  r = post("content=hi", {{"Origin", "null"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(bin.calls("curl").empty());
  // A page on another port of this host is a stranger too.
  EXPECT_EQ(post("content=hi", {{"Origin", "http://127.0.0.1:8872"}, {"Sec-Fetch-Site", "same-origin"}}).status, 403);
  // Only same-origin will do; same-site also covers other hosts of the same site and is refused.
  EXPECT_EQ(post("content=hi", {{"Sec-Fetch-Site", "same-site"}}).status, 403);
  EXPECT_TRUE(bin.calls("curl").empty());
  // The listed origin passes (the fake answers nothing).
  EXPECT_EQ(post("content=hi", {{"Origin", "http://tile.example"}}).status, 502);
  // Exactly one call, so curl was started by the listed origin and by none of the requests before
  // it.
  EXPECT_EQ(bin.calls("curl").size(), 1u);
}

TEST_F(Share, TheDocumentPosted) {
  // One scripted reply serves the five posts below. Its url has no public prefix, so the prefix in
  // the answers must come from the handler.
  ScriptPeer peer(ScriptPeer::Script{{{http_answer(200, R"({"cid":"c1","id":"a","url":"/paste/a"})")}}});
  app->paste_api = peer.base() + "/paste";
  // The middle part of the document, the same for each post. The keys are in sorted order, so it
  // sits between content and title. The first row sends its own description and keywords, and they
  // must have no effect.
  const std::string fixed =
      R"("description":"harrowell action log — pasted from the tile's output pane","keywords":["onboard","log","harrowell"])";
  struct Case {
    std::string body;
    std::string document;  // "" for the default title
  };
  // The content goes out unchanged, outer blanks and newline included, while the title is trimmed.
  // The two large rows sit exactly on the limit: 200000 one-byte letters, and 199998 of them with
  // one letter of two bytes.
  const std::vector<Case> cases = {
      {form({{"content", "  hello é\n"}, {"title", " \tT x\n"}, {"description", "d"}, {"keywords", "k"}}),
       R"({"content":"  hello é\n",)" + fixed + R"(,"title":"T x"})"},
      {form({{"content", std::string(200000, 'a')}, {"title", "big"}}),
       R"({"content":")" + std::string(200000, 'a') + R"(",)" + fixed + R"(,"title":"big"})"},
      {form({{"content", std::string(199998, 'b') + "\xC3\xA9"}, {"title", "b"}}),
       R"({"content":")" + std::string(199998, 'b') + "\xC3\xA9" + R"(",)" + fixed + R"(,"title":"b"})"},
      {form({{"content", "x"}, {"title", "  "}}), ""},
      {form({{"content", "x"}}), ""},
  };
  for (const auto& c : cases) {
    // The default title carries the time in whole seconds. Taking the clock before and after the
    // post gives a range that holds even when a second passes in between.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = post(c.body);
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(r.status, 200);
    // The reply's "/paste/a" comes back with the public prefix in front, as "/pastebin/paste/a".
    EXPECT_EQ(r.body, R"({"cid":"c1","id":"a","url":"/pastebin/paste/a"})");
    const std::string sent = body_of(peer.last_request());
    if (!c.document.empty()) {
      EXPECT_EQ(sent, c.document);
    } else {
      auto doc = nlohmann::json::parse(sent);
      const std::string title = doc["title"];
      ASSERT_TRUE(title.starts_with("onboard log ")) << title;
      // "onboard log " is 12 characters long, so the number starts at index 12.
      const long n = std::stol(title.substr(12));
      EXPECT_GE(n, before);
      EXPECT_LE(n, after);
      // With the title known, the full text can be compared here too, byte for byte.
      EXPECT_EQ(sent, R"({"content":"x",)" + fixed + R"(,"title":")" + title + R"("})");
    }
    EXPECT_NE(peer.last_request().find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // No token is set in this test, so the header must be missing altogether and not just empty.
    EXPECT_EQ(peer.last_request().find("Authorization"), std::string::npos);
    EXPECT_TRUE(staging_gone());
  }
}

TEST_F(Share, AnswersToJsonReplies) {
  struct Case {
    std::string reply;
    bool token;
    int status;
    std::string answer;
  };
  // Longer than the 300 characters that an answer repeats of the paste server's error; the row
  // that uses it has a token, so no hint follows the cut text.
  const std::string long_error(400, 'e');
  // The cid is handed on whatever its JSON type and becomes null when missing; unknown keys such
  // as "x" are dropped. A link needs an id that is a non-empty string and a url that is a string.
  // An error counts as a refusal only when it is a string: {"error":7} is treated as a reply
  // without a link. The hint is added to both kinds of message when no token is set.
  const std::vector<Case> cases = {
      {R"({"cid":"c1","id":"a","url":"/paste/a"})", false, 200, R"({"cid":"c1","id":"a","url":"/pastebin/paste/a"})"},
      {R"({"cid":7,"id":"a","url":"/paste/a","x":1})", false, 200, R"({"cid":7,"id":"a","url":"/pastebin/paste/a"})"},
      {R"({"cid":{"k":[1]},"id":"a","url":"/paste/a"})", true, 200,
       R"({"cid":{"k":[1]},"id":"a","url":"/pastebin/paste/a"})"},
      {R"({"id":"a","url":"/paste/a"})", false, 200, R"({"cid":null,"id":"a","url":"/pastebin/paste/a"})"},
      {R"({"id":"x"})", false, 502, R"({"error":"pastebin answered without a paste link)" + kHint + R"(","status":0})"},
      {R"({"id":"x"})", true, 502, R"({"error":"pastebin answered without a paste link","status":0})"},
      {R"({"id":"","url":"/paste/"})", true, 502, R"({"error":"pastebin answered without a paste link","status":0})"},
      {R"({"id":5,"url":"/paste/5"})", true, 502, R"({"error":"pastebin answered without a paste link","status":0})"},
      {R"({"id":"a","url":7})", true, 502, R"({"error":"pastebin answered without a paste link","status":0})"},
      {R"([1,2])", true, 502, R"({"error":"pastebin answered without a paste link","status":0})"},
      {R"({"error":"login required to post","login":"/login"})", false, 502,
       R"({"error":"pastebin refused the paste: login required to post)" + kHint + R"(","status":0})"},
      {R"({"error":")" + long_error + R"("})", true, 502,
       R"({"error":"pastebin refused the paste: )" + std::string(300, 'e') + R"(","status":0})"},
      {R"({"error":7})", true, 502, R"({"error":"pastebin answered without a paste link","status":0})"},
  };
  for (const auto& c : cases) {
    // Rows that should fail get a 401 from the peer, yet their answers say status 0. That field is
    // curl's exit code, and curl exits with 0 on an HTTP error unless told otherwise, so the
    // handler has to judge by the reply's body.
    ScriptPeer peer(ScriptPeer::Script{{{http_answer(c.status == 200 ? 200 : 401, c.reply)}}});
    app->paste_api = peer.base() + "/paste";
    app->paste_token = c.token ? std::optional<std::string>("tok-1") : std::nullopt;
    auto r = post("content=hi");
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    // Comparing with c.token checks both directions at once: the header is there with a token and
    // missing without one.
    EXPECT_EQ(peer.last_request().find("\r\nAuthorization: Bearer tok-1\r\n") != std::string::npos, c.token);
    EXPECT_TRUE(staging_gone());
  }
}

TEST_F(Share, AnswersWhenTheReplyIsNoJson) {
  std::string page = "<p>";
  // The page is 403 characters and the answer repeats 300 of them: the three of "<p>" and 297 of
  // the two-byte letters. A cut by bytes would keep about half as many and could split a letter.
  for (int i = 0; i < 400; ++i) page += "\xC3\xA9";
  std::string expected = "pastebin said: <p>";
  for (int i = 0; i < 297; ++i) expected += "\xC3\xA9";
  {
    ScriptPeer peer(ScriptPeer::Script{{{http_answer(200, page)}}});
    app->paste_api = peer.base() + "/paste";
    auto r = post("content=hi");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, nlohmann::json({{"error", expected}, {"status", 0}}).dump());
  }
  {
    // The byte FF is not valid UTF-8, and the JSON library throws by default when it has to write
    // such a string. The answer must therefore hold the replacement character in its place.
    ScriptPeer peer(ScriptPeer::Script{{{http_answer(502, "bad \xFF gateway")}}});
    app->paste_api = peer.base() + "/paste";
    auto r = post("content=hi");
    EXPECT_EQ(r.body, R"({"error":"pastebin said: bad � gateway","status":0})");
  }
  {
    // One byte over the limit of 1048576. The reply is refused as a whole and not cut, and the
    // message gives its real size.
    ScriptPeer peer(ScriptPeer::Script{{{http_answer(200, std::string(1048577, 'a'))}}});
    app->paste_api = peer.base() + "/paste";
    auto r = post("content=hi");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":"the pastebin answered 1048577 bytes; only 1048576 would be read","status":0})");
  }
  {
    // Nothing listens on this port, so curl fails with exit code 7, could not connect. The code
    // appears in status, and curl's own message becomes the error.
    qy::testing::ClosedPort closed;
    app->paste_api = "http://127.0.0.1:" + std::to_string(closed.port()) + "/paste";
    auto r = post("content=hi");
    EXPECT_EQ(r.status, 502);
    auto a = nlohmann::json::parse(r.body);
    EXPECT_EQ(a["status"], 7);
    EXPECT_TRUE(a["error"].get<std::string>().starts_with("curl: (7) ")) << r.body;
  }
  EXPECT_TRUE(staging_gone());
}

TEST_F(Share, CurlsArgumentsWithAndWithoutTheToken) {
  // This fake leaves its arguments alone, so it writes neither the reply file nor the error file,
  // and exits. The handler then sees an empty reply, and the "x" on the fake's own stderr does not
  // reach the answer.
  fake_curl(qy::testing::FakeReply().prints_err("x"));
  app->paste_api = "https://paste.example/paste";
  // This answer comes without a token set but has no hint: "pastebin said" messages do not get
  // one.
  EXPECT_EQ(post("content=hi").body, R"({"error":"pastebin said: ","status":0})");
  app->paste_token = "s3cret-token";
  EXPECT_EQ(post("content=hi").body, R"({"error":"pastebin said: ","status":0})");
  auto calls = bin.calls("curl");
  ASSERT_EQ(calls.size(), 2u);
  // The folder's path goes into a regular expression, so its special characters are escaped first;
  // in the replacement, $& stands for the character found. The staging folder ends in six random
  // letters or digits.
  const std::string dir = std::regex_replace(tmp.path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"(/onboard-share\.[A-Za-z0-9]{6})";
  // The handler runs inside the test program, so the process number in the file names is the
  // test's own. The number after it is not fixed and is matched only as digits.
  const std::string stamp = "-" + std::to_string(::getpid()) + R"(-[0-9]+)";
  // Each expected argument is a pattern that must match the whole argument. The sizes are compared
  // first, because the loop indexes both lists by the length of one. A failed ASSERT leaves only
  // this lambda, and the test goes on.
  auto check = [&](const std::vector<std::string>& got, const std::vector<std::string>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i]))) << i << ": " << got[i];
  };
  check(calls[0].args(), {"-sS", "--max-time", "25", "-H", "Content-Type: application/json", "-X", "POST",
                          "--data-binary", "@" + dir + "/onboard-share" + stamp + R"(\.json)", "--output",
                          dir + "/onboard-share-reply" + stamp + R"(\.json)", "--stderr",
                          dir + "/onboard-share-err" + stamp + R"(\.txt)", "https://paste\\.example/paste"});
  // A token adds one -H pair whose value names a file: curl reads the header from there. The
  // header itself must not be an argument, because other users of the machine can read a process's
  // argument list.
  check(calls[1].args(), {"-sS", "--max-time", "25", "-H", "Content-Type: application/json", "-H",
                          "@" + dir + "/auth-header", "-X", "POST", "--data-binary",
                          "@" + dir + "/onboard-share" + stamp + R"(\.json)", "--output",
                          dir + "/onboard-share-reply" + stamp + R"(\.json)", "--stderr",
                          dir + "/onboard-share-err" + stamp + R"(\.txt)", "https://paste\\.example/paste"});
  // The token must not show in the environment either, so both are searched. The search uses a
  // part of the token, which also finds it inside a longer value such as a full header.
  for (const auto& c : calls) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find("s3cret"), std::string::npos);
    for (const auto& [k, v] : c.env) EXPECT_EQ(v.find("s3cret"), std::string::npos) << k;
  }
  EXPECT_TRUE(staging_gone());
}

TEST_F(Share, ACurlPastTheWaitIsKilledWithItsGroup) {
  // The fake would run for 20 s, far longer than the 5 s checked below, so a quick answer can only
  // come from the wait running out.
  fake_curl(qy::testing::FakeReply().lingers(20s).sleeps(20s));
  // The message gives this wait in seconds, so 1000 ms reads as "1 s".
  app->share_limits.wait = 1000ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = post("content=hi");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Running out of time is a 504, unlike the 502 of a paste server that fails or answers badly.
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, R"({"error":"the pastebin did not answer in 1 s"})");
  auto calls = bin.calls("curl");
  ASSERT_EQ(calls.size(), 1u);
  // The members of the group may take a moment to disappear after the answer, so this is polled.
  EXPECT_TRUE(eventually([&] { return group_gone(calls[0].pid); }));
  EXPECT_TRUE(staging_gone());
}

TEST_F(Share, NoCurlOnPath) {
  // PATH holds one folder that does not exist, so curl cannot be started at all.
  env.set("PATH", "/nonexistent/bin");
  auto r = post("content=hi");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(nlohmann::json::parse(r.body)["error"].get<std::string>().starts_with("could not run curl: ")) << r.body;
  // The error is the only key. There is no status, since a program that never ran has no exit
  // code.
  EXPECT_EQ(nlohmann::json::parse(r.body).size(), 1u);
  EXPECT_TRUE(staging_gone());
}

TEST_F(Share, AnUnwritableTemporaryDirectoryIs500) {
  // The folder is missing, so the staging directory cannot be made. This is a 500 because the
  // fault lies on this side, before curl has any part in it.
  env.set("TMPDIR", (tmp.path() / "missing").string());
  auto r = post("content=hi");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(nlohmann::json::parse(r.body)["error"].get<std::string>().starts_with("could not stage the log: "));
}

TEST_F(Share, ConcurrentSharesGetTheirOwnReplies) {
  // The peer picks its reply by the content it received, and the 300 ms delay makes it likely that
  // both shares are under way together. If they used the same staged files, one answer would carry
  // the id of the other.
  ScriptPeer peer([](const std::string& req) {
    const std::string who = req.find("\"content\":\"one\"") != std::string::npos ? "one" : "two";
    return ScriptPeer::Script{
        {{http_answer(200, R"({"cid":null,"id":")" + who + R"(","url":"/paste/)" + who + R"("})"), 300ms}}};
  });
  app->paste_api = peer.base() + "/paste";
  std::string a, b;
  std::thread t1([&] { a = post("content=one").body; });
  std::thread t2([&] { b = post("content=two").body; });
  // Both joins come before the strings are read, since the threads write them without a lock.
  t1.join();
  t2.join();
  EXPECT_EQ(a, R"({"cid":null,"id":"one","url":"/pastebin/paste/one"})");
  EXPECT_EQ(b, R"({"cid":null,"id":"two","url":"/pastebin/paste/two"})");
  EXPECT_TRUE(staging_gone());
}

TEST_F(Share, ADroppedRequestKillsCurlAndRemovesTheStage) {
  // Twenty seconds is longer than the 5 s waits below, so a curl that is gone in time was killed.
  fake_curl(qy::testing::FakeReply().lingers(20s).sleeps(20s));
  qy::http::Server server(http_app(app, route_table()));
  const std::uint16_t port = qy::testing::free_port();
  ASSERT_TRUE(server.bind_first("127.0.0.1", port));
  server.start();
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The length must be exact: "content=hi" is 10 bytes. A larger number would leave the server
    // waiting for the rest of the body, and curl would not start.
    const std::string req =
        "POST /share HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 10\r\n\r\ncontent=hi";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The stage exists and curl runs by the time its call is recorded, so closing the connection
    // after this tests the clean-up of both.
    ASSERT_TRUE(bin.wait_for_calls("curl", 1));
    ::close(fd);
  }
  const pid_t pid = bin.calls("curl")[0].pid;
  EXPECT_TRUE(eventually([&] { return group_gone(pid); }, 5s));
  // Nobody waits for an answer to this request, so the removal of the stage can only be seen by
  // polling. The server is stopped after that, so the clean-up is not owed to its shutdown.
  EXPECT_TRUE(eventually([&] { return staging_gone(); }, 5s));
  server.stop();
}

// The real paste server of the build tree.
class RealPasteServer : public ::testing::Test {
 protected:
  // Starts the server program with a home and a working folder of its own, so its spool can be
  // read by the tests. TMPDIR is set for this process, where the first test runs the share
  // handler.
  RealPasteServer() {
    env.set("TMPDIR", tmp.path().string());
    qy::testing::SpawnOptions opts;
    opts.env = home.env();
    opts.env.push_back("BIND_ADDR=127.0.0.1:" + std::to_string(port));
    opts.env.push_back("TILES_DIR=");
    opts.output_file = home.root() / "server.log";
    opts.working_dir = home.root();
    auto c = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
    // An ASSERT macro returns from its function and so cannot be used in a constructor. The
    // failure is recorded here, server stays empty, and each test checks it before using it.
    if (!c) ADD_FAILURE() << c.error();
    else server.emplace(std::move(*c));
  }
  // Makes an account through the server's own interface and returns the token from the reply.
  // Posting needs one, as the first half of the next test shows.
  std::string agent_token() {
    auto made = qy::testing::call(server->base_url(), "POST", "/api/account",
                                  R"({"name":"onboarder","password":"onboard-password"})",
                                  {{"Content-Type", "application/json"}});
    EXPECT_EQ(made.status, 200) << made.body;
    return nlohmann::json::parse(made.body).at("token");
  }

  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  qy::testing::TestHome home;
  // The initialiser runs before the constructor's body, which needs the port for the server's
  // address.
  const std::uint16_t port = qy::testing::free_port();
  // Optional because the start may fail; it is filled only once the program runs.
  std::optional<qy::testing::Child> server;
};

TEST_F(RealPasteServer, WithoutATokenTheRefusalWithAToken200) {
  ASSERT_TRUE(server);
  auto app = std::make_shared<App>();
  app->paste_api = server->base_url() + "/paste";
  app->paste_public = "/pastebin";
  auto http = http_app(app, route_table());
  // In a form a plus sign stands for a blank, so the stored paste below must read "hello there".
  auto r = testing::call(http, "POST", "/share", "content=hello+there&title=t");
  EXPECT_EQ(r.status, 502);
  // This refusal is worded by the real server, so the test notices when the two programs no longer
  // agree on the form of an error.
  EXPECT_EQ(r.body, "{\"error\":\"pastebin refused the paste: login required to post" + kHint + "\",\"status\":0}");

  // The route table already exists, so the token has to be picked up at the next request.
  app->paste_token = agent_token();
  r = testing::call(http, "POST", "/share", "content=hello+there&title=t");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = nlohmann::json::parse(r.body);
  const std::string id = a["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a["url"], "/pastebin/paste/" + id);
  EXPECT_TRUE(a["cid"].is_string());
  // Reads the paste from the server's spool, where the file is named after the id. This checks
  // what was stored and not just what was answered: the title among the header lines, then a blank
  // line, then the content.
  const std::string stored = qy::fs::read_file(home.spool() / (id + ".txt")).value_or("");
  EXPECT_NE(stored.find("\nTitle: t\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\n\nhello there\n"), std::string::npos) << stored;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(RealPasteServer, TheBuiltServiceSharesWithATokenFile) {
  ASSERT_TRUE(server);
  const auto token_file = tmp.path() / "token";
  // The file ends with a newline, as one written by hand would. The service has to trim it, or the
  // token could not go into a header.
  qy::testing::put(token_file, agent_token() + "\n");
  ::chmod(token_file.c_str(), 0600);
  const std::uint16_t hport = qy::testing::free_port();
  // One call makes both the home and its tools folder. The home also serves as TMPDIR below and
  // must exist before the first share, because a missing one ends in a 500.
  std::filesystem::create_directories(home.root() / "onb/tools");
  qy::testing::SpawnOptions opts;
  opts.env = {"GITHUB_TOKEN=", "GH_TOKEN=", "TMPDIR=" + (home.root() / "onb").string()};
  opts.output_file = home.root() / "harrowell.log";
  auto h = qy::testing::Child::start(
      HARROWELL_PROGRAM,
      {"serve", "--bind", "127.0.0.1", "--port", std::to_string(hport), "--home", (home.root() / "onb").string(),
       "--cache-dir", (home.root() / "onb/cache").string(), "--paste-api", server->base_url() + "/paste",
       "--paste-token-file", token_file.string()},
      hport, opts);
  ASSERT_TRUE(h) << h.error();
  // With -d curl sends a POST with a form body, which is the shape the route reads.
  qy::proc::Command curl("curl", {"-s", "-d", "content=hi", h->base_url() + "/share"});
  curl.search_path = true;
  qy::proc::RunOptions ro;
  ro.timeout = 30s;
  auto out = qy::proc::run(curl, ro);
  ASSERT_TRUE(out);
  auto a = nlohmann::json::parse(out->out.bytes);
  // A missing url gives an empty string, so the check below fails and prints the reply, where a
  // plain lookup would stop the test with less to go on.
  const std::string url = a.value("url", "");
  ASSERT_TRUE(url.starts_with("/pastebin/paste/")) << out->out.bytes;
  // The public prefix belongs to the address seen from outside and is unknown to the paste server.
  // It is cut off again, so "/pastebin/paste/a" is asked for as "/paste/a".
  auto page = qy::testing::call(server->base_url(), "GET", url.substr(std::string("/pastebin").size()));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("hi"), std::string::npos);
  h->stop();
  auto log = qy::fs::read_file(home.root() / "harrowell.log").value_or("");
  // The service's log must not hold the token. Searching for its first 20 characters also finds a
  // longer token that was logged in a shortened form. The service was stopped first, so the log is
  // complete.
  EXPECT_EQ(log.find(qy::fs::read_file(token_file).value_or("@@").substr(0, 20)), std::string::npos);
}

}  // namespace
}  // namespace harrowell

namespace harrowell {
namespace {

TEST(ShareStartUp, ABadTokenFileStopsTheProgram) {
  qy::testing::TempDir d;
  qy::testing::put(d.path() / "t", "a b\n");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // In the second row both the token and the address are bad, and the expected line is still the
  // one about the token file. So the file is checked before the address.
  const std::vector<Case> cases = {
      {{"--paste-token-file", (d.path() / "t").string()},
       "harrowell: paste token file " + (d.path() / "t").string() +
           ": the token must be visible ASCII without spaces\n"},
      {{"--paste-token-file", (d.path() / "t").string(), "--paste-api", "http://paste.example/p"},
       "harrowell: paste token file " + (d.path() / "t").string() +
           ": the token must be visible ASCII without spaces\n"},
  };
  for (const auto& c : cases) {
    // The program has to leave with an error before it serves anything. One that stayed up would
    // be ended by the 10 s limit and fail the test.
    std::vector<std::string> args = {"serve", "--home", d.path().string(), "--port", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    qy::proc::RunOptions ro;
    ro.timeout = std::chrono::seconds(10);
    auto r = qy::proc::run(qy::proc::Command(HARROWELL_PROGRAM, args), ro);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 2);
    // The whole of stderr is compared, so the error must be one line with nothing before or after
    // it.
    EXPECT_EQ(r->err.bytes, c.line);
  }
  // The same file now holds a good token, which leaves the plain-http address as the only reason
  // to refuse.
  qy::testing::put(d.path() / "t", "tok\n");
  qy::proc::RunOptions ro;
  ro.timeout = std::chrono::seconds(10);
  auto r = qy::proc::run(qy::proc::Command(HARROWELL_PROGRAM, {"serve", "--home", d.path().string(),
                                                               "--paste-token-file", (d.path() / "t").string(),
                                                               "--paste-api", "http://paste.example/p"}),
                         ro);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 2);
  EXPECT_EQ(r->err.bytes,
            "harrowell: --paste-api http://paste.example/p: an agent token is sent only over https or to loopback\n");
}

}  // namespace
}  // namespace harrowell
