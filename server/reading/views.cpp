/*
 * Answers requests for a single stored paste or spool file: its raw text, a preview, the split
 * page, a rendered image, an upload, or the order for an animation job; it also builds the HTML of
 * the split, too-large and IPFS index pages. Handlers check the id before they build a path from
 * it, then look for the file through the index, the aliases or a directory listing. Small texts
 * are scrubbed in memory and kept in a cache per thread, large ones are scrubbed while they are
 * streamed, and uploads go out from disk. Long steps ask whether the client has gone and then
 * stop.
 */
#include "server/reading/views.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/http/server.hpp"
#include "lib/http/static_files.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/settings.hpp"
#include "server/intake/tagging.hpp"
#include "server/intake/accounts.hpp"
#include "server/model/dir_listing.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/redact.hpp"
#include "server/model/regular_file.hpp"
#include "server/model/spool.hpp"
#include "server/model/stored.hpp"
#include "server/reading/index_view.hpp"
#include "server/reading/view.hpp"

namespace quillory::handlers {

namespace {

using view::html_escape;

const qy::log::Logger& anim_log() {
  static const qy::log::Logger log{"quillory::svg_anim"};
  return log;
}

// The part before the last dot: "a.tar.gz" gives "a.tar", ".x" gives the empty text, and a name
// without a dot comes back whole. The result points into the argument and must not outlive it.
std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}
// A name that ends in a dot has an empty extension, which differs from none at all: callers treat
// none as "any extension".
std::optional<std::string_view> ext_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

bool ends_with_underscore_stem(std::string_view s, std::string_view stem) {
  // The size test comes first because the last one reads the byte before the stem. For "12_abc"
  // and "abc" that is s[2], the underscore; "abc" alone does not count, as nothing stands before
  // it.
  return s.size() > stem.size() && s.ends_with(stem) && s[s.size() - stem.size() - 1] == '_';
}

// The same file as the accounts file (which may sit in the spool).
bool is_accounts_file(const std::string& path) {
  std::error_code ec;
  // Compares the files themselves, not the path texts, so another spelling of the path or a hard
  // link is recognised too. When either file cannot be examined the answer is no.
  return std::filesystem::equivalent(path, quillory::accounts::accounts_path(), ec) && !ec;
}

// Files a spool lookup may hand out: regular files only (no links out of the
// spool, no directories), no dot files, no index, alias or sidecar files.
bool servable_entry(const qy::fs::DirEntry& e) {
  if (e.type != qy::fs::EntryType::file) return false;
  if (e.name.empty() || e.name.front() == '.') return false;
  auto ext = ext_of(e.name);
  if (ext && (*ext == "cid" || *ext == "meta" || *ext == "jsonl")) return false;
  return true;
}

}  // namespace

namespace {

// The header fields into out; where the body starts (the text's size when
// there is no body line).
std::size_t read_paste_header(std::string_view text, PasteText& out) {
  // Walks the lines until the first blank one and returns the offset after it. "Title: A", "Id:
  // x", a blank line and "hi" take 9, 6 and 1 bytes with their newlines, so the body starts at 16.
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A blank line ends the header only after some other line; a blank first line is passed over,
    // and the header may still follow it.
    if (line.empty() && !first) return next;
    auto colon = line.find(':');
    // Lines split at their first colon, so a value may hold more of them. A line without a colon
    // is ignored, and a repeated name keeps its last value.
    if (colon != std::string_view::npos)
      out.header[std::string(qy::text::trim(line.substr(0, colon)))] =
          std::string(qy::text::trim(line.substr(colon + 1)));
    first = false;
    pos = next;
  }
  // Tells the callers that no blank line ended the header: they then keep the whole text as the
  // body, although fields found on the way stay in the header map.
  return std::string_view::npos;
}

}  // namespace

PasteText split_paste_header(std::string&& text) {
  PasteText out;
  const std::size_t body = read_paste_header(text, out);
  // The offset is taken before the text is moved and stays right after it. Moving and erasing in
  // place avoids a second copy of a large body; the header fields are copies of their own and do
  // not point into the text.
  out.body = std::move(text);
  if (body != std::string_view::npos) out.body.erase(0, body);
  return out;
}

PasteText split_paste_header(std::string_view text) {
  PasteText out;
  const std::size_t body = read_paste_header(text, out);
  // The caller keeps its text here, so the body is copied, and only the part that is needed.
  out.body = std::string(body == std::string_view::npos ? text : text.substr(body));
  return out;
}

// Looks for the picture rendered for a paste and returns the first match in listing order, with
// the extension in lower case and the file name as listed. A results folder that cannot be read
// counts as no picture.
std::optional<RenderInfo> find_render_info(const std::string& spool, std::string_view id) {
  auto entries = qy::fs::list_dir(spool + "/pellum-results");
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    std::string name = qy::text::utf8_lossy(e.name);
    auto ext = ext_of(name);
    if (!ext) continue;
    std::string low = tagging::ascii_lower(*ext);
    if (low != "png" && low != "gif") continue;
    std::string_view after = name;
    // Drops everything up to the first underscore as a prefix: "17_a_b.png" becomes "a_b.png" and
    // matches the id "a_b". A name without an underscore is compared whole.
    if (auto us = after.find('_'); us != std::string_view::npos) after = after.substr(us + 1);
    if (stem_of(after) == id) return RenderInfo{low, name};
  }
  return std::nullopt;
}

