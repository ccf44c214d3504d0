// The split profile and split routes, the archive paste routes, and the
// split zip as the in-house reader and Debian's zipinfo read it.
#include "server/archives/split_routes.hpp"

#include <gtest/gtest.h>


#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/core.h>

#include "lib/archive/zip_reader.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/router.hpp"
#include "lib/json/value.hpp"
#include "server/archives/routes.hpp"
#include "server/archives/sessions.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/model/stored.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace quillory::handlers {
namespace {

using nlohmann::json;

// Runs the real routes behind a loopback server with a spool of its own for each test. Requests go
// over HTTP, and the tests then look straight into the spool and the index to see what was
// written.
class SplitRoutes : public ::testing::Test {
 protected:
  SplitRoutes() {
    // The environment has to point at the test's home before the routes are set up and before
    // anything asks for the spool.
    home_.apply_env();
    auto state = std::make_shared<core::State>();
    // The fixture and the server share one sessions object, so a test can issue a token for a
    // second account later and have it accepted.
    state->sessions = sessions_;
    token_ = sessions_->issue("alice");
    core::RouteSink sink(state);
    archives::register_routes(sink);
    qy::http::Router router;
    EXPECT_TRUE(sink.mount(router));
    server_ = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }
  // Leaving out the cookie is what makes a request anonymous. The answer is returned unchecked, so
  // tests of refusals use this one.
  qy::http::ClientResponse post(const std::string& path, const std::string& body, bool signed_in = true) {
    qy::http::HeaderPairs h{{"Content-Type", "application/json"}};
    if (signed_in) h.push_back({"Cookie", "jolv_session=" + token_});
    return server_->send("POST", path, body, h);
  }
  // A body that is not JSON fails the test and gives null instead of ending it. The status is not
  // looked at, so the caller has to notice an error answer by its fields.
  json post_json(const std::string& path, const json& body) {
    auto r = post(path, body.dump());
    auto v = qy::json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json();
  }
  std::string spool() const { return home_.spool().string(); }
  // A missing file reads as a marker text, which shows up in the failed comparison instead of
  // passing for an empty paste.
  std::string read(const std::string& name) { return qy::fs::read_file(spool() + "/" + name).value_or("<missing>"); }
  // A paste's content as its reader gives it, checked against its index line.
  std::string content_of(const std::string& id) {
    const std::string path = spool() + "/" + id + ".txt";
    // The stored file begins with header lines, so the text cannot be compared with the file as a
    // whole. The index line is looked up anew at each call, as the requests before it may have
    // added to the index.
    return stored_text_of(read(id + ".txt"), id, shared_index(spool())->find(id), path).value_or("<unreadable>");
  }
  // A session saved as the upload saves one, with its uploader.
  std::string session(const archive::ArchiveResult& r, std::string id = "0123456789abcdef") {
    // The owner is alice, the account behind token_, because posting from a session is allowed
    // only to its uploader.
    EXPECT_TRUE(archive_store::save_session(spool(), id, r, std::string("alice")));
    return id;
  }

  qy::testing::TestHome home_;
  std::shared_ptr<accounts::Sessions> sessions_ = std::make_shared<accounts::Sessions>();
  std::string token_;
  // Declared last and so destroyed first: the server goes away while the home and the sessions its
  // handlers use still exist.
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

TEST_F(SplitRoutes, Profiles) {
  auto list = qy::json::parse(server_->get("/api/split-profiles").body);
  ASSERT_TRUE(list);
  const auto& rows = (*list)["profiles"];
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0]["name"], "notebooklm");
  EXPECT_EQ(rows[8]["name"], "local");
  for (const auto& r : rows) EXPECT_EQ(r["builtin"], true);
  // The list writes its keys in alphabetical order, whereas a single profile, below, keeps the
  // order of its fields. Clients may see either, so both are pinned as text.
  EXPECT_TRUE(server_->get("/api/split-profiles").body.starts_with(R"({"profiles":[{"builtin":true,"chunk_size":500000,)"));

