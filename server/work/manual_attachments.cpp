/*
 * Keeps a list of attachments in memory and tries to write each accepted add to a JSON file. The
 * first all() or add() loads the file through load_locked; from then on callers see the memory
 * copy. add() works on its own copy under writer_ and takes mu_ only to read the list and to
 * install the new one. The free functions at the end use one process-wide ManualList or write its
 * file directly.
 */
#include "server/work/manual_attachments.hpp"

#include <system_error>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/work/attachment_scan.hpp"
#include "server/work/priority_scan.hpp"
#include "server/work/task_scan.hpp"

namespace fs = std::filesystem;
namespace j = qy::json;

namespace quillory::task_attachments {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger* l = new qy::log::Logger{"quillory::task_attachments"};
  return *l;
}

// Tries path.bad-stamp, then the same with -1, -2 and so on up to -999, so that two files put
// aside under one stamp get different names.
std::string aside_name(const fs::path& path) {
  const std::string base = path.string() + ".bad-" + qy::text::utc_stamp_now();
  std::string name = base;
  std::error_code ec;
  for (int n = 1; fs::exists(name, ec) && n < 1000; ++n) name = base + "-" + std::to_string(n);
  return name;
}

void persist_to(const fs::path& target, const std::vector<TaskAttachment>& list) {
  (void)qy::fs::make_dirs(target.parent_path());
  if (auto w = qy::fs::write_atomic(target, write_manual(list)); !w)
    logger().warn("task attachments: cannot write {}: {}", target.string(), w.error());
}

// The title, tags and content ids play no part: task T without a paste and task T with paste P are
// two entries, while a second T with P replaces the first.
bool same_entry(const TaskAttachment& a, const TaskAttachment& b) {
  return a.task_id == b.task_id && a.paste_id == b.paste_id;
}

}  // namespace

const j::Record<TaskAttachment>& task_attachment_record() {
  static const j::Record<TaskAttachment> r{"TaskAttachment",
                                           {
                                               j::required("task_id", &TaskAttachment::task_id),
                                               j::optional("paste_id", &TaskAttachment::paste_id),
                                               j::optional("cid", &TaskAttachment::cid),
                                               j::optional("ipfs_cid", &TaskAttachment::ipfs_cid),
                                               j::required("title", &TaskAttachment::title),
                                               j::optional("description", &TaskAttachment::description),
                                               j::with_default("tags", &TaskAttachment::tags),
                                               j::with_default("created_at", &TaskAttachment::created_at),
                                           }};
  return r;
}

std::expected<std::vector<TaskAttachment>, std::string> read_manual(std::string_view text) {
  return task_attachment_record().read_list(text);
}

std::string write_manual(const std::vector<TaskAttachment>& list) {
  return task_attachment_record().write_list(list, j::Style::pretty);
}

fs::path manual_path() {
  return fs::path(priority::state_dir(surface::spool_dir().string())) / "task-attachments.json";
}

ManualList::ManualList(std::optional<fs::path> file) : file_(std::move(file)) {}

fs::path ManualList::path() const { return file_ ? *file_ : manual_path(); }

void ManualList::load_locked() {
  if (list_) return;
  // Engaged before anything can fail, so each return below leaves at least an empty list and the
  // file is not read a second time.
  list_.emplace();
  const fs::path p = path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return;
  auto text = qy::fs::read_file(p);
  std::string why;
  if (!text) {
    why = text.error();
  } else if (auto l = read_manual(*text)) {
    *list_ = std::move(*l);
    return;
  } else if (text->empty()) {
    return;  // nothing to keep
  } else {
    why = l.error();
  }
  bad_file_ = p;
  logger().warn("task attachments: {} does not read as a list ({}); starting empty", p.string(), why);
}

std::vector<TaskAttachment> ManualList::all() {
  std::lock_guard lk(mu_);
  load_locked();
  return *list_;
}

std::expected<void, std::string> ManualList::add(TaskAttachment entry) {
  std::lock_guard writer(writer_);
  std::vector<TaskAttachment> list = all();
  // Dropping the old entry before the size check lets a full list still take a replacement: 10,000
  // entries with a match go to 9,999 and back to 10,000, while a new pair is refused before
  // anything is written.
  std::erase_if(list, [&](const TaskAttachment& e) { return same_entry(e, entry); });
  if (list.size() >= kMaxManualEntries)
    return std::unexpected("task attachment list is full (" + std::to_string(kMaxManualEntries) + " entries)");
  list.push_back(std::move(entry));

  const fs::path p = path();
  bool write = true;
  // Read without mu_: all() has already loaded the list, so load_locked no longer sets bad_file_,
  // and writer_ keeps other adds out.
  if (bad_file_ && *bad_file_ == p) {
    const std::string aside = aside_name(p);
    std::error_code ec;
    fs::rename(p, aside, ec);
    if (ec) {
      // What could not be read and cannot be kept is never overwritten.
      logger().warn("task attachments: {} was unreadable and cannot be kept aside ({}); not written", p.string(),
                    ec.message());
      // The entry still joins the memory list below, and bad_file_ stays set, so the next add
      // tries the rename again.
      write = false;
    } else {
      logger().warn("task attachments: {} was unreadable; kept as {}", p.string(), aside);
      bad_file_.reset();
    }
  }
  if (write) persist_to(p, list);

  std::lock_guard lk(mu_);
  // Installed even when persist_to only logged a failure. Readers get the earlier list up to this
  // point, since mu_ is not held during the write.
  list_ = std::move(list);
  return {};
}

ManualList& process_manual() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static ManualList* m = new ManualList;
  return *m;
}

std::vector<TaskAttachment> manual() { return process_manual().all(); }

void persist_manual(const std::vector<TaskAttachment>& list) { persist_to(manual_path(), list); }

TaskAttachment from_request(const handlers::TaskAttachmentRequest& req, std::string created_at) {
  // Filled by position: the order must follow the members of TaskAttachment, where cid and
  // ipfs_cid share a type and a swap would still compile.
  return TaskAttachment{req.task_id, req.paste_id, req.cid,  req.ipfs_cid,
                        req.title,   req.description, req.tags, std::move(created_at)};
}

}  // namespace quillory::task_attachments
