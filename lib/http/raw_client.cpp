/*
 * Makes one HTTP/1 exchange over a plain TCP socket and parses the answer as a Profile dictates.
 * call runs exchange and words its Failure through the profile's describe; exchange resolves,
 * connects, sends head and body, reads until the peer closes or FrameEnd says the answer is whole,
 * and hands the bytes to parse_answer. FrameEnd and parse_answer share head_lines, status_of and
 * framing_of, so they agree on how a body is framed. The profiles at the end differ in time-outs,
 * tolerance and error wording. Sockets are non-blocking, and each poll is cut to the time left
 * before the deadline.
 */
#include "lib/http/raw_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/core.h>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace qy::http::raw {

namespace {

using Clock = std::chrono::steady_clock;
using Stage = Failure::Stage;

std::unexpected<Failure> fail(Stage s, std::string detail = {}) {
  Failure f{s, std::move(detail), {}, {}};
  return std::unexpected(std::move(f));
}

// Closes the socket when exchange returns early.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string address_text(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a->sin_port));
}

// Milliseconds to wait: the step's own time-out, but never past the deadline.
int wait_ms(std::chrono::milliseconds step, Clock::time_point deadline, bool& deadline_bound) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already passed gives 0, since a negative time-out would make poll wait for ever.
  // With a step of 1500 ms and 400 ms left the wait is 400 and deadline_bound is true; a tie
  // counts as the deadline.
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  deadline_bound = left <= step;
  return static_cast<int>(std::min(step, left).count());
}

// 0: ready; ETIMEDOUT-like: -1 with errno set.
int wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EAGAIN;  // what a socket time-out reports
      return -1;
    }
    // Any event counts as ready, errors and hang-ups included; the caller's next socket call then
    // tells what happened.
    return 0;
  }
}

int connect_one(const addrinfo* ai, std::chrono::milliseconds step, Clock::time_point deadline, int& err) {
  // Non-blocking, so that connect, send and recv return at once and the waiting is done in poll
  // under a time limit.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    err = errno;
    ::close(fd);
    return -1;
  }
  bool by_deadline = false;
  if (wait_for(fd, POLLOUT, wait_ms(step, deadline, by_deadline)) != 0) {
    // wait_for reports a time-out as EAGAIN; a connect that ran out of time is named ETIMEDOUT
    // instead.
    err = errno == EAGAIN ? ETIMEDOUT : errno;
    ::close(fd);
    return -1;
  }
  // A writable socket only means the attempt is over; SO_ERROR holds its outcome.
  int so = 0;
  socklen_t len = sizeof so;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
  if (so != 0) {
    err = so;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string_view trim(std::string_view s) { return qy::text::trim(s); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::uint16_t> status_of(std::string_view line) {
  std::size_t i = 0;
  // The second word must be the number: HTTP/1.1 200 OK gives 200, while a line of one word, or a
  // code that does not fit 16 bits, gives none.
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t s = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i == s) return std::nullopt;
    if (word == 1) {
      auto v = qy::text::parse_unsigned<std::uint16_t>(line.substr(s, i - s));
      if (!v) return std::nullopt;
      return *v;
    }
  }
  return std::nullopt;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Joins the chunks by stepping from size line to size line, with anything after a semicolon in
// that line ignored: 3;x\r\nabc\r\n0\r\n gives abc. The zero chunk ends the body at once, so
// trailers behind it are not read.
std::expected<std::string, Failure> decode_chunked(const Profile& p, std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) return fail(Stage::chunk_no_size_line);
    std::string_view line = body.substr(pos, crlf - pos);
    line = line.substr(0, line.find(';'));
    std::string lossy = qy::text::utf8_lossy(line);
    std::string size_text(trim(lossy));
    auto size = qy::text::parse_unsigned<std::uint64_t>(size_text, 16);
    if (!size) {
      Failure f{Stage::chunk_bad_size, size_text, {}, size.error()};
      return std::unexpected(std::move(f));
    }
    std::size_t start = crlf + 2;
    if (*size == 0) return out;
    // start is at most body.size(), so the subtraction cannot wrap; comparing this way also avoids
    // adding a huge size to start.
    if (*size > body.size() - start) {
      Failure f{Stage::chunk_short, {}, {}, {}};
      f.size = *size;
      f.at = start;
      f.have = body.size();
      return std::unexpected(std::move(f));
    }
    out.append(body.substr(start, static_cast<std::size_t>(*size)));
    pos = start + static_cast<std::size_t>(*size);
    // two_bytes skips two bytes whatever they are, stopping at the end of the body; the other mode
    // skips only a real line end, so a missing one leaves pos at the next size line.
    if (p.after_chunk == Profile::AfterChunk::two_bytes)
      pos = std::min(pos + 2, body.size());
    else if (body.substr(pos, 2) == "\r\n")
      pos += 2;
  }
}


