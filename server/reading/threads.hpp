// Reply threads: the reply relation of an index record, thread roots with
// their sizes and latest activity, the posts of one thread in reading order
// with their depths, the two cache files under "{spool}/.thread-cache" that
// keep both from being recomputed on every request, and the HTML of the
// thread page and the threads list.
//
// The reply relation itself is kept in memory by thread_index.hpp; the
// cache files stay as described here. A cache file is fresh while its
// "indexLen" equals the number of records the index holds now; it is
// written under a temporary name and renamed, so a reader sees the old file
// or the whole new one. Paths built from ids go through the paste-id check:
// an id that fails it is computed but never cached. All functions are safe
// to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/http/response.hpp"
#include "server/model/records.hpp"

namespace quillory::handlers {

// First line of every cache file.
struct ThreadCacheMeta {
  std::uint64_t index_len = 0;  // "indexLen"
};

// One post of one thread, as the posts cache keeps it.
struct ThreadCachePostEntry {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> reply_to;  // "replyTo"
  std::string timestamp;
  std::uint64_t size = 0;
  std::uint64_t depth = 0;
};

// One thread root of the spool, as the roots cache keeps it.
struct ThreadCacheRootEntry {
  std::string id;
  std::string title;  // the root's index title, no fallback
  std::optional<std::string> description;
  std::string timestamp;  // the root's own
  std::uint64_t size = 0;
  std::uint64_t reply_count = 0;  // "replyCount": posts of the thread, root included
  std::string last_timestamp;     // "lastTimestamp": greatest timestamp in the thread
};

// Compact one-line JSON of each record (members in declared order) and
// their readers (members by name, unknown ones ignored).
std::string write_thread_cache_meta(const ThreadCacheMeta& m);
std::string write_thread_cache_post(const ThreadCachePostEntry& e);
std::string write_thread_cache_root(const ThreadCacheRootEntry& e);
std::optional<ThreadCacheMeta> read_thread_cache_meta(std::string_view line);
std::optional<ThreadCachePostEntry> read_thread_cache_post(std::string_view line);
std::optional<ThreadCacheRootEntry> read_thread_cache_root(std::string_view line);

// Conversions. A post made from a cache entry gets the url "/paste/{id}"
// and an empty excerpt; an index record made from a root entry carries the
// thread's latest activity as its timestamp.
ThreadCachePostEntry to_cache_entry(const model::ThreadPost& p);
model::ThreadPost to_thread_post(const ThreadCachePostEntry& e);
model::PasteIndex to_index_record(const ThreadCacheRootEntry& e);

// Paste id -> ids of the records that answer it, each list in file order.
using ChildrenMap = std::unordered_map<std::string, std::vector<std::string>>;
// Paste id -> its record (the last line wins). Points into the caller's records.
using RecordsById = std::unordered_map<std::string, const model::PasteIndex*>;
using DepthMap = std::unordered_map<std::string, std::uint64_t>;

// The id this record answers: its reply_to, else its root, else a
// "Reply-To" header of its paste file (uucp_path inside the spool, then
// "{spool}/{id}.txt"). A value counts when it is not blank; it is returned
// as stored.
std::optional<std::string> entry_reply_to(const model::PasteIndex& record, const std::string& spool);

// Steps 3 and 4 of entry_reply_to alone: the "Reply-To" header read from
// the record's paste file, then from "{spool}/{id}.txt".
std::optional<std::string> file_reply_to(const model::PasteIndex& record, const std::string& spool);

// The title a post shows: the index title unless it is empty or
// "untitled", then the description, else the id.
std::string thread_post_title(const model::PasteIndex& r);

RecordsById records_by_id(const std::vector<model::PasteIndex>& records);

// Thread members from id, pre-order, children in ascending byte order. Ids
// not in by_id, and ids already visited (cycles, repeats), add nothing.
// Iterative: safe for any chain length.
std::vector<std::string> collect_thread_ids(const std::string& id, const ChildrenMap& children,
                                            const RecordsById& by_id,
                                            std::unordered_set<std::string>& visited);

// Fills depths with each post's distance from id (id itself 0). Ids that
// already have a depth keep it and are not descended into.
void thread_depths(const std::string& id, const ChildrenMap& children, DepthMap& depths);

std::string thread_cache_dir(const std::string& spool);
std::string thread_roots_cache_path(const std::string& spool);
// "{spool}/.thread-cache/thread-{id}.jsonl", the id unchanged.
std::string thread_posts_cache_path(const std::string& spool, std::string_view id);

// Computes the roots of all records (file order), writes the roots cache
// with index_len, and returns one index record per root (converted as
// above), in the order of their first appearance.
std::vector<model::PasteIndex> compute_and_save_thread_roots(
    const std::vector<model::PasteIndex>& records, const std::string& spool,
    std::uint64_t index_len);

// The roots cache: its entries and "indexLen", or none when missing,
// unreadable or without a readable meta line. Broken entry lines are skipped.
std::optional<std::pair<std::vector<ThreadCacheRootEntry>, std::uint64_t>> read_threads_cache(
    const std::string& spool);
// The posts cache of one thread, read the same way.
std::optional<std::pair<std::vector<ThreadCachePostEntry>, std::uint64_t>> read_thread_posts_cache(
    const std::string& spool, std::string_view id);

// The roots the threads list shows, converted, from the kept reply
// relation; a roots cache that is missing or stale is rewritten beside the
// answer (on a writer thread of its own, so a large spool does not hold up
// the list).
std::vector<model::PasteIndex> thread_roots(const std::string& spool);
// The same roots unconverted and shared (see thread_index.hpp).
class ThreadRootList;
std::shared_ptr<const ThreadRootList> thread_root_list(const std::string& spool);
// Blocks until the cache writers that thread_root_list left running are done
// (for a caller about to remove the spool).
void wait_for_thread_cache_writes();

// The posts of the thread that starts at id, in thread order, with their
// excerpts (the first 240 characters of the scrubbed content, taken from
// the first 64 KiB of each). Served from a fresh posts cache when there is
// one; otherwise computed and cached. An id with no paste gives no posts
// and leaves no cache file; so does a build that stop (asked before each
// post) ended.
std::vector<model::ThreadPost> build_thread_posts(const std::string& spool, const std::string& id,
                                                  const std::function<bool()>& stop = {});

// The first n Unicode scalar values of text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace quillory::handlers

namespace quillory::core {
class RouteSink;
}

namespace quillory::handlers {

// The route handlers; each reads UUCP_SPOOL and BASE_PATH per request, and
// "page", "limit" and "max_bytes" with the whole-number reader (400 for
// anything but digits).
qy::http::Response threads_list(qy::http::Request& req);  // GET /threads
qy::http::Response thread_page(qy::http::Request& req);   // GET /thread/{id}
qy::http::Response api_thread(qy::http::Request& req);    // GET /api/thread/{id}
qy::http::Response thread_export(qy::http::Request& req); // GET /thread/{id}/export

// Binds the thread, threads list, thread API, export, similar-pastes and
// fronts page rows.
void register_thread_routes(core::RouteSink& sink);

}  // namespace quillory::handlers

namespace quillory::view {

// "← Prev", "Page p/n" and "Next →" pieces joined by one space.
std::string render_thread_pager(std::string_view base, std::string_view route_path,
                                std::uint64_t page, std::uint64_t total_pages);

std::string render_thread_page(std::string_view base, std::string_view id, std::uint64_t page,
                               std::uint64_t total_pages, std::uint64_t total,
                               const std::vector<model::ThreadPost>& posts);

std::string render_threads_page(std::string_view base, std::uint64_t page,
                                std::uint64_t total_pages, std::uint64_t total,
                                const std::vector<model::PasteIndex>& roots);

}  // namespace quillory::view
