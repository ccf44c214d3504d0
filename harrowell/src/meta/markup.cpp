/*
 * Reduces Markdown to plain words. strip_markup walks the text once, asking Brackets where links
 * end and NextOf where tags end, and then collapses white space in a second pass over what it
 * kept. Brackets works out its matches up front, while link_text answers the same question for a
 * single bracket by scanning forward. Views and positions refer to the caller's text, which has to
 * outlive them.
 */
#include "harrowell/src/meta/markup.hpp"

#include "lib/text/text.hpp"

namespace harrowell::meta {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first position of c at or after p, remembered so that a run of
// searches with growing p costs one pass.
struct NextOf {
  std::string_view s;
  char c;
  std::size_t from = npos, at = npos;
  std::size_t find(std::size_t p) {
    // The remembered answer holds while p lies between the last search start and the hit. With a
    // ">" at 9 found from 2, calls for 3 to 9 cost nothing and 10 searches again. A remembered
    // npos holds for every later p, and from == npos means nothing was searched yet.
    if (from != npos && p >= from && (at == npos || at >= p)) return at;
    from = p;
    at = s.find(c, p);
    return at;
  }
};

}  // namespace

// The two kinds have separate stacks and so may cross: in "[a(b]c)" the "[" at 0 gets 4 and the
// "(" at 2 gets 6. A closer with an empty stack is ignored.
Brackets::Brackets(std::string_view text) : text_(text), match_(text.size(), npos) {
  std::vector<std::size_t> squares, parens;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '[': squares.push_back(i); break;
      case ']':
        if (!squares.empty()) {
          match_[squares.back()] = i;
          squares.pop_back();
        }
        break;
      case '(': parens.push_back(i); break;
      case ')':
        if (!parens.empty()) {
          match_[parens.back()] = i;
          parens.pop_back();
        }
        break;
      default: break;
    }
  }
}

// Both lookups read one table without checks, so open must be a valid index of the right kind of
// opener.
std::size_t Brackets::match_square(std::size_t open) const { return match_[open]; }
std::size_t Brackets::match_paren(std::size_t open) const { return match_[open]; }

std::optional<std::pair<std::size_t, std::size_t>> Brackets::link(std::size_t open, std::size_t end) const {
  std::size_t close = match_[open];
  if (close == npos || close >= end) return std::nullopt;
  std::size_t resume = close + 1;
  // For "[a](b) c" close is 2, the ")" is at 5 and scanning resumes at 6. If the "(" does not
  // close before end, scanning resumes right after the "]" and the parenthesis is treated as
  // ordinary text.
  if (close + 2 < end && text_[close + 1] == '(') {
    std::size_t rp = match_[close + 1];
    if (rp != npos && rp < end) resume = rp + 1;
  }
  return std::pair{close, resume};
}

std::optional<std::pair<std::string_view, std::size_t>> link_text(std::string_view text, std::size_t open) {
  // Depth starts at 1 because the "[" at open is taken as given. "[a[b]](u)x" yields "a[b]" and
  // resumes at 9.
  int depth = 1;
  std::size_t close = npos;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    else if (text[i] == ']' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == npos) return std::nullopt;
  std::size_t resume = close + 1;
  if (close + 2 < text.size() && text[close + 1] == '(') {
    int pd = 1;
    for (std::size_t i = close + 2; i < text.size(); ++i) {
      if (text[i] == '(') ++pd;
      else if (text[i] == ')' && --pd == 0) {
        resume = i + 1;
        break;
      }
    }
  }
  return std::pair{text.substr(open + 1, close - open - 1), resume};
}

std::string strip_markup(std::string_view s) {
  Brackets br(s);
  NextOf gt{s, '>'};
  std::string kept;
  kept.reserve(s.size());
  // The bracketed text of a link is cleaned as its own text: a frame ends
  // at its "]" and scanning resumes where link_text says.
  struct Frame {
    std::size_t end, resume;
  };
  std::vector<Frame> frames;
  std::size_t end = s.size();
  std::size_t i = 0;
  while (true) {
    // Leaving a link text skips its "]" and address and restores the enclosing end. In "[a *b*](u)
    // c" the frame is {6, 10}: at 6 scanning jumps to 10 and end goes back to 12.
    if (i >= end) {
      if (frames.empty()) break;
      i = frames.back().resume;
      frames.pop_back();
      end = frames.empty() ? s.size() : frames.back().end;
      continue;
    }
    char c = s[i];
    if (c == '!' && i + 1 < end && s[i + 1] == '[') {
      // The scan starts on the "[" itself, so a ")" within the brackets does not end the image.
      // Without a closing ")" everything up to end is dropped.
      int depth = 0;
      std::size_t j = i + 1;
      for (; j < end; ++j) {
        if (s[j] == '[') ++depth;
        else if (s[j] == ']') { if (depth > 0) --depth; }
        else if (s[j] == ')' && depth == 0) break;
      }
      i = j < end ? j + 1 : end;
      continue;
    }
    // "<" opens a tag only before a letter, "/" or "!", so "a < b" keeps it.
    if (c == '<' && i + 1 < end && (ascii_letter(s[i + 1]) || s[i + 1] == '/' || s[i + 1] == '!')) {
      std::size_t g = gt.find(i + 1);
      // A ">" at or past end lies outside the current link text and cannot close a tag in it, so
      // the "<" is kept.
      if (g != npos && g < end) {
        i = g + 1;
        continue;
      }
      kept += c;
      ++i;
      continue;
    }
    if (c == '#' || c == '*' || c == '>' || c == '_' || c == '`' || c == '|') {
      ++i;
      continue;
    }
    if (c == '[') {
      // An unmatched "[" falls through and is kept as text.
      if (auto l = br.link(i, end)) {
        frames.push_back({l->first, l->second});
        end = l->first;
        ++i;
        continue;
      }
    }
    kept += c;
    ++i;
  }
  // Split at Unicode white space, join with single spaces.
  std::string out;
  // word is the start of the current word, or npos between words. A space is written only ahead of
  // a further word, so white space at either end disappears.
  std::size_t p = 0, word = npos;
  while (p < kept.size()) {
    std::size_t at = p;
    char32_t cp = qy::text::next_code_point(kept, p);
    if (qy::text::is_unicode_space(cp)) {
      if (word != npos) {
        if (!out.empty()) out += ' ';
        out.append(kept, word, at - word);
        word = npos;
      }
    } else if (word == npos) {
      word = at;
    }
  }
  if (word != npos) {
    if (!out.empty()) out += ' ';
    out.append(kept, word, kept.size() - word);
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  while (true) {
    // The qualified name is needed, since a plain trim_end would call this function again. Rounds
    // repeat until one removes nothing: "Title : ." loses ".", then " :", then the last space.
    std::string_view t = qy::text::trim_end(text);
    while (!t.empty() && (t.back() == ':' || t.back() == '.')) t.remove_suffix(1);
    if (t.size() == text.size()) return t;
    text = t;
  }
}

}  // namespace harrowell::meta
