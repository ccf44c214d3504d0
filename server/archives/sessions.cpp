/*
 * Keeps extracted archives as files named by session id under the spool, with an in-memory cache
 * of outlines and a per-account byte count beside them. A save reserves budget while the file is
 * being written, then settles the owner file and caches the outline; a load compares the file's
 * stamp with the cached outline before trusting it. The cache and the budgets are process-wide
 * singletons, each with its own mutex, and disk work happens outside both. start_up rebuilds the
 * budgets from what is on disk, so it belongs before the first save of the process. The handlers
 * at the end bind all this to the server's spool and bounds.
 */
#include "server/archives/sessions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"

namespace quillory::archive_store {

namespace {

// This helper and the two after it join the id into the path unchecked, so each caller passes an
// id that valid_session_id has already accepted.
std::string file_of(const std::string& spool, std::string_view id) {
  return session_dir(spool) + "/" + std::string(id) + ".json";
}
std::string owner_file_of(const std::string& spool, std::string_view id) {
  return session_dir(spool) + "/" + std::string(id) + ".owner";
}

std::string posted_file_of(const std::string& spool, std::string_view id) {
  return session_dir(spool) + "/" + std::string(id) + ".posted";
}

// The content is returned exactly as stored, without trimming: a line feed at the end would become
// part of the account name and miss its budget entry. save_session therefore writes the bare name.
// An empty file or invalid UTF-8 counts as no owner.
std::optional<std::string> owner_of(const std::string& spool, std::string_view id) {
  auto text = qy::fs::read_file(owner_file_of(spool, id), 4096);
  if (!text || text->empty() || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The session a meta file names ("Session: {id}"), when it names a valid one.
std::optional<std::string> session_of_meta(std::string_view meta) {
  // The leading line feed ties the key to the start of a line, so the same word inside another
  // value does not match; a Session line at the very top of the text does not match either.
  constexpr std::string_view key = "\nSession: ";
  auto at = meta.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = meta.substr(at + key.size());
  // Without a closing line feed, find gives npos and the id runs to the end of the text. "Name:
  // a\nSession: 0123456789abcdef\nSize: 3" gives the 16 digits; a carriage return left at the end
  // would make 17 characters and be refused below.
  std::string id(rest.substr(0, rest.find('\n')));
  if (!valid_session_id(id)) return std::nullopt;
  return id;
}

// Sessions of uploads the spool repair moved to "{spool}/.orphans/": their
// archive is not served, so neither is the session, which goes beside it
// into "{spool}/.orphans/archive_sessions/" (nothing is deleted: an
// operator may index the upload again and move both back). A session an
// indexed upload also names (the same bytes in the same second) stays.
std::size_t set_aside_orphaned_sessions(const std::string& spool) {
  const std::string aside = spool + "/.orphans";
  auto listed = qy::fs::list_dir(aside);
  if (!listed) return 0;
  std::vector<std::string> named;
  for (const auto& e : *listed) {
    if (e.type != qy::fs::EntryType::file || !e.name.ends_with(".meta")) continue;
    auto meta = qy::fs::read_file(aside + "/" + e.name, 64 * 1024);
    if (!meta) continue;
    // Only sessions still in the live folder are collected, so one set aside at an earlier start
    // is not handled again.
    if (auto id = session_of_meta(*meta); id && ::access(file_of(spool, *id).c_str(), F_OK) == 0)
      named.push_back(std::move(*id));
  }
  // Stops here in the usual case, before the index is read or a folder made.
  if (named.empty()) return 0;
  std::set<std::string, std::less<>> indexed;
  for (const auto& r : handlers::read_index_entries(spool))
    if (r.root) indexed.insert(*r.root);
  const std::string sessions_aside = aside + "/archive_sessions";
  if (!qy::fs::make_dirs(sessions_aside)) return 0;
  std::size_t moved = 0;
  for (const auto& id : named) {
    if (indexed.contains(id)) continue;
    const std::string path = file_of(spool, id);
    struct stat st {};
    // Size and owner are taken before the renames, because both are looked up by paths that no
    // longer exist afterwards.
    const bool present = ::stat(path.c_str(), &st) == 0;
    const auto owner = owner_of(spool, id);
    bool all = true;
    for (const std::string& from : {path, owner_file_of(spool, id), posted_file_of(spool, id)}) {
      // The slash stays in the suffix: "/s/archive_sessions/ab.owner" gives "/ab.owner", ready to
      // append to the target folder.
      const std::string to = sessions_aside + from.substr(from.rfind('/'));
      // Never over an earlier one of the same name: that file stays.
      if (::access(from.c_str(), F_OK) != 0) continue;
      if (::access(to.c_str(), F_OK) == 0 || ::rename(from.c_str(), to.c_str()) != 0) all = false;
    }
    // A session with a file left behind is not counted as moved, and its budget stays as it is;
    // start_up recounts the budgets afterwards in any case.
    if (!all) continue;
    if (owner && present) budgets().release(*owner, static_cast<std::uint64_t>(st.st_size));
    outline_cache().erase(id);
    ++moved;
  }
  return moved;
}

}  // namespace

// Upper-case digits are refused too, so one session cannot be reached under two spellings of its
// id.
bool valid_session_id(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ---- the outline cache ------------------------------------------------------

Session OutlineCache::get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = at_.find(id);
  if (it == at_.end()) return nullptr;
  // splice relinks the node without copying it and leaves list iterators valid, so the one stored
  // in at_ still points at this entry after it moves to the front.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

// Keeps order_, at_ and bytes_ in step: each list node has one map entry, and bytes_ is the sum of
// the footprints held. An older entry under the id goes first, even when the new outline is null
// or too large to keep, so a replaced outline is not served again.
void OutlineCache::put(const std::string& id, Session s) {
  std::lock_guard lock(mu_);
  if (auto it = at_.find(id); it != at_.end()) {
    bytes_ -= it->second->second->footprint;
    order_.erase(it->second);
    at_.erase(it);
  }
  if (!s || s->footprint > capacity_) return;
  // The footprint is added before s is moved into the list, since s is null after the move.
  bytes_ += s->footprint;
  order_.emplace_front(id, std::move(s));
  at_.emplace(id, order_.begin());
  trim();
}

void OutlineCache::erase(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = at_.find(id);
  if (it == at_.end()) return;
  bytes_ -= it->second->second->footprint;
  order_.erase(it->second);
  at_.erase(it);
}

// Expects mu_ to be held by the caller; the mutex is not recursive, so locking here would deadlock
// put. With capacity 100 and 60 and 30 held, the 30 least recent, adding 50 makes 140: dropping 30
// leaves 110, dropping 60 leaves 50. The new entry at the front survives, because put refuses one
// larger than the capacity.
void OutlineCache::trim() {
  while (bytes_ > capacity_ && !order_.empty()) {
    auto& last = order_.back();
    bytes_ -= last.second->footprint;
    // The map entry goes before the list node, because last.first is the key and lives inside that
    // node.
    at_.erase(last.first);
    order_.pop_back();
  }
}

std::uint64_t OutlineCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t OutlineCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

OutlineCache& outline_cache() {
  // Built on the first call, which also fixes the capacity: a bound changed later does not resize
  // the cache.
  static OutlineCache c(core::bounds().session_cache);
  return c;
}

// ---- budgets ----------------------------------------------------------------

std::uint64_t Budgets::used(std::string_view owner) const {
  std::lock_guard lock(mu_);
  auto it = used_.find(owner);
  return it == used_.end() ? 0 : it->second;
}

// Check and addition happen under one lock, so two uploads by the same owner cannot both take the
// last free bytes.
bool Budgets::reserve(const std::string& owner, std::uint64_t bytes, std::uint64_t cap) {
  std::lock_guard lock(mu_);
  std::uint64_t& u = used_[owner];
  // Written as a subtraction so that u + bytes cannot overflow, and bytes > cap is tested first so
  // that cap - bytes cannot wrap. With cap 100 and 70 in use, 30 more passes (70 > 70 is false)
  // and 31 is refused (70 > 69).
  if (bytes > cap || u > cap - bytes) return false;
  u += bytes;
  return true;
}

void Budgets::release(const std::string& owner, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = used_.find(owner);
  if (it == used_.end()) return;
  // Stops at zero: an unsigned count that wrapped would block the owner's later reservations.
  it->second = it->second > bytes ? it->second - bytes : 0;
}

void Budgets::reset(std::map<std::string, std::uint64_t> used) {
  std::lock_guard lock(mu_);
  used_.clear();
  // Copied entry by entry because used_ has a transparent comparator, which makes it a different
  // map type from the argument.
  for (auto& [k, v] : used) used_.emplace(k, v);
}

Budgets& budgets() {
  static Budgets b;
  return b;
}

// ---- files --------------------------------------------------------------------

std::string session_dir(const std::string& spool) { return spool + "/archive_sessions"; }

// Works in a fixed order: note the old file's size and owner, write the new file while reserving
// its bytes, release the old bytes, settle the owner file, then cache. The old facts must come
// first, since the write replaces the file and the owner file is rewritten later.
std::expected<Session, SaveFailure> save_session(const std::string& spool, const std::string& id,
                                                 const archive::ArchiveResult& record,
                                                 const std::optional<std::string>& owner, std::uint64_t budget_cap) {
  auto io = [](std::string text) { return std::unexpected(SaveFailure{SaveError::io, std::move(text)}); };
  if (!valid_session_id(id)) return io("invalid session id");
  const std::string dir = session_dir(spool);
  if (auto made = qy::fs::make_dirs(dir); !made) return io(made.error());
  const std::string path = file_of(spool, id);
  // A file replaced under the same id leaves its owner's budget.
  struct stat before {};
  const bool replacing = ::stat(path.c_str(), &before) == 0;
  const auto old_owner = replacing ? owner_of(spool, id) : std::nullopt;

  std::uint64_t reserved = 0;
  // Tells a refusal by the budget from a failed write, as both come back through the same error of
  // write_session_file.
  bool over_budget = false;
  // The file it replaces leaves the same owner's use once this one is in.
  const std::uint64_t credit =
      replacing && owner && old_owner == owner ? static_cast<std::uint64_t>(before.st_size) : 0;
  auto written = write_session_file(path, record, [&](std::uint64_t bytes) {
    if (!owner) return true;
    // During the swap old and new file are both counted, so the cap is raised by the old size.
    // With cap 100, 90 in use, 30 of it the old file, a new file of 40 is checked against 130 and
    // brings use to 130; releasing 30 then leaves 100. The sum saturates because the default cap
    // is already UINT64_MAX.
    const std::uint64_t cap = budget_cap > UINT64_MAX - credit ? UINT64_MAX : budget_cap + credit;
    if (!budgets().reserve(*owner, bytes, cap)) {
      over_budget = true;
      return false;
    }
    reserved = bytes;
    return true;
  });
  if (!written) {
    if (over_budget) return std::unexpected(SaveFailure{SaveError::budget, written.error()});
    return io(written.error());
  }
  if (replacing && old_owner) budgets().release(*old_owner, static_cast<std::uint64_t>(before.st_size));
  const std::string owner_path = owner_file_of(spool, id);
  // Without an owner, the file a previous save may have left is removed, so the new session is not
  // attributed to the earlier account.
  if (owner) {
    if (auto w = qy::fs::write_atomic(owner_path, *owner); !w) {
      ::unlink(path.c_str());
      budgets().release(*owner, reserved);
      outline_cache().erase(id);
      return io(w.error());
    }
  } else {
    ::unlink(owner_path.c_str());
  }
  auto session = std::make_shared<const Outline>(std::move(*written));
  outline_cache().put(id, session);
  return session;
}

void remove_session(const std::string& spool, const std::string& id) {
  if (!valid_session_id(id)) return;
  const std::string path = file_of(spool, id);
  struct stat st {};
  const bool present = ::stat(path.c_str(), &st) == 0;
  // Must run before the unlinks: the owner is read from one of the files and the amount to give
  // back is the size of another.
  if (auto owner = owner_of(spool, id); owner && present) budgets().release(*owner, static_cast<std::uint64_t>(st.st_size));
  ::unlink(path.c_str());
  ::unlink(owner_file_of(spool, id).c_str());
  ::unlink(posted_file_of(spool, id).c_str());
  outline_cache().erase(id);
}

std::optional<std::string> session_owner(const std::string& spool, std::string_view id) {
  if (!valid_session_id(id)) return std::nullopt;
  return owner_of(spool, id);
}

namespace {

// An archive holds far fewer entries than this file could name.
constexpr std::size_t kPostedFileCap = 16 * 1024 * 1024;

}  // namespace

std::optional<std::string> posted_paste(const std::string& spool, std::string_view id, std::uint64_t index) {
  if (!valid_session_id(id)) return std::nullopt;
  auto text = qy::fs::read_file(posted_file_of(spool, id), kPostedFileCap);
  if (!text) return std::nullopt;
  // The space belongs to the key, so index 1 does not match a line for 12.
  const std::string key = std::to_string(index) + " ";
  std::optional<std::string> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // A line cut by a crash has no line feed and does not count.
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    // The scan goes on after a match, so the last line wins: in "3 aaa\n12 bbb\n3 ccc\n" index 3
    // gives "ccc". record_posted appends without removing earlier lines for the index.
    if (line.starts_with(key) && line.size() > key.size()) found = std::string(line.substr(key.size()));
  }
  return found;
}

std::expected<void, std::string> record_posted(const std::string& spool, std::string_view id, std::uint64_t index,
                                               std::string_view paste_id) {
  if (!valid_session_id(id)) return std::unexpected(std::string("not a session id"));
  const std::string path = posted_file_of(spool, id);
  std::string text = qy::fs::read_file(path, kPostedFileCap).value_or("");
  // Cuts an unfinished last line before appending, or the new record would be glued to it: "3
  // aaa\n12 b" becomes "3 aaa\n".
  if (!text.empty() && text.back() != '\n') {
    const std::size_t nl = text.rfind('\n');
    text.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  text += std::to_string(index) + " " + std::string(paste_id) + "\n";
  // Replaced through a temporary: a link planted at the name is replaced,
  // never written through.
  return qy::fs::write_atomic(path, text, {.mode = 0600});
}

// The stamp is read on each call, even on a cache hit, which is how a replaced or deleted file is
// noticed. Threads that miss together may each scan the file; the later put simply replaces the
// earlier outline.
Session load_session(const std::string& spool, std::string_view id) {
  if (!valid_session_id(id)) return nullptr;
  const std::string key(id);
  const std::string path = file_of(spool, id);
  auto stamp = qy::fs::file_stamp(path);
  if (auto s = outline_cache().get(id)) {
    // The path is compared as well because the cache is keyed by id alone, and the same id in
    // another spool is a different file.
    if (stamp && *stamp == s->stamp && s->file == path) return s;
    outline_cache().erase(id);
  }
  if (!stamp) return nullptr;
  auto scanned = scan_session_file(path);
  if (!scanned) return nullptr;
  auto s = std::make_shared<const Outline>(std::move(*scanned));
  outline_cache().put(key, s);
  return s;
}

std::map<std::string, Session> load_all_sessions(const std::string& spool) {
  std::map<std::string, Session> out;
  auto listed = qy::fs::list_dir(session_dir(spool));
  if (!listed) return out;
  for (const auto& e : *listed) {
    if (e.type != qy::fs::EntryType::file || !e.name.ends_with(".json")) continue;
    // Drops the 5 characters of ".json".
    const std::string stem = e.name.substr(0, e.name.size() - 5);
    if (!valid_session_id(stem)) continue;
    if (auto s = scan_session_file(session_dir(spool) + "/" + e.name))
      out[stem] = std::make_shared<const Outline>(std::move(*s));
  }
  return out;
}

StartUp start_up(const std::string& spool, std::uint64_t max_age_seconds) {
  StartUp out;
  const std::string dir = session_dir(spool);
  qy::fs::remove_stale_temporaries(dir, 0);
  // Runs before the folder is listed, so sessions set aside are neither kept nor counted below.
  out.orphaned = set_aside_orphaned_sessions(spool);
  auto listed = qy::fs::list_dir(dir);
  if (!listed) {
    budgets().reset({});
    return out;
  }
  const std::time_t now = std::time(nullptr);
  std::map<std::string, std::uint64_t> used;
  for (const auto& e : *listed) {
    if (e.type != qy::fs::EntryType::file) continue;
    const bool json = e.name.ends_with(".json"), owner = e.name.ends_with(".owner"),
               posted = e.name.ends_with(".posted");
    if (!json && !owner && !posted) continue;
    // The suffix lengths: 5 for ".json", 7 for ".posted", 6 for ".owner".
    const std::string stem = e.name.substr(0, e.name.size() - (json ? 5 : posted ? 7 : 6));
    if (!valid_session_id(stem)) continue;
    const std::string path = dir + "/" + e.name;
    if (owner || posted) {
      // An owner or posted file without its session goes.
      struct stat st {};
      if (::stat(file_of(spool, stem).c_str(), &st) != 0) ::unlink(path.c_str());
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // The first test guards the cast: a file dated in the future would give a negative age and
    // turn into a huge unsigned one. With a limit of 604800 seconds, an age of 604800 stays and
    // 604801 goes.
    if (st.st_mtime < now && static_cast<std::uint64_t>(now - st.st_mtime) > max_age_seconds) {
      ::unlink(path.c_str());
      ::unlink(owner_file_of(spool, stem).c_str());
      ::unlink(posted_file_of(spool, stem).c_str());
      ++out.removed;
      continue;
    }
    ++out.kept;
    // A session without a readable owner is kept but charged to nobody.
    if (auto who = owner_of(spool, stem)) used[*who] += static_cast<std::uint64_t>(st.st_size);
  }
  // Replaces the whole table at once, including whatever was counted before this call.
  budgets().reset(std::move(used));
  return out;
}

}  // namespace quillory::archive_store

namespace quillory::handlers {

archive_store::Session get_archive_session(std::string_view id) {
  if (!archive_store::valid_session_id(id)) return nullptr;
  return archive_store::load_session(spool_dir(), id);
}

void load_archive_sessions() {
  const auto& b = core::bounds();
  const auto r = archive_store::start_up(spool_dir(), b.session_max_age_seconds);
  static const qy::log::Logger log{"quillory::handlers"};
  if (r.orphaned > 0)
    log.warn("Moved {} archive sessions whose upload was moved to .orphans/ to .orphans/archive_sessions/",
             r.orphaned);
  if (r.removed > 0) log.info("Removed {} archive sessions older than {} seconds", r.removed, b.session_max_age_seconds);
  if (r.kept > 0) log.info("Loaded {} archive sessions from disk", r.kept);
}

}  // namespace quillory::handlers