// The result is never empty, so callers may take front(). The views point into h, whose text must
// outlive them.
std::vector<std::string_view> head_lines(std::string_view h) {
  std::vector<std::string_view> lines;
  for (;;) {
    // Lines split at a bare line feed too; a carriage return before it is dropped.
    auto nl = h.find('\n');
    std::string_view line = h.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    h.remove_prefix(nl + 1);
  }
  return lines;
}

struct Framing {
  std::optional<std::uint64_t> length;
  bool chunked = false;
};

// Finds the body's framing in one of two ways. The loose modes take the first content-length that
// parses; the other reads the fields behind the status line and lets the last one of each name
// win.
Framing framing_of(const Profile& p, const std::vector<std::string_view>& lines) {
  Framing f;
  if (p.fields != Profile::Fields::fields) {
    for (auto line : lines) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos || !iequals_ascii(trim(line.substr(0, colon)), "content-length")) continue;
      if (auto v = qy::text::parse_unsigned<std::uint64_t>(trim(line.substr(colon + 1)))) {
        f.length = *v;
        break;
      }
    }
    // In plain loose mode a length settles it and chunked is not looked for; loose_chunked_wins
    // looks regardless, and callers test chunked first.
    if (!f.length || p.fields == Profile::Fields::loose_chunked_wins)
      for (auto line : lines) {
        // The name must start the line with the colon right behind it, unlike content-length
        // above, which is trimmed.
        std::string lower = qy::text::ascii_lower(line);
        if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) {
          f.chunked = true;
          break;
        }
      }
  } else {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = qy::text::ascii_lower(trim(lines[i].substr(0, colon)));
      std::string_view value = lines[i].substr(colon + 1);
      if (name == "content-length") {
        auto v = qy::text::parse_unsigned<std::uint64_t>(trim(value));
        // A later length that does not parse clears an earlier one, so 5 followed by x leaves
        // none.
        f.length = v ? std::optional<std::uint64_t>(*v) : std::nullopt;
      } else if (name == "transfer-encoding") {
        f.chunked = qy::text::ascii_lower(value).find("chunked") != std::string::npos;
      }
    }
  }
  return f;
}

// Watches an answer as it arrives and tells when its framing says it is
// whole. Linear in the answer: the head is searched once, chunks are
// stepped over as they come.
class FrameEnd {
 public:
  // True once the answer is whole, or so broken that reading on cannot help
  // (the parser then reports what is wrong).
  bool feed(const Profile& p, std::string_view answer) {
    if (done_) return true;
    if (head_end_ == std::string_view::npos) {
      // The blank line may straddle two reads, so the search backs up 3 bytes: after 100 searched
      // bytes it resumes at 97.
      std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
      std::size_t at = answer.find("\r\n\r\n", from);
      searched_ = answer.size();
      if (at == std::string_view::npos) return false;
      head_end_ = at + 4;
      std::string head = qy::text::utf8_lossy(answer.substr(0, at));
      auto lines = head_lines(head);
      // A bad status line ends the wait; parse_answer meets the same line and reports it.
      if (!status_of(lines.front())) return done_ = true;
      auto f = framing_of(p, lines);
      if (f.chunked) {
        mode_ = Mode::chunked;
        chunk_pos_ = head_end_;
      } else if (f.length) {
        mode_ = Mode::length;
        length_ = *f.length;
      } else {
        // Without framing only the peer's close ends the answer, so feed keeps returning false.
        mode_ = Mode::to_close;
      }
    }
    if (mode_ == Mode::length) return done_ = answer.size() - head_end_ >= length_;
    if (mode_ == Mode::chunked) {
      for (;;) {
        std::size_t crlf = answer.find("\r\n", chunk_pos_);
        if (crlf == std::string_view::npos) return false;
        std::string_view line = answer.substr(chunk_pos_, crlf - chunk_pos_);
        line = line.substr(0, line.find(';'));
        std::string lossy = qy::text::utf8_lossy(line);
        auto size = qy::text::parse_unsigned<std::uint64_t>(std::string(trim(lossy)), 16);
        // The zero chunk ends the answer without waiting for trailers, which decode_chunked does
        // not read either; a bad size ends it too, for the decoder to report.
        if (!size || *size == 0) return done_ = true;
        std::size_t start = crlf + 2;
        // The chunk and the two bytes behind it must all be here before chunk_pos_ moves; until
        // then the next feed starts again at this size line.
        if (*size > answer.size() - start || answer.size() - start - *size < 2) return false;
        chunk_pos_ = start + static_cast<std::size_t>(*size) + 2;
      }
    }
    return false;
  }
  // The peer closed: was a framed body still missing bytes?
  bool cut_short() const { return !done_ && head_end_ != std::string_view::npos && mode_ != Mode::to_close; }

