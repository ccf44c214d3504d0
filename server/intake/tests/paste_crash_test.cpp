// Paste creation across a crash: a server process is killed (SIGKILL) while
// posts are in flight; a retry of every post must then find its paste whole.
// The server runs in a child process started from this test binary (the
// ChildServer test below, which only serves when PASTE_CRASH_PORT_FILE is
// set).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "server/intake/create_paste.hpp"
#include "server/intake/tests/paste_fixture.hpp"
#include "server/ipfs/ipfs.hpp"

extern char** environ;

namespace hd = quillory::handlers;
using namespace paste_test;

namespace {

TEST(PasteCrash, ChildServer) {
  const char* port_file = std::getenv("PASTE_CRASH_PORT_FILE");
  if (!port_file) GTEST_SKIP() << "serves only as the child of PasteCrashRetry";
  auto rows = intake_test::identity_rows(quillory::handlers::register_paste_routes);
  ASSERT_TRUE(rows.router);
  qy::http::App app(std::move(*rows.router));
  qy::testing::LoopbackServer server(std::move(app));
  ASSERT_TRUE(server.started());
  {
    std::ofstream out(std::string(port_file) + ".part");
    out << server.port();
  }
  std::rename((std::string(port_file) + ".part").c_str(), port_file);
  std::this_thread::sleep_for(std::chrono::seconds(30));  // killed long before
}

class PasteCrashRetry : public PasteLive {
 protected:
  std::string index_path() const { return spool() + "/index.jsonl"; }
};

TEST_F(PasteCrashRetry, KilledWhilePostingThenRetriedFindsEveryPasteWhole) {
  auto made = send("POST", "/api/account", R"({"name":"crash","password":"password1"})", kJson);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = body_json(made)["token"];
  const HeaderPairs auth = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};

  const std::string port_file = (home.state() / "child.port").string();
  env.set("PASTE_CRASH_PORT_FILE", port_file);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string filter = "--gtest_filter=PasteCrash.ChildServer";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv, environ), 0);
  env.unset("PASTE_CRASH_PORT_FILE");
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(port.empty()) << "the child server did not start";
  const std::string child_url = "http://127.0.0.1:" + port;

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