// Tries the candidates in a fixed order. Without an extension, a gif from the suffix lookup comes
// first, so an animated result wins over its source; then come exact stems, then the other suffix
// matches. With an extension, the first step is skipped and the name must also end in it.
std::optional<std::string> find_file_in_dir(const std::string& dir, std::string_view stem,
                                            std::optional<std::string_view> extension) {
  // The cached listing answers by stem: no walk over the directory.
  auto listing = dir_listing(dir);
  if (!listing) return std::nullopt;
  const auto& entries = listing->entries();
  auto usable = [&](std::uint32_t i) {
    const auto& e = entries[i];
    return servable_entry(e) && (!extension || e.name.ends_with(fmt::format(".{}", *extension)));
  };
  // An empty result makes the loops below go on to the next candidate, so the accounts file is
  // passed over without ending the search. The test touches the disk, so it runs only for entries
  // that are already usable.
  auto path = [&](std::uint32_t i) -> std::optional<std::string> {
    std::string p = dir + "/" + entries[i].name;
    if (is_accounts_file(p)) return std::nullopt;
    return p;
  };
  const auto suffixed = listing->with_stem_suffix(stem);
  if (!extension)
    for (auto i : suffixed)
      if (usable(i) && ext_of(entries[i].name) == std::optional<std::string_view>("gif"))
        if (auto p = path(i)) return p;
  for (auto i : listing->with_stem(stem))
    if (usable(i))
      if (auto p = path(i)) return p;
  for (auto i : suffixed)
    if (usable(i))
      if (auto p = path(i)) return p;
  return std::nullopt;
}

namespace {

// The standard extension table alone.
std::string table_media_type(std::string_view extension) {
  std::string low = tagging::ascii_lower(extension);
  if (low.empty() || low == "bin") return "application/octet-stream";
  // The table is asked with a made-up file name, as it works on names. Parameters are cut off, so
  // "text/plain; charset=utf-8" becomes "text/plain"; a type without a semicolon stays whole.
  std::string_view t = qy::http::content_type_for("f." + std::string(extension));
  return std::string(qy::text::trim_ascii(t.substr(0, t.find(';'))));
}

}  // namespace

std::string spool_media_type(std::string_view extension) {
  std::string low = tagging::ascii_lower(extension);
  // Web archives are labelled as HTML so that a browser opens them. That also makes them an active
  // type, so file_answer adds the sandbox policy to them.
  if (low == "mhtml" || low == "mht" || low == "mth") return "text/html";
  return table_media_type(extension);
}

// Types a browser may run or render as a document. The search for "xml" anywhere also covers forms
// such as "application/xhtml+xml". It expects lower-case text without leading blanks, as
// table_media_type cuts it.
bool active_media_type(std::string_view t) {
  return t.starts_with("text/html") || t.starts_with("image/svg") || t.find("xml") != std::string_view::npos ||
         t.starts_with("multipart/");
}

