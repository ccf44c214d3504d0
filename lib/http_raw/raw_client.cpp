/*
 * Sends one prepared HTTP/1.x request over a fresh TCP connection and turns the bytes that come
 * back into a Reply or a Failure. exchange() resolves, connects, writes and receives, while
 * FrameEnd can watch the growing answer and stop the read once its framing is complete;
 * parse_answer() then takes the collected bytes apart. Both get their framing from framing_of(),
 * so they agree on how a body is delimited. A Profile holds the time-outs, the parsing leniencies
 * and the error wording for one kind of peer, and call() uses its describe function to turn a
 * Failure into text.
 */
#include "lib/http_raw/raw_client.hpp"

#include <cerrno>
#include <optional>

#include <fmt/core.h>

#include "lib/http_raw/socket_io.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace qy::http::raw {

namespace {

using Clock = io::Clock;
using Stage = Failure::Stage;

// For failures that carry at most a text. Those with sizes, an address or an error code fill in a
// Failure themselves.
std::unexpected<Failure> fail(Stage s, std::string detail = {}) {
  Failure f{s, std::move(detail), {}, {}};
  return std::unexpected(std::move(f));
}

std::string_view trim(std::string_view s) { return qy::text::trim(s); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::uint16_t> status_of(std::string_view line) {
  std::size_t i = 0;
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

// Folds A to Z only, whatever the locale; other bytes must match exactly.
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

// Joins the chunks of a body. For "4\r\nWiki\r\n0\r\n\r\n" the first size line ends at 1, the data
// starts at 3 and pos moves to 7, then past the CRLF to 9, where the size 0 ends the loop with
// "Wiki".
std::expected<std::string, Failure> decode_chunked(const Profile& p, std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) return fail(Stage::chunk_no_size_line);
    std::string_view line = body.substr(pos, crlf - pos);
    // Drops a chunk extension: "4;name=x" leaves "4". Without a semicolon find() gives npos and
    // the line stays whole.
    line = line.substr(0, line.find(';'));
    std::string lossy = qy::text::utf8_lossy(line);
    std::string size_text(trim(lossy));
    auto size = qy::text::parse_unsigned<std::uint64_t>(size_text, 16);
    if (!size) {
      Failure f{Stage::chunk_bad_size, size_text, {}, size.error()};
      return std::unexpected(std::move(f));
    }
    std::size_t start = crlf + 2;
    // The zero chunk ends the body; trailer fields after it are not looked at.
    if (*size == 0) return out;
    // Compared with what is left, not as start + size, which could wrap for a huge size. The
    // subtraction itself cannot wrap, as the CRLF just found lies inside the body.
    if (*size > body.size() - start) {
      Failure f{Stage::chunk_short, {}, {}, {}};
      f.size = *size;
      f.at = start;
      f.have = body.size();
      return std::unexpected(std::move(f));
    }
    out.append(body.substr(start, static_cast<std::size_t>(*size)));
    pos = start + static_cast<std::size_t>(*size);
    // two_bytes steps over whatever two bytes follow the data, held to the end of the body. The
    // other mode skips them only if they are a CRLF, so a peer that leaves it out is still read.
    if (p.after_chunk == Profile::AfterChunk::two_bytes)
      pos = std::min(pos + 2, body.size());
    else if (body.substr(pos, 2) == "\r\n")
      pos += 2;
  }
}


// Splits at LF and drops one CR before it, so bare LF line ends work too. There is at least one
// line even for an empty head, which is why callers may use lines.front(). The lines are views
// into h, so its text must outlive them.
std::vector<std::string_view> head_lines(std::string_view h) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = h.find('\n');
    std::string_view line = h.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    h.remove_prefix(nl + 1);
  }
  return lines;
}

// Both members can be set at once; the readers test chunked first, so it takes precedence over a
// length.
struct Framing {
  std::optional<std::uint64_t> length;
  bool chunked = false;
};

