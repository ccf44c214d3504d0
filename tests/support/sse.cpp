/*
 * Runs an event-stream GET over a non-blocking socket. open() connects, sends the request and
 * parses the head; after that, bytes move only while next() or wait_end() calls pump(), which
 * passes them through feed_body() to strip the framing, parse_lines() to cut lines and take_line()
 * to build events in ready_. raw_ holds the head at first and later the chunk bytes still
 * incomplete, while body_ only grows and parsed_ marks how far it has been cut. Each public call
 * turns its timeout into one absolute deadline, so repeated short reads do not extend the wait.
 */
#include "tests/support/sse.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace qy::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever"; with 0 it still reports
// what is ready now, so a passed deadline means one last look. Fractions are cut: 0.9 ms left
// gives 0.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool same_name(std::string_view a, std::string_view b) {
  return qy::text::ascii_lower(a) == qy::text::ascii_lower(b);
}

// Connects a non-blocking socket to host:port within the deadline.
std::expected<int, std::string> connect_to(const std::string& host, const std::string& port,
                                           Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return std::unexpected("resolve " + host + ": " + ::gai_strerror(rc));
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // A non-blocking connect normally reports EINPROGRESS, which means it is still under way; any
    // other error rules this address out and the next one is tried.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = qy::text::last_os_error();
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has finished, not that it worked: SO_ERROR holds the
    // outcome. err stays 0 when poll() gives up, which is how the message below tells a timeout
    // from a refusal.
    if (::poll(&p, 1, ms_left(deadline)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = err ? qy::text::os_error_text(err) : "timed out";
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return std::unexpected("connect " + host + ":" + port + ": " + last);
}

// send() may take only part of the bytes, so the sent prefix is dropped and the rest retried; a
// full socket buffer (EAGAIN) waits for room until the deadline. MSG_NOSIGNAL turns a peer that
// has gone away into an error return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, ms_left(deadline)) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::expected<SseReader, std::string> SseReader::open(const std::string& url, const Headers& headers,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::unexpected("not an http URL: " + url);
  const std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority, port = "80";
  // An IPv6 host is bracketed because it contains colons itself: "[::1]:8080" has its bracket at
  // 4, giving host "::1" and port "8080" from index 6. The Host header below uses the authority,
  // so it keeps the brackets and port.
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::unexpected("bad host in URL: " + url);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::unexpected("bad host in URL: " + url);

  auto fd = connect_to(host, port, deadline);
  if (!fd) return std::unexpected(fd.error());
  SseReader r;
  // From here the reader owns the descriptor, so each early error return closes it through the
  // destructor.
  r.fd_ = *fd;
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nAccept: text/event-stream\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (!send_all(r.fd_, head, deadline)) return std::unexpected("send to " + authority + ": " + qy::text::last_os_error());

  // The head.
  std::size_t end = std::string::npos;
  char buf[16384];
  // One read can bring the end of the head together with the first body bytes; whatever follows
  // the blank line stays in raw_ after the erase below.
  while ((end = r.raw_.find("\r\n\r\n")) == std::string::npos) {
    if (r.raw_.size() > 65536) return std::unexpected("answer head over 64 KiB");
    pollfd p{r.fd_, POLLIN, 0};
    if (::poll(&p, 1, ms_left(deadline)) != 1) return std::unexpected("no answer head within the timeout");
    ssize_t n = ::recv(r.fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::unexpected("connection closed before the answer head");
    r.raw_.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head_text = r.raw_.substr(0, end);
  r.raw_.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // Twelve characters is the length of "HTTP/1.1 200", which keeps the substr(9, 3) below in range
  // and puts the code at 9 to 11.
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0)
    return std::unexpected("bad status line: " + status_line);
  auto code = qy::text::parse_unsigned<std::uint16_t>(std::string_view(status_line).substr(9, 3));
  if (!code) return std::unexpected("bad status line: " + status_line);
  r.status_ = *code;
  // line_end is the CRLF before the next field. head_text was cut ahead of the blank line, so the
  // last field has no CRLF and runs to the end, which also stops the loop.
  while (line_end != std::string::npos) {
    const std::size_t from = line_end + 2;
    line_end = head_text.find("\r\n", from);
    const std::string line = head_text.substr(from, line_end == std::string::npos ? std::string::npos : line_end - from);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers_.emplace_back(line.substr(0, colon), std::string(qy::text::trim_ascii(std::string_view(line).substr(colon + 1))));
  }
  // Chunked wins when both fields are present; with neither, framing_ stays at close and the body
  // runs until the server disconnects.
  if (auto te = r.header("transfer-encoding"); te && qy::text::ascii_lower(*te).find("chunked") != std::string::npos) {
    r.framing_ = Framing::chunked;
  } else if (auto cl = r.header("content-length")) {
    auto n = qy::text::parse_unsigned<std::uint64_t>(*cl);
    if (!n) return std::unexpected("bad Content-Length: " + *cl);
    r.framing_ = Framing::length;
    r.length_left_ = *n;
  }
  std::string early;
  // raw_ must be emptied first, since the chunked branch of feed_body() appends its argument to
  // raw_ and would otherwise see these bytes twice. The call is made even with nothing early, so
  // that "Content-Length: 0" ends the stream at once.
  early.swap(r.raw_);
  r.feed_body(early);
  return r;
}

// The member initializers run first, so fd_ is -1 and the close() inside the assignment has
// nothing to close.
SseReader::SseReader(SseReader&& o) noexcept { *this = std::move(o); }

SseReader& SseReader::operator=(SseReader&& o) noexcept {
  if (this != &o) {
    close();
    // Leaves the source at -1, so its destructor cannot close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    framing_ = o.framing_;
    length_left_ = o.length_left_;
    raw_ = std::move(o.raw_);
    ended_ = o.ended_;
    failure_ = std::move(o.failure_);
    body_ = std::move(o.body_);
    parsed_ = o.parsed_;
    bom_checked_ = o.bom_checked_;
    type_ = std::move(o.type_);
    data_ = std::move(o.data_);
    last_id_ = std::move(o.last_id_);
    retry_ = o.retry_;
    ready_ = std::move(o.ready_);
    comments_ = std::move(o.comments_);
  }
  return *this;
}

SseReader::~SseReader() { close(); }

// Can be repeated, as fd_ becomes -1. Events already queued can still be taken with next(); once
// they run out, pump() finds no descriptor and marks the stream ended, with no failure set.
void SseReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> SseReader::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

std::optional<SseEvent> SseReader::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Queued events go out before the end of the stream is reported. pump() can return true without
  // completing an event, so the loop continues until one is ready, the stream ends or the deadline
  // passes.
  while (ready_.empty() && !ended_)
    if (!pump(deadline) && !ended_) break;
  if (ready_.empty()) return std::nullopt;
  SseEvent ev = std::move(ready_.front());
  ready_.pop_front();
  return ev;
}

bool SseReader::wait_end(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ended_)
    if (!pump(deadline) && !ended_) return false;
  return true;
}

