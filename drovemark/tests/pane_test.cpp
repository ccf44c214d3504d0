// The pane stream: the run-id form, the frames, and the producer over a real
// tmux server (a stand-in tmux where calls are counted).
#include "drovemark/pane.hpp"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "drovemark/front.hpp"
#include "drovemark/names.hpp"
#include "drovemark/tests/support/run_kit.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/sse.hpp"

namespace drovemark {
namespace {

using namespace std::chrono_literals;
using testing::RunKit;

constexpr const char* kRun = "20260102_030405_0a1b2c3d";

// Keeps every write; refuses writes after `limit` of them (a viewer gone).
class Collect : public qy::http::Sink {
 public:
  explicit Collect(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    if (writes_.size() >= limit_) return false;
    writes_.emplace_back(bytes);
    return true;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::size_t limit_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

bool tmux_session(const std::string& session, const std::string& command, int width = 80, int height = 3) {
  qy::proc::Command c("tmux", {"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
                               "-s", session, "sh", "-c", command});
  c.search_path = true;
  c.may_start_server = true;  // the tmux server outlives this call
  auto r = qy::proc::run(c);
  return r && r->success();
}

void kill_session(const std::string& session) {
  qy::proc::Command c("tmux", {"kill-session", "-t", "=" + session});
  c.search_path = true;
  (void)qy::proc::run(c);
}

// A stand-in tmux on the kit's PATH running `body` with LOG set to the
// returned file.
std::filesystem::path fake_tmux(const RunKit& kit, const std::string& body) {
  const auto log = kit.dir.path() / "tmux-calls";
  const auto fake = kit.bin.dir() / "tmux";
  qy::testing::put(fake, "#!/bin/sh\nLOG='" + log.string() + "'\n" + body);
  ::chmod(fake.c_str(), 0755);
  return log;
}

// A run directory for the task, so its newest run is found.
void add_run(const RunKit& kit, const std::string& name, const std::string& run) {
  std::filesystem::create_directories(kit.run_dir(name, run));
}

TEST(Pane, RunIdForm) {
  const std::pair<std::string, bool> cases[] = {
      {"20260102_030405_0a1b2c3d", true},   {"20260102_030405_0A1B2C3D", false},
      {"20260102_030405_0a1b2c3d.1", false}, {"x:0", false},
      {"2026010_0304051_0a1b2c3d", false},  {"20260102-030405_0a1b2c3d", false},
      {"20260102_030405_0a1b2c3g", false},  {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_run_id(text), want) << text;
}

TEST(Pane, FramesAndTails) {
  const std::pair<std::string, std::string> frames[] = {
      {"no run found", "data: no run found\n\n"},
      {"a\nb\nc\n", "data: a\ndata: b\ndata: c\ndata: \n\n"},
      {"", "data: \n\n"},
      {"\n\nx", "data: \ndata: \ndata: x\n\n"},
  };
  for (const auto& [text, want] : frames) EXPECT_EQ(sse_frame(text), want);
  EXPECT_EQ(tail_chars("abcdef", 3), "def");
  EXPECT_EQ(tail_chars("ab", 3), "ab");
  EXPECT_EQ(tail_chars("x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 3), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Pane, NoSessionGivesOneFrameAndNoTmuxCall) {
  RunKit kit;
  kit.bin.add("tmux");  // counts calls; none may come
  add_run(kit, "t", kRun);
  struct Case {
    std::string name, run;
  };
  const Case cases[] = {
      {"none", ""},  // no runs folder
      {"t", "x:0"},
      {"t", "20260102_030405_0a1b2c3d.1"},
      {"t", "20260102_030405_0a1b2c3"},
      {"..", ""},
      {"..", kRun},
      {"a/b", kRun},
  };
  for (const auto& c : cases) {
    Collect sink;
    EXPECT_TRUE(watch(kit.app, c.name, c.run, sink, {})) << c.name << " " << c.run;
    EXPECT_EQ(sink.writes(), std::vector<std::string>{"data: no run found\n\n"}) << c.name << " " << c.run;
  }
  EXPECT_TRUE(kit.bin.calls("tmux").empty());
}

TEST(Pane, ALivePaneThenItsEnd) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  add_run(kit, "t", "20260101_000000_00000000");
  add_run(kit, "t", kRun);  // the newest
  const std::string session = session_name("t", kRun);
  ASSERT_TRUE(tmux_session(session, "printf 'a\\nb\\nc'; exec sleep 60"));
  std::this_thread::sleep_for(300ms);

  Collect sink;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    watch(kit.app, "t", "", sink, {});
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (sink.writes().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto seen = sink.writes();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "data: a\ndata: b\ndata: c\ndata: \n\n");
  EXPECT_EQ(seen[1], seen[0]);  // unchanged pane, the same frame again

  kill_session(session);
  const auto killed = std::chrono::steady_clock::now();
  while (!done && std::chrono::steady_clock::now() < killed + 10s) std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::steady_clock::now() - killed;
  producer.join();
  EXPECT_EQ(sink.writes().back(), "data: (tmux session ended)\n\n");
  // One period plus one capture.
  EXPECT_LT(took, kit.app.pane_period + 5s);

  // A "run" naming no session: the end at once.
  Collect other;
  EXPECT_TRUE(watch(kit.app, "t", "20260101_000000_00000000", other, {}));
  EXPECT_EQ(other.writes(), std::vector<std::string>{"data: (tmux session ended)\n\n"});
}

TEST(Pane, AFullPaneKeepsStreamingItsLastCharacters) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  kit.app.pane_period = 100ms;
  add_run(kit, "t", kRun);
  ASSERT_TRUE(tmux_session(session_name("t", kRun), "seq -f '%086g' 1 3000; exec sleep 60", 200, 50));
  // The pane text: 3000 lines of 86 digits, then the cursor's empty line.
  std::string full;
  for (int i = 1; i <= 3000; ++i) {
    std::string n = std::to_string(i);
    full += std::string(86 - n.size(), '0') + n + "\n";
  }
  full += "\n";
  const std::string want = sse_frame(full.substr(full.size() - 4000));

  Collect sink(60);
  watch(kit.app, "t", "", sink, {});
  auto seen = sink.writes();
  ASSERT_EQ(seen.size(), 60u);
  EXPECT_EQ(seen.back(), want);
  for (const auto& f : seen) EXPECT_EQ(f.find("(tmux session ended)"), std::string::npos);
}

TEST(Pane, CaptureTargetsTheExactSession) {
  QY_NEEDS_PROGRAM("tmux");
  RunKit kit;
  const std::string session = session_name("t", kRun);
  ASSERT_TRUE(tmux_session(session + "x", "printf other; exec sleep 60"));
  EXPECT_EQ(capture_pane(session).kind, PaneCapture::Kind::ended);
  ASSERT_TRUE(tmux_session(session, "printf mine; exec sleep 60", 20, 2));
  std::this_thread::sleep_for(300ms);
  auto c = capture_pane(session);
  EXPECT_EQ(c.kind, PaneCapture::Kind::text);
  EXPECT_EQ(c.text, "mine\n\n");
}

// Viewers of one session share its captures; a viewer still gets a newer
// capture after every period.
TEST(Pane, ViewersOfOneSessionShareItsCaptures) {
  RunKit kit;
  kit.app.pane_period = 400ms;
  add_run(kit, "t", kRun);
  // Each call counted; the count is the pane.
  const auto log = fake_tmux(kit, "echo x >> \"$LOG\"\nprintf 'pane %s\\n' \"$(wc -l < \"$LOG\")\"\n");

  constexpr int kViewers = 8;
  std::vector<std::unique_ptr<Collect>> sinks;
  for (int i = 0; i < kViewers; ++i) sinks.push_back(std::make_unique<Collect>(4));
  std::atomic<int> ready{0};
  std::vector<std::thread> viewers;
  for (auto& sink : sinks)
    viewers.emplace_back([&, s = sink.get()] {
      ++ready;
      while (ready < kViewers) std::this_thread::yield();
      watch(kit.app, "t", "", *s, {});
    });
  for (auto& v : viewers) v.join();

  auto number = [](const std::string& frame) {
    const std::string head = "data: pane ";
    EXPECT_TRUE(frame.starts_with(head) && frame.ends_with("\ndata: \n\n")) << frame;
    return std::atoi(frame.c_str() + head.size());
  };
  for (const auto& sink : sinks) {
    auto frames = sink->writes();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], "data: pane 1\ndata: \n\n");  // the first capture, shared by all
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(number(frames[i]), number(frames[i - 1])) << i;
  }
  // Five rounds of captures (the fifth frame is refused); each viewer alone would make 40.
  const auto calls = qy::text::split_lines(qy::testing::slurp(log));
  EXPECT_GE(calls.size(), 5u);
  EXPECT_LE(calls.size(), 10u);
}

// Over HTTP: the answer's head, the frames, and a viewer that leaves.
TEST(Pane, StreamOverHttpAndAViewerThatLeaves) {
  RunKit kit;
  kit.app.pane_period = 200ms;
  add_run(kit, "a b", kRun);
  // Each call's time logged; a fixed pane.
  const auto log = fake_tmux(kit, "date +%s%N >> \"$LOG\"\nprintf 'pane\\n'\n");

  qy::testing::LoopbackServer server(make_http_app(std::make_shared<App>(kit.app)));
  ASSERT_TRUE(server.started());
  auto sse = qy::testing::SseReader::open(server.base_url() + "/api/task/a%20b/watch");
  ASSERT_TRUE(sse) << sse.error();
  EXPECT_EQ(sse->status(), 200);
  EXPECT_EQ(sse->header("Content-Type").value_or(""), "text/event-stream; charset=utf-8");
  for (int i = 0; i < 3; ++i) {
    auto ev = sse->next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data, "pane\n");
  }
  sse->close();
  const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  std::this_thread::sleep_for(5s);
  // At most the capture already under way when the viewer left.
  int after = 0;
  const std::string calls = qy::testing::slurp(log);
  for (auto line : qy::text::split_lines(calls))
    if (!line.empty() && std::stoll(std::string(line)) > left_ns) ++after;
  EXPECT_LE(after, 1);

  auto none = qy::testing::SseReader::open(server.base_url() + "/api/task/none/watch");
  ASSERT_TRUE(none) << none.error();
  auto ev = none->next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, "no run found");
  EXPECT_TRUE(none->wait_end());
}

}  // namespace
}  // namespace drovemark