namespace {

// Pastes whose file is larger than this are answered from the file, a
// window at a time, never read whole.
constexpr std::uint64_t kRawInMemoryMax = 4u << 20;

// A spool file as an answer, sent from disk (uploads can be large); active
// types cannot run in the server's origin.
qy::http::Response file_answer(const std::string& path, const qy::http::Request& req, const std::string& type,
                               std::string_view not_readable) {
  qy::http::FileOptions opts;
  opts.content_type = type;
  qy::http::Response r = qy::http::serve_file(path, req, opts);
  // The file may have gone since the caller found it; the server's own 404 is then replaced by the
  // caller's wording.
  if (r.status == 404) return qy::http::Response::text(404, std::string(not_readable));
  // Without this header a browser may guess another type from the bytes, and an upload labelled as
  // plain data could be treated as HTML after all.
  r.header("X-Content-Type-Options", "nosniff");
  if (active_media_type(type)) r.header("Content-Security-Policy", "sandbox");
  return r;
}

// A large paste checked before the answer starts: its open file and the
// bytes to send (scrubbed a window at a time).
struct RawLarge {
  // Shared, because the streaming callback holds this struct after the handler has returned; the
  // descriptor stays open until the last copy is gone. The bytes sent are those from begin up to,
  // not including, end.
  std::shared_ptr<model::RegularFile> file;
  std::uint64_t begin = 0, end = 0;
};
// An upload or archive: served whole, as it was posted.
struct RawUpload {
  std::string path;
};
// A file that does not hold what its index line says (logged).
struct RawDamaged {};
// A large paste for a client that holds its part of the streamed answers.
struct RawBusy {};

// The text of a small paste, read through its kind's reader over the
// stamp-checked index view; also the file read and its stamp taken before
// reading.
struct RawRead {
  std::string text;
  std::string path;
  std::optional<FileStamp> stamp;
};

using RawFound = std::variant<std::monostate, RawRead, RawLarge, RawUpload, RawDamaged, RawBusy>;

// The first candidate file that reads as the paste: the index line's file,
// else spool/<id>.txt. A large one is checked here (stopping with a client
// that has gone), so the answer's status is known before it is sent.
RawFound raw_find(const std::string& spool, std::string_view id, const IndexView& view,
                  const std::function<bool()>& gone) {
  std::string pid = resolve_cid_alias(spool, id);
  // The alias lookup may return another id than the one asked for, and paths are built from it
  // below, so it is checked again here.
  if (!model::valid_paste_id(pid)) return {};
  std::vector<std::string> candidates;
  const model::PasteIndex* rec = view.find(pid);
  if (rec)
    if (auto path = model::path_inside_spool(spool, rec->uucp_path)) candidates.push_back(*path);
  candidates.push_back(spool + "/" + pid + ".txt");
  for (auto& path : candidates) {
    // Taken before the file is opened and read: if the file changes in between, the cached text
    // carries the older stamp and the next lookup drops it. The other order could pair old text
    // with a new stamp.
    auto stamp = stamp_at(path);
    if (!stamp) continue;
    auto file = model::RegularFile::open(path);
    if (!file) continue;
    const std::uint64_t size = file->size();
    // The first 64 KiB decide how the file is stored, so a large upload is recognised without
    // reading it through.
    auto head = qy::fs::pread_at(file->fd(), 0, std::min<std::uint64_t>(size, 64 * 1024));
    if (!head) continue;
    const StoredKind kind = stored_kind(*head, pid, rec);
    // Comes before the size test: uploads of every size are sent from disk and neither enter the
    // text cache nor take a place among the streamed answers here.
    if (kind == StoredKind::file) return RawUpload{std::move(path)};
    if (size > kRawInMemoryMax) {
      // Its place among the streamed answers comes before the whole file is
      // read through to check it.
      if (!qy::http::reserve_stream_here()) return RawBusy{};
      auto shared = std::make_shared<model::RegularFile>(std::move(*file));
      if (kind == StoredKind::text) {
        // Finding the content reads the whole file before the first write.
        if (auto range = paste_content_range(shared->fd(), size, gone)) return RawLarge{shared, range->begin, range->end};
        if (gone()) return {};
        continue;
      }
      // Other stored kinds are checked in full against the id and the index line before a status
      // is chosen, because a 200 cannot be taken back once streaming has begun.
      const StoredCheck c = check_stored_file(shared->fd(), size, pid, rec, true, gone);
      if (c.fault) {
        // A check that was cut short by the client's leaving also ends with a fault; asking first
        // keeps it from being logged as damage.
        if (gone()) return {};
        log_stored_fault(path, *c.fault);
        return RawDamaged{};
      }
      return RawLarge{shared, c.begin, c.end};
    }
    auto bytes = qy::fs::pread_at(file->fd(), 0, size);
    if (!bytes) continue;
    bool damaged = false;
    // No text without the damaged mark means that this file is not the paste, and the next
    // candidate is tried. Damage ends the search instead, so that the fallback file does not hide
    // it.
    if (auto text = stored_text_of(std::move(*bytes), pid, rec, path, &damaged))
      return RawRead{std::move(*text), std::move(path), stamp};
    if (damaged) return RawDamaged{};
  }
  return {};
}

// Sends the checked range, scrubbed a window at a time.
bool send_raw(const RawLarge& large, qy::http::Sink& sink) {
  auto gone = [&sink] { return sink.gone(); };
  redact::StreamTuning tuning;
  // The scrubber gets the same question as its stop test, so it can end between writes too, when a
  // stretch of the file yields nothing to send.
  tuning.stop = gone;
  return redact::scrub_file(
      large.file->fd(), large.begin, large.end, [&](std::string_view piece) { return sink.write(piece); }, tuning);
}

// Raw reads repeat: each thread keeps the last answers, valid while the
// spool directory (aliases, CID names), the index and the file itself keep
// their stamps.
struct RawCached {
  FileStamp dir, file;
  std::weak_ptr<const IndexView> view;  // weak: never keeps an old index alive
  std::string path;
  std::string text;  // scrubbed
};
// Small answers only, and a few MiB per thread at most.
constexpr std::size_t kRawCacheEntryMax = 256 << 10;
// Counts text bytes only, not keys or paths. With 256 KiB as the largest entry, at least 16
// answers fit before the cache is emptied.
constexpr std::size_t kRawCacheThreadMax = 4 << 20;

// The scrubbed text of a small paste, or what else the paste's file is.
RawFound raw_text(std::string_view id, const std::function<bool()>& gone) {
  std::string spool = spool_dir();
  thread_local std::unordered_map<std::string, RawCached> cache;
  thread_local std::size_t cached_bytes = 0;
  auto dir = stamp_at(spool);
  auto view = index_view(spool);
  // The zero byte keeps the two parts apart: without it, spool "a" with id "bc" and spool "ab"
  // with id "c" would share the key "abc".
  std::string key = spool + '\0' + std::string(id);
  if (auto it = cache.find(key); it != cache.end()) {
    const RawCached& c = it->second;
    // All four must hold: the directory has a stamp, it is unchanged, the index view is the same
    // object, and the file still has its stamp. An expired view locks to null and a deleted file
    // has no stamp, so either one is a miss.
    if (dir && *dir == c.dir && c.view.lock() == view && stamp_at(c.path) == std::optional<FileStamp>(c.file))
      return RawRead{c.text, c.path, c.file};
    // A stale entry leaves the map and the byte count together, before the new read. The insert
    // below therefore never replaces an entry that is still counted.
    cached_bytes -= it->second.text.size();
    cache.erase(it);
  }
  auto found = raw_find(spool, id, *view, gone);
  auto* read = std::get_if<RawRead>(&found);
  // Uploads, large texts, damage and empty results are handed on uncached; only small texts go
  // further.
  if (!read) return found;
  // Scrubbed before it is cached, so a hit returns finished text and the unscrubbed form is never
  // kept.
  read->text = redact::scrub(read->text);
  if (dir && read->stamp && read->text.size() <= kRawCacheEntryMax) {
    // A full cache is emptied as a whole instead of choosing entries to drop. With 4,100,000 bytes
    // held, a text of 100,000 would pass the limit of 4,194,304, so everything goes and the count
    // restarts at 100,000.
    if (cached_bytes + read->text.size() > kRawCacheThreadMax) {
      cache.clear();
      cached_bytes = 0;
    }
    cached_bytes += read->text.size();
    cache[key] = RawCached{*dir, *read->stamp, view, read->path, read->text};
  }
  return found;
}

}  // namespace

