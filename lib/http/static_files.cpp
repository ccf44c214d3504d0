/*
 * Turns a file on disk into an HTTP response. serve_file opens the path it is given, while
 * serve_static looks up a relative name under a root; both pass an open descriptor to serve_open.
 * That function works in a fixed order: it takes the file's size and time, tests the conditional
 * headers, then the range, and only then builds the 200 or 206 answer. The entity tag and dates it
 * compares are the ones it sends, so a client can hand them back unchanged. Two things are kept
 * per thread and need no lock: the last date text in http_date and the last root directory in
 * OpenRoot.
 */
#include "lib/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace qy::http {

namespace {

// The extension is stored without its dot. Both views point at string literals, so
// content_type_for can return one that outlives its argument.
struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Sorted by nothing in particular: the table is small and scanned linearly.
constexpr std::array kTypes{
    TypeEntry{"html", "text/html; charset=utf-8"},
    TypeEntry{"htm", "text/html; charset=utf-8"},
    TypeEntry{"css", "text/css; charset=utf-8"},
    TypeEntry{"js", "text/javascript; charset=utf-8"},
    TypeEntry{"mjs", "text/javascript; charset=utf-8"},
    TypeEntry{"txt", "text/plain; charset=utf-8"},
    TypeEntry{"text", "text/plain; charset=utf-8"},
    TypeEntry{"log", "text/plain; charset=utf-8"},
    TypeEntry{"md", "text/markdown; charset=utf-8"},
    TypeEntry{"markdown", "text/markdown; charset=utf-8"},
    TypeEntry{"csv", "text/csv; charset=utf-8"},
    TypeEntry{"tsv", "text/tab-separated-values; charset=utf-8"},
    TypeEntry{"xml", "text/xml; charset=utf-8"},
    TypeEntry{"yaml", "text/yaml; charset=utf-8"},
    TypeEntry{"yml", "text/yaml; charset=utf-8"},
    TypeEntry{"json", "application/json"},
    TypeEntry{"map", "application/json"},
    TypeEntry{"jsonld", "application/ld+json"},
    TypeEntry{"wasm", "application/wasm"},
    TypeEntry{"pdf", "application/pdf"},
    TypeEntry{"zip", "application/zip"},
    TypeEntry{"gz", "application/gzip"},
    TypeEntry{"tar", "application/x-tar"},
    TypeEntry{"car", "application/vnd.ipld.car"},
    TypeEntry{"svg", "image/svg+xml"},
    TypeEntry{"png", "image/png"},
    TypeEntry{"jpg", "image/jpeg"},
    TypeEntry{"jpeg", "image/jpeg"},
    TypeEntry{"gif", "image/gif"},
    TypeEntry{"webp", "image/webp"},
    TypeEntry{"avif", "image/avif"},
    TypeEntry{"ico", "image/x-icon"},
    TypeEntry{"bmp", "image/bmp"},
    TypeEntry{"woff", "font/woff"},
    TypeEntry{"woff2", "font/woff2"},
    TypeEntry{"ttf", "font/ttf"},
    TypeEntry{"otf", "font/otf"},
    TypeEntry{"mp3", "audio/mpeg"},
    TypeEntry{"ogg", "audio/ogg"},
    TypeEntry{"wav", "audio/wav"},
    TypeEntry{"flac", "audio/flac"},
    TypeEntry{"mp4", "video/mp4"},
    TypeEntry{"webm", "video/webm"},
};

// Indexed by tm_wday, where 0 is Sunday, so the order must stay.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, where 0 is January. parse_http_date searches the same table, so both
// directions agree on spelling and case.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends without leading zeros. to_chars writes no terminating NUL, so the end pointer is what
// bounds the text.
void append_hex(std::string& out, unsigned long long v) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;  // 16 hex digits at most
  out.append(buf, end);
}

// "size-seconds.nanoseconds" in hex, quoted.
std::string make_etag(const struct stat& st) {
  // 4096 bytes changed at second 255 and nanosecond 16 give "1000-ff.10", quotes included. The
  // nanoseconds tell apart two writes of equal size within one second, which Last-Modified cannot
  // do.
  std::string out;
  out.reserve(48);
  out += '"';
  append_hex(out, static_cast<unsigned long long>(st.st_size));
  out += '-';
  append_hex(out, static_cast<unsigned long long>(st.st_mtim.tv_sec));
  out += '.';
  append_hex(out, static_cast<unsigned long>(st.st_mtim.tv_nsec));
  out += '"';
  return out;
}