// Reads the body framing in one of two manners. The loose ones scan every line, the status line
// included, and take the first Content-Length that parses. The strict one skips the status line
// and lets the last field of a name win. Given "Content-Length: 5" and then "Content-Length: x",
// loose yields 5 and strict yields no length.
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
    // Under plain loose, a length already found settles the framing and Transfer-Encoding is
    // ignored. With loose_chunked_wins the search still runs, and its result overrides the length.
    if (!f.length || p.fields == Profile::Fields::loose_chunked_wins)
      for (auto line : lines) {
        std::string lower = qy::text::ascii_lower(line);
        // The name must start the line and touch its colon, unlike Content-Length above, where
        // blanks around the name are trimmed.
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
        // A later value that does not parse clears an earlier good one.
        f.length = v ? std::optional<std::uint64_t>(*v) : std::nullopt;
      } else if (name == "transfer-encoding") {
        // Assigned, not or-ed: a later Transfer-Encoding line without "chunked" switches the flag
        // off again.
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
    // The verdict is final; later calls do not look at the answer again.
    if (done_) return true;
    if (head_end_ == std::string_view::npos) {
      // Goes back three bytes because the four-byte terminator may straddle two pieces. With 100
      // bytes searched, the next search starts at 97 and finds a "\r\n\r" there that a new "\n"
      // completes.
      std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
      std::size_t at = answer.find("\r\n\r\n", from);
      searched_ = answer.size();
      if (at == std::string_view::npos) return false;
      // This and chunk_pos_ are offsets from the start of the answer, so each call must pass the
      // same text, only longer, never just the new piece.
      head_end_ = at + 4;
      std::string head = qy::text::utf8_lossy(answer.substr(0, at));
      auto lines = head_lines(head);
      // No usable status: stop reading and let parse_answer() report bad_status.
      if (!status_of(lines.front())) return done_ = true;
      auto f = framing_of(p, lines);
      if (f.chunked) {
        mode_ = Mode::chunked;
        chunk_pos_ = head_end_;
      } else if (f.length) {
        mode_ = Mode::length;
        length_ = *f.length;
      } else {
        mode_ = Mode::to_close;
      }
    }
    // The head does not count towards the length: with head_end_ 40 and length 5, the answer is
    // whole at 45 bytes. A length of 0 is whole as soon as the head is.
    if (mode_ == Mode::length) return done_ = answer.size() - head_end_ >= length_;
    if (mode_ == Mode::chunked) {
      // Steps over as many chunks as have fully arrived. chunk_pos_ moves only past a whole chunk,
      // so the next call resumes at the size line of the unfinished one and does not walk the
      // earlier chunks again.
      for (;;) {
        std::size_t crlf = answer.find("\r\n", chunk_pos_);
        if (crlf == std::string_view::npos) return false;
        std::string_view line = answer.substr(chunk_pos_, crlf - chunk_pos_);
        line = line.substr(0, line.find(';'));
        std::string lossy = qy::text::utf8_lossy(line);
        auto size = qy::text::parse_unsigned<std::uint64_t>(std::string(trim(lossy)), 16);
        // Size 0 is the regular end. A size that does not parse also stops the reading, and
        // decode_chunked() then names it.
        if (!size || *size == 0) return done_ = true;
        std::size_t start = crlf + 2;
        // The chunk counts only with the two bytes after its data. The first test must come first,
        // as it keeps the second subtraction from wrapping.
        if (*size > answer.size() - start || answer.size() - start - *size < 2) return false;
        chunk_pos_ = start + static_cast<std::size_t>(*size) + 2;
      }
    }
    // Without a length or chunks, only the peer's close marks the end.
    return false;
  }
  // The peer closed: was a framed body still missing bytes?
  bool cut_short() const { return !done_ && head_end_ != std::string_view::npos && mode_ != Mode::to_close; }

 private:
  // to_close is also the value before the head is complete, so cut_short() checks head_end_ as
  // well.
  enum class Mode { length, chunked, to_close };
  bool done_ = false;
  // npos until the blank line has been seen; then the offset of the first body byte.
  std::size_t head_end_ = std::string_view::npos;
  std::size_t searched_ = 0;
  Mode mode_ = Mode::to_close;
  std::uint64_t length_ = 0;
  // Offset of the next unread size line, meaningful in chunked mode only.
  std::size_t chunk_pos_ = 0;
};

}  // namespace