// Turns the outcome of the search into an answer. An id that fails the check skips the search and
// ends as the same 404 as an unknown one. A client that has gone is asked about before that 404,
// since a search that was broken off also comes back empty.
qy::http::Response raw_paste(qy::http::Request& req) {
  std::string id(req.param("id").value_or(""));
  RawFound found;
  if (model::valid_paste_id(id)) found = raw_text(id, [&req] { return req.peer_gone(); });
  if (auto* large = std::get_if<RawLarge>(&found)) {
    // Scrubbed as it is sent, on a handler thread: the answer never sits
    // in memory whole, and the I/O thread reads none of it.
    return qy::http::Response::stream(200, "text/plain",
                                      [large = std::move(*large)](qy::http::Sink& sink) { return send_raw(large, sink); });
  }
  if (auto* upload = std::get_if<RawUpload>(&found)) {
    const std::string name = upload->path.substr(upload->path.rfind('/') + 1);
    const auto ext = ext_of(name);
    // The type comes from the stored file's extension, not from the request. A missing extension,
    // or one that is not valid UTF-8, falls back to "bin" and so to plain binary data.
    return file_answer(upload->path, req, spool_media_type(ext && qy::text::is_valid_utf8(*ext) ? *ext : "bin"),
                       "Paste not found");
  }
  if (std::holds_alternative<RawBusy>(found)) return qy::http::streams_busy_response();
  if (std::holds_alternative<RawDamaged>(found))
    return qy::http::Response::text(500, "The stored file of this paste is damaged");
  if (req.peer_gone()) return core::client_gone();
  // An unknown id is a 404: a script saving the answer must not store the
  // refusal's text as the paste.
  auto* read = std::get_if<RawRead>(&found);
  qy::http::Response r(read ? 200 : 404);
  r.header("Content-Type", "text/plain");
  r.body = read ? std::move(read->text) : std::string("Paste not found");
  return r;
}

namespace {
qy::http::Response plain(int status, std::string body) {
  qy::http::Response r(status);
  r.body = std::move(body);
  return r;
}
}  // namespace

// The split page needs the title alone, so this much of the file is read whatever its size. A
// Title line beyond the first 64 KiB is not seen, and the title then comes from the index or the
// id.
constexpr std::size_t kSplitHeadBytes = 64 * 1024;

qy::http::Response split_view(qy::http::Request& req) {
  std::string spool = spool_dir();
  std::string base = core::base_path();
  std::string id(req.param("id").value_or(""));
  if (!model::valid_paste_id(id)) return plain(400, "Invalid paste id");
  std::string resolved = resolve_cid_alias(spool, id);
  // A malformed id from the request is a 400, while an alias that leads to an unusable id is a
  // 404: there the request was well formed, but nothing can be served for it.
  if (!model::valid_paste_id(resolved)) return plain(404, "Paste not found");
  auto index = index_view(spool);
  // The page shows the title alone (the splitting routes read the paste):
  // the header is all it reads.
  auto text = read_file_head(spool + "/" + resolved + ".txt", kSplitHeadBytes);
  if (!text) return plain(404, "Paste not found");
  // Scrubbed before the header is parsed, so the title placed in the page comes from scrubbed
  // text.
  PasteText parsed = split_paste_header(redact::scrub(*text));
  // Points into the index view, so the view must be held until the record has been filled.
  const model::PasteIndex* entry = index->find(resolved);
  model::PasteIndex record;
  record.id = resolved;
  // The header's title wins whenever the line is there, even with an empty value; then comes the
  // index title, and the id only when the index has no line for the paste.
  if (auto it = parsed.header.find("Title"); it != parsed.header.end()) record.title = it->second;
  else record.title = entry ? entry->title : resolved;
  record.timestamp = entry ? entry->timestamp : "";
  return qy::http::Response::html(200, view::render_split_paste(record, parsed.body, base));
}

