#include "server/archives/archive_routes.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/http/body.hpp"
#include "lib/http/multipart.hpp"
#include "lib/http/server.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/archives/patterns.hpp"
#include "server/core/bounds.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/spool_temp.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"

namespace quillory::archives {

namespace {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

Response answer(int status, const json& body) { return Response::json(status, qy::json::dump(body)); }
Response error(int status, std::string_view text) { return answer(status, json{{"error", text}}); }

std::string param(const Request& req, std::string_view name) { return std::string(req.param(name).value_or("")); }

}  // namespace

ExtractionGate::ExtractionGate(unsigned slots) : slots_(slots == 0 ? 1 : slots) {}

bool ExtractionGate::try_enter() {
  std::lock_guard lock(mu_);
  if (busy_ >= slots_) return false;
  ++busy_;
  return true;
}

void ExtractionGate::leave() {
  std::lock_guard lock(mu_);
  if (busy_ > 0) --busy_;
}

ExtractionGate& extraction_gate() {
  static ExtractionGate g(qy::http::usable_cpus());
  return g;
}

ExtractionGate& preview_gate() {
  static ExtractionGate g(core::bounds().preview_slots());
  return g;
}

}  // namespace quillory::archives

namespace quillory::handlers {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;
using archives::answer;
using archives::error;
using archives::logger;

namespace {

// The stored name's extension: letters and digits only (always so for the
// names extraction accepts).
std::string archive_extension(std::string_view filename) {
  auto slash = filename.rfind('/');
  std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = last.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? last : last.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return "bin";
  for (char c : ext)
    if (!std::isalnum(static_cast<unsigned char>(c))) return "bin";
  return std::string(ext);
}

struct Upload {
  std::string file;
  std::string file_name = "archive.tar.gz";
  std::string title;
  std::string description;
};

}  // namespace

Response upload_archive(Request& req, accounts::Sessions& sessions) {
  const std::string stamp = qy::text::utc_stamp_now();
  const auto agent = current_agent(req, sessions);
  if (!agent) return login_required();
  Upload up;
  enum class Slot { none, file, title, description } slot = Slot::none;
  std::string field;
  std::string file_name;
  // The file goes to an unnamed spool file as it arrives, so receiving it
  // holds a piece at a time however slowly it comes; it is read back whole
  // under one share once the body is in.
  SpoolTempFile file;
  bool file_open = false, file_seen = false, disk_failed = false;
  qy::http::MultipartCallbacks cb;
  cb.on_part = [&](const qy::http::PartHead& h) {
    field.clear();
    slot = h.name == "file" ? Slot::file : h.name == "title" ? Slot::title : h.name == "description" ? Slot::description : Slot::none;
    if (slot == Slot::file) {
      file_name = h.filename.value_or("archive.tar.gz");
      if (!file_open) file_open = file.open(spool_dir());
      if (!file_open || !file.restart()) {
        disk_failed = true;
        return false;
      }
    }
    return true;
  };
  cb.on_data = [&](std::string_view piece) {
    if (slot == Slot::file) {
      if (file.append(piece)) return true;
      disk_failed = true;
      return false;
    }
    // The short fields: the head's body limit bounds them.
    if (slot != Slot::none) field.append(piece);
    return true;
  };
  cb.on_end = [&] {
    switch (slot) {
      case Slot::file:
        file_seen = true;
        up.file_name = file_name;
        break;
      case Slot::title: up.title = std::string(qy::text::trim(qy::text::utf8_lossy(field))); break;
      case Slot::description: up.description = std::string(qy::text::trim(qy::text::utf8_lossy(field))); break;
      case Slot::none: break;
    }
    field.clear();
    return true;
  };
  if (auto parsed = qy::http::parse_multipart(req, cb, {qy::http::kRawBodyLimit, qy::http::kRawBodyLimit}); !parsed) {
    if (disk_failed) {
      logger().error("[upload_archive] cannot spool the file in {}: {}", spool_dir(), qy::text::last_os_error());
      return error(500, "failed to persist archive");
    }
    return parsed.error().response();
  }
  if (!file_seen || file.size() == 0) return error(400, "no file");
  // The file read back and what extracting it holds besides: one share,
  // taken whole after the body is in, so uploads at once wait their turn.
  auto work = core::take_paste_work(req, 2 * file.size());
  if (!work) return std::move(work.error());
  {
    auto bytes = file.read_back();
    if (!bytes) {
      logger().error("[upload_archive] cannot read the file back: {}", qy::text::last_os_error());
      return error(500, "failed to persist archive");
    }
    up.file = std::move(*bytes);
  }

  // The account's session files are counted before any work is done.
  const core::Bounds& bounds = core::bounds();
  const std::string owner = *agent;
  auto budget_used_up = [&] {
    return error(413, fmt::format("archive session budget of {} bytes used up", bounds.session_budget));
  };
  if (archive_store::budgets().used(owner) >= bounds.session_budget) return budget_used_up();

  auto& gate = archives::extraction_gate();
  if (!gate.try_enter()) {
    auto r = error(503, "too many archive extractions at once: try again shortly");
    r.set_header("Retry-After", "1");
    return r;
  }
  struct Leave {
    archives::ExtractionGate& g;
    ~Leave() { g.leave(); }
  } leave{gate};

  archive::Limits limits;
  limits.max_decoded = bounds.archive_decoded;
  limits.xz_memory = bounds.xz_memory;
  auto extracted = archive::extract(up.file, up.file_name, limits);
  if (!extracted) return error(400, extracted.error());
  archive::ArchiveResult rec = std::move(*extracted);
  const std::uint64_t bytes = up.file.size();
  const std::string title = up.title.empty() ? rec.title : up.title;
  std::string description = up.description;
  if (description.empty())
    description = !title.empty() ? fmt::format("{}: {} entries, {} bytes", title, rec.entry_count, bytes)
                                 : fmt::format("Uploaded archive {} with {} entries and {} bytes", up.file_name,
                                               rec.entry_count, bytes);
  rec.title = title;
  rec.description = description;

  // SHA-256 of the bytes followed by the stamp, without a copy of the bytes.
  const std::string session_id =
      qy::crypto::hex_encode(qy::crypto::Sha256().update(up.file).update(stamp).finish()).substr(0, 16);
  const std::string spool = spool_dir();
  // The session first: it is what a budget or a full disk refuses, and an
  // upload refused half way stores nothing.
  const std::uint64_t entry_count = rec.entries.size();
  // The same bytes in the same second make the same session: an earlier
  // upload's session is never removed by this one's failure.
  const bool had_session = std::filesystem::exists(archive_store::session_dir(spool) + "/" + session_id + ".json");
  auto saved = archive_store::save_session(spool, session_id, rec, owner, bounds.session_budget);
  if (!saved) {
    if (saved.error().kind == archive_store::SaveError::budget) return budget_used_up();
    logger().error("[upload_archive] failed to persist session {}: {}", session_id, saved.error().text);
    return error(500, "failed to persist archive session");
  }
  json left_out = json::array();
  for (const auto& l : rec.left_out) left_out.push_back(json{{"path", l.path}, {"size", l.size}, {"why", l.why}});
  rec = {};  // the texts are in the session file now
  const auto digest = qy::crypto::sha256(up.file);
  const std::string witness = qy::crypto::hex_encode(digest);
  const std::string cid = ipfs::cid_from_digest(digest);
  auto ipfs_cid = ipfs::ipfs_add_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(up.file.data()), up.file.size()));

  const std::string ext = archive_extension(up.file_name);
  const std::string slug = tagging::bounded_slug(tagging::slugify(title));
  const std::string stored = ipfs::stamp_cid_token(stamp + "_" + slug + "." + ext, cid);
  const std::string id = stored.substr(0, stored.rfind('.'));
  const std::string path = spool + "/" + stored;
  const std::string meta = fmt::format(
      "--- {} ---\nTitle: {}\nDescription: {}\nMime: application/octet-stream\nCID: {}\nWitness: {}\nIPFS: {}\n"
      "Size: {}\nEntries: {}\nSession: {}\n",
      id, header_value(title), header_value(description), cid, witness, ipfs_cid.value_or(""), bytes, entry_count,
      session_id);

  // The meta file first: start-up takes a meta file without an index line
  // for its archive as an upload killed half way and moves both aside, and
  // then drops the session the meta file names.
  auto wrote = store_spool_file(path + ".meta", meta);
  if (wrote) wrote = store_spool_file(path, up.file);
  if (!wrote) {
    logger().error("[upload_archive] failed to write archive {}: {}", path, wrote.error().message);
    if (!had_session) archive_store::remove_session(spool, session_id);
    return error(500, "failed to persist archive");
  }
  // One index line per stored archive: a repeat of the same bytes in the
  // same second adds none, unless the first left none.
  if (*wrote || shared_index(spool)->find(id) == nullptr)
    if (auto w = write_index_entry(spool, id, title, description, {"archive", ext}, cid, witness, stored, bytes,
                                   ipfs_cid, std::nullopt, session_id);
        !w)
      return error(500, "failed to persist archive");
  if (auto synced = sync_spool(spool); !synced) {
    logger().error("[upload_archive] failed to write archive {}: {}", path, synced.error());
    return error(500, "failed to persist archive");
  }
  return answer(200, json{{"cid", cid},
                          {"description", description},
                          {"entry_count", entry_count},
                          {"filename", up.file_name},
                          {"id", id},
                          {"left_out", std::move(left_out)},
                          {"paste_url", "/paste/" + id},
                          {"session_id", session_id},
                          {"title", title},
                          {"url", "/browse-archive/" + session_id}});
}