 private:
  enum class Mode { length, chunked, to_close };
  bool done_ = false;
  std::size_t head_end_ = std::string_view::npos;
  std::size_t searched_ = 0;
  Mode mode_ = Mode::to_close;
  std::uint64_t length_ = 0;
  std::size_t chunk_pos_ = 0;
};

}  // namespace

std::string deadline_text(std::chrono::milliseconds deadline) {
  return fmt::format("no complete answer within the deadline of {} ms", deadline.count());
}

std::string cap_text(std::size_t cap) { return fmt::format("answer larger than {} bytes", cap); }

std::expected<std::string, std::string> request_head(
    std::string_view method, std::string_view target, int minor,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // The explicit length 3 makes the NUL part of the set. A line break let through in a name or
  // value would start a header line of its own.
  auto clean = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; };
  if (!clean(method) || !clean(target) || method.empty() || target.empty())
    return std::unexpected(std::string("request line holds a line break or NUL"));
  std::string out = fmt::format("{} {} HTTP/1.{}\r\n", method, target, minor);
  for (const auto& [n, v] : headers) {
    if (!clean(n) || !clean(v) || n.empty()) return std::unexpected("header " + n + " holds a line break or NUL");
    out += n;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // No header is added here: Host and any body length must come from the caller.
  out += "\r\n";
  return out;
}

// Works on the complete bytes and touches no socket. Framing decides the body: chunked first, then
// a length, otherwise everything behind the head.
std::expected<Reply, Failure> parse_answer(const Profile& p, std::string_view answer) {
  std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(Stage::no_terminator);
  // Only the head is converted here; the body stays raw so that lengths and chunk sizes count the
  // bytes as sent.
  std::string head = qy::text::utf8_lossy(answer.substr(0, end));
  std::string_view raw_body = answer.substr(end + 4);

  auto lines = head_lines(head);
  Reply reply;
  auto status = status_of(lines.front());
  if (!status) return fail(Stage::bad_status, std::string(lines.front()));
  reply.status = *status;

  auto [length, chunked] = framing_of(p, lines);
  if (chunked) {
    auto decoded = decode_chunked(p, raw_body);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    reply.body = std::move(*decoded);
  } else if (length) {
    // A length of 10 with 7 bytes there is an error or a 7-byte body, as the profile says; bytes
    // beyond the length are dropped either way.
    if (raw_body.size() < *length && p.short_body_fails) {
      Failure f{Stage::short_body, {}, {}, {}};
      f.size = *length;
      f.have = raw_body.size();
      return std::unexpected(std::move(f));
    }
    reply.body = std::string(raw_body.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(*length, raw_body.size()))));
  } else {
    reply.body = std::string(raw_body);
  }
  // Done last, because replacing invalid bytes can change the body's size.
  if (p.lossy_body) reply.body = qy::text::utf8_lossy(reply.body);
  return reply;
}