// Shows the stored text in a bare page. Memory is claimed in two steps, an estimate from the file
// size before reading and a correction once the text is known, and either step may answer busy
// instead. A file exactly at the view limit is still shown.
qy::http::Response preview_paste(qy::http::Request& req) {
  std::string id(req.param("id").value_or(""));
  // Past the view bound the file is not read: the page names its size and
  // links the raw text, as the paste page does.
  const std::uint64_t limit = core::bounds().file_view;
  if (model::valid_paste_id(id))
    if (struct stat st {}; ::stat((spool_dir() + "/" + id + ".txt").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                           static_cast<std::uint64_t>(st.st_size) > limit)
      return qy::http::Response::html(
          200, view::render_too_large_paste("Preview: " + id, static_cast<std::uint64_t>(st.st_size),
                                            core::base_path(), id));
  // The text, then its escaped copy and the page: a share of the
  // whole-paste budget before it is read.
  constexpr std::uint64_t kPreviewWorkPerByte = 3;
  // Stays 0 when there is no regular file, so the short "Paste not found" text claims nothing up
  // front.
  std::uint64_t size = 0;
  if (model::valid_paste_id(id))
    if (struct stat st {}; ::stat((spool_dir() + "/" + id + ".txt").c_str(), &st) == 0 && S_ISREG(st.st_mode))
      size = static_cast<std::uint64_t>(st.st_size);
  // Three times the file size is asked for: a paste of 1,000,000 bytes claims 3,000,000. The claim
  // is held in this variable until the handler returns, so it covers the building of the page.
  auto work = core::take_paste_work(req, kPreviewWorkPerByte * size);
  if (!work) return std::move(work.error());
  std::string content = storage::load_content(id, limit).value_or("Paste not found");
  if (req.peer_gone()) return core::client_gone();
  // Escaping may make it six times longer (all quotes): the text and the
  // page that holds its escaped copy, sized by what the text holds.
  const std::uint64_t escaped_size = content.size() + core::html_escape_growth(content);
  // Covers the text, its escaped copy and 4096 bytes for the page around them: a text of 1,000
  // bytes that grows by 50 asks for 1000 + 1050 + 4096 = 6146.
  if (auto busy = core::grow_paste_work(req, *work, content.size() + escaped_size + 4096)) return std::move(*busy);
  std::string eid = html_escape(id);
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Preview: {0}</title>\n"
      "<style>body{{background:#000;color:#0f0;font-family:monospace;padding:20px}}"
      "pre{{background:#111;padding:20px;border:1px solid #0f0;white-space:pre-wrap;word-wrap:break-word}}</style>\n"
      "</head><body>\n<h1>Preview: {0}</h1>\n<pre>",
      eid);
  // Reserved once, so that appending does not reallocate and hold two copies of a large page for a
  // moment. The 32 spare bytes cover the closing tags, which take 21.
  page.reserve(page.size() + escaped_size + 32);
  // Escaped straight into the page a MiB at a time (escaping maps each
  // byte alone, so any cut is one), stopping when the reader has gone.
  constexpr std::size_t kEscapeStep = std::size_t{1} << 20;
  for (std::size_t at = 0; at < content.size(); at += kEscapeStep) {
    if (req.peer_gone()) return core::client_gone();
    page += html_escape(std::string_view(content).substr(at, kEscapeStep));
  }
  // Swapping with an empty string gives the memory back at once; clear() would keep the capacity
  // while the page is being finished.
  std::string().swap(content);
  page += "</pre>\n</body></html>";
  if (req.peer_gone()) return core::client_gone();
  return qy::http::Response::bytes(200, std::move(page), "text/html");
}

qy::http::Response render_result(qy::http::Request& req) {
  std::string spool = spool_dir();
  std::string name(req.param("filename").value_or(""));
  // One plain name inside the results folder, nothing else.
  if (!model::valid_paste_id(name) || !model::direct_spool_name(name))
    return qy::http::Response::text(404, "render not found");
  std::string path = spool + "/pellum-results/" + name;
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the results folder fails the regular-file
  // test and gets the same 404 as a missing name.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return qy::http::Response::text(404, "render not found");
  auto ext = ext_of(name);
  std::string type;
  // The two usual kinds are named directly and other extensions go through the table. The table is
  // used without the web archive rule of spool_media_type.
  if (ext && *ext == "png") type = "image/png";
  else if (ext && *ext == "gif") type = "image/gif";
  else type = table_media_type(ext && qy::text::is_valid_utf8(*ext) ? *ext : "bin");
  return file_answer(path, req, type, "render not found");
}

qy::http::Response spool_file(qy::http::Request& req) {
  std::string spool = spool_dir();
  std::string id(req.param("id").value_or(""));
  if (!model::valid_paste_id(id)) return qy::http::Response::text(404, "File not found");
  // The id may carry an extension: "abc.png" asks for the stem "abc" as png only, while "abc"
  // accepts any extension and prefers an animated gif.
  auto ext = ext_of(id);
  std::string_view stem = stem_of(id);
  auto found = find_file_in_dir(spool, stem, ext);
  // The results folder is searched only when the spool itself has no match, so an uploaded file
  // wins over a rendered one.
  if (!found) found = find_file_in_dir(spool + "/pellum-results", stem, ext);
  if (!found) return qy::http::Response::text(404, "File not found");
  // The found name can differ from the requested one: "abc" may lead to "17_abc.gif", and the type
  // must then be that of the gif.
  std::string found_name = std::filesystem::path(*found).filename().string();
  auto fext = ext_of(found_name);
  std::string type = spool_media_type(fext && qy::text::is_valid_utf8(*fext) ? *fext : "bin");
  return file_answer(*found, req, type, "read error");
}