// Shared by the connect, write and read stages, so that an overall deadline leaves the same detail
// wherever it strikes.
std::string deadline_text(std::chrono::milliseconds deadline) {
  return fmt::format("no complete answer within the deadline of {} ms", deadline.count());
}

// Detail text for a read past the cap. Describers that test Failure::cap first replace it with
// their own wording.
std::string cap_text(std::size_t cap) { return fmt::format("answer larger than {} bytes", cap); }

// Builds the request line, the given headers and the closing blank line. Nothing is added on its
// own: Host, Content-Length and Connection are the caller's to supply, and the length must match
// the body later passed to exchange().
std::expected<std::string, std::string> request_head(
    std::string_view method, std::string_view target, int minor,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // A CR or LF inside a part would end its line early and begin another header. The explicit
  // length 3 is needed because a view made from the bare literal would stop at the NUL.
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
  out += "\r\n";
  return out;
}

// Takes the whole answer, head and body, and needs no socket. The blank line is searched in the
// raw bytes; only the head is then converted to valid UTF-8, so body offsets are not shifted by
// the conversion.
std::expected<Reply, Failure> parse_answer(const Profile& p, std::string_view answer) {
  std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(Stage::no_terminator);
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
    // A profile that tolerates a short body gets whatever arrived. Bytes beyond the stated length
    // are dropped in either case.
    if (raw_body.size() < *length && p.short_body_fails) {
      Failure f{Stage::short_body, {}, {}, {}};
      f.size = *length;
      f.have = raw_body.size();
      return std::unexpected(std::move(f));
    }
    // The minimum is taken in 64 bits before the cast, so a huge length cannot be narrowed to a
    // small one.
    reply.body = std::string(raw_body.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(*length, raw_body.size()))));
  } else {
    reply.body = std::string(raw_body);
  }
  // Comes last because replacing invalid bytes can change the size, while lengths and chunk sizes
  // count the bytes as sent.
  if (p.lossy_body) reply.body = qy::text::utf8_lossy(reply.body);
  return reply;
}

