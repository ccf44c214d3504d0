// The upload, the session page, the pattern and preview routes, and the
// session tables and files behind them.
#include "server/archives/archive_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "lib/archive/tests/support/fixtures.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/router.hpp"
#include "lib/json/value.hpp"
#include "lib/log/log.hpp"
#include "server/archives/sessions.hpp"
#include "server/core/bounds.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace quillory::archives {
namespace {

namespace fx = qy::archive::fixtures;
using nlohmann::json;

// One form field. No file name at all leaves the parameter out of the header, which the routes can
// tell apart from an empty name.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

// The delimiter here must equal the boundary that upload() declares. Data is copied in as it is,
// so it must not contain a line starting with that delimiter.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// Runs the archive routes on a loopback server over a temporary home. The token is issued by the
// same session table that the route state holds, which is what makes the cookie count as a
// signed-in account.
class ArchiveRoutes : public ::testing::Test {
 protected:
  ArchiveRoutes() {
    // The environment has to point to the temporary home before the routes are registered or any
    // file is written.
    home_.apply_env();
    auto state = std::make_shared<core::State>();
    state->sessions = sessions_;
    token_ = sessions_->issue("alice");
    core::RouteSink sink(state);
    register_archive_routes(sink);
    qy::http::Router router;
    // A fatal ASSERT returns from its function, which gtest does not allow in a constructor, so
    // this is an EXPECT.
    EXPECT_TRUE(sink.mount(router));
    server_ = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
  }