Response browse_archive(Request& req) {
  const std::string id = archives::param(req, "session_id");
  auto s = get_archive_session(id);
  if (!s) return Response::text(404, "Archive session not found or expired");
  // The page is built whole: a row of markup a member, its name escaped
  // for the text, an attribute and a script literal; the rows and the page
  // built from them are held at once.
  std::uint64_t page = 0;
  for (const auto& e : s->entries) page += 400 + 16 * e.path.size();
  auto work = core::take_paste_work(req, 2 * page);
  if (!work) return std::move(work.error());
  return Response::html(200, archives::render_session_page(*s, id, base_path()));
}

Response archive_pattern(Request& req) {
  auto text = qy::http::json_text(req);
  if (!text) return std::move(text.error());
  auto value = qy::json::parse(*text);
  if (!value) return qy::http::refusal::json_deserialize(value.error());
  if (!value->is_object()) return qy::http::refusal::json_deserialize("invalid type: expected a map");
  std::string pattern;
  for (const auto& [k, v] : value->items()) {
    if (!v.is_string()) return qy::http::refusal::json_deserialize("invalid type: expected a string");
    if (k == "pattern") pattern = v.get<std::string>();
  }
  const std::string trimmed(qy::text::trim(pattern));
  if (trimmed.empty()) return error(400, "no pattern given");
  auto s = get_archive_session(archives::param(req, "session_id"));
  if (!s) return error(404, "Session expired");
  const auto store = archive_utils::PatternStore::from_entries(s->entries);
  json matches = json::array();
  for (const auto& f : store.select(trimmed)) matches.push_back(f.path);
  return answer(200, json{{"count", matches.size()},
                          {"matches", std::move(matches)},
                          {"pattern", trimmed},
                          {"total", store.files.size()}});
}

