#include "drovemark/tasks.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <system_error>

#include "drovemark/bridge.hpp"
#include "drovemark/runs.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace drovemark {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Where the last complete character of bytes ends.
std::size_t complete_prefix(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? n - back : n;
  }
  return n;
}

std::optional<Json> small_json(const fs::path& p) {
  auto text = qy::fs::read_file(p, kSmallJsonCap);
  if (!text) return std::nullopt;
  auto v = qy::json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string errno_text(int n) {
  switch (n) {
    case 1: return "Operation not permitted";
    case 2: return "No such file or directory";
    case 13: return "Permission denied";
    case 104: return "Connection reset by peer";
    case 110: return "Connection timed out";
    case 111: return "Connection refused";
    case 113: return "No route to host";
    default: return "OS error";
  }
}

std::string text_member(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::size_t array_length(const Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? it->size() : 0;
}

// Calls work(i) for every i below n, on up to four threads (fewer when this
// process may run on fewer processors); the first exception is rethrown.
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::size_t allowed = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  const std::size_t threads = std::min<std::size_t>({4, allowed, n / 16 + 1});
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto loop = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
    } catch (...) {
      std::lock_guard hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next = n;
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(loop);
  loop();
  for (auto& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Preview read_preview(const fs::path& file) {
  Preview out;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0) out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0) out.size = static_cast<std::uint64_t>(st.st_size);
  std::string head;
  std::string carry;
  bool valid = true;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      valid = false;
      break;
    }
    if (n == 0) break;
    std::string_view piece(buf, static_cast<std::size_t>(n));
    if (head.size() < kPreviewBytes) head.append(piece.substr(0, kPreviewBytes - head.size()));
    carry.append(piece);
    std::size_t cut = complete_prefix(carry);
    if (!qy::text::is_valid_utf8(std::string_view(carry).substr(0, cut))) {
      valid = false;
      break;
    }
    carry.erase(0, cut);
  }
  ::close(fd);
  if (valid && carry.empty()) out.text = std::string(qy::text::cut_chars(head, kPreviewChars));
  return out;
}

std::optional<fs::file_time_type> newest_mtime(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  std::optional<fs::file_time_type> newest;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "logs") continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    auto t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    if (!newest || t > *newest) newest = t;
  }
  return newest;
}

