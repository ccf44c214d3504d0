/*
 * Counts phrases of n words by sliding a window over the words of the text. The words are views
 * into the caller's text; text is copied only when a phrase is joined. A hash map finds a phrase's
 * place in the result vector, which itself keeps the order of first appearance that the final
 * stable sort relies on.
 */
#include "server/model/ngrams.hpp"

#include <algorithm>
#include <unordered_map>

#include "lib/text/text.hpp"

namespace quillory::tagging {

namespace {
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    // next_code_point() moves pos past the character, so its start is kept here: a word ends
    // before the space, not after it.
    std::size_t here = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    if (qy::text::is_unicode_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, here - start));
      // npos means "not inside a word", so a run of spaces adds no empty words.
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}
}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> extract_ngrams(std::string_view text,
                                                                  std::size_t n,
                                                                  std::size_t limit) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // With n of 0 the window loop would count an empty phrase at each position.
  if (n == 0) return out;
  auto words = split_words(text);
  if (words.size() < n) return out;
  std::unordered_map<std::string, std::size_t> slot;
  for (std::size_t i = 0; i + n <= words.size(); ++i) {
    std::string phrase;
    for (std::size_t k = 0; k < n; ++k) {
      if (k) phrase += ' ';
      phrase += words[i + k];
    }
    phrase = qy::text::to_lower(phrase);
    // Holds an index, not a pointer, because out may reallocate as it grows. For "a b A b" and n =
    // 2 the phrases are "a b", "b a", "a b", giving counts 2 and 1.
    auto [it, fresh] = slot.try_emplace(phrase, out.size());
    if (fresh)
      out.emplace_back(std::move(phrase), 1);
    else
      ++out[it->second].second;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cut after sorting, so the lowest counts go.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace quillory::tagging
