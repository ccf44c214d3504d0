#include "server/model/redact.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <mutex>

#include <re2/re2.h>

#include "lib/crypto/crypto.hpp"
#include "lib/text/text.hpp"
#include "server/model/file_text.hpp"

namespace quillory::redact {

// Classes are spelled out and the engine runs in Latin-1 mode, so letters,
// digits and whitespace stay ASCII (the vertical tab included, which the
// engine's \s lacks) and case folding cannot reach non-ASCII letters.
const std::array<std::string_view, 7> PATTERNS = {
    R"([Bb][Ee][Aa][Rr][Ee][Rr][\t\n\x0B\f\r ]+[A-Za-z0-9._~+/=-]{20,}=*)",
    R"(sk-[A-Za-z0-9_-]{20,})",
    R"(ghp_[A-Za-z0-9]{20,})",
    R"(github_pat_[A-Za-z0-9_]{20,})",
    R"(glpat-[A-Za-z0-9_-]{20,})",
    R"(tok_[A-Za-z0-9_-]{20,})",
    R"(AKIA[A-Z0-9]{16})",
};

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string token_marker(std::string_view match) {
  std::string out;
  std::string_view value = match;
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (ascii_space(match[i])) {
      out.append(match.substr(0, i + 1));
      value = match.substr(i + 1);
      while (!value.empty() && ascii_space(value.front())) value.remove_prefix(1);
      while (!value.empty() && ascii_space(value.back())) value.remove_suffix(1);
      break;
    }
  }
  auto hex = qy::crypto::sha256_hex(value);
  out += "[redacted:";
  out.append(hex, 0, 8);
  out += ']';
  return out;
}

// A text in memory with the searches FileText has: repeated searches for
// one needle from rising positions cost one walk, not one per search.
class MemText {
 public:
  explicit MemText(std::string_view t) : t_(t) {}
  std::size_t size() const { return t_.size(); }
  std::size_t find(std::string_view needle, std::size_t from) const {
    auto& m = memo_[std::string(needle)];
    if (m.set && from >= m.from && (m.found == std::string_view::npos || m.found >= from)) return m.found;
    m = {true, from, t_.find(needle, from)};
    return m.found;
  }
  std::string_view substr(std::size_t pos, std::size_t n) const { return pos >= t_.size() ? std::string_view() : t_.substr(pos, n); }

 private:
  struct Memo {
    bool set = false;
    std::size_t from = 0, found = std::string_view::npos;
  };
  std::string_view t_;
  mutable std::map<std::string, Memo> memo_;
};

constexpr std::size_t npos = std::string_view::npos;

// Whether the BEGIN boundary at `begin` opens a private key: its label,
// up to the next five hyphens, names one.
template <class Text>
bool opens_private_key(const Text& text, std::size_t begin) {
  const std::size_t label = begin + 10;  // past "-----BEGIN"
  const std::size_t close = text.find("-----", label);
  const std::size_t key = text.find("PRIVATE KEY", label);
  return key != npos && (close == npos || key + 11 <= close);
}

// The end of the begin line that starts at `begin`: just past the five
// hyphens that close it on its own line (before its line feed, a CR
// allowed), or npos when the line does not close that way.
template <class Text>
std::size_t begin_line_end(const Text& text, std::size_t begin) {
  const std::size_t lf = text.find("\n", begin);
  if (lf == npos) return npos;
  const std::size_t stop = lf > begin && text.substr(lf - 1, 1) == "\r" ? lf - 1 : lf;
  if (stop < begin + 15 || text.substr(stop - 5, 5) != "-----") return npos;
  return stop;
}

// Key blocks: only when some label ends in PRIVATE KEY; then every block
// opened by a BEGIN boundary is replaced. A boundary that cannot open a
// block (its line does not close, no END follows) is passed over and the
// scan goes on, so a later key is never left in the clear. The text kept
// goes to range(from, to), each replaced block to marker().
template <class Text, class Range, class Marker>
void key_blocks(const Text& text, Range&& range, Marker&& marker) {
  if (text.find("PRIVATE KEY-----", 0) == npos) {
    range(0, text.size());
    return;
  }
  std::size_t cursor = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t begin = text.find("-----BEGIN", search);
    if (begin == npos) break;
    const std::size_t line_end = begin_line_end(text, begin);
    const std::size_t end = line_end == npos ? npos : text.find("-----END", line_end);
    if (end != npos) {
      std::size_t block_end = text.find("\n", end + 8);
      if (block_end == npos) block_end = text.size();
      range(cursor, begin);
      marker();
      cursor = search = block_end;
      continue;
    }
    if (opens_private_key(text, begin)) {
      // A key whose lines are not broken (quoted with "\n" escapes inside
      // a JSON file) ends with its END label; a key with no END at all (a
      // cut paste) runs to the end of the text.
      const std::size_t close = text.find("-----END", begin + 10);
      std::size_t stop = npos;
      if (close != npos) {
        const std::size_t label_close = text.find("-----", close + 8);
        if (label_close != npos) stop = label_close + 5;
      }
      range(cursor, begin);
      marker();
      if (stop == npos) return;
      cursor = search = stop;
      continue;
    }
    search = begin + 10;
  }
  range(cursor, text.size());
}

