// Further records read from JSON: request bodies of the request desk, the
// manual task attachment, the bug report, the CID batch import and the port
// assignment; and records from files and services (port routes,
// shared-memory block listings, capture session files, the gallery's view of an index line, archive entries, the
// rooms state file's top level). Readers only; pure, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory::ostrevo {
struct TagBody {
  bool dry_run = false;
};
struct RecordBody {
  bool record = true;
};
struct EnrichBody {
  std::optional<std::string> dir;
  bool dry_run = false;
  bool record = true;
  std::optional<std::uint64_t> limit;
};
std::expected<TagBody, std::string> read_tag_body(std::string_view text);
std::expected<RecordBody, std::string> read_record_body(std::string_view text);
std::expected<EnrichBody, std::string> read_enrich_body(std::string_view text);
}  // namespace quillory::ostrevo

namespace quillory::model {
struct ReportBug {
  std::optional<std::string> title;
  std::optional<std::string> description;
};
struct BatchImportRequest {
  std::vector<std::string> cids;
  std::optional<std::string> title;
  std::optional<std::string> description;
};
// The gallery's reading of one index line: only id and title.
struct IndexEntry {
  std::string id;
  std::string title;
};
std::expected<ReportBug, std::string> read_report_bug(std::string_view text);
std::expected<BatchImportRequest, std::string> read_batch_import_request(std::string_view text);
std::expected<IndexEntry, std::string> read_index_entry_brief(std::string_view text);
}  // namespace quillory::model

namespace quillory::handlers {
// The body of a manual task attachment: task_id, title and tags must be
// there (tags may be empty); the array form needs all seven values.
struct TaskAttachmentRequest {
  std::string task_id;
  std::optional<std::string> paste_id;
  std::optional<std::string> cid;
  std::optional<std::string> ipfs_cid;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> tags;
};
std::expected<TaskAttachmentRequest, std::string> read_task_attachment_request(std::string_view text);
}  // namespace quillory::handlers

namespace quillory::ports::handlers {
struct AssignRequest {
  std::string kind;
  std::string id;
  std::optional<std::string> note;
};
std::expected<AssignRequest, std::string> read_assign_request(std::string_view text);
}  // namespace quillory::ports::handlers

namespace quillory::ports {
struct Route {
  std::string alloc;
  std::string upstream;
  std::optional<std::string> note;
};
std::expected<Route, std::string> read_route(std::string_view text);
}  // namespace quillory::ports

namespace quillory::plugins::shmem {
struct BlockEntry {
  std::string cid;
  std::string path;
  std::string description;
  std::uint64_t size = 0;
};
std::expected<BlockEntry, std::string> read_block_entry(std::string_view text);
// The listing: a JSON array of entries; one bad element fails it all.
std::expected<std::vector<BlockEntry>, std::string> read_block_listing(std::string_view text);
}  // namespace quillory::plugins::shmem

namespace quillory::surface {
struct SessionRow {
  std::string target;
  std::string path;
  std::string branch;
  std::string agent;
};
struct SessionsFile {
  std::string captured_at;
  std::vector<SessionRow> sessions;
};
std::expected<SessionsFile, std::string> read_sessions_file(std::string_view text);
}  // namespace quillory::surface

namespace qy::json {
template <class T>
class Record;
}

namespace quillory::archive {
struct ArchiveEntry {
  std::string path;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::optional<std::string> content;
};
std::expected<ArchiveEntry, std::string> read_archive_entry(std::string_view text);
// The record itself, for records that hold entries (include lib/json/record.hpp to use it).
const qy::json::Record<ArchiveEntry>& archive_entry_record();
}  // namespace quillory::archive

namespace quillory::room_control {
// The top level of the rooms state file. The room and paste records are the
// room control's own; they are kept here as their JSON values, ordered by
// name (a repeated name: the later value wins).
struct StateTop {
  std::map<std::string, nlohmann::json> rooms;
  std::map<std::string, nlohmann::json> pastes;
  std::uint64_t seq = 0;
};
std::expected<StateTop, std::string> read_state_top(std::string_view text);
}  // namespace quillory::room_control
