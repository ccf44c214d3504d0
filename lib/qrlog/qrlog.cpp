/*
 * Maps telemetry events to JSON lines and back through two member tables, one per form, and keeps
 * the log file those lines live in. Writing, reading and generic conversion go through the table
 * that record() picks, so a change to a table changes all three at once. On the way in, load()
 * takes the file's tail from read_tail(), splits it, parses each line and normalises the event
 * before returning it. On the way out, append() serialises the events exactly as given, so a
 * caller who wants derived members filled must call normalize() first.
 */
#include "lib/qrlog/qrlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"

namespace qy::qrlog {

namespace {

namespace j = qy::json;

// Upper limit both for a stamp read from a line and for one derived from seconds.
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();

// The worker's stamps are unsigned: a negative one makes the line unreadable.
bool read_unsigned_ts(j::Reader& r, std::int64_t& out) {
  std::uint64_t v = 0;
  if (!r.read_u64(v)) return false;
  // The member is signed, so the upper half of the unsigned range has to be refused before the
  // cast: 9223372036854775807 passes, 9223372036854775808 fails the line.
  if (v > static_cast<std::uint64_t>(kMaxTs))
    return r.fail_here("invalid value: integer `" + std::to_string(v) + "`, expected i64");
  out = static_cast<std::int64_t>(v);
  return true;
}
void write_ts(j::Writer& w, const std::int64_t& v) { w.i64(v); }

bool read_versions(j::Reader& r, std::vector<std::uint8_t>& out) {
  out.clear();
  // Checked before begin_array() so that a value such as 5 is reported as a type error naming a
  // sequence.
  if (r.peek() != j::Kind::array) return r.fail_invalid_type("a sequence");
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    std::uint64_t v = 0;
    if (!r.read_u64(v, "u8")) break;
    // Parsed as 64 bits and narrowed only after this check; without it 256 would be stored as 0.
    if (v > 255) {
      r.fail_here("invalid value: integer `" + std::to_string(v) + "`, expected u8");
      break;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // A bad element leaves the loop by break with the reader already failed, and failed() turns that
  // into a refusal of the whole line, not a shortened list.
  return r.end_array() && !r.failed();
}
void write_versions(j::Writer& w, const std::vector<std::uint8_t>& v) {
  w.begin_array();
  for (std::uint8_t x : v) w.u64(x);
  w.end_array();
}

// Shared by both tables, so the forms cannot drift apart on the element range or on the member
// being optional.
j::Member<Event> versions_member() {
  return j::custom("qr_versions", &Event::qr_versions, j::Presence::with_default,
                   j::CustomFns<std::vector<std::uint8_t>>{read_versions, write_versions, nullptr, "a sequence"});
}

// The list order is the order members are written in, so moving an entry changes the bytes of
// every new line. "day" has no entry: it is not written, and on reading it is skipped like an
// unknown member. The table is built once, on the first call.
const j::Record<Event>& server_record() {
  static const j::Record<Event> r{"Event",
                                  {
                                      j::with_default("ts", &Event::ts),
                                      j::with_default("at", &Event::at),
                                      j::with_default("source", &Event::source),
                                      j::required("kind", &Event::kind),
                                      j::with_default("bytes", &Event::bytes),
                                      j::with_default("chunks", &Event::chunks),
                                      j::with_default("chunk_size", &Event::chunk_size),
                                      j::with_default("ec", &Event::ec),
                                      versions_member(),
                                      j::with_default("label", &Event::label),
                                      j::with_default("detail", &Event::detail),
                                      j::with_default("ok", &Event::ok, true),
                                      j::with_default("ms", &Event::ms),
                                  }};
  return r;
}

// Differs from the server's table in three ways besides order: "day" is present, "kind" may be
// absent, and "ts" goes through read_unsigned_ts.
const j::Record<Event>& worker_record() {
  static const j::Record<Event> r{
      "Event",
      {
          j::custom("ts", &Event::ts, j::Presence::with_default,
                    j::CustomFns<std::int64_t>{read_unsigned_ts, write_ts, nullptr, "u64"}),
          j::with_default("at", &Event::at),
          j::with_default("day", &Event::day),
          j::with_default("source", &Event::source),
          j::with_default("kind", &Event::kind),
          j::with_default("ok", &Event::ok, true),
          j::with_default("bytes", &Event::bytes),
          j::with_default("chunks", &Event::chunks),
          j::with_default("chunk_size", &Event::chunk_size),
          j::with_default("ec", &Event::ec),
          versions_member(),
          j::with_default("label", &Event::label),
          j::with_default("ms", &Event::ms),
          j::with_default("detail", &Event::detail),
      }};
  return r;
}

const j::Record<Event>& record(Form form) { return form == Form::server ? server_record() : worker_record(); }

// The last kReadCap bytes of a regular file, starting at a line; none when
// it cannot be read.
std::optional<std::string> read_tail(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
  // checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const off_t size = st.st_size;
  // A log of kReadCap bytes or fewer is read from 0; one that is 26 bytes over starts at offset
  // 26.
  const off_t start = size > static_cast<off_t>(kReadCap) ? size - static_cast<off_t>(kReadCap) : 0;
  std::string out;
  char buf[65536];
  off_t at = start;
  bool failed = false;
  // The size test bounds memory even if the file grows while it is being read, and keeps the
  // request above zero bytes, so a result of 0 means end of file.
  while (out.size() < kReadCap) {
    ssize_t n = ::pread(fd, buf, std::min(sizeof buf, kReadCap - out.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  // A cut start lands inside a line: drop that piece.
  if (start > 0) {
    std::size_t nl = out.find('\n');
    // With no line feed in the tail there is no whole line to keep, and the result is empty.
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

}  // namespace

std::string line(const Event& e, Form form) { return record(form).write(e); }

std::expected<Event, std::string> read_line(std::string_view text, Form form) { return record(form).read(text); }

nlohmann::json to_generic(const Event& e, Form form) { return record(form).to_generic(e); }

void normalize(Event& e, Form form) {
  // The stamps come first because day and source below depend on at. A ts of 12999 gives at 12; a
  // ts of 999 gives at 0, which still counts as unset; a negative ts leaves at alone.
  if (e.ts == 0 && e.at != 0)
    e.ts = e.at > static_cast<std::uint64_t>(kMaxTs / 1000) ? kMaxTs : static_cast<std::int64_t>(e.at) * 1000;
  else if (e.at == 0 && e.ts > 0)
    e.at = static_cast<std::uint64_t>(e.ts / 1000);
  if (form == Form::worker) {
    // Whole days since 1970: an at of 86399 is day 0, 1970-01-01, and 86400 is day 1. A day
    // already present is kept even if it disagrees with at.
    if (e.day.empty() && e.at != 0) e.day = qy::text::civil_date(static_cast<std::int64_t>(e.at / 86400));
    if (e.source.empty()) e.source = e.at != 0 ? "chain" : "forge";
  }
  // Reached with an empty source only in the server form, since the worker branch has filled it by
  // now.
  if (e.source.empty()) e.source = "forge";
  if (e.ec.empty()) e.ec = "M";
}

std::vector<Event> load(const std::filesystem::path& log, Form form) {
  std::vector<Event> out;
  if (log.empty()) return out;
  auto text = read_tail(log);
  if (!text) return out;
  for (std::string_view l : qy::text::split_lines(*text)) {
    if (qy::text::trim(l).empty()) continue;
    auto e = read_line(l, form);
    // One bad line costs only itself; the lines after it are still read.
    if (!e) continue;
    normalize(*e, form);
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<std::size_t, std::string> append(const std::filesystem::path& log, std::span<const Event> events,
                                               Form form, const Keep& keep) {
  // Tested before anything touches the disk, so an empty batch does not even create the directory.
  if (events.empty()) return 0;
  if (log.empty()) return std::unexpected(qy::text::os_error_text(ENOENT));
  // A bare file name has no parent, so there is nothing to create.
  if (log.has_parent_path()) {
    if (auto made = qy::fs::make_dirs(log.parent_path(), 0777); !made) return std::unexpected(made.error());
  }
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const Event& e : events) lines.push_back(line(e, form));
  return qy::fs::append_lines_locked(log, lines, {.rotate_above = kTrimAbove, .keep = keep, .mode = 0666});
}

}  // namespace qy::qrlog
