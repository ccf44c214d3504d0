// Archive sessions: extracted archives kept under their session id. They
// live on disk, one JSON file per session ("{spool}/archive_sessions/{id}
// .json", see session_file.hpp) with the owning account beside it
// ("{id}.owner"); memory keeps the outlines of recently used sessions, up to
// ARCHIVE_SESSION_CACHE bytes (64 MiB), and reads a session file again when
// asked for one it does not hold or whose file changed. Entry texts are
// always read from the file. Outlines are immutable and shared.
//
// Bounds: each account owns at most ARCHIVE_SESSION_BUDGET bytes of session
// files (1 GiB); sessions older than ARCHIVE_SESSION_MAX_AGE (7 days) are
// removed at start-up.
//
// Only ids of the upload's form (16 lower-case hexadecimal digits) name a
// session: any other id is unknown without a file being touched, so an id
// decoded from "%2F" or holding NUL cannot reach a file outside the folder.
// Safe from any thread; no lock is held across file I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/archives/extract.hpp"
#include "server/archives/session_file.hpp"

namespace quillory::archive_store {

using Session = std::shared_ptr<const Outline>;

bool valid_session_id(std::string_view id);

// Outlines of recently used sessions, least recently used dropped first
// once their footprints pass the capacity; an outline larger than the
// whole capacity is not kept.
class OutlineCache {
 public:
  explicit OutlineCache(std::uint64_t capacity) : capacity_(capacity) {}
  Session get(std::string_view id);
  void put(const std::string& id, Session s);
  void erase(std::string_view id);
  std::uint64_t bytes() const;
  std::size_t size() const;

 private:
  void trim();
  mutable std::mutex mu_;
  std::uint64_t capacity_;
  std::uint64_t bytes_ = 0;
  std::list<std::pair<std::string, Session>> order_;  // most recent first
  std::map<std::string, decltype(order_)::iterator, std::less<>> at_;
};

// The process's cache, of ARCHIVE_SESSION_CACHE bytes.
OutlineCache& outline_cache();

// Bytes of session files each account owns.
class Budgets {
 public:
  std::uint64_t used(std::string_view owner) const;
  // Adds bytes to owner's use unless that passes cap.
  bool reserve(const std::string& owner, std::uint64_t bytes, std::uint64_t cap);
  void release(const std::string& owner, std::uint64_t bytes);
  void reset(std::map<std::string, std::uint64_t> used);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> used_;
};
Budgets& budgets();

// "{spool}/archive_sessions".
std::string session_dir(const std::string& spool);

enum class SaveError { io, budget };
struct SaveFailure {
  SaveError kind = SaveError::io;
  std::string text;
};

// Writes the session file (pretty JSON, no final line feed, replaced whole)
// and, with an owner, the owner file, counting the file against the owner's
// budget of budget_cap bytes (a file that would pass it is never written:
// SaveError::budget). The outline is cached. Nothing is left on failure.
std::expected<Session, SaveFailure> save_session(const std::string& spool, const std::string& id,
                                                 const archive::ArchiveResult& record,
                                                 const std::optional<std::string>& owner = std::nullopt,
                                                 std::uint64_t budget_cap = UINT64_MAX);
// The session's files go and its bytes leave its owner's budget.
void remove_session(const std::string& spool, const std::string& id);
// The account that uploaded the session ("{id}.owner"); none for an id of
// another form or a session without a readable owner file.
std::optional<std::string> session_owner(const std::string& spool, std::string_view id);
// Entries already posted as pastes, one line "{index} {paste id}" each in
// "{id}.posted" beside the session file (replaced whole, through a
// temporary), so that an entry posted twice makes one paste. Callers
// serialise record_posted for one session.
std::optional<std::string> posted_paste(const std::string& spool, std::string_view id, std::uint64_t index);
std::expected<void, std::string> record_posted(const std::string& spool, std::string_view id, std::uint64_t index,
                                               std::string_view paste_id);
// The cached outline while its file is unchanged, else the file read again
// (then cached); none when there is no readable file.
Session load_session(const std::string& spool, std::string_view id);
// Every readable session file, by file stem; touches no table.
std::map<std::string, Session> load_all_sessions(const std::string& spool);

struct StartUp {
  std::size_t kept = 0;
  std::size_t removed = 0;   // older than max_age_seconds
  std::size_t orphaned = 0;  // their upload lies in "{spool}/.orphans/"
};
// Moves the sessions that a meta file in "{spool}/.orphans/" names (an
// upload the spool repair moved aside) to "{spool}/.orphans/archive_sessions/"
// (session, owner and posted files) unless an index line names them too;
// removes sessions whose file is older than max_age_seconds (and owner files
// and temporaries left without a session), then counts what each account
// owns into budgets(). Session files are not read.
StartUp start_up(const std::string& spool, std::uint64_t max_age_seconds);

}  // namespace quillory::archive_store

namespace quillory::handlers {

// load_session in the spool of spool_dir().
archive_store::Session get_archive_session(std::string_view id);
// Start-up: start_up with ARCHIVE_SESSION_MAX_AGE, logging "Loaded {n}
// archive sessions from disk" when any remain, "Removed {n} archive
// sessions older than {age} seconds" when any went and "Moved {n} archive
// sessions whose upload was moved to .orphans/ to .orphans/archive_sessions/"
// when any were set aside. Call it after the
// spool repair.
void load_archive_sessions();

}  // namespace quillory::handlers
