#include "drovemark/task_status.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "drovemark/bridge.hpp"
#include "lib/fs/fs.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace drovemark {

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

Lines lines_of(std::string_view text) {
  Lines out;
  for (auto l : qy::text::split_lines(text)) out.emplace_back(l);
  return out;
}

std::string joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

bool lower_starts(const std::string& line, std::string_view prefix) {
  if (line.empty() || line[0] != '>') return false;
  return qy::text::to_lower(line).starts_with(prefix);
}
bool is_status_line(const std::string& l) { return lower_starts(l, ">status:"); }
bool is_owner_line(const std::string& l) { return lower_starts(l, ">owner:") || lower_starts(l, ">claimed-by:"); }

void put_second(Lines& lines, std::string line) {
  lines.insert(lines.begin() + (lines.empty() ? 0 : 1), std::move(line));
}

// Larger documents are refused, not cut: the rewrite must keep every byte.
constexpr std::size_t kMaxTaskText = 16u << 20;

struct TaskText {
  std::optional<std::string> bytes;  // none: no such file yet
  mode_t mode = 0644;
};

// The current "TASK.md", read without following a link at the file itself:
// a link planted there would carry the rewrite to a file outside the task
// folders. The folder may itself be a link.
std::expected<TaskText, std::string> current_task_text(const fs::path& p) {
  TaskText t;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return t;
    return std::unexpected(p.string() + ": " + qy::text::os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(p.string() + ": " + std::string(qy::fs::kLinkRefused));
  t.mode = st.st_mode & 07777;
  auto text = qy::fs::read_regular_prefix(p, kMaxTaskText + 1);
  if (!text) {
    if (text.error() == qy::text::os_error_text(ELOOP))
      return std::unexpected(p.string() + ": " + std::string(qy::fs::kLinkRefused));
    return std::unexpected(p.string() + ": " + text.error());
  }
  if (text->size() > kMaxTaskText)
    return std::unexpected(p.string() + ": larger than " + std::to_string(kMaxTaskText) + " bytes");
  t.bytes = std::move(*text);
  return t;
}

bool is_text(const TaskText& t) { return !t.bytes || qy::text::is_valid_utf8(*t.bytes); }

std::expected<void, std::string> not_text(const fs::path& p) {
  return std::unexpected(p.string() + ": not valid UTF-8");
}

// The mode of an existing file itself (a link is not looked through).
mode_t mode_of(const fs::path& p, mode_t fallback) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fallback;
  return st.st_mode & 07777;
}

std::expected<void, std::string> refuse(const std::string& name) {
  return std::unexpected("invalid task name: " + qy::text::debug_quoted(name));
}

}  // namespace

std::string status_markers(std::string_view text, const std::string& status, const std::optional<Extra>& extra) {
  Lines lines = lines_of(text);
  std::optional<std::string> owner;
  if (extra && extra->first == "owner") owner = py_str(extra->second);
  bool saw_status = false, saw_owner = false;
  for (auto& l : lines) {
    if (is_status_line(l)) {
      l = ">status: " + status;
      saw_status = true;
    } else if (is_owner_line(l)) {
      saw_owner = true;
      if (owner) l = ">owner: " + *owner;
    }
  }
  if (!saw_status) lines.insert(lines.begin(), ">status: " + status);
  if (owner && !saw_owner) put_second(lines, ">owner: " + *owner);
  if (extra) {
    const std::string key = ">" + extra->first + ":";
    bool has = false;
    for (const auto& l : lines) has = has || l.starts_with(key);
    if (!has) put_second(lines, ">" + extra->first + ": " + py_str(extra->second));
  }
  return joined(lines);
}

std::string claim_markers(std::string_view text) {
  Lines lines = lines_of(text);
  const std::string ours = ">owner: " + std::string(kClaimer);
  bool saw_status = false;
  for (auto& l : lines) {
    if (is_status_line(l)) {
      l = ">status: claimed";
      saw_status = true;
    } else if (is_owner_line(l)) {
      l = ours;
    }
  }
  if (!saw_status) lines.insert(lines.begin(), ">status: claimed");
  bool has_owner = false;
  for (const auto& l : lines) has_owner = has_owner || l.starts_with(">owner:");
  if (!has_owner) put_second(lines, ours);
  return joined(lines);
}

std::string summary_text(const std::string& name, const std::string& status, const std::string& updated,
                         const std::optional<Extra>& extra) {
  Fields f{{"task", name}, {"status", status}, {"updated", updated}};
  if (extra) f.push_back(*extra);
  return py_obj(f, true);
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto w = qy::fs::write_atomic(path, bytes, {.mode = mode, .durable = true});
  if (!w) return std::unexpected(w.error());
  // The temporary was made under the umask; the file keeps its old mode.
  ::chmod(path.c_str(), mode);
  return {};
}

std::expected<void, std::string> update_task_status(const fs::path& tasks_dir, const std::string& name,
                                                    const std::string& status, const std::optional<Extra>& extra,
                                                    const FileWriter& write) {
  if (!qy::text::is_file_name(name)) return refuse(name);
  const fs::path folder = tasks_dir / name;
  const fs::path task_md = folder / "TASK.md";
  auto text = current_task_text(task_md);
  if (!text) return std::unexpected(text.error());
  // A document that is not text keeps every byte; the status still lands in
  // summary.json, which the task list reads.
  if (is_text(*text)) {
    auto w = write(task_md, status_markers(text->bytes.value_or(""), status, extra), text->mode);
    if (!w) return w;
  }
  const fs::path summary = folder / "summary.json";
  return write(summary, summary_text(name, status, now_iso(), extra), mode_of(summary, 0644));
}

std::expected<void, std::string> claim_task(const fs::path& tasks_dir, const std::string& name,
                                            const FileWriter& write) {
  if (!qy::text::is_file_name(name)) return refuse(name);
  const fs::path task_md = tasks_dir / name / "TASK.md";
  auto text = current_task_text(task_md);
  if (!text) return std::unexpected(text.error());
  if (!is_text(*text)) return not_text(task_md);
  auto w = write(task_md, claim_markers(text->bytes.value_or("")), text->mode);
  if (!w) return w;
  return update_task_status(tasks_dir, name, "claimed", Extra{"owner", std::string(kClaimer)}, write);
}

}  // namespace drovemark
