// Readers of the priority queue's and the task-attachment cache's records:
// a catalogue line as the priority scan sees it, a reviewer decision, a tile
// reference of a paste's code links, and a task with the posts attached to
// it. Each reads one JSON value: an object (exact names, unknown members
// skipped, "duplicate field `x`", "missing field `x`") or an array of the
// members in declared order, where the first required member the array
// leaves out is "invalid length N, expected struct T with M elements".
// The records are written back with every member (none as null).
// Records are immutable; everything here is safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/work/links.hpp"

namespace qy::json {
template <class T>
class Record;
class Reader;
}  // namespace qy::json

namespace quillory::priority {

// One line of the spool catalogue: id required, the rest optional.
struct IndexLine {
  std::string id;
  std::optional<std::string> cid;
  std::optional<std::string> title;
  std::optional<std::string> filename;
  std::optional<std::string> timestamp;
};

// One line of decisions.jsonl.
struct Decision {
  std::string id;
  std::string decision;
  std::optional<std::string> reviewer;
  std::optional<std::string> note;
  std::optional<std::string> at;
};

const qy::json::Record<IndexLine>& index_line_record();
const qy::json::Record<Decision>& decision_record();
const qy::json::Record<TileRef>& tile_ref_record();

// One JSON document each (only white space may follow the value).
std::expected<IndexLine, std::string> read_index_line(std::string_view text);
std::expected<Decision, std::string> read_decision(std::string_view text);
std::expected<TileRef, std::string> read_tile_ref(std::string_view text);

}  // namespace quillory::priority

namespace quillory::task_attachments {

// A paste attached to a task; cid is null when absent.
struct Post {
  std::string id;
  std::string title;
  std::optional<std::string> cid;
  std::string reason;
};

// One task of task-posts.json; status and priority are "" when absent.
struct TaskPosts {
  std::string slug;
  std::string title;
  std::string status;
  std::string priority;
  std::vector<Post> posts;
};

const qy::json::Record<Post>& post_record();
const qy::json::Record<TaskPosts>& task_posts_record();

std::expected<Post, std::string> read_post(std::string_view text);
std::expected<TaskPosts, std::string> read_task_posts(std::string_view text);

}  // namespace quillory::task_attachments