// Runs one request on its own connection. Connect, write and read each have the profile's time-out
// and share one deadline. The first failing stage ends the call, and its Failure names that stage.
std::expected<Reply, Failure> exchange(const Profile& p, const Target& t, std::string_view head,
                                       std::string_view body, const Limits& limits) {
  // The clock starts before the look-up, so time spent there is taken off what the later stages
  // may use.
  const auto deadline = Clock::now() + limits.deadline;
  auto resolved = io::resolve(t.host, t.port);
  if (!resolved.addresses) {
    Failure f{Stage::resolve, resolved.text, {}, {}};
    f.error = resolved.code;
    return std::unexpected(std::move(f));
  }

  auto c = io::connect_first(*resolved.addresses, p.connect_timeout, deadline);
  if (!c.socket) {
    Failure last{Stage::connect, {}, c.last_address, {}};
    // When the deadline ended the connecting, the last attempt's own error may not tell the cause,
    // so ETIMEDOUT and the deadline text stand in for it.
    last.error = c.out_of_time ? ETIMEDOUT : c.last.error;
    last.detail = c.out_of_time ? deadline_text(limits.deadline) : qy::text::os_error_text(c.last.error);
    return std::unexpected(std::move(last));
  }

  // Turns an I/O error into a Failure of the given stage. Two time-outs are told apart: at_end
  // means the overall deadline passed and sets f.deadline, otherwise the stage's own limit ran out
  // and the detail is the system's text for EAGAIN.
  auto failed = [&](Stage stage, const io::IoError& e) {
    Failure f{stage, {}, {}, {}};
    f.error = e.error;
    if (e.timed_out) {
      f.deadline = e.at_end;
      f.detail = e.at_end ? deadline_text(limits.deadline) : qy::text::os_error_text(EAGAIN);
    } else {
      f.detail = qy::text::os_error_text(e.error);
    }
    return std::unexpected(std::move(f));
  };
  if (auto e = io::send_all(c.socket.fd(), {head, body}, p.write_timeout, deadline)) return failed(Stage::write, *e);

  std::string answer;
  FrameEnd frame;
  bool over_cap = false, complete = false;
  auto got = io::receive(c.socket.fd(), p.read_timeout, deadline, [&](std::string_view piece) {
    // Checked before appending, so the buffer never grows past the cap, while an answer of exactly
    // that size is accepted. With a cap of 10 and 8 bytes held, a piece of 3 makes 11 and stops
    // the read.
    if (answer.size() + piece.size() > limits.reply_cap) {
      over_cap = true;
      return false;
    }
    answer.append(piece);
    // Lets the call finish while the peer keeps the connection open. Without complete_framing,
    // reading goes on until the peer closes or an error or limit ends it.
    if (p.complete_framing && frame.feed(p, answer)) {
      complete = true;
      return false;
    }
    return true;
  });
  // The callback returns false both at the cap and on a complete answer, so only these flags tell
  // the two stops apart.
  if (over_cap) {
    Failure f{Stage::read, cap_text(limits.reply_cap), {}, {}};
    f.cap = true;
    f.size = limits.reply_cap;
    return std::unexpected(std::move(f));
  }
  if (got.error) return failed(Stage::read, *got.error);
  // A close in the middle of a framed body fails here, before parsing, and so also for profiles
  // that set short_body_fails to false. A close before the head is complete passes on to
  // parse_answer(), which reports no_terminator.
  if (got.closed && !complete && p.complete_framing && frame.cut_short()) return fail(Stage::closed_early);
  // Parsing needs only the buffer, so the connection is given up first; it is not kept for another
  // request.
  c.socket.reset();
  return parse_answer(p, answer);
}

// exchange() with the failure flattened to the profile's wording. Callers that must tell stages
// apart need exchange() itself.
std::expected<Reply, std::string> call(const Profile& p, const Target& t, std::string_view head,
                                       std::string_view body, const Limits& limits) {
  auto r = exchange(p, t, head, body, limits);
  if (r) return std::move(*r);
  return std::unexpected(p.describe(r.error(), t));
}

// ---- the profiles ----------------------------------------------------------

namespace {

using qy::text::debug_quoted;

// The base wording, to which the card client, tile service and shmem describers fall back. A
// connect failure names the last address tried if there is one, otherwise the host and port.
std::string describe_card(const Failure& f, const Target& t) {
  switch (f.stage) {
    case Stage::resolve: return fmt::format("resolve {}:{}: {}", t.host, t.port, f.detail);
    case Stage::connect:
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
  // Reached only for a stage value the switch does not list. With no default label, compilers can
  // warn when a new Stage is not handled.
  return "request failed";
}

namespace {

// How the card clients and the lean-ctx client name a read past the cap.
std::string reply_cap_text(const Failure& f) { return fmt::format("reply larger than {} bytes", f.size); }

}  // namespace

// The cap is tested before the stage because such a failure also carries Stage::read. short_body
// and closed_early share one text: the parser notices the first, the read loop the second, and to
// the user both are a cut connection.
std::string describe_card_client(const Failure& f, const Target& t) {
  if (f.cap) return reply_cap_text(f);
  if (f.stage == Stage::short_body || f.stage == Stage::closed_early)
    return fmt::format("read {}:{}: connection closed before the answer ended", t.host, t.port);
  return describe_card(f, t);
}

// Words the transport and head failures itself and leaves the chunk stages to describe_card().
// Connect failures name the host and port here, not the address tried.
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
    default: return describe_card(f, t);
  }
}

// Changes two texts and passes the rest down through describe_tile_service(), which may in turn
// use describe_card(). Rewording either of those shows here too.
std::string describe_shmem(const Failure& f, const Target& t) {
  if (f.stage == Stage::no_terminator) return fmt::format("no header terminator in reply from {}:{}{}", t.host, t.port, t.path);
  if (f.stage == Stage::bad_status) return fmt::format("malformed status line from {}:{}{}", t.host, t.port, t.path);
  return describe_tile_service(f, t);
}

