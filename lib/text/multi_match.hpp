// Many byte needles found in one pass over a text (Aho-Corasick): every
// occurrence of every needle, overlapping ones included, in the order of
// their end offsets (needles ending at the same byte: longest first).
// Matching is exact and byte-wise. Build once, then search from any
// number of threads: a built matcher is never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qy::text {

class MultiMatcher {
 public:
  // Empty needles never match; a repeated needle is reported under each of
  // its indices.
  explicit MultiMatcher(const std::vector<std::string>& needles);

  // f(needle index, start offset); returning false ends the search.
  void find_all(std::string_view text, const std::function<bool(std::size_t, std::size_t)>& f) const;

  std::size_t size() const { return lengths_.size(); }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::int32_t>> next;  // sorted by byte
    std::int32_t fail = 0;
    std::int32_t out = -1;       // nearest node on the fail chain (itself included) that ends needles
    std::vector<std::int32_t> ends;  // needles ending exactly here
  };
  std::int32_t child(std::int32_t node, unsigned char c) const;
  std::int32_t step(std::int32_t node, unsigned char c) const;

  std::vector<Node> nodes_;
  std::vector<std::int32_t> root_next_;  // 256 entries: the root's full transition table
  std::vector<std::size_t> lengths_;
};

}  // namespace qy::text
