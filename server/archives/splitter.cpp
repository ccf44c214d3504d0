/*
 * Cuts a text into chunks and can repeat the end of one chunk at the start of the next. split_text
 * and count_chunks share each_chunk, which picks a chunker by unit and mode and passes it a
 * callback, so a count follows the same cuts as the split; only exact byte cuts are counted by
 * arithmetic. Chunks are views into the caller's text until split_text copies them. Overlap is a
 * later, separate step that needs the finished chunks.
 */
#include "server/archives/splitter.hpp"

#include <optional>

#include "lib/text/text.hpp"

namespace quillory::splitter {

using model::SplitMode;
using model::SplitUnit;

namespace {

// UTF-8 continuation bytes look like 10xxxxxx, so any other byte starts a character; both ends of
// the text count as boundaries too.
bool boundary(std::string_view t, std::size_t p) {
  return p == 0 || p >= t.size() || (static_cast<unsigned char>(t[p]) & 0xC0) != 0x80;
}

// The chunkers hand each chunk's bytes to emit, which returns false to stop.
template <class Emit>
void chunks_exact(std::string_view t, std::uint64_t s, Emit&& emit) {
  // The step must not be 0 or the loop would not advance; substr shortens the last piece, so 10
  // bytes at size 4 give 4, 4 and 2.
  for (std::uint64_t p = 0; p < t.size(); p += s)
    if (!emit(t.substr(p, s))) return;
}

template <class Emit>
void chunks_bytes(std::string_view t, std::uint64_t s, SplitMode mode, Emit&& emit) {
  const std::size_t len = t.size();
  std::size_t p = 0;
  while (p < len) {
    // Comparing with what is left, instead of adding first, keeps p + s from overflowing for a
    // huge size.
    const std::size_t c = s >= len - p ? len : p + s;
    std::size_t e = c;
    while (e > p && !boundary(t, e)) --e;
    if (e == p) {
      // One character longer than the size: never cut it.
      e = c;
      while (e < len && !boundary(t, e)) ++e;
    }
    // Without a separator in the window, e stays at the character boundary. At size 8, "hello big
    // world" gives "hello ", "big " and "world".
    const char want = mode == SplitMode::line ? '\n' : 0;
    // The rest of the text fits: it is the last chunk, not cut again.
    for (std::size_t q = e; e < len && q > p; --q) {
      const char ch = t[q - 1];
      if (mode == SplitMode::line ? ch == want : is_split_space(ch)) {
        e = q;
        break;
      }
    }
    if (!emit(t.substr(p, e - p))) return;
    p = e;
  }
}

// Greedy packing: S is where the open chunk starts and C its cost so far. A word costs its bytes
// without the white space, a token segment costs 1. At word size 5, "ab cde fgh" gives "ab cde "
// and "fgh".
template <class Emit>
void chunks_segments(std::string_view t, std::uint64_t s, SplitUnit unit, Emit&& emit) {
  const std::size_t len = t.size();
  std::size_t S = 0;
  std::uint64_t C = 0;
  std::size_t pos = 0;
  while (pos < len) {
    // One segment: a word (possibly empty at the start) and the white space after it.
    const std::size_t a = pos;
    std::size_t b = a;
    while (b < len && !is_split_space(t[b])) ++b;
    std::size_t n = b;
    while (n < len && is_split_space(t[n])) ++n;
    pos = n;
    const std::uint64_t cost = unit == SplitUnit::word ? b - a : 1;
    // A word above the size becomes a chunk of its own, uncut; the white space after it goes into
    // no chunk.
    if (unit == SplitUnit::word && b - a > s) {
      if (C > 0 && !emit(t.substr(S, a - S))) return;
      if (!emit(t.substr(a, b - a))) return;
      S = n;
      C = 0;
      continue;
    }
    C += cost;
    if (C > s) {
      if (!emit(t.substr(S, a - S))) return;
      S = a;
      C = cost;
    }
  }
  if (S < len) emit(t.substr(S));
}

template <class Emit>
void each_chunk(std::string_view text, std::uint64_t chunk_size, SplitUnit unit, SplitMode mode, Emit&& emit) {
  if (chunk_size == 0) {
    emit(text);
    return;
  }
  if (text.empty()) return;
  if (unit == SplitUnit::byte) {
    if (mode == SplitMode::exact) chunks_exact(text, chunk_size, emit);
    else chunks_bytes(text, chunk_size, mode, emit);
    return;
  }
  chunks_segments(text, chunk_size, unit, emit);
}

// Where the k-th word counted from the end starts; none when fewer words.
std::optional<std::size_t> kth_word_from_end(std::string_view t, std::uint64_t k) {
  std::size_t i = t.size();
  std::uint64_t seen = 0;
  while (i > 0) {
    while (i > 0 && is_split_space(t[i - 1])) --i;
    if (i == 0) break;
    while (i > 0 && !is_split_space(t[i - 1])) --i;
    if (++seen == k) return i;
  }
  return std::nullopt;
}

std::string tail(std::string_view p, std::uint64_t v, SplitUnit unit, SplitMode mode) {
  switch (unit) {
    case SplitUnit::byte: {
      if (p.size() <= v) return std::string(p);
      // Moving back to a character start can make the tail slightly longer than v. In line mode it
      // grows to the whole line: "ab\ncdef\n" with v = 3 gives "cdef\n".
      std::size_t t = p.size() - v;
      while (t > 0 && !boundary(p, t)) --t;
      if (mode == SplitMode::line) {
        const auto lf = p.substr(0, t).rfind('\n');
        if (lf != std::string_view::npos) t = lf + 1;
      }
      return std::string(p.substr(t));
    }
    case SplitUnit::word: {
      auto at = kth_word_from_end(p, v);
      return at ? std::string(p.substr(*at)) : std::string(p);
    }
    // With v = 10, k is 7: seven words are estimated at 10 tokens, eight at 11. Dividing before
    // multiplying avoids overflow.
    case SplitUnit::token: {
      // The most words whose estimate stays within v: floor(3v / 4).
      const std::uint64_t k = (v / 4) * 3 + ((v % 4) * 3) / 4;
      if (k >= word_count(p)) return std::string(p);
      if (k == 0) return {};
      // k lies between 1 and the word count less one here, so the lookup has a value.
      return std::string(p.substr(*kth_word_from_end(p, k)));
    }
  }
  return {};
}

}  // namespace

bool is_split_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::uint64_t word_count(std::string_view text) {
  std::uint64_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = is_split_space(c);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// Seven words give 2 * 4 + (4 + 2) / 3 = 10.
std::uint64_t token_estimate(std::uint64_t words) { return words / 3 * 4 + (words % 3 * 4 + 2) / 3; }

std::vector<std::string> split_text(std::string_view text, std::uint64_t chunk_size, SplitUnit unit, SplitMode mode) {
  std::vector<std::string> out;
  // An exact cut may fall inside a character: those chunks are made text again.
  const bool lossy = unit == SplitUnit::byte && mode == SplitMode::exact && chunk_size > 0;
  each_chunk(text, chunk_size, unit, mode, [&](std::string_view c) {
    out.push_back(lossy ? qy::text::utf8_lossy(c) : std::string(c));
    return true;
  });
  return out;
}

std::uint64_t count_chunks(std::string_view text, std::uint64_t chunk_size, SplitUnit unit, SplitMode mode,
                           std::uint64_t stop_after) {
  if (unit == SplitUnit::byte && mode == SplitMode::exact && chunk_size > 0)
    return text.size() / chunk_size + (text.size() % chunk_size != 0);
  std::uint64_t n = 0;
  each_chunk(text, chunk_size, unit, mode, [&](std::string_view) { return ++n <= stop_after; });
  return n;
}

std::vector<std::string> apply_overlap(std::vector<std::string> chunks, std::uint64_t overlap, SplitUnit unit,
                                       SplitMode mode) {
  if (overlap == 0 || chunks.size() < 2) return chunks;
  std::vector<std::string> out;
  out.reserve(chunks.size());
  out.push_back(chunks[0]);
  // The tail comes from chunks, not out, so repeats do not pile up: "abcd", "efgh", "ij" with 2
  // exact bytes become "abcd", "cdefgh", "ghij".
  for (std::size_t i = 1; i < chunks.size(); ++i) out.push_back(tail(chunks[i - 1], overlap, unit, mode) + chunks[i]);
  return out;
}

}  // namespace quillory::splitter