  qy::http::ClientResponse upload(const std::vector<Part>& parts, bool signed_in = true) {
    qy::http::HeaderPairs h{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    if (signed_in) h.push_back({"Cookie", "jolv_session=" + token_});
    return server_->send("POST", "/upload-archive", multipart(parts), h);
  }
  // Sends no cookie, so the pattern tests also show that this route answers without a signed-in
  // account.
  qy::http::ClientResponse post_json(const std::string& path, const std::string& body) {
    return server_->send("POST", path, body, {{"Content-Type", "application/json"}});
  }
  std::string spool() const { return home_.spool().string(); }

  qy::testing::TestHome home_;
  // Initialised before the constructor body runs, which shares it with the state and takes a token
  // from it.
  std::shared_ptr<accounts::Sessions> sessions_ = std::make_shared<accounts::Sessions>();
  std::string token_;
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

TEST_F(ArchiveRoutes, UploadRefusals) {
  const std::string tgz = fx::gzip(fx::tar({{"a.txt", "a"}}));
  // An empty expected body means that only the status is compared. A file part with no bytes
  // counts as no file, just like a form without one, and the format is refused by the file name.
  struct Case {
    std::vector<Part> parts;
    bool signed_in;
    int status;
    std::string body;
  } cases[] = {
      {{{"file", "x.tar.gz", tgz}}, false, 401, ""},
      {{{"title", std::nullopt, "T"}, {"description", std::nullopt, "D"}}, true, 400, R"({"error":"no file"})"},
      {{{"file", "e.tar.gz", ""}}, true, 400, R"({"error":"no file"})"},
      {{{"file", "notes.txt", "hello"}}, true, 400, R"({"error":"Unsupported archive format: notes.txt"})"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.parts, c.signed_in);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The cookie is valid here, so the refusal can only come from the content type.
  auto bad = server_->send("POST", "/upload-archive", "not multipart",
                           {{"Content-Type", "text/plain"}, {"Cookie", "jolv_session=" + token_}});
  EXPECT_EQ(bad.status, 415);
  EXPECT_EQ(bad.body, "Content type error: send Content-Type: multipart/form-data with a boundary");
  // Nothing was stored by any of them.
  auto listed = qy::fs::list_dir(spool());
  ASSERT_TRUE(listed);
  // Not even the session folder or the index may have been created by a refused upload.
  EXPECT_TRUE(listed->empty());
}

// Follows one upload through everything it leaves behind: the answer, the archive, its meta file,
// the index line, the session file with its owner file, and the budget count.
TEST_F(ArchiveRoutes, UploadStoresArchiveMetaIndexLineAndSession) {
  // One folder, one text file and one binary file; the type '5' marks the folder entry in the tar.
  const std::string tgz = fx::gzip(fx::tar({{"docs/", "", '5'}, {"docs/a.md", "# A\n"}, {"bin/x", "\x01\x02\x03\x04\x05"}}));
  auto r = upload({{"file", "x.tar.gz", tgz}, {"title", std::nullopt, "  My Docs \n"}, {"other", std::nullopt, "zzz"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = qy::json::parse(r.body);
  ASSERT_TRUE(a);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a->items()) keys.push_back(k);
  // The JSON object iterates in key order, so this list is alphabetical and also proves that no
  // other key is sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"cid", "description", "entry_count", "filename", "id", "left_out",
                                            "paste_url", "session_id", "title", "url"}));
  EXPECT_EQ((*a)["left_out"], json::array());
  const std::string cid = (*a)["cid"], id = (*a)["id"], sid = (*a)["session_id"];
  EXPECT_EQ((*a)["title"], "My Docs");
  // With no description given, one is put together from the trimmed title, the entry count with
  // the folder included, and the size of the compressed upload.
  EXPECT_EQ((*a)["description"], "My Docs: 3 entries, " + std::to_string(tgz.size()) + " bytes");
  EXPECT_EQ((*a)["entry_count"], 3);
  EXPECT_EQ((*a)["filename"], "x.tar.gz");
  EXPECT_EQ((*a)["url"], "/browse-archive/" + sid);
  EXPECT_EQ((*a)["paste_url"], "/paste/" + id);
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{16}")));
  // The id ends in twelve characters of the CID, taken from position 7. Before them come the day,
  // the time and the title as a slug, so "My Docs" gives "_my_docs_".
  const std::string token = cid.substr(7, 12);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{8}_[0-9]{6}_my_docs_" + token))) << id;

  // The archive is stored byte for byte, and only the last part of "x.tar.gz" is kept as its
  // extension.
  EXPECT_EQ(qy::fs::read_file(spool() + "/" + id + ".gz").value_or(""), tgz);
  auto meta = qy::fs::read_file(spool() + "/" + id + ".gz.meta");
  ASSERT_TRUE(meta);
  // The witness and IPFS lines are cut out of the file itself and put back into the expected text.
  // Their place and order are checked this way, but not their values. The 9 skips the length of
  // "Witness: ".
  const std::string witness = (*meta).substr((*meta).find("Witness: ") + 9, 64);
  const std::string ipfs_line = (*meta).substr((*meta).find("IPFS: "), (*meta).find("\nSize") - (*meta).find("IPFS: "));
  EXPECT_EQ(*meta, "--- " + id + " ---\nTitle: My Docs\nDescription: My Docs: 3 entries, " + std::to_string(tgz.size()) +
                       " bytes\nMime: application/octet-stream\nCID: " + cid + "\nWitness: " + witness + "\n" +
                       ipfs_line + "\nSize: " + std::to_string(tgz.size()) + "\nEntries: 3\nSession: " + sid + "\n");

  auto index = handlers::shared_index(spool());
  const auto* rec = index->find(id);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->keywords, (std::vector<std::string>{"archive", "gz"}));
  // The index record points to the session through its root field, which ties the archive to its
  // browsable contents.
  EXPECT_EQ(rec->root.value_or(""), sid);
  // The account is not written to the index, though the upload was signed in; it stands only in
  // the owner file.
  EXPECT_EQ(rec->author, "");
  EXPECT_EQ(rec->filename, id + ".gz");

  // The session: its file is the record as the record writer writes it,
  // its owner file names the account, and it reads back at start-up.
  auto session = handlers::get_archive_session(sid);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->title, "My Docs");
  // Extracting the same bytes here and setting the title and description gives the record the
  // route should have saved, so the two files can be compared byte for byte.
  auto expected = archive::extract(tgz, "x.tar.gz");
  ASSERT_TRUE(expected);
  expected->title = "My Docs";
  expected->description = (*a)["description"];
  auto file = qy::fs::read_file(spool() + "/archive_sessions/" + sid + ".json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, archive::write_archive_result(*expected, true));
  EXPECT_EQ(qy::fs::read_file(spool() + "/archive_sessions/" + sid + ".owner").value_or(""), "alice");
  auto loaded = archive_store::load_all_sessions(spool());
  ASSERT_EQ(loaded.count(sid), 1u);
  ASSERT_EQ(loaded[sid]->entries.size(), 3u);
  EXPECT_EQ(loaded[sid]->entries[1].path, "docs/a.md");
  // The text "# A" and its line break make 4 bytes.
  EXPECT_EQ(loaded[sid]->entries[1].content_bytes, 4u);
  // The binary file is listed but its bytes are not kept in the session.
  EXPECT_EQ(loaded[sid]->entries[2].has_content, false);
  qy::log::Capture log;
  handlers::load_archive_sessions();
  EXPECT_TRUE(log.contains("Loaded 1 archive sessions from disk")) << testing::PrintToString(log.lines());
  // The budget counts the size of the session's JSON file, without the owner file.
  EXPECT_EQ(archive_store::budgets().used("alice"), file->size());

  // The same upload in the same second finds identical files; another
  // description meets other bytes in the meta file.
  auto again = upload({{"file", "x.tar.gz", tgz}, {"title", std::nullopt, "My Docs"}});
  // The id contains the second of the upload. If the clock moved on in between, the ids differ and
  // there is no collision to test.
  if (again.status == 200 && qy::json::parse(again.body)->at("id") == id) {
    auto other = upload({{"file", "x.tar.gz", tgz}, {"title", std::nullopt, "My Docs"}, {"description", std::nullopt, "other"}});
    // An error answer has no id, so the default makes it count as the same one and the checks run.
    // A successful answer with a new id, from a later second, skips them.
    if (qy::json::parse(other.body).value_or(json::object()).value("id", id) == id) {
      EXPECT_EQ(other.status, 500);
      EXPECT_EQ(other.body, R"({"error":"failed to persist archive"})");
    }
  }
}

// An upload killed before its index line: the start-up repair moves its
// archive and meta file to .orphans/, and its session is then neither
// browsable nor counted; an indexed upload's session stays.
TEST_F(ArchiveRoutes, SessionOfAnUploadMovedToOrphansIsGone) {
  auto kept = upload({{"file", "k.zip", fx::zip({{"k", "1"}})}});
  auto cut = upload({{"file", "c.zip", fx::zip({{"c", "2"}})}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  ASSERT_EQ(cut.status, 200) << cut.body;
  const std::string kept_sid = qy::json::parse(kept.body)->at("session_id");
  const std::string cut_sid = qy::json::parse(cut.body)->at("session_id");
  const std::string cut_id = qy::json::parse(cut.body)->at("id");
  // Drop the second upload's index line, as a crash before the append would.
  const std::string index = spool() + "/index.jsonl";
  std::string text = qy::fs::read_file(index).value_or("");
  std::string left;
  // Walks the index line by line, keeping the line break with each line. Every record must end in
  // one, because the next start is computed from it.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at + 1);
    if (line.find(cut_id) == std::string::npos) left += line;
    at = end + 1;
  }
  // Makes sure a line was really dropped; otherwise the repair would have nothing to do and the
  // test would prove nothing.
  ASSERT_NE(left, text);
  ASSERT_TRUE(qy::fs::write_atomic(index, left));

  auto repaired = handlers::repair_spool(spool());
  EXPECT_EQ(repaired.moved, (std::vector<std::string>{cut_id + ".zip", cut_id + ".zip.meta"}));
  // A restart would begin with an empty cache. Without this the outline from the upload would
  // still be in memory.
  archive_store::outline_cache().erase(cut_sid);
  qy::log::Capture log;
  handlers::load_archive_sessions();
  EXPECT_TRUE(log.contains(
      "Moved 1 archive sessions whose upload was moved to .orphans/ to .orphans/archive_sessions/"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("Loaded 1 archive sessions from disk")) << testing::PrintToString(log.lines());
  EXPECT_EQ(server_->send("GET", "/browse-archive/" + cut_sid).status, 404);
  EXPECT_FALSE(std::filesystem::exists(spool() + "/archive_sessions/" + cut_sid + ".json"));
  EXPECT_FALSE(std::filesystem::exists(spool() + "/archive_sessions/" + cut_sid + ".owner"));
  // Set aside with its archive, not deleted.
  EXPECT_TRUE(std::filesystem::exists(spool() + "/.orphans/archive_sessions/" + cut_sid + ".json"));
  EXPECT_TRUE(std::filesystem::exists(spool() + "/.orphans/archive_sessions/" + cut_sid + ".owner"));
  // Loading directly from the folder agrees with the page: the session is gone from disk, not
  // merely hidden by the route.
  EXPECT_EQ(archive_store::load_all_sessions(spool()).count(cut_sid), 0u);
  EXPECT_EQ(server_->send("GET", "/browse-archive/" + kept_sid).status, 200);
  // A second start-up finds nothing more to remove.
  log.clear();
  // The first run already moved the files, so the second must not report a move again.
  handlers::load_archive_sessions();
  EXPECT_FALSE(log.contains("whose upload was moved")) << testing::PrintToString(log.lines());
}

TEST_F(ArchiveRoutes, DescriptionsWithoutTitleAndTheDefaultFileName) {
  const std::string z = fx::zip({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto r = upload({{"file", "x.zip", z}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The title falls back to the file name without its extension, here "x".
  EXPECT_EQ(qy::json::parse(r.body)->at("description"), "x: 3 entries, " + std::to_string(z.size()) + " bytes");
  // This name leaves nothing usable as a title, so the description switches to a sentence that
  // quotes the whole file name.
  auto untitled = upload({{"file", "...zip", z}});
  ASSERT_EQ(untitled.status, 200) << untitled.body;
  auto u = *qy::json::parse(untitled.body);
  EXPECT_EQ(u["description"], "Uploaded archive ...zip with 3 entries and " + std::to_string(z.size()) + " bytes");
  // The empty slug leaves two underscores before the CID token.
  EXPECT_TRUE(std::regex_match(std::string(u["id"]), std::regex("[0-9]{8}_[0-9]{6}__[a-z2-7]{12}")));

  // A part without a file name is treated as a gzipped tar, so the data has to be one for the
  // upload to succeed.
  auto nameless = upload({{"file", std::nullopt, fx::gzip(fx::tar({{"a", "1"}}))}});
  ASSERT_EQ(nameless.status, 200) << nameless.body;
  auto n = *qy::json::parse(nameless.body);
  EXPECT_EQ(n["filename"], "archive.tar.gz");
  EXPECT_TRUE(std::filesystem::exists(spool() + "/" + std::string(n["id"]) + ".gz"));
}

TEST_F(ArchiveRoutes, TitleLineBreaksCannotAddHeaderLines) {
  // Both fields carry text that would read as a header line of the meta file if their line breaks
  // survived.
  auto r = upload({{"file", "x.zip", fx::zip({{"a", "1"}})},
                   {"title", std::nullopt, "T\r\nCID: forged"},
                   {"description", std::nullopt, "d\nWitness: forged"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = qy::json::parse(r.body)->at("id");
  auto meta = *qy::fs::read_file(spool() + "/" + id + ".zip.meta");
  // Each break character becomes one space: the carriage return and line feed give two here, the
  // single line feed below gives one.
  EXPECT_NE(meta.find("\nTitle: T  CID: forged\n"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\nDescription: d Witness: forged\n"), std::string::npos) << meta;
  std::size_t lines = 0;
  for (char c : meta) lines += c == '\n';
  // The id line, Title, Description, Mime, CID, Witness, IPFS, Size, Entries and Session make ten;
  // a forged line would make eleven.
  EXPECT_EQ(lines, 10u);
}

TEST_F(ArchiveRoutes, PageRowsSizesAndEscapes) {
  // The entries get the indexes 0 to 3 in this order. The sizes sit exactly on the limits where
  // the unit could change.
  const std::string tgz = fx::gzip(fx::tar({{"d/", "", '5'},
                                            {"d/it's <b>.txt", "hi"},
                                            {"k.bin", std::string(1024, '\x01')},
                                            {"m.txt", std::string(1'048'576, 'm')}}));
  auto r = upload({{"file", "p.tar.gz", tgz}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sid = qy::json::parse(r.body)->at("session_id");
  auto page = server_->get("/browse-archive/" + sid);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(qy::testing::header_of(page, "Content-Type"), "text/html; charset=utf-8");
  const std::string& h = page.body;
  EXPECT_NE(h.find("<title>Archive Viewer — p.tar.gz</title>"), std::string::npos);
  EXPECT_NE(h.find("<td>📁 d/</td><td>—</td><td>dir</td>"), std::string::npos);
  // The first file row is idx 1: the directory counts.
  EXPECT_NE(h.find("value=\"d/it&#39;s &lt;b&gt;.txt\" data-idx=\"1\""), std::string::npos);
  // The same path needs another escape inside the script string. The browser turns entities back
  // into characters before it runs the handler, so an entity for the quote would end the string
  // early.
  EXPECT_NE(h.find("onclick=\"previewFile(1, 'd/it\\x27s \\x3cb\\x3e.txt')\""), std::string::npos);
  EXPECT_NE(h.find("<td>1024 B</td><td>binary</td>"), std::string::npos);
  EXPECT_NE(h.find("<td>1024.0 KB</td><td>text</td>"), std::string::npos);
  // The total is 2 + 1024 + 1048576 = 1049602 bytes, which rounds to 1.00 MiB. The folder is
  // included in both counts.
  EXPECT_NE(h.find("4 files · 1.00 MiB total · 4 entries"), std::string::npos);
  EXPECT_NE(h.find("const SESSION = '" + sid + "';"), std::string::npos);

  // A well-formed id without a session file gives the same text for unknown and expired sessions.
  EXPECT_EQ(server_->get("/browse-archive/0123456789abcdef").body, "Archive session not found or expired");
  EXPECT_EQ(server_->get("/browse-archive/0123456789abcdef").status, 404);

  // The unit changes only above a limit, not at it: 1024 stays in bytes, while 1025 / 1024 rounds
  // to 1.0 KB. The same holds for 1048576 and the step to MB.
  struct Size {
    std::uint64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"}, {1024, "1024 B"}, {1025, "1.0 KB"}, {1'048'576, "1024.0 KB"}, {1'048'577, "1.0 MB"}};
  for (const auto& s : sizes) EXPECT_EQ(page_size_text(s.n), s.text);
}

TEST_F(ArchiveRoutes, PreviewAndPattern) {
  auto r = upload({{"file", "p.zip", fx::zip({{"src/", ""}, {"src/main.rs", "fn main() {}"}, {"logo.bin", std::string(8, '\x01')}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sid = qy::json::parse(r.body)->at("session_id");
  // The folder takes index 0, so the files are 1 and 2 and index 3 is the first out of range. Text
  // that is no number gets the same answer as a number too large. A binary file answers 200 with
  // empty content and its real size.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/archive-preview/" + sid + "/1", 200, R"({"content":"fn main() {}","is_text":true,"path":"src/main.rs","size":12})"},
      {"/archive-preview/" + sid + "/2", 200, R"({"content":"","is_text":false,"path":"logo.bin","size":8})"},
      {"/archive-preview/" + sid + "/3", 404, R"({"error":"Index out of range"})"},
      {"/archive-preview/" + sid + "/x", 404, R"({"error":"Index out of range"})"},
      {"/archive-preview/ffffffffffffffff/0", 404, R"({"error":"Session expired"})"},
  };
  for (const auto& c : cases) {
    auto got = server_->get(c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
  auto p = post_json("/archive-pattern/" + sid, R"({"pattern":" *.rs ","other":"x"})");
  EXPECT_EQ(p.status, 200);
  // The pattern comes back trimmed and the unknown field is ignored. The total is 2 because
  // folders are not counted.
  EXPECT_EQ(p.body, R"({"count":1,"matches":["src/main.rs"],"pattern":"*.rs","total":2})");
  // The session does not exist either, so this answer shows that the pattern is checked before the
  // session is looked up.
  EXPECT_EQ(post_json("/archive-pattern/nosuch", R"({"pattern":"  "})").body, R"({"error":"no pattern given"})");
  EXPECT_EQ(post_json("/archive-pattern/nosuch", R"({})").status, 400);
  auto gone = post_json("/archive-pattern/ffffffffffffffff", R"({"pattern":"a"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"Session expired"})");
  EXPECT_EQ(post_json("/archive-pattern/" + sid, R"({"pattern":1})").status, 400);
}

TEST_F(ArchiveRoutes, SessionIdsNeverLeaveTheSessionFolder) {
  // A readable record outside the folder, reachable by "..": never served.
  archive::ArchiveResult rec{"f.zip", "t", "d", {}, 0, 0};
  // The record is valid, so a 404 below cannot be explained by a file that fails to parse.
  ASSERT_TRUE(qy::fs::write_atomic(spool() + "/outside.json", archive::write_archive_result(rec, true)));
  ASSERT_TRUE(qy::fs::make_dirs(spool() + "/archive_sessions"));
  // The escape %2F becomes a slash only after the route has matched, so the id itself holds the
  // path. The other two ids contain a NUL byte, and capital hex digits at the right length.
  for (const std::string id : {"..%2Foutside", "..%2F..%2Fspool%2Foutside", "abc%00", "ABCDEF0123456789"}) {
    EXPECT_EQ(server_->get("/browse-archive/" + id).status, 404) << id;
    EXPECT_EQ(server_->get("/archive-preview/" + id + "/0").body, R"({"error":"Session expired"})") << id;
  }
  EXPECT_FALSE(handlers::get_archive_session("../outside"));
  // Sixteen characters, the right length, so it is the slash that has to be refused.
  EXPECT_FALSE(archive_store::valid_session_id("0123456789abcde/"));
}

TEST_F(ArchiveRoutes, SessionFilesAtStartUpAndFoundLate) {
  const std::string dir = spool() + "/archive_sessions";
  ASSERT_TRUE(qy::fs::make_dirs(dir));
  // One record is reused for several files, so they differ only in name or in being broken.
  archive::ArchiveResult rec{"late.zip", "late", "d", {{"a.txt", 1, false, "a"}}, 1, 1};
  const std::string text = archive::write_archive_result(rec, true);
  ASSERT_TRUE(qy::fs::write_atomic(dir + "/aaaaaaaaaaaaaaaa.JSON", text));
  ASSERT_TRUE(qy::fs::write_atomic(dir + "/bbbbbbbbbbbbbbbb.json", "{broken"));
  ASSERT_TRUE(qy::fs::write_atomic(dir + "/not-a-session-id.json", text));
  ASSERT_TRUE(qy::fs::write_atomic(dir + "/cccccccccccccccc.json", text));
  auto all = archive_store::load_all_sessions(spool());
  // Of the four files only the last loads: the extension must be in small letters, the content
  // must parse and the name must be a session id. A broken file does not keep the others from
  // loading.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, "cccccccccccccccc");

  // Copied in while running: found; sessions live in their files, so it
  // goes with its file, and a changed file is read again.
  ASSERT_TRUE(qy::fs::write_atomic(dir + "/dddddddddddddddd.json", text));
  EXPECT_EQ(server_->get("/archive-preview/dddddddddddddddd/0").body,
            R"({"content":"a","is_text":true,"path":"a.txt","size":1})");
  archive::ArchiveResult other = rec;
  // Only the content changes, so the answer below still gives size 1: that number comes from the
  // record and is not counted from the text.
  other.entries[0].content = "b\"";
  ASSERT_TRUE(qy::fs::write_atomic(dir + "/dddddddddddddddd.json", archive::write_archive_result(other, true)));
  EXPECT_EQ(server_->get("/archive-preview/dddddddddddddddd/0").body,
            R"({"content":"b\"","is_text":true,"path":"a.txt","size":1})");
  std::filesystem::remove(dir + "/dddddddddddddddd.json");
  EXPECT_EQ(server_->get("/archive-preview/dddddddddddddddd/0").body, R"({"error":"Session expired"})");
  // The failed request must also have dropped the cached outline, or it would outlive its file.
  EXPECT_FALSE(archive_store::outline_cache().get("dddddddddddddddd"));

  // A save replaces the file; a save that cannot write caches nothing.
  archive::ArchiveResult changed = rec;
  changed.title = "changed";
  ASSERT_TRUE(archive_store::save_session(spool(), "cccccccccccccccc", changed));
  EXPECT_EQ(*qy::fs::read_file(dir + "/cccccccccccccccc.json"), archive::write_archive_result(changed, true));
  qy::testing::TempDir blocked;
  // A plain file in the place of the folder makes the folder impossible to create, so the save has
  // to fail.
  ASSERT_TRUE(qy::fs::write_atomic(blocked.path() / "archive_sessions", "a file, not a folder"));
  EXPECT_FALSE(archive_store::save_session(blocked.path().string(), "eeeeeeeeeeeeeeee", changed));
  EXPECT_FALSE(archive_store::outline_cache().get("eeeeeeeeeeeeeeee"));
}

// A refused entry takes no slot, so a single leave() is enough to admit the next caller.
TEST_F(ArchiveRoutes, ExtractionGateAdmitsUpToItsSlots) {
  ExtractionGate gate(1);
  EXPECT_TRUE(gate.try_enter());
  EXPECT_FALSE(gate.try_enter());
  gate.leave();
  EXPECT_TRUE(gate.try_enter());
}

}  // namespace
}  // namespace quillory::archives

namespace quillory::archives {
namespace {

TEST_F(ArchiveRoutes, UploadsBeyondTheExtractionSlotsAnswer503) {
  // This gate is shared by the whole process, so the slots taken here are the ones the upload
  // route needs.
  auto& gate = extraction_gate();
  unsigned held = 0;
  while (gate.try_enter()) ++held;
  auto r = upload({{"file", "x.zip", fx::zip({{"a", "1"}})}});
  // Gives back exactly the slots that were taken. Any slot kept would be missing for the upload
  // below and for later tests.
  for (; held > 0; --held) gate.leave();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(qy::testing::header_of(r, "Retry-After"), "1");
  EXPECT_EQ(r.body, R"({"error":"too many archive extractions at once: try again shortly"})");
  EXPECT_EQ(upload({{"file", "x.zip", fx::zip({{"a", "1"}})}}).status, 200);
}

TEST_F(ArchiveRoutes, UploadsPastTheSessionBudgetAnswer413AndStoreNothing) {
  // Bounds and budget counts outlive the fixture, so they are saved or cleared here and put back
  // at the end.
  const core::Bounds saved = core::bounds();
  // Starts from zero, so that sessions charged to the account by earlier tests do not use up the
  // small budget.
  archive_store::budgets().reset({});
  // Each number gives another file name and entry name of equal length, so the session files come
  // out about the same size.
  auto one = [&](int i) {
    return upload({{"file", "x" + std::to_string(i) + ".zip", fx::zip({{"a" + std::to_string(i) + ".txt", "some text"}})}});
  };
  auto first = one(1);
  ASSERT_EQ(first.status, 200);
  const std::string sid = qy::json::parse(first.body)->at("session_id");
  const auto size = std::filesystem::file_size(spool() + "/archive_sessions/" + sid + ".json");
  // Room for two such sessions, not three.
  core::Bounds small = saved;
  // Two and a half sessions: with 400 bytes each the limit is 1000, so two use 800 and a third
  // would need 1200.
  small.session_budget = 2 * size + size / 2;
  core::set_bounds(small);
  EXPECT_EQ(one(2).status, 200);
  auto listed_before = qy::fs::list_dir(spool());
  // Taken after the second upload, so that any trace of the refused third one shows as a
  // difference.
  const std::string index_before = qy::fs::read_file(spool() + "/index.jsonl").value_or("");
  auto refused = one(3);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "{\"error\":\"archive session budget of " + std::to_string(small.session_budget) + " bytes used up\"}");
  auto listed_after = qy::fs::list_dir(spool());
  ASSERT_TRUE(listed_before && listed_after);
  EXPECT_EQ(listed_after->size(), listed_before->size());
  EXPECT_EQ(qy::fs::read_file(spool() + "/index.jsonl").value_or(""), index_before);
  EXPECT_EQ(qy::fs::list_dir(spool() + "/archive_sessions")->size(), 4u);  // two sessions, two owner files
  // Once full, the next is refused before it is read.
  EXPECT_EQ(one(4).status, 413);
  // Later uploads in this process would be refused under the small budget.
  core::set_bounds(saved);
  archive_store::budgets().reset({});
}

TEST_F(ArchiveRoutes, PreviewsStreamTheEscapedTextAndBeyondTheirSlotsAnswer503) {
  // 9 MiB of text that needs escapes, read from the session file as sent.
  std::string text;
  // Built side by side with the text, so the expected answer does not depend on the escaping code
  // under test. Each piece has 15 bytes, and its control character takes the six-character form.
  std::string escaped;
  for (int i = 0; i < 600'000; ++i) {
    text += "q\"b\\\n\tabcdefgh\x01";
    escaped += "q\\\"b\\\\\\n\\tabcdefgh\\u0001";
  }
  // A letter outside ASCII goes out as its UTF-8 bytes, without an escape.
  text += "é";
  escaped += "é";
  auto r = upload({{"file", "big.zip", fx::zip({{"notes.txt", text}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sid = qy::json::parse(r.body)->at("session_id");
  auto got = server_->get("/archive-preview/" + sid + "/0");
  EXPECT_EQ(got.status, 200);
  // The size is that of the unescaped text: 600000 times 15 plus the 2 bytes of é, or 9000002.
  EXPECT_EQ(got.body, "{\"content\":\"" + escaped + "\",\"is_text\":true,\"path\":\"notes.txt\",\"size\":" +
                          std::to_string(text.size()) + "}");

  auto& gate = preview_gate();
  unsigned held = 0;
  while (gate.try_enter()) ++held;
  // A gate with no slots at all would answer 503 without proving that the limit was reached.
  EXPECT_GE(held, 1u);
  auto busy = server_->get("/archive-preview/" + sid + "/0");
  for (; held > 0; --held) gate.leave();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(qy::testing::header_of(busy, "Retry-After"), "1");
  EXPECT_EQ(busy.body, R"({"error":"too many archive previews at once: try again shortly"})");
  // The same preview succeeds again once the slots are free, so the refusal left nothing behind.
  EXPECT_EQ(server_->get("/archive-preview/" + sid + "/0").status, 200);
}

}  // namespace
}  // namespace quillory::archives