std::expected<Reply, Failure> exchange(const Profile& p, const Target& t, std::string_view head,
                                       std::string_view body, const Limits& limits) {
  // Connecting, sending and receiving share this one deadline; each step's own time-out applies
  // within it.
  const auto deadline = Clock::now() + limits.deadline;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string node = t.host;
  // The resolver takes a bracketed IPv6 literal without its brackets.
  if (node.size() >= 2 && node.front() == '[' && node.back() == ']') node = node.substr(1, node.size() - 2);
  int gai = ::getaddrinfo(node.c_str(), std::to_string(t.port).c_str(), &hints, &list);
  if (gai != 0) return fail(Stage::resolve, gai == EAI_SYSTEM ? qy::text::last_os_error() : ::gai_strerror(gai));

  Fd sock;
  // Addresses are tried in the resolver's order until one connects; if none does, the last failure
  // is the one reported.
  Failure last{Stage::connect, {}, {}, {}};
  for (addrinfo* ai = list; ai && sock.fd < 0; ai = ai->ai_next) {
    if (Clock::now() >= deadline) {
      last.detail = deadline_text(limits.deadline);
      break;
    }
    int err = 0;
    sock.fd = connect_one(ai, p.connect_timeout, deadline, err);
    if (sock.fd < 0) {
      last.address = address_text(ai->ai_addr);
      last.detail = qy::text::os_error_text(err);
    }
  }
  ::freeaddrinfo(list);
  if (sock.fd < 0) return std::unexpected(std::move(last));

  // by_deadline picks the text: the deadline in milliseconds, or the system's wording of EAGAIN
  // when the step's own time-out ran out.
  auto timed_out = [&](Stage stage, bool by_deadline) {
    Failure f{stage, by_deadline ? deadline_text(limits.deadline) : qy::text::os_error_text(EAGAIN), {}, {}};
    f.deadline = by_deadline;
    return std::unexpected(std::move(f));
  };
  for (std::string_view part : {head, body}) {
    while (!part.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
      // default ends the process. send may take only part of the bytes, so the rest goes round
      // again.
      ssize_t n = ::send(sock.fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        part.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Stage::write, qy::text::last_os_error());
      bool by_deadline = false;
      if (wait_for(sock.fd, POLLOUT, wait_ms(p.write_timeout, deadline, by_deadline)) != 0) {
        if (errno == EAGAIN) return timed_out(Stage::write, by_deadline);
        return fail(Stage::write, qy::text::last_os_error());
      }
    }
  }

  std::string answer;
  char buf[16384];
  FrameEnd frame;
  for (;;) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // The cap covers head and body together and is tested before appending, so answer never
      // exceeds it. A reply of exactly the cap passes.
      if (answer.size() + static_cast<std::size_t>(n) > limits.reply_cap) {
        Failure f{Stage::read, cap_text(limits.reply_cap), {}, {}};
        f.cap = true;
        f.size = limits.reply_cap;
        return std::unexpected(std::move(f));
      }
      answer.append(buf, static_cast<std::size_t>(n));
      // Only profiles with complete_framing leave early, even if the peer keeps the connection
      // open; the others read until it closes.
      if (p.complete_framing && frame.feed(p, answer)) break;
      continue;
    }
    if (n == 0) {
      // A close inside the head is not caught here: parse_answer reports it as no_terminator.
      if (p.complete_framing && frame.cut_short()) return fail(Stage::closed_early);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Stage::read, qy::text::last_os_error());
    bool by_deadline = false;
    if (wait_for(sock.fd, POLLIN, wait_ms(p.read_timeout, deadline, by_deadline)) != 0) {
      if (errno == EAGAIN) return timed_out(Stage::read, by_deadline);
      return fail(Stage::read, qy::text::last_os_error());
    }
  }
  ::close(sock.fd);
  // Keeps the destructor from closing the number a second time, when another thread may already
  // own it.
  sock.fd = -1;
  return parse_answer(p, answer);
}

std::expected<Reply, std::string> call(const Profile& p, const Target& t, std::string_view head,
                                       std::string_view body, const Limits& limits) {
  // The Failure is flattened to one text here; a caller that must tell the stages apart needs
  // exchange itself.
  auto r = exchange(p, t, head, body, limits);
  if (r) return std::move(*r);
  return std::unexpected(p.describe(r.error(), t));
}

// ---- the profiles ----------------------------------------------------------

