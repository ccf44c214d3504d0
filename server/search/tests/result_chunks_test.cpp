// The chunked line export: the chunk walk, the lines of a text, and the three
// kinds of paste stored for an agent.
#include "server/search/result_chunks.hpp"

#include <gtest/gtest.h>

#include <random>

#include "lib/json/value.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"
#include "server/search/tests/fixture.hpp"

namespace {

namespace t = quillory::search::testing;
namespace h = quillory::handlers;

// Checks how lines are cut into chunks, and then how the export handler stores a list of search
// results. The first tests call the line functions directly, with random and with hand-computed
// input. The others post JSON with a session cookie and read the pastes back through the index: a
// store of the distinct lines, the chunks that refer to those lines by id, and a manifest that
// ties them together. The handler appends them in that order after the entries already indexed, so
// the tests find them by position from lines[1] on.
qy::http::Request post(const std::string& body, std::optional<std::string> token) {
  qy::http::Headers hs;
  hs.add("Content-Type", "application/json");
  if (token) hs.add("Cookie", "jolv_session=" + *token);
  return qy::http::Request::with_body("POST", "/api/search-results-chunks", body, hs);
}

TEST(LineChunks, AlwaysEndsAndCoversEveryLine) {
  // A fixed seed, so the round number printed by a failure leads back to the same input.
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t n = rng() % 40;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) lines.emplace_back(rng() % 60, 'x');
    // Sizes run from 1 to 120 and overlaps from 0 to 29, with lines of up to 59 characters. That
    // includes chunks smaller than one line and overlaps larger than a chunk, the cases where a
    // walk could stop moving forward.
    const std::uint64_t size = 1 + rng() % 120, overlap = rng() % 30;
    const auto chunks = h::build_line_chunks(lines, size, overlap);
    if (n == 0) {
      EXPECT_TRUE(chunks.empty());
      continue;
    }
    // Since every chunk has to start on a later line than the one before, there can be no more
    // chunks than lines. This bound is what shows that the walk ends.
    ASSERT_LE(chunks.size(), n) << round;
    EXPECT_EQ(chunks.front().first_line, 0u);
    EXPECT_EQ(chunks.back().end_line, n);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& c = chunks[i];
      ASSERT_GT(c.end_line, c.first_line);
      EXPECT_EQ(c.line_ids.size(), c.end_line - c.first_line);
      if (i > 0) {
        EXPECT_GT(c.first_line, chunks[i - 1].first_line);
        EXPECT_LE(c.first_line, chunks[i - 1].end_line);
      }
    }
  }
}

TEST(LineChunks, Windows) {
  // 80 lines of 99 bytes joined by 79 line breaks take 7999 bytes, and an 81st would make 8099, so
  // a chunk of 8000 holds 80. The 200 lines then fall into 80, 80 and 40.
  const std::vector<std::string> lines(200, std::string(99, 'a'));
  auto plain = h::build_line_chunks(lines, 8000, 0);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].end_line, 80u);
  EXPECT_EQ(plain[1].first_line, 80u);
  // The overlap counts lines while the size counts bytes: the second chunk starts at 80 - 10 = 70.
  auto over = h::build_line_chunks(lines, 8000, 10);
  ASSERT_GE(over.size(), 2u);
  EXPECT_EQ(over[0].end_line, 80u);
  EXPECT_EQ(over[1].first_line, 70u);
  // A long line stands alone; overlap larger than a chunk still advances.
  auto longs = h::build_line_chunks({"a", std::string(20, 'L'), "b", "c"}, 10, 5);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& c : longs) got.emplace_back(c.first_line, c.end_line);
  // "a" cannot take the 20-byte line with it, so it ends at 1. Going back 5 lines from there would
  // not advance, so the next chunk starts at 1, and the one after at 2, where "b" and "c" fit
  // together.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 2}, {2, 4}}));
}

TEST(LineChunks, TextLines) {
  // A line break ends a line and does not open another, so "a\n" is one line and "\n\n" is two
  // empty ones. "\r" is dropped only in front of "\n"; alone it stays part of the text.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {{"", {}}, {"a\n", {"a"}}, {"a\r\nb", {"a", "b"}}, {"\n\n", {"", ""}}, {"a\rb\n", {"a\rb"}}};
  for (const auto& c : cases) EXPECT_EQ(h::text_lines(c.text), c.lines) << c.text;
}

TEST(ResultChunks, ARecordPathOutsideTheSpoolIsNotRead) {
  t::Spool elsewhere;  // first: the spool made last is the one in use
  t::Spool spool;
  elsewhere.write_file("secret.txt", "Title: s\n\nnot for the export");
  spool.add({.id = "out", .title = "Out", .uucp_path = elsewhere.path() + "/secret.txt"});
  quillory::accounts::Sessions sessions;
  auto r = post(R"({"results":[{"id":"out"}],"title":"x"})", sessions.issue("alice"));
  auto ok = h::api_search_results_chunks(r, &sessions);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto lines = h::read_index_entries(spool.path());
  // The record "out" and the three stored pastes.
  ASSERT_EQ(lines.size(), 4u);
  const auto store = h::read_paste_content(lines[1].uucp_path).value_or("");
  EXPECT_EQ(store.find("not for the export"), std::string::npos) << store;
  // Also guards the check before it, which a store that is empty or could not be read would pass
  // as well.
  EXPECT_NE(store.find("[content unavailable]"), std::string::npos) << store;
}

