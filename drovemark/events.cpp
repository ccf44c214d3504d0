/*
 * Builds the object texts that describe a run event and delivers them, one as a line appended to a
 * log under runs_dir, the other as an argument of an external client's command. The two formatters
 * put their fixed members ahead of the caller's fields. The two senders call now_iso themselves,
 * so a record carries the time of sending and not a time the caller chose.
 */
#include "drovemark/events.hpp"

#include <unistd.h>

#include "drovemark/bridge.hpp"
#include "lib/fs/fs.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/text/guards.hpp"

namespace drovemark {

std::string event_line(std::string_view timestamp, std::string_view task, std::string_view run_id,
                       std::string_view kind, const Fields& fields) {
  Fields all{{"timestamp", std::string(timestamp)},
             {"task", std::string(task)},
             {"run_id", std::string(run_id)},
             {"event", std::string(kind)}};
  all.insert(all.end(), fields.begin(), fields.end());
  return py_obj(all, false) + "\n";
}

std::string notice_text(std::string_view task, std::string_view run_id, std::string_view kind,
                        std::string_view timestamp, const Fields& fields) {
  Fields all{{"task", std::string(task)},
             {"run_id", std::string(run_id)},
             {"status", std::string(kind)},
             {"timestamp", std::string(timestamp)}};
  all.insert(all.end(), fields.begin(), fields.end());
  return py_obj(all, false);
}

void emit_shmem(const std::string& client, const std::string& pool, const std::string& task,
                const std::string& run_id, const std::string& kind, const Fields& fields) {
  (void)run_limited({client, "--pool", pool, "put", "task-run/" + task + "/" + run_id,
                     notice_text(task, run_id, kind, now_iso(), fields)},
                    10);
}

void write_event(const std::filesystem::path& runs_dir, std::string_view task, std::string_view kind,
                 const std::optional<std::string>& run_id, const Fields& fields) {
  // Both names become path components below, so one that is not a plain file name drops the event
  // before any folder is made.
  if (!qy::text::is_file_name(task) || (run_id && !qy::text::is_file_name(*run_id))) return;
  // Task "a" with run "r1" logs to a/r1/events.jsonl below runs_dir; without a run id the log is
  // a/events.jsonl and its records carry an empty run_id.
  std::filesystem::path below = std::string(task);
  if (run_id) below /= *run_id;
  // Only this program reads what lies under runs_dir.
  if (!qy::fs::make_dirs(runs_dir, 0700)) return;
  // A link planted at the log or in place of any folder below runs_dir is
  // not written through: the event is lost instead.
  auto folder = qy::fs::open_folders_below(runs_dir, below, {.mode = 0700});
  // From here the function owns an open descriptor and must close it. The append goes through that
  // descriptor, not through the path again, so it lands in the folder that was opened.
  if (!folder) return;
  (void)qy::fs::append_file_at(*folder, "events.jsonl", event_line(now_iso(), task, run_id.value_or(""), kind, fields),
                               0644);
  ::close(*folder);
}

}  // namespace drovemark