// Queues one animation job for an uploaded SVG. The order matters: find the upload, make both
// folders, set the mark, then write the job file. The mark decides between requests that arrive
// together, because only one of them can create it.
qy::http::Response submit_animation(qy::http::Request& req) {
  std::string spool = spool_dir();
  std::string id(req.param("id").value_or(""));
  std::optional<std::string> match;
  if (model::valid_paste_id(id))
    if (auto entries = qy::fs::list_dir(spool))
      for (const auto& e : *entries) {
        if (!servable_entry(e)) continue;
        std::string name = qy::text::utf8_lossy(e.name);
        if (ext_of(name) != std::optional<std::string_view>("svg")) continue;
        std::string_view stem = stem_of(name);
        // Uploads may carry a prefix before the id, so "17_abc.svg" answers "abc". The first match
        // in listing order is taken, and its full stem "17_abc" names both the job and the mark.
        if (stem == id || ends_with_underscore_stem(stem, id)) {
          match = name;
          break;
        }
      }
  if (!match) return qy::http::Response::json(404, R"({"error":"SVG not found"})");
  std::string jobs = spool + "/svg2anim-jobs";
  if (auto made = qy::fs::make_dirs(jobs); !made) {
    anim_log().error("[pellum] mkdir: {}", made.error());
    return qy::http::Response::text(500, made.error());
  }
  std::string stem(stem_of(*match));
  std::string job = jobs + "/" + stem;
  std::string svg = spool + "/" + *match;
  // One job per upload, not per request: a mark beside the worker's folder
  // (the worker removes its job files) is made once, exclusively.
  const std::string sent = spool + "/" + std::string(kAnimationsSent);
  if (auto made = qy::fs::make_dirs(sent); !made) {
    anim_log().error("[pellum] mkdir: {}", made.error());
    return qy::http::Response::text(500, made.error());
  }
  const std::string mark = sent + "/" + stem;
  auto marked = qy::fs::create_exclusive(mark, svg);
  if (!marked) {
    anim_log().error("[pellum] mark job: {}", marked.error());
    return qy::http::Response::json(500, R"({"error":"failed to submit job"})");
  }
  // Another request has set the mark already, so no second job is written. This is a 200 with the
  // same id and job_file as the first answer, where a new submission gives a 202.
  if (*marked == qy::fs::CreateOutcome::already_exists) {
    nlohmann::json body = {{"id", stem},
                           {"job_file", job},
                           {"message", "The animation job of this upload was submitted before; it is submitted once."},
                           {"status", "already submitted"}};
    return qy::http::Response::json(200, body.dump());
  }
  // The job file holds nothing but the path of the SVG. The atomic write keeps a watching worker
  // from picking up half a path.
  if (auto w = qy::fs::write_atomic(job, svg, {.mode = 0644, .durable = false}); !w) {
    anim_log().error("[pellum] write job: {}", w.error());
    ::unlink(mark.c_str());  // a later request may try again
    return qy::http::Response::json(500, R"({"error":"failed to submit job"})");
  }
  anim_log().info("[pellum] Job submitted: {} (wait for svg2anim-worker)", stem);
  nlohmann::json body = {
      {"id", stem},
      {"job_file", job},
      {"message", "Animation job submitted. The svg2anim-worker service will process it shortly."},
      {"status", "submitted"}};
  return qy::http::Response::json(202, body.dump());
}

}  // namespace quillory::handlers

