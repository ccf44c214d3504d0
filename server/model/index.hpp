// The spool index spool/index.jsonl: one PasteIndex per line, appended in
// order. Appends and whole rewrites all take one process-wide lock; a rewrite
// goes through a temporary file and a rename, so a crash never leaves half
// an index. Readers take no lock.
//
// shared_index() is the cached view for hot paths: a snapshot shared by all
// threads, refreshed by re-reading only the appended tail when the file grew
// and everything when it shrank, changed in place or was replaced.
// Snapshots are immutable; all functions are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/model/journal.hpp"
#include "server/model/records.hpp"

namespace quillory::handlers {

std::string index_path(std::string_view spool);

// Every record that reads, in file order. A line that does not read (bad
// JSON, missing id, a wrong type, invalid UTF-8) is skipped alone. A
// missing or unreadable file reads as empty.
std::vector<model::PasteIndex> read_index_entries(const std::string& spool);
// The same, counting the lines that are not blank and do not read (a cut
// last line among them).
std::vector<model::PasteIndex> read_index_entries(const std::string& spool, std::size_t& unreadable);

// Parses index text the same way (for callers that hold the bytes).
std::vector<model::PasteIndex> parse_index_text(std::string_view text);

// Appends the record built from the arguments (client and user_agent
// empty, author as given, timestamp now, ngrams of title and keywords,
// uucp_path spool + "/" + filename), as index_durable_file does: for a file
// already flushed, its directory entry and then the line made durable. A
// failure is logged as an error and returned.
std::expected<void, std::string> write_index_entry(const std::string& spool, const std::string& id, const std::string& title,
                       std::optional<std::string> description, std::vector<std::string> keywords,
                       const std::string& cid, const std::string& witness,
                       const std::string& filename, std::uint64_t size,
                       std::optional<std::string> ipfs_cid, std::optional<std::string> reply_to,
                       std::optional<std::string> root, std::string author = {});

// Appends one record as one whole line, under the index lock. When the file
// ends in a cut line (a crash mid-append), the record starts a line of its
// own. Failures are logged at error level and returned.
std::expected<void, std::string> append_index_record(const std::string& spool,
                                                     const model::PasteIndex& record);

// Appends text that is one whole index line, ending in a line feed, under
// the index lock and without a flush (the creation journal makes it
// durable); a cut last line gets a line feed first.
std::expected<void, std::string> append_index_text(const std::string& spool, std::string_view line);
// The same for several lines with one write and one take of the lock:
// returns how many of them (from the first) went in whole. A write cut
// short is cut back to where its first incomplete line began.
std::expected<std::size_t, std::string> append_index_texts(const std::string& spool,
                                                          std::span<const std::string_view> lines);
// append_index_texts for a writer that already holds the lock.
class IndexWriteLock;
std::expected<std::size_t, std::string> append_index_texts_held(const IndexWriteLock& held, const std::string& spool,
                                                               std::span<const std::string_view> lines);
// Appends one whole line and flushes it, under the index lock, for a paste
// whose file and directory entry are already durable. When the write or the
// flush fails the index is cut back to where it ended (the lock keeps the
// line the last one) and the error returned. A new index file gets its
// directory entry flushed too.
std::expected<void, std::string> append_index_line_durably(const std::string& spool, std::string_view line);
// For a paste file written and flushed outside the creation journal: its
// directory entry flushed, then its index line appended and flushed (when
// the index holds no record of its id yet; else the index flushed). The
// paste counts as stored only once this has worked.
std::expected<void, std::string> index_durable_file(const std::string& spool, const model::PasteIndex& record);
// Takes back a line appended by append_index_text (bytes and line feed
// exactly as given), when it is still the index's last: for a paste that is
// not kept after all. Flushed.
std::expected<void, std::string> remove_last_index_text(const std::string& spool, std::string_view line);

// Replaces the whole index with these records, under the index lock.
std::expected<void, std::string> replace_index(const std::string& spool,
                                               const std::vector<model::PasteIndex>& records);

// Reads the records, lets edit change them, and writes them back, all under
// the index lock so that no append made meanwhile is lost. An edit that
// fails leaves the file as it was.
std::expected<void, std::string> update_index(
    const std::string& spool,
    const std::function<std::expected<void, std::string>(std::vector<model::PasteIndex>&)>& edit);

// The lock every writer of index.jsonl holds (for writers outside this unit).
std::mutex& index_lock();

// The in-process lock plus an flock on spool/.index.lock, so a batch run and
// the server never interleave a rewrite with an append. Blocks until held;
// a lock file that cannot be opened leaves the in-process lock alone held
// (held_across_processes() tells which).
class IndexWriteLock {
 public:
  explicit IndexWriteLock(const std::string& spool);
  ~IndexWriteLock();
  IndexWriteLock(const IndexWriteLock&) = delete;
  IndexWriteLock& operator=(const IndexWriteLock&) = delete;
  bool held_across_processes() const { return fd_ >= 0; }