bool SseReader::pump(Clock::time_point deadline) {
  if (ended_ || fd_ < 0) {
    ended_ = true;
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms_left(deadline)) != 1) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    if (n < 0) failure_ = qy::text::last_os_error();
    else if (framing_ == Framing::chunked) failure_ = "connection closed inside the chunked body";
    else if (framing_ == Framing::length && length_left_ > 0) failure_ = "connection closed before Content-Length was reached";
    ended_ = true;
    // Nothing more can follow, so a final CR that was held back now counts as a line end: after
    // "data: a\r\n\r" this is what dispatches the event. Text without a line end stays unparsed.
    parse_lines(true);
    return false;
  }
  feed_body(std::string_view(buf, static_cast<std::size_t>(n)));
  return true;
}

void SseReader::feed_body(std::string_view bytes) {
  if (framing_ == Framing::close) {
    body_.append(bytes);
  } else if (framing_ == Framing::length) {
    // Bytes past the declared length are ignored and do not reach body_.
    const std::size_t take = bytes.size() < length_left_ ? bytes.size() : static_cast<std::size_t>(length_left_);
    body_.append(bytes.substr(0, take));
    length_left_ -= take;
    if (length_left_ == 0) ended_ = true;
  } else {
    raw_.append(bytes);
    for (;;) {
      const std::size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) break;
      std::string_view size_text = std::string_view(raw_).substr(0, eol);
      // Drops a chunk extension: "5;x=1" leaves "5", read as hexadecimal.
      size_text = size_text.substr(0, size_text.find(';'));
      auto size = qy::text::parse_unsigned<std::uint64_t>(qy::text::trim_ascii(size_text), 16);
      if (!size) {
        failure_ = "bad chunk size line";
        ended_ = true;
        break;
      }
      if (*size == 0) {
        ended_ = true;  // trailers are not read
        break;
      }
      // A chunk is taken only when whole, otherwise it waits in raw_ for the next read.
      // "5\r\nhello\r\n" has eol 1 and needs 1+2+5+2 = 10 bytes; the data starts at 3 and all 10
      // are erased.
      if (raw_.size() < eol + 2 + *size + 2) break;
      body_.append(raw_, eol + 2, *size);
      raw_.erase(0, eol + 2 + *size + 2);
    }
  }
  parse_lines(ended_);
}

void SseReader::parse_lines(bool at_end) {
  if (!bom_checked_ && body_.size() - parsed_ >= 3) {
    // A leading byte order mark is stepped over by moving parsed_, so body() still shows it.
    if (body_.compare(parsed_, 3, "\xEF\xBB\xBF") == 0) parsed_ += 3;
    bom_checked_ = true;
  }
  for (;;) {
    const std::size_t eol = body_.find_first_of("\r\n", parsed_);
    if (eol == std::string::npos) break;
    // A CR at the very end may be the first half of a CRLF.
    if (body_[eol] == '\r' && eol + 1 == body_.size() && !at_end) break;
    take_line(std::string_view(body_).substr(parsed_, eol - parsed_));
    parsed_ = eol + 1;
    if (body_[eol] == '\r' && parsed_ < body_.size() && body_[parsed_] == '\n') ++parsed_;
  }
}

void SseReader::take_line(std::string_view line) {
  if (line.empty()) {
    // Without a data line nothing is dispatched, and the type and retry are dropped. last_id_ is
    // not cleared, so later events carry it until another id arrives. "data: a", "data: b" collect
    // as "a\nb\n" and give "a\nb"; a lone "data" line gives an event with empty data.
    if (!data_.empty()) {
      data_.pop_back();  // the line feed after the last data line
      ready_.push_back(SseEvent{type_.empty() ? "message" : type_, std::move(data_), last_id_, retry_});
    }
    type_.clear();
    data_.clear();
    retry_.reset();
    return;
  }
  if (line[0] == ':') {
    comments_.emplace_back(line.substr(1));
    return;
  }
  const std::size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon), value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    // Only one space is removed: "data:  x" keeps " x".
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    type_ = value;
  } else if (field == "data") {
    data_.append(value);
    data_ += '\n';
  } else if (field == "id") {
    // An id containing a NUL is ignored and the previous one stays; an empty id resets it.
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    // Digits only, so a sign, a space or a fraction leaves retry_ as it was.
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos)
      if (auto v = qy::text::parse_unsigned<std::uint32_t>(value)) retry_ = static_cast<long>(*v);
  }
}

}  // namespace qy::testing
