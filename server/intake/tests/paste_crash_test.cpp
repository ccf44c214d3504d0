// Paste creation across a crash: a server process is killed (SIGKILL) while
// posts are in flight; a retry of every post must then find its paste whole.
// The server runs in a child process started from this test binary (the
// ChildServer test below, which only serves when PASTE_CRASH_PORT_FILE is
// set).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "server/intake/create_paste.hpp"
#include "server/intake/tests/paste_fixture.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/journal.hpp"

extern char** environ;

namespace hd = quillory::handlers;
namespace jr = quillory::handlers::journal;
using namespace paste_test;

namespace {

// The child's seam: writes each journal append, group flush and flush made
// outside the journal to a file, one line each, prefixed with the process
// id (what a killed child made durable stays readable); slow, it lets each
// flush take a while so that a kill finds posts between their file and its
// flush. It can also fail the first start of one of the journal's threads.
class FlushLog : public jr::Seam {
 public:
  FlushLog(const std::string& path, bool slow, std::string fail_thread = {})
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)),
        slow_(slow),
        fail_thread_(std::move(fail_thread)) {}
  ~FlushLog() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void appended(const std::string&, std::uint64_t seq, const jr::Record& record) override {
    std::string line = "append " + std::to_string(seq);
    for (const auto& item : record.items)
      if (item.kind == jr::Kind::paste_file) line += " " + item.name;
    put(line);
  }
  std::expected<void, std::string> flushing(const std::string&, std::uint64_t) override {
    if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {};
  }
  void flushed(const std::string&, std::uint64_t upto, bool ok) override {
    put("flushed " + std::to_string(upto) + (ok ? " ok" : " failed"));
  }
  void synced(const std::string& path) override {
    put("synced " + path);
    if (slow_ && path.ends_with(".txt")) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  bool thread_starts(std::string_view what) override {
    if (what != fail_thread_ || failed_.exchange(true)) return true;
    put("refused thread " + std::string(what));
    return false;
  }

 private:
  void put(std::string line) {
    line = std::to_string(::getpid()) + " " + line + "\n";
    (void)!::write(fd_, line.data(), line.size());
  }
  int fd_;
  bool slow_;
  std::string fail_thread_;
  std::atomic<bool> failed_{false};
};

// What a flush log says of one paste file: made durable before the answer
// could name it (its journal record covered by a flush that worked, or the
// file, the spool directory and the index flushed in that order).
bool logged_durable(const std::vector<std::string>& log, const std::string& spool, const std::string& name) {
  std::map<std::string, std::uint64_t> record;  // pid -> seq of the file's record
  std::size_t file_at = SIZE_MAX, dir_at = SIZE_MAX;
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::istringstream in(log[i]);
    std::string pid, what;
    in >> pid >> what;
    if (what == "append") {
      std::uint64_t seq = 0;
      in >> seq;
      for (std::string n; in >> n;)
        if (n == name) record[pid] = seq;
    } else if (what == "flushed") {
      std::uint64_t upto = 0;
      std::string ok;
      in >> upto >> ok;
      if (auto it = record.find(pid); it != record.end() && it->second <= upto && ok == "ok") return true;
    } else if (what == "synced") {
      std::string path;
      in >> path;
      if (path == spool + "/" + name) file_at = i;
      else if (path == spool && file_at != SIZE_MAX) dir_at = i;
      else if (path == spool + "/index.jsonl" && dir_at != SIZE_MAX) return true;
    }
  }
  return false;
}

std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Serves the paste routes until SIGTERM (SIGKILL in the crash tests), as
// the child of the tests below; only when PASTE_CRASH_PORT_FILE is set.
TEST(PasteCrash, ChildServer) {
  const char* port_file = std::getenv("PASTE_CRASH_PORT_FILE");
  if (!port_file) GTEST_SKIP() << "serves only as the child of PasteCrashRetry";
  std::optional<FlushLog> seam;
  if (const char* log = std::getenv("PASTE_CRASH_FLUSH_LOG")) {
    const char* fail = std::getenv("PASTE_CRASH_FAIL_THREAD");
    seam.emplace(log, fail == nullptr, fail ? fail : "");
    jr::set_seam(&*seam);
  }
  auto rows = intake_test::identity_rows(quillory::handlers::register_paste_routes);
  ASSERT_TRUE(rows.router);
  qy::http::Server server{qy::http::App(std::move(*rows.router))};
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  auto ran = server.run([&] {
    {
      std::ofstream out(std::string(port_file) + ".part");
      out << server.port();
    }
    std::rename((std::string(port_file) + ".part").c_str(), port_file);
  });
  ASSERT_TRUE(ran) << ran.error();
  jr::set_seam(nullptr);
}

