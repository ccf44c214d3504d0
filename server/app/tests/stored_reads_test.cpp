// The real program reads back what its routes stored, through every road
// (the raw text, the page, the tool server's get_paste): pastes in each
// state a disk fault can leave them, uploads, split pastes, the upgrade of
// the index and the searches of both backends.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/http/client.hpp"
#include "lib/text/text.hpp"
#include "server/app/tests/program.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class StoredReads : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::vector<std::string> extra = {}) {
    port = qy::testing::free_port();
    extra.push_back("BASE_URL=http://127.0.0.1:" + std::to_string(port));
    auto child = quillory::testing::start_program(home, port, std::move(extra), log);
    ASSERT_TRUE(child) << child.error();
    server.emplace(std::move(*child));
    caller.emplace(server->base_url());
  }
  void restart(std::vector<std::string> extra = {}) {
    server->stop();
    server.reset();
    start(std::move(extra));
  }

  qy::http::ClientResponse send(const std::string& method, const std::string& path, std::string body = {},
                                qy::http::HeaderPairs headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = caller->send(method, path, std::move(body), std::move(headers));
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message);
    return r ? *r : qy::http::ClientResponse{};
  }
  json post_json(const std::string& path, const json& body) {
    auto r = send("POST", path, body.dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto v = json::parse(r.body, nullptr, false);
    return v.is_discarded() ? json::object() : v;
  }
  // Through the form road, which takes a large content.
  std::string paste(const std::string& content, const std::string& title = "t") {
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" + title +
                             "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" + content +
                             "\r\n--XyZ--\r\n";
    auto r = send("POST", "/paste-multipart", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  qy::http::ClientResponse get(const std::string& route, const std::string& id) {
    return send("GET", route + qy::text::percent_encode(id));
  }
  std::string upload(const std::string& name, const std::string& bytes) {
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--XyZ--\r\n";
    auto r = send("POST", "/upload", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  std::string get_paste_tool(const std::string& id) {
    const json call = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", "get_paste"}, {"arguments", {{"paste_id", id}}}}}};
    auto r = send("POST", "/mcp", call.dump(), {{"Content-Type", "application/json"}});
    auto v = json::parse(r.body, nullptr, false);
    if (v.is_discarded() || !v.contains("result") || !v["result"]["content"].is_string()) return {};
    return v["result"]["content"].get<std::string>();
  }
  std::vector<json> index_records() {
    std::vector<json> out;
    std::ifstream in(home.spool() / "index.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line, nullptr, false); !v.is_discarded()) out.push_back(v);
    return out;
  }

  qy::testing::TestHome home;
  fs::path log = home.root() / "server.log";
  std::uint16_t port = 0;
  std::optional<qy::testing::Child> server;
  std::optional<quillory::testing::Caller> caller;
  std::string token;
};

// Each state a paste file can be left in after its checkpoint, with its
// index line or without, small or past what is read whole: only the whole
// file is served, exactly as posted; a damaged one is an error on every
// road, and start-up names the indexed ones that lost bytes.
TEST_F(StoredReads, EveryFileStateOnEveryRoad) {
  token = caller->sign_up("reader");
  std::string small = "A small paste: first line\n\n";
  while (small.size() < 440) small += "a line of words in the body\n";
  small += "last line\n";
  std::string large = "A large paste\r\n\r\n";
  while (large.size() < (5u << 20)) large += "a line of the large paste, with a blank line after\n\n";

  const auto content_at = [](const std::string& b) { return b.find("\n\n") + 2; };
  struct State {
    std::string name;
    std::function<std::string(const std::string&)> damage;
  };
  const State states[] = {
      {"whole", [](const std::string& b) { return b; }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"cut in the header", [](const std::string& b) { return b.substr(0, 60); }},
      {"cut in the body", [&](const std::string& b) { return b.substr(0, content_at(b) + 20); }},
      {"cut in the sheaf section", [](const std::string& b) { return b.substr(0, b.size() - 12); }},
      {"a bad byte",
       [&](const std::string& b) {
         std::string out = b;
         out[content_at(b) + 3] = '\xff';
         return out;
       }},
  };
  struct Row {
    std::string what, id, content, file;
    bool indexed;
    std::size_t state;
  };
  std::vector<Row> rows;
  for (std::size_t s = 0; s < std::size(states); ++s)
    for (const bool indexed : {true, false})
      for (const std::string* content : {&small, &large}) {
        // Each row its own bytes, so no two rows are one paste.
        const std::string mine = *content + states[s].name + (indexed ? " indexed\n" : " unindexed\n");
        const std::string what = states[s].name + (indexed ? ", indexed, " : ", not indexed, ") +
                                 (content == &small ? "small" : "large");
        const std::string id = paste(mine, what);
        ASSERT_FALSE(id.empty()) << what;
        rows.push_back({what, id, mine, (home.spool() / (id + ".txt")).string(), indexed, s});
      }
  // An upgrade checkpoints the creation journal: the files are all that
  // holds the pastes now, as after any checkpoint.
  ASSERT_EQ(send("POST", "/upgrade").status, 200);
  server->stop();

  std::string index = read_all(home.spool() / "index.jsonl"), kept;
  for (std::size_t at = 0; at < index.size();) {
    const std::size_t end = index.find('\n', at);
    const std::string line = index.substr(at, end - at + 1);
    at = end + 1;
    bool drop = false;
    for (const auto& r : rows) drop = drop || (!r.indexed && line.find("\"" + r.id + "\"") != std::string::npos);
    if (!drop) kept += line;
  }
  write_all(home.spool() / "index.jsonl", kept + "{\"id\":\"torn");  // and a torn last line
  // Where the next record of an emptied journal file would start, the head
  // of one its crash cut: this epoch's, 100 bytes long, none of them there.
  bool journal = false;
  for (const auto& e : fs::directory_iterator(home.spool()))
    if (!journal && e.path().filename().string().starts_with(".journal.") && fs::file_size(e.path()) > 8192) {
      std::fstream f(e.path(), std::ios::binary | std::ios::in | std::ios::out);
      std::string epoch(8, '\0');
      f.seekg(8);
      f.read(epoch.data(), 8);
      std::string head = std::string("\x4b\x59\x52\x4a", 4) + std::string(4, '\0') + epoch + std::string(8, '\0') +
                         std::string("\x64\0\0\0\0\0\0\0", 8) + std::string(8, '\x5a');
      f.seekp(4096);
      f.write(head.data(), static_cast<std::streamsize>(head.size()));
      f.write(std::string(100, '\0').data(), 100);
      journal = true;
    }
  ASSERT_TRUE(journal);
  std::vector<std::pair<std::string, bool>> named;  // file, whether start-up must name it
  for (const auto& r : rows) {
    const std::string bytes = read_all(r.file);
    const std::string damaged = states[r.state].damage(bytes);
    write_all(r.file, damaged);
    named.emplace_back(r.file, r.indexed && (damaged.empty() || damaged.size() < r.content.size()));
  }
  restart();

  const std::string started = read_all(log);
  EXPECT_NE(started.find("spool repair: ignored 1 lines of"), std::string::npos);
  EXPECT_NE(started.find("spool repair: ignored 140 bytes of creation journal records cut short or damaged"),
            std::string::npos);
  for (const auto& [file, must] : named)
    EXPECT_EQ(started.find("spool check: the indexed file " + file) != std::string::npos, must) << file;

  for (const auto& r : rows) {
    const bool whole = r.state == 0;
    // Unindexed damage: an empty or cut file is moved aside at start (no
    // paste), a whole one with a bad byte does not verify and stays.
    const int damaged_status = !r.indexed && r.state != 5 ? 404 : 500;
    auto raw = get("/raw/", r.id);
    EXPECT_EQ(raw.status, whole ? 200 : damaged_status) << r.what;
    if (whole) {
      EXPECT_TRUE(raw.body == r.content) << r.what << ": " << raw.body.size() << " of " << r.content.size();
    } else {
      EXPECT_EQ(raw.body.find(r.content.substr(0, 20)), std::string::npos) << r.what;
    }
    auto page = get("/paste/", r.id);
    EXPECT_EQ(page.status, whole ? 200 : damaged_status) << r.what;
    const std::string first_line = r.content.substr(0, r.content.find_first_of("\r\n"));
    EXPECT_EQ(page.body.find(first_line) != std::string::npos, whole) << r.what;
    const std::string tool = get_paste_tool(r.id);
    EXPECT_TRUE(tool.starts_with("=== Raw Content ===\n")) << r.what << ": " << tool.substr(0, 200);
    EXPECT_EQ(tool.find(r.content.substr(0, 20)) != std::string::npos, whole) << r.what << ": " << tool.substr(0, 200);
  }
}

// An upload is its bytes, blank lines and all; a paste of the same bytes is
// a paste of its own, not the upload.
TEST_F(StoredReads, AnUploadAndAPasteOfItsBytes) {
  token = caller->sign_up("uploader");
  const std::string text = "first paragraph line\n\nsecond paragraph line";
  const std::string up = upload("notes.txt", text);
  ASSERT_FALSE(up.empty());
  auto raw = get("/raw/", up);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, text);
  const std::string pasted = paste(text);
  EXPECT_NE(pasted, up);
  EXPECT_EQ(get("/raw/", pasted).body, text);
  EXPECT_EQ(get("/raw/", up).body, text);
  // A second paste of the bytes is the first paste's duplicate.
  const std::string again = paste(text);
  EXPECT_EQ(again, pasted);
}

// Split chunks and their index are pastes: each indexed, each read back as
// it was cut, so the chunks join to the posted text whatever its line ends.
TEST_F(StoredReads, SplitUploadJoinsBackByteForByte) {
  token = caller->sign_up("splitter");
  const auto lines = [](std::string end, bool final_end, bool blanks) {
    std::string t;
    for (int i = 0; t.size() < 4600; ++i) {
      t += "line " + std::to_string(i) + " of the text to split into chunks" + end;
      if (blanks && i % 5 == 0) t += end;
    }
    if (!final_end) t.resize(t.size() - end.size());
    return t;
  };
  const std::pair<std::string, std::string> texts[] = {
      {"LF", lines("\n", true, false)},
      {"no final LF", lines("\n", false, false)},
      {"CRLF", lines("\r\n", true, false)},
      {"blank lines", lines("\n", true, true)},
  };
  std::set<std::string> indexed;
  for (const auto& [what, text] : texts) {
    auto answer = post_json("/api/split-upload", {{"content", text}, {"chunk_size", 2000}, {"title", what}});
    ASSERT_TRUE(answer.contains("chunk_ids")) << what << answer.dump();
    EXPECT_EQ(answer["chunks"], 3) << what;
    std::string joined;
    for (const auto& id : answer["chunk_ids"]) {
      auto raw = get("/raw/", id.get<std::string>());
      EXPECT_EQ(raw.status, 200) << what;
      EXPECT_FALSE(raw.body.empty()) << what;
      joined += raw.body;
    }
    EXPECT_TRUE(joined == text) << what << ": " << joined.size() << " of " << text.size();
    const std::string index_id = answer["index_id"];
    auto index = get("/raw/", index_id);
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("Chunk 0002: /paste/" + answer["chunk_ids"][2].get<std::string>()), std::string::npos)
        << index.body;
    for (const auto& r : index_records()) indexed.insert(r["id"].get<std::string>());
    EXPECT_TRUE(indexed.contains(index_id)) << what;
    for (const auto& id : answer["chunk_ids"]) EXPECT_TRUE(indexed.contains(id.get<std::string>())) << what;
  }
}

// The chunked export and the bundle store texts of their own: each reads
// back through /raw exactly as the route wrote it, a bundle whose text was
// damaged is an error, and a paste of a bundle's bytes is not its duplicate.
TEST_F(StoredReads, ExportsAndBundlesReadBackAsWritten) {
  token = caller->sign_up("exporter");
  const std::string a = paste("alpha\nbeta\r\n\nalpha\n", "first");
  const std::string b = paste("gamma", "second");
  auto answer = post_json("/api/search-results-chunks",
                          {{"results", json::array({{{"id", a}}, {{"id", b}}})}, {"title", "ex"}, {"chunk_size", 64}});
  ASSERT_TRUE(answer.contains("line_store")) << answer.dump();
  const auto sha = [](const std::string& s) { return qy::crypto::sha256_hex(s); };
  std::string store;
  const char* lines[] = {"alpha", "beta", "", "gamma"};
  for (int i = 0; i < 4; ++i)
    store += "{\"id\":" + std::to_string(i) + ",\"sha256\":\"" + sha(lines[i]) + "\",\"text\":\"" + lines[i] + "\"}\n";
  auto raw = get("/raw/", answer["line_store"]["id"].get<std::string>());
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, store);
  ASSERT_FALSE(answer["chunks"].empty());
  for (const auto& chunk : answer["chunks"]) {
    raw = get("/raw/", chunk["paste_id"].get<std::string>());
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(sha(raw.body), chunk["sha256"]) << raw.body;
    EXPECT_EQ(raw.body.size(), chunk["byte_len"]);
    EXPECT_EQ(raw.body.find("</div>"), std::string::npos) << raw.body;
  }
  raw = get("/raw/", answer["id"].get<std::string>());
  auto manifest = json::parse(raw.body, nullptr, false);
  ASSERT_FALSE(manifest.is_discarded()) << raw.body;
  EXPECT_EQ(manifest["line_store"]["sha256"], sha(store));
  EXPECT_EQ(manifest["line_store"]["byte_len"], store.size());
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& r : index_records()) sizes[r["id"].get<std::string>()] = r.value("size", std::uint64_t{0});
  EXPECT_EQ(sizes[answer["line_store"]["id"].get<std::string>()], store.size());
  EXPECT_EQ(sizes[answer["id"].get<std::string>()], raw.body.size());

  auto bundle = post_json("/api/bundle", {{"pastes", {a, b}}});
  ASSERT_TRUE(bundle.contains("id")) << bundle.dump();
  const std::string id = bundle["id"];
  const std::string pretty = read_all(home.spool() / (id + ".json"));
  ASSERT_NE(pretty.find("gamma"), std::string::npos);
  raw = get("/raw/", id);
  EXPECT_EQ(raw.status, 200);
  EXPECT_TRUE(raw.body == pretty) << raw.body.size() << " of " << pretty.size();
  EXPECT_NE(paste(pretty, "the bundle's bytes"), id);
  const fs::path text = home.spool() / (id + ".txt");
  std::string damaged = read_all(text);
  damaged[damaged.size() - 3] ^= 1;
  write_all(text, damaged);
  raw = get("/raw/", id);
  EXPECT_EQ(raw.status, 500) << raw.body;
}

// The upgrade describes each paste from what was posted: no description
// holds the server's own markup.
TEST_F(StoredReads, UpgradeDescribesFromTheContent) {
  token = caller->sign_up("upgrader");
  paste("hello world content");
  post_json("/paste", {{"content", "short one"}, {"description", "the poster's own"}});
  upload("notes.txt", "uploaded words\n\nand more");
  post_json("/api/split-upload", {{"content", std::string(3000, 'w') + " tail"}, {"chunk_size", 1000}});
  ASSERT_EQ(send("POST", "/upgrade").status, 200);
  const auto records = index_records();
  ASSERT_GE(records.size(), 4u);
  for (const auto& r : records) {
    const std::string d = r.value("description", "");
    EXPECT_EQ(d.find("&lt;"), std::string::npos) << d;
    EXPECT_EQ(d.find("SheafSection"), std::string::npos) << d;
    EXPECT_EQ(d.find('<'), std::string::npos) << d;
  }
  for (const auto& r : records)
    if (r.value("title", "") == "hello world content" || r["id"].get<std::string>().find("hello") != std::string::npos)
      EXPECT_EQ(r.value("description", ""), "hello world content") << r.dump();
}

// Words whose capitals are not ASCII, in bodies past their description, are
// found as written and in other cases by both backends.
TEST_F(StoredReads, SearchFoldsBodiesAsItFoldsQueries) {
  token = caller->sign_up("searcher");
  const std::string pad = std::string(400, 'x') + "\n\n";
  for (const char* w : {"ÉCOLEzq1", "Ежикzq1", "ΣΟΦΊΑΣzq1", "Ångströmzq1"})
    post_json("/paste", {{"content", pad + "the body holds " + std::string(w) + " here\n"},
                         {"description", "nothing to find"},
                         {"title", "plain"}});
  fs::create_directories(home.root() / "textdex");
  struct Query {
    std::string q;
    int hits;
  } queries[] = {
      {"ÉCOLEzq1", 1}, {"écolezq1", 1}, {"Ежикzq1", 1}, {"ежикzq1", 1}, {"ЕЖИКzq1", 1},
      {"ΣΟΦΊΑΣzq1", 1}, {"Ångströmzq1", 1}, {"ångströmzq1", 1}, {"ÅNGSTRÖMzq1", 1},
  };
  for (const std::string backend : {"spool", "textdex"}) {
    restart({"SEARCH_BACKEND=" + backend, "TEXTDEX_INDEX_DIR=" + (home.root() / "textdex").string()});
    for (const auto& q : queries) {
      auto r = send("GET", "/api/search?dirs=0&q=" + qy::text::percent_encode(q.q));
      auto v = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(v.is_object()) << r.body.substr(0, 300);
      EXPECT_TRUE(v["fallback"].is_null()) << backend << " " << v["fallback"];
      const json results = v.value("results", json::array());
      EXPECT_EQ(results.size(), static_cast<std::size_t>(q.hits)) << backend << " " << q.q << " " << r.body.substr(0, 300);
    }
  }
}

// A temporary a killed run left goes at the next start, whatever its age.
TEST_F(StoredReads, AKilledRunsTemporaryGoesAtTheNextStart) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path temp = home.spool() / (".index.jsonl.tmp." + std::to_string(gone) + ".1.ab");
  write_all(temp, "{\"id\":\"half");
  restart();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_NE(read_all(log).find("removed the stale temporary " + temp.filename().string()), std::string::npos);
}

}  // namespace
