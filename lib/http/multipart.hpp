// Streamed multipart/form-data parsing. The body is read in pieces from the
// request; each field's bytes are capped by the handler's field limit and the
// whole body by a total cap, both enforced while reading. Call from the
// handler's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/refusals.hpp"
#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace qy::http {

struct PartHead {
  std::string name;                    // from Content-Disposition
  std::optional<std::string> filename; // present for file parts
  std::string content_type;            // "" when the part names none
  Headers headers;                     // all header fields of the part
};

struct FormPart {
  PartHead head;
  std::string data;
};

// A body of more parts than this is refused (400): no form needs them, and
// each part costs its reader a head to keep or judge.
inline constexpr std::size_t kMaxParts = 1000;
// The bytes of one part's head, its header lines.
inline constexpr std::size_t kMaxPartHead = 16 * 1024;

struct MultipartLimits {
  std::uint64_t field_limit = kRawBodyLimit;
  std::uint64_t total_limit = kRawBodyLimit;
};

struct MultipartError {
  enum Kind {
    content_type,  // not multipart/form-data or no boundary
    malformed,     // framing or part headers broken
    field_too_large,
    total_too_large,
    io,            // the body broke off
    stopped,       // a callback asked to stop
    too_many_parts,
  } kind;
  std::string message;
  // 415 for content_type; 400 for malformed, io, stopped; 413 for the limits; with
  // the message as a plain-text body.
  Response response() const;
};

// Callbacks of the streaming parser: on_part at each part's head, on_data
// with pieces of its bytes, on_end when the part is complete. Returning
// false stops the parse with MultipartError::stopped.
struct MultipartCallbacks {
  std::function<bool(const PartHead&)> on_part;
  std::function<bool(std::string_view)> on_data;
  std::function<bool()> on_end;
};

// The one walk over a multipart body, fed in pieces as they come: it finds
// each "\r\n--boundary" delimiter (the body's first line may be one
// without the line end), the head that follows up to its blank line, and the
// part's bytes up to the next delimiter, in one pass whatever the parts'
// count or sizes. Offsets are the body's. A segment with no blank line
// before the next delimiter holds no part and is passed over; "--" after a
// delimiter ends the body. Heads over kMaxPartHead and bodies of more than
// kMaxParts parts are refused.
class MultipartScanner {
 public:
  struct Events {
    // A part's head: its bytes from just after the delimiter (the rest of
    // the delimiter line, then the header lines) to its blank line, which
    // begins at head_end; the part's bytes begin at head_end + 4.
    std::function<bool(std::string_view head, std::uint64_t head_begin, std::uint64_t head_end)> on_part;
    // The next bytes of the part, beginning at `at`.
    std::function<bool(std::string_view piece, std::uint64_t at)> on_data;
    // The part ends just before `at`.
    std::function<bool(std::uint64_t at)> on_end;
  };
  enum class Fault { none, head_too_large, too_many_parts, stopped };

  MultipartScanner(std::string_view boundary, Events events);
  // Walks the next bytes of the body; false once the walk has stopped (at a
  // fault, see fault()).
  bool feed(std::string_view piece);
  // The body is over. An open part ends at the end of the body when
  // `open_part_ends` holds; true when the body was whole (closed by its
  // final delimiter) or so accepted.
  bool finish(bool open_part_ends);
  bool done() const { return state_ == State::done; }
  // Whether a first delimiter was found.
  bool opened() const { return state_ != State::preamble; }
  Fault fault() const { return fault_; }
  // The bytes the walk has copied and searched, counted for tests: a small
  // multiple of the body.
  std::uint64_t work() const { return work_; }

 private:
  enum class State { preamble, after_delimiter, head, data, done };
  bool step();
  bool fail(Fault f);
  std::size_t find(std::string_view needle, std::size_t from, std::size_t limit = std::string_view::npos);
  std::size_t tail() const;
  std::uint64_t at(std::size_t i) const { return base_ + i - 2; }

  const std::string delim_;
  Events events_;
  std::string buf_ = "\r\n";  // a leading delimiter then looks like an inner one
  std::size_t pos_ = 0;       // what is walked of buf_
  std::size_t scan_ = 0;      // where the next search for a delimiter starts
  std::size_t scan_blank_ = 0;
  std::uint64_t base_ = 0;    // the offset of buf_[0], counting the two added bytes
  std::size_t parts_ = 0;
  std::size_t unwalked_ = 0;  // bytes fed since the last walk
  std::uint64_t work_ = 0;
  State state_ = State::preamble;
  Fault fault_ = Fault::none;
  bool ended_ = false;
};

// The error a scanner's fault is answered with (400; a stop is the
// caller's own).
MultipartError multipart_fault(MultipartScanner::Fault f);

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

std::expected<void, MultipartError> parse_multipart(Request& req, const MultipartCallbacks& cb,
                                                    const MultipartLimits& limits = {});

// Every part in memory.
std::expected<std::vector<FormPart>, MultipartError> read_multipart(Request& req,
                                                                     const MultipartLimits& limits = {});

}  // namespace qy::http