class PasteCrashRetry : public PasteLive {
 protected:
  std::string index_path() const { return spool() + "/index.jsonl"; }

  // Starts the child server with these settings; its URL, or empty.
  std::string start_child(pid_t& child, const std::vector<std::pair<std::string, std::string>>& settings) {
    const std::string port_file = (home.state() / ("child" + std::to_string(++children_) + ".port")).string();
    qy::testing::ScopedEnv child_env;  // the child's settings, put back after the spawn
    child_env.set("PASTE_CRASH_PORT_FILE", port_file);
    for (const auto& [k, v] : settings) child_env.set(k, v);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    std::string filter = "--gtest_filter=PasteCrash.ChildServer";
    char* argv[] = {self, filter.data(), nullptr};
    const int spawned = ::posix_spawn(&child, self, nullptr, nullptr, argv, environ);
    child_env.restore();
    if (spawned != 0) return {};
    std::string port;
    for (int i = 0; i < 1000 && port.empty(); ++i) {
      std::ifstream in(port_file);
      if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return port.empty() ? std::string() : "http://127.0.0.1:" + port;
  }
  std::string token(const std::string& name) {
    auto made = send("POST", "/api/account", json({{"name", name}, {"password", "password1"}}).dump(), kJson);
    EXPECT_EQ(made.status, 200) << made.body;
    return body_json(made)["token"];
  }
  int children_ = 0;
};

TEST_F(PasteCrashRetry, KilledWhilePostingThenRetriedFindsEveryPasteWhole) {
  auto made = send("POST", "/api/account", R"({"name":"crash","password":"password1"})", kJson);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = body_json(made)["token"];
  const HeaderPairs auth = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};

  pid_t child = 0;
  const std::string child_url = start_child(child, {});
  ASSERT_FALSE(child_url.empty()) << "the child server did not start";

