/*
 * Builds the posts of one thread and the list of thread roots from the spool index, and keeps both
 * as line files in a cache directory. Each cache file opens with the index length it was computed
 * at, and counts as fresh only while that equals the current snapshot's size. build_thread_posts
 * uses a fresh file, or else takes drafts from the in-memory reply relation, adds excerpts from
 * the paste files and saves the posts without them. thread_root_list always answers from memory
 * and leaves a stale file to a detached writer; the writers share their jobs and their count under
 * one mutex.
 */
#include "server/reading/threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/redact.hpp"
#include "server/model/spool.hpp"
#include "server/reading/thread_index.hpp"

namespace quillory::handlers {

namespace j = qy::json;

namespace {

// The records are never destroyed: the detached cache writer may still be
// writing with them while the program exits.
const j::Record<ThreadCacheMeta>& meta_record() {
  // Built at the first call; the language guards a local static's initialization, so two threads
  // can't both build it. The same holds for the two records below.
  static const auto* r = new j::Record<ThreadCacheMeta>{"ThreadCacheMeta",
                                                       {j::required("indexLen", &ThreadCacheMeta::index_len)}};
  return *r;
}

// The post's url and excerpt are not stored: to_thread_post makes the url from the id, and the
// excerpt is read from the paste file again on a cache hit.
const j::Record<ThreadCachePostEntry>& post_record() {
  using E = ThreadCachePostEntry;
  static const auto* r = new j::Record<E>{"ThreadCachePostEntry",
                              {
                                  j::required("id", &E::id),
                                  j::required("title", &E::title),
                                  j::optional("description", &E::description),
                                  j::optional("replyTo", &E::reply_to),
                                  j::required("timestamp", &E::timestamp),
                                  j::required("size", &E::size),
                                  j::required("depth", &E::depth),
                              }};
  return *r;
}

// replyCount includes the root itself: a paste with two answers is stored with 3.
const j::Record<ThreadCacheRootEntry>& root_record() {
  using E = ThreadCacheRootEntry;
  static const auto* r = new j::Record<E>{"ThreadCacheRootEntry",
                              {
                                  j::required("id", &E::id),
                                  j::required("title", &E::title),
                                  j::optional("description", &E::description),
                                  j::required("timestamp", &E::timestamp),
                                  j::required("size", &E::size),
                                  j::required("replyCount", &E::reply_count),
                                  j::required("lastTimestamp", &E::last_timestamp),
                              }};
  return *r;
}

// A blank line, a line that is not an object and one that fails to parse all give nullopt. The
// caller decides what that means: for a meta line the file is useless, for an entry the line is
// skipped.
template <class T>
std::optional<T> read_line(const j::Record<T>& rec, std::string_view line) {
  // Cache lines are objects; the array form of records is not ours.
  std::string_view t = qy::text::trim_ascii(line);
  // The trimmed view serves this test alone; the reader below gets the line as it was.
  if (t.empty() || t.front() != '{') return std::nullopt;
  auto v = rec.read(line);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A value of nothing but whitespace counts as absent, while any other is returned as it stands,
// with its outer spaces.
std::optional<std::string> nonblank(const std::optional<std::string>& v) {
  if (v && !qy::text::trim(*v).empty()) return *v;
  return std::nullopt;
}

std::optional<std::string> header_reply_to(std::string_view text) {
  auto fields = read_paste_header_fields(text);
  auto it = fields.find("Reply-To");
  if (it == fields.end()) return std::nullopt;
  return nonblank(it->second);
}

// Writes the meta line and the entry lines under a temporary name and
// renames it into place; a failure leaves the old file (or none).
void write_cache_text(const std::string& spool, const std::string& path, std::string_view text) {
  (void)qy::fs::make_dirs(thread_cache_dir(spool));
  (void)qy::fs::write_atomic(path, text, {.mode = 0666, .durable = false});
}

// index_len must be the length of the index the lines were computed from. Readers compare it with
// the current length, so a wrong number would make old entries pass as fresh.
void write_cache_file(const std::string& spool, const std::string& path, std::uint64_t index_len,
                      const std::vector<std::string>& lines) {
  std::string out = write_thread_cache_meta({index_len});
  out += '\n';
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  write_cache_text(spool, path, out);
}

// The first line has to be a readable meta line, or the whole file is refused. A later line that
// can't be read is left out and the rest is kept.
template <class T>
std::optional<std::pair<std::vector<T>, std::uint64_t>> read_cache_file(
    const std::string& path, const j::Record<T>& rec) {
  auto text = qy::fs::read_file(path);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  bool first = true;
  std::optional<std::uint64_t> len;
  std::vector<T> entries;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A last line without a newline is still read: for "a\nb" the first round takes "a" and leaves
    // "b", and the second finds no newline, takes "b" and ends the loop.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      auto meta = read_line(meta_record(), line);
      if (!meta) return std::nullopt;
      len = meta->index_len;
      continue;
    }
    if (auto e = read_line(rec, line)) entries.push_back(std::move(*e));
  }
  // Reached without a length just for an empty file, where the loop never ran.
  if (!len) return std::nullopt;
  return std::make_pair(std::move(entries), *len);
}


// Excerpts come from a bounded head of the content, and scrubbing runs over
// that head: enough to catch any secret that reaches into the excerpt,
// without reading or scanning huge pastes. The Reply-To header is looked
// for in the same head of the file.
constexpr std::size_t kExcerptChars = 240;
constexpr std::size_t kScrubWindow = 64 * 1024;

// Scrubbing comes before the cut: cut first, a secret that crosses the 240th character would be
// left as a fragment that the scrubber might not recognize.
std::string excerpt_of(const std::optional<std::string>& content) {
  if (!content) return {};
  return first_chars(redact::scrub(*content), kExcerptChars);
}

std::optional<std::string> content_head(const std::string& path) {
  auto c = read_paste_content_prefix(path, kScrubWindow);
  if (!c) return std::nullopt;
  return std::move(c->text);
}

// nullopt stands both for a path that is refused and for a file that can't be read, so a caller
// can go on to content_by_id in either case.
std::optional<std::string> content_by_path(const std::string& spool, std::string_view uucp_path) {
  auto path = model::path_inside_spool(spool, uucp_path);
  if (!path) return std::nullopt;
  return content_head(*path);
}

// The id becomes part of a file path, so it is checked before the path is put together.
std::optional<std::string> content_by_id(const std::string& spool, std::string_view id) {
  if (!model::valid_paste_id(id)) return std::nullopt;
  return content_head(fmt::format("{}/{}.txt", spool, id));
}

}  // namespace

