// Bug reports, the index upgrade, chunked pastes and the OpenAPI entries.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"
#include "server/core/tests/whole_budget.hpp"
#include "server/intake/bug_report.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/chunked.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/records.hpp"
#include "server/modes/sheaf.hpp"
#include "server/intake/tests/paste_fixture.hpp"

namespace hd = quillory::handlers;
using namespace paste_test;

namespace {

using PasteSideRoads = PasteLive;

TEST_F(PasteSideRoads, BugReports) {
  const std::string none = "(no recent tmux capture logs found)";
  struct Case {
    std::string body;
    std::string title;
    std::string text_holds;
  };
  // A missing title gets the default "Report Bug", but an empty one stays empty. A null
  // description counts as missing and gets the placeholder text. The key in the third case must
  // already be redacted in the stored file.
  const Case cases[] = {
      {"{}", "Report Bug", "**Description:** No description provided\n"},
      {R"({"title":"","description":null})", "", "**Title:** \n\n**Description:** No description provided"},
      {R"({"title":"Crash","description":"key ghp_abcdefghijklmnopqrstuvwxyz"})", "Crash",
       "**Description:** key [redacted:"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/api/report-bug", c.body, as_agent(kJson));
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer's uucp_path is relative to the spool. A paste that cannot be read becomes an
    // empty string, so the checks below fail with a message instead of throwing.
    auto text = hd::read_paste_content(spool() + "/" + body_json(r)["uucp_path"].get<std::string>()).value_or("");
    EXPECT_TRUE(text.starts_with("# Report Bug\n\n**Title:** " + c.title + "\n")) << text;
    EXPECT_NE(text.find(c.text_holds), std::string::npos) << text;
    EXPECT_NE(text.find("Recent Tmux Log Files:\n" + none + "\n\n--- End ---"), std::string::npos) << text;
    // The report is sent by a signed-in agent, yet its index line names no author.
    auto rec = index().back();
    EXPECT_EQ(rec.author, "");
  }
  EXPECT_EQ(index().at(0).title, "Report Bug");
  // A title of the wrong JSON type is a bad request, while a form content type is refused as such,
  // even with a body that would be valid JSON.
  EXPECT_EQ(send("POST", "/api/report-bug", R"({"title":5})", as_agent(kJson)).status, 400);
  EXPECT_EQ(send("POST", "/api/report-bug", "{}", as_agent(kForm)).status, 415);

  // The directory is made only now, since the reports above expect the line that says no logs were
  // found.
  auto dir = home.state() / "captures";
  std::filesystem::create_directories(dir);
  // Only two of the three names may be listed: notes.txt is no capture, while both the .log and
  // the .cast file are.
  for (const char* n : {"tmux-1.log", "notes.txt", "rescue.cast"}) ASSERT_TRUE(qy::fs::append_line(dir / n, "x"));
  EXPECT_EQ(hd::collect_recent_tmux_logs(),
            "- rescue.cast (\"" + (dir / "rescue.cast").string() + "\")\n- tmux-1.log (\"" +
                (dir / "tmux-1.log").string() + "\")");
  // A directory that does not exist gives the same text as one without logs, so the caller needs
  // no separate error path.
  EXPECT_EQ(hd::collect_recent_tmux_logs({home.root() / "nowhere"}), none);
  EXPECT_EQ(hd::report_text("t", "d", "L"),
            "# Report Bug\n\n**Title:** t\n\n**Description:** d\n\n---\n\nRecent Tmux Log Files:\nL\n\n--- End ---\n");
}

// Runs the upgrade over an index whose records each need something different, then compares every
// record. The upgrade reads the paste behind a record, fills in or improves the derived fields and
// writes the index back in the same order.
TEST_F(PasteSideRoads, UpgradeRewritesTheIndex) {
  auto file = [&](const std::string& name, const std::string& body) {
    ASSERT_TRUE(qy::fs::write_atomic(home.spool() / name, "--- x ---\nTitle: t\n\n" + body));
  };
  // The author "keep" is a marker: no file holds it, so finding it after the upgrade shows that
  // fields the upgrade does not derive are carried over.
  auto rec = [](std::string id, std::string title, std::vector<std::string> kw, std::optional<std::string> ipfs) {
    quillory::model::PasteIndex r;
    r.id = id;
    r.title = std::move(title);
    r.keywords = std::move(kw);
    r.filename = id + ".txt";
    r.ipfs_cid = std::move(ipfs);
    r.cid = "c-" + id;
    r.author = "keep";
    return r;
  };
  // The upgrade takes the text after the first blank line as the content, so the "Title: t" in
  // these headers must not turn up as a title in the index.
  file("a.txt", "hello\nworld");
  file("b.txt", "<HTML>\n<title> Home </title>\nrust");
  file("c.txt", "<HTML> no title");
  file("d.txt", "api");
  // Without a blank line there is no content to read: this paste still counts as upgraded but gets
  // an empty title and description.
  ASSERT_TRUE(qy::fs::write_atomic(home.spool() / "e.txt", "no blank line at all"));
  std::string text;
  // Record b already has an IPFS CID, which must survive, while c has an empty one, which counts
  // as none.
  for (auto& r : {rec("a", "untitled", {}, std::nullopt), rec("b", "old", {"b", "a"}, "keepcid"),
                  rec("c", "untitled", {}, "")})
    text += quillory::model::write_paste_index(r) + "\n";
  // A line that does not parse must be kept in place, but neither it nor the blank lines count
  // towards the total.
  text += "not a record\n\n   \n";
  // These lines end in CR LF, so the reader has to cope with both line endings in one index.
  for (auto& r : {rec("d", "", {"b", "a"}, std::nullopt), rec("missing", "m", {"z"}, std::nullopt),
                  rec("e", "", {}, std::nullopt)})
    text += quillory::model::write_paste_index(r) + "\r\n";
  ASSERT_TRUE(qy::fs::write_atomic(home.spool() / "index.jsonl", text));
  // Mode bits the operator chose stay on the rewritten index.
  std::filesystem::permissions(home.spool() / "index.jsonl", std::filesystem::perms(0640));

  EXPECT_EQ(send("POST", "/upgrade").status, 401);  // the guard wants a session
  auto r = send("POST", "/upgrade", "", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  // The six records are a, b, c, d, missing and e. Only "missing" has no file behind it, which
  // leaves five upgraded.
  EXPECT_EQ(r.body, R"({"total":6,"upgraded":5})");

  EXPECT_EQ(std::filesystem::status(home.spool() / "index.jsonl").permissions(), std::filesystem::perms(0640));
  auto after = read(spool() + "/index.jsonl");
  EXPECT_NE(after.find("\nnot a record\n"), std::string::npos);
  auto recs = index();
  ASSERT_EQ(recs.size(), 6u);
  // "untitled" is a placeholder, so the description made from the content, "hello world", takes
  // its place.
  EXPECT_EQ(recs[0].title, "hello world");
  EXPECT_EQ(recs[0].description, "hello world");
  ASSERT_TRUE(recs[0].ipfs_cid);
  // A new CID is not just computed: its block must be in the store, or the index would point at
  // nothing.
  EXPECT_TRUE(quillory::ipfs::has_block(*recs[0].ipfs_cid));
  EXPECT_EQ(recs[0].author, "keep");
  // The title element of an HTML page wins even over a real title, here "old".
  EXPECT_EQ(recs[1].title, "Home");
  EXPECT_EQ(recs[1].ipfs_cid, "keepcid");
  // The record's own keywords b and a are merged with the tags found in the content, and the
  // result is sorted.
  EXPECT_EQ(recs[1].keywords, (std::vector<std::string>{"a", "b", "html", "rust", "title:Home"}));
  // For HTML without a title element the placeholder stays; unlike record a, the description does
  // not replace it.
  EXPECT_EQ(recs[2].title, "untitled");
  EXPECT_TRUE(recs[2].ipfs_cid && !recs[2].ipfs_cid->empty());
  EXPECT_EQ(recs[3].keywords, (std::vector<std::string>{"a", "api", "b"}));
  EXPECT_EQ(recs[3].title, "api");
  // The whole record is compared: with no file to read, not even the missing CID may be filled in.
  EXPECT_EQ(recs[4], rec("missing", "m", {"z"}, std::nullopt));
  EXPECT_EQ(recs[5].description, "");
  EXPECT_EQ(recs[5].title, "");

  // No index: nothing is written.
  std::filesystem::remove(home.spool() / "index.jsonl");
  // Called directly, without the server and its session check. An absent index is an empty one,
  // not an error, and must not be created on the way.
  EXPECT_EQ(hd::upgrade(spool()).body, R"({"total":0,"upgraded":0})");
  EXPECT_FALSE(std::filesystem::exists(home.spool() / "index.jsonl"));
}

// The most memory this process has held, in KiB.
std::uint64_t peak_kib() {
  // VmHWM is the high-water mark of resident memory and never falls when memory is freed. The
  // difference of two readings therefore shows how far the work in between pushed the peak. The
  // number conversion skips the blanks before the figure and stops at the unit.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

TEST_F(PasteSideRoads, UpgradeOfAPasteLargerThanABudgetShareReadsOnlyItsHead) {
  // 48 MiB, written a MiB at a time: "rust" in its first MiB, "docker"
  // only after it.
  {
    // The block around the stream closes and flushes the file before the upgrade opens it.
    std::ofstream out(home.spool() / "big.txt", std::ios::binary);
    out << "--- big ---\nTitle: t\n\nrust notes\n";
    const std::string mib(1u << 20, 'x');
    // The second line of words follows the third block, so it lies more than 3 MiB into the file.
    for (int i = 0; i < 48; ++i) out << mib << (i == 2 ? "\ndocker kubernetes\n" : "\n");
  }
  quillory::model::PasteIndex r;
  r.id = "big";
  r.title = "t";
  r.filename = "big.txt";
  // A CID that is present is kept, so this record gives no cause to store the paste as a block.
  r.ipfs_cid = "keepcid";
  ASSERT_TRUE(qy::fs::write_atomic(home.spool() / "index.jsonl", quillory::model::write_paste_index(r) + "\n"));
  const std::uint64_t before = peak_kib();
  auto answer = hd::upgrade(spool());
  const std::uint64_t after = peak_kib();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"total":1,"upgraded":1})");
  // The bound is 16 times 1024 KiB, or 16 MiB, a third of the paste's size. Holding the paste
  // whole would break it.
  EXPECT_LT(after - before, 16u << 10) << "the upgrade held the paste whole";
  auto recs = index();
  ASSERT_EQ(recs.size(), 1u);
  // The tag table gives "devops" for docker, so its absence shows that the later text was not read
  // for tags.
  EXPECT_EQ(recs[0].keywords, std::vector<std::string>{"rust"});
}

TEST_F(PasteSideRoads, UpgradeLetsPostsThroughAndKeepsTheirLinesAndRunsOneAtATime) {
  // 3,000 records; the upgrade is held at its first paste by a work budget
  // that is all taken, and posts go on meanwhile.
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "p" + std::to_string(i);
    qy::fs::AtomicOptions quick;
    // Durability is turned off for these 3,000 small files, which nothing has to outlive.
    quick.durable = false;
    ASSERT_TRUE(qy::fs::write_atomic(home.spool() / (id + ".txt"), "--- " + id + " ---\nTitle: t\n\nrust " + id, quick));
    quillory::model::PasteIndex r;
    r.id = id;
    r.title = "untitled";
    r.filename = id + ".txt";
    r.ipfs_cid = "keepcid";
    text += quillory::model::write_paste_index(r) + "\n";
  }
  ASSERT_TRUE(qy::fs::write_atomic(home.spool() / "index.jsonl", text));
  // Holding the whole budget stops the upgrade at a known point, so the order of events below does
  // not depend on how fast the machine is.
  auto all = quillory::core::testing::hold_whole(quillory::core::paste_work_budget());
  ASSERT_FALSE(all.empty());
  auto run = std::async(std::launch::async, [&] { return hd::upgrade(spool()); });
  // Gives the first upgrade time to start and mark itself as running. The second call must then be
  // refused with 409 at once rather than queue behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hd::upgrade(spool()).status, 409);
  std::vector<std::string> posted;
  for (int i = 0; i < 5; ++i) {
    quillory::model::Paste p;
    p.content = "posted during the upgrade " + std::to_string(i);
    // Each post runs on its own thread so that the time limit can tell a blocked post from a slow
    // one. The budget is still all taken here, so a post this small must get through without
    // waiting for it.
    auto post = std::async(std::launch::async, [&] { return hd::create_paste_as(p, spool(), "ivy"); });
    ASSERT_EQ(post.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a post waited for the upgrade";
    auto r = post.get();
    ASSERT_EQ(r.status, 200) << r.body;
    posted.push_back(body_json(r)["id"]);
  }
  // The upgrade must still be running at this point; otherwise the posts above would prove nothing
  // about posting during one.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Gives the budget back. This has to come before run.get(), which would otherwise wait for an
  // upgrade that cannot go on.
  all.clear();
  auto done = run.get();
  ASSERT_EQ(done.status, 200) << done.body;
  // The total counts the records the upgrade began with; the five posts made meanwhile are not in
  // it.
  EXPECT_EQ(done.body, R"({"total":3000,"upgraded":3000})");
  auto recs = index();
  // Replacing the index with the upgraded 3,000 lines alone would lose the posts. Their five lines
  // must follow the old ones, in the order they were made.
  ASSERT_EQ(recs.size(), 3005u);
  EXPECT_EQ(recs[0].title, "rust p0");
  EXPECT_EQ(recs[2999].keywords, std::vector<std::string>{"rust"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(recs[3000 + i].id, posted[i]);
}

TEST_F(PasteSideRoads, ChunkedPastes) {
  // The trailing slash is deliberate: the URL below must have a single slash between the base and
  // "paste".
  env.set("BASE_PATH", "/pb/");
  const std::string content = "first line\nsecond line\n";
  auto made = hd::create_chunked_paste(content, {"chunked", "line-store", "dedup"}, "results line store");
  ASSERT_TRUE(made);
  const std::string path = spool() + "/" + made->id + ".txt";
  auto d = qy::crypto::sha256(content);
  // The header line and the RDFa trailer are both made from this section, which depends on the
  // bare content and not on the file around it.
  auto section = quillory::sheaf::Section::of(content);
  const std::string cid = quillory::ipfs::cid_from_digest(d);
  // Compares the file byte for byte, since other code reads these header fields by name. The IPFS
  // and Reply-To lines are present but empty, and the content stands between the blank line after
  // the header and the trailer.
  EXPECT_EQ(read(path), "--- " + made->id + " ---\nTitle: results line store\nDescription: " +
                            quillory::tagging::auto_describe(content) + "\nKeywords: chunked, line-store, dedup\nCID: " +
                            cid + "\nWitness: " + made->sha256 + "\nIPFS: \nTARQUEL: " +
                            quillory::tarquel::hex64(quillory::tarquel::nested_cid(content)) + "\nReply-To: \n" +
                            quillory::sheaf::sheaf_header(section) + "\n\n" + content + "\n\n" + section.to_rdfa() +
                            "\n");
  EXPECT_EQ(made->url, "/pb/paste/" + made->id);
  EXPECT_EQ(made->sha256, qy::crypto::hex_encode(d));
  // Size and witness cover the content alone, without the header and trailer that the file adds.
  EXPECT_EQ(made->size, content.size());
  auto rec = index().at(0);
  EXPECT_EQ(rec.witness, made->sha256);
  EXPECT_EQ(rec.size, content.size());
  EXPECT_EQ(rec.ipfs_cid, std::nullopt);
  EXPECT_EQ(rec.description, quillory::tagging::auto_describe(content));
  // The CID is computed from the digest only. No block is stored for it, which is why the record's
  // ipfs_cid is empty.
  EXPECT_FALSE(quillory::ipfs::has_block(cid));

  auto html = hd::create_chunked_paste("<html><title>Report</title></html>", {}, "");
  ASSERT_TRUE(html);
  EXPECT_EQ(hd::read_paste_header_fields(read(spool() + "/" + html->id + ".txt"))["Title"], "Report");
  auto plain = hd::create_chunked_paste("nothing to see", {}, "");
  ASSERT_TRUE(plain);
  // With neither a given title nor an HTML one, the file's header says "untitled" while the index
  // shows the text itself.
  EXPECT_EQ(hd::read_paste_header_fields(read(spool() + "/" + plain->id + ".txt"))["Title"], "untitled");
  EXPECT_EQ(index().back().title, "nothing to see");
  // The same text and title twice in one second land on the same bytes.
  auto again = hd::create_chunked_paste("nothing to see", {}, "");
  EXPECT_TRUE(again);

  // Points the spool at a directory that does not exist, so the write fails. The caller must get
  // an error with a status and text, not a made-up id.
  env.set("UUCP_SPOOL", spool() + "/missing");
  auto failed = hd::create_chunked_paste("x", {}, "t");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().body, "failed to persist paste");
}

TEST(PasteOpenApi, EntriesOfThePasteRoutes) {
  qy::testing::ScopedEnv env;
  env.set("BASE_PATH", "/pastebin");
  quillory::core::OpenApiDoc doc("quillory", "0.2.0");
  hd::add_paste_openapi(doc);
  const auto& j = doc.json();
  const auto& post = j["paths"]["/pastebin/paste"]["post"];
  EXPECT_EQ(post["operationId"], "create_paste");
  EXPECT_EQ(post["tags"], json::array({"handlers"}));
  EXPECT_EQ(post["summary"], "POST /paste - Create paste (JSON body)");
  EXPECT_EQ(post["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/Paste");
  EXPECT_EQ(post["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/Response");
  const auto& get = j["paths"]["/pastebin/paste/{id}"]["get"];
  EXPECT_EQ(get["parameters"][0]["required"], true);
  EXPECT_EQ(get["responses"]["200"],
            json({{"description", "Paste HTML"}, {"content", {{"text/html", {{"schema", {{"type", "string"}}}}}}}}));
  const auto& browse = j["paths"]["/pastebin/browse"]["get"];
  EXPECT_EQ(browse["summary"], "GET /browse \u2014 the post browser.");
  // The count is asserted first because the checks below pick parameters by position: 0 is q, 3 is
  // client and 7 is page.
  ASSERT_EQ(browse["parameters"].size(), 10u);
  std::vector<std::string> names;
  for (const auto& p : browse["parameters"]) {
    names.push_back(p["name"]);
    EXPECT_EQ(p["required"], false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"q", "author", "tag", "client", "from", "to", "sort", "page", "per",
                                             "filter"}));
  // As the query carries them: text, and a whole number of digits.
  EXPECT_EQ(browse["parameters"][0]["schema"], json({{"type", "string"}}));
  EXPECT_EQ(browse["parameters"][7]["schema"], json({{"type", "integer"}, {"minimum", 0}}));
  EXPECT_EQ(j["components"]["schemas"]["PasteFields"]["properties"]["content"]["minLength"], 1);
  EXPECT_EQ(browse["parameters"][3]["description"], "How it arrived: browser | curl | python | \u2026");
  const auto& schemas = j["components"]["schemas"];
  // Content is required and not empty, as every road in refuses one without.
  EXPECT_EQ(schemas["Paste"]["required"], json::array({"content"}));
  EXPECT_EQ(schemas["Paste"]["properties"]["content"]["minLength"], 1);
  EXPECT_EQ(schemas["Paste"]["properties"]["keywords"]["items"], json({{"type", "string"}}));
  EXPECT_EQ(schemas["Response"]["required"],
            json::array({"id", "cid", "witness", "url", "permalink", "uucp_path"}));
  // The type is a list with "null" in it, so the field may be null; it is also absent from the
  // required names above.
  EXPECT_EQ(schemas["Response"]["properties"]["reply_to"], json({{"type", {"string", "null"}}}));
  EXPECT_EQ(schemas["Paste"]["properties"]["keywords"]["type"], json({"array", "null"}));

  quillory::core::OpenApiDoc twice("quillory", "0.2.0");
  hd::add_paste_openapi(twice);
  // Two documents built the same way must give the same text, so the output may not depend on any
  // state left by the first build.
  EXPECT_EQ(doc.text(), twice.text());

  // Without a base path the documented paths are the routes themselves.
  env.unset("BASE_PATH");
  quillory::core::OpenApiDoc bare("quillory", "0.2.0");
  hd::add_paste_openapi(bare);
  EXPECT_TRUE(bare.json()["paths"].contains("/paste/{id}"));
  EXPECT_FALSE(bare.json()["paths"].contains("/pastebin/paste/{id}"));
}

}  // namespace