Response archive_preview(Request& req) {
  auto s = get_archive_session(archives::param(req, "session_id"));
  if (!s) return error(404, "Session expired");
  auto idx = qy::text::parse_unsigned<std::uint64_t>(archives::param(req, "idx"));
  if (!idx || *idx >= s->entries.size()) return error(404, "Index out of range");
  const auto& e = s->entries[*idx];
  // The members after "content", in the answer's (alphabetical) order.
  std::string tail = ",\"is_text\":";
  tail += e.is_text ? "true" : "false";
  tail += ",\"path\":" + qy::json::quote(e.path) + ",\"size\":" + std::to_string(e.size) + "}";
  if (!e.has_content) return Response::json(200, "{\"content\":\"\"" + tail);

  // The text comes from the session file as the answer is written, escaped
  // piece by piece; it is never held whole. Each preview holds a slot.
  auto& gate = archives::preview_gate();
  if (!gate.try_enter()) {
    auto r = error(503, "too many archive previews at once: try again shortly");
    r.set_header("Retry-After", "1");
    return r;
  }
  auto slot = std::shared_ptr<archives::ExtractionGate>(&gate, [](archives::ExtractionGate* g) { g->leave(); });
  auto reader = archive_store::ContentReader::open(*s, *idx);
  if (!reader) return error(404, "Session expired");
  auto shared = std::make_shared<archive_store::ContentReader>(std::move(*reader));
  return Response::stream(200, "application/json", [shared, slot, tail](qy::http::Sink& sink) {
    if (!sink.write("{\"content\":\"")) return false;
    if (!shared->pieces([&](std::string_view piece) { return sink.write(piece); })) return false;
    return sink.write("\"" + tail);
  });
}

}  // namespace quillory::handlers

namespace quillory::archives {

void register_archive_routes(core::RouteSink& sink) {
  std::shared_ptr<accounts::Sessions> sessions = sink.state().sessions;
  if (!sessions) sessions = std::make_shared<accounts::Sessions>();
  sink.add(115, "POST", "/upload-archive",
           [sessions](Request& req) { return handlers::upload_archive(req, *sessions); },
           {.unidentified = handlers::login_required});  // before the body is read
  sink.add(116, "GET", "/browse-archive/{session_id}", handlers::browse_archive);
  sink.add(120, "POST", "/archive-pattern/{session_id}", handlers::archive_pattern);
  sink.add(121, "GET", "/archive-preview/{session_id}/{idx}", handlers::archive_preview);
}

}  // namespace quillory::archives