// The "answered" prefix marks failures in what the peer sent, as against failures to reach it. The
// connect text leaves out the system's reason, and a read past the cap shows through f.detail.
std::string describe_tool_server(const Failure& f, const Target& t) {
  auto answered = [&](const std::string& what) { return fmt::format("{}:{} answered: {}", t.host, t.port, what); };
  switch (f.stage) {
    case Stage::resolve: return fmt::format("cannot resolve {}:{}: {}", t.host, t.port, f.detail);
    case Stage::connect: return fmt::format("cannot connect to {}:{}", t.host, t.port);
    case Stage::write: return fmt::format("writing to {}:{}: {}", t.host, t.port, f.detail);
    case Stage::read: return fmt::format("reading from {}:{}: {}", t.host, t.port, f.detail);
    case Stage::no_terminator: return answered("no header terminator");
    case Stage::bad_status: return answered("bad status line " + debug_quoted(f.detail));
    case Stage::chunk_no_size_line: return answered("chunk header unterminated");
    case Stage::chunk_bad_size: return answered("bad chunk size " + debug_quoted(f.detail));
    // have is the size of the whole body and at the offset where the chunk's data starts, so have
    // 20 and at 4 read as 16 left.
    case Stage::chunk_short: return answered(fmt::format("chunk claims {} B, {} left", f.size, f.have - f.at));
    case Stage::short_body: return answered(fmt::format("body is {} B, content-length says {}", f.have, f.size));
    case Stage::closed_early: return answered("connection closed before the answer ended");
  }
  return "request failed";
}

// Rewords the cap and the cut connection, then defers to describe_tool_server().
std::string describe_lean_ctx(const Failure& f, const Target& t) {
  if (f.cap) return reply_cap_text(f);
  if (f.stage == Stage::short_body || f.stage == Stage::closed_early)
    return fmt::format("reading from {}:{}: connection closed before the answer ended", t.host, t.port);
  return describe_tool_server(f, t);
}

// Only the overall deadline reads "timed out"; a stage's own time-out keeps the system's text from
// f.detail. The chunk texts carry no sizes.
std::string describe_registry(const Failure& f, const Target& t) {
  switch (f.stage) {
    case Stage::resolve: return fmt::format("cannot resolve {}:{}: {}", t.host, t.port, f.detail);
    case Stage::connect: return fmt::format("cannot connect to pelmor at {}:{}", t.host, t.port);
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

// Lenient about length: a body shorter than its Content-Length is returned as it is. As in the
// other profiles, the static object is built on first use, and the reference stays valid until the
// program's statics are destroyed.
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

// Differs from the loopback profile in that chunked overrides a length, a short body fails, and
// the read stops once the framing is complete.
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

// Starts as a copy of the card client profile, so changes to its parsing rules reach this one and,
// through it, shmem_profile(). Only the time-outs and wording are its own.
const Profile& tile_service_profile() {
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

// The tile service profile with other wording; time-outs and parsing follow it.
const Profile& shmem_profile() {
  static const Profile p = [] {
    Profile q = tile_service_profile();
    q.describe = describe_shmem;
    return q;
  }();
  return p;
}

// Uses strict field reading: the status line is skipped and the last field of a name counts.
const Profile& tool_server_profile() {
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

// Shares the time-outs and parsing of tool_server_profile(); only the messages differ.
const Profile& lean_ctx_profile() {
  static const Profile p = [] {
    Profile q = tool_server_profile();
    q.describe = describe_lean_ctx;
    return q;
  }();
  return p;
}

// Returns the body bytes untouched, with no UTF-8 replacement, and allows the longest write and
// read times here. short_body_fails is false, yet a cut body still fails in exchange(), because
// complete_framing lets it report closed_early; only a direct parse_answer() call accepts a short
// one.
const Profile& registry_profile() {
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
