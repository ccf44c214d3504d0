#include "drovemark/task_status.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "drovemark/bridge.hpp"
#include "drovemark/names.hpp"
#include "lib/fs/fs.hpp"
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

// Where "TASK.md" really lies: a link is followed to its target.
fs::path real_target(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
  auto real = fs::canonical(p, ec);
  if (!ec) return real;
  auto link = fs::read_symlink(p, ec);
  if (ec) return p;
  return link.is_absolute() ? link : p.parent_path() / link;
}

// The current text, or none for a missing file; an error for a file that
// cannot be read as text, whose content must survive.
std::expected<std::optional<std::string>, std::string> current_text(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::optional<std::string>();
  auto text = qy::fs::read_file(p);
  if (!text) return std::unexpected(text.error());
  if (!qy::text::is_valid_utf8(*text)) return std::unexpected(p.string() + ": not valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

mode_t mode_of(const fs::path& p, mode_t fallback) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return fallback;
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
  if (!is_entry_name(name)) return refuse(name);
  const fs::path folder = tasks_dir / name;
  const fs::path task_md = real_target(folder / "TASK.md");
  auto text = current_text(task_md);
  if (!text) return std::unexpected(text.error());
  auto w = write(task_md, status_markers(text->value_or(""), status, extra), mode_of(task_md, 0644));
  if (!w) return w;
  const fs::path summary = folder / "summary.json";
  return write(summary, summary_text(name, status, now_iso(), extra), mode_of(summary, 0644));
}

std::expected<void, std::string> claim_task(const fs::path& tasks_dir, const std::string& name,
                                            const FileWriter& write) {
  if (!is_entry_name(name)) return refuse(name);
  const fs::path task_md = real_target(tasks_dir / name / "TASK.md");
  auto text = current_text(task_md);
  if (!text) return std::unexpected(text.error());
  auto w = write(task_md, claim_markers(text->value_or("")), mode_of(task_md, 0644));
  if (!w) return w;
  return update_task_status(tasks_dir, name, "claimed", Extra{"owner", std::string(kClaimer)}, write);
}

}  // namespace drovemark
