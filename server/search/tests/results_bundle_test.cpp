// POST "/api/search-results-bundle": the agent rule, the bundle text and the
// stored paste.
#include "server/search/results_bundle.hpp"

#include <gtest/gtest.h>

#include "lib/json/value.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/search/tests/fixture.hpp"

namespace {

namespace t = quillory::search::testing;
namespace h = quillory::handlers;

// Checks the single text that joins several search results, and the paste the handler makes of it.
// The text tests pass ids and a fixed creation time to the text function and compare the output,
// so no clock is involved. The handler test posts JSON with a session cookie and uses the index to
// see what was stored: nothing for a refused request, one entry for an accepted one.
qy::http::Request post(const std::string& body, std::optional<std::string> token) {
  qy::http::Headers hs;
  hs.add("Content-Type", "application/json");
  if (token) hs.add("Cookie", "jolv_session=" + *token);
  return qy::http::Request::with_body("POST", "/api/search-results-bundle", body, hs);
}

TEST(ResultsBundle, TextOfIndexedMissingAndInvalidIds) {
  t::Spool spool;
  spool.add({.id = "p1", .title = "First", .keywords = {"k1", "k2"}, .body = "hello", .timestamp = "20250102_030405"});
  // Indexed, but its file is gone: the loose id file is not read instead.
  spool.add({.id = "gone", .title = "Gone", .uucp_path = spool.path() + "/elsewhere.txt"});
  spool.write_file("gone.txt", "Title: x\n\nnot this");
  // Has no index line, so only its body is used: the bundle gives the id as title, not "Loose",
  // and leaves timestamp and keywords blank.
  spool.write_file("loose.txt", "Title: Loose\n\nloose body");
  // Every id given gets a section, in order. The second p1 is written out again and the unreadable
  // "../p1" keeps its place, so the total is 5.
  const std::string text =
      h::results_bundle_text(spool.path(), "T", {"p1", "loose", "gone", "../p1", "p1"}, "2026-01-01 00:00:00 UTC");
  // The header of a paste file is left out and only the text after it is quoted. "gone" shows the
  // fixture's timestamp, since its entry sets none.
  EXPECT_EQ(text,
            "=== Search Results Bundle ===\nTitle: T\nCreated: 2026-01-01 00:00:00 UTC\nTotal results: 5\n\n"
            "\n\n===== Result 1/5 =====\nID: p1\nTitle: First\nTimestamp: 20250102_030405\nKeywords: k1, k2\nURL: /paste/p1\n\nhello\n"
            "\n\n===== Result 2/5 =====\nID: loose\nTitle: loose\nTimestamp: \nKeywords: \nURL: /paste/loose\n\nloose body\n"
            "\n\n===== Result 3/5 =====\nID: gone\nTitle: Gone\nTimestamp: 20250101_000000\nKeywords: \nURL: /paste/gone\n\n[content unavailable]\n"
            "\n\n===== Result 4/5 =====\nID: ../p1\nTitle: ../p1\nTimestamp: \nKeywords: \nURL: /paste/../p1\n\n[content unavailable]\n"
            "\n\n===== Result 5/5 =====\nID: p1\nTitle: First\nTimestamp: 20250102_030405\nKeywords: k1, k2\nURL: /paste/p1\n\nhello\n");
}

TEST(ResultsBundle, ARecordPathOutsideTheSpoolIsNotRead) {
  t::Spool elsewhere;  // first: the spool made last is the one in use
  t::Spool spool;
  elsewhere.write_file("secret.txt", "Title: s\n\nnot for the bundle");
  spool.add({.id = "out", .title = "Out", .uucp_path = elsewhere.path() + "/secret.txt"});
  // Begins with the spool's own folder, but the ".." leads out of it again.
  spool.add({.id = "up", .title = "Up", .uucp_path = spool.path() + "/../secret.txt"});
  const std::string text = h::results_bundle_text(spool.path(), "T", {"out", "up"}, "2026-01-01 00:00:00 UTC");
  EXPECT_EQ(text.find("not for the bundle"), std::string::npos) << text;
  // Counts the placeholders: both records must still have a section, each without content, so 2 is
  // expected and not merely one or more.
  std::size_t unavailable = 0;
  for (std::size_t at = text.find("[content unavailable]"); at != std::string::npos;
       at = text.find("[content unavailable]", at + 1))
    ++unavailable;
  EXPECT_EQ(unavailable, 2u) << text;
}

TEST(ResultsBundle, StoredForAnAgentOnly) {
  t::Spool spool;
  spool.add({.id = "p1", .title = "First", .body = "hello"});
  quillory::accounts::Sessions sessions;
  const std::string token = sessions.issue("alice");
  auto send = [&](qy::http::Request r) { return h::api_search_results_bundle(r, &sessions); };

  // Text that is not JSON is answered with 400 even though the session is good.
  EXPECT_EQ(send(post("{nope", token)).status, 400);
  // The body has no results either, yet the answer is 401 and not 400: the login is checked before
  // the list is.
  EXPECT_EQ(send(post(R"({})", std::nullopt)).status, 401);
  // A token that was not issued counts the same as no token.
  EXPECT_EQ(send(post(R"({"results":[{"id":"p1"}]})", "not-a-token")).status, 401);
  auto strings = send(post(R"({"results":["p1"]})", token));
  EXPECT_EQ(strings.status, 400);
  EXPECT_EQ(strings.body, R"({"error":"Missing or empty 'results' array"})");
  EXPECT_EQ(h::read_index_entries(spool.path()).size(), 1u);

  // The number 7 has no id and is passed over. The unknown "x" and the repeated p1 both count,
  // hence "3 entries" in the description below.
  auto ok = send(post(R"({"results":[{"id":"p1"},{"id":"x"},7,{"id":"p1"}]})", token));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto lines = h::read_index_entries(spool.path());
  ASSERT_EQ(lines.size(), 2u);
  // The request gave no title, so this is the default one.
  EXPECT_EQ(lines[1].title, "search results bundle");
  EXPECT_EQ(lines[1].author, "alice");
  EXPECT_EQ(lines[1].description, "Search results bundle from 3 entries");
  EXPECT_EQ(lines[1].keywords, (std::vector<std::string>{"search", "bundle", "results"}));
  auto answer = qy::json::parse(ok.body);
  ASSERT_TRUE(answer);
  // The id in the answer must lead to the paste just stored.
  EXPECT_EQ((*answer)["id"], lines[1].id);
}

}  // namespace