  // Sixteen posters at once,
  // then SIGKILL while they are still posting.
  auto body_of = [](int i) {
    return json({{"content", "crash paste " + std::to_string(i) + "\n" + std::string(16 * 1024, 'a' + i % 26)}}).dump();
  };
  constexpr int kPosts = 32;
  std::atomic<int> next{0}, answered{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 16; ++t)
    posters.emplace_back([&] {
      for (int i = next++; i < kPosts; i = next++) {
        qy::http::ClientRequest req;
        req.method = "POST";
        req.url = child_url + "/paste";
        req.body = body_of(i);
        req.headers = auth;
        req.timeout = std::chrono::seconds(5);
        if (auto r = qy::http::Client().send(req); r && r->status == 200) ++answered;
      }
    });
  while (answered < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (auto& t : posters) t.join();
  ASSERT_LT(answered.load(), kPosts) << "the kill came after every post";

  // The start-up repair, then every post again: each answers 200 and its
  // paste reads back whole.
  hd::repair_spool(spool());
  for (int i = 0; i < kPosts; ++i) {
    auto r = send("POST", "/paste", body_of(i), auth);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
    auto content = hd::read_paste_content_by_id(body_json(r)["id"].get<std::string>());
    ASSERT_TRUE(content) << i;
    EXPECT_EQ(*content, json::parse(body_of(i))["content"].get<std::string>().substr(0, content->size()))
        << i << " came back cut";
    EXPECT_EQ(content->size(), json::parse(body_of(i))["content"].get<std::string>().size()) << i;
  }
  // No paste file in the spool is empty or cut.
  if (auto l = qy::fs::list_dir(home.spool()))
    for (const auto& e : *l)
      if (e.type == qy::fs::EntryType::file && e.name.ends_with(".txt"))
        EXPECT_EQ(hd::paste_file_state(read(spool() + "/" + e.name)), hd::PasteFileState::whole) << e.name;
}

TEST_F(PasteCrashRetry, KilledDuringLargePostsEveryLaterAnswerNamesADurableIndexedPaste) {
  const std::string token_text = token("crashlarge");
  const HeaderPairs auth = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_text}};
  const std::string log = (home.state() / "flushes.log").string();
  pid_t child = 0;
  const std::string child_url = start_child(child, {{"PASTE_CRASH_FLUSH_LOG", log}});
  ASSERT_FALSE(child_url.empty()) << "the child server did not start";

  // Six journalled posts of 1.5 MiB and two of 5 MiB, whose files are
  // flushed one by one instead; every flush of the child is slow.
  const HeaderPairs multipart = {{"Content-Type", "multipart/form-data; boundary=XyZ"},
                                 {"Authorization", "Bearer " + token_text}};
  auto content_of = [](int i) {
    const std::size_t size = i < 6 ? (3u << 19) : (5u << 20);
    return "large paste " + std::to_string(i) + "\n" + std::string(size, static_cast<char>('a' + i));
  };
  auto post_of = [&](int i) {
    return std::pair{i < 6 ? std::string("/paste") : std::string("/paste-multipart"),
                     i < 6 ? json({{"content", content_of(i)}}).dump() : multipart_body({{"content", content_of(i)}})};
  };
  constexpr int kPosts = 8;
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosts; ++i)
    posters.emplace_back([&, i] {
      qy::http::ClientRequest req;
      req.method = "POST";
      std::tie(req.url, req.body) = post_of(i);
      req.url = child_url + req.url;
      req.headers = i < 6 ? auth : multipart;
      req.timeout = std::chrono::seconds(20);
      (void)qy::http::Client().send(req);
    });
  // The kill comes while a journalled post waits for its flush and a large
  // one sits between its file's flush and its index line.
  auto in_window = [&] {
    bool record = false, large = false;
    for (const auto& l : log_lines(log)) {
      record = record || l.find(" append ") != std::string::npos;
      large = large || (l.find(" synced ") != std::string::npos && l.ends_with(".txt"));
    }
    return record && large;
  };
  for (int i = 0; i < 2000 && !in_window(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool reached = in_window();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (auto& t : posters) t.join();
  ASSERT_TRUE(reached) << "the child never got that far";

  // The start-up repair and every post again, flushes logged here too.
  FlushLog here(log, false);
  jr::set_seam(&here);
  auto repaired = hd::repair_spool(spool());
  EXPECT_FALSE(repaired.indexed.empty()) << "the kill left no paste file without its index line";
  std::vector<std::string> answered;
  for (int i = 0; i < kPosts; ++i) {
    auto [path, body] = post_of(i);
    auto r = send("POST", path, body, i < 6 ? auth : multipart);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
    answered.push_back(body_json(r)["id"].get<std::string>());
  }
  jr::set_seam(nullptr);
  std::set<std::string> indexed;
  for (const auto& rec : index()) indexed.insert(rec.id);
  const auto lines = log_lines(log);
  for (int i = 0; i < kPosts; ++i) {
    SCOPED_TRACE(answered[i]);
    EXPECT_TRUE(indexed.contains(answered[i])) << "answered 200 but not in the index";
    EXPECT_TRUE(logged_durable(lines, spool(), answered[i] + ".txt")) << "answered 200 before it was durable";
    EXPECT_EQ(hd::read_paste_content_by_id(answered[i]), content_of(i));
  }
}

TEST_F(PasteCrashRetry, AJournalThreadThatCannotStartFailsNoLaterPostAndSigtermStillStops) {
  const std::string token_text = token("threadless");
  const HeaderPairs auth = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_text}};
  // The flusher's failed start costs the one post that found it missing;
  // the others' starts cost no post.
  struct Row {
    std::string thread;
    int first_status;
  };
  const Row rows[] = {{"flusher", 500}, {"checkpoint", 200}, {"zero-fill", 200}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.thread);
    // A spool of its own: its journal files not yet grown by another row.
    const std::string log = (home.state() / (row.thread + ".log")).string();
    const std::filesystem::path own = home.root() / ("spool-" + row.thread);
    std::filesystem::create_directories(own);
    pid_t child = 0;
    const std::string url = start_child(
        child, {{"PASTE_CRASH_FLUSH_LOG", log}, {"PASTE_CRASH_FAIL_THREAD", row.thread}, {"UUCP_SPOOL", own.string()}});
    ASSERT_FALSE(url.empty()) << "the child server did not start";
    for (int i = 0; i < 4; ++i, ++n) {
      qy::http::ClientRequest req;
      req.method = "POST";
      req.url = url + "/paste";
      req.body = json({{"content", "thread post " + std::to_string(n)}}).dump();
      req.headers = auth;
      req.timeout = std::chrono::seconds(10);
      auto r = qy::http::Client().send(req);
      ASSERT_TRUE(r) << "post " << i << " got no answer";
      EXPECT_EQ(r->status, i == 0 ? row.first_status : 200) << i << ": " << r->body;
      if (r->status == 200)
        EXPECT_EQ(hd::read_paste_content((own / (json::parse(r->body)["id"].get<std::string>() + ".txt")).string()),
                  "thread post " + std::to_string(n));
    }
    bool refused = false;
    for (const auto& l : log_lines(log)) refused = refused || l.ends_with("refused thread " + row.thread);
    EXPECT_TRUE(refused) << "no start of that thread was refused";
    ::kill(child, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 400 && done == 0; ++i) {
      done = ::waitpid(child, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "SIGTERM did not stop the server";
    }
  }
}