std::string scrub_key_blocks(std::string_view text) {
  if (text.find("PRIVATE KEY-----") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  key_blocks(
      MemText(text), [&](std::size_t a, std::size_t b) { out.append(text.substr(a, b - a)); },
      [&] { out += private_key_marker; });
  return out;
}

// Bytes that a token match can hold: the classes and prefixes of PATTERNS.
bool token_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

// Whether white space at p - 1 follows "bearer" (in any case) and the
// white space before it: the gap of the first pattern.
bool in_bearer_gap(std::string_view t, std::size_t p) {
  std::size_t i = p;
  while (i > 0 && ascii_space(t[i - 1])) --i;
  if (i < 6) return false;
  for (std::size_t k = 0; k < 6; ++k)
    if ((t[i - 6 + k] | 0x20) != "bearer"[k]) return false;
  return true;
}

// The last position p of t where no token match can hold both t[p - 1] and
// t[p]; 0 when there is none.
std::size_t last_safe_cut(std::string_view t) {
  for (std::size_t p = t.size(); p > 0; --p) {
    const auto c = static_cast<unsigned char>(t[p - 1]);
    if (token_byte(c)) continue;
    if (!ascii_space(static_cast<char>(c)) || !in_bearer_gap(t, p)) return p;
  }
  return 0;
}

// The token patterns, in order, over one text.
std::string scrub_tokens(std::string text) {
  const Compiled& table = compiled();
  for (const re2::RE2* re : table.patterns) {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece m;
    std::size_t pos = 0;
    std::string next;
    bool any = false;
    while (pos <= text.size() && re->Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      if (!any) {
        next.reserve(text.size());
        any = true;
      }
      std::size_t start = static_cast<std::size_t>(m.data() - text.data());
      next.append(text, pos, start - pos);
      next += token_marker(std::string_view(m.data(), m.size()));
      pos = start + m.size();
      if (m.empty()) break;  // cannot happen: every pattern needs 20 characters
    }
    if (!any) continue;
    next.append(text, pos, std::string::npos);
    text = std::move(next);
  }
  return text;
}

// The token patterns over a stream, a window at a time: a window is cut
// where no match can cross the cut, so each window scrubs as the whole
// text would. A run of `hard` bytes with no such place is cut anyway,
// before any pattern's first letters near its end (a secret longer than
// that run's last 64 KiB and crossing the cut would be split).
class TokenWindows {
 public:
  TokenWindows(const std::function<bool(std::string_view)>& out, std::size_t window, std::size_t hard)
      : out_(out), window_(window), hard_(std::max(hard, window)) {}
  bool feed(std::string_view piece) {
    buf_.append(piece);
    return drain(false);
  }
  bool finish() { return drain(true); }

 private:
  bool drain(bool all) {
    while (!buf_.empty() && (all || buf_.size() >= window_)) {
      std::size_t cut = all ? buf_.size() : last_safe_cut(buf_);
      if (cut == 0) {
        if (buf_.size() < hard_) return true;
        cut = forced_cut();
      }
      // One window's memory serves every window (when nothing matched,
      // scrubbing hands the same text back).
      window_text_.assign(buf_, 0, cut);
      window_text_ = scrub_tokens(std::move(window_text_));
      if (!out_(window_text_)) return false;
      buf_.erase(0, cut);
      if (!all && buf_.size() < window_) return true;
    }
    return true;
  }
  std::size_t forced_cut() const {
    const std::size_t cut = hard_;
    const std::size_t low = cut > (64u << 10) ? cut - (64u << 10) : 0;
    std::size_t earliest = cut;
    const std::string_view t(buf_.data(), cut);
    for (std::string_view prefix : {"sk-", "ghp_", "github_pat_", "glpat-", "tok_", "AKIA"})
      for (std::size_t at = t.find(prefix, low); at != npos; at = t.find(prefix, at + 1)) earliest = std::min(earliest, at);
    for (std::size_t at = low; at + 6 <= cut; ++at)
      if ((t[at] | 0x20) == 'b' && qy::text::ascii_lower(t.substr(at, 6)) == "bearer") {
        earliest = std::min(earliest, at);
        break;
      }
    return earliest > 0 ? earliest : cut;
  }
  const std::function<bool(std::string_view)>& out_;
  std::size_t window_, hard_;
  std::string buf_, window_text_;
};

}  // namespace

const re2::RE2& Compiled::get(std::string_view source) const {
  for (std::size_t i = 0; i < PATTERNS.size(); ++i)
    if (PATTERNS[i] == source) return *patterns[i];
  die("pattern comes from PATTERNS");
}

const Compiled& compiled() {
  static const Compiled table = [] {
    Compiled c;
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    for (std::size_t i = 0; i < PATTERNS.size(); ++i) {
      auto* re = new re2::RE2(re2::StringPiece(PATTERNS[i].data(), PATTERNS[i].size()), opts);
      if (!re->ok()) die("secret pattern is valid");
      c.patterns[i] = re;  // lives for the whole process
    }
    return c;
  }();
  return table;
}

std::string scrub(std::string_view text) { return scrub_tokens(scrub_key_blocks(text)); }

std::string scrub_owned(std::string text) {
  if (text.find("PRIVATE KEY-----") == std::string::npos) return scrub_tokens(std::move(text));
  return scrub_tokens(scrub_key_blocks(text));
}

bool scrub_file(int fd, std::uint64_t begin, std::uint64_t end, const std::function<bool(std::string_view)>& out,
                const StreamTuning& tuning) {
  model::FileText text(fd, static_cast<std::size_t>(end - begin), tuning.block, begin);
  if (tuning.stop) text.set_stop(tuning.stop);
  TokenWindows tokens(out, tuning.window, tuning.hard);
  bool ok = true;
  std::string piece;  // one block's memory for every block
  key_blocks(
      text,
      [&](std::size_t a, std::size_t b) {
        for (std::size_t at = a; ok && at < b;) {
          text.substr_into(at, std::min(tuning.block, b - at), piece);
          if (piece.empty()) {
            ok = false;
            break;
          }
          ok = tokens.feed(piece);
          at += piece.size();
        }
      },
      [&] {
        if (ok) ok = tokens.feed(private_key_marker);
      });
  return ok && !text.failed() && tokens.finish();
}

}  // namespace quillory::redact
