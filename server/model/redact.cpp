#include "server/model/redact.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <re2/re2.h>

#include "lib/crypto/crypto.hpp"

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

// Whether the BEGIN boundary at `begin` opens a private key: its label,
// up to the next five hyphens, names one.
bool opens_private_key(std::string_view text, std::size_t begin) {
  std::size_t label = begin + 10;  // past "-----BEGIN"
  std::size_t close = text.find("-----", label);
  std::string_view name = text.substr(label, close == std::string_view::npos ? std::string_view::npos
                                                                                : close - label);
  return name.find("PRIVATE KEY") != std::string_view::npos;
}

// The end of the begin line that starts at `begin`: just past the five
// hyphens that close it on its own line (before its line feed, a CR
// allowed), or npos when the line does not close that way.
std::size_t begin_line_end(std::string_view text, std::size_t begin) {
  std::size_t lf = text.find('\n', begin);
  if (lf == std::string_view::npos) return std::string_view::npos;
  std::size_t stop = lf > begin && text[lf - 1] == '\r' ? lf - 1 : lf;
  if (stop < begin + 15 || text.substr(stop - 5, 5) != "-----") return std::string_view::npos;
  return stop;
}

// Key blocks: only when some label ends in PRIVATE KEY; then every block
// opened by a BEGIN boundary is replaced. A boundary that cannot open a
// block (its line does not close, no END follows) is passed over and the
// scan goes on, so a later key is never left in the clear.
std::string scrub_key_blocks(std::string_view text) {
  if (text.find("PRIVATE KEY-----") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  std::size_t search = 0;
  for (;;) {
    std::size_t begin = text.find("-----BEGIN", search);
    if (begin == std::string_view::npos) break;
    std::size_t line_end = begin_line_end(text, begin);
    std::size_t end =
        line_end == std::string_view::npos ? std::string_view::npos : text.find("-----END", line_end);
    if (end != std::string_view::npos) {
      std::size_t block_end = text.find('\n', end + 8);
      if (block_end == std::string_view::npos) block_end = text.size();
      out.append(text.substr(cursor, begin - cursor));
      out += private_key_marker;
      cursor = search = block_end;
      continue;
    }
    if (opens_private_key(text, begin)) {
      // A key whose lines are not broken (quoted with "\n" escapes inside
      // a JSON file) ends with its END label; a key with no END at all (a
      // cut paste) runs to the end of the text.
      std::size_t close = text.find("-----END", begin + 10);
      std::size_t stop = std::string_view::npos;
      if (close != std::string_view::npos) {
        std::size_t label_close = text.find("-----", close + 8);
        if (label_close != std::string_view::npos) stop = label_close + 5;
      }
      out.append(text.substr(cursor, begin - cursor));
      out += private_key_marker;
      if (stop == std::string_view::npos) return out;
      cursor = search = stop;
      continue;
    }
    search = begin + 10;
  }
  out.append(text.substr(cursor));
  return out;
}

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

std::string scrub(std::string_view text) {
  std::string current = scrub_key_blocks(text);
  const Compiled& table = compiled();
  for (const re2::RE2* re : table.patterns) {
    re2::StringPiece input(current.data(), current.size());
    re2::StringPiece m;
    std::size_t pos = 0;
    std::string next;
    bool any = false;
    while (pos <= current.size() &&
           re->Match(input, pos, current.size(), re2::RE2::UNANCHORED, &m, 1)) {
      if (!any) {
        next.reserve(current.size());
        any = true;
      }
      std::size_t start = static_cast<std::size_t>(m.data() - current.data());
      next.append(current, pos, start - pos);
      next += token_marker(std::string_view(m.data(), m.size()));
      pos = start + m.size();
      if (m.empty()) break;  // cannot happen: every pattern needs 20 characters
    }
    if (!any) continue;
    next.append(current, pos, std::string::npos);
    current = std::move(next);
  }
  return current;
}

}  // namespace quillory::redact
