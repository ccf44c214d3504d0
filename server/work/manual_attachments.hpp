// Attachments filed by hand: a task id with an optional paste, content ids,
// a title, a description and tags, kept in "task-attachments.json" of the
// priority state directory (one pretty-printed array, replaced whole) and
// in memory. The file is read once per process; a file that exists but does
// not read as such a list starts an empty list and is kept aside as
// "{file}.bad-{stamp}" before the first write replaces it.
//
// Adds are serialised: one writer at a time copies the list, changes it,
// writes the file and installs the copy, so concurrent adds keep every
// entry. Readers take a copy under a separate lock and never wait for the
// file. At most 10,000 entries.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/bodies.hpp"

namespace qy::json {
template <class T>
class Record;
}  // namespace qy::json

namespace quillory::task_attachments {

struct TaskAttachment {
  std::string task_id;
  std::optional<std::string> paste_id;
  std::optional<std::string> cid;
  std::optional<std::string> ipfs_cid;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::string created_at;
};

inline constexpr std::size_t kMaxManualEntries = 10000;

const qy::json::Record<TaskAttachment>& task_attachment_record();
std::expected<std::vector<TaskAttachment>, std::string> read_manual(std::string_view text);
std::string write_manual(const std::vector<TaskAttachment>& list);

std::filesystem::path manual_path();

class ManualList {
 public:
  // The file is looked up at each load and write (nothing is cached but
  // the list); tests pass their own.
  explicit ManualList(std::optional<std::filesystem::path> file = std::nullopt);

  std::vector<TaskAttachment> all();
  // Replaces the entry of the same task and paste (absent paste equal to
  // absent), appends it, writes the file and installs the list. Error only
  // when the list is full.
  std::expected<void, std::string> add(TaskAttachment entry);

 private:
  std::filesystem::path path() const;
  void load_locked();

  std::optional<std::filesystem::path> file_;
  std::mutex writer_;  // held by one add across copy, write and install
  std::mutex mu_;      // guards list_
  std::optional<std::vector<TaskAttachment>> list_;
  std::optional<std::filesystem::path> bad_file_;  // unreadable at load, not yet kept aside
};

ManualList& process_manual();
std::vector<TaskAttachment> manual();
// Writes the list to the file (failures logged, otherwise ignored).
void persist_manual(const std::vector<TaskAttachment>& list);

TaskAttachment from_request(const handlers::TaskAttachmentRequest& req, std::string created_at);

}  // namespace quillory::task_attachments