  const std::string names =
      R"(["notebooklm","openai","gemini","claude","llama","openai_16k","grok","perplexity","local"])";
  // Names are matched by exact case, and the refusal lists those that exist in their fixed order.
  auto missing = server_->get("/api/split-profiles/NotebookLM");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"available":)" + names + R"(,"error":"profile 'NotebookLM' not found"})");
  EXPECT_EQ(server_->get("/api/split-profiles/local").body,
            R"j({"name":"local","label":"Local (8K)","context_window":8192,"unit":"token","chunk_size":6144,"overlap":512,"max_output_tokens":2048,"split_mode":"line","builtin":true,"description":"Local LLM: 8K tokens, about 6K words"})j");

  // An empty answer means that only the status is checked. The cases show the defaults: the
  // context window is twice the chunk size (1000 gives 2000, 5 gives 10), and an absent or null
  // label becomes the name, while an empty label stays empty. The positional form needs all nine
  // places, so the last case, with eight, is refused. Unit names are exact here, so "Token" is
  // refused too.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"name":"claude","chunk_size":10})", 409, R"({"error":"cannot overwrite built-in profile 'claude'"})"},
      {R"({"name":"mine","chunk_size":1000})", 201,
       R"({"name":"mine","label":"mine","context_window":2000,"unit":"byte","chunk_size":1000,"overlap":0,"max_output_tokens":4096,"split_mode":"word","builtin":false,"description":null})"},
      {R"({"name":"n","chunk_size":1,"unit":null,"label":""})", 201,
       R"({"name":"n","label":"","context_window":2,"unit":"byte","chunk_size":1,"overlap":0,"max_output_tokens":4096,"split_mode":"word","builtin":false,"description":null})"},
      {R"(["a",null,5,"token",1,null,null,"line",null])", 201,
       R"({"name":"a","label":"a","context_window":10,"unit":"token","chunk_size":5,"overlap":1,"max_output_tokens":4096,"split_mode":"line","builtin":false,"description":null})"},
      {R"({"name":"n","chunk_size":1,"unit":"tokens"})", 400, ""},
      {R"({"name":"n","chunk_size":1,"unit":"Token"})", 400, ""},
      {R"({"name":"n","chunk_size":-1})", 400, ""},
      {R"({"name":"n"})", 400, ""},
      {R"(["a",null,5,"token",1,null,null,"line"])", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = post("/api/split-profiles", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // The 201 above only echoes the completed profile: it is not stored, so asking for it by name
  // finds nothing.
  EXPECT_EQ(server_->get("/api/split-profiles/mine").status, 404);
  auto anonymous = post("/api/split-profiles", R"({"name":"anon","chunk_size":10})", false);
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_NE(anonymous.body.find("\"error\":\"login required to post\""), std::string::npos) << anonymous.body;
  // The indented form begins and ends like a file of its own, with a final newline.
  EXPECT_EQ(model::write_presets_indented().substr(0, 30), "[\n  {\n    \"name\": \"notebooklm\"");
  EXPECT_TRUE(model::write_presets_indented().ends_with("\n  }\n]\n"));
}

// Settings are read leniently: a value of the wrong type or sign falls back to its default, and
// only an unknown word is an error. A named profile takes over completely, so the chunk size of 10
// and even the bogus unit beside "claude" are ignored. Unit names ignore case but are not trimmed,
// hence the refusal of " token". The unit is checked before the split mode, so with both wrong the
// unit is reported.
TEST_F(SplitRoutes, SettingsResolution) {
  struct Case {
    json body;
    std::string outcome;  // "size/overlap/unit/mode/profile" or the error body
  } cases[] = {
      {json::object(), "102400/0/byte/word/-"},
      {{{"profile", "claude"}, {"chunk_size", 10}, {"unit", "bogus"}}, "150000/8000/word/word/claude"},
      {{{"unit", "Tokens"}}, "102400/0/token/word/-"},
      {{{"unit", "TOK"}, {"split_mode", "newline"}}, "102400/0/token/line/-"},
      {{{"unit", " token"}}, R"({"error":"unknown unit:  token"})"},
      {{{"unit", "x"}, {"split_mode", "y"}}, R"({"error":"unknown unit: x"})"},
      {{{"split_mode", "Word-Boundary"}}, "102400/0/byte/word/-"},
      {{{"split_mode", "y"}}, R"({"error":"unknown split_mode: y"})"},
      {{{"chunk_size", -5}}, "102400/0/byte/word/-"},
      {{{"chunk_size", 1.5}}, "102400/0/byte/word/-"},
      {{{"chunk_size", "100"}}, "102400/0/byte/word/-"},
      {{{"chunk_size", 7}, {"overlap", 2}, {"unit", 3}}, "7/2/byte/word/-"},
      {json::array({1, 2}), "102400/0/byte/word/-"},
  };
  for (const auto& c : cases) {
    auto s = resolve_split_request(c.body);
    // The five settings are folded into one string so that each case fits on a line. A dash stands
    // for no profile, and an error shows its body instead.
    std::string got = s ? std::to_string(s->chunk_size) + "/" + std::to_string(s->overlap) + "/" +
                              std::string(model::unit_name(s->unit)) + "/" + std::string(model::mode_name(s->split_mode)) +
                              "/" + s->profile.value_or("-")
                        : s.error().body;
    EXPECT_EQ(got, c.outcome) << c.body.dump();
  }
  // An unknown profile is refused, not replaced by the defaults, and the answer lists the names to
  // choose from.
  auto unknown = resolve_split_request(json{{"profile", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 400);
  EXPECT_NE(unknown.error().body.find(R"("error":"unknown profile: nope")"), std::string::npos);
  EXPECT_NE(unknown.error().body.find(R"({"available":["notebooklm",)"), std::string::npos);
}

TEST_F(SplitRoutes, ContentAndAnswers) {
  // A paste id of blanks counts as none, so the content sent along is used and the request below
  // succeeds.
  const json hello{{"paste_id", "   "}, {"content", "hello"}, {"chunk_size", 2}, {"unit", "byte"}, {"split_mode", "exact"}};
  auto split = post_json("/api/split", {{"content", "hello"}, {"chunk_size", 2}, {"split_mode", "exact"}});
  // Five bytes in pieces of two give "he", "ll" and a shorter last "o". The keys come in
  // alphabetical order.
  EXPECT_EQ(split.dump(),
            R"({"chunk_size":2,"chunks":3,"contents":["he","ll","o"],"estimated_tokens":2,"overlap":0,"profile":null,"split_mode":"exact","total_size":5,"unit":"byte","word_count":1})");
  // This route does not take a paste id in place of content, so with the id alone it finds nothing
  // to split.
  EXPECT_EQ(post("/api/split", R"({"paste_id":"abc"})").body, R"({"error":"empty content"})");
  EXPECT_EQ(post("/api/split-paste", hello.dump()).status, 200);
  // A real paste id wins over the content: when that paste cannot be read the request fails, and
  // "hello" is not split in its place.
  EXPECT_EQ(post("/api/split-paste", R"({"paste_id":"abc","content":"hello"})").body,
            R"({"error":"paste content unavailable for id: abc"})");
  EXPECT_EQ(post("/api/split-download", R"({"chunk_size":2})").body, R"({"error":"missing content or paste_id"})");
  EXPECT_EQ(post("/api/split", R"({"content":"x","profile":"nope"})").status, 400);
  EXPECT_EQ(post("/api/split", "not json").status, 400);

  auto previews = post_json("/api/split-paste", {{"content", "héllo world again"}, {"chunk_size", 6}, {"preview_chars", 5}});
  // Chunk sizes count bytes and previews count characters. "héllo" is five characters but six
  // bytes, so it fills the first chunk and the space moves to the next. The third chunk is "world
  // " with its space, six bytes, of which the preview shows five characters.
  EXPECT_EQ(previews["preview_chunks"].dump(),
            R"([{"byte_len":6,"index":0,"text":"héllo"},{"byte_len":1,"index":1,"text":" "},{"byte_len":6,"index":2,"text":"world"}])");
  auto plain = post_json("/api/split-paste", {{"content", "a b c d e f"}, {"chunk_size", 2}});
  EXPECT_EQ(plain["chunks"], 6);
  // Only the first three of the six chunks are previewed, and without preview_chars their texts
  // are empty.
  EXPECT_EQ(plain["preview_chunks"].size(), 3u);
  EXPECT_EQ(plain["preview_chunks"][0]["text"], "");

  // Past the chunk cap nothing is answered but the refusal.
  auto many = post("/api/split", json{{"content", std::string(100'001, 'a')}, {"chunk_size", 1}, {"split_mode", "exact"}}.dump());
  EXPECT_EQ(many.status, 400);
  // One chunk over the cap is enough, and the message gives the full count, not just the point
  // where counting stopped.
  EXPECT_EQ(many.body, R"j({"error":"too many chunks: 100001 (at most 100000)"})j");
}

TEST_F(SplitRoutes, TheChunkCapIsCountedBeforeAnyChunkIsMade) {
  // 8 MiB of one-letter words: chunk size 1 makes a chunk of each byte of
  // the trimmed content, some 260 MiB of strings were they made before the
  // cap was checked.
  {
    // The inner block closes the stream before the first request, so the server sees the whole
    // file.
    std::ofstream f(spool() + "/big.txt", std::ios::binary);
    for (int i = 0; i < 4 << 20; ++i) f << "a ";
  }
  // The peak never falls, so the difference taken later covers every request in between, even
  // memory already given back.
  const long before = qy::testing::peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  for (const char* route : {"/api/split-paste", "/api/split", "/api/split-download"}) {
    // Both sources are sent because the routes differ in which one they use. Either is far past
    // the cap, but the counts are not the same, so only the start of the message is compared.
    auto r = post(route, json{{"paste_id", "big"}, {"content", std::string(1'500'000, 'b')}, {"chunk_size", 1}}.dump());
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_TRUE(r.body.starts_with(R"j({"error":"too many chunks: )j")) << route << ": " << r.body;
  }
  // The file has 4,194,304 pairs of a letter and a space, 8,388,608 bytes. The trailing space is
  // trimmed, leaving 8,388,607 chunks of one byte.
  EXPECT_EQ(post("/api/split-paste", R"({"paste_id":"big","chunk_size":1})").body,
            R"j({"error":"too many chunks: 8388607 (at most 100000)"})j");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // 64 × 1024 KiB is 64 MiB, well below what the chunks would take if they were made. The bound is
  // checked only in builds where resident memory can be judged.
  if (qy::testing::kResidentSetBounds) EXPECT_LT(qy::testing::peak_rss_kib() - before, 64 * 1024);

  // A paste file past the cap and its slack is refused unread (this one is
  // sparse: reading it would take 70 MiB).
  {
    std::ofstream f(spool() + "/huge.txt", std::ios::binary);
  }
  // 70 MiB is 73,400,320 bytes against a limit of 67,108,864. Growing an empty file sets its
  // length without writing any data.
  std::filesystem::resize_file(spool() + "/huge.txt", 70u << 20);
  auto huge = post("/api/split-paste", R"({"paste_id":"huge"})");
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, R"({"error":"text larger than 67108864 bytes"})");
  // Still measured from the first reading, so the refusal must not have loaded the file.
  if (qy::testing::kResidentSetBounds) EXPECT_LT(qy::testing::peak_rss_kib() - before, 64 * 1024);
}

TEST_F(SplitRoutes, DownloadIsAZipOfTheSameChunks) {
  std::string text;
  // Each line is 19 or 20 bytes long, so with a chunk size of 20 no two fit together and every
  // line becomes a chunk: twelve in all.
  for (int i = 0; i < 12; ++i) text += "line " + std::to_string(i) + " of the text\n";
  const json body{{"content", text}, {"chunk_size", 20}, {"split_mode", "line"}};
  auto contents = post_json("/api/split", body)["contents"];
  ASSERT_EQ(contents.size(), 12u);
  auto zip = post("/api/split-download", body.dump());
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(qy::testing::header_of(zip, "Content-Type"), "application/zip");
  // The file name carries the time of the request, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(qy::testing::header_of(zip, "Content-Disposition"),
                               std::regex(R"(attachment; filename="split_chunks_[0-9]{8}_[0-9]{6}\.zip")")));
  auto r = qy::archive::ZipReader::open(zip.body);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->members().size(), 12u);
  // Member names count from 1 while the chunks count from 0: chunk 0 is part_0001.txt. The bytes
  // must equal what the split route answered for the same body.
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(r->members()[i].name, fmt::format("part_{:04}.txt", i + 1));
    EXPECT_EQ(r->read(i).bytes, contents[i].get<std::string>());
  }
  // Debian's reader lists the names with mode 0644 and the format's epoch.
  qy::testing::TempDir dir;
  const auto path = dir.path() / "s.zip";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // zipinfo opens it.
  std::ofstream(path, std::ios::binary) << zip.body;
  std::string listing;
  // Error output is joined to the listing, so a shell that cannot find the command leaves its "not
  // found" there for the skip below.
  if (FILE* p = popen(("zipinfo " + path.string() + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
    pclose(p);
  }
  // The skip comes after the checks with the in-house reader, so those count even where the tool
  // is absent.
  if (listing.find("not found") != std::string::npos) GTEST_SKIP() << "zipinfo is not installed";
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  EXPECT_NE(listing.find("80-Jan-01 00:00 part_0001.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("part_0012.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("12 files"), std::string::npos) << listing;
}

TEST_F(SplitRoutes, UploadWritesChunkAndIndexPastes) {
  EXPECT_EQ(post("/api/split-upload", R"({"content":"x"})", false).status, 401);
  auto a = post_json("/api/split-upload", {{"content", "aaa bbb ccc"}, {"chunk_size", 4}});
  // In word mode with four bytes the text falls into "aaa ", "bbb " and "ccc".
  ASSERT_EQ(a["chunks"], 3) << a.dump();
  const std::string first = a["chunk_ids"][0];
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9]{8}_[0-9]{6}_split_paste_part0000"))) << first;
  // The stamp is eight digits, an underscore and six digits: 15 characters. The index paste must
  // share it with its chunks.
  const std::string stamp = first.substr(0, 15);
  EXPECT_EQ(a["index_id"], stamp + "_split_paste_index");
  EXPECT_EQ(a["url"], "/paste/" + stamp + "_split_paste_index");
  // Each a paste of its own, indexed, its content exactly the chunk.
  const std::string chunk = read(first + ".txt");
  // The title counts chunks from 1, while the id counts parts from 0: part0000 is chunk 1/3.
  EXPECT_TRUE(chunk.starts_with("--- " + first + " ---\nTitle: split_paste (chunk 1/3)\n")) << chunk;
  EXPECT_NE(chunk.find("\nKeywords: split, chunk\nCID: bafkrei"), std::string::npos) << chunk;
  // The space at the end belongs to the chunk and must survive storing, or the chunks would not
  // join back into the text.
  EXPECT_EQ(content_of(first), "aaa ");
  EXPECT_EQ(content_of(a["chunk_ids"][2]), "ccc");
  const std::string index = content_of(stamp + "_split_paste_index");
  EXPECT_TRUE(index.starts_with("=== Split Index ===\nTitle: split_paste\nDate: ")) << index;
  // Without a named profile the index says "custom".
  EXPECT_NE(index.find("\nTotal chunks: 3\nProfile: custom\n\nChunk 0000: /paste/" + first + "\n"), std::string::npos);
  EXPECT_TRUE(index.ends_with("_part0002\n\n"));
  // A file in the spool is not enough: chunks and index paste must both be found through the
  // shared index.
  EXPECT_NE(shared_index(spool())->find(first), nullptr);
  EXPECT_NE(shared_index(spool())->find(stamp + "_split_paste_index"), nullptr);

  // A title with separators stays one file name in the spool.
  auto b = post_json("/api/split-upload", {{"content", "x"}, {"title", "../../etc/x\nCID: y"}});
  const std::string id = b["chunk_ids"][0];
  // The slashes of the title must not reach the id, which becomes a file name right under the
  // spool.
  EXPECT_EQ(id.find('/'), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(spool() + "/" + id + ".txt")) << id;
  // The header keeps the title readable but turns its line break into a space. Otherwise "CID: y"
  // would stand on a line of its own and read as a header field.
  EXPECT_NE(read(id + ".txt").find("\nTitle: ../../etc/x CID: y (chunk 1/1)\n"), std::string::npos);

  // A taken name moves on to "_2".
  ASSERT_TRUE(qy::fs::write_atomic(spool() + "/taken.txt", "first"));
  // An existing paste is never overwritten: the id that comes back is the one really used, and the
  // first file keeps its text.
  EXPECT_EQ(create_numbered(spool(), "taken", "second").value_or(""), "taken_2");
  EXPECT_EQ(read("taken.txt"), "first");
  EXPECT_EQ(read("taken_2.txt"), "second");

  auto cap = post("/api/split-upload", json{{"content", std::string(10'001, 'a')}, {"chunk_size", 1}, {"split_mode", "exact"}}.dump());
  // Uploading has a lower cap than splitting, 10,000 against 100,000, since each chunk becomes a
  // file.
  EXPECT_EQ(cap.body, R"j({"error":"too many chunks: 10001 (at most 10000)"})j");

  // An unwritable spool: no 200 names pastes that were never written.
  ASSERT_TRUE(qy::fs::write_atomic(home_.root() / "plain-file", "x"));
  qy::testing::ScopedEnv env;
  // The spool is placed beneath a plain file, where no directory can be made. Unlike permission
  // bits, this stops root as well. The server is already running, so the new setting has to take
  // effect at the next request.
  env.set("UUCP_SPOOL", (home_.root() / "plain-file" / "spool").string());
  auto c = post("/api/split-upload", R"({"content":"abc"})");
  EXPECT_EQ(c.status, 500) << c.body;
  EXPECT_EQ(c.body, R"({"error":"failed to persist paste"})");
}

// The order matters, as post-file requests name entries by position: 0 is a directory, 3 a binary,
// 4 main.rs, 5 an empty text, and 6 is the first position out of range. The sizes 4 + 2 + 3 + 12
// give the total of 21. The description is empty so that one has to be composed, and the title has
// letters outside ASCII, among them one that becomes two in upper case.
archive::ArchiveResult sample_record() {
  return archive::ArchiveResult{"docs.tar.gz",
                                "Ölbild straße",
                                "",
                                {{"d/", 0, true, std::nullopt},
                                 {"d/a.md", 4, false, "# A\n"},
                                 {"d/b.txt", 2, false, "hi"},
                                 {"d/c.bin", 3, false, std::nullopt},
                                 {"src/main.rs", 12, false, "fn main() {}"},
                                 {"empty.txt", 0, false, ""}},
                                21,
                                6};
}

TEST_F(SplitRoutes, GenerateJoinsTheSelection) {
  const std::string sid = session(sample_record());
  EXPECT_EQ(post("/archive-generate/" + sid, R"({"files":[]})", false).status, 401);
  // An id that was never saved is answered like one that has expired.
  EXPECT_EQ(post("/archive-generate/ffffffffffffffff", R"({"files":[]})").body, R"({"error":"Session expired"})");
  // The files have to be a list: a single path given as a string is refused.
  EXPECT_EQ(post("/archive-generate/" + sid, R"({"files":"d/a.md"})").status, 400);

  auto a = post_json("/archive-generate/" + sid, {{"files", {"d/a.md", "d/b.txt", "d/c.bin", "missing"}}});
  // The count is of the paths asked for, so "missing" is included though no entry bears that name.
  EXPECT_EQ(a["files"], 4);
  EXPECT_EQ(a["title"], "Ölbild straße");
  EXPECT_EQ(a["description"], "Ölbild straße: 6 entries, 21 bytes");
  const std::string id = a["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{8}_[0-9]{6}_all_Ölbild_straße_[a-z2-7]{12}"))) << id;
  const std::string file = read(id + ".txt");
  std::string text = content_of(id);
  // Compared before the time is replaced below, since that changes the length of the text.
  EXPECT_EQ(a["size"], text.size());
  text = std::regex_replace(text, std::regex("Generated: [0-9-]{10} [0-9:]{8} UTC"), "Generated: T");
  // A missing path stays in the list of selected files but gets no section, and a binary gets a
  // placeholder. "hi" gains a final newline, whereas "# A" already had one and gets no second. The
  // upper-cased title turns ß into SS.
  EXPECT_EQ(text,
            "=== ÖLBILD STRASSE.TXT ===\nSource archive: docs.tar.gz\nGenerated: T\n"
            "Selected files: d/a.md, d/b.txt, d/c.bin, missing\n\n"
            "\n───── d/a.md (4 B) ─────\n# A\n"
            "\n───── d/b.txt (2 B) ─────\nhi\n"
            "\n───── d/c.bin (3 B) ─────\n[binary file — omitted]\n");
  EXPECT_TRUE(file.starts_with("--- " + id + " ---\nTitle: Ölbild straße\nAuthor: alice\n"
                               "Description: Ölbild straße: 6 entries, 21 bytes\n"
                               "Keywords: allm, archive\nCID: " + std::string(a["cid"]) + "\nWitness: " +
                               std::string(a["witness"]) + "\nIPFS: ")) << file.substr(0, 400);
  const auto* rec = shared_index(spool())->find(id);
  // Stops the test here, as the next line reads through the pointer.
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->keywords, (std::vector<std::string>{"allm", "archive"}));

  // Read back the way the aggregate renaming reads such pastes: the source
  // from the first "Source archive: " line, the count from "Selected files:".
  std::string source;
  // Counting starts at 15, the length of "Selected files:", which stands for the first path, and
  // each comma adds one: three commas give 4. Only the first line of either kind counts, so
  // lookalike lines in the pasted text do not matter.
  std::size_t count = 0;
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    if (source.empty() && line.starts_with("Source archive: ")) source = line.substr(16);
    if (!count && line.starts_with("Selected files:"))
      for (std::size_t at = 15; at != std::string::npos; at = line.find(',', at + 1)) ++count;
  }
  EXPECT_EQ(source, "docs.tar.gz");
  EXPECT_EQ(count, 4u);

  // "/allm/" is the same handler; a blank title comes from the file name.
  auto untitled = sample_record();
  // A title of one space counts as blank, and the file name without its ".tar.gz" takes its place.
  // An empty selection is no error either.
  untitled.title = " ";
  const std::string sid2 = session(untitled, "1111111111111111");
  auto b = post_json("/allm/" + sid2, {{"files", json::array()}});
  EXPECT_EQ(b["title"], "docs");
  EXPECT_EQ(b["files"], 0);
  EXPECT_TRUE(std::string(b["id"]).find("_all_docs_") != std::string::npos);

  // Repeating one path counts its text each time toward the cap.
  archive::ArchiveResult big{"big.zip", "big", "d", {{"big.md", 10'000'000, false, std::string(10'000'000, 'x')}}, 10'000'000, 1};
  // Seven times 10,000,000 bytes passes the limit of 67,108,864, while six would stay below it.
  // The session itself holds the text only once, so the cap has to be applied to the output.
  const std::string sid3 = session(big, "2222222222222222");
  json repeat = json::array();
  for (int i = 0; i < 7; ++i) repeat.push_back("big.md");
  auto capped = post("/archive-generate/" + sid3, json{{"files", repeat}}.dump());
  EXPECT_EQ(capped.status, 413);
  EXPECT_EQ(capped.body, R"({"error":"generated text larger than 67108864 bytes"})");
}

TEST_F(SplitRoutes, PostFileAndSplitSelection) {
  const std::string sid = session(sample_record(), "3333333333333333");
  // The first entry is a directory. It has no content and so gets the same refusal as a binary.
  EXPECT_EQ(post("/archive-post-file/" + sid + "/0", "").body, R"({"error":"Binary file — cannot post as paste"})");
  EXPECT_EQ(post("/archive-post-file/" + sid + "/6", "").body, R"({"error":"Index out of range"})");
  EXPECT_EQ(post("/archive-post-file/" + sid + "/4", "", false).status, 401);
  // Only the uploader posts from a session.
  const std::string bob = "jolv_session=" + sessions_->issue("bob");
  // bob is signed in with a valid token, so this is a 403 for the wrong account and not the 401
  // for none.
  auto stolen = server_->send("POST", "/archive-post-file/" + sid + "/4", "", {{"Cookie", bob}});
  EXPECT_EQ(stolen.status, 403);
  EXPECT_EQ(stolen.body, R"({"error":"this archive session is not yours: only the account that uploaded it posts from it"})");
  // Saved without an owner: nobody may post from such a session, so alice is refused as well.
  archive_store::save_session(spool(), "5555555555555555", sample_record());
  EXPECT_EQ(post("/archive-post-file/5555555555555555/4", "").status, 403);  // no uploader on record
  auto p = post_json("/archive-post-file/" + sid + "/4", json::object());
  const std::string id = p["id"];
  // The slash and the dot of the path become underscores in the id.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{8}_[0-9]{6}_src_main_rs_[a-z2-7]{12}"))) << id;
  EXPECT_EQ(p["size"], 12);
  EXPECT_EQ(p["url"], "/paste/" + id);
  EXPECT_EQ(p["already_posted"], false);
  EXPECT_EQ(content_of(id), "fn main() {}");
  // The paste points back to its archive by title, is named after the path within it, and has the
  // signed-in account as author.
  EXPECT_EQ(shared_index(spool())->find(id)->description, "From archive: Ölbild straße");
  EXPECT_EQ(shared_index(spool())->find(id)->title, "src/main.rs");
  EXPECT_EQ(shared_index(spool())->find(id)->author, "alice");
  // Posted twice, one paste: the same answer, no second index line.
  auto again = post_json("/archive-post-file/" + sid + "/4", json::object());
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["already_posted"], true);
  EXPECT_EQ(again["cid"], p["cid"]);
  std::size_t lines = 0;
  // The comparison adds 1 for each index line with this id, so a second line for the same paste
  // would show up as 2.
  for (const auto& r : read_index_entries(spool())) lines += r.id == id;
  EXPECT_EQ(lines, 1u);
  // An empty text is still text and can be posted, unlike an entry without content.
  auto empty = post_json("/archive-post-file/" + sid + "/5", json::object());
  EXPECT_EQ(content_of(empty["id"]), "");

  auto s = post_json("/archive-split/" + sid, {{"files", {"d/b.txt"}}});
  EXPECT_EQ(s["chunks"], 1);
  // The separator is two rules of five three-byte characters (30), two spaces, the seven-byte path
  // and a newline: 40. With the newline before it, "hi" and the closing newline, that makes 44.
  EXPECT_EQ(s["total_size"], 44);  // "\n", the 40-byte separator line, "hi", "\n"
  const std::string chunk = s["chunk_ids"][0];
  // Here "split_" comes before the stamp, unlike the ids made by the upload route above.
  EXPECT_TRUE(std::regex_match(chunk, std::regex("split_[0-9]{8}_[0-9]{6}_part0000")));
  EXPECT_TRUE(read(chunk + ".txt").starts_with("--- " + chunk + " ---\nTitle: docs.tar.gz (chunk 1/1)\n"));
  // A selection of only binaries and unknown paths has nothing to split, and a request without
  // files is treated the same way.
  EXPECT_EQ(post("/archive-split/" + sid, R"({"files":["d/c.bin","missing"]})").body,
            R"({"error":"No text content in selected files"})");
  EXPECT_EQ(post("/archive-split/" + sid, R"({})").body, R"({"error":"No text content in selected files"})");

  std::string words;
  while (words.size() < 250'000) words += "abcd efg ";
  // The loop overshoots by a few bytes, and the cut gives an exact length that needs three chunks
  // when the request sets no size.
  words.resize(250'000);
  archive::ArchiveResult big{"big.tar", "big", "d", {{"w.txt", words.size(), false, words}}, words.size(), 1};
  const std::string sid2 = session(big, "4444444444444444");
  auto three = post_json("/archive-split/" + sid2, {{"files", {"w.txt", "nothing"}}});
  ASSERT_EQ(three["chunks"], 3) << three.dump();
  const std::string url = three["url"];
  // Dropping the seven characters of "/paste/" from the url leaves the id.
  const std::string index = content_of(url.substr(7));
  EXPECT_TRUE(index.starts_with("=== Split Index ===\nSource: big.tar\nDate: "));
  // The index lists the paths as they were asked for, so "nothing" appears although it matched no
  // entry.
  EXPECT_NE(index.find("\nTotal chunks: 3\nFiles: w.txt, nothing\n\nChunk 0000: /paste/"), std::string::npos) << index;
  EXPECT_NE(index.find("\nChunk 0002: /paste/"), std::string::npos);
  EXPECT_NE(read(std::string(three["chunk_ids"][2]) + ".txt").find("Title: big.tar (chunk 3/3)"), std::string::npos);
}

// Members of one path stay apart: each mention of the path takes the next
// member with it. One entry posted from two sessions in one second stores
// twice (or once, the second its duplicate), never fails.
TEST_F(SplitRoutes, MembersOfOnePathAndPostsFromTwoSessions) {
  // Two members share a path but differ in text and size (8 and 9 bytes), so the output shows
  // which of them was taken.
  archive::ArchiveResult twice{"t.tar", "t", "d", {{"a.txt", 8, false, "first a\n"}, {"a.txt", 9, false, "second a\n"}}, 17, 2};
  const std::string sid = session(twice, "6666666666666666");
  auto g = post_json("/archive-generate/" + sid, {{"files", {"a.txt", "a.txt"}}});
  const std::string text = content_of(g["id"]);
  // Taking the first member twice would repeat "first a" with 8 B. The second mention must move on
  // to the second member.
  EXPECT_NE(text.find("───── a.txt (8 B) ─────\nfirst a\n\n───── a.txt (9 B) ─────\nsecond a\n"), std::string::npos)
      << text;
  auto sp = post_json("/archive-split/" + sid, {{"files", {"a.txt", "a.txt"}}});
  ASSERT_EQ(sp["chunks"], 1) << sp.dump();
  // The separators of a split leave out the size, so here only the texts tell the two members
  // apart.
  EXPECT_EQ(content_of(sp["chunk_ids"][0]), "\n───── a.txt ─────\nfirst a\n\n───── a.txt ─────\nsecond a\n");

  // Two sessions of the same entry bytes, under two titles: two pastes of
  // the same content, whatever second they fall in.
  archive::ArchiveResult one{"o.tar", "one", "d", {{"n.txt", 5, false, "note\n"}}, 5, 1};
  // Only the title differs, so the entry's path and bytes are the same in both sessions.
  archive::ArchiveResult other = one;
  other.title = "other";
  const std::string s1 = session(one, "7777777777777777"), s2 = session(other, "8888888888888888");
  std::vector<std::string> ids;
  for (const auto& sid_n : {s1, s2}) {
    // Sent with plain post so that the status can be asserted before the answer is read: a failed
    // second post has no id to take.
    auto r = post("/archive-post-file/" + sid_n + "/0", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(json::parse(r.body)["id"]);
    EXPECT_EQ(content_of(ids.back()), "note\n");
  }
  // Equal content does not make the posts one paste: each session's post has an id of its own, and
  // both read back as the same note.
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(SplitRoutes, SplitterPagePrefillAndBasePath) {
  qy::testing::ScopedEnv env;
  // Set after the server has started, so the page must look up the base path when it is built for
  // a request.
  env.set("BASE_PATH", "/pb");
  auto page = server_->get("/splitter/?text=%3Cb%3Ebold%3C%2Fb%3E");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(qy::testing::header_of(page, "Content-Type"), "text/html; charset=utf-8");
  // The query is percent-decoded and then escaped for HTML, so the tag appears in the text area as
  // text.
  EXPECT_NE(page.body.find(">&lt;b&gt;bold&lt;/b&gt;</textarea>"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"/pb/browse\">"), std::string::npos);
  // Links get the prefix as the page is written, while the page's script needs it as a constant
  // for the addresses it builds itself.
  EXPECT_NE(page.body.find("const BASE = \"/pb\";"), std::string::npos);
  // The page answers with and without the slash at the end.
  EXPECT_EQ(server_->get("/splitter").status, 200);
}

}  // namespace
}  // namespace quillory::handlers
