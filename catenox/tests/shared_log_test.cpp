// Two programs on one log: this one through catenox_core, the other through
// the paste server's writer, both across several trims.
#include <gtest/gtest.h>

#include <thread>

#include "catenox/telemetry.hpp"
#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "tests/support/support.hpp"

#ifdef CATENOX_SERVER_WRITER
TEST(SharedLog, TwoProgramsAppendAcrossTrimsAndEveryLineStaysWhole) {
  namespace tm = catenox::telemetry;
  qy::testing::TempDir dir;
  const auto log = dir.path() / "events.jsonl";
  constexpr int kEach = 1000;
  constexpr std::size_t kPad = 900;  // about 2 MB in all: several trims

  std::expected<qy::proc::Output, std::string> server;
  std::thread other([&] {
    qy::proc::RunOptions opts;
    opts.timeout = std::chrono::seconds(120);
    server = qy::proc::run(
        qy::proc::Command(CATENOX_SERVER_WRITER, {log.string(), std::to_string(kEach), std::to_string(kPad)}), opts);
  });
  for (int waited = 0; !std::filesystem::exists(log.string() + ".ready"); ++waited) {
    ASSERT_LT(waited, 30000) << "the other writer did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  qy::testing::put(log.string() + ".go", "");
  for (int i = 0; i < kEach; ++i) {
    tm::Event e;
    e.kind = "split";
    e.source = "chain";
    e.label = "core-" + std::to_string(i) + "-" + std::string(kPad, 'c');
    ASSERT_TRUE(tm::append(log, e));
  }
  other.join();
  ASSERT_TRUE(server.has_value()) << server.error();
  ASSERT_TRUE(server->success()) << server->err.bytes;

  auto text = qy::fs::read_file(log);
  ASSERT_TRUE(text);
  auto lines = qy::text::split_lines(*text);
  ASSERT_LT(lines.size(), 2u * kEach);  // trimmed more than once
  ASSERT_GT(lines.size(), 200u);
  int last_core = -1, last_server = -1;
  for (std::string_view line : lines) {
    auto e = tm::read_line(line);
    ASSERT_TRUE(e) << line.substr(0, 120);
    const bool core = e->label.starts_with("core-");
    ASSERT_TRUE(core || e->label.starts_with("server-")) << e->label.substr(0, 40);
    const std::string_view rest = std::string_view(e->label).substr(core ? 5 : 7);
    const int seq = std::stoi(std::string(rest.substr(0, rest.find('-'))));
    ASSERT_EQ(e->label.size(), (core ? 5u : 7u) + std::to_string(seq).size() + 1 + kPad);
    // A trim drops only the oldest lines of the shared order, so what is
    // left of each writer is an unbroken run: a gap is a lost line.
    int& last = core ? last_core : last_server;
    if (last >= 0) EXPECT_EQ(seq, last + 1) << (core ? "core" : "server") << " line lost or out of order";
    last = seq;
  }
  // The last line of the log is one writer's newest, and the other writer's
  // run, when any is left, ends at its newest too.
  EXPECT_TRUE(last_core == kEach - 1 || last_server == kEach - 1);
  if (last_core >= 0) EXPECT_EQ(last_core, kEach - 1);
  if (last_server >= 0) EXPECT_EQ(last_server, kEach - 1);
}
#endif