std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(qy::text::utf8_lossy(it->path().filename().string()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string utc_seconds_text(fs::file_time_type t) {
  auto sys = fs::file_time_type::clock::to_sys(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(sys);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(secs - days);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

Json read_task_meta(const fs::path& tasks_dir, const std::string& name, bool listing) {
  const fs::path folder = tasks_dir / name;
  Json r = Json::object();
  r["name"] = name;
  r["path"] = folder.string();
  r["docs"] = Json::array();
  r["scripts"] = Json::array();
  r["updated"] = nullptr;
  if (!qy::text::is_file_name(name)) {
    r["exists"] = false;
    return r;
  }
  r["exists"] = is_dir(folder);
  for (const char* doc : kDocuments) {
    const fs::path p = folder / doc;
    if (listing) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        r["docs"].push_back(Json{{"name", doc}, {"size", static_cast<std::uint64_t>(st.st_size)}});
      continue;
    }
    if (!is_regular(p)) continue;
    Preview pv = read_preview(p);
    if (pv.text) r[qy::text::ascii_lower(doc)] = *pv.text;
    r["docs"].push_back(Json{{"name", doc}, {"size", pv.size}});
  }
  for (const char* script : {"runme.sh", "boot.sh", "flake.nix"})
    if (is_regular(folder / script)) r["scripts"].push_back(script);
  if (auto t = newest_mtime(folder)) r["updated"] = utc_seconds_text(*t);
  if (auto meta = small_json(folder / "meta.json"); meta && meta->is_object())
    for (const char* key : {"status", "owner", "claimed_by", "priority"})
      if (auto it = meta->find(key); it != meta->end() && !it->is_null()) r[key] = *it;
  if (is_regular(folder / "summary.json")) {
    if (auto s = small_json(folder / "summary.json")) r["summary"] = std::move(*s);
    else r["summary_error"] = "parse failed";
  }
  if (!listing && is_dir(folder / "logs")) r["logs"] = dir_names(folder / "logs");
  return r;
}

int status_rank(const std::string& status) {
  static const char* order[] = {"running", "claimed", "retry", "continue", "open", "done", "failed"};
  for (int i = 0; i < 7; ++i)
    if (status == order[i]) return i;
  return 9;
}

std::expected<Json, std::string> tasks_list(const App& app) {
  std::error_code ec;
  fs::directory_iterator it(app.tasks_dir, ec), end;
  if (ec) {
    int code = ec.category() == std::system_category() || ec.category() == std::generic_category() ? ec.value() : 2;
    return std::unexpected("the tasks folder " + app.tasks_dir.string() + " cannot be listed: " + errno_text(code) +
                           " (errno " + std::to_string(code) + "); create it, or start drovemark with --tasks-dir "
                           "(TASKS_DIR) naming the folder of task files");
  }
  struct Row {
    int rank = 0;
    std::string name;
    fs::path path;
    Json row;
  };
  std::vector<Row> rows;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = qy::text::utf8_lossy(it->path().filename().string());
    std::error_code te;
    if (!it->is_directory(te) || name.starts_with('.') || name.starts_with('_')) continue;
    rows.push_back({0, std::move(name), it->path(), {}});
  }
  // A row is a couple of dozen small file-system calls of its own: the
  // folders are read side by side.
  for_each_index(rows.size(), [&](std::size_t i) {
    Row& r = rows[i];
    Json record = read_task_meta(app.tasks_dir, r.name, true);
    RecentRuns runs = recent_runs(app, r.name, 3);
    Json summary = record.contains("summary") && record["summary"].is_object() ? record["summary"] : Json::object();
    std::string status = text_member(summary, "status");
    if (status.empty()) status = text_member(record, "status");
    if (status.empty()) status = "open";
    std::string owner = text_member(summary, "owner");
    if (owner.empty()) owner = text_member(record, "owner");
    if (owner.empty()) owner = text_member(record, "claimed_by");
    r.rank = status_rank(status);
    r.row = Json{{"name", r.name},
                 {"status", status},
                 {"owner", owner},
                 {"path", r.path.string()},
                 {"runs", std::move(runs.newest)},
                 {"run_count", runs.count},
                 {"docs", std::move(record["docs"])},
                 {"scripts", std::move(record["scripts"])},
                 {"updated", std::move(record["updated"])},
                 {"exists", true}};
  });
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.name < b.name;
  });
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r.row));
  return out;
}

Json state_snapshot(const App& app, const FetchLimits& limits) {
  const std::string urls[] = {app.nagios_url + "/api/alerts",     app.task_browser_url + "/api/errors",
                              app.task_browser_url + "/api/tasks",  app.task_browser_url + "/api/services",
                              app.task_browser_url + "/api/nginx",  app.task_browser_url + "/api/failed"};
  // At once: a hung monitor costs one fetch deadline, not six.
  std::vector<std::future<Json>> pending;
  for (const auto& u : urls) pending.push_back(std::async(std::launch::async, [&u, &limits] { return fetch(u, limits); }));
  std::vector<Json> got;
  for (auto& f : pending) got.push_back(f.get());
  const Json& alerts = got[0];
  const Json& errors = got[1];
  Json snap{{"timestamp", now_iso()},
            {"nagios_alerts", alerts},
            {"task_browser_errors", errors},
            {"task_browser_task_count", got[2].is_array() ? Json(got[2].size()) : Json()},
            {"task_browser_services", got[3]},
            {"task_browser_nginx", got[4]},
            {"task_browser_failed", got[5]},
            {"nagios_alert_count", array_length(alerts, "alerts")},
            {"task_browser_failed_service_count", array_length(errors, "failed_services")},
            {"task_browser_nginx_failure_count", array_length(errors, "nginx_failures")},
            {"task_browser_missing_task_count", array_length(errors, "missing_tasks")},
            {"task_browser_unassigned_task_count", array_length(errors, "unassigned_tasks")}};
  return snap;
}

Json alarm_list(const App& app) { return alarm_list(state_snapshot(app)); }

}  // namespace drovemark
