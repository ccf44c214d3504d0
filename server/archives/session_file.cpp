/*
 * Turns a session record's JSON file into an outline held in memory, and later fetches single
 * entry texts from the file by byte offset. Scanning runs Scanner, which knows the record's
 * grammar, over Source, which reads the bytes in blocks; read_string decodes the strings, and
 * entry texts are counted and dropped as they pass. Writing builds the same kind of outline while
 * the JSON is produced, then puts the finished file in place by a rename. read_content and
 * ContentReader::open reopen the file and compare its stamp with the outline's first, because the
 * offsets mean nothing in a file that was replaced.
 */
#include "server/archives/session_file.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace quillory::archive_store {

namespace {

// Texts other than entry contents (names, titles) are short; a longer one
// means a damaged or foreign file.
constexpr std::size_t kNameCap = 16u << 20;
// Bounds the recursion of Scanner::skip, and with it the stack an ignored value can use: 128
// nested objects or arrays pass, the 129th is refused.
constexpr int kMaxDepth = 128;
// Both the size of Source's buffer and the length at which read_string hands a piece on. The
// buffer is a plain member, so a local Source takes 64 KiB of stack.
constexpr std::size_t kPiece = 1u << 16;

// Owns one descriptor and closes it on destruction; -1 means it owns none. A move goes through
// release(), so the moved-from object closes nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Ends the ownership without closing: whoever takes the result has to close it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

std::string os_text(int e) { return qy::text::os_error_text(e); }

// Bytes [start, end) of a file, through a buffer, by pread.
class Source {
 public:
  Source(int fd, std::uint64_t start, std::uint64_t end) : fd_(fd), next_(start), end_(end) {}
  // The next byte without taking it, or -1 when there is none. The end of the range and a read
  // error look alike here; failed() tells them apart.
  int peek() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  // Offset in the file of the byte peek() gives.
  std::uint64_t offset() const { return next_ - (len_ - pos_); }
  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  // Overwrites the buffer, so it may run only when pos_ has reached len_, as in peek().
  bool fill() {
    if (next_ >= end_) return false;
    // Never asks past end_. For a range of 70000 bytes the first call asks for 65536 and, if it
    // gets them, the second for 4464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf_, end_ - next_));
    for (;;) {
      ssize_t n = ::pread(fd_, buf_, want, static_cast<off_t>(next_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed_ = true;
        error_ = errno;
        return false;
      }
      // The file is shorter than the range. This counts as an end, not as a failure, so the parser
      // reports what is missing from the text.
      if (n == 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      // Moves by what was really read, as pread may give less than asked. offset() needs next_ to
      // be the position just behind the buffer: with next_ 70000, len_ 4464 and pos_ 464 it gives
      // 66000.
      next_ += len_;
      return true;
    }
  }
  int fd_;
  std::uint64_t next_, end_;
  char buf_[kPiece];
  std::size_t pos_ = 0, len_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

// UTF-8 checked byte by byte (shortest forms only, no surrogates, nothing
// above U+10FFFF).
class Utf8 {
 public:
  // A lead byte sets how many continuation bytes must follow and the range of the first one; after
  // that one the range is 80..BF again. For E2 82 AC, left_ goes to 2, then 1, then 0.
  bool feed(unsigned char c) {
    if (left_ == 0) {
      if (c < 0x80) return true;
      if (c >= 0xC2 && c <= 0xDF) return expect(1, 0x80, 0xBF);
      // The narrowed second-byte ranges do the refusing: E0 80 80 fails because 80 is below A0,
      // and ED A0 80, which would be U+D800, fails because A0 is above 9F.
      if (c == 0xE0) return expect(2, 0xA0, 0xBF);
      if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return expect(2, 0x80, 0xBF);
      if (c == 0xED) return expect(2, 0x80, 0x9F);
      if (c == 0xF0) return expect(3, 0x90, 0xBF);
      if (c >= 0xF1 && c <= 0xF3) return expect(3, 0x80, 0xBF);
      if (c == 0xF4) return expect(3, 0x80, 0x8F);
      return false;
    }
    if (c < lo_ || c > hi_) return false;
    --left_;
    lo_ = 0x80;
    hi_ = 0xBF;
    return true;
  }
  // False in the middle of a character, where text may be neither cut nor ended.
  bool at_boundary() const { return left_ == 0; }

 private:
  bool expect(int n, unsigned char lo, unsigned char hi) {
    left_ = n;
    lo_ = lo;
    hi_ = hi;
    return true;
  }
  int left_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// Takes code points up to U+10FFFF that are no surrogates; read_string makes sure of both. U+20AC
// gives E0|2, 80|2 and 80|2C, so the bytes E2 82 AC.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives -1 for the -1 of an ended source as well, so hex4 needs no end check of its own.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One JSON string whose opening quotation mark was read: its decoded bytes
// go to sink in pieces that end on character boundaries. The error text is
// empty when the source failed (the caller reports that).
template <class Sink>
bool read_string(Source& src, Sink&& sink, std::string& error) {
  // Decoded bytes not yet handed on. It grows only a few bytes past kPiece, however long the
  // string is.
  std::string piece;
  Utf8 utf8;
  // An empty piece is not passed on, so an empty string never calls the sink. When the sink
  // returns false, reading stops and error keeps whatever the caller's sink put there.
  auto flush = [&] {
    if (piece.empty()) return true;
    const bool ok = sink(std::string_view(piece));
    piece.clear();
    return ok;
  };
  auto bad = [&](std::string text) {
    error = std::move(text);
    return false;
  };
  auto hex4 = [&](std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(src.get());
      if (d < 0) return false;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  for (;;) {
    const int c = src.get();
    if (c < 0) return src.failed() ? false : bad("the text ends inside a string");
    if (c == '"') {
      // The closing mark and the backslash do not go through feed(), so a character they cut short
      // has to be caught by this check.
      if (!utf8.at_boundary()) return bad("invalid UTF-8 in a string");
      return flush();
    }
    if (c < 0x20) return bad("a control character in a string");
    if (c == '\\') {
      if (!utf8.at_boundary()) return bad("invalid UTF-8 in a string");
      const int e = src.get();
      switch (e) {
        case '"': piece += '"'; break;
        case '\\': piece += '\\'; break;
        case '/': piece += '/'; break;
        case 'b': piece += '\b'; break;
        case 'f': piece += '\f'; break;
        case 'n': piece += '\n'; break;
        case 'r': piece += '\r'; break;
        case 't': piece += '\t'; break;
        case 'u': {
          std::uint32_t u = 0;
          if (!hex4(u)) return bad("an invalid \\u escape");
          if (u >= 0xDC00 && u <= 0xDFFF) return bad("a lone low surrogate");
          if (u >= 0xD800 && u <= 0xDBFF) {
            std::uint32_t low = 0;
            if (src.get() != '\\' || src.get() != 'u' || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
              return bad("a high surrogate without its low half");
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(piece, u);
          break;
        }
        default: return e < 0 && src.failed() ? false : bad("an invalid escape");
      }
    } else {
      if (!utf8.feed(static_cast<unsigned char>(c))) return bad("invalid UTF-8 in a string");
      piece += static_cast<char>(c);
    }
    // A raw byte may be the middle of a character, so the cut waits for a boundary.
    // ContentReader::pieces relies on this when it escapes each piece by itself.
    if (piece.size() >= kPiece && utf8.at_boundary() && !flush()) return false;
  }
}

// Printable ASCII, tab, line feed and carriage return. The writer gets its count from
// archive::count_text_bytes, so the two must agree for a file to get the same is_text whether
// written or scanned.
bool is_text_byte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == 0x09 || c == 0x0A || c == 0x0D; }

// Reads the record by recursive descent straight into an Outline, with no JSON tree in between.
// Methods return false as soon as something is wrong and callers pass that up at once. One Scanner
// serves one scan: error_ and depth_ are not reset.
class Scanner {
 public:
  explicit Scanner(Source& s) : s_(s) {}

  bool result(Outline& o) {
    ws();
    const int c = s_.peek();
    bool ok = c == '{' ? result_object(o) : c == '[' ? result_array(o) : fail("expected a session record");
    if (!ok) return false;
    ws();
    if (s_.peek() >= 0) return fail("trailing characters");
    // peek() gives -1 on a read error too, so the end of the text counts only when the source has
    // not failed.
    return !s_.failed() || fail("");
  }

  std::string error() const {
    // A read error goes first, since a complaint of the parser may be no more than its
    // consequence.
    if (s_.failed()) return os_text(s_.error());
    return fmt::format("{} at byte {}", error_, at_);
  }

 private:
  // Keeps only the first error. at_ is the offset of the next unread byte, so checks that should
  // name the wrong byte itself peek before they take.
  bool fail(std::string text) {
    if (error_.empty()) {
      error_ = std::move(text);
      at_ = s_.offset();
    }
    return false;
  }
  void ws() {
    for (int c = s_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = s_.peek()) s_.get();
  }
  bool expect(char c) {
    ws();
    if (s_.peek() != static_cast<unsigned char>(c)) return fail(fmt::format("expected '{}'", c));
    s_.get();
    return true;
  }
  bool literal(std::string_view word) {
    for (char c : word)
      if (s_.get() != static_cast<unsigned char>(c)) return fail("an invalid literal");
    return true;
  }
  // Appends to out, so out has to come in empty. The cap is checked before each append, which
  // stops an oversized text before it is all in memory.
  bool string(std::string& out) {
    ws();
    if (s_.peek() != '"') return fail("expected a string");
    s_.get();
    std::string err;
    const bool ok = read_string(
        s_,
        [&](std::string_view p) {
          if (out.size() + p.size() > kNameCap) {
            err = "a text longer than 16 MiB";
            return false;
          }
          out.append(p);
          return true;
        },
        err);
    return ok || fail(err);
  }
  bool u64(std::uint64_t& v) {
    ws();
    int c = s_.peek();
    if (c < '0' || c > '9') return fail("expected an unsigned integer");
    v = 0;
    // A zero stands alone: in 07 the digit after it is refused by the check below.
    if (c == '0') {
      s_.get();
    } else {
      while ((c = s_.peek()) >= '0' && c <= '9') {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a next digit 5
        // gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return fail("an integer out of range");
        v = v * 10 + d;
        s_.get();
      }
    }
    c = s_.peek();
    if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return fail("expected an unsigned integer");
    return true;
  }
  bool boolean(bool& v) {
    ws();
    if (s_.peek() == 't') {
      v = true;
      return literal("true");
    }
    if (s_.peek() == 'f') {
      v = false;
      return literal("false");
    }
    return fail("expected a boolean");
  }
  // A string or null, counted but not kept.
  bool content(EntryOutline& e) {
    ws();
    if (s_.peek() == 'n') {
      e.has_content = false;
      return literal("null");
    }
    if (s_.peek() != '"') return fail("expected a string or null");
    // Taken before the quotation mark is read, so the range starts with it; read_content and
    // ContentReader::pieces check for that mark first.
    e.at = s_.offset();
    s_.get();
    std::uint64_t bytes = 0, text = 0;
    std::string err;
    const bool ok = read_string(
        s_,
        [&](std::string_view p) {
          bytes += p.size();
          for (unsigned char ch : p) text += is_text_byte(ch);
          return true;
        },
        err);
    if (!ok) return fail(err);
    // The source now stands just behind the closing mark. A text of a, b and a line feed, stored
    // as "ab\n", has length 6 but content_bytes 3.
    e.length = s_.offset() - e.at;
    e.has_content = true;
    e.content_bytes = bytes;
    // Held in the scanner until entry() has the whole entry, because in an object the content may
    // come before the path.
    text_bytes_ = text;
    return true;
  }
  // Checks the form and drops the value. Of 01 it takes only the 0, and the caller then fails on
  // the 1 where it wants a separator.
  bool number() {
    if (s_.peek() == '-') s_.get();
    int c = s_.peek();
    if (c == '0') {
      s_.get();
    } else if (c >= '1' && c <= '9') {
      while ((c = s_.peek()) >= '0' && c <= '9') s_.get();
    } else {
      return fail("an invalid number");
    }
    if (s_.peek() == '.') {
      s_.get();
      if ((c = s_.peek()) < '0' || c > '9') return fail("an invalid number");
      while ((c = s_.peek()) >= '0' && c <= '9') s_.get();
    }
    if (s_.peek() == 'e' || s_.peek() == 'E') {
      s_.get();
      if (s_.peek() == '+' || s_.peek() == '-') s_.get();
      if ((c = s_.peek()) < '0' || c > '9') return fail("an invalid number");
      while ((c = s_.peek()) >= '0' && c <= '9') s_.get();
    }
    return true;
  }
  // Checks and discards the value of a key the record does not know. String values may have any
  // length here, but keys go through string() and its cap.
  bool skip() {
    ws();
    const int c = s_.peek();
    if (c == '"') {
      s_.get();
      std::string err;
      return read_string(s_, [](std::string_view) { return true; }, err) || fail(err);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c != '{' && c != '[') return fail("expected a value");
    if (++depth_ > kMaxDepth) return fail("nested too deep");
    const bool object = c == '{';
    s_.get();
    ws();
    if (s_.peek() == (object ? '}' : ']')) {
      s_.get();
      // Every successful way out takes the level back, so neighbours do not add up. After a
      // failure the scan is over and the count no longer matters.
      --depth_;
      return true;
    }
    for (;;) {
      if (object) {
        std::string key;
        if (!string(key) || !expect(':')) return false;
      }
      if (!skip()) return false;
      ws();
      const int n = s_.get();
      if (n == ',') continue;
      if (n == (object ? '}' : ']')) break;
      return fail("expected ',' or a closing bracket");
    }
    --depth_;
    return true;
  }

  // Members of an object, each handed to member(key); repeats refused.
  template <std::size_t N, class Member>
  bool members(const std::array<std::string_view, N>& names, std::uint64_t& seen, Member&& member) {
    if (!expect('{')) return false;
    ws();
    if (s_.peek() == '}') {
      s_.get();
      return true;
    }
    for (;;) {
      std::string key;
      if (!string(key) || !expect(':')) return false;
      std::size_t i = 0;
      for (auto n : names) {
        if (n == key) break;
        ++i;
      }
      // i equals names.size() when no name matched. Bit i of seen stands for names[i]; unknown
      // keys have no bit, so they may repeat.
      if (i < names.size()) {
        if (seen & (1u << i)) return fail("duplicate field `" + key + "`");
        seen |= 1u << i;
        if (!member(i)) return false;
      } else if (!skip()) {
        return false;
      }
      ws();
      const int n = s_.get();
      if (n == ',') continue;
      if (n == '}') return true;
      return fail("expected ',' or '}'");
    }
  }
  // Returns true when nothing is missing, so it can follow members() in a chain of &&. Bit i of
  // required asks for names[i].
  template <std::size_t N>
  bool missing(const std::array<std::string_view, N>& names, std::uint64_t seen, std::uint64_t required) {
    std::size_t i = 0;
    for (auto n : names) {
      if ((required & (1u << i)) && !(seen & (1u << i))) return fail("missing field `" + std::string(n) + "`");
      ++i;
    }
    return true;
  }
  // Elements of an array: exactly `count`, each handed to element(i).
  template <class Element>
  bool elements(std::size_t count, Element&& element) {
    // A shorter array fails at the expected comma, a longer one at the closing bracket.
    if (!expect('[')) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && !expect(',')) return false;
      if (!element(i)) return false;
    }
    return expect(']');
  }

  // A name's position here is its bit in seen, its case in result_field and its place in the array
  // form, so all of them have to change together. kEntry and entry_field are tied in the same way.
  static constexpr std::array<std::string_view, 6> kResult = {"filename", "title", "description",
                                                              "entries", "total_size", "entry_count"};
  static constexpr std::array<std::string_view, 4> kEntry = {"path", "size", "is_dir", "content"};

  bool result_field(Outline& o, std::size_t i) {
    switch (i) {
      case 0: return string(o.filename);
      case 1: return string(o.title);
      case 2: return string(o.description);
      case 3: return entries(o);
      case 4: return u64(o.total_size);
      default: return u64(o.entry_count);
    }
  }
  bool result_object(Outline& o) {
    std::uint64_t seen = 0;
    return members(kResult, seen, [&](std::size_t i) { return result_field(o, i); }) &&
           missing(kResult, seen, 0x3F);
  }
  bool result_array(Outline& o) {
    return elements(6, [&](std::size_t i) { return result_field(o, i); });
  }
  bool entry_field(EntryOutline& e, std::size_t i) {
    switch (i) {
      case 0: return string(e.path);
      case 1: return u64(e.size);
      case 2: return boolean(e.is_dir);
      default: return content(e);
    }
  }
  bool entry(EntryOutline& e) {
    // A null or absent content does not set the count, so the previous entry's value would
    // otherwise carry over.
    text_bytes_ = 0;
    ws();
    bool ok;
    if (s_.peek() == '[') {
      ok = elements(4, [&](std::size_t i) { return entry_field(e, i); });
    } else {
      std::uint64_t seen = 0;
      // 0x7 requires path, size and is_dir. An entry object without content ends up like one whose
      // content is null.
      ok = members(kEntry, seen, [&](std::size_t i) { return entry_field(e, i); }) && missing(kEntry, seen, 0x7);
    }
    if (!ok) return false;
    e.is_text = archive::is_text_counts(e.path, e.has_content, e.content_bytes, text_bytes_);
    return true;
  }
  bool entries(Outline& o) {
    if (!expect('[')) return false;
    ws();
    if (s_.peek() == ']') {
      s_.get();
      return true;
    }
    for (;;) {
      EntryOutline e;
      if (!entry(e)) return false;
      o.entries.push_back(std::move(e));
      ws();
      const int n = s_.get();
      if (n == ',') continue;
      if (n == ']') return true;
      return fail("expected ',' or ']'");
    }
  }

  Source& s_;
  std::string error_;
  std::uint64_t at_ = 0;
  int depth_ = 0;
  std::uint64_t text_bytes_ = 0;
};

// Goes by capacity, not size, so it has to run after the strings and the vector have their final
// content.
std::uint64_t footprint_of(const Outline& o) {
  std::uint64_t n = sizeof(Outline) + o.file.capacity() + o.filename.capacity() + o.title.capacity() +
                    o.description.capacity() + o.entries.capacity() * sizeof(EntryOutline);
  for (const auto& e : o.entries) n += e.path.capacity();
  return n;
}

// The stamp comes from the open descriptor, not from the path, so it belongs to the very file that
// will be read even if the path is replaced meanwhile.
std::expected<std::pair<Fd, qy::fs::FileStamp>, std::string> open_checked(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the regular-file check could
  // refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return std::pair{std::move(fd), qy::fs::stamp_of(st)};
}

// Compares after opening, so a later rename over the path does not matter: the descriptor stays
// with the file that was checked.
std::expected<Fd, std::string> open_outlined(const Outline& o) {
  auto f = open_checked(o.file);
  if (!f) return std::unexpected(f.error());
  if (!(f->second == o.stamp)) return std::unexpected(std::string("the session file changed"));
  return std::move(f->first);
}

// ".{name}.tmp.{pid}.{counter}.{hex}": the temporaries lib/fs cleans up.
std::string temporary_for(const std::string& path) {
  // Shared by all threads, so two writers of the same path in one process differ in the counter as
  // well as in the random part.
  static std::atomic<unsigned long> counter{0};
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Stays in the target's directory, since rename cannot cross file systems.
  return fmt::format("{}/.{}.tmp.{}.{}.{}", dir, name, ::getpid(), counter++, qy::crypto::random_hex(4));
}

}  // namespace

std::expected<Outline, std::string> scan_session_file(const std::string& path) {
  auto f = open_checked(path);
  if (!f) return std::unexpected(f.error());
  // The range ends at the size in the stamp, so bytes appended during the scan are not read.
  Source src(f->first.get(), 0, static_cast<std::uint64_t>(f->second.size));
  Outline o;
  Scanner scan(src);
  if (!scan.result(o)) return std::unexpected(scan.error());
  o.file = path;
  o.stamp = f->second;
  // Drops the spare room left by push_back before footprint_of counts the capacity.
  o.entries.shrink_to_fit();
  o.footprint = footprint_of(o);
  return o;
}

std::expected<Outline, std::string> write_session_file(const std::string& path, const archive::ArchiveResult& r,
                                                       const std::function<bool(std::uint64_t)>& admit) {
  const std::string tmp = temporary_for(path);
  // O_EXCL makes an existing file of that name an error instead of writing into it.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(os_text(errno));
  // For failures between creating the temporary and renaming it: removes it, so path keeps its
  // earlier state. The descriptor is closed by Fd.
  auto fail = [&](std::string text) -> std::expected<Outline, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  Outline o;
  std::string buf;
  std::uint64_t flushed = 0;
  int werr = 0;
  // Writes once a mebibyte has gathered, or whatever is left when all is true. The first error
  // stays in werr and is looked at after the last flush.
  auto flush = [&](bool all) {
    if (werr != 0 || (!all && buf.size() < (1u << 20))) return;
    werr = qy::fs::write_all(fd.get(), buf);
    flushed += buf.size();
    buf.clear();
  };
  // The member order and form of write_archive_result(r, true).
  qy::json::Writer w(buf, qy::json::Style::pretty);
  w.begin_object();
  w.key("filename");
  w.string(r.filename);
  w.key("title");
  w.string(r.title);
  w.key("description");
  w.string(r.description);
  w.key("entries");
  w.begin_array();
  o.entries.reserve(r.entries.size());
  for (const auto& e : r.entries) {
    EntryOutline eo;
    // The outline has to hold valid UTF-8, as one made by scanning does.
    eo.path = qy::text::is_valid_utf8(e.path) ? e.path : qy::text::utf8_lossy(e.path);
    eo.size = e.size;
    eo.is_dir = e.is_dir;
    w.begin_object();
    w.key("path");
    w.string(e.path);
    w.key("size");
    w.u64(e.size);
    w.key("is_dir");
    w.boolean(e.is_dir);
    w.key("content");
    if (e.content) {
      // flushed + buf.size() is the file offset of the next byte, whether or not a flush came
      // before. With 1048600 bytes flushed and 200 waiting, the text starts at 1048800.
      eo.at = flushed + buf.size();
      w.string(*e.content);
      eo.length = flushed + buf.size() - eo.at;
      eo.has_content = true;
      const std::string lossy = qy::text::is_valid_utf8(*e.content) ? std::string() : qy::text::utf8_lossy(*e.content);
      // An empty lossy means the content was valid already, so its own bytes are used without a
      // copy. Size and text count are thus those of the repaired text.
      const std::string_view text = lossy.empty() ? std::string_view(*e.content) : std::string_view(lossy);
      eo.content_bytes = text.size();
      eo.is_text = archive::is_text_counts(eo.path, true, text.size(), archive::count_text_bytes(text));
    } else {
      w.null();
      eo.is_text = archive::is_text_counts(eo.path, false, 0, 0);
    }
    w.end_object();
    o.entries.push_back(std::move(eo));
    flush(false);
  }
  w.end_array();
  w.key("total_size");
  w.u64(r.total_size);
  w.key("entry_count");
  w.u64(r.entry_count);
  w.end_object();
  flush(true);
  if (werr != 0) return fail(os_text(werr));
  // The data has to be on disk before the rename, or a crash could leave path naming a file with
  // missing contents.
  if (::fdatasync(fd.get()) != 0) return fail(os_text(errno));
  // buf is empty by now, so flushed is the size of the whole file.
  if (admit && !admit(flushed)) return fail("not admitted");
  // release() keeps the destructor from closing the same number again, which by then might belong
  // to another thread's file.
  if (::close(fd.release()) != 0) return fail(os_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_text(errno));
  // Syncing the directory makes the rename itself last through a crash. Its result is dropped, as
  // the new file is already in place.
  const auto slash = path.rfind('/');
  (void)qy::fs::sync_dir(slash == std::string::npos ? "." : path.substr(0, slash));
  auto stamp = qy::fs::file_stamp(path);
  if (!stamp) return std::unexpected(std::string("the session file vanished after writing"));
  o.file = path;
  o.stamp = *stamp;
  o.filename = r.filename;
  o.title = r.title;
  o.description = r.description;
  o.total_size = r.total_size;
  o.entry_count = r.entry_count;
  o.footprint = footprint_of(o);
  return o;
}

std::expected<std::optional<std::string>, std::string> read_content(const Outline& o, std::size_t i) {
  if (i >= o.entries.size()) return std::unexpected(std::string("no such entry"));
  const EntryOutline& e = o.entries[i];
  // An empty optional means the entry has no text; an entry with an empty text gives an empty
  // string instead.
  if (!e.has_content) return std::optional<std::string>();
  auto fd = open_outlined(o);
  if (!fd) return std::unexpected(fd.error());
  Source src(fd->get(), e.at, e.at + e.length);
  if (src.get() != '"') return std::unexpected(std::string("the session file changed"));
  std::string text, err;
  text.reserve(static_cast<std::size_t>(e.content_bytes));
  if (!read_string(src, [&](std::string_view p) { text.append(p); return true; }, err))
    return std::unexpected(err.empty() ? os_text(src.error()) : err);
  return std::optional<std::string>(std::move(text));
}

std::expected<ContentReader, std::string> ContentReader::open(const Outline& o, std::size_t i) {
  if (i >= o.entries.size() || !o.entries[i].has_content) return std::unexpected(std::string("no such text"));
  auto fd = open_outlined(o);
  if (!fd) return std::unexpected(fd.error());
  // The descriptor passes from Fd to the reader, whose destructor closes it.
  return ContentReader(fd->release(), o.entries[i].at, o.entries[i].length);
}

// The other reader is left with -1, so only one of the two closes the descriptor.
ContentReader::ContentReader(ContentReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), at_(other.at_), length_(other.length_) {}

ContentReader::~ContentReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads by pread from a fresh Source, so each call starts again at the beginning of the text.
bool ContentReader::pieces(const std::function<bool(std::string_view)>& out) {
  Source src(fd_, at_, at_ + length_);
  if (src.get() != '"') return false;
  std::string err, quoted;
  return read_string(
      src,
      [&](std::string_view p) {
        // Pieces end on character boundaries, so each quotes on its own as
        // the whole text would.
        quoted.clear();
        // append_quoted adds quotation marks around each piece and the substr takes them off
        // again: a"b becomes "a\"b" and goes out as a\"b.
        qy::json::append_quoted(quoted, p);
        return out(std::string_view(quoted).substr(1, quoted.size() - 2));
      },
      err);
}

}  // namespace quillory::archive_store
