// Word n-grams of a text with their counts, as stored in index records.
// Pure, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::tagging {

// Splits at white space; counts every run of n consecutive words, joined by
// one space and lower-cased; highest count first (ties keep the order of
// first appearance), at most `limit` pairs. Fewer than n words: empty.
std::vector<std::pair<std::string, std::uint64_t>> extract_ngrams(std::string_view text,
                                                                  std::size_t n,
                                                                  std::size_t limit);

}  // namespace quillory::tagging
