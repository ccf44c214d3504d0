// The creation journal: how a new paste becomes durable with one flush per
// group of concurrent posts instead of one flush per file. The paste file,
// its blocks and its index line are written without flushes; one record
// holding all of their bytes is appended to a journal file in the spool, and
// one fdatasync of that file (group commit, zero-filled ahead so the flush
// writes data only) covers every record appended before it. A background
// checkpoint makes the files themselves durable (syncfs of the spool's and
// the block store's file systems) and empties the journal; start-up (and the
// first use of a journal slot a dead process left) replays the records into
// any missing or cut paste file, block file or index line. Format and
// guarantees: docs/spool.md, "Creation journal".
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::handlers::journal {

// What a record holds: the bytes of each file the paste made and its index
// line. A paste file is named by its file name in the spool, a block by its
// CID, an index line by its paste id (bytes: the line with its line feed).
enum class Kind : std::uint8_t { paste_file = 1, block = 2, index_line = 3 };
struct Item {
  Kind kind;
  std::string name;
  std::string bytes;
};
struct Record {
  std::vector<Item> items;
  // Flush the named files directly and journal nothing: for a paste too
  // large to be worth copying into a journal, whose items then carry names
  // only (an index line keeps its bytes).
  bool direct = false;
  // Append the record's index line once its flush has ended, as part of
  // commit(): the posts of one flush group then take the index lock and
  // write the index once between them.
  bool append_index = false;
};

struct State;

// Why commit() failed.
struct CommitError {
  std::string message;
  bool index_append = false;  // the flush worked; the index line could not be appended
};

// The outcome of commit(): the record is on disk (and its index line
// appended, for append_index). The caller then calls finish(); a paste that
// is not kept after all calls cancel(), and so does the destructor without
// finish(): the record is marked cancelled, so no replay brings it back.
class Commit {
 public:
  Commit() = default;
  Commit(Commit&& o) noexcept;
  Commit& operator=(Commit&& o) noexcept;
  ~Commit();
  std::expected<void, std::string> finish();
  void cancel();
  bool journaled() const { return slot_ != nullptr; }

 private:
  friend std::expected<Commit, CommitError> commit(const std::string& spool, const Record& record);
  // Marks the record cancelled; when the mark cannot be written, or
  // `checkpoint` says the removal of its files may not be durable, its file
  // is emptied by a checkpoint before this returns (a failed one tried
  // again a few times, a second apart). False when the record may still
  // count in a replay.
  bool drop(bool checkpoint);
  std::shared_ptr<State> slot_;
  std::string spool_;
  int half_ = 0;
  std::uint64_t offset_ = 0;
  bool direct_ = false;
  bool open_ = false;
};

// Appends the record to this process's journal of the spool and waits for
// the group flush that covers it. A failed write or flush is an error; so
// is an index line (append_index) that could not be appended. On every
// error the record's paste file is removed (the removal flushed) and the
// record marked cancelled; when the mark or the removal cannot be made
// durable, its journal file is checkpointed before commit() returns, so
// that no replay can bring back a paste answered as not stored.
std::expected<Commit, CommitError> commit(const std::string& spool, const Record& record);

// Held by whoever rewrites index.jsonl or removes paste files: first every
// record of this process is checkpointed (files durable, journal emptied)
// and journals left by dead processes are replayed, then new records wait
// until the pause ends. So no replay can undo a rewrite.
class Pause {
 public:
  explicit Pause(const std::string& spool);
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

 private:
  std::shared_ptr<State> slot_;
};

// What a replay did, one entry per file, for the start-up log.
struct Replay {
  std::vector<std::string> recreated;       // paste and block files written anew
  std::vector<std::string> index_restored;  // ids whose index line was appended
  std::vector<std::string> cut_lines_removed;  // ids whose cut index line went
  std::vector<std::string> refused;  // items that could not be applied, with why
  std::size_t records = 0;
  std::uint64_t ignored_bytes = 0;  // of records of the current epoch that do not read whole (cut by a crash)
};

// Replays every journal of the spool that no live process holds, makes what
// it wrote durable and empties those journals.
Replay replay_spool_journals(const std::string& spool);

// The test seam of the flush layer: told of each record appended (its
// sequence number and items) and of each flush (every record up to `upto`
// covered, and whether it worked). flushing() may fail the flush, writing()
// the write of a run of records into a journal file, marking() the write of
// a cancelled record's mark.
class Seam {
 public:
  virtual ~Seam() = default;
  virtual void appended(const std::string& spool, std::uint64_t seq, const Record& record) = 0;
  virtual std::expected<void, std::string> flushing(const std::string& spool, std::uint64_t upto) = 0;
  virtual void flushed(const std::string& spool, std::uint64_t upto, bool ok) = 0;
  virtual std::expected<void, std::string> writing(const std::string& /*spool*/) { return {}; }
  virtual std::expected<void, std::string> marking(const std::string& /*spool*/) { return {}; }
  // May fail a checkpoint (before its flush of the file systems).
  virtual std::expected<void, std::string> emptying(const std::string& /*spool*/) { return {}; }
  // True holds the background checkpoint back (records stay in the journal).
  virtual bool hold_checkpoints() const { return false; }
  // False fails the start of one of the journal's threads ("flusher",
  // "checkpoint", "zero-fill") as a start refused by the system would.
  virtual bool thread_starts(std::string_view /*what*/) { return true; }
  // Told before a replay applies each record of a journal slot (counted
  // from 0 within the slot).
  virtual void replaying(const std::string& /*spool*/, std::size_t /*record*/) {}
  // Told of each flush made outside the journal (a paste file, a block, a
  // directory, index.jsonl) once it has worked: the path flushed.
  virtual void synced(const std::string& /*path*/) {}
};
void set_seam(Seam* seam);
// Tells the seam of a flush made outside the journal (for the spool's and
// the index's own flushes).
void tell_synced(const std::string& path);

}  // namespace quillory::handlers::journal
