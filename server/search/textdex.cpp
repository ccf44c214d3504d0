#include "server/search/textdex.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>
#include <xapian.h>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"

namespace quillory::textdex_search {

namespace fs = std::filesystem;

namespace {

const qy::log::Logger& log() {
  static const qy::log::Logger l{"quillory::textdex_search"};
  return l;
}

// Term prefixes of the text fields.
struct Field {
  const char* name;
  const char* prefix;
};
constexpr Field kFields[] = {
    {"title", "XT"},    {"description", "XD"}, {"keywords", "XK"}, {"content", "XC"}, {"filename", "XF"},
    {"timestamp", "XS"}, {"id", "XI"},          {"cid", "XCID"},    {"ipfs_cid", "XIPFS"}, {"witness", "XW"},
    {"size", "XZ"},     {"root", "XR"},        {"type", "XY"},
};
constexpr const char* kDefaultFields[] = {"title", "description", "keywords", "content", "filename"};
constexpr const char* kNamedFields[] = {"title", "description", "keywords", "content", "filename", "id", "timestamp"};

const char* prefix_of(std::string_view name) {
  for (const auto& f : kFields)
    if (name == f.name) return f.prefix;
  return nullptr;
}

// One opened generation with a small pool of database handles: a Xapian
// handle must not be used by two threads at once.
struct Generation {
  std::string path;
  std::uint64_t number = 0;
  std::mutex mu;
  std::vector<std::unique_ptr<Xapian::Database>> free;
};

struct PasteTextdexIndex {
  std::string dir;
  std::shared_ptr<Generation> current;  // absent until opened
  std::mutex rebuild_mu;
  bool rebuilding = false;
};

std::shared_mutex& global_lock() {
  static std::shared_mutex m;
  return m;
}
PasteTextdexIndex& global() {
  static PasteTextdexIndex g;
  return g;
}
std::function<void()>& rebuild_hook() {
  static std::function<void()> h;
  return h;
}

std::string gen_name(std::uint64_t n) { return "gen-" + std::to_string(n); }

std::expected<std::uint64_t, std::string> read_current(const std::string& dir) {
  auto text = qy::fs::read_file(dir + "/CURRENT", 64);
  if (!text) return std::unexpected(text.error());
  std::string_view t = qy::text::trim_ascii(*text);
  if (!t.starts_with("gen-")) return std::unexpected(dir + "/CURRENT: not a generation name");
  std::uint64_t n = 0;
  for (char c : t.substr(4)) {
    if (c < '0' || c > '9') return std::unexpected(dir + "/CURRENT: not a generation name");
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::expected<void, std::string> write_current(const std::string& dir, std::uint64_t n) {
  auto w = qy::fs::write_atomic(dir + "/CURRENT", gen_name(n) + "\n");
  if (!w) return std::unexpected(dir + "/CURRENT: " + w.error());
  return {};
}

// Stored fields live in the document data as one JSON object.
std::string stored_data(const model::PasteIndex& r) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["description"] = r.description.value_or("");
  j["timestamp"] = r.timestamp;
  j["filename"] = r.filename;
  j["keywords"] = qy::text::join(r.keywords, " ");
  j["cid"] = r.cid;
  j["ipfs_cid"] = r.ipfs_cid.value_or("");
  j["witness"] = r.witness;
  j["size"] = std::to_string(r.size);
  j["root"] = r.root.value_or("");
  j["type"] = "paste";
  return qy::json::dump(j);
}

Xapian::Document make_document(const model::PasteIndex& r, const std::string& spool, Xapian::TermGenerator& tg) {
  Xapian::Document doc;
  tg.set_document(doc);
  auto add = [&](const char* field, const std::string& value) {
    tg.index_text(value, 1, prefix_of(field));
    tg.increase_termpos();
  };
  add("title", r.title);
  add("description", r.description.value_or(""));
  add("keywords", qy::text::join(r.keywords, " "));
  if (model::valid_paste_id(r.id)) {
    if (auto text = qy::fs::read_file(spool + "/" + r.id + ".txt"); text && qy::text::is_valid_utf8(*text))
      add("content", *text);
  }
  add("filename", r.filename);
  add("timestamp", r.timestamp);
  add("id", r.id);
  add("cid", r.cid);
  add("ipfs_cid", r.ipfs_cid.value_or(""));
  add("witness", r.witness);
  add("size", std::to_string(r.size));
  add("root", r.root.value_or(""));
  add("type", "paste");
  doc.set_data(stored_data(r));
  return doc;
}

std::shared_ptr<Generation> open_generation(const std::string& dir, std::uint64_t n) {
  auto g = std::make_shared<Generation>();
  g->path = dir + "/" + gen_name(n);
  g->number = n;
  g->free.push_back(std::make_unique<Xapian::Database>(g->path));
  return g;
}

class Handle {
 public:
  explicit Handle(std::shared_ptr<Generation> g) : g_(std::move(g)) {
    std::lock_guard lock(g_->mu);
    if (!g_->free.empty()) {
      db_ = std::move(g_->free.back());
      g_->free.pop_back();
    }
    if (!db_) db_ = std::make_unique<Xapian::Database>(g_->path);
  }
  ~Handle() {
    std::lock_guard lock(g_->mu);
    if (g_->free.size() < 16) g_->free.push_back(std::move(db_));
  }
  Xapian::Database& db() { return *db_; }

 private:
  std::shared_ptr<Generation> g_;
  std::unique_ptr<Xapian::Database> db_;
};

}  // namespace

std::string index_dir() {
  const char* v = std::getenv("TEXTDEX_INDEX_DIR");
  if (v && *v) return v;
  return std::string(kDefaultIndexDir);
}

std::expected<void, std::string> initialize_search_index() { return initialize_search_index_at(index_dir()); }

std::expected<void, std::string> initialize_search_index_at(const std::string& dir) {
  std::unique_lock lock(global_lock());
  PasteTextdexIndex& g = global();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(dir + ": " + qy::text::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + ": Not a directory (os error 20)");
  try {
    std::uint64_t n = 1;
    if (auto cur = read_current(dir)) {
      n = *cur;
    } else {
      Xapian::WritableDatabase w(dir + "/" + gen_name(n), Xapian::DB_CREATE_OR_OPEN);
      w.commit();
      w.close();
      if (auto wc = write_current(dir, n); !wc) return std::unexpected(wc.error());
    }
    g.current = open_generation(dir, n);
    g.dir = dir;
  } catch (const Xapian::Error& e) {
    return std::unexpected(e.get_description());
  }
  return {};
}

std::expected<void, std::string> reindex_spool(const std::string& spool_dir, std::size_t cap) {
  PasteTextdexIndex& g = global();
  {
    std::lock_guard flag(g.rebuild_mu);
    if (g.rebuilding) return {};
    g.rebuilding = true;
  }
  // The flag is cleared on every way out, exceptions included.
  struct ClearFlag {
    PasteTextdexIndex& g;
    ~ClearFlag() {
      std::lock_guard flag(g.rebuild_mu);
      g.rebuilding = false;
    }
  } clear{g};

  std::string dir;
  std::uint64_t next = 0;
  {
    std::shared_lock lock(global_lock());
    if (!g.current) return std::unexpected(std::string("index not initialized"));
    dir = g.dir;
    next = g.current->number + 1;
  }
  const std::string path = dir + "/" + gen_name(next);
  std::error_code ec;
  fs::remove_all(path, ec);  // a leftover of a rebuild that died half-way

  try {
    {
      Xapian::WritableDatabase w(path, Xapian::DB_CREATE_OR_OVERWRITE);
      Xapian::TermGenerator tg;
      auto index = handlers::shared_index(spool_dir);
      std::size_t n = 0;
      index->for_each([&](const model::PasteIndex& r) {
        if (n++ >= cap) return;
        try {
          w.add_document(make_document(r, spool_dir, tg));
        } catch (const Xapian::Error& e) {
          log().error("Failed to index entry {}: {}", r.id, qy::text::debug_quoted(e.get_description()));
        }
      });
      w.commit();
      w.close();
    }
    if (auto& hook = rebuild_hook()) hook();
    auto fresh = open_generation(dir, next);
    std::shared_ptr<Generation> old;
    {
      std::unique_lock lock(global_lock());
      if (auto wc = write_current(dir, next); !wc) {
        fs::remove_all(path, ec);
        return std::unexpected(wc.error());
      }
      old = std::exchange(g.current, std::move(fresh));
    }
    // No search holds the old generation once the swap had the write lock.
    const std::string old_path = old->path;
    old.reset();
    fs::remove_all(old_path, ec);
  } catch (const Xapian::Error& e) {
    fs::remove_all(path, ec);
    return std::unexpected(e.get_description());
  } catch (const std::exception& e) {
    fs::remove_all(path, ec);
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<std::vector<search_core::SearchResult>, std::string> search_entries(std::string_view q,
                                                                                  std::uint64_t limit) {
  std::shared_lock lock(global_lock());
  PasteTextdexIndex& g = global();
  if (!g.current) return std::unexpected(std::string("index not initialized"));
  if (limit == 0) return std::unexpected(std::string("limit must be at least 1"));
  try {
    Handle h(g.current);
    Xapian::QueryParser qp;
    qp.set_default_op(Xapian::Query::OP_OR);
    for (const char* f : kDefaultFields) qp.add_prefix("", prefix_of(f));
    for (const char* f : kNamedFields) qp.add_prefix(f, prefix_of(f));
    const Xapian::Query query = qp.parse_query(std::string(q), Xapian::QueryParser::FLAG_DEFAULT);
    Xapian::Enquire enquire(h.db());
    enquire.set_query(query);
    const Xapian::MSet mset = enquire.get_mset(0, static_cast<Xapian::doccount>(std::min<std::uint64_t>(limit, 1u << 30)));
    std::vector<search_core::SearchResult> out;
    std::vector<std::string> seen;
    for (auto it = mset.begin(); it != mset.end() && out.size() < limit; ++it) {
      auto stored = qy::json::parse(it.get_document().get_data());
      if (!stored || !stored->is_object()) continue;  // an unreadable stored document is passed over
      auto text = [&](const char* k) -> std::optional<std::string> {
        auto m = stored->find(k);
        if (m == stored->end() || !m->is_string()) return std::nullopt;
        return m->get<std::string>();
      };
      search_core::SearchResult r;
      r.id = text("id").value_or("");
      if (std::find(seen.begin(), seen.end(), r.id) != seen.end()) continue;
      seen.push_back(r.id);
      r.title = text("title").value_or("");
      r.description = text("description");
      r.timestamp = text("timestamp").value_or("");
      r.match_type = "content";
      r.url = "/paste/" + r.id;
      r.source = "paste";
      out.push_back(std::move(r));
    }
    return out;
  } catch (const Xapian::Error& e) {
    return std::unexpected(e.get_description());
  }
}

bool rebuild_running() {
  PasteTextdexIndex& g = global();
  std::lock_guard flag(g.rebuild_mu);
  return g.rebuilding;
}

IndexStatus index_status() {
  IndexStatus st;
  st.rebuilding = rebuild_running();
  std::shared_lock lock(global_lock());
  PasteTextdexIndex& g = global();
  if (!g.current) return st;
  st.dir = g.dir;
  try {
    Handle h(g.current);
    st.documents = h.db().get_doccount();
    st.open = true;
  } catch (const Xapian::Error&) {
    st.open = false;
  }
  return st;
}

void reset_for_tests() {
  std::unique_lock lock(global_lock());
  global().current.reset();
  global().dir.clear();
}

void set_rebuild_hook(std::function<void()> hook) { rebuild_hook() = std::move(hook); }

}  // namespace quillory::textdex_search
