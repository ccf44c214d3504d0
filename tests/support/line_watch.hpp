// The lines a child writes on a pipe, read on a thread of their own as they
// arrive (the child never blocks on a full pipe), and waits for a line: a
// banner, a readiness line, a progress line.
//
//   qy::testing::LineWatch out(child.stdout_fd());
//   auto line = out.wait_for("listening on");
//   ASSERT_TRUE(line) << line.error();   // the error holds the output so far
//
// Each wait looks at the lines after the one the previous wait matched, so
// waiting twice for the same text finds its second line. All calls are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qy::testing {

class LineWatch {
 public:
  // Reads from a duplicate of fd; the caller keeps (and closes) its own.
  explicit LineWatch(int fd);
  ~LineWatch();  // stops reading and joins
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  // The first line (without its line feed) holding `needle`, or one the
  // predicate accepts, waiting up to `timeout`. Fails when the wait runs
  // out or the writer ends first; the error quotes the output so far.
  std::expected<std::string, std::string> wait_for(std::string_view needle,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::expected<std::string, std::string> wait_for_line(const std::function<bool(std::string_view)>& accept,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until every writer closed the pipe; false when the wait ran out.
  bool wait_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<std::string> lines() const;  // complete lines so far
  std::string text() const;                // every byte so far (kept up to 64 MiB)
  bool ended() const;

 private:
  void read_loop();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<std::string> lines_;
  std::size_t partial_from_ = 0;  // where the unfinished line starts in text_
  std::size_t cursor_ = 0;        // lines already matched past
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace qy::testing
