// The text splitter: one text into chunks by bytes (at line or word ends,
// or exactly), by words (weighed by their bytes) or by estimated tokens
// (one per word), and the overlap that makes each chunk repeat the end of
// the one before. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/archives/split_profiles.hpp"

namespace quillory::splitter {

// Space, tab, line feed, form feed and carriage return; nothing else.
bool is_split_space(char c);
std::uint64_t word_count(std::string_view text);
// ceil(4n / 3).
std::uint64_t token_estimate(std::uint64_t words);

// Chunk size 0 gives the whole text as one chunk; otherwise an empty text
// gives none.
std::vector<std::string> split_text(std::string_view text, std::uint64_t chunk_size, model::SplitUnit unit,
                                    model::SplitMode mode);

// How many chunks split_text gives, found without making them; counting
// stops once it passes stop_after (the answer is then stop_after + 1).
std::uint64_t count_chunks(std::string_view text, std::uint64_t chunk_size, model::SplitUnit unit,
                           model::SplitMode mode, std::uint64_t stop_after = UINT64_MAX);

// Every chunk after the first is prefixed with the tail of the chunk before
// it (tails cut from the chunks as split); the count never changes.
std::vector<std::string> apply_overlap(std::vector<std::string> chunks, std::uint64_t overlap, model::SplitUnit unit,
                                       model::SplitMode mode);

}  // namespace quillory::splitter
