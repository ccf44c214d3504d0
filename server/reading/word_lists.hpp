// Compact in-memory forms for relations kept over the whole index (the reply
// relation, the similar-paste word lists): strings interned once to dense
// numbers, and lists of 32-bit values per number in flat arrays. At 100,000
// pastes these hold a few bytes per entry where maps of strings and vectors
// of vectors held a hundred.
// Thread-safety: none; the owner locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::handlers {

// Each distinct string gets the next number (0, 1, ...); its bytes are kept
// once in one buffer, found through an open-addressing table of numbers.
// text() is a view into the buffer: valid until the next intern() or clear().
class WordTable {
 public:
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;

  std::uint32_t intern(std::string_view s);
  std::uint32_t find(std::string_view s) const;  // npos when absent
  std::string_view text(std::uint32_t no) const {
    const std::uint64_t from = no == 0 ? 0 : ends_[no - 1];
    return std::string_view(chars_).substr(from, ends_[no] - from);
  }
  std::size_t size() const { return ends_.size(); }
  void clear();
  void shrink_to_fit() {
    chars_.shrink_to_fit();
    ends_.shrink_to_fit();
  }

 private:
  std::size_t slot_of(std::string_view s) const;  // its slot, or the empty one it would take
  void grow();

  std::string chars_;
  std::vector<std::uint64_t> ends_;  // end of each string in chars_
  std::vector<std::uint32_t> slots_;  // number + 1; 0 is empty
};

// Lists of 32-bit values, one per key number: the values are held in one
// flat array with an offset per key; those added since the last merge wait
// in a short flat list beside it (searched whole), merged in when it fills.
// Between bulk(true) and bulk(false) nothing is merged until the end, so a
// build from scratch sorts once. A key's values come in no set order.
class PostingLists {
 public:
  // A key of WordTable::npos has no values.
  void add(std::uint32_t key, std::uint32_t value) {
    pending_.emplace_back(key, value);
    if (!bulk_ && pending_.size() >= kPendingMax) compact();
  }
  template <typename F>
  void for_each(std::uint32_t key, F&& f) const {
    if (key < start_.size() - (start_.empty() ? 0 : 1))
      for (std::uint32_t i = start_[key]; i < start_[key + 1]; ++i) f(values_[i]);
    for (const auto& [k, v] : pending_)
      if (k == key) f(v);
  }
  void bulk(bool on) {
    const bool was = bulk_;
    bulk_ = on;
    if (was && !on) compact();
  }
  void clear();
  // Merges what is pending into the flat array.
  void compact();

 private:
  static constexpr std::size_t kPendingMax = 4096;
  std::vector<std::uint32_t> start_;  // per key, size keys + 1
  std::vector<std::uint32_t> values_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_;  // key, value
  bool bulk_ = false;
};

}  // namespace quillory::handlers
