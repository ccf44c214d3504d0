// Archive extraction: the bytes of one uploaded file and its name become an
// ArchiveResult (title, description, one entry per member with its text
// when it is small and looks like text). zip, tar (plain, gzip, bzip2, xz)
// and single gzip, bzip2 or xz files, chosen by the name alone. All in
// memory, no state: safe from any thread.
//
// Bounds (Limits): nesting depth, entries, decoded bytes of the whole
// extraction and of a single file, xz decoder memory, and retained text in
// all. Each is checked before the work it bounds; passing one fails the
// whole extraction with its family's prefix ("Zip error: ", "Tar entry
// error: ", "Read error: "), also from inside a nested archive; content is
// never dropped silently. Zip members that overlap are refused, so every
// member's data is inflated once at most.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/bodies.hpp"

namespace quillory::archive {

// A member the extraction did not keep, and why.
struct LeftOut {
  std::string path;
  std::uint64_t size = 0;
  std::string why;
};

struct ArchiveResult {
  std::string filename;
  std::string title;
  std::string description;
  std::vector<ArchiveEntry> entries;
  std::uint64_t total_size = 0;
  std::uint64_t entry_count = 0;
  // Not part of the written form (read_archive_result, write_archive_result).
  std::vector<LeftOut> left_out;
};

// Members larger than this are left out (listed in left_out), as are
// ".svg" and ".json" members, links and special files.
inline constexpr std::uint64_t kLeaveOutAbove = 10'485'760;

// Object form (six keys in any order, each required, repeats refused,
// others ignored) or the array of the six values.
std::expected<ArchiveResult, std::string> read_archive_result(std::string_view text);
// Members in declaration order; pretty: two-space indentation, no final
// line feed.
std::string write_archive_result(const ArchiveResult& r, bool pretty);

struct Limits {
  std::uint64_t max_depth = 4;
  std::uint64_t max_entries = 100'000;
  // Bytes decoded by the whole extraction: every decoder of every nesting
  // level and every zip member read, text or not.
  std::uint64_t max_decoded = 1'073'741'824;
  // Bytes one single compressed file may decode to.
  std::uint64_t max_single = 268'435'456;
  std::uint64_t max_text = 268'435'456;
  // Memory of the xz decoders open at once (an outer stream stays open while
  // an archive nested in it is read): what is left of it bounds each new one.
  std::uint64_t xz_memory = 268'435'456;
};

std::expected<ArchiveResult, std::string> extract(std::string_view data, const std::string& filename,
                                                  const Limits& limits = {});

// Text-or-binary verdict of one entry: by suffix, else at least 91 % text bytes.
bool is_text(const ArchiveEntry& entry);
// The same verdict from the counts of the entry's content (its length and
// its text bytes), for entries whose content is not at hand.
bool is_text_counts(std::string_view path, bool has_content, std::uint64_t length, std::uint64_t text_bytes);

// The bytes 0x20..0x7E, tab, line feed and carriage return.
std::uint64_t count_text_bytes(std::string_view data);

}  // namespace quillory::archive