namespace {

using qy::text::debug_quoted;

// The base wording: the card client and tile service describers fall back on it for stages they do
// not word themselves.
std::string describe_card(const Failure& f, const Target& t) {
  switch (f.stage) {
    case Stage::resolve: return fmt::format("resolve {}:{}: {}", t.host, t.port, f.detail);
    case Stage::connect:
      // address is set once an address was tried and failed; without it the target's host stands
      // in.
      return f.address.empty() ? fmt::format("connect {}:{}: {}", t.host, t.port, f.detail)
                               : fmt::format("connect {}: {}", f.address, f.detail);
    case Stage::write: return fmt::format("write {}:{}: {}", t.host, t.port, f.detail);
    case Stage::read: return fmt::format("read {}:{}: {}", t.host, t.port, f.detail);
    case Stage::no_terminator: return fmt::format("no header terminator from {}:{}{}", t.host, t.port, t.path);
    case Stage::bad_status: return fmt::format("malformed status line from {}:{}{}", t.host, t.port, t.path);
    case Stage::chunk_no_size_line: return "chunked: no size line";
    case Stage::chunk_bad_size: return fmt::format("chunked: bad size {}: {}", debug_quoted(f.detail), f.number_error);
    case Stage::chunk_short:
      return fmt::format("chunked: body ends inside a chunk (wanted {} at {}, have {})", f.size, f.at, f.have);
    case Stage::short_body: return fmt::format("body is {} B, content-length says {}", f.have, f.size);
    case Stage::closed_early: return fmt::format("read {}:{}: connection closed before the answer ended", t.host, t.port);
  }
  return "request failed";
}

namespace {

// How the card clients and the lean-ctx client name a read past the cap.
std::string reply_cap_text(const Failure& f) { return fmt::format("reply larger than {} bytes", f.size); }

}  // namespace

std::string describe_card_client(const Failure& f, const Target& t) {
  // A capped read has the plain read stage and carries the cap in size, so it has to be tested
  // before the stage.
  if (f.cap) return reply_cap_text(f);
  if (f.stage == Stage::short_body || f.stage == Stage::closed_early)
    return fmt::format("read {}:{}: connection closed before the answer ended", t.host, t.port);
  return describe_card(f, t);
}

std::string describe_tile_service(const Failure& f, const Target& t) {
  if (f.cap) return reply_cap_text(f);
  switch (f.stage) {
    case Stage::resolve:
    case Stage::connect: return fmt::format("connect {}:{}: {}", t.host, t.port, f.detail);
    case Stage::write: return "write: " + f.detail;
    case Stage::read: return "read: " + f.detail;
    case Stage::no_terminator: return "no header terminator in reply from tessoran";
    case Stage::bad_status: return "malformed status line from tessoran";
    case Stage::short_body:
    case Stage::closed_early: return "read: connection closed before the answer ended";
    // The chunk stages keep describe_card's wording.
    default: return describe_card(f, t);
  }
}

// Words two stages with the target and path, and leaves the rest, the cap included, to
// describe_tile_service.
std::string describe_shmem(const Failure& f, const Target& t) {
  if (f.stage == Stage::no_terminator) return fmt::format("no header terminator in reply from {}:{}{}", t.host, t.port, t.path);
  if (f.stage == Stage::bad_status) return fmt::format("malformed status line from {}:{}{}", t.host, t.port, t.path);
  return describe_tile_service(f, t);
}

std::string describe_tool_server(const Failure& f, const Target& t) {
  auto answered = [&](const std::string& what) { return fmt::format("{}:{} answered: {}", t.host, t.port, what); };
  switch (f.stage) {
    case Stage::resolve: return fmt::format("cannot resolve {}:{}: {}", t.host, t.port, f.detail);
    case Stage::connect: return fmt::format("cannot connect to {}:{}", t.host, t.port);
    case Stage::write: return fmt::format("writing to {}:{}: {}", t.host, t.port, f.detail);
    // A capped read lands here too, with cap_text as its detail.
    case Stage::read: return fmt::format("reading from {}:{}: {}", t.host, t.port, f.detail);
    case Stage::no_terminator: return answered("no header terminator");
    case Stage::bad_status: return answered("bad status line " + debug_quoted(f.detail));
    case Stage::chunk_no_size_line: return answered("chunk header unterminated");
    case Stage::chunk_bad_size: return answered("bad chunk size " + debug_quoted(f.detail));
    // at never exceeds have, so the difference cannot wrap: a chunk claiming 10 bytes at 40 with
    // 44 held reads as 10 B, 4 left.
    case Stage::chunk_short: return answered(fmt::format("chunk claims {} B, {} left", f.size, f.have - f.at));
    case Stage::short_body: return answered(fmt::format("body is {} B, content-length says {}", f.have, f.size));
    case Stage::closed_early: return answered("connection closed before the answer ended");
  }
  return "request failed";
}

std::string describe_lean_ctx(const Failure& f, const Target& t) {
  if (f.cap) return reply_cap_text(f);
  if (f.stage == Stage::short_body || f.stage == Stage::closed_early)
    return fmt::format("reading from {}:{}: connection closed before the answer ended", t.host, t.port);
  return describe_tool_server(f, t);
}

std::string describe_registry(const Failure& f, const Target& t) {
  switch (f.stage) {
    case Stage::resolve: return fmt::format("cannot resolve {}:{}: {}", t.host, t.port, f.detail);
    case Stage::connect: return fmt::format("cannot connect to pelmor at {}:{}", t.host, t.port);
    // Only the overall deadline reads as timed out; a step's own time-out shows the system's text.
    case Stage::write: return fmt::format("writing to {}:{}: {}", t.host, t.port, f.deadline ? "timed out" : f.detail);
    case Stage::read: return fmt::format("reading from {}:{}: {}", t.host, t.port, f.deadline ? "timed out" : f.detail);
    case Stage::no_terminator: return "no header terminator in the registry's answer";
    case Stage::bad_status: return "bad status line " + debug_quoted(f.detail);
    case Stage::chunk_no_size_line: return "chunked body: no size line";
    case Stage::chunk_bad_size: return "chunked body: bad size line";
    case Stage::chunk_short: return "chunked body: truncated chunk";
    case Stage::short_body:
    case Stage::closed_early:
      return fmt::format("reading from {}:{}: connection closed before the answer ended", t.host, t.port);
  }
  return "request failed";
}

}  // namespace