TEST_F(PasteCrashRetry, EmptyOrCutFileOfAnEarlierCrashIsNoStoredPaste) {
  // What a crash of the old writer left: the paste's name taken by an empty
  // file, or by a file cut inside its body, and no index line.
  const std::string content = "the paste that was cut";
  const std::string cid = quillory::ipfs::paste_cid(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  const std::string token = quillory::ipfs::cid_token(cid).value();
  for (std::string left : {std::string(), "--- 20200101_000000_x_" + token + " ---\nTitle: x\nSheaf: 1\n\nthe pas"}) {
    SCOPED_TRACE(left.size());
    const std::string cut = spool() + "/20200101_000000_x_" + token + ".txt";
    std::filesystem::remove(index_path());
    ASSERT_TRUE(qy::fs::write_atomic(cut, left));
    quillory::model::Paste p;
    p.content = content;
    auto r = hd::create_paste_as(p, spool(), "ivy");
    ASSERT_EQ(r.status, 200) << r.body;
    auto a = body_json(r);
    EXPECT_NE(a["uucp_path"], "") << "answered as already stored: " << r.body;
    EXPECT_EQ(hd::read_paste_content_by_id(a["id"].get<std::string>()), content);
    std::filesystem::remove(spool() + "/" + a["uucp_path"].get<std::string>());
    std::filesystem::remove(cut);
  }
}

TEST_F(PasteCrashRetry, EqualPostsAtOneMomentAllAnswer200AndStoreOnce) {
  // Same content and title from 16 threads at once: one file, one index
  // line, every answer 200 naming it.
  quillory::model::Paste p;
  p.content = "equal posts";
  p.title = "same title";
  std::vector<std::thread> threads;
  std::vector<qy::http::Response> answers(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { answers[i] = hd::create_paste_as(p, spool(), "ivy"); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& r : answers) {
    ASSERT_EQ(r.status, 200) << r.body;
    ids.insert(json::parse(r.body)["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(index().size(), 1u);
  EXPECT_EQ(spool_names().size(), 1u);
}

TEST_F(PasteCrashRetry, RepeatedUploadInOneSecondGivesOneIndexLine) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("POST", "/upload", "same bytes", as_agent({})).status, 200);
  std::set<std::string> files;
  for (const auto& rec : index()) files.insert(rec.filename);
  EXPECT_EQ(index().size(), files.size()) << "an upload's file got more than one index line";
}

}  // namespace