 private:
  std::unique_lock<std::mutex> mutex_;
  int fd_ = -1;
};

// What every rewrite of index.jsonl (and every removal of paste files that
// goes with one) holds: first the creation journal's pause, so that no
// replay of a record written before can undo the rewrite, then the write
// lock. Never taken while holding IndexWriteLock.
class IndexRewriteLock {
 public:
  explicit IndexRewriteLock(const std::string& spool) : pause_(spool), lock_(spool) {}
  bool held_across_processes() const { return lock_.held_across_processes(); }

 private:
  journal::Pause pause_;
  IndexWriteLock lock_;
};

// Appends whole lines (each ending in a line feed) with one write and a
// flush to stable storage, under IndexWriteLock; a cut last line gets a line
// feed first so the first new line stays whole. Creates the file (0666
// before the mask). Errors are the operating system's text.
std::expected<void, std::string> append_index_lines(const std::string& spool, std::string_view lines);
// The same for a writer that already holds the lock: one that decides what
// to append against the index as it is under the lock (batch runs).
std::expected<void, std::string> append_index_lines_held(const IndexWriteLock& held, const std::string& spool,
                                                         std::string_view lines);

// An immutable view of the parsed index. Records sit in segments, each with
// a map of its ids and IPFS CIDs, so a lookup costs one probe per segment
// (a few hundred at most), never a walk over the records.
class IndexSnapshot {
 public:
  struct Segment {
    explicit Segment(std::vector<model::PasteIndex> r);
    Segment(const Segment&) = delete;
    std::vector<model::PasteIndex> records;
    // Position in records of the first record with each id / IPFS CID.
    std::unordered_map<std::string_view, std::uint32_t> by_id, by_ipfs;
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  template <typename F>
  void for_each(F&& f) const {
    for (const auto& seg : segments_)
      for (const auto& r : seg->records) f(r);
    if (tail_) f(*tail_);
  }
  // Newest first; f returns false to stop the walk.
  template <typename F>
  void for_each_reverse(F&& f) const {
    if (tail_ && !f(*tail_)) return;
    for (auto seg = segments_.rbegin(); seg != segments_.rend(); ++seg)
      for (auto r = (*seg)->records.rbegin(); r != (*seg)->records.rend(); ++r)
        if (!f(*r)) return;
  }
  // The first record in file order with this id.
  const model::PasteIndex* find(std::string_view id) const;
  // The first record in file order whose ipfs_cid is this CID.
  const model::PasteIndex* find_ipfs(std::string_view cid) const;
  // A copy of every record, in file order.
  std::vector<model::PasteIndex> entries() const;

  // Snapshots of one lineage grow by appends only: a later one holds the
  // first stable_size() records of an earlier one unchanged, at the same
  // positions. A re-read of the whole file starts a new lineage. The last
  // line without its line feed (a cut append) is not stable.
  std::uint64_t lineage() const { return lineage_; }
  std::size_t stable_size() const { return count_ - (tail_ ? 1 : 0); }

 private:
  friend struct IndexCacheAccess;
  std::vector<std::shared_ptr<const Segment>> segments_;
  std::shared_ptr<const model::PasteIndex> tail_;  // last line without its line feed
  std::size_t count_ = 0;
  std::uint64_t lineage_ = 0;
};

std::shared_ptr<const IndexSnapshot> shared_index(const std::string& spool);

}  // namespace quillory::handlers