std::string write_thread_cache_meta(const ThreadCacheMeta& m) { return meta_record().write(m); }
std::string write_thread_cache_post(const ThreadCachePostEntry& e) { return post_record().write(e); }
std::string write_thread_cache_root(const ThreadCacheRootEntry& e) { return root_record().write(e); }
std::optional<ThreadCacheMeta> read_thread_cache_meta(std::string_view line) {
  return read_line(meta_record(), line);
}
std::optional<ThreadCachePostEntry> read_thread_cache_post(std::string_view line) {
  return read_line(post_record(), line);
}
std::optional<ThreadCacheRootEntry> read_thread_cache_root(std::string_view line) {
  return read_line(root_record(), line);
}

ThreadCachePostEntry to_cache_entry(const model::ThreadPost& p) {
  return {p.id, p.title, p.description, p.reply_to, p.timestamp, p.size, p.depth};
}

model::ThreadPost to_thread_post(const ThreadCachePostEntry& e) {
  model::ThreadPost p;
  p.id = e.id;
  p.title = e.title;
  p.description = e.description;
  p.reply_to = e.reply_to;
  p.timestamp = e.timestamp;
  p.size = e.size;
  p.url = "/paste/" + e.id;
  p.depth = e.depth;
  return p;
}

// The record's timestamp takes the thread's last activity; the root's own timestamp and the reply
// count are dropped.
model::PasteIndex to_index_record(const ThreadCacheRootEntry& e) {
  model::PasteIndex r;
  r.id = e.id;
  r.title = e.title;
  r.description = e.description;
  r.size = e.size;
  r.timestamp = e.last_timestamp;
  return r;
}

// n counts code points and not bytes, so a character is not split: with n 1, "éa" gives the two
// bytes of é. A text shorter than n comes back whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) qy::text::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

std::string thread_post_title(const model::PasteIndex& r) {
  if (!r.title.empty() && r.title != "untitled") return r.title;
  if (r.description && !r.description->empty()) return *r.description;
  return r.id;
}

// The record's own fields win, and files are opened just when both are blank.
// ReplyIndex::parent_of repeats this order with its own memory of file reads, so a change here has
// to be made there too.
std::optional<std::string> entry_reply_to(const model::PasteIndex& record, const std::string& spool) {
  if (auto v = nonblank(record.reply_to)) return v;
  if (auto v = nonblank(record.root)) return v;
  return file_reply_to(record, spool);
}