// A tolerant profile: a short body is kept as it is, a content-length beats chunked, and a missing
// line end after a chunk is accepted.
const Profile& loopback_card_profile() {
  static const Profile p{.connect_timeout = std::chrono::milliseconds(800),
                         .write_timeout = std::chrono::milliseconds(1500),
                         .read_timeout = std::chrono::milliseconds(1500),
                         .fields = Profile::Fields::loose,
                         .short_body_fails = false,
                         .after_chunk = Profile::AfterChunk::crlf_if_present,
                         .lossy_body = true,
                         .describe = describe_card};
  return p;
}

// Here chunked beats a content-length, a short body fails, and reading stops at the end of the
// framed answer.
const Profile& card_client_profile() {
  static const Profile p{.connect_timeout = std::chrono::milliseconds(800),
                         .write_timeout = std::chrono::milliseconds(1500),
                         .read_timeout = std::chrono::milliseconds(1500),
                         .fields = Profile::Fields::loose_chunked_wins,
                         .short_body_fails = true,
                         .after_chunk = Profile::AfterChunk::crlf_if_present,
                         .lossy_body = true,
                         .complete_framing = true,
                         .describe = describe_card_client};
  return p;
}

const Profile& tile_service_profile() {
  // Copied from card_client_profile, so a change there to framing or body handling also changes
  // this profile and shmem_profile. The static is built once, on first use.
  static const Profile p = [] {
    Profile q = card_client_profile();
    q.connect_timeout = std::chrono::milliseconds(2000);
    q.write_timeout = std::chrono::milliseconds(2000);
    q.read_timeout = std::chrono::milliseconds(5000);
    q.describe = describe_tile_service;
    return q;
  }();
  return p;
}

const Profile& shmem_profile() {
  // Differs from tile_service_profile in wording only; the time-outs come along with the copy.
  static const Profile p = [] {
    Profile q = tile_service_profile();
    q.describe = describe_shmem;
    return q;
  }();
  return p;
}

const Profile& tool_server_profile() {
  // Reads the head field by field, so the last content-length counts, and turns a short body into
  // a failure.
  static const Profile p{.connect_timeout = std::chrono::milliseconds(2000),
                         .write_timeout = std::chrono::milliseconds(2000),
                         .read_timeout = std::chrono::milliseconds(5000),
                         .fields = Profile::Fields::fields,
                         .short_body_fails = true,
                         .after_chunk = Profile::AfterChunk::crlf_if_present,
                         .lossy_body = true,
                         .describe = describe_tool_server};
  return p;
}

const Profile& lean_ctx_profile() {
  // Shares all but the wording with tool_server_profile, so new time-outs there apply here as
  // well.
  static const Profile p = [] {
    Profile q = tool_server_profile();
    q.describe = describe_lean_ctx;
    return q;
  }();
  return p;
}

const Profile& registry_profile() {
  // short_body_fails is off, but complete_framing makes exchange report a framed body cut off by a
  // close as closed_early. The body is passed on byte for byte, without the UTF-8 conversion.
  static const Profile p{.connect_timeout = std::chrono::milliseconds(2000),
                         .write_timeout = std::chrono::milliseconds(10000),
                         .read_timeout = std::chrono::milliseconds(20000),
                         .fields = Profile::Fields::fields,
                         .short_body_fails = false,
                         .after_chunk = Profile::AfterChunk::two_bytes,
                         .lossy_body = false,
                         .complete_framing = true,
                         .describe = describe_registry};
  return p;
}

}  // namespace qy::http::raw
