#include "server/cids/refs.hpp"

#include <unordered_set>

#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::cid_collection {

namespace {

bool splits_ascii(unsigned char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case '*': case ',': case '/': case ';': case '<':
    case '>': case '[': case '\\': case ']': case '`': case '{': case '|': case '}':
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return true;
    default:
      return false;
  }
}

bool strips(char c) { return c == '.' || c == ':' || c == '!' || c == '?' || c == '#' || c == '@'; }

std::string_view strip_ends(std::string_view t) {
  while (!t.empty() && strips(t.front())) t.remove_prefix(1);
  while (!t.empty() && strips(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace

std::vector<std::string> cids_in(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  auto token = [&](std::string_view raw) {
    const std::string_view t = strip_ends(raw);
    if (t.size() < qy::mf::kMinCidV1Text) return;
    if (!t.starts_with("Qm") && !t.starts_with("ba") && !t.starts_with("z")) return;
    if (!seen.insert(t).second) return;
    if (t.size() <= qy::mf::kMaxStrictCidText && qy::mf::is_cid_text(t)) out.emplace_back(t);
  };
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    std::size_t next = pos + 1;
    bool split;
    if (c < 0x80) {
      split = splits_ascii(c);
    } else {
      next = pos;
      split = qy::text::is_unicode_space(qy::text::next_code_point(text, next));
    }
    if (split) {
      if (pos > start) token(text.substr(start, pos - start));
      start = next;
    }
    pos = next;
  }
  if (text.size() > start) token(text.substr(start));
  return out;
}

}  // namespace quillory::cid_collection
