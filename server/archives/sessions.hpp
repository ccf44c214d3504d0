// Archive sessions: extracted archives kept under their session id, in two
// process-wide tables (the upload's store and the cache of what was read
// from disk, never evicted) and one JSON file per session,
// "{spool}/archive_sessions/{id}.json". Records are immutable and shared:
// a lookup hands out a pointer, never a copy. Each table has its own lock,
// held for one lookup or insert only, never across file I/O. Safe from any
// thread.
//
// Only ids of the upload's form (16 lower-case hexadecimal digits) name a
// session: any other id is unknown without a file being touched, so an id
// decoded from "%2F" or holding NUL cannot reach a file outside the folder.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/archives/extract.hpp"

namespace quillory::archive_store {

using Session = std::shared_ptr<const archive::ArchiveResult>;

bool valid_session_id(std::string_view id);

class Table {
 public:
  Session get(std::string_view id) const;
  void put(const std::string& id, Session s);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Session, std::less<>> map_;
};

// The cache of sessions written or read by this process.
Table& memory_cache();

// "{spool}/archive_sessions".
std::string session_dir(const std::string& spool);

// Writes the session file (pretty JSON, no final line feed, replaced whole)
// and caches the record; nothing is cached when the write fails.
std::expected<void, std::string> save_session(const std::string& spool, const std::string& id, Session record);
// The cache, else the session file (then cached); none when neither holds it.
Session load_session(const std::string& spool, std::string_view id);
// Every readable session file, by file stem; touches neither table.
std::map<std::string, Session> load_all_sessions(const std::string& spool);

}  // namespace quillory::archive_store

namespace quillory::handlers {

// The upload's table of sessions.
archive_store::Table& archive_store_table();
// The upload's table, then load_session in the spool of spool_dir().
archive_store::Session get_archive_session(std::string_view id);
// Start-up: every saved session into the upload's table, with the log line
// "Loaded {n} archive sessions from disk" when there was any.
void load_archive_sessions();

}  // namespace quillory::handlers
