/*
 * Finds which posts mention which tasks and keeps the result in memory and in a cache file. scan()
 * reads the task roots, builds one text matcher from their slugs and runs it over the readable
 * posts of the catalogue; store() writes the result to the file. Cache::view() answers from
 * memory, else from the file, else by a scan in the caller's thread, and after a minute compares
 * file times to decide on a background rescan. inputs_stamp() must be called before scan(), or an
 * input changed during the scan would look already seen.
 */
#include "server/work/attachment_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/log/log.hpp"
#include "lib/text/multi_match.hpp"
#include "lib/text/text.hpp"
#include "server/model/paste_id.hpp"
#include "server/work/priority_scan.hpp"
#include "server/work/task_scan.hpp"

namespace fs = std::filesystem;
namespace j = qy::json;

namespace quillory::task_attachments {

namespace {

// Allocated once and never freed, so a rescan thread that is still running during static
// destruction at exit can still log.
const qy::log::Logger& logger() {
  static const qy::log::Logger* l = new qy::log::Logger{"quillory::task_attachments"};
  return *l;
}

}  // namespace

// One description serves read_scan and write_scan, so a required member added here changes both,
// and a cache file without it is refused, which makes view() scan anew.
const j::Record<Scan>& scan_record() {
  static const j::Record<Scan> r{"Scan",
                                 {
                                     j::required("scanned_at", &Scan::scanned_at),
                                     j::required("spool", &Scan::spool),
                                     j::required("tasks_dir", &Scan::tasks_dir),
                                     j::required("records", &Scan::records),
                                     j::required("tasks", &Scan::tasks),
                                     j::required("posts", &Scan::posts),
                                     j::required("matched", &Scan::matched, task_posts_record()),
                                 }};
  return r;
}

const j::Record<IndexLine>& index_line_record() {
  static const j::Record<IndexLine> r{"IndexLine",
                                      {
                                          j::required("id", &IndexLine::id),
                                          j::optional("title", &IndexLine::title),
                                          j::optional("cid", &IndexLine::cid),
                                          j::optional("filename", &IndexLine::filename),
                                      }};
  return r;
}

std::expected<Scan, std::string> read_scan(std::string_view text) { return scan_record().read(text); }
std::string write_scan(const Scan& s) { return scan_record().write(s); }

fs::path cache_path() { return fs::path(priority::state_dir(surface::spool_dir().string())) / "task-posts.json"; }

namespace {

// A missing or unreadable path gives no time instead of throwing; newer_than then answers false
// and inputs_stamp passes over it.
std::optional<fs::file_time_type> mtime_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

bool newer_than(const fs::path& path, fs::file_time_type t) {
  auto m = mtime_of(path);
  return m && *m > t;
}

std::string tasks_dir_list() {
  std::vector<std::string> parts;
  for (const auto& d : surface::tasks_dirs()) parts.push_back(surface::display(d));
  return qy::text::join(parts, ", ");
}

bool slug_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool dated_slug(std::string_view s) {
  // The length test comes first, so the indexes up to 10 below are in range. Only the shape
  // counts: "2025-01-15-a" passes with exactly 12 bytes, and so does "2025-99-99-a".
  if (s.size() < 12) return false;
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  return digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) && s[10] == '-';
}

fs::file_time_type inputs_stamp() {
  std::optional<fs::file_time_type> newest;
  auto take = [&](const fs::path& p) {
    if (auto m = mtime_of(p); m && (!newest || *m > *newest)) newest = m;
  };
  take(surface::spool_dir() / "index.jsonl");
  for (const auto& d : surface::tasks_dirs()) take(d);
  if (newest) return *newest;
  return fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
}

namespace {

// The head of a paste file: at most kHeadBytes, regular files only (a FIFO
// in the spool must not hold the scan), bad UTF-8 replaced.
std::optional<std::string> read_head(const std::string& path) {
  auto got = qy::fs::read_regular_prefix(path, kHeadBytes);
  if (!got) return std::nullopt;
  return qy::text::utf8_lossy(*got);
}

struct Slug {
  std::string slug;
  bool dated = false;
  std::vector<Post> posts;
};

}  // namespace

Scan scan() {
  const fs::path spool = surface::spool_dir();
  const std::string spool_text = surface::display(spool);

  // Tasks, first root first; a repeated slug keeps its first task.
  std::vector<surface::Task> tasks;
  {
    std::map<std::string, bool> seen;
    for (const auto& dir : surface::tasks_dirs())
      for (auto& t : surface::scan_tasks(dir))
        if (seen.emplace(t.slug, true).second) tasks.push_back(std::move(t));
  }

  std::vector<Slug> slugs;
  for (const auto& t : tasks) {
    const std::string_view trimmed = qy::text::trim(t.slug);
    // Slugs of five bytes or fewer and those that begin with "_" are not searched for, though
    // their tasks still count in out.tasks.
    if (trimmed.size() <= 5 || trimmed.starts_with("_")) continue;
    slugs.push_back({std::string(trimmed), dated_slug(trimmed), {}});
  }

  // One matcher over every needle: "tasks/{slug}" for each slug, and the
  // bare slug for dated ones. Equal needles (two slugs equal once trimmed)
  // share one entry.
  std::vector<std::string> needles;
  std::map<std::string, std::size_t> needle_of;
  struct Want {
    std::size_t path_needle;
    std::optional<std::size_t> bare_needle;
  };
  std::vector<Want> wants;
  // Gives the index of a needle, adding it on first use. emplace is offered needles.size(), the
  // place a new entry will take, and keeps the old index when the needle is already known.
  auto needle = [&](const std::string& n) {
    auto [it, fresh] = needle_of.emplace(n, needles.size());
    if (fresh) needles.push_back(n);
    return it->second;
  };
  for (const auto& s : slugs) {
    Want w{needle("tasks/" + s.slug), std::nullopt};
    if (s.dated) w.bare_needle = needle(s.slug);
    wants.push_back(w);
  }
  const qy::text::MultiMatcher matcher(needles);
  std::vector<char> found(needles.size(), 0);

  Scan out;
  // Read whole through the non-blocking regular-file reader: a FIFO in
  // place of the index must not hold the scan.
  const std::string index = qy::fs::read_file(spool / "index.jsonl").value_or("");
  std::size_t at_line = 0;
  while (at_line < index.size()) {
    std::size_t lf = index.find('\n', at_line);
    if (lf == std::string::npos) lf = index.size();
    std::string_view line(index.data() + at_line, lf - at_line);
    at_line = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line with a bad byte is skipped alone, like any unreadable line.
    if (!qy::text::is_valid_utf8(line) || qy::text::trim(line).empty()) continue;
    auto rec = index_line_record().read(line);
    if (!rec || rec->id.empty()) continue;
    // Only names directly in the spool, and ids that may name a paste.
    if (!model::valid_paste_id(rec->id)) continue;
    const std::string name = rec->filename ? *rec->filename : rec->id + ".txt";
    auto path = model::path_inside_spool(spool.string(), spool.string() + "/" + name);
    if (!path) continue;
    auto head = read_head(*path);
    if (!head) continue;
    const std::string title = rec->title.value_or("");
    // The newline between title and head is not a slug byte, so a slug that ends the title still
    // ends there and does not run into the first word of the file.
    const std::string text = title.empty() ? std::move(*head) : title + "\n" + *head;

    std::fill(found.begin(), found.end(), 0);
    matcher.find_all(text, [&](std::size_t n, std::size_t at) {
      const std::size_t end = at + needles[n].size();
      // A hit counts only when no slug byte touches it on either side. For the needle
      // "tasks/login", the text "tasks/login.md" counts, while "tasks/login-page" fails on the "-"
      // after it and "subtasks/login" on the "b" before it.
      if ((at == 0 || !slug_byte(text[at - 1])) && (end == text.size() || !slug_byte(text[end]))) found[n] = 1;
      return true;
    });
    for (std::size_t i = 0; i < slugs.size(); ++i) {
      const char* reason = nullptr;
      // The path form is tested first because "tasks/2025-01-15-login" also holds the bare slug
      // with "/" before it; in the other order the path reason would be lost for dated slugs.
      if (found[wants[i].path_needle]) reason = "names tasks/<slug>";
      else if (wants[i].bare_needle && found[*wants[i].bare_needle]) reason = "mentions a dated slug";
      // At the cap a post is neither stored nor counted for that task, and one post that names two
      // tasks adds 2 to out.posts.
      if (!reason || slugs[i].posts.size() >= kMaxPostsPerTask) continue;
      slugs[i].posts.push_back({rec->id, title, rec->cid, reason});
      ++out.posts;
    }
    ++out.records;
  }

  for (auto& s : slugs) {
    if (s.posts.empty()) continue;
    TaskPosts tp;
    tp.slug = s.slug;
    std::stable_sort(s.posts.begin(), s.posts.end(), [](const Post& a, const Post& b) { return a.id > b.id; });
    tp.posts = std::move(s.posts);
    for (const auto& t : tasks) {
      if (t.slug != tp.slug) continue;
      tp.title = t.title;
      tp.status = t.status;
      tp.priority = t.priority;
      break;
    }
    out.matched.push_back(std::move(tp));
  }
  // Tasks with the most posts come first, and equal counts go in slug order.
  std::stable_sort(out.matched.begin(), out.matched.end(), [](const TaskPosts& a, const TaskPosts& b) {
    if (a.posts.size() != b.posts.size()) return a.posts.size() > b.posts.size();
    return a.slug < b.slug;
  });
  out.tasks = tasks.size();
  out.scanned_at = qy::text::rfc3339_utc_now();
  out.tasks_dir = tasks_dir_list();
  out.spool = spool_text;
  return out;
}

Scan store(Scan s, std::optional<fs::file_time_type> stamp) {
  const fs::path target = cache_path();
  (void)qy::fs::make_dirs(target.parent_path());
  auto written = qy::fs::write_atomic(target, write_scan(s));
  if (!written) {
    logger().warn("task attachments: cannot write {}: {}", target.string(), written.error());
    return s;
  }
  // The file takes the stamp in place of its write time. If the newest input is from 10:00 and the
  // scan ends at 10:05, the file says 10:00, so an input changed at 10:02 is newer than it.
  if (stamp) {
    std::error_code ec;
    fs::last_write_time(target, *stamp, ec);
  }
  return s;
}

Cache::Cache(Now now) : now_(std::move(now)) {}

// Joins first, since the rescan thread uses this object's members and destroying a joinable
// std::thread ends the process.
Cache::~Cache() { join(); }

void Cache::join() {
  std::lock_guard lk(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

bool Cache::inputs_changed(const Scan& cached) const {
  if (tasks_dir_list() != cached.tasks_dir) return true;
  auto file_time = mtime_of(cache_path());
  // With no cache file there is no time to compare against, so the inputs count as changed.
  if (!file_time) return true;
  if (newer_than(surface::spool_dir() / "index.jsonl", *file_time)) return true;
  for (const auto& d : surface::tasks_dirs())
    if (newer_than(d, *file_time)) return true;
  return false;
}

void Cache::start_refresh() {
  std::lock_guard lk(thread_mu_);
  // The last rescan has cleared the flag, so it is done or about to return.
  if (thread_.joinable()) thread_.join();
  try {
    if (fail_start_) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    thread_ = std::thread([this] {
      try {
        const auto stamp = inputs_stamp();
        Scan fresh = store(scan(), stamp);
        ++scans_;
        std::lock_guard cache_lock(mu_);
        cached_ = Cached{std::move(fresh), now_()};
      } catch (const std::exception& e) {
        logger().warn("task attachments: the rescan failed: {}", e.what());
      }
      // Cleared only after the try block has released mu_. view() holds mu_ while start_refresh()
      // joins the previous thread, so a clear made before that thread took the lock could leave
      // each waiting for the other.
      refreshing_.store(false);
    });
  } catch (const std::system_error& e) {
    // Nothing runs, so nothing would clear the flag: clear it here and let
    // a later call try again.
    refreshing_.store(false);
    logger().warn("task attachments: cannot start the rescan thread: {}", e.what());
  }
}

Scan Cache::view() {
  // Held through a first scan too, so callers that arrive meanwhile wait for it and then find
  // cached_ filled.
  std::lock_guard lk(mu_);
  if (!cached_) {
    auto text = qy::fs::read_file(cache_path());
    std::optional<Scan> from_file;
    if (text)
      if (auto s = read_scan(*text)) from_file = std::move(*s);
    if (!from_file) {
      const auto stamp = inputs_stamp();
      Scan fresh = store(scan(), stamp);
      ++scans_;
      cached_ = Cached{fresh, now_()};
      return fresh;
    }
    cached_ = Cached{std::move(*from_file), now_()};
  }
  // loaded_at is the time of loading, so a scan taken from the file is also served for 60 seconds
  // before its inputs are looked at.
  if (std::chrono::duration_cast<std::chrono::seconds>(now_() - cached_->loaded_at).count() < 60) return cached_->scan;
  // exchange lets one caller claim the refresh; the others get the present scan. A claim that
  // finds no changed input has to be given back, or no later call could rescan.
  if (refreshing_.exchange(true)) return cached_->scan;
  if (!inputs_changed(cached_->scan)) {
    refreshing_.store(false);
    return cached_->scan;
  }
  start_refresh();
  return cached_->scan;
}

Cache& process_cache() {
  // Never destroyed: a rescan may still run while the process exits.
  static Cache* c = new Cache;
  return *c;
}

Scan view() { return process_cache().view(); }

}  // namespace quillory::task_attachments
