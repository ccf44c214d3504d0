// A server-sent-events client for tests: it opens a GET on a plain-HTTP
// URL, reads the answer's head, then reads the event stream as it comes
// (chunked, Content-Length or close-delimited) and parses it as a browser's
// EventSource does: "event", "data" (lines joined with line feeds), "id",
// "retry", comments (lines starting with ":"), an event dispatched by an
// empty line, CRLF, LF and CR line ends, an unfinished event at the end
// dropped. Reads happen inside next() on the caller's thread, each with a
// deadline, so nothing runs in the background and a quiet stream never
// holds a test.
//
//   auto sse = qy::testing::SseReader::open(base + "/api/task/t/watch");
//   ASSERT_TRUE(sse) << sse.error();
//   auto ev = sse->next();          // the first event, or nullopt
//   EXPECT_EQ(ev->data, "no run found");
//   EXPECT_TRUE(sse->wait_end());   // the server ended the stream
//
// One reader is used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qy::testing {

struct SseEvent {
  std::string type = "message";  // the "event" field, "message" without one
  std::string data;              // the data lines joined by line feeds
  std::string id;                // the last event id at dispatch
  std::optional<long> retry;     // a "retry" field of this event
};

class SseReader {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects, sends the request (Accept: text/event-stream and `headers`)
  // and reads the head; fails on a bad URL, no connection, or no head
  // within the timeout. Any status is an answer.
  static std::expected<SseReader, std::string> open(
      const std::string& url, const Headers& headers = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  SseReader(SseReader&& o) noexcept;
  SseReader& operator=(SseReader&& o) noexcept;
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;
  ~SseReader();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // First value of a header field (name without regard to case).
  std::optional<std::string> header(std::string_view name) const;

  // The next event, waiting up to `timeout` for it; nullopt when the stream
  // ended first (ended() is then true) or the wait ran out.
  std::optional<SseEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits up to `timeout` for the server to end the stream, keeping the
  // events that come meanwhile for next(); true when it ended.
  bool wait_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool ended() const { return ended_; }
  // Why the stream ended when that was not the server's clean end (a reset,
  // a broken chunk); "" otherwise.
  const std::string& failure() const { return failure_; }

  // Every body byte so far (chunk framing removed), for exact frame checks.
  const std::string& body() const { return body_; }
  // Comment lines so far, without their ":".
  const std::vector<std::string>& comments() const { return comments_; }
  // Drops the connection, as a viewer that goes away.
  void close();

 private:
  SseReader() = default;
  // Reads what arrives within the deadline into body_ and parses it;
  // false when nothing came (deadline) or the stream ended.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void feed_body(std::string_view bytes);
  void parse_lines(bool at_end);
  void take_line(std::string_view line);

  int fd_ = -1;
  int status_ = 0;
  Headers headers_;
  // Framing of the body.
  enum class Framing { chunked, length, close } framing_ = Framing::close;
  std::uint64_t length_left_ = 0;
  std::string raw_;  // bytes not yet de-framed
  bool ended_ = false;
  std::string failure_;
  std::string body_;
  std::size_t parsed_ = 0;  // bytes of body_ already cut into lines
  bool bom_checked_ = false;
  // The event being built.
  std::string type_, data_, last_id_;
  std::optional<long> retry_;
  std::deque<SseEvent> ready_;
  std::vector<std::string> comments_;
};

}  // namespace qy::testing
