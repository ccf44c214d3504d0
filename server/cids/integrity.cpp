/*
 * Looks through a spool for binary files in which bytes were replaced by U+FFFD, as happens when
 * such data is passed through a lossy text conversion. scan lists the directory, skips small files
 * and names with a text extension, reads a bounded prefix of the rest and lets replacement_count
 * decide which are damaged; it changes no file. shared_scan wraps a scan so that callers asking
 * for the same spool at the same time wait for one run.
 */
#include "server/cids/integrity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string_view>

#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace quillory::spool_integrity {

namespace {

// Entries must be lower case, as text_by_name lowers the extension before comparing.
constexpr std::string_view kTextExtensions[] = {"md",  "rs",  "js",   "ts",   "sh",   "cid",  "txt",
                                                "htm", "yml", "css",  "log",  "csv",  "svg",  "json",
                                                "meta", "html", "toml", "yaml", "jsonl", "markdown"};

// Only the part after the last dot counts: "notes.MD" is text, "a.md.gz" is not, and neither is a
// name without a dot.
bool text_by_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = qy::text::ascii_lower(name.substr(dot + 1));
  return std::find(std::begin(kTextExtensions), std::end(kTextExtensions), ext) != std::end(kTextExtensions);
}

// The first `limit` bytes of the file at dirfd/name; none when it cannot be
// opened or read.
std::optional<std::string> read_prefix(int dirfd, const char* name, std::uint64_t limit) {
  auto got = qy::fs::read_regular_prefix_at(dirfd, name, static_cast<std::size_t>(limit));
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace

std::uint64_t replacement_count(std::string_view b) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  // Written as an addition because size() - 3 would wrap round for inputs shorter than three
  // bytes; those give 0.
  while (i + 3 <= b.size()) {
    if (b[i] == '\xEF' && b[i + 1] == '\xBF' && b[i + 2] == '\xBD') {
      ++n;
      i += 3;
    } else {
      ++i;
    }
  }
  return n;
}

Report scan(const std::string& spool, const Limits& limits) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  Report r;
  DIR* dir = ::opendir(spool.c_str());
  if (!dir) return r;
  // Belongs to dir, so the directory stays open until the last file has been read.
  const int dfd = ::dirfd(dir);
  // The listing in name order: the report does not depend on the file
  // system's order, and a cap cuts the same files each run.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  std::uint64_t read_total = 0;
  for (const auto& name : names) {
    // Checked before each file, so truncated is set only when a name was left over. One slow file
    // can still run past the time budget.
    if (r.scanned >= limits.file_cap || clock::now() - start > limits.budget ||
        read_total >= limits.run_bytes) {
      r.truncated = true;
      break;
    }
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      ++r.skipped;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < limits.min_size || text_by_name(name)) {
      ++r.skipped;
      continue;
    }
    // Counts towards file_cap even if the read then fails, in which case the file is in skipped as
    // well.
    ++r.scanned;
    // The subtraction cannot wrap, as the loop has ended once read_total reaches run_bytes. With
    // run_bytes 100, 90 read and a read_limit of 64, the next file gets 10 bytes.
    auto bytes = read_prefix(dfd, name.c_str(), std::min(limits.read_limit, limits.run_bytes - read_total));
    if (!bytes) {
      ++r.skipped;
      continue;
    }
    read_total += bytes->size();
    const std::uint64_t count = replacement_count(*bytes);
    // Both bounds must be passed: 21 marks in 10000 bytes read (0.0021) are reported, 21 in 20000
    // are not. The count test also keeps an empty read from dividing by zero. The share is of the
    // bytes read, while the reported size is the whole file's.
    if (count > 20 && static_cast<double>(count) / static_cast<double>(bytes->size()) > 0.002)
      r.damaged.push_back({qy::text::utf8_lossy(name), size, count});
  }
  ::closedir(dir);
  std::stable_sort(r.damaged.begin(), r.damaged.end(), [](const Damaged& a, const Damaged& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  r.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
  return r;
}

std::string report_json(const Report& r) {
  std::string out;
  qy::json::Writer w(out);
  w.begin_object();
  w.key("scanned");
  w.u64(r.scanned);
  w.key("damaged");
  w.begin_array();
  for (const auto& d : r.damaged) {
    w.begin_object();
    w.key("name");
    w.string(d.name);
    w.key("bytes");
    w.u64(d.bytes);
    w.key("replacement_chars");
    w.u64(d.replacement_chars);
    w.end_object();
  }
  w.end_array();
  w.key("skipped");
  w.u64(r.skipped);
  w.key("truncated");
  w.boolean(r.truncated);
  w.key("elapsed_ms");
  w.u64(r.elapsed_ms);
  w.key("budget_ms");
  w.u64(r.budget_ms);
  w.end_object();
  return out;
}

// The first caller for a spool runs the scan and later ones wait for its result. Nothing is kept
// afterwards: once the entry is gone, the next call scans again.
Report shared_scan(const std::string& spool, const std::function<Report(const std::string&)>& run) {
  static std::mutex mu;
  static std::map<std::string, std::shared_future<Report>> running;
  std::promise<Report> promise;
  {
    std::unique_lock lock(mu);
    if (auto it = running.find(spool); it != running.end()) {
      // Copied so that it outlives the map entry, and waited on with the mutex released; otherwise
      // the running caller could not take it to remove the entry.
      auto f = it->second;
      lock.unlock();
      return f.get();
    }
    running.emplace(spool, promise.get_future().share());
  }
  // Removes the entry on both return and throw. It is declared after the promise and so destroyed
  // before it, which means the result is set by the time the entry goes.
  struct Done {
    const std::string& spool;
    ~Done() {
      std::lock_guard lock(mu);
      running.erase(spool);
    }
  } done{spool};
  try {
    Report r = run(spool);
    promise.set_value(r);
    return r;
  } catch (...) {
    // Hands the same exception to the waiting callers, who would otherwise get a broken promise
    // error.
    promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace quillory::spool_integrity