namespace quillory::view {

std::string render_split_paste(const model::PasteIndex& record, std::string_view body, std::string_view base) {
  (void)body;  // the splitting routes read the paste themselves
  std::string t = html_escape(record.title);
  std::string id = html_escape(record.id);
  std::string out = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Split {0} - quillory</title>\n<style>body{{font-family:monospace;max-width:900px;margin:20px auto;"
      "padding:20px;background:#0a0a0a;color:#0f0}}a{{color:#0ff;text-decoration:none;margin-right:10px}}"
      "select,button{{background:#111;color:#0f0;border:1px solid #0f0;padding:6px 10px;margin:4px;"
      "font-family:inherit}}#splitStatus{{margin:10px 0;color:#8f8}}#splitPreview{{display:none}}"
      ".chunk{{border:1px solid #0a0;margin:8px 0;padding:8px}}.chunk pre{{white-space:pre-wrap;"
      "word-wrap:break-word;max-height:300px;overflow:auto}}</style>\n</head><body>\n"
      "<div><a href=\"{1}/\">\U0001F3E0 Home</a><a href=\"{1}/browse\">\u2190 Browse</a>"
      "<a href=\"{1}/paste/{2}\">\u2190 Paste</a><a href=\"{1}/raw/{2}\">\U0001F4C4 Raw</a></div>\n"
      "<h1>\u2702\uFE0F Split paste: {0}</h1>\n<p>ID: {2} | {3}</p>\n",
      t, base, id, html_escape(record.timestamp));
  out += "<div><label>Chunk size <select id=\"chunkSize\">";
  // Values are bytes, counted in steps of 1024: 128 KB is 131072. The 1 MB entry, 1048576, is the
  // one selected at first.
  static constexpr std::pair<unsigned, std::string_view> sizes[] = {
      {131072, "128 KB"}, {262144, "256 KB"}, {524288, "512 KB"}, {1048576, "1 MB"},
      {2097152, "2 MB"},  {4194304, "4 MB"},  {8388608, "8 MB"}};
  for (const auto& [n, l] : sizes)
    out += fmt::format("<option value=\"{}\"{}>{}</option>", n, n == 1048576 ? " selected" : "", l);
  out += "</select></label> <label>Boundary <select id=\"splitMode\">"
         "<option value=\"line\">Newline</option><option value=\"word\">Word boundary</option>"
         "<option value=\"exact\" selected>Exact bytes</option></select></label></div>\n"
         "<div><button id=\"splitBtn\" onclick=\"doSplit(this)\">\u2702\uFE0F Split</button>"
         "<button id=\"zipBtn\" onclick=\"doZip(this)\">\U0001F4BE Download ZIP</button>"
         "<button id=\"uploadBtn\" onclick=\"doUpload(this)\">\U0001F4E4 Upload Chunks as Pastes</button></div>\n"
         "<div id=\"splitStatus\"></div>\n<div id=\"splitPreview\"></div>\n";
  // The id and the base go in as script literals, since HTML escaping would not be undone inside a
  // script. The script below reads both variables, so this line must come before it.
  out += fmt::format("<script>\nvar pasteId={};var basePath={};\n", js_string(record.id), js_string(base));
  // Appended as it stands and not through the formatter, so its braces are single. In the script,
  // req() builds the body that all three buttons send, and fields passed as extra replace its
  // defaults. Chunk text goes through esc() before it reaches innerHTML, while status() sets plain
  // text; each button is enabled again when its request ends, also after an error.
  out += R"js(function esc(s){return String(s).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;');}
function fmtSize(n){if(n>=1048576)return (n/1048576).toFixed(2)+' MB';if(n>=1024)return (n/1024).toFixed(1)+' KB';return n+' B';}
function req(extra){var b={paste_id:pasteId,chunk_size:parseInt(document.getElementById('chunkSize').value,10),overlap:0,unit:'byte',split_mode:document.getElementById('splitMode').value};for(var k in extra){b[k]=extra[k];}return {method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(b)};}
function status(t){document.getElementById('splitStatus').textContent=t;}
function doSplit(btn){btn.disabled=true;fetch(basePath+'/api/split-paste',req({preview_chars:500,preview_chunks:3})).then(function(r){return r.json();}).then(function(d){
 if(d.error){status('Error: '+d.error);return;}
 status('Split complete: '+[d.chunks+' chunks',fmtSize(d.total_size),fmtSize(d.chunk_size),d.word_count+' words',d.estimated_tokens+' tokens'].join(' \u00b7 '));
 var pv=document.getElementById('splitPreview');var list=d.preview_chunks||[];
 if(!list.length){pv.innerHTML='<p>No preview returned; use Download ZIP to get all chunk text files.</p>';}
 else{pv.innerHTML=list.map(function(c,i){return '<div class="chunk"><h3>Chunk '+(i+1)+' ('+c.byte_len+' bytes)</h3><pre>'+esc(c.text)+'</pre></div>';}).join('');}
 pv.style.display='block';}).catch(function(e){status('Error: '+e.message);}).finally(function(){btn.disabled=false;});}
function doZip(btn){btn.disabled=true;fetch(basePath+'/api/split-download',req({})).then(function(r){
 if(!r.ok){return r.text().then(function(t){status('Error: '+t);});}
 return r.blob().then(function(b){var a=document.createElement('a');a.href=URL.createObjectURL(b);a.download='split_chunks.zip';document.body.appendChild(a);a.click();a.remove();status('ZIP download started.');});
}).catch(function(e){status('Error: '+e.message);}).finally(function(){btn.disabled=false;});}
function doUpload(btn){btn.disabled=true;fetch(basePath+'/api/split-upload',req({title:'split_'+pasteId})).then(function(r){return r.json();}).then(function(d){
 if(d.error){status('Error: '+d.error);return;}window.location=basePath+'/paste/'+d.index_id;}).catch(function(e){status('Error: '+e.message);}).finally(function(){btn.disabled=false;});}
</script>
</body></html>
)js";
  return out;
}

std::string render_too_large_paste(std::string_view heading, std::uint64_t size, std::string_view base,
                                   std::string_view name) {
  const std::string h = html_escape(heading);
  return fmt::format("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>{0}</title>\n</head>\n"
                     "<body>\n<h1>{0}</h1>\n<p class=\"too-large\">paste too large to show ({1} bytes)</p>\n"
                     "<p><a href=\"{2}/raw/{3}\">Raw text</a></p>\n</body>\n</html>\n",
                     h, size, html_escape(base), html_escape(qy::text::percent_encode(name)));
}

std::string render_ipfs_index(const IpfsIndexReport& report, std::string_view base, std::string_view query) {
  // The base path lands in attributes: escaped there, as a literal in the script.
  const std::string hbase = html_escape(base);
  // Counts the rows whose block is held here; the page shows it against the number of matches in
  // the report.
  std::uint64_t present = 0;
  for (const auto& r : report.rows)
    if (r.present) ++present;
  std::string rows;
  for (const auto& r : report.rows) {
    if (!rows.empty()) rows += "\n";
    std::string cid14;
    {
      // Cuts the CID after 14 characters, not bytes: i moves by whole code points, so a cut cannot
      // split one. A shorter value is taken whole; the link and the button keep the full CID.
      std::size_t i = 0, n = 0;
      while (i < r.cid.size() && n < 14) {
        qy::text::next_code_point(r.cid, i);
        ++n;
      }
      cid14 = r.cid.substr(0, i);
    }
    // Each value from a row is escaped where it lands, and an empty title shows the id so that the
    // link always has text to click. The button carries the CID as data, which the page's one
    // script reads when it is clicked.
    rows += fmt::format(
        "<tr><td class=\"ts\">{}</td><td><a href=\"{}/paste/{}\">{}</a></td>"
        "<td class=\"cid\"><a href=\"{}/ipfs/{}\" title=\"open stored block\">{}\u2026</a></td><td>{}</td><td>{}</td>"
        "<td><button class=\"preview\" data-cid=\"{}\">Preview</button></td></tr>",
        html_escape(r.time), hbase, html_escape(r.id), html_escape(r.title.empty() ? r.id : r.title), hbase,
        html_escape(r.cid), html_escape(cid14), r.size,
        r.present ? fmt::format("<span class=\"ok\">\u2713 {} B</span>", r.block_size)
                  : std::string("<span class=\"miss\">\u2717 not in local repo</span>"),
        html_escape(r.cid));
  }
  if (rows.empty()) rows = "<tr><td colspan=\"6\" class=\"empty\">No pastes with an IPFS CID matched.</td></tr>";
  // The rows are inserted as finished HTML, while the source and the query are escaped here. In
  // the script, srcdoc is removed before src is set, because a frame shows srcdoc whenever both
  // are present. The empty sandbox attribute keeps a previewed block from running scripts or
  // acting in the server's origin.
  std::string out = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>IPFS index - quillory</title>\n"
      "<style>body{{background:#000;color:#0f0;font-family:monospace;padding:20px}}a{{color:#0ff}}h1,th{{color:#0ff}}"
      "td.ts{{color:#888}}.miss{{color:#f44}}table{{border-collapse:collapse;width:100%}}td,th{{padding:4px 8px;"
      "border-bottom:1px solid #222;text-align:left}}dialog{{width:90%;height:80%;background:#111;color:#0f0}}"
      "iframe{{width:100%;height:90%;background:#fff;border:0}}</style>\n</head><body>\n"
      "<div><a href=\"{0}/\">\U0001F3E0 Home</a> <a href=\"{0}/browse\">\U0001F4DA Browse</a> "
      "<a href=\"{0}/search\">\U0001F50D Search</a> <a href=\"{0}/cids\">\U0001F517 CID references</a></div>\n"
      "<h1>IPFS index</h1>\n<p>{1} of {2} matching pastes carry a fetchable block here; {2} matched, {3} rows "
      "scanned from {4}.</p>\n"
      "<form method=\"GET\" action=\"{0}/ipfs\"><input name=\"q\" value=\"{5}\" placeholder=\"filter by title, "
      "paste id or CID\" autofocus> <button type=\"submit\">Filter</button> <a href=\"{0}/ipfs\">Clear</a></form>\n"
      "<table><thead><tr><th>Paste</th><th>Title</th><th>IPFS CID</th><th>Bytes</th><th>Block</th><th></th></tr>"
      "</thead><tbody>\n{6}\n</tbody></table>\n"
      "<dialog id=\"ipfsPreview\" aria-label=\"IPFS preview\"><div><span id=\"previewCid\"></span> "
      "<button id=\"previewClose\">\u2715 Close</button></div><iframe id=\"previewFrame\" title=\"IPFS block preview\" "
      "sandbox=\"\" referrerpolicy=\"no-referrer\"></iframe></dialog>\n"
      "<script>(function(){{var base={7};var d=document.getElementById('ipfsPreview'),f=document.getElementById('previewFrame');"
      "function close(){{f.removeAttribute('src');f.removeAttribute('srcdoc');if(d.open)d.close();}}"
      "document.querySelectorAll('button.preview').forEach(function(b){{b.addEventListener('click',function(){{"
      "var cid=b.getAttribute('data-cid');document.getElementById('previewCid').textContent=cid;"
      "f.srcdoc='<p>loading\u2026</p>';d.showModal();f.removeAttribute('srcdoc');f.src=base+'/ipfs/'+encodeURIComponent(cid);}});}});"
      "document.getElementById('previewClose').addEventListener('click',close);"
      "document.addEventListener('keydown',function(e){{if(e.key==='Escape')close();}});}})();</script>\n"
      "</body></html>",
      hbase, present, report.matched, report.scanned, html_escape(report.source), html_escape(query), rows,
      js_string(base));
  return out;
}

}  // namespace quillory::view
