// The catalogue rename of archive aggregate pastes ("allm.txt"): each gets a
// title and description from its source archive, a rewritten header, a new
// CID and witness and, on request, a descriptive file name. Plans only
// unless told to apply. Applying writes the new paste files first, then
// rewrites index.jsonl through a temporary and a rename under the index
// write lock (re-reading it there, so lines appended meanwhile stay), then
// removes the files that moved; the moves are written to a plan file first
// (see recover_interrupted_rename). One batch thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/records.hpp"

namespace quillory::rename {

struct RenameItem {
  std::string id, old_id, filename, old_filename, title, old_title, description;
  std::optional<std::string> old_description;
  std::string source_archive;
  std::uint64_t selected_files = 0;
  std::string cid, old_cid;
  bool applied = false;
};

struct RenameError {
  std::string id, filename, error;
};

struct RenameReport {
  std::uint64_t total = 0, renamed = 0, skipped = 0;
  std::vector<RenameError> errors;
  std::vector<RenameItem> items;
};

struct RenameOptions {
  std::optional<std::size_t> limit;
  std::string spool;
  bool apply = false;
  bool rename_files = false;
};

// "allm.txt" in the title, "_allm_" or "allm_txt" in the file name, or a
// generated aggregate: "_all_" in the file name and the keyword "allm".
bool is_allm_candidate(const model::PasteIndex& record);

// The archive name without its archive endings and trailing dots.
std::string archive_stem(std::string_view source);

// warn receives whole lines meant for standard error.
std::expected<RenameReport, std::string> rename_allm_pastes(
    const RenameOptions& options, const std::function<void(std::string_view)>& warn = {});

std::string report_json(const RenameReport& r);  // two-space indented

// What a killed applying run left ({spool}/.rename-plan.json): when the
// index already names the new files the old ones are removed (finished),
// otherwise the unindexed new copies are (undone); the temporaries of the
// planned names and of the index go too. Nothing happens while another run
// holds {spool}/.rename.lock. Applying runs call it first; so does start-up.
struct RecoveryReport {
  bool found = false;
  std::uint64_t finished = 0, undone = 0, temporaries_removed = 0;
};
RecoveryReport recover_interrupted_rename(const std::string& spool);

}  // namespace quillory::rename
