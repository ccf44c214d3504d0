/*
 * Runs the split-url command against a small loopback HTTP server and checks its printed text, its
 * errors and what it posts. Each command test builds a PasteServer, sets the fields its handlers
 * read, calls split_url() with a fresh Output, then looks at the outcome, the collected text and
 * split_bodies. The handlers read those fields at request time, so one server can serve several
 * runs with different answers. The derivation of the raw and split addresses is tested apart, with
 * no server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/http/router.hpp"
#include "server/cli/runners.hpp"
#include "server/cli/tests/run_words.hpp"
#include "tests/support/dead_service.hpp"
#include "tests/support/loopback.hpp"

namespace {

// A paste server's two routes: the raw text of paste "abc" and a split
// answer given by the test; the split bodies received are kept.
struct PasteServer {
  std::string raw = "alpha beta\n";
  int raw_status = 200;
  std::string answer = "{}";
  // Held while the split handler records a body and reads answer. The tests set raw, raw_status
  // and answer before the run that uses them.
  std::mutex mu;
  std::vector<std::string> split_bodies;
  // Declared last so that it is destroyed first, while the fields its handlers reach through this
  // still exist.
  std::unique_ptr<qy::testing::LoopbackServer> server;

  PasteServer() {
    qy::http::Router router;
    router.get("/pastebin/raw/{id}", [this](qy::http::Request& req) {
      // This check comes before raw_status is looked at, so an id other than abc gets 404 whatever
      // status the test has set.
      if (req.param("id") != "abc") return qy::http::Response::text(404, "no such paste\n");
      return qy::http::Response::text(raw_status, raw);
    });
    router.post("/pastebin/api/split", [this](qy::http::Request& req) {
      auto body = req.read_all(1 << 20);
      std::lock_guard lock(mu);
      // A body that cannot be read still leaves an entry, so the count of posts stays right and
      // the text comparison is what fails.
      split_bodies.push_back(body ? *body : "(unread)");
      return qy::http::Response::json(200, answer);
    });
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  std::string url(const std::string& tail) const { return server->base_url() + tail; }
};

quillory::RunOutcome split_url(const std::vector<std::string>& args, quillory::Output& out) {
  return quillory::testing::run_words({"split-url"}, args, out);
}

// Repeats whole strings, not bytes: "é" is two bytes, so 1,001 repeats are 2,002 bytes but 1,001
// characters.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(SplitUrlTargets, DerivedFromThePasteOrSplitAddress) {
  // The part before paste/ or the id is kept and only the tail changes. In the first row the query
  // goes, its final "/" included, and /pastebin/paste/abc becomes /pastebin/raw/abc and
  // /pastebin/api/split.
  struct {
    const char* url;
    const char* raw;  // nullptr: refused
    const char* split;
  } cases[] = {
      {"https://h.example/pastebin/paste/abc?x=1/", "https://h.example/pastebin/raw/abc",
       "https://h.example/pastebin/api/split"},
      {"https://h.example/pastebin/abc/split/", "https://h.example/pastebin/raw/abc",
       "https://h.example/pastebin/api/split"},
      {"http://h/site/pastebin/paste/x1//", "http://h/site/pastebin/raw/x1", "http://h/site/pastebin/api/split"},
      // Any base: the server at the site's root, or under a path.
      {"http://127.0.0.1:8090/paste/ID", "http://127.0.0.1:8090/raw/ID", "http://127.0.0.1:8090/api/split"},
      {"http://127.0.0.1:8090/paste/ID/split", "http://127.0.0.1:8090/raw/ID", "http://127.0.0.1:8090/api/split"},
      {"https://h.example/docs/paste/abc", "https://h.example/docs/raw/abc", "https://h.example/docs/api/split"},
      {"https://h.example/pastebin/abc", nullptr, nullptr},   // neither form
      {"pastebin/split", nullptr, nullptr},                   // too few segments
      {"/paste/abc", nullptr, nullptr},                       // no site
      {"https://h.example/paste/", nullptr, nullptr},         // no id
  };
  for (const auto& c : cases) {
    auto t = quillory::split_url_targets(c.url);
    if (!c.raw) {
      // ASSERT rather than EXPECT: error() may be read only when there is no value, just as the
      // fields below may be read only when there is one.
      ASSERT_FALSE(t) << c.url;
      EXPECT_EQ(t.error(), "could not derive /raw/ URL from split URL");
      continue;
    }
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->raw, c.raw);
    EXPECT_EQ(t->split, c.split);
  }
}

TEST(SplitUrl, ShowsThreeChunksOfTheAnswerWithItsOwnTotal) {
  PasteServer ps;
  // 1,000 characters are shown whole; 1,001 two-byte characters are cut.
  ps.answer = R"({"chunks":7,"word_count":12,"estimated_tokens":16,"contents":["first\n",")" + repeat("x", 1000) +
              R"(",")" + repeat("é", 1001) + R"(","four","five"]})";
  quillory::Output out;
  const std::string url = ps.url("/pastebin/paste/abc?x=1/");
  ASSERT_TRUE(split_url({url}, out));
  // The total 7 is the answer's own "chunks", though "contents" holds five texts, of which "four"
  // and "five" are not shown. The cut counts characters: chunk 3 keeps 1,000 of its 1,001. Chunk 1
  // ends in a newline of its own and gets another, hence the blank line.
  EXPECT_EQ(out.out(), "split-url: " + url + " | raw: " + ps.url("/pastebin/raw/abc") +
                           " | api: " + ps.url("/pastebin/api/split") + " | chunks: 7 | words: 12 | est_tokens: 16\n"
                           "\n===== chunk 1 / 7 =====\nfirst\n\n"
                           "\n===== chunk 2 / 7 =====\n" + repeat("x", 1000) + "\n"
                           "\n===== chunk 3 / 7 =====\n" + repeat("é", 1000) + "\n\u2026 truncated\n");
  ASSERT_EQ(ps.split_bodies.size(), 1u);
  // The paste goes out unchanged, final newline included, and notebooklm is the profile when no -p
  // is given.
  EXPECT_EQ(ps.split_bodies[0], R"({"content":"alpha beta\n","profile":"notebooklm"})");
}

TEST(SplitUrl, MembersThatAreNotCountsShowZero) {
  PasteServer ps;
  ps.answer = R"({"chunks":-3,"estimated_tokens":2.5,"contents":[42,"b"]})";
  quillory::Output out;
  const std::string url = ps.url("/pastebin/abc/split");
  ASSERT_TRUE(split_url({url, "-p", "claude"}, out));
  // The negative count, the fraction and the absent word_count all print as 0. The 42 is not text,
  // so chunk 1 has an empty body but keeps its number, and "b" stays chunk 2.
  EXPECT_EQ(out.out(), "split-url: " + url + " | raw: " + ps.url("/pastebin/raw/abc") + " | api: " +
                           ps.url("/pastebin/api/split") + " | chunks: 0 | words: 0 | est_tokens: 0\n"
                           "\n===== chunk 1 / 0 =====\n\n"
                           "\n===== chunk 2 / 0 =====\nb\n");
  EXPECT_EQ(ps.split_bodies.at(0), R"({"content":"alpha beta\n","profile":"claude"})");
}

TEST(SplitUrl, JsonPrintsTheWholeAnswer) {
  PasteServer ps;
  ps.answer = R"({"word_count":2,"chunks":1,"contents":["alpha beta\n"],"extra":{"k":[]}})";
  quillory::Output out;
  ASSERT_TRUE(split_url({ps.url("/pastebin/paste/abc"), "--json"}, out));
  // With --json there is no summary line: the answer is printed with two-space indents and sorted
  // keys, and members the command does not know, such as "extra", are kept.
  EXPECT_EQ(out.out(),
            "{\n"
            "  \"chunks\": 1,\n"
            "  \"contents\": [\n"
            "    \"alpha beta\\n\"\n"
            "  ],\n"
            "  \"extra\": {\n"
            "    \"k\": []\n"
            "  },\n"
            "  \"word_count\": 2\n"
            "}\n");
}

// The blocks share one server and run in order: what one sets in raw, raw_status or answer holds
// for the next ones until it is set again.
TEST(SplitUrl, Failures) {
  PasteServer ps;
  {
    ps.raw = " \n\t\n";
    quillory::Output out;
    auto r = split_url({ps.url("/pastebin/paste/abc")}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "empty paste content");
    EXPECT_TRUE(ps.split_bodies.empty());  // nothing posted
  }
  {
    quillory::Output out;
    auto r = split_url({ps.url("/pastebin/paste/nope")}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "GET " + ps.url("/pastebin/raw/nope") + ": HTTP status 404 Not Found");
  }
  {
    ps.raw = "text";
    ps.raw_status = 503;
    quillory::Output out;
    auto r = split_url({ps.url("/pastebin/paste/abc")}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "GET " + ps.url("/pastebin/raw/abc") + ": HTTP status 503 Service Unavailable");
    // Back to 200, or the blocks below would stop at the GET and never reach the answer they test.
    // raw stays "text", which is not blank.
    ps.raw_status = 200;
  }
  {
    ps.answer = "not json";
    quillory::Output out;
    auto r = split_url({ps.url("/pastebin/paste/abc")}, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().find("line 1") != std::string::npos) << r.error();  // the reader's own text
    // The answer is parsed before anything is printed, so a bad one leaves no half-written output.
    EXPECT_EQ(out.out(), "");
  }
  {
    ps.answer = repeat("[", 200) + repeat("]", 200);
    quillory::Output out;
    EXPECT_FALSE(split_url({ps.url("/pastebin/paste/abc")}, out));  // deeper than the reader allows
  }
  {
    quillory::Output out;
    const std::string dead = qy::testing::dead_url();
    auto r = split_url({dead + "/pastebin/paste/abc"}, out);
    ASSERT_FALSE(r);
    // Only the start is compared, since the reason after the colon comes from the failed
    // connection.
    EXPECT_TRUE(r.error().starts_with("GET " + dead + "/pastebin/raw/abc: ")) << r.error();
  }
}
