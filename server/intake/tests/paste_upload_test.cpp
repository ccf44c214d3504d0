/*
 * Sends uploads to a running server and checks that the stored bytes, the JSON answer and the
 * index line agree with each other. A body arrives as a multipart form, as JSON or as raw bytes,
 * and each way leads to a file in the spool named from the time, a slug, a token of the content's
 * CID and an extension. Further tests cover refusals, name collisions, deep JSON and the shared
 * work budget. Bounds and the account hook are process-wide, so the tests that set them put the
 * defaults back.
 */
#include <sys/resource.h>

#include <regex>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/http/tests/wire.hpp"
#include "server/core/tests/whole_budget.hpp"
#include "server/core/bounds.hpp"
#include "server/core/paste_work.hpp"

#include "lib/text/text.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/upload.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/intake/tests/paste_fixture.hpp"

namespace up = quillory::upload_handler;
using namespace paste_test;

namespace {

// Computes the CID a stored upload must have from its raw bytes alone, independent of its name or
// title. The span only views the caller's bytes, which have to live until the call returns.
std::string cid_of(std::string_view bytes) {
  return quillory::ipfs::paste_cid(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Uploads are sent as the signed-in agent unless a test says otherwise.
class PasteUpload : public PasteLive {
 protected:
  qy::http::ClientResponse send(const std::string& method, const std::string& path, std::string body = "",
                                HeaderPairs headers = {}) {
    // This hides the fixture's own send, so a test that wants to post without an agent has to name
    // PasteLive::send.
    return PasteLive::send(method, path, std::move(body), as_agent(std::move(headers)));
  }
};

TEST_F(PasteUpload, WritesNeedAnAgent) {
  // Anonymous: 401 before any body byte is read, nothing stored.
  const std::string big(1 << 20, 'x');
  // A made-up token and a forged cookie must be answered exactly like no credentials at all. The
  // first case has a body of 1 MiB, so the refusal is also tried with more than a few bytes to
  // come.
  struct Case {
    std::string path;
    HeaderPairs headers;
    std::string body;
  } cases[] = {
      {"/upload", {}, big},
      {"/upload", kJson, R"({"content":"hello","title":"notes.md"})"},
      {"/api/report-bug", kJson, R"({"title":"Crash"})"},
      {"/upload", {{"Authorization", "Bearer not-a-token"}}, "bytes"},
      {"/upload", {{"Cookie", "jolv_session=forged"}}, "bytes"},
  };
  for (const auto& c : cases) {
    auto r = PasteLive::send("POST", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, 401) << c.path << ": " << r.body;
    EXPECT_EQ(body_json(r)["error"], "login required to post") << c.path;
  }
  // Checked before the posts below, which do store something.
  EXPECT_TRUE(spool_names().empty());
  EXPECT_TRUE(index().empty());
  // The session cookie the server's own pages send is enough.
  EXPECT_EQ(send("POST", "/upload", "bytes").status, 200);
  EXPECT_EQ(PasteLive::send("POST", "/api/report-bug", "{}", as_agent(kJson)).status, 200);
}

TEST_F(PasteUpload, StoredByteForByteAndIndexed) {
  const HeaderPairs mp = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  // Fills 4,096 bytes with a pattern. Because 131 is odd, its low byte runs through all 256
  // values, so zero bytes and line breaks are among them and any text handling on the way would
  // show.
  std::string gz = "\x1f\x8b\x08";
  for (int i = 0; gz.size() < 4096; ++i) gz += static_cast<char>((i * 131 + 7) & 0xFF);

  struct Case {
    const char* what;
    HeaderPairs headers;
    std::string body;
    std::string bytes;  // what is stored
    std::string slug, ext, title, mime;
    std::string description;  // "" to skip
  };
  // A title names the paste, but the extension still comes from the file name and keeps its case,
  // as in "My Doc" with "a.PDF". Without a title the name itself is used. A form of which nothing
  // is recognised is kept whole as bytes. An empty file gives way to the content field, and of two
  // file parts the last one counts.
  const Case cases[] = {
      {"form with file, title and description", mp,
       multipart_body({{"file", "%PDF-1.4 x", "a.PDF"}, {"title", " My Doc "}, {"description", "desc"}}),
       "%PDF-1.4 x", "my_doc", "PDF", "My Doc", "application/pdf", "desc"},
      {"gzip bytes without a title", mp, multipart_body({{"file", gz, "x.tar.gz"}}), gz, "x", "gz", "x",
       "application/gzip", "Uploaded file: x.tar.gz (4096 bytes, application/gzip)"},
      {"capitals are no form", {{"Content-Type", "MULTIPART/FORM-DATA; boundary=XyZ"}},
       multipart_body({{"file", "x", "a.txt"}}), multipart_body({{"file", "x", "a.txt"}}), "upload_bin", "bin",
       "upload.bin", "application/octet-stream", ""},
      {"JSON content under its title", kJson, R"({"content":"hello","title":"notes.md"})", "hello", "notes_md", "md",
       "notes.md", "text/markdown", "hello"},
      {"raw bytes", {}, "abcde", "abcde", "upload_bin", "bin", "upload.bin", "application/octet-stream",
       "Uploaded file: upload.bin (5 bytes, application/octet-stream)"},
      {"empty file name", mp, multipart_body({{"file", "zz", ""}}), "zz", "", "", "", "application/octet-stream", ""},
      {"zero-byte file gives way to content", mp, multipart_body({{"file", "", "a.bin"}, {"content", " text "}}),
       " text ", "content_txt", "txt", "content.txt", "text/plain", " text "},
      {"mht is html", mp, multipart_body({{"file", "<title>Saved</title>", "page.MHT"}}), "<title>Saved</title>", "page_mht",
       "MHT", "page.MHT", "text/html", "Saved"},
      {"a slash in the title-made name", kJson, R"({"content":"c1","title":"a.b/c"})", "c1", "a_b_c", "bin", "a.b/c",
       "application/octet-stream", ""},
      {"a NUL byte in the extension", mp, multipart_body({{"file", "nul", std::string("n.t\0x", 5)}}), "nul", "n_t_x",
       "bin", std::string("n.t\0x", 5), "application/octet-stream", ""},
      {"the second file part", mp, multipart_body({{"file", "one", "1.txt"}, {"file", "two", "2.txt"}}), "two", "2_txt",
       "txt", "2.txt", "text/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send("POST", "/upload", c.body, c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    auto a = body_json(r);
    // The CID is worked out from the bytes the case expects, so a body altered on the way fails
    // here as well as in the file comparison.
    const std::string cid = cid_of(c.bytes);
    const std::string token = quillory::ipfs::cid_token(cid).value();
    const std::string filename = a["filename"];
    // An empty slug and extension still keep their separators: the empty file name gives a stamp,
    // two underscores, the token and a final dot.
    std::string want = R"(\d{8}_\d{6}_)" + c.slug + "_" + token + "\\." + c.ext;
    EXPECT_TRUE(std::regex_match(filename, std::regex(want))) << filename << " vs " << want;
    EXPECT_EQ(read(spool() + "/" + filename), c.bytes);
    // The id is the file name up to its last dot, and the link is built on the id, not on the file
    // name.
    const std::string id = filename.substr(0, filename.rfind('.'));
    EXPECT_EQ(a["id"], id);
    EXPECT_EQ(a["url"], "/paste/" + id);
    EXPECT_EQ(a["cid"], cid);
    EXPECT_EQ(a["ipfs_cid"], cid);
    EXPECT_EQ(a["witness"], quillory::handlers::sha256_hex(c.bytes));
    EXPECT_EQ(a["size"], c.bytes.size());
    EXPECT_EQ(a["title"], c.title);
    EXPECT_EQ(a["mime"], c.mime);
    // The braces matter: EXPECT_EQ expands to an if with an else of its own.
    if (!c.description.empty()) {
      EXPECT_EQ(a["description"], c.description);
    }
    std::vector<std::string> keys;
    // The JSON object lists its keys in sorted order, so comparing the whole list also catches a
    // key that was added or dropped.
    for (auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cid", "description", "filename", "id", "ipfs_cid", "mime", "size",
                                               "title", "url", "witness"}));
    auto rec = index().back();
    EXPECT_EQ(rec.id, id);
    EXPECT_EQ(rec.title, c.title);
    EXPECT_EQ(rec.description, a["description"].get<std::string>());
    // The extension is the second keyword as it was written, capitals included, and is empty when
    // the name was.
    EXPECT_EQ(rec.keywords, (std::vector<std::string>{"upload", c.ext}));
    EXPECT_EQ(rec.size, c.bytes.size());
    EXPECT_EQ(rec.ipfs_cid, cid);
  }
  // One index line per case: none was written twice and none was lost.
  EXPECT_EQ(index().size(), std::size(cases));
}

// A title or file name without a "." is all extension: a long one is cut,
// at a character boundary, so the stored name keeps to 240 bytes.
TEST_F(PasteUpload, LongNamesKeepToTheFileNameBound) {
  const HeaderPairs mp = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  std::string e200;
  // The letter takes two bytes, so this title has 400 bytes, and a cut at an arbitrary byte could
  // split one.
  for (int i = 0; i < 200; ++i) e200 += "\u00e9";
  struct Case {
    const char* what;
    HeaderPairs headers;
    std::string body, bytes, ext_start;
  } cases[] = {
      {"a 300-byte title", kJson, R"({"content":"long title","title":")" + std::string(300, 't') + R"("})",
       "long title", "ttt"},
      {"200 times e-acute", kJson, R"({"content":"accents","title":")" + e200 + R"("})", "accents",
       "\xc3\xa9"},
      {"a 300-byte file name", mp, multipart_body({{"file", "named", std::string(300, 'f')}}), "named", "fff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send("POST", "/upload", c.body, c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string filename = body_json(r)["filename"];
    // The upper bound covers the whole file name, with the stamp, slug, token and dot. The lower
    // bound makes sure that the name is cut no shorter than the limit calls for.
    EXPECT_LE(filename.size(), 240u);
    EXPECT_GT(filename.size(), 200u);
    EXPECT_TRUE(qy::text::is_valid_utf8(filename));
    const std::string ext = filename.substr(filename.rfind('.') + 1);
    EXPECT_TRUE(ext.starts_with(c.ext_start)) << ext;
    EXPECT_EQ(read(spool() + "/" + filename), c.bytes);
    // The index must hold the extension as it was cut, not the original, or the keyword would not
    // match the stored name.
    EXPECT_EQ(index().back().keywords, (std::vector<std::string>{"upload", ext}));
  }
}

TEST_F(PasteUpload, Refusals) {
  struct Case {
    HeaderPairs headers;
    std::string body;
    std::string error;
  };
  // The last entries show what counts as nothing to store: JSON that parses but has no content
  // string, and an empty body. Bytes that do not parse as JSON are a different matter and are kept
  // as they are.
  const Case cases[] = {
      {{{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}}, multipart_body({{"file", "x", "a"}}),
       "no file or content"},
      {{{"Content-Type", "multipart/form-data"}}, multipart_body({{"file", "x", "a"}}),
       "missing boundary in multipart Content-Type"},
      {kJson, R"({"title":"only"})", "no file or content"},
      {kJson, "[1,2]", "no file or content"},
      {kJson, "5", "no file or content"},
      {{}, "", "no file or content"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/upload", c.body, c.headers);
    EXPECT_EQ(r.status, 400) << c.body;
    // The whole body is compared, so the error object may not carry any other field.
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
  }
  EXPECT_TRUE(spool_names().empty());

  // The spool directory is missing here. The request itself is fine, so the answer is 500 and not
  // 400.
  env.set("UUCP_SPOOL", spool() + "/missing");
  auto unwritable = send("POST", "/upload", "bytes");
  EXPECT_EQ(unwritable.status, 500);
  EXPECT_TRUE(body_json(unwritable)["error"].get<std::string>().starts_with("write failed: ")) << unwritable.body;
}

TEST_F(PasteUpload, NameCollisionNeverOverwritesOtherBytes) {
  env.set("BASE_PATH", "/base");
  // Hold the names the upload can get in the next seconds with other bytes.
  const std::string bytes = "fresh bytes";
  // The token depends on the bytes to be uploaded, so the names can be worked out before the
  // upload is sent.
  const std::string token = quillory::ipfs::cid_token(cid_of(bytes)).value();
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> held;
  // The stamp has a resolution of one second, and the server takes it when the request arrives.
  // Three names in a row cover an upload that runs into the next second or the one after it.
  for (auto t : {now, now + std::chrono::seconds(1), now + std::chrono::seconds(2)}) {
    held.push_back(spool() + "/" + qy::text::utc_stamp(t) + "_upload_bin_" + token + ".bin");
    ASSERT_TRUE(qy::fs::append_line(held.back(), "older paste"));
  }
  auto r = send("POST", "/upload", bytes);
  // A name taken by other bytes is an error. The older paste stays as it was, and no index line
  // may point at it as if it were the new one.
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(body_json(r)["error"].get<std::string>().starts_with("write failed: ")) << r.body;
  for (const auto& p : held) EXPECT_EQ(read(p), "older paste\n");
  EXPECT_TRUE(index().empty());

  // The same bytes under the same name are accepted; the link has no base.
  auto first = send("POST", "/upload", "same");
  auto second = send("POST", "/upload", "same");
  ASSERT_EQ(first.status, 200);
  // The id begins with the year, hence the 2. BASE_PATH is set at the top of this test, yet the
  // upload's link does not carry it.
  EXPECT_TRUE(body_json(first)["url"].get<std::string>().starts_with("/paste/2"));
  EXPECT_EQ(second.status, 200);
}

TEST_F(PasteUpload, JsonBodiesOfEveryShape) {
  // Two MiB of opening brackets: a reader that calls itself once per level would run out of stack
  // here.
  const std::string deep_array(2 << 20, '[');
  std::string deep_object;
  while (deep_object.size() < (1u << 20)) deep_object += "{\"a\":";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string stored;  // the bytes kept, or the error
  };
  // The content type says JSON in every case. A body that does not parse falls back to being
  // stored as raw bytes, while one that parses without a content string is refused with 400. Of
  // two content members the last wins, as "two" shows, and members of any depth beside it are
  // skipped.
  const Case cases[] = {
      {"2 MiB of [ is no JSON: kept as bytes", deep_array, 200, deep_array},
      {"1 MiB of {\"a\": is no JSON: kept as bytes", deep_object, 200, deep_object},
      {"the last content wins", R"({"content":"one","content":"two","x":[[[{}]]]})", 200, "two"},
      {"content beside deep members", R"({"a":[[[[[[1]]]]]],"content":"deep","b":{"c":{"d":null}}})", 200, "deep"},
      {"bytes that are not UTF-8 read as U+FFFD", "{\"content\":\"caf\xff\"}", 200, "caf\xef\xbf\xbd"},
      {"content that is no string", R"({"content":5,"title":"t"})", 400, "no file or content"},
      {"trailing bytes make it no JSON", R"({"content":"x"} tail)", 200, R"({"content":"x"} tail)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send("POST", "/upload", c.body, kJson);
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
    auto a = body_json(r);
    // For a refused body the stored field holds the expected error, and there is no file to
    // compare.
    if (c.status != 200) {
      EXPECT_EQ(a["error"], c.stored);
      continue;
    }
    EXPECT_EQ(read(spool() + "/" + a["filename"].get<std::string>()), c.stored);
  }
}

TEST_F(PasteUpload, DeepBodyCostsNoMoreThanItsSize) {
  // A generic-value parse of 4 MiB of "[" builds four million nested
  // arrays (gigabytes); the pull reader keeps one byte per level.
  struct rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = send("POST", "/upload", std::string(4 << 20, '['), kJson);
  EXPECT_EQ(r.status, 200);
  // ru_maxrss is a peak that never falls, so the difference shows only growth caused by this
  // request beyond what the process had used before.
  struct rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // On Linux the figure is in KiB. The bound is four times the 4 MiB body plus 64 MiB, 81,920 KiB
  // in all, far below what a tree of nested arrays would take.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 4 * 4 * 1024 + 64 * 1024) << "KiB of peak growth";
}

// Uploads hold a fixed window of the work budget, not a share that grows
// with the body: eight at once, each larger than the whole budget, are all
// stored byte for byte.
TEST_F(PasteUpload, UploadsLargerThanTheBudgetAreAllStored) {
  quillory::core::Bounds b;
  // A budget of 4 MiB is smaller than any single body below, so an upload that asked for room for
  // its whole body could never be admitted.
  b.paste_work = 4u << 20;
  quillory::core::set_bounds(b);
  // The new bound only counts if it is in place when the budget is sized. With a larger budget the
  // test would pass without testing anything, so it stops here instead.
  ASSERT_EQ(quillory::core::paste_work_budget().capacity(), 4u << 20) << "the budget was sized before this test";
  // Charges each request to the agent it is signed in as. The hook captures the fixture and so has
  // to be cleared before the fixture goes away.
  quillory::core::set_work_account_hook(
      [this](const qy::http::Request& req) { return quillory::handlers::current_agent(req, *sessions); });
  const HeaderPairs mp = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  struct Upload {
    std::string bytes, name;
    HeaderPairs headers;
    std::string body;
    qy::http::ClientResponse answer;
  };
  // The vector gets its full size here and is not changed later, because the threads below hold
  // references to its elements.
  std::vector<Upload> uploads(8);
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    auto& u = uploads[i];
    // 5 MiB: texts (described from their first window) and binary bytes,
    // as a form's file and as a raw body.
    u.bytes.resize((5u << 20) + i);
    for (std::size_t k = 0; k < u.bytes.size(); ++k)
      u.bytes[k] = i % 2 ? static_cast<char>((k * 131 + i) & 0xFF) : static_cast<char>('a' + (k + i) % 26);
    // Puts the first line break right after 100 letters, so the first line is exactly as long as a
    // description may be.
    if (i % 2 == 0) u.bytes[100] = '\n';
    u.name = i % 2 ? "b" + std::to_string(i) + ".bin" : "t" + std::to_string(i) + ".txt";
    // The first six go as forms and the last two as raw bodies. A raw body has no name of its own,
    // so the server's default is expected; this also leaves the seventh, though it is text, out of
    // the description check.
    if (i < 6) {
      u.headers = mp;
      u.body = multipart_body({{"file", u.bytes, u.name}});
    } else {
      u.name = "upload.bin";
      u.body = u.bytes;
    }
    // Eight agents: one agent's uploads take their turns within its part.
    u.headers.emplace_back("Cookie", "jolv_session=" + sessions->issue("agent" + std::to_string(i)));
  }
  std::vector<std::thread> senders;
  for (auto& u : uploads)
    senders.emplace_back([&] { u.answer = PasteLive::send("POST", "/upload", u.body, u.headers); });
  // Each thread writes only the answer of its own upload, and the answers are read after all
  // threads have been joined.
  for (auto& t : senders) t.join();
  // The hook and the bounds are reset before the first assertion that could leave the test early.
  quillory::core::set_work_account_hook({});
  quillory::core::set_bounds(quillory::core::Bounds{});
  for (const auto& u : uploads) {
    ASSERT_EQ(u.answer.status, 200) << u.name << ": " << u.answer.body;
    const json j = body_json(u.answer);
    EXPECT_EQ(j["size"], u.bytes.size()) << u.name;
    EXPECT_EQ(j["witness"], qy::crypto::sha256_hex(u.bytes)) << u.name;
    auto stored = qy::fs::read_file(home.spool() / j["filename"].get<std::string>());
    ASSERT_TRUE(stored) << u.name;
    // Compared as a plain truth value, since a failing EXPECT_EQ would print both 5 MiB strings.
    EXPECT_TRUE(*stored == u.bytes) << u.name;
    // The first line's first hundred characters.
    if (u.name.ends_with(".txt")) EXPECT_EQ(j["description"], u.bytes.substr(0, 100) + "...");
  }
  EXPECT_EQ(index().size(), 8u);
  // The budget must be back to zero: a window still held after an upload would shrink it for every
  // later one.
  EXPECT_EQ(quillory::core::paste_work_budget().in_flight(), 0u);
}

// A refused upload, at the head or after its body came, leaves no file and
// no index line in the spool.
TEST_F(PasteUpload, ARefusedUploadLeavesNothingInTheSpool) {
  const HeaderPairs mp = {{"Content-Type", "multipart/form-data; boundary=b"}};
  std::string many;
  // The loop runs from 0 to 1000 inclusive and so makes 1,001 parts, one more than the error text
  // allows.
  for (int i = 0; i <= 1000; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
  many += "--b--\r\n";
  // The long file name makes the part's head oversized while its content is a single byte, so the
  // refusal is about the head alone.
  const std::string long_head =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(20000, 'n') + "\"\r\n\r\nx\r\n--b--";
  struct Case {
    const char* what;
    HeaderPairs headers;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"too many parts", mp, many, 400, "multipart body has more than 1000 parts"},
      {"a head too large", mp, long_head, 400, "multipart part head too large"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/upload", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(body_json(r)["error"], c.error) << c.what;
  }
  // Declared past the limit: 413 at the head, before any byte, with the
  // route's body refusal (the raw limit is the upload's).
  auto over = wire::once(server->port(), "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                             cookie.front().second + "\r\nContent-Length: 268435457\r\n\r\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413) << over->body;
  EXPECT_EQ(over->body, "Payload reached size limit.");
  // No room in the work budget in time: 503, and the body spooled for it
  // goes with the request.
  quillory::core::Bounds b;
  // With a wait of zero seconds, a request that finds no room is refused at once instead of
  // holding up the test.
  b.paste_work_wait_seconds = 0;
  quillory::core::set_bounds(b);
  {
    auto& budget = quillory::core::paste_work_budget();
    auto held = quillory::core::testing::hold_whole(budget);
    // If a single byte were free, an upload might still get its window and the 503 would not be
    // certain.
    ASSERT_EQ(budget.in_flight(), budget.capacity());
    for (const auto& body : {multipart_body({{"file", std::string(3u << 20, 'q'), "q.txt"}}), std::string(1u << 20, 'r')}) {
      // The form's body begins with its boundary dashes, which tells it from the raw one and
      // selects the matching content type. Both ways in must give the same answer.
      auto r = send("POST", "/upload", body, body.starts_with("--") ? HeaderPairs{{"Content-Type", "multipart/form-data; boundary=XyZ"}} : HeaderPairs{});
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.header("retry-after").value_or(""), "2");
    }
  }
  // The held budget has been given back at the end of the block above, so later tests start with
  // the defaults and an empty budget.
  quillory::core::set_bounds(quillory::core::Bounds{});
  EXPECT_TRUE(spool_names().empty());
  EXPECT_TRUE(index().empty());
  std::size_t files = 0;
  // Counts the directory entries themselves, so a leftover temporary or half-written file is
  // noticed as well.
  for (const auto& e : std::filesystem::directory_iterator(home.spool())) files += e.path().filename() != "index.jsonl";
  EXPECT_LE(files, 1u);  // the index's lock at most
}

TEST(PasteUploadParts, MultipartSplitting) {
  // Text before the first boundary is skipped, and a part without a blank line is dropped without
  // ending the split. The closing boundary does end it, so the part after it is not returned.
  auto parts = up::multipart_parts("preamble\r\n--b\r\nA: 1\r\n\r\none\r\n--b\r\nno blank line\r\n--b\r\nB: 2\r\n\r\ntwo\r\n--b--\r\n--b\r\nX: y\r\n\r\nafter",
                                   "b");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].first, "A: 1");
  EXPECT_EQ((*parts)[0].second, "one");
  EXPECT_EQ((*parts)[1].first, "B: 2");
  EXPECT_EQ((*parts)[1].second, "two");
  // A body that breaks off without a closing boundary still yields its last part, up to the end of
  // the text.
  EXPECT_EQ(up::multipart_parts("--b\r\nH: v\r\n\r\nlast", "b")->at(0).second, "last");

  struct Ext {
    const char* name;
    const char* ext;
  };
  // A name without a dot is taken as the extension itself, which is why long titles need the cut
  // tested above. A slash in that result gives "bin" instead, and a name that ends in a dot has an
  // empty extension.
  for (auto e : {Ext{"a.tar.gz", "gz"}, Ext{"noext", "noext"}, Ext{"a/b", "bin"}, Ext{"x.", ""}})
    EXPECT_EQ(up::upload_extension(e.name), e.ext) << e.name;
  // The name's extension makes this text despite the generic type, and its capitals do not matter.
  // The image is described by name, size and type, and so is an empty text file, though without
  // the type.
  EXPECT_EQ(quillory::handlers::file_description("REPORT.JSON", "application/octet-stream", 4, "{}\n"), "{}...");
  EXPECT_EQ(quillory::handlers::file_description("a.png", "image/png", 10, "x"),
            "Uploaded file: a.png (10 bytes, image/png)");
  EXPECT_EQ(quillory::handlers::file_description("e.txt", "text/plain", 0, ""), "Uploaded file: e.txt (0 bytes)");
}

}  // namespace