TEST(ResultChunks, StoredForAnAgent) {
  t::Spool spool;
  spool.add({.id = "p1", .title = "One", .body = "alpha\nbeta"});
  // Written as a file without an index line, so p2 has to be found by its id. Its "beta\r" must
  // become the same line as the "beta" of p1.
  spool.write_file("p2.txt", "Title: Two\n\nbeta\r\ngamma");
  quillory::accounts::Sessions sessions;
  const std::string token = sessions.issue("alice");
  auto send = [&](const std::string& body, std::optional<std::string> tok) {
    auto r = post(body, tok);
    return h::api_search_results_chunks(r, &sessions);
  };
  EXPECT_EQ(send("{nope", token).status, 400);
  EXPECT_EQ(send(R"({"results":[{"id":"p1"}]})", std::nullopt).status, 401);
  // Plain strings carry no id, so the list counts as empty.
  EXPECT_EQ(send(R"({"results":["p1"]})", token).body, R"({"error":"Missing or empty 'results' array"})");
  // Zero is refused, while the request below shows that a size that is merely too small is raised.
  auto zero = send(R"({"results":[{"id":"p1"}],"chunk_size":0})", token);
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(zero.body, R"({"error":"chunk_size must be positive"})");
  // None of the refused requests may leave a paste behind: p1 is still the only entry.
  EXPECT_EQ(h::read_index_entries(spool.path()).size(), 1u);

  // p1 gives alpha and beta, p2 gives beta and gamma, and the id that cannot be read gives one
  // placeholder line: 5 lines, 4 of them different. The size of 100 is raised to 8000 and the
  // overlap of -5 to 0.
  auto ok = send(R"({"results":[{"id":"p1"},{"id":"p2"},{"id":"../x"}],"title":"x","chunk_size":100,"overlap":-5})", token);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto a = qy::json::parse(ok.body);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["chunk_count"], 1);
  EXPECT_EQ((*a)["chunk_size"], 8000);
  EXPECT_EQ((*a)["overlap"], 0);
  EXPECT_EQ((*a)["total_lines"], 5);
  EXPECT_EQ((*a)["unique_lines"], 4);
  EXPECT_EQ((*a)["title"], "x manifest");

  const auto lines = h::read_index_entries(spool.path());
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> titles;
  for (std::size_t i = 1; i < 4; ++i) {
    titles.push_back(lines[i].title);
    EXPECT_EQ(lines[i].author, "alice");
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"x line store", "x chunk 1/1", "x manifest"}));
  // Line ids follow first appearance, so the second "beta" gets no entry. The last line has no
  // line break after it.
  EXPECT_EQ(h::read_paste_content(lines[1].uucp_path),
            "{\"id\":0,\"sha256\":\"8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8\",\"text\":\"alpha\"}\n"
            "{\"id\":1,\"sha256\":\"f44e64e75f3948e9f73f8dfa94721c4ce8cbb4f265c4790c702b2d41cfbf2753\",\"text\":\"beta\"}\n"
            "{\"id\":2,\"sha256\":\"be9d587defa1f0c09ef49eb17e206983a5f8f8289e4281860bd0ee5a19592c67\",\"text\":\"gamma\"}\n"
            "{\"id\":3,\"sha256\":\"f08ac8b09a1baebb8b0d157728f0f58dd2d9303f58b68f89223ac0d62f52f720\",\"text\":\"[content unavailable]\"}");
  EXPECT_EQ(h::read_paste_content(lines[2].uucp_path),
            "{\"byte_len\":38,\"chunk_index\":0,\"end_line\":4,\"line_count\":4,\"line_ids\":[0,1,2,3],"
            "\"sha256\":\"ba011f20e8ddee38d70ece401d65bcc6c181af0457a6dbba2664dbab6b5322b7\",\"start_line\":0,"
            "\"text\":\"alpha\\nbeta\\ngamma\\n[content unavailable]\",\"type\":\"chunked-export-chunk\",\"version\":1}");
  auto m = qy::json::parse(h::read_paste_content(lines[3].uucp_path).value_or(""));
  ASSERT_TRUE(m);
  // The ids are kept as they were sent, with the one that gave no content among them.
  EXPECT_EQ((*m)["source_ids"], nlohmann::json({"p1", "p2", "../x"}));
  EXPECT_EQ((*m)["chunks"], (*a)["chunks"]);
  EXPECT_EQ((*m)["line_store"]["id"], lines[1].id);
  EXPECT_EQ((*m)["window"], nlohmann::json({{"chunk_size", 8000}, {"overlap", 0}, {"unit", "bytes"}}));
  // Distinct lines over all lines: 4 / 5.
  EXPECT_EQ((*m)["dedup_ratio"], 0.8);
}

}  // namespace
