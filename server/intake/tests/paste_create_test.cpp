/*
 * Exercises paste creation at two levels: direct calls to hd::create_paste_as, and requests sent
 * through the fixture's loopback server, where identity, content type and body limits also apply.
 * A result is checked in up to three places: the JSON answer, the text file in the spool and the
 * line in the index. The create() helper gathers those three into one Stored value, so a test can
 * compare them. Several tests post the same bytes twice, since a repeat is answered from the
 * stored paste and writes nothing. Tests that change the environment do so before the call meant
 * to see the change.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/paste_block.hpp"
#include "server/model/redact.hpp"
#include "server/modes/sheaf.hpp"
#include "server/intake/tests/paste_fixture.hpp"

namespace hd = quillory::handlers;
using quillory::model::Paste;
using namespace paste_test;
using ojson = nlohmann::ordered_json;

namespace {

// A stored paste read back: the answer, the header fields and its index line.
struct Stored {
  json answer;
  std::map<std::string, std::string> header;
  std::string file;
  // Stays empty when no index line carries the answered id, so tests assert it before they look
  // inside.
  std::optional<quillory::model::PasteIndex> record;
};

// Calls the handler without HTTP, which lets a test choose the agent name and the spool folder and
// skips the login check of the routes.
class PasteCreate : public PasteLive {
 protected:
  Stored create(const Paste& p, const std::optional<std::string>& agent = std::nullopt) {
    auto r = hd::create_paste_as(p, spool(), agent);
    EXPECT_EQ(r.status, 200) << r.body;
    Stored s;
    // With exceptions turned off, a body that is not JSON becomes a discarded value. That value is
    // not an object, so the next check returns a Stored whose header, file and record are empty.
    s.answer = json::parse(r.body, nullptr, false);
    if (!s.answer.is_object() || !s.answer["uucp_path"].is_string()) return s;
    // A fresh paste answers uucp_path relative to the spool, so the folder is put in front of it
    // here. The index record holds the full path instead.
    s.file = read(spool() + "/" + s.answer["uucp_path"].get<std::string>());
    s.header = hd::read_paste_header_fields(s.file);
    for (auto& rec : index())
      if (rec.id == s.answer["id"]) s.record = rec;
    return s;
  }
  // Tests with a local variable named content hide this helper inside their scope, so calls there
  // have to be written PasteCreate::content.
  static Paste content(std::string c) {
    Paste p;
    p.content = std::move(c);
    return p;
  }
};

TEST_F(PasteCreate, StoresScrubbedPasteWithHeaderSheafAndIndexLine) {
  // Holds a token that scrub() rewrites and a URL. The ASSERT_NE below stops the test if scrubbing
  // leaves the text alone, because the later comparisons would then not tell scrubbed from raw
  // text.
  const std::string submitted = "Secret ghp_abcdefghijklmnopqrstuvwxyz here\nsee https://example.org\n";
  auto r = send("POST", "/paste",
                json({{"content", submitted}, {"reply_to", "r1"}, {"cid", "ignored"}}).dump(), as_agent(kJson));
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = body_json(r);
  // The expected CID, witness, tags, n-grams and size are all worked out from the scrubbed text,
  // so a value taken from the submitted text would fail its comparison.
  const std::string content = quillory::redact::scrub(submitted);
  ASSERT_NE(content, submitted);
  const std::string cid = quillory::ipfs::paste_cid(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  const std::string witness = hd::sha256_hex(content);
  const std::string id = a["id"];
  // The id is a date of 8 digits, a time of 6, a slug of the scrubbed text and a token of the CID.
  // The 8 hex digits in the slug come from the redaction mark, so they are matched by pattern and
  // not spelled out.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{8}_\d{6}_secret_redacted_[0-9a-f]{8}_here_see_https_example_)" +
                                              quillory::ipfs::cid_token(cid).value())))
      << id;
  const std::string path = spool() + "/" + id + ".txt";
  // Compared as bytes, so the order of the members counts; ordered_json keeps them as written
  // here, where plain json would sort them. The "cid" sent by the client has no effect on the
  // answer.
  EXPECT_EQ(r.body, ojson({{"id", id},
                          {"cid", cid},
                          {"ipfs_cid", cid},
                          {"witness", witness},
                          {"url", "/paste/" + id},
                          {"permalink", "/paste/" + id},
                          {"uucp_path", id + ".txt"},
                          {"reply_to", "r1"}})
                        .dump());
  // The title is the summary, since the derived keywords are not empty.
  const std::string summary = quillory::tagging::auto_describe(content);
  auto section = quillory::sheaf::Section::of(content);
  // Pins the whole file: header lines, a blank line, the content, a blank line and the RDFa
  // section. A new or moved header line has to be added here too.
  EXPECT_EQ(read(path), "--- " + id + " ---\nTitle: " + summary + "\nAuthor: ivy\nDescription: " + summary +
                            "\nKeywords: api, url\nCID: " + cid + "\nWitness: " + witness + "\nIPFS: " + cid +
                            "\nTARQUEL: " + quillory::tarquel::hex64(quillory::tarquel::nested_cid(content)) +
                            "\nReply-To: r1\n" + quillory::sheaf::sheaf_header(section) + "\n\n" + content +
                            "\n\n" + section.to_rdfa() + "\n");
  // The content ends in a newline, and the reader returns it trimmed, so the expected text is
  // trimmed as well.
  EXPECT_EQ(hd::read_paste_content(path), std::string(qy::text::trim(content)));

  auto lines = index();
  ASSERT_EQ(lines.size(), 1u);
  const auto& rec = lines[0];
  EXPECT_EQ(rec.id, id);
  EXPECT_EQ(rec.title, summary);
  EXPECT_EQ(rec.author, "ivy");
  EXPECT_EQ(rec.client, "");
  EXPECT_EQ(rec.user_agent, "");
  EXPECT_EQ(rec.description, summary);
  EXPECT_EQ(rec.keywords, (std::vector<std::string>{"api", "url"}));
  EXPECT_EQ(rec.cid, cid);
  EXPECT_EQ(rec.witness, witness);
  EXPECT_EQ(rec.filename, id + ".txt");
  EXPECT_EQ(rec.ngrams, quillory::tagging::extract_ngrams(content, 3, 10));
  EXPECT_EQ(rec.ipfs_cid, cid);
  EXPECT_EQ(rec.reply_to, "r1");
  // Counts the final newline that read_paste_content drops, so size can be larger than the text
  // read back.
  EXPECT_EQ(rec.size, content.size());
  EXPECT_EQ(rec.uucp_path, path);
  EXPECT_EQ(rec.root, std::nullopt);
  EXPECT_TRUE(quillory::ipfs::has_block(cid));

  // The same scrubbed content again, with other members: the stored paste
  // answers and nothing is written.
  auto names = spool_names();
  auto again = send("POST", "/paste", json({{"content", submitted}, {"title", "Other"}, {"reply_to", "r2"}}).dump(),
                    as_agent(kJson));
  ASSERT_EQ(again.status, 200);
  // A duplicate differs from a fresh answer in three members: ipfs_cid is null, permalink uses the
  // CID in place of the id, and uucp_path is empty. reply_to repeats the new request's r2,
  // although the stored paste keeps r1.
  EXPECT_EQ(again.body, ojson({{"id", id},
                              {"cid", cid},
                              {"ipfs_cid", nullptr},
                              {"witness", witness},
                              {"url", "/paste/" + id},
                              {"permalink", "/paste/" + cid},
                              {"uucp_path", ""},
                              {"reply_to", "r2"}})
                            .dump());
  EXPECT_EQ(spool_names(), names);
  EXPECT_EQ(index().size(), 1u);
}

TEST_F(PasteCreate, DuplicateFoundThroughAliasFile) {
  const std::string content = "aliased body";
  const std::string cid = quillory::ipfs::paste_cid(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  ASSERT_TRUE(qy::fs::append_line(home.spool() / "p1.md", "x"));
  // An alias is a spool file named after the CID with .cid added, and its text names a paste id.
  // This one points at p1, which exists just as p1.md.
  ASSERT_TRUE(qy::fs::append_line(home.spool() / (cid + ".cid"), "  p1 "));
  // Its target is a file of another kind, with no index line: no stored
  // paste of these bytes, so the post stores its own.
  auto r = hd::create_paste_as(PasteCreate::content(content), spool(), std::nullopt);
  const std::string id = body_json(r)["id"];
  // A new id together with a non-empty uucp_path shows that a file was written, since a duplicate
  // answers with an empty path.
  EXPECT_NE(id, "p1");
  EXPECT_NE(body_json(r)["uucp_path"], "");
  // An alias naming that stored paste answers it.
  std::filesystem::remove(home.spool() / (cid + ".cid"));
  // append_line adds to a file that exists, so the old alias is removed first; otherwise p1 would
  // still be its first line.
  ASSERT_TRUE(qy::fs::append_line(home.spool() / (cid + ".cid"), id));
  auto again = hd::create_paste_as(PasteCreate::content(content), spool(), std::nullopt);
  EXPECT_EQ(body_json(again)["id"], id);
  EXPECT_EQ(body_json(again)["permalink"], "/paste/" + cid);
  EXPECT_EQ(body_json(again)["uucp_path"], "");
}

TEST_F(PasteCreate, TitleDescriptionAndKeywordRules) {
  // 2 + 44 = 46 characters, the length of a version 0 CID.
  const std::string qm = "Qm" + std::string(44, 'z');
  struct Case {
    Paste paste;
    std::string title;         // file header (trimmed by the reader)
    std::string index_title;
    // Compared as a prefix, so the redaction row can stop at "key [redacted:" without spelling out
    // the rest of the mark. An empty value here matches any description.
    std::string description;
    std::vector<std::string> keywords;
  };
  // An argument left out leaves its member unset, which is not the same as giving a blank string
  // or an empty list; the rows depend on that difference.
  auto p = [](std::string c, std::optional<std::string> t = {}, std::optional<std::string> d = {},
              std::optional<std::vector<std::string>> k = {}) {
    Paste x;
    x.content = std::move(c);
    x.title = std::move(t);
    x.description = std::move(d);
    x.keywords = std::move(k);
    return x;
  };
  // Without a usable title, the file header takes the summary when tags were derived from the text
  // and "untitled" when none were, while the index takes the summary in both cases. Given keywords
  // don't change that: "more words" with a and b still reads untitled. A given list replaces the
  // derived tags even when empty, as for "rusty", and loses its repeats: b, a, b, a, c becomes b,
  // a, c.
  const Case cases[] = {
      {p("plain words", "   "), "untitled", "plain words", "plain words", {}},
      {p("x <title> Page </title>"), "Page", "Page", "x <title> Page </title>", {}},
      {p("rust notes\nline 2"), "rust notes line 2", "rust notes line 2", "rust notes line 2", {"rust"}},
      {p("rust again", "  Spaced  "), "Spaced", "  Spaced  ", "rust again", {"rust"}},
      {p("rusty", {}, "  ", std::vector<std::string>{}), "rusty", "rusty", "rusty", {}},
      {p("more words", {}, "key ghp_abcdefghijklmnopqrstuvwxyz", std::vector<std::string>{"a", "b"}), "untitled",
       "more words", "key [redacted:", {"a", "b"}},
      {p("see " + qm), "", "", "", {"cid-" + qm.substr(0, 16)}},
      {p(""), "untitled", "", "", {}},
      {p("other words", {}, {}, std::vector<std::string>{"b", "a", "b", "a", "c"}), "untitled", "other words",
       "other words", {"b", "a", "c"}},
  };
  for (const auto& c : cases) {
    auto s = create(c.paste);
    SCOPED_TRACE(c.paste.content.value_or(""));
    ASSERT_TRUE(s.record);
    // This row leaves title, index title and description blank in the table; the continue keeps
    // them from being compared. Dereferencing content is fine because p() sets it in each row.
    if (c.paste.content->starts_with("see Qm")) {
      // A CID in the text is linked first: title and description come from
      // the linked text.
      EXPECT_TRUE(s.header["Title"].starts_with("see <a href=\"/ipfs/" + qm + "\"")) << s.header["Title"];
      EXPECT_EQ(s.record->keywords, c.keywords);
      continue;
    }
    EXPECT_EQ(s.header["Title"], c.title);
    EXPECT_EQ(s.record->title, c.index_title);
    EXPECT_TRUE(s.record->description.value_or("").starts_with(c.description)) << *s.record->description;
    EXPECT_EQ(s.record->keywords, c.keywords);
  }
}

TEST_F(PasteCreate, RepeatedCidsGiveOneKeywordEachAndAtMost64) {
  // One CID written 300 times, then 80 others that differ in their first 16
  // characters: one keyword per distinct CID, in first-seen order, 64 in all.
  const std::string repeated = "Qm" + std::string(44, 'z');
  std::string text;
  for (int i = 0; i < 300; ++i) text += repeated + "\n";
  // A CID keyword is "cid-" plus the first 16 characters of the CID, here Qm and 14 z's.
  std::vector<std::string> expected = {"cid-Qmzzzzzzzzzzzzzz"};
  for (int i = 0; i < 80; ++i) {
    // Qm plus 14 zero-padded digits fills exactly the 16 characters that reach the keyword, so no
    // two of the 80 share one.
    std::string head = fmt::format("Qm{:014d}", i);
    text += head + std::string(32, 'y') + "\n";
    // The repeated CID takes one place, which leaves 63 for the others: i from 0 to 62 is expected
    // and 63 to 79 is cut off.
    if (expected.size() < 64) expected.push_back("cid-" + head);
  }
  auto s = create(content(text));
  ASSERT_TRUE(s.record);
  EXPECT_EQ(s.record->keywords, expected);
  // Each keyword is 4 + 16 = 20 characters and the separator is 2, so 64 keywords give 64 * 20 +
  // 63 * 2 = 1406.
  EXPECT_EQ(s.header["Keywords"].size(), expected.size() * 20 + (expected.size() - 1) * 2);
}

TEST_F(PasteCreate, BasePathPrefixesOnlyTheCidLinks) {
  // The trailing slash must not be doubled: the link below is expected to start with /pb/ipfs/.
  env.set("BASE_PATH", "/pb/");
  const std::string qm = "Qm" + std::string(44, 'q');
  auto s = create(PasteCreate::content("link " + qm));
  ASSERT_TRUE(s.record);
  EXPECT_TRUE(s.header["Title"].starts_with("link <a href=\"/pb/ipfs/" + qm + "\"")) << s.header["Title"];
  const std::string id = s.answer["id"];
  // url and permalink stay without the prefix, and so does the CID permalink of the duplicate
  // further down.
  EXPECT_EQ(s.answer["url"], "/paste/" + id);
  EXPECT_EQ(s.answer["permalink"], "/paste/" + id);
  // The stored body is the text as sent, never the linked form.
  EXPECT_EQ(hd::read_paste_content(spool() + "/" + s.answer["uucp_path"].get<std::string>()), "link " + qm);
  auto dup = hd::create_paste_as(PasteCreate::content("link " + qm), spool(), std::nullopt);
  EXPECT_EQ(body_json(dup)["permalink"], "/paste/" + s.answer["cid"].get<std::string>());
}

TEST_F(PasteCreate, AuthorFromAgentName) {
  struct Case {
    std::optional<std::string> agent;
    std::optional<std::string> author;
  };
  // Line breaks inside a name are removed, not replaced, so "a\r\nb" gives "ab" and the name stays
  // within its one header line. A name of blanks counts as no name.
  const Case cases[] = {{" ivy \r\n", "ivy"}, {"a\r\nb", "ab"}, {" \t ", std::nullopt}, {std::nullopt, std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    // The counter makes each text different; a repeat would be answered as a duplicate, with an
    // empty uucp_path and no new file to read.
    auto s = create(PasteCreate::content("author case " + std::to_string(n++)), c.agent);
    ASSERT_TRUE(s.record);
    // A missing author means no Author line at all in the file but an empty string in the index.
    // count() comes first because operator[] would insert an empty entry and hide the difference.
    EXPECT_EQ(s.header.count("Author") ? std::optional(s.header["Author"]) : std::nullopt, c.author);
    EXPECT_EQ(s.record->author, c.author.value_or(""));
  }
}

TEST_F(PasteCreate, BareQidGoesToTheEnrichment) {
  std::vector<std::string> seen;
  // The hook captures the local vector by reference, so it must be cleared before the test ends;
  // the call with nullptr below does that. It has no ASSERT before that point, which could return
  // early and leave the hook in place.
  hd::set_qid_enrichment([&](const std::string& qid, const std::string& in, const std::optional<std::string>& agent) {
    EXPECT_EQ(in, spool());
    EXPECT_EQ(agent, std::optional<std::string>("ivy"));
    seen.push_back(qid);
    return qy::http::Response::json(201, R"({"enriched":true})");
  });
  // The padding is gone when the hook gets the id, and the hook's own response, status 201, is
  // passed on as the answer.
  EXPECT_EQ(hd::create_paste_as(PasteCreate::content("  Q42 \n"), spool(), "ivy").status, 201);
  // Each of these misses the form in one way: no digits, a second word, a lower-case q, a letter
  // among the digits. They are stored as ordinary text.
  for (const char* ordinary : {"Q", "Q42 word", "q42", "Q4a"})
    EXPECT_EQ(hd::create_paste_as(PasteCreate::content(ordinary), spool(), "ivy").status, 200) << ordinary;
  EXPECT_EQ(seen, std::vector<std::string>{"Q42"});
  hd::set_qid_enrichment(nullptr);
  // With no hook set, a bare id is refused with 502 and does not fall back to being stored as
  // text.
  auto none = hd::create_paste_as(PasteCreate::content("Q7"), spool(), std::nullopt);
  EXPECT_EQ(none.status, 502);
  EXPECT_TRUE(body_json(none)["error"].get<std::string>().starts_with("wikidata: "));
}

TEST_F(PasteCreate, FailuresAnswer500AndLeaveNoPasteFile) {
  qy::log::Capture logs;
  // The bare text is for a failed index append. When the spool folder itself refuses a file, the
  // setting and the system's reason are added to it.
  const std::string failed = R"({"error":"failed to persist paste"})";
  // A folder that takes no file is the operator's to fix: the answer says which setting, and why.
  auto missing = hd::create_paste_as(PasteCreate::content("no spool"), spool() + "/missing", "ivy");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"x({"error":"failed to persist paste: the spool folder (UUCP_SPOOL) takes no new file: )x"
                          R"x(No such file or directory (os error 2)"})x");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call tries to use it as a folder.
  std::ofstream(home.spool() / "plain-file") << "x";
  auto under_file = hd::create_paste_as(PasteCreate::content("no spool"), spool() + "/plain-file/sub", "ivy");
  EXPECT_EQ(under_file.status, 500);
  EXPECT_EQ(under_file.body, R"x({"error":"failed to persist paste: the spool folder (UUCP_SPOOL) takes no new file: )x"
                             R"x(Not a directory (os error 20)"})x");
  // Removed because spool_names() would list it, and the last check needs that list to be empty.
  std::filesystem::remove(home.spool() / "plain-file");
  EXPECT_TRUE(logs.contains("[create_paste] failed to write paste " + spool() + "/missing/"));

  // A directory in the place of the index makes the append fail while the folder still takes new
  // files. spool_names() skips this name, so an empty list at the end means that no paste file was
  // left behind.
  std::filesystem::create_directory(home.spool() / "index.jsonl");
  auto no_index = hd::create_paste_as(PasteCreate::content("no index"), spool(), "ivy");
  EXPECT_EQ(no_index.status, 500);
  EXPECT_EQ(no_index.body, failed);
  EXPECT_TRUE(logs.contains("[create_paste] failed to append index " + spool() + "/index.jsonl"));
  EXPECT_TRUE(spool_names().empty());
}

TEST_F(PasteCreate, PoolOffAndNoBlockStoreStillStore) {
  qy::log::Capture logs;
  // Points the block store at a path this test does not create. The paste is still stored, with
  // ipfs_cid null in the answer and unset in the index.
  env.set("IPFS_PATH", (home.state() / "no-store").string());
  auto s = create(PasteCreate::content("pooled"));
  ASSERT_TRUE(s.record);
  EXPECT_EQ(s.answer["ipfs_cid"], nullptr);
  EXPECT_EQ(s.header["IPFS"], "");
  EXPECT_EQ(s.record->ipfs_cid, std::nullopt);
  // Copies to the pool are not made within the request, so the copier is drained before its log
  // lines are counted.
  quillory::paste_block::copier().drain();
  // Not copied is logged once a minute for the whole process, not per paste.
  int warnings = 0;
  for (const auto& l : logs.lines())
    warnings += l.find(": not copied to the block pool: PASTE_BLOCK_POOL=off") != std::string::npos;
  // Zero is allowed too: an earlier test in the same process may already have used up the warning
  // for this minute.
  EXPECT_LE(warnings, 1);
}

TEST_F(PasteCreate, AHangingBlockPoolNeverSlowsAPaste) {
  // A pool that accepts and never answers: each copy would wait its 5 s read.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port is left at 0, so the kernel picks a free one, and getsockname reads it back for the
  // pool address.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections up to the backlog without a call to accept(), so a client
  // connects and then waits for an answer that never comes.
  ASSERT_EQ(::listen(listener, 64), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  env.set("PASTE_BLOCK_POOL", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    auto s = create(PasteCreate::content("pooled paste " + std::to_string(i)));
    EXPECT_TRUE(s.record) << i;
  }
  // One copy waiting inside the request would take 5 s, so even a single blocked paste breaks the
  // 3 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ::close(listener);  // the waiting copy fails at once
}

TEST_F(PasteCreate, SubmissionRoutesOnTheWire) {
  struct Case {
    const char* path;
    std::string body;
    HeaderPairs headers;
    bool agent;
    int status;
    std::string answer = {};  // the whole body, when given
  };
  // The routes make this refusal: create_paste_as itself stores an empty content, as the p("") row
  // of the title test shows.
  const std::string no_content = R"({"error":"no content"})";
  // {"content":""} is 14 bytes, so the two long JSON bodies are 2097152 bytes, which is accepted,
  // and one more, which is not. For the form, "content=" is 8 bytes, which makes a refused body of
  // 16385. An unknown JSON member is ignored, a repeated one is refused, and the form refuses
  // keywords.
  const Case cases[] = {
      {"/paste", R"({"content":"anon"})", kJson, false, 401},
      {"/paste", "[1", kJson, false, 400},  // the body is read before identity
      {"/paste", R"({"content":"x","extra":1})", kJson, true, 200},
      {"/paste", R"({"content":"x","content":"y"})", kJson, true, 400},
      {"/paste", R"({"content":"y"})", {{"Content-Type", "text/plain"}}, true, 415},
      {"/paste", json({{"content", std::string(2097152 - 14, 'a')}}).dump(), kJson, true, 200},
      {"/paste", json({{"content", std::string(2097153 - 14, 'b')}}).dump(), kJson, true, 413},
      {"/paste-form", "content=form+body&title=Form", kForm, true, 200},
      {"/paste-form", "content=%FFab", kForm, true, 200},
      {"/paste-form", "content=x&keywords=a", kForm, true, 400},
      {"/paste-form", "content=" + std::string(16385 - 8, 'c'), kForm, true, 413},
      {"/paste-form", "content=anon", kForm, false, 401},
      // No content, on every road in: the same refusal, nothing stored.
      {"/paste", R"({"content":""})", kJson, true, 400, no_content},
      {"/paste", R"({})", kJson, true, 400, no_content},
      {"/paste", R"({"content":null,"title":"t"})", kJson, true, 400, no_content},
      {"/paste-form", "content=", kForm, true, 400, no_content},
      {"/paste-form", "title=only", kForm, true, 400, no_content},
  };
  for (const auto& c : cases) {
    auto r = send("POST", c.path, c.body, c.agent ? as_agent(c.headers) : c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40) << " -> " << r.body.substr(0, 200);
    if (c.status == 401) {
      EXPECT_EQ(body_json(r)["error"], "login required to post");
    }
    if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
  }
  // Anonymous and refused posts stored nothing.
  auto lines = index();
  // The four rows that expect 200, in table order: the one with an extra member, the 2 MiB body,
  // the titled form and the %FF form.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].title, "Form");
  EXPECT_EQ(lines[2].author, "ivy");
  // The byte FF becomes the 3-byte replacement character. The literal is split because a and b are
  // hex digits and would otherwise be read as part of the escape.
  EXPECT_EQ(hd::read_paste_content(lines[3].uucp_path), "\xef\xbf\xbd" "ab");
  // 3 + 2 bytes: the size is taken after the replacement, not from the 3 bytes sent.
  EXPECT_EQ(lines[3].size, 5u);
}

TEST_F(PasteCreate, MultipartSubmission) {
  const HeaderPairs mp = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  // Of two content fields the last one counts. Unlike the urlencoded form, this route drops a
  // keywords field without refusing the post.
  auto first = send("POST", "/paste-multipart",
                    multipart_body({{"title", "T \xff"},
                                    {"content", "dropped"},
                                    {"keywords", "a,b"},
                                    {"content", "\n\nkept body\n\n"}}),
                    as_agent(mp));
  ASSERT_EQ(first.status, 200) << first.body;
  auto rec = index().at(0);
  EXPECT_EQ(rec.title, "T \xef\xbf\xbd");
  EXPECT_TRUE(rec.keywords.empty());
  // The newlines around the text count, 9 + 4 = 13 bytes, although read_paste_content would trim
  // them.
  EXPECT_EQ(rec.size, std::string("\n\nkept body\n\n").size());
  // The JSON route with the same members finds the same paste.
  auto json_route = send("POST", "/paste", json({{"title", "T"}, {"content", "\n\nkept body\n\n"}}).dump(),
                         as_agent(kJson));
  EXPECT_EQ(body_json(json_route)["id"], body_json(first)["id"]);

  EXPECT_EQ(send("POST", "/paste-multipart", multipart_body({{"content", "anon"}}), mp).status, 401);
  // Sent without a session and still answered 400, not 401, so the check for content comes before
  // the one for identity.
  auto empty = send("POST", "/paste-multipart", multipart_body({{"title", "only"}}), mp);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"no content"})");
  EXPECT_EQ(send("POST", "/paste-multipart", "content=x", as_agent(kForm)).status, 415);

  // Calling the handler directly lets the test pass small limits of its own. The request has no
  // cookie, so the 413 also shows that the limits apply before identity.
  auto req = qy::http::Request::with_body("POST", "/paste-multipart",
                                          multipart_body({{"title", "t"}, {"content", std::string(11, 'x')}}));
  req.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
  qy::http::MultipartLimits small;
  small.field_limit = 10;
  auto over = hd::create_paste_multipart(req, *sessions, small);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"field 'content' exceeds 10 bytes"})");
  // The whole body is capped as well as each field.
  auto big = qy::http::Request::with_body("POST", "/paste-multipart",
                                          multipart_body({{"a", std::string(40, 'a')}, {"content", "c"}}));
  big.headers.set("Content-Type", "multipart/form-data; boundary=XyZ");
  qy::http::MultipartLimits total;
  // The two values add up to 41 bytes, below 60, so it is the boundaries and part headers that
  // take the body over the limit.
  total.total_limit = 60;
  EXPECT_EQ(hd::create_paste_multipart(big, *sessions, total).status, 413);
  EXPECT_EQ(index().size(), 1u);
}

// A post larger than the creation journal takes and than the derived window:
// the content field goes through a file, is stored and hashed whole, its
// tags and n-grams come from its first MiB, nothing of the field is left in
// the spool, and a second post of it finds the first by its header and end.
TEST_F(PasteCreate, LargeMultipartPostIsStoredWholeAndDescribedFromItsHead) {
  std::string content = "rust notes\n";
  while (content.size() < (3u << 19)) content += "lorem ipsum dolor sit amet\n";
  content += "docker kubernetes\n";  // past the first MiB: no devops tag
  while (content.size() < hd::kJournalledContent + (1u << 20)) content += "consectetur adipiscing elit\n";
  // No newline at the end, so the content equals its trimmed form and can be compared whole with
  // what read_paste_content returns.
  content += "the end";
  const HeaderPairs mp = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  auto r = send("POST", "/paste-multipart", multipart_body({{"title", "Big"}, {"content", content}}), as_agent(mp));
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = body_json(r);
  const std::string id = a["id"];
  EXPECT_EQ(a["witness"], hd::sha256_hex(content));
  const std::string path = spool() + "/" + id + ".txt";
  EXPECT_EQ(hd::read_paste_content(path), content);
  auto rec = index().at(0);
  EXPECT_EQ(rec.title, "Big");
  EXPECT_EQ(rec.size, content.size());
  // "rust" stands in the first line, while the docker line comes after 1.5 MiB, outside the first
  // MiB that tags are drawn from.
  EXPECT_EQ(rec.keywords, std::vector<std::string>{"rust"});
  EXPECT_EQ(rec.ngrams, quillory::tagging::extract_ngrams(std::string_view(content).substr(0, 1u << 20), 3, 10));
  // Guards the line above: if the whole text gave the same n-grams as its first MiB, that
  // comparison would prove nothing.
  EXPECT_NE(rec.ngrams, quillory::tagging::extract_ngrams(content, 3, 10));
  // Listed directly and asserted, because spool_names() returns an empty list when the folder
  // can't be read and the loop would then pass without checking a name.
  auto listed = qy::fs::list_dir(spool());
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) EXPECT_FALSE(e.name.starts_with(".paste-multipart")) << e.name;

  auto again = send("POST", "/paste-multipart", multipart_body({{"title", "Big"}, {"content", content}}), as_agent(mp));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_json(again)["id"], id);
  EXPECT_EQ(body_json(again)["uucp_path"], "");
  EXPECT_EQ(index().size(), 1u);

  // Bytes that are not UTF-8 are read with replacement characters.
  auto lossy = send("POST", "/paste-multipart", multipart_body({{"content", "a\xff" "b"}}), as_agent(mp));
  ASSERT_EQ(lossy.status, 200) << lossy.body;
  EXPECT_EQ(hd::read_paste_content(spool() + "/" + std::string(body_json(lossy)["id"]) + ".txt"), "a\xef\xbf\xbd" "b");
}

}  // namespace
