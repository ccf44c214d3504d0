#include "drovemark/runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include "drovemark/names.hpp"
#include "drovemark/tasks.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"

namespace drovemark {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Json path_or_null(const fs::path& p) { return is_regular(p) ? Json(p.string()) : Json(); }

// The capture status: the "event" of the last line when it is an object
// that has one, else the empty text.
Json capture_status(const fs::path& events) {
  auto line = last_line(events);
  if (!line || line->empty()) return "";
  auto v = qy::json::parse(*line);
  if (!v || !v->is_object() || !v->contains("event")) return "";
  return (*v)["event"];
}

Json last_events(const fs::path& events) {
  Json out = Json::array();
  auto text = qy::fs::read_file(events);
  if (!text || !qy::text::is_valid_utf8(*text)) return out;
  std::deque<Json> kept;
  for (auto line : qy::text::split_lines(*text)) {
    if (auto v = qy::json::parse(line)) {
      kept.push_back(std::move(*v));
      if (kept.size() > 50) kept.pop_front();
    }
  }
  for (auto& v : kept) out.push_back(std::move(v));
  return out;
}

// The run ids of a task whose name passes the entry rule, newest first.
std::vector<std::string> task_run_ids(const App& app, const std::string& name) {
  if (!qy::text::is_file_name(name)) return {};
  return run_ids_newest_first(app.runs_dir / name);
}

Json run_summary(const App& app, const std::string& name, const std::string& id) {
  return Json{{"run_id", id},
              {"capture_status", capture_status(app.runs_dir / name / id / "events.jsonl")},
              {"capturecast", capture_cast(app, name, id).string()},
              {"tmux_session", session_name(name, id)}};
}

}  // namespace

std::vector<std::string> run_ids_newest_first(const fs::path& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return ids;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st;
    // The entry's own type, with a stat only for links and unknown types.
    if (!it->is_directory(st)) continue;
    ids.push_back(qy::text::utf8_lossy(it->path().filename().string()));
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

std::optional<std::string> last_line(const fs::path& file, std::size_t max_line) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  off_t end = st.st_size;
  std::string tail;  // the bytes from some point to the end, growing backwards
  bool final_lf_seen = false;
  std::optional<std::string> result;
  while (true) {
    // The line ends at the file's end, minus one final line feed.
    std::size_t body_end = tail.size();
    if (final_lf_seen && body_end > 0 && tail.back() == '\n') --body_end;
    auto lf = std::string_view(tail).substr(0, body_end).rfind('\n');
    if (lf != std::string::npos || end == 0) {
      std::size_t from = lf == std::string::npos ? 0 : lf + 1;
      std::string line = tail.substr(from, body_end - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      result = std::move(line);
      break;
    }
    if (tail.size() > max_line + 2) break;
    std::size_t block = static_cast<std::size_t>(std::min<off_t>(end, 4096));
    std::string piece(block, '\0');
    ssize_t n = ::pread(fd, piece.data(), block, end - static_cast<off_t>(block));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(block)) break;
    end -= static_cast<off_t>(block);
    tail.insert(0, piece);
    final_lf_seen = true;
  }
  ::close(fd);
  return result;
}

fs::path capture_cast(const App& app, const std::string& name, const std::string& run_id) {
  return app.tmux_logs / ("capture-task-" + name + "-" + run_id + ".cast");
}

Json runs_for(const App& app, const std::string& name, bool full) {
  Json out = Json::array();
  for (const auto& id : task_run_ids(app, name)) {
    if (!full) {
      out.push_back(run_summary(app, name, id));
      continue;
    }
    const fs::path run = app.runs_dir / name / id;
    const fs::path events = run / "events.jsonl";
    const fs::path cast = capture_cast(app, name, id);
    Json capturecast;
    if (is_regular(cast)) {
      capturecast = cast.string();
    } else {
      for (const auto& entry : dir_names(run))
        if (entry.starts_with("capture-") && entry.ends_with(".cast")) {
          capturecast = (run / entry).string();
          break;
        }
    }
    out.push_back(Json{{"run_id", id},
                       {"events", last_events(events)},
                       {"capturecast", capturecast},
                       {"capture_status", capture_status(events)},
                       {"tmux_session", session_name(name, id)},
                       {"strace", path_or_null(run / "strace.out")},
                       {"mitm", path_or_null(run / "mitm.json")}});
  }
  return out;
}

RecentRuns recent_runs(const App& app, const std::string& name, std::size_t limit) {
  RecentRuns out;
  const auto ids = task_run_ids(app, name);
  out.count = ids.size();
  for (std::size_t i = 0; i < ids.size() && i < limit; ++i) out.newest.push_back(run_summary(app, name, ids[i]));
  return out;
}

Json task_detail(const App& app, const std::string& name) {
  Json record = read_task_meta(app.tasks_dir, name);
  Json runs = runs_for(app, name, true);
  auto member = [&](const char* key, Json fallback) {
    auto it = record.find(key);
    return it == record.end() ? fallback : *it;
  };
  Json d{{"name", name}};
  const std::pair<const char*, const char*> previews[] = {{"system", "system.md"}, {"task", "task.md"},
                                                          {"enrichment", "enrichment.md"}, {"agents", "agents.md"},
                                                          {"skill", "skill.md"}, {"gemini", "gemini.md"}};
  for (auto [short_key, file_key] : previews) d[short_key] = member(file_key, "");
  d["docs"] = member("docs", Json::array());
  d["scripts"] = member("scripts", Json::array());
  d["updated"] = member("updated", Json());
  d["status"] = member("status", "");
  d["owner"] = member("owner", "");
  d["priority"] = member("priority", Json());
  d["summary"] = member("summary", Json::object());
  d["logs"] = Json::array();
  if (qy::text::is_file_name(name)) {
    std::error_code ec;
    const fs::path logs = app.tasks_dir / name / "logs";
    if (fs::is_directory(logs, ec)) d["logs"] = dir_names(logs);
  }
  Json recent = Json::array();
  for (std::size_t i = 0; i < runs.size() && i < 3; ++i) recent.push_back(runs[i]);
  d["runs"] = std::move(recent);
  for (const char* key : {"capturecast", "tmux_session", "capture_status"}) {
    d[key] = nullptr;
    if (!runs.empty() && runs[0].contains(key)) d[key] = runs[0][key];
  }
  return d;
}

}  // namespace drovemark