// Tries the file at the record's path, then the one named after its id. The second is also read
// when the first was readable but had no usable Reply-To.
std::optional<std::string> file_reply_to(const model::PasteIndex& record, const std::string& spool) {
  if (auto content = content_by_path(spool, record.uucp_path))
    if (auto v = header_reply_to(*content)) return v;
  if (model::valid_paste_id(record.id)) {
    if (auto file = read_file_head(fmt::format("{}/{}.txt", spool, record.id), kScrubWindow))
      if (auto v = header_reply_to(*file)) return v;
  }
  return std::nullopt;
}

// The map points into records, so that vector must outlive it and not grow. When an id occurs more
// than once, the last record wins.
RecordsById records_by_id(const std::vector<model::PasteIndex>& records) {
  RecordsById by_id;
  by_id.reserve(records.size());
  for (const auto& r : records) by_id[r.id] = &r;
  return by_id;
}

namespace {
// Sorts a copy, as text, and leaves the map in file order. An id listed twice stays twice; the
// walks below drop the repeat.
std::vector<std::string> sorted_children(const ChildrenMap& children, const std::string& id) {
  auto it = children.find(id);
  if (it == children.end()) return {};
  std::vector<std::string> kids = it->second;
  std::sort(kids.begin(), kids.end());
  return kids;
}
}  // namespace

// Ids without a record are dropped and not followed further. visited is also input: an id already
// in it is skipped, so a fresh walk needs an empty set. If a is answered by c and b, and b by d,
// the result is a, b, d, c.
std::vector<std::string> collect_thread_ids(const std::string& id, const ChildrenMap& children,
                                            const RecordsById& by_id,
                                            std::unordered_set<std::string>& visited) {
  // Pre-order with an explicit stack: children pushed in reverse so the
  // smallest is taken first, and checked when taken, as a recursive walk would.
  std::vector<std::string> out;
  std::vector<std::string> stack{id};
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    if (!by_id.contains(cur)) continue;
    // An id can be on the stack more than once, through repeated lines or a cycle; the first time
    // it is taken counts, and this test is what ends a cycle.
    if (!visited.insert(cur).second) continue;
    auto kids = sorted_children(children, cur);
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back(std::move(*k));
    out.push_back(std::move(cur));
  }
  return out;
}

// Walks in the same sorted order as collect_thread_ids, so an id's depth belongs to the place
// where that walk lists it. The first depth found stays. The start is entered at 0 beforehand,
// which stops a cycle that leads back to it.
void thread_depths(const std::string& id, const ChildrenMap& children, DepthMap& depths) {
  struct Frame {
    std::string id;
    std::uint64_t depth;
    std::vector<std::string> kids;
    std::size_t next = 0;
  };
  depths[id] = 0;
  std::vector<Frame> stack;
  stack.push_back({id, 0, sorted_children(children, id)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.kids.size()) {
      stack.pop_back();
      continue;
    }
    std::string child = f.kids[f.next++];
    if (depths.contains(child)) continue;
    // Read before the push below, which may move the stack's storage and leave f dangling; f is
    // not used after it.
    std::uint64_t d = f.depth + 1;
    depths[child] = d;
    // Fetched in a statement of its own because child is moved from in the next one.
    auto kids = sorted_children(children, child);
    stack.push_back({std::move(child), d, std::move(kids)});
  }
}

std::string thread_cache_dir(const std::string& spool) { return spool + "/.thread-cache"; }

std::string thread_roots_cache_path(const std::string& spool) {
  return thread_cache_dir(spool) + "/threads.jsonl";
}

// The id becomes part of the file name, so the callers here check it with valid_paste_id first.
std::string thread_posts_cache_path(const std::string& spool, std::string_view id) {
  return fmt::format("{}/thread-{}.jsonl", thread_cache_dir(spool), id);
}