// Weak comparison ignores the W/ mark, so W/"a" and "a" count as the same tag.
std::string_view strip_weak(std::string_view t) {
  if (t.starts_with("W/")) t.remove_prefix(2);
  return t;
}

// Whether a list of entity tags (If-Match / If-None-Match) names ours.
bool etag_listed(std::string_view list, std::string_view etag, bool weak) {
  // Our own tag holds only hex digits, '-', '.' and the quotes, so cutting the list at commas
  // cannot split it. After a trailing comma pos equals the list's size, and the last item is empty
  // and matches nothing.
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto item = qy::text::trim_ascii(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (item == "*") return true;
    if (weak) {
      // Weak mode serves If-None-Match. The strong mode below serves If-Match and refuses a listed
      // tag marked W/ even when the rest is equal.
      if (strip_weak(item) == strip_weak(etag)) return true;
    } else if (!item.starts_with("W/") && item == etag) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Both ends are inclusive, as in the header: first 0 and last 99 are 100 bytes.
struct Range {
  std::uint64_t first, last;
};
// For none the header is ignored and the whole file goes out with 200; one leads to 206 and
// unsatisfiable to 416.
enum class RangeResult { none, one, unsatisfiable };

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n" against a file of size bytes. Text it cannot read
// gives none rather than an error. out is set only when the result is one, and then first <= last
// < size holds.
RangeResult parse_range(std::string_view v, std::uint64_t size, Range& out) {
  v = qy::text::trim_ascii(v);
  if (!v.starts_with("bytes=")) return RangeResult::none;
  v.remove_prefix(6);
  v = qy::text::trim_ascii(v);
  if (v.find(',') != std::string_view::npos) return RangeResult::none;  // several ranges: send it whole
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return RangeResult::none;
  auto a = qy::text::trim_ascii(v.substr(0, dash));
  auto b = qy::text::trim_ascii(v.substr(dash + 1));
  auto num = [](std::string_view s, std::uint64_t& n) {
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below
    // cannot wrap.
    if (s.empty() || s.size() > 19) return false;
    n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
  };
  std::uint64_t x = 0, y = 0;
  // Nothing before the dash asks for the last y bytes: "bytes=-200" of 1000 gives 800 to 999. A y
  // beyond the size means the whole file. An empty file has no last byte, so it must be turned
  // away before size - 1 is computed.
  if (a.empty()) {
    if (!num(b, y)) return RangeResult::none;
    if (y == 0 || size == 0) return RangeResult::unsatisfiable;
    out = {y >= size ? 0 : size - y, size - 1};
    return RangeResult::one;
  }
  if (!num(a, x)) return RangeResult::none;
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else {
    if (!num(b, y)) return RangeResult::none;
    if (y < x) return RangeResult::none;
  }
  // Also catches "bytes=0-" on an empty file, where y was set to 0 only to avoid wrapping. Past
  // this test size is at least 1, so the clamp is sound: "bytes=900-5000" of 1000 becomes 900 to
  // 999.
  if (x >= size) return RangeResult::unsatisfiable;
  if (y >= size) y = size - 1;
  out = {x, y};
  return RangeResult::one;
}

}  // namespace

// Only the last path segment and its last dot count: "a.d/notes" has no extension, "x.tar.gz" is
// taken as gz, and ".html" is taken as html. Letter case does not matter.
std::string_view content_type_for(std::string_view filename) {
  auto slash = filename.rfind('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == filename.size()) return "application/octet-stream";
  auto ext = filename.substr(dot + 1);
  for (const auto& e : kTypes)
    if (iequals(e.ext, ext)) return e.type;
  return "application/octet-stream";
}

std::string http_date(std::time_t t) {
  // Every answer asks for the time now or a file's time: the same second
  // comes again and again, and gmtime_r takes a process-wide lock.
  thread_local std::time_t last = -1;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  // An empty text marks a cache not yet filled; last alone could not, since -1 is also a valid
  // time.
  if (t != last || len == 0) {
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted to write, which may exceed the buffer, so the length
    // is capped at what text really holds.
    len = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0;
    last = t;
  }
  return std::string(text, len);
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
  // IMF-fixdate only: "Sun, 06 Nov 1994 08:49:37 GMT".
  s = qy::text::trim_ascii(s);
  // The size test comes first because the fixed positions after it are read without further bounds
  // checks. The weekday letters are not compared with the date.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ' || s.substr(26) != "GMT")
    return std::nullopt;
  auto dig = [&](std::size_t at, std::size_t n, int& v) {
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  struct tm tm {};
  int mon = -1;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) mon = i;
  int day, year, h, m, sec;
  if (mon < 0 || !dig(5, 2, day) || !dig(12, 4, year) || !dig(17, 2, h) || !dig(20, 2, m) || !dig(23, 2, sec))
    return std::nullopt;
  // A second of 60 is let through for leap seconds.
  if (day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  tm.tm_mday = day;
  tm.tm_mon = mon;
  tm.tm_year = year - 1900;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return ::timegm(&tm);
}

std::string disposition(std::string_view type, std::string_view filename) {
  std::string out(type);
  std::string plain;
  bool ascii = true;
  // Builds the plain form byte by byte: quotes and backslashes are escaped, and each byte of a
  // multi-byte character becomes one underscore, so "é.txt" turns into "__.txt". The exact name
  // then follows percent-encoded in filename*.
  for (unsigned char c : filename) {
    if (c < 0x20 || c == 0x7f) continue;  // never let a name break the header
    if (c >= 0x80) {
      ascii = false;
      plain += '_';
      continue;
    }
    if (c == '"' || c == '\\') plain += '\\';
    plain += static_cast<char>(c);
  }
  out += "; filename=\"" + plain + "\"";
  if (!ascii) out += "; filename*=UTF-8''" + qy::text::percent_encode(filename);
  return out;
}

namespace {

// The answer from a file already open (owned from here on), of the type
// given. Each field value is made once and moved into the answer.
Response serve_open(int fd, std::string_view type, const Request& req,
                    const std::optional<std::string>& content_disposition) {
  // The descriptor goes into the body object before anything can return, so no exit below has to
  // deal with it.
  auto body = std::make_shared<FileBody>();
  body->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Response::empty(404);

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  std::string etag = make_etag(st);
  const bool safe = req.method == "GET" || req.method == "HEAD";

  // The date header is looked at only when the tag header is absent, here and in the pair below.
  // These first two tests hold for any method.
  if (auto im = req.header("if-match")) {
    if (!etag_listed(*im, etag, false)) return Response::empty(412);
  } else if (auto ius = req.header("if-unmodified-since")) {
    // A date that does not parse is ignored, as if the header had not been sent. Times are
    // compared in whole seconds, the precision of an HTTP date.
    if (auto t = parse_http_date(*ius); t && mtime > *t) return Response::empty(412);
  }
  bool not_modified = false;
  if (auto inm = req.header("if-none-match")) {
    if (etag_listed(*inm, etag, true)) {
      // For a method other than GET or HEAD a matching tag means the precondition failed, so the
      // answer is 412 and not 304.
      if (!safe) return Response::empty(412);
      not_modified = true;
    }
  } else if (auto ims = req.header("if-modified-since"); ims && safe) {
    if (auto t = parse_http_date(*ims); t && mtime <= *t) not_modified = true;
  }
  if (not_modified) {
    Response r(304);
    r.headers.reserve(2);
    r.headers.add("ETag", std::move(etag));
    r.headers.add("Last-Modified", http_date(mtime));
    return r;
  }

  Response r(200);
  body->offset = 0;
  body->length = size;
  std::string content_range;
  if (auto range = req.header("range"); range && safe) {
    bool use = true;
    // A range is honoured only if the client's copy is still current; otherwise the whole file is
    // sent with 200. A W/ tag never equals ours, and an unreadable date yields nullopt, which
    // differs from the file's time, so both drop the range.
    if (auto ir = req.header("if-range")) {
      auto v = qy::text::trim_ascii(*ir);
      if (v.starts_with("\"") || v.starts_with("W/"))
        use = v == etag;
      else
        use = parse_http_date(v) == std::optional<std::time_t>(mtime);
    }
    Range rg{};
    if (use) switch (parse_range(*range, size, rg)) {
        case RangeResult::none:
          break;
        case RangeResult::unsatisfiable: {
          Response u(416);
          u.headers.add("Content-Range", "bytes */" + std::to_string(size));
          return u;
        }
        case RangeResult::one:
          r.status = 206;
          content_range = "bytes " + std::to_string(rg.first) + "-" + std::to_string(rg.last) + "/" +
                          std::to_string(size);
          // For "bytes=200-299" of 1000 the offset is 200, the length 100 and the field "bytes
          // 200-299/1000".
          body->offset = rg.first;
          body->length = rg.last - rg.first + 1;
          break;
      }
  }
  r.headers.reserve(6);
  r.headers.add("Content-Type", std::string(type));
  r.headers.add("ETag", std::move(etag));
  r.headers.add("Last-Modified", http_date(mtime));
  r.headers.add("Accept-Ranges", "bytes");
  if (content_disposition) r.headers.add("Content-Disposition", *content_disposition);
  if (!content_range.empty()) r.headers.add("Content-Range", std::move(content_range));
  r.file = std::move(body);
  return r;
}

}  // namespace

Response serve_file(const std::filesystem::path& file, const Request& req, const FileOptions& opts) {
  // Non-blocking open: a FIFO in the served tree must not hang the thread
  // (it is refused as not a regular file).
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Any failure to open answers 404, a permission error included.
  if (fd < 0) return Response::empty(404);
  // The view into opts needs to live only for this call, since serve_open copies the type into the
  // header.
  return serve_open(fd, opts.content_type ? std::string_view(*opts.content_type) : content_type_for(file.native()),
                    req, opts.content_disposition);
}

namespace {

// The root of the last static answer of this thread, kept open while its
// path still names the same directory: a stat per request instead of an
// open and a close. The change time is compared too, so a new directory
// given a removed one's inode number is not taken for it (any change of
// the root's entries just opens it again).
class OpenRoot {
 public:
  ~OpenRoot() { drop(); }
  // The descriptor for root, or -1 when it is not a directory.
  int get(const std::filesystem::path& root) {
    // stat follows links, so a root reached through a symlink is tested by the directory it leads
    // to now. The descriptor returned stays owned by this object; callers must not close it.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    if (fd_ >= 0 && same(st) && root.native() == path_) return fd_;
    drop();
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The identity is read from the descriptor itself, not copied from st: the path could have
    // been pointed elsewhere between stat and open, and opened_ must describe what fd_ holds.
    if (::fstat(fd, &opened_) != 0) {
      ::close(fd);
      return -1;
    }
    fd_ = fd;
    path_ = root.native();
    return fd_;
  }

 private:
  bool same(const struct stat& st) const {
    return st.st_dev == opened_.st_dev && st.st_ino == opened_.st_ino &&
           st.st_ctim.tv_sec == opened_.st_ctim.tv_sec && st.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 prevents a second close and makes get skip the stale opened_ and path_.
    fd_ = -1;
  }
  int fd_ = -1;
  struct stat opened_ {};
  std::string path_;
};

}  // namespace

Response serve_static(const std::filesystem::path& root, std::string_view rel, const Request& req) {
  // An empty name or one ending in a slash means a directory, and no index file or listing is
  // offered for it.
  if (rel.empty() || rel.back() == '/') return Response::empty(404);
  // The type follows the name asked for, not a symlink's target.
  const std::string_view type = content_type_for(rel);
  // Most names and roots have no link on their way: one walk by name.
  if (int fd = qy::fs::open_contained_unlinked(root, rel, O_RDONLY | O_NONBLOCK); fd >= 0)
    return serve_open(fd, type, req, std::nullopt);
  // Reached whenever the first walk gave no descriptor, so a missing file is looked up twice
  // before its 404.
  thread_local OpenRoot open_root;
  const int root_fd = open_root.get(root);
  if (root_fd < 0) return Response::empty(404);
  auto fd = qy::fs::open_contained_at(root_fd, root, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return Response::empty(404);
  return serve_open(*fd, type, req, std::nullopt);
}

}  // namespace qy::http
