/*
 * Turns a multipart body that arrives in pieces into part, data and end events, and builds two
 * readers on them. The scanner appends each piece to one buffer and steps a state machine through
 * it, from preamble to delimiter to head to data and back, until the closing delimiter.
 * parse_multipart pumps the request into the scanner, parses each head, enforces the limits and
 * turns faults into errors; read_multipart collects its events into a vector of parts. After the
 * last feed, finish must run, because short pieces can still be waiting unwalked.
 */
#include "lib/http/multipart.hpp"

#include <algorithm>

#include "lib/text/text.hpp"

namespace qy::http {

namespace {

using qy::text::ascii_lower;

// Value of a parameter (name=value or name="value") in a header value.
std::optional<std::string> header_param(std::string_view v, std::string_view name) {
  std::size_t pos = v.find(';');
  while (pos != std::string_view::npos && pos < v.size()) {
    ++pos;
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
    auto eq = v.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = qy::text::trim_ascii(v.substr(pos, eq - pos));
    std::size_t i = eq + 1;
    std::string value;
    // A quoted value may hold semicolons and backslash escapes, so it is walked byte by byte:
    // "a;b\"c" yields a;b"c, and the search for the next parameter starts behind the closing
    // quote.
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      if (i < v.size()) ++i;
      pos = v.find(';', i);
    } else {
      auto semi = v.find(';', i);
      value = std::string(qy::text::trim_ascii(v.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      pos = semi;
    }
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

MultipartError err(MultipartError::Kind k, std::string m) { return MultipartError{k, std::move(m)}; }

}  // namespace

Response MultipartError::response() const {
  int status = (kind == field_too_large || kind == total_too_large) ? 413 : kind == content_type ? 415 : 400;
  return Response::text(status, message);
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  // Only the media type is lowercased; the boundary keeps its case because delimiters are compared
  // byte for byte.
  if (ascii_lower(qy::text::trim_ascii(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto b = header_param(content_type, "boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  return b;
}

MultipartScanner::MultipartScanner(std::string_view boundary, Events events)
    : delim_("\r\n--" + std::string(boundary)), events_(std::move(events)) {}

std::size_t MultipartScanner::find(std::string_view needle, std::size_t from, std::size_t limit) {
  const std::string_view in = std::string_view(buf_).substr(0, std::min(limit, buf_.size()));
  if (from >= in.size()) return std::string_view::npos;
  const std::size_t p = in.find(needle, from);
  work_ += (p == std::string_view::npos ? in.size() : p + needle.size()) - from;
  return p;
}

// Where the bytes that may still begin a delimiter begin.
std::size_t MultipartScanner::tail() const {
  // A delimiter cut off by the end of the buffer can have at most its size minus one bytes here.
  // With boundary X the delimiter has 5 bytes, so of 100 buffered bytes the last 4, from 96 on,
  // are held back, though never from before pos_.
  return std::max(pos_, buf_.size() - std::min(buf_.size(), delim_.size() - 1));
}

bool MultipartScanner::fail(Fault f) {
  fault_ = f;
  return false;
}

bool MultipartScanner::feed(std::string_view piece) {
  if (fault_ != Fault::none) return false;
  if (state_ == State::done) return true;
  // What is walked goes once it is half the buffer, so each byte is moved a
  // bounded number of times however small the pieces.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    work_ += buf_.size();
    base_ += pos_;
    // The search positions can lie behind pos_, which jumps past a delimiter without moving them;
    // a plain subtraction would wrap round, so they restart at 0.
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    scan_blank_ = scan_blank_ > pos_ ? scan_blank_ - pos_ : 0;
    pos_ = 0;
  }
  buf_.append(piece);
  work_ += piece.size();
  // Pieces shorter than a delimiter are walked together: each walk looks
  // again at the bytes a delimiter may still begin in.
  unwalked_ += piece.size();
  // Held bytes are walked by a later feed or by finish, so true here does not mean the piece was
  // examined. With boundary X nothing is walked until 9 bytes have come in.
  if (unwalked_ < delim_.size() + 4) return true;
  unwalked_ = 0;
  while (step()) {
  }
  return fault_ == Fault::none;
}

bool MultipartScanner::step() {
  constexpr std::size_t npos = std::string_view::npos;
  switch (state_) {
    case State::preamble: {
      const std::size_t q = find(delim_, scan_);
      if (q == npos) {
        pos_ = scan_ = tail();
        return false;
      }
      pos_ = q + delim_.size();
      state_ = State::after_delimiter;
      return true;
    }
    case State::after_delimiter:
      // Two bytes are needed to tell the closing dashes from the rest of a delimiter line.
      if (buf_.size() - pos_ < 2) return false;
      if (buf_.compare(pos_, 2, "--") == 0) {
        state_ = State::done;
        return false;
      }
      state_ = State::head;
      // The head begins right behind the delimiter, so a blank line there at once gives an empty
      // head, with p equal to pos_.
      scan_ = scan_blank_ = pos_;
      return true;
    case State::head: {
      // A head is looked for only as far as it may reach, and never past
      // the next delimiter: a delimiter that begins inside the blank line
      // cuts it.
      const std::size_t limit = pos_ + kMaxPartHead + 4 + delim_.size();
      const std::size_t q = find(delim_, scan_, limit);
      const std::size_t p = find("\r\n\r\n", scan_blank_, q == npos ? limit : q + 2);
      // A blank line that shares its second line end with the delimiter does not count. If the
      // header text ends at 50 and the delimiter starts at 52, p + 4 is 54, beyond q, and the
      // segment holds no part. A delimiter at 54 leaves a part with no data.
      if (q != npos && (p == npos || p + 4 > q)) {
        pos_ = q + delim_.size();
        state_ = State::after_delimiter;
        return true;
      }
      if (p != npos && p - pos_ > kMaxPartHead) return fail(Fault::head_too_large);
      // A delimiter could still begin at p + 2, so the head is announced only when enough bytes
      // are there to rule that out, or when the body has ended.
      if (p != npos && (ended_ || buf_.size() >= p + 2 + delim_.size())) {
        // Only segments with a complete head count; the 1001st is refused before its callback.
        if (++parts_ > kMaxParts) return fail(Fault::too_many_parts);
        if (events_.on_part && !events_.on_part(std::string_view(buf_).substr(pos_, p - pos_), at(pos_), at(p)))
          return fail(Fault::stopped);
        pos_ = scan_ = p + 4;
        state_ = State::data;
        return true;
      }
      if (p == npos && buf_.size() - pos_ > kMaxPartHead + 4) return fail(Fault::head_too_large);
      // A blank line already found is kept as the next start; otherwise the last 3 bytes are
      // looked at again, since its first bytes may be there.
      scan_blank_ = p != npos ? p : std::max(pos_, buf_.size() - std::min<std::size_t>(buf_.size(), 3));
      scan_ = tail();
      return false;
    }
    case State::data: {
      const std::size_t q = find(delim_, scan_);
      // Without a delimiter, the bytes that might begin one stay in the buffer; the rest go out at
      // once, so the buffer does not grow with the part.
      const std::size_t upto = q == npos ? tail() : q;
      if (upto > pos_ && events_.on_data &&
          !events_.on_data(std::string_view(buf_).substr(pos_, upto - pos_), at(pos_)))
        return fail(Fault::stopped);
      pos_ = scan_ = upto;
      if (q == npos) return false;
      if (events_.on_end && !events_.on_end(at(q))) return fail(Fault::stopped);
      pos_ = q + delim_.size();
      state_ = State::after_delimiter;
      return true;
    }
    case State::done: return false;
  }
  return false;
}

// An incomplete body returns false with fault() still none, which lets parse_multipart tell a
// truncated body from a refused one.
bool MultipartScanner::finish(bool open_part_ends) {
  ended_ = true;
  if (fault_ != Fault::none) return false;
  while (step()) {
  }
  if (fault_ != Fault::none) return false;
  if (state_ == State::done) return true;
  if (!open_part_ends) return false;
  if (state_ == State::data) {
    // The bytes held back as a possible delimiter are data after all.
    if (buf_.size() > pos_ && events_.on_data &&
        !events_.on_data(std::string_view(buf_).substr(pos_), at(pos_)))
      return fail(Fault::stopped);
    if (events_.on_end && !events_.on_end(at(buf_.size()))) return fail(Fault::stopped);
  }
  state_ = State::done;
  return true;
}

namespace {

// A part's head as the streaming parser reads it: the delimiter line may
// carry transport padding before its line end, then header lines, with a
// form-data disposition that names the field.
std::expected<PartHead, MultipartError> read_part_head(std::string_view bytes) {
  const std::size_t first_crlf = std::min(bytes.find("\r\n"), bytes.size());
  if (!qy::text::trim_ascii(bytes.substr(0, first_crlf)).empty())
    return std::unexpected(err(MultipartError::malformed, "bad multipart delimiter line"));
  PartHead head;
  // A head with no line end has no header lines and fails below for want of a disposition.
  std::string_view lines = first_crlf + 2 <= bytes.size() ? bytes.substr(first_crlf + 2) : std::string_view();
  while (!lines.empty()) {
    auto nl = lines.find("\r\n");
    auto line = lines.substr(0, nl);
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 2);
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(err(MultipartError::malformed, "bad multipart part header"));
    head.headers.add(std::string(qy::text::trim_ascii(line.substr(0, colon))),
                     std::string(qy::text::trim_ascii(line.substr(colon + 1))));
  }
  auto cd = head.headers.get("content-disposition");
  if (!cd || ascii_lower(qy::text::trim_ascii(cd->substr(0, cd->find(';')))) != "form-data")
    return std::unexpected(err(MultipartError::malformed, "multipart part without form-data disposition"));
  auto name = header_param(*cd, "name");
  if (!name) return std::unexpected(err(MultipartError::malformed, "multipart part without a name"));
  head.name = std::move(*name);
  head.filename = header_param(*cd, "filename");
  if (auto t = head.headers.get("content-type")) head.content_type = std::string(*t);
  return head;
}

}  // namespace

MultipartError multipart_fault(MultipartScanner::Fault f) {
  if (f == MultipartScanner::Fault::too_many_parts)
    return err(MultipartError::too_many_parts, "multipart body has more than " + std::to_string(kMaxParts) + " parts");
  if (f == MultipartScanner::Fault::head_too_large) return err(MultipartError::malformed, "multipart part head too large");
  return err(MultipartError::stopped, "multipart parse stopped");
}

std::expected<void, MultipartError> parse_multipart(Request& req, const MultipartCallbacks& cb,
                                                    const MultipartLimits& limits) {
  auto ct = req.header("content-type");
  auto boundary = ct ? multipart_boundary(*ct) : std::nullopt;
  if (!boundary) return std::unexpected(err(MultipartError::content_type,
                                              "Content type error: send Content-Type: multipart/form-data with a boundary"));
  if (auto n = req.content_length(); n && !req.chunked() && *n > limits.total_limit)
    return std::unexpected(err(MultipartError::total_too_large, "Payload reached size limit."));

  // A callback can only answer false, which the scanner reports as stopped; the precise error
  // waits here and takes precedence in stopped().
  std::optional<MultipartError> failed;
  std::string name;
  std::uint64_t field = 0;
  MultipartScanner::Events ev;
  ev.on_part = [&](std::string_view bytes, std::uint64_t, std::uint64_t) {
    auto head = read_part_head(bytes);
    if (!head) {
      failed = std::move(head.error());
      return false;
    }
    name = head->name;
    field = 0;
    if (cb.on_part && !cb.on_part(*head)) return false;
    return true;
  };
  ev.on_data = [&](std::string_view piece, std::uint64_t) {
    field += piece.size();
    // Checked before the handler sees the piece: with a limit of 10, pieces of 6 and 5 bytes
    // deliver only the first.
    if (field > limits.field_limit) {
      failed = err(MultipartError::field_too_large, "field \"" + name + "\" is larger than allowed (limit: " +
                                                        std::to_string(limits.field_limit) + " bytes)");
      return false;
    }
    return !cb.on_data || cb.on_data(piece);
  };
  ev.on_end = [&](std::uint64_t) { return !cb.on_end || cb.on_end(); };
  MultipartScanner scan(*boundary, std::move(ev));
  auto stopped = [&] { return std::unexpected(failed ? std::move(*failed) : multipart_fault(scan.fault())); };

  std::uint64_t total = 0;
  char chunk[65536];
  while (!scan.done()) {
    auto r = req.read_some(chunk, sizeof chunk);
    if (!r) return std::unexpected(err(MultipartError::io, r.error()));
    if (*r == 0) break;
    total += *r;
    // The cap covers framing and heads as well as data, and holds for chunked bodies, which the
    // check on the declared length lets through.
    if (total > limits.total_limit)
      return std::unexpected(err(MultipartError::total_too_large, "Payload reached size limit."));
    if (!scan.feed(std::string_view(chunk, *r))) return stopped();
  }
  if (scan.finish(false)) return {};
  if (scan.fault() != MultipartScanner::Fault::none) return stopped();
  return std::unexpected(err(MultipartError::malformed,
                             scan.opened() ? "multipart body ended early" : "multipart body has no boundary"));
}

std::expected<std::vector<FormPart>, MultipartError> read_multipart(Request& req, const MultipartLimits& limits) {
  std::vector<FormPart> parts;
  MultipartCallbacks cb;
  cb.on_part = [&](const PartHead& h) {
    parts.push_back(FormPart{h, {}});
    return true;
  };
  cb.on_data = [&](std::string_view d) {
    // on_part runs before a part's data, so back() exists.
    parts.back().data.append(d);
    return true;
  };
  auto r = parse_multipart(req, cb, limits);
  if (!r) return std::unexpected(r.error());
  return parts;
}

}  // namespace qy::http