// Resolves every record's parent first, because an answer may stand before its parent in the
// index, and then walks from each root. ReplyIndex::roots does the same walk over numbers, and the
// two must agree on what a root is and how it is counted.
std::vector<model::PasteIndex> compute_and_save_thread_roots(
    const std::vector<model::PasteIndex>& records, const std::string& spool,
    std::uint64_t index_len) {
  RecordsById by_id = records_by_id(records);
  std::vector<std::optional<std::string>> parent(records.size());
  ChildrenMap children;
  for (std::size_t i = 0; i < records.size(); ++i) {
    parent[i] = entry_reply_to(records[i], spool);
    if (parent[i]) children[*parent[i]].push_back(records[i].id);
  }

  std::unordered_set<std::string> visited;
  std::vector<ThreadCacheRootEntry> roots;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A parent that names no record doesn't count: its answer is listed as a root.
    if (parent[i] && by_id.contains(*parent[i])) continue;
    const std::string& id = records[i].id;
    const model::PasteIndex& rec = *by_id.at(id);
    // These values stand when an earlier walk already covered the id. Two parentless lines with
    // the same id give two entries: the first with the full count, the second with 1 and the
    // record's own timestamp.
    std::uint64_t count = 1;
    std::string last = rec.timestamp;
    if (visited.insert(id).second) {
      // Reset to zero because the walk counts the root as its first id.
      count = 0;
      last.clear();
      std::vector<std::string> stack{id};
      while (!stack.empty()) {
        std::string cur = std::move(stack.back());
        stack.pop_back();
        ++count;
        if (auto it = by_id.find(cur); it != by_id.end() && it->second->timestamp > last)
          last = it->second->timestamp;
        // An id is marked when pushed, so it is counted once even if several lines name it, and a
        // cycle ends. The order of the walk doesn't matter for a count and a maximum.
        if (auto it = children.find(cur); it != children.end())
          for (const auto& kid : it->second)
            if (visited.insert(kid).second) stack.push_back(kid);
      }
    }
    roots.push_back({rec.id, rec.title, rec.description, rec.timestamp, rec.size, count, last});
  }

  std::vector<std::string> lines;
  lines.reserve(roots.size());
  for (const auto& r : roots) lines.push_back(write_thread_cache_root(r));
  write_cache_file(spool, thread_roots_cache_path(spool), index_len, lines);

  std::vector<model::PasteIndex> out;
  out.reserve(roots.size());
  for (const auto& r : roots) out.push_back(to_index_record(r));
  return out;
}

std::optional<std::pair<std::vector<ThreadCacheRootEntry>, std::uint64_t>> read_threads_cache(
    const std::string& spool) {
  return read_cache_file(thread_roots_cache_path(spool), root_record());
}

std::optional<std::pair<std::vector<ThreadCachePostEntry>, std::uint64_t>> read_thread_posts_cache(
    const std::string& spool, std::string_view id) {
  if (!model::valid_paste_id(id)) return std::nullopt;
  return read_cache_file(thread_posts_cache_path(spool, id), post_record());
}

