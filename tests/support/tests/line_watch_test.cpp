/*
 * Runs small fake programs and watches their standard output line by line. The first two tests
 * spawn a child and hand its stdout pipe to a LineWatch; the third lets Child::start set up the
 * watch itself. Waits move forward through the output, and a failed wait tells an ended stream
 * apart from one that was merely quiet too long. The text captured so far also ends up in the
 * error when a program quits early.
 */
#include "tests/support/line_watch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lib/proc/proc.hpp"
#include "tests/support/fake_program.hpp"
#include "tests/support/support.hpp"

using namespace qy::testing;
using namespace std::chrono_literals;

namespace {

qy::proc::Child start(const FakeBin& bin, const std::string& name) {
  qy::proc::SpawnOptions so;
  so.stdout_mode = qy::proc::Stdio::pipe;
  auto c = qy::proc::spawn(qy::proc::Command(bin.program(name)), so);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  // A failed spawn is recorded by the expectation above but does not stop the test; the caller
  // gets an empty Child.
  return c ? std::move(*c) : qy::proc::Child{};
}

TEST(LineWatch, WaitsForLinesInTurn) {
  FakeBin bin;
  // The lines come 20 ms apart, so the waits below have to cope with output that is still
  // arriving. The last piece has no newline.
  bin.add("banner", FakeReply().ignores_stdin().prints_lines({"starting", "listening on 127.0.0.1:1", "ready", "ready again"}, 20ms).prints("tail"));
  auto child = start(bin, "banner");
  LineWatch out(child.stdout_fd());
  EXPECT_EQ(out.wait_for("listening on"), "listening on 127.0.0.1:1");
  EXPECT_EQ(out.wait_for("ready"), "ready");
  EXPECT_EQ(out.wait_for("ready"), "ready again");  // past the last match
  EXPECT_TRUE(out.wait_end());
  // The stream has already ended, so this wait fails for that reason and not through its time
  // limit.
  auto missing = out.wait_for("never");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("the output ended"), std::string::npos) << missing.error();
  EXPECT_EQ(out.lines().back(), "tail");  // the unfinished last line counts once the writer ends
  EXPECT_EQ(out.text(), "starting\nlistening on 127.0.0.1:1\nready\nready again\ntail");
  child.wait();
}

TEST(LineWatch, TimesOutQuotingTheOutputAndNeverBlocksTheWriter) {
  FakeBin bin;
  // A million bytes of whole lines before it: far past a pipe's buffer.
  bin.add("chatty", FakeReply().ignores_stdin().floods(200000 * 5, "spam\n").prints("up\n").sleeps(30s));
  auto child = start(bin, "chatty");
  LineWatch out(child.stdout_fd());
  // The predicate sees the line without its newline. The flood is 1,000,000 bytes, or 200,000
  // whole five-byte lines, so "up" starts on a fresh line. It can be seen only if the pipe was
  // drained all along; otherwise the program would block in the flood.
  EXPECT_EQ(out.wait_for_line([](std::string_view l) { return l == "up"; }, 10s), "up");
  const auto t0 = std::chrono::steady_clock::now();
  auto none = out.wait_for("down", 100ms);
  // The bound is far above the 100 ms limit to allow for a slow machine, yet well below the
  // program's 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(none);
  // The error quotes the output, so just its first 200 characters are printed on failure.
  EXPECT_NE(none.error().find("none within"), std::string::npos) << none.error().substr(0, 200);
  EXPECT_FALSE(out.ended());
  child.stop(100ms);
}

TEST(LineWatch, ChildStartWatchesStdout) {
  FakeBin bin;
  bin.add("srv", FakeReply().ignores_stdin().prints("hello from srv\n").prints_err("to stderr\n").sleeps(30s));
  TempDir tmp;
  SpawnOptions opts;
  opts.watch_stdout = true;
  opts.output_file = tmp.path() / "err.log";
  // Port 0 means there is no port to wait for: this program opens none and the start still
  // succeeds.
  auto child = Child::start(bin.program("srv"), {}, 0, opts);
  ASSERT_TRUE(child) << child.error();
  ASSERT_NE(child->output(), nullptr);
  EXPECT_EQ(child->output()->wait_for("hello"), "hello from srv");
  // The stderr line follows the stdout one; give it time to reach the file.
  for (int i = 0; i < 200 && slurp(tmp.path() / "err.log").empty(); ++i) std::this_thread::sleep_for(25ms);
  child->stop(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp(tmp.path() / "err.log"), "to stderr\n");

  // A program that ends before its port opens: the error shows what it printed.
  bin.add("quits", FakeReply().ignores_stdin().prints("bad flag --x\n").exits(2));
  // With a real port number the start waits for a connection to be accepted. This program exits
  // with 2 first, so the start reports the exit.
  auto failed = Child::start(bin.program("quits"), {}, free_port(), opts);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("exited with status 2 before accepting connections"), std::string::npos);
  // The quoted output is escaped: its newline shows up as a backslash and an n.
  EXPECT_NE(failed.error().find("its output: \"bad flag --x\\n\""), std::string::npos) << failed.error();
}

}  // namespace
