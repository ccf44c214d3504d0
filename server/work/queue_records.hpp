// The records of the priority queue's files: one queue item (a line of
// scan.jsonl, and the merged item the pages show) and one build run (a line
// of runs.jsonl, written by the outside build worker). Both are written in
// member order, absent optionals as null; docs/priority-queue.md describes
// the files.
//
// Reading an Item: id, title, filename, timestamp, links, priority, state and
// runs are required, the optionals may be missing or null, task may be
// missing. Reading a RunRecord: only state is required. Unknown members are
// skipped; a repeated member or a wrong type makes the line unreadable.
// Records are plain values; everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/work/links.hpp"

namespace qy::json {
template <class T>
class Record;
}  // namespace qy::json

namespace quillory::priority {

struct RunRecord {
  std::string id;
  std::string state;       // running, passed, failed, unsupported or error
  std::string started_at;  // RFC 3339 UTC with "+00:00", compared as text
  std::optional<std::string> finished_at;
  std::string source;
  std::string recipe;
  std::string command;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> log;
  std::optional<std::string> message;
  bool operator==(const RunRecord&) const = default;
};

struct Item {
  std::string id;
  std::string title;
  std::string filename;
  std::optional<std::string> cid;
  std::string timestamp;
  Links links;
  std::uint32_t priority = 0;
  std::string state;
  std::optional<std::string> reviewer;
  std::optional<std::string> note;
  std::optional<std::string> decided_at;
  std::uint64_t runs = 0;
  std::optional<RunRecord> last_run;
  std::string task;
  bool operator==(const Item&) const = default;
};

const qy::json::Record<RunRecord>& run_record_record();
const qy::json::Record<Item>& item_record();

std::expected<RunRecord, std::string> read_run_record(std::string_view line);
std::expected<Item, std::string> read_item(std::string_view line);
std::string write_item(const Item& item);

}  // namespace quillory::priority