namespace {

// Rewrites of the roots cache run on one writer thread per spool, the
// latest list replacing any that waits; the state outlives every thread.
// The "indexLen" of the roots cache, from its first line alone.
std::optional<std::uint64_t> read_threads_cache_meta_len(const std::string& spool) {
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::open(thread_roots_cache_path(spool).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The meta line has to end within these 256 bytes. If it doesn't, the length counts as unknown,
  // and thread_root_list has the file written anew.
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view head(buf, static_cast<std::size_t>(n));
  auto lf = head.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto meta = read_line(meta_record(), line);
  if (!meta) return std::nullopt;
  return meta->index_len;
}

// The detached writers of save_roots_later, counted so that a caller can
// wait for them (never destroyed: a writer may outlive main's statics).
std::mutex& cache_writers_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// A plain int is enough, because it is read and changed just while cache_writers_mutex is held.
int& cache_writers_running() {
  static int n = 0;
  return n;
}
std::condition_variable& cache_writers_idle() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

// Hands the list to the spool's writer and returns without waiting for the disk. If length 10 is
// being written when 11 arrives, 11 waits; if 12 arrives before the writer is back, it replaces
// 11, which is never written.
void save_roots_later(const std::string& spool, std::shared_ptr<const ThreadRootList> roots,
                      std::uint64_t index_len) {
  struct Job {
    std::shared_ptr<const ThreadRootList> roots;
    std::uint64_t index_len = 0;
    // waiting means a list is there to be taken, running that a writer thread exists. Both can be
    // true at once.
    bool waiting = false, running = false;
  };
  auto& mu = cache_writers_mutex();
  static auto* jobs = new std::map<std::string, Job>;
  std::lock_guard lock(mu);
  Job& job = (*jobs)[spool];
  // The same length is already queued or being written. Once the writer has ended neither flag is
  // set, so the same length can be saved again, for instance after the file was removed.
  if ((job.running || job.waiting) && job.index_len == index_len) return;
  job.roots = std::move(roots);
  job.index_len = index_len;
  job.waiting = true;
  if (job.running) return;
  job.running = true;
  // Counted here and not in the new thread, so that wait_for_thread_cache_writes can't see zero
  // between the start of the thread and its first step.
  ++cache_writers_running();
  // spool is captured by value because the detached thread outlives this call; jobs is static and
  // needs no capture.
  std::thread([spool] {
    auto& mu = cache_writers_mutex();
    for (;;) {
      std::shared_ptr<const ThreadRootList> r;
      std::uint64_t len;
      {
        std::lock_guard lock(mu);
        Job& j = (*jobs)[spool];
        // The test and the clearing of running happen under one lock. A save therefore either sets
        // waiting in time to be seen here or finds running false and starts a new writer; none is
        // left without one.
        if (!j.waiting) {
          j.running = false;
          --cache_writers_running();
          cache_writers_idle().notify_all();
          return;
        }
        j.waiting = false;
        // The list is taken out under the lock, but the text is built and written outside it, so
        // callers are not held up by the disk.
        r = std::move(j.roots);
        len = j.index_len;
      }
      // One text, line by line: 100,000 lines held apart would cost a
      // small allocation each.
      std::string text = write_thread_cache_meta({len});
      text += '\n';
      for (std::size_t k = 0; k < r->size(); ++k) {
        text += write_thread_cache_root(r->entry(k));
        text += '\n';
      }
      // The text holds what is needed by now, so the writer gives up its share in the snapshot's
      // records before the disk write.
      r.reset();
      write_cache_text(spool, thread_roots_cache_path(spool), text);
    }
  }).detach();
}

}  // namespace

// Waits for the writers of all spools together.
void wait_for_thread_cache_writes() {
  std::unique_lock lock(cache_writers_mutex());
  cache_writers_idle().wait(lock, [] { return cache_writers_running() == 0; });
}

std::shared_ptr<const ThreadRootList> thread_root_list(const std::string& spool) {
  auto snap = shared_index(spool);
  // The length and the roots come from one snapshot, so the number stamped on the cache file
  // matches its entries even if the index grows meanwhile.
  const std::uint64_t n = snap->size();
  auto roots = thread_root_list_of(spool, snap);
  // The cache on disk follows; a fresh one is left alone.
  if (auto cache = read_threads_cache_meta_len(spool); !cache || *cache != n) save_roots_later(spool, roots, n);
  return roots;
}

std::vector<model::PasteIndex> thread_roots(const std::string& spool) {
  auto roots = thread_root_list(spool);
  std::vector<model::PasteIndex> out;
  out.reserve(roots->size());
  for (std::size_t k = 0; k < roots->size(); ++k) out.push_back(to_index_record(roots->entry(k)));
  return out;
}

// stop may be empty; otherwise it is asked before each post. When it says yes the result is an
// empty list, as for an unknown id, so callers must check the reason themselves. A stopped build
// returns before the save, so no partial thread reaches the cache.
std::vector<model::ThreadPost> build_thread_posts(const std::string& spool, const std::string& id,
                                                  const std::function<bool()>& stop) {
  auto snap = shared_index(spool);
  const std::uint64_t n = snap->size();
  // Ids that fail the paste-id check never name a cache file.
  const bool cacheable = model::valid_paste_id(id);

  if (cacheable) {
    // Any difference in length, larger or smaller, makes the file stale; a fresh one spares the
    // reply relation altogether.
    if (auto cache = read_thread_posts_cache(spool, id); cache && cache->second == n) {
      std::vector<model::ThreadPost> posts;
      posts.reserve(cache->first.size());
      for (const auto& e : cache->first) {
        if (stop && stop()) return {};
        auto p = to_thread_post(e);
        p.content_excerpt = excerpt_of(content_by_id(spool, p.id));
        posts.push_back(std::move(p));
      }
      return posts;
    }
  }

  std::vector<model::ThreadPost> posts;
  for (auto& d : thread_post_drafts(spool, snap, id)) {
    if (stop && stop()) return {};
    // The file the record names, else the one named after the id (what a
    // cached read uses), so both roads show the same excerpt.
    auto content = content_by_path(spool, d.uucp_path);
    if (!content) content = content_by_id(spool, d.post.id);
    d.post.content_excerpt = excerpt_of(content);
    // The post is moved from last, after its id and the draft's path have served to find the
    // content.
    posts.push_back(std::move(d.post));
  }

  // No paste, no file: an unknown id must not leave anything on disk.
  if (cacheable && !posts.empty()) {
    std::vector<std::string> lines;
    lines.reserve(posts.size());
    for (const auto& p : posts) lines.push_back(write_thread_cache_post(to_cache_entry(p)));
    // Stamped with n from the snapshot the drafts came from, not with a newly read length. If the
    // index has grown since, the next call finds the file stale and computes the thread again.
    write_cache_file(spool, thread_posts_cache_path(spool, id), n, lines);
  }
  return posts;
}

}  // namespace quillory::handlers
