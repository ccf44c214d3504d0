// The priority queue as readers see it: the scan's rows merged with the
// reviewers' last decisions (decisions.jsonl), the build worker's runs
// (runs.jsonl) and the task slugs of the cross-reference map
// (xref-posts.json), sorted by priority (highest first), then time stamp
// (newest first), then id. Recording a decision, and the tail of a build
// log.
//
// The merged queue is kept in memory with the identity (device, inode, size,
// modification time) of each file it came from; a reader stats those files
// and rebuilds only when one changed, so answers are those of a fresh read
// while a lookup in an unchanged queue parses nothing. Writers only append
// or rename, which always changes an identity.
// All functions are safe from any thread; a queue snapshot is immutable.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/work/queue_records.hpp"
#include "server/work/record_readers.hpp"

namespace quillory::priority {

struct Queue {
  Queue() = default;
  Queue(const Queue&) = delete;  // `first` points into `items`
  Queue& operator=(const Queue&) = delete;
  std::vector<Item> items;  // queue order
  // The first item with this id, or null.
  const Item* find(std::string_view id) const;
  std::unordered_map<std::string_view, std::size_t> first;  // views into items
};

// The merged queue of the spool's state directory (never null).
std::shared_ptr<const Queue> queue(const std::string& spool);
std::vector<Item> items(const std::string& spool);
std::optional<Item> item(const std::string& spool, std::string_view id);
// item, and when the id is indexed but not queued and the queue is stale,
// one scan first.
std::optional<Item> item_fresh(const std::string& spool, std::string_view id);

// pending, approved, rejected, or the run's own state (running, passed,
// failed, unsupported, error): a decision wins over a run that started
// earlier (stamps compared as text) or has no start.
std::string state_of(const Decision* decision, const RunRecord* run);

// An id the queue routes take: not empty, no "/", no "..", no control
// character.
bool queue_id(std::string_view id);

// Appends one decision ("approve"/"approved" or "reject"/"rejected"/
// "deny"/"denied") and gives the item after it. Errors: "decision must be
// approve or reject, not {quoted}", "not a paste id", "{id} is not in the
// spool", "{id} has nothing to build: …", a scan's error, "cannot create
// {dir}: …", "cannot open {path}: …", "cannot append to {path}: …", "{id}
// is not in the priority queue".
std::expected<Item, std::string> decide(const std::string& spool, std::string_view id, std::string_view decision,
                                        std::string_view reviewer, std::string_view note);

// The last max_bytes bytes of logs/{id}.log in the state directory, invalid
// UTF-8 as U+FFFD; none for a refused id or a log that does not read.
std::optional<std::string> log_tail(const std::string& spool, std::string_view id, std::size_t max_bytes);

}  // namespace quillory::priority
