/*
 * Interns strings by linear probing and merges pending key-value pairs by counting sort. Both
 * structures rebuild whole arrays: the slot table is filled again from the stored strings when it
 * doubles, and the posting arrays are written afresh from the old ones and the pending pairs.
 */
#include "server/reading/word_lists.hpp"

#include <algorithm>
#include <functional>

namespace quillory::handlers {

std::size_t WordTable::slot_of(std::string_view s) const {
  // The mask works as a modulo because the slot count is a power of two: 64 at first, then
  // doubled.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(s) & mask;; i = (i + 1) & mask) {
    const std::uint32_t v = slots_[i];
    if (v == 0 || text(v - 1) == s) return i;
  }
}

std::uint32_t WordTable::find(std::string_view s) const {
  if (slots_.empty()) return npos;
  const std::uint32_t v = slots_[slot_of(s)];
  return v == 0 ? npos : v - 1;
}

void WordTable::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
  for (std::uint32_t v : old)
    if (v != 0) slots_[slot_of(text(v - 1))] = v;
}

std::uint32_t WordTable::intern(std::string_view s) {
  // At most half the slots are taken, so every probe ends.
  if ((ends_.size() + 1) * 2 > slots_.size()) grow();
  // Looked up after grow(), which moves the slots.
  const std::size_t at = slot_of(s);
  if (slots_[at] != 0) return slots_[at] - 1;
  chars_.append(s);
  ends_.push_back(chars_.size());
  const auto no = static_cast<std::uint32_t>(ends_.size() - 1);
  slots_[at] = no + 1;
  return no;
}

// Assigning {} would keep the capacity: swaps give the memory back.
void WordTable::clear() {
  std::string().swap(chars_);
  std::vector<std::uint64_t>().swap(ends_);
  std::vector<std::uint32_t>().swap(slots_);
}

void PostingLists::clear() {
  std::vector<std::uint32_t>().swap(start_);
  std::vector<std::uint32_t>().swap(values_);
  decltype(pending_)().swap(pending_);
}

void PostingLists::compact() {
  if (pending_.empty()) return;
  std::size_t keys = start_.empty() ? 0 : start_.size() - 1;
  for (const auto& [key, _] : pending_) keys = std::max<std::size_t>(keys, std::size_t{key} + 1);
  // Counting sort: the size of each key's list, then every value in place.
  std::vector<std::uint32_t> start(keys + 1, 0);
  for (std::size_t k = 0; k + 1 < start_.size(); ++k) start[k + 1] = start_[k + 1] - start_[k];
  for (const auto& [key, _] : pending_) ++start[key + 1];
  // Running sums turn sizes into offsets: sizes 2, 0 and 3 for keys 0 to 2 give 0, 2, 2, 5, so key
  // 1 is empty and five values follow.
  for (std::size_t k = 0; k < keys; ++k) start[k + 1] += start[k];
  std::vector<std::uint32_t> values(start[keys]);
  // One write position per key, starting at its offset and moving on with each value placed.
  std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k + 1 < start_.size(); ++k)
    for (std::uint32_t i = start_[k]; i < start_[k + 1]; ++i) values[at[k]++] = values_[i];
  for (const auto& [key, v] : pending_) values[at[key]++] = v;
  start_ = std::move(start);
  values_ = std::move(values);
  decltype(pending_)().swap(pending_);
}

}  // namespace quillory::handlers
