#include "server/archives/sessions.hpp"

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/model/spool.hpp"

namespace quillory::archive_store {

namespace {

// A session file holds at most the retained text of one extraction
// (256 MiB) with its JSON escapes.
constexpr std::size_t kSessionFileCap = std::size_t{1} << 30;

}  // namespace

bool valid_session_id(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Session Table::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void Table::put(const std::string& id, Session s) {
  std::lock_guard lock(mu_);
  map_[id] = std::move(s);
}

std::size_t Table::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

Table& memory_cache() {
  static Table t;
  return t;
}

std::string session_dir(const std::string& spool) { return spool + "/archive_sessions"; }

std::expected<void, std::string> save_session(const std::string& spool, const std::string& id, Session record) {
  if (!valid_session_id(id)) return std::unexpected("invalid session id");
  const std::string dir = session_dir(spool);
  if (auto made = qy::fs::make_dirs(dir); !made) return std::unexpected(made.error());
  if (auto w = qy::fs::write_atomic(dir + "/" + id + ".json", archive::write_archive_result(*record, true)); !w)
    return std::unexpected(w.error());
  memory_cache().put(id, std::move(record));
  return {};
}

namespace {

Session read_session_file(const std::string& path) {
  auto text = qy::fs::read_file(path, kSessionFileCap);
  if (!text || !qy::text::is_valid_utf8(*text)) return nullptr;
  auto rec = archive::read_archive_result(*text);
  if (!rec) return nullptr;
  return std::make_shared<const archive::ArchiveResult>(std::move(*rec));
}

}  // namespace

Session load_session(const std::string& spool, std::string_view id) {
  if (!valid_session_id(id)) return nullptr;
  if (auto s = memory_cache().get(id)) return s;
  const std::string key(id);
  auto s = read_session_file(session_dir(spool) + "/" + key + ".json");
  if (s) memory_cache().put(key, s);
  return s;
}

std::map<std::string, Session> load_all_sessions(const std::string& spool) {
  std::map<std::string, Session> out;
  auto listed = qy::fs::list_dir(session_dir(spool));
  if (!listed) return out;
  for (const auto& e : *listed) {
    if (e.type != qy::fs::EntryType::file || !e.name.ends_with(".json")) continue;
    const std::string stem = e.name.substr(0, e.name.size() - 5);
    if (!valid_session_id(stem)) continue;
    if (auto s = read_session_file(session_dir(spool) + "/" + e.name)) out[stem] = std::move(s);
  }
  return out;
}

}  // namespace quillory::archive_store

namespace quillory::handlers {

archive_store::Table& archive_store_table() {
  static archive_store::Table t;
  return t;
}

archive_store::Session get_archive_session(std::string_view id) {
  if (!archive_store::valid_session_id(id)) return nullptr;
  if (auto s = archive_store_table().get(id)) return s;
  return archive_store::load_session(spool_dir(), id);
}

void load_archive_sessions() {
  auto loaded = archive_store::load_all_sessions(spool_dir());
  if (loaded.empty()) return;
  for (auto& [id, s] : loaded) archive_store_table().put(id, std::move(s));
  static const qy::log::Logger log{"quillory::handlers"};
  log.info("Loaded {} archive sessions from disk", archive_store_table().size());
}

}  // namespace quillory::handlers
