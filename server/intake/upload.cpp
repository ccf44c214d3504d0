#include "server/intake/upload.hpp"

#include <algorithm>
#include <expected>
#include <functional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/json/reader.hpp"
#include "lib/http/body.hpp"
#include "lib/http/refusals.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/static_files.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/spool_temp.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/archive_names.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

bool described_by_text(std::string_view name, std::string_view content_type) {
  const std::string lower = tagging::ascii_lower(name);
  return content_type.starts_with("text/") || lower.ends_with(".html") || lower.ends_with(".json");
}

std::string file_description(std::string_view name, std::string_view content_type, std::uint64_t size,
                             std::string_view bytes) {
  if (!described_by_text(name, content_type)) return fmt::format("Uploaded file: {} ({} bytes, {})", name, size, content_type);
  // A copy only when bytes need U+FFFD in place of what is not UTF-8.
  std::string lossy;
  std::string_view decoded = bytes;
  if (!qy::text::is_valid_utf8(bytes)) decoded = lossy = qy::text::utf8_lossy(bytes);
  if (auto t = tagging::extract_html_title(decoded)) return *t;
  if (auto d = tagging::auto_describe(decoded); !d.empty()) return d;
  return fmt::format("Uploaded file: {} ({} bytes)", name, size);
}

}  // namespace quillory::handlers

namespace quillory::upload_handler {

namespace {

// The bound of bound_filename: a stored name well inside the 255 bytes a
// file name may have.
constexpr std::size_t kMaxStoredName = 240;
// The bytes of an upload read at once: the spooled body is walked a window
// at a time, and a text is described from its first window.
constexpr std::uint64_t kWindow = std::uint64_t{256} << 10;
constexpr std::uint64_t kDescribeWindow = kWindow;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::upload_handler"};
  return log;
}

qy::http::Response error_json(int status, std::string_view message) {
  return qy::http::Response::json(
      status, nlohmann::json({{"error", message}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string_view> split_trimmed(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(qy::text::trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The value of a quoted parameter (name="...") among disposition pieces.
std::optional<std::string> quoted_piece(const std::vector<std::string_view>& pieces, std::string_view key) {
  std::string prefix = std::string(key) + "=\"";
  for (auto p : pieces) {
    if (p.size() >= prefix.size() + 1 && p.starts_with(prefix) && p.ends_with('"'))
      return std::string(p.substr(prefix.size(), p.size() - prefix.size() - 1));
  }
  return std::nullopt;
}

struct Gathered {
  std::string file_name;
  std::string title;
  std::string description;
  std::string content;
};

// Reads a JSON body with the pull reader: the string members "content",
// "title" and "description" of a top-level object (the last of a repeated
// name wins), everything else skipped without building values, so memory
// stays near the body's own size whatever its shape. False when the body is
// not JSON.
bool read_json_fields(std::string_view text, Gathered& g) {
  qy::json::Reader r(text);
  if (r.peek() != qy::json::Kind::object) return r.skip_value() && r.finish();
  std::optional<std::string> content, title, description;
  bool has_content = false;
  r.begin_object();
  std::string_view key;
  while (r.next_key(key)) {
    std::optional<std::string>* slot = key == "content" ? &content
                                       : key == "title"     ? &title
                                       : key == "description" ? &description
                                                              : nullptr;
    if (slot == &content) has_content = true;
    if (!r.colon()) break;
    if (slot && r.peek() == qy::json::Kind::string) {
      std::string v;
      if (!r.read_string(v)) break;
      *slot = std::move(v);
    } else {
      if (slot) slot->reset();
      if (!r.skip_value()) break;
    }
  }
  r.end_object();
  if (!r.finish()) return false;
  if (has_content) {
    // Moved, not copied: the content may be most of a large body.
    if (content) g.content = std::move(*content);
    if (title) g.title = std::move(*title);
    if (description) g.description = std::move(*description);
  }
  return true;
}

}  // namespace

namespace {

// A part's head as the intake reads it: the line end of its delimiter line
// is not part of it.
std::uint64_t head_start(std::string_view head, std::uint64_t begin) {
  return head.starts_with("\r\n") ? begin + 2 : begin;
}

}  // namespace

std::expected<std::vector<Part>, qy::http::MultipartError> multipart_parts(std::string_view body,
                                                                          std::string_view boundary) {
  std::vector<Part> parts;
  std::uint64_t head_begin = 0, head_end = 0;
  qy::http::MultipartScanner::Events ev;
  ev.on_part = [&](std::string_view head, std::uint64_t begin, std::uint64_t end) {
    head_begin = head_start(head, begin);
    head_end = end;
    return true;
  };
  ev.on_end = [&](std::uint64_t end) {
    parts.emplace_back(body.substr(head_begin, head_end - head_begin), body.substr(head_end + 4, end - head_end - 4));
    return true;
  };
  qy::http::MultipartScanner scan(boundary, std::move(ev));
  // Fed in pieces: the walk's own buffer holds one at a time.
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < body.size() && !scan.done(); at += kPiece)
    if (!scan.feed(body.substr(at, kPiece))) return std::unexpected(qy::http::multipart_fault(scan.fault()));
  if (!scan.finish(true)) return std::unexpected(qy::http::multipart_fault(scan.fault()));
  return parts;
}

std::optional<std::string> boundary_param(std::string_view content_type) {
  for (auto piece : split_trimmed(content_type, ';'))
    if (piece.size() >= 9 && piece.starts_with("boundary=")) return std::string(qy::text::trim(piece.substr(9)));
  return std::nullopt;
}

std::optional<PartField> part_field(std::string_view head_bytes) {
  std::string head = qy::text::utf8_lossy(head_bytes);
  for (auto line : tagging::split_lines(head)) {
    if (tagging::ascii_lower(line).find("content-disposition") == std::string::npos) continue;
    auto pieces = split_trimmed(line, ';');
    auto name = quoted_piece(pieces, "name");
    if (!name) return std::nullopt;
    return PartField{std::move(*name), quoted_piece(pieces, "filename")};
  }
  return std::nullopt;
}

std::string upload_extension(std::string_view filename) {
  auto dot = filename.rfind('.');
  std::string ext(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
  // The stored name must stay one whole file name in the spool: a "/" would
  // leave it, and a NUL byte would cut it short on disk.
  if (ext.find('/') != std::string::npos || ext.find('\0') != std::string::npos) return "bin";
  return ext;
}

std::string upload_content_type(std::string_view filename, std::string_view extension) {
  const std::string lower = tagging::ascii_lower(filename);
  if (lower.ends_with(".mth") || lower.ends_with(".mht") || lower.ends_with(".html")) return "text/html";
  if (extension.empty()) return "application/octet-stream";
  std::string type(qy::http::content_type_for("f." + std::string(extension)));
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  return type;
}

namespace {

// The request's Content-Type, or "" when it holds bytes a header value may not.
std::string clean_content_type(const qy::http::Request& req) {
  std::string content_type(req.header("content-type").value_or(""));
  for (char c : content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return content_type;
}

qy::http::Response read_back_failed() { return error_json(500, "write failed: cannot read the upload back"); }

qy::http::Response too_large() {
  return error_json(413, fmt::format("upload larger than the limit of {} bytes", qy::http::kRawBodyLimit));
}

bool is_multipart(std::string_view content_type) {
  return content_type.size() >= 19 && content_type.starts_with("multipart/form-data");
}

// The bytes of the stored file: in memory, or a range of the spooled body.
struct UploadBytes {
  std::string_view memory;
  int fd = -1;
  std::uint64_t begin = 0, size = 0;
  bool in_file() const { return fd >= 0; }
  std::uint64_t length() const { return in_file() ? size : memory.size(); }
};

// Hands the bytes to each(piece), a MiB at a time from a file; false when
// the file could not be read.
bool each_piece(const UploadBytes& b, const std::function<void(std::string_view)>& each) {
  if (!b.in_file()) {
    each(b.memory);
    return true;
  }
  for (std::uint64_t at = 0; at < b.size;) {
    auto piece = qy::fs::pread_at(b.fd, b.begin + at, std::min<std::uint64_t>(b.size - at, std::uint64_t{1} << 20));
    if (!piece) return false;
    each(*piece);
    at += piece->size();
  }
  return true;
}

// Names, stores, adds to the block store and indexes one file.
qy::http::Response store_upload(const UploadBytes& bytes, const std::string& file_name,
                                const Gathered& g) {
  const std::string spool = handlers::spool_dir();
  const std::string stamp = qy::text::utc_stamp_now();
  std::string ext = upload_extension(file_name);
  const std::string mime = upload_content_type(file_name, ext);
  const std::string title = g.title.empty() ? handlers::archive_name_title(file_name) : g.title;
  const std::string slug = tagging::bounded_slug(tagging::slugify(title));
  qy::crypto::Sha256 hasher;
  if (!each_piece(bytes, [&](std::string_view p) { hasher.update(p); })) {
    logger().error("[upload] cannot read the spooled body back: {}", qy::text::last_os_error());
    return read_back_failed();
  }
  auto digest = hasher.finish();
  const std::string witness = qy::crypto::hex_encode(digest);
  const std::string cid = ipfs::cid_from_digest(digest);
  std::string stored = ipfs::stamp_cid_token(stamp + "_" + slug + "." + ext, cid);
  // A long extension (a file name or title without a ".") is cut so the
  // stored name keeps to the spool's file-name bound.
  if (stored.size() > kMaxStoredName) {
    const std::size_t keep = ext.size() - std::min(ext.size(), stored.size() - kMaxStoredName);
    ext.resize(qy::text::floor_char_boundary(ext, keep));
    if (ext.empty()) ext = "bin";
    stored = ipfs::stamp_cid_token(stamp + "_" + slug + "." + ext, cid);
  }
  const std::string id = stored.substr(0, stored.rfind('.'));
  const std::string path = spool + "/" + stored;
  const std::uint64_t size = bytes.length();

  // Whatever may refuse comes before the file is stored: a refusal leaves
  // nothing in the spool.
  std::string description = g.description;
  if (description.empty()) {
    // A text is described by its title or first lines, read from its first
    // window only.
    std::string head;
    std::string_view text = bytes.memory.substr(0, kDescribeWindow);
    if (bytes.in_file() && handlers::described_by_text(file_name, mime)) {
      auto piece = qy::fs::pread_at(bytes.fd, bytes.begin, std::min<std::uint64_t>(bytes.size, kDescribeWindow));
      if (!piece) return read_back_failed();
      text = head = std::move(*piece);
    }
    if (text.size() < size) text = text.substr(0, qy::text::utf8_whole_length(text));
    description = handlers::file_description(file_name, mime, size, text);
  }

  // A name can only repeat within one second for one title and content
  // token: the same bytes are accepted, other bytes never overwrite.
  auto stored_file = bytes.in_file() ? handlers::store_spool_file(path, bytes.fd, bytes.begin, bytes.size)
                                     : handlers::store_spool_file(path, bytes.memory);
  if (!stored_file) {
    logger().error("[upload] failed to write {}: {}", path, stored_file.error().message);
    return error_json(500, "write failed: " + stored_file.error().message);
  }
  logger().info("[upload] saved file: {} ({} bytes)", path, size);
  // One index line per stored file: a repeat of the same bytes in the same
  // second adds none, unless the first left none (a crash in between).
  const bool index_it = *stored_file || handlers::shared_index(spool)->find(id) == nullptr;

  auto ipfs_cid = bytes.in_file()
                      ? ipfs::ipfs_add_file(bytes.fd, bytes.begin, bytes.size)
                      : ipfs::ipfs_add_bytes(std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(bytes.memory.data()), bytes.memory.size()));
  if (index_it)
    if (auto w = handlers::write_index_entry(spool, id, title, description, {"upload", ext}, cid, witness, stored, size,
                                             ipfs_cid, std::nullopt, std::nullopt);
        !w) {
      // A file this upload wrote and could not index goes again.
      if (*stored_file) ::unlink(path.c_str());
      return error_json(500, "write failed: " + w.error());
    }
  if (auto synced = handlers::sync_spool(spool); !synced) {
    logger().error("[upload] failed to flush {}: {}", spool, synced.error());
    return error_json(500, "write failed: " + synced.error());
  }
  logger().info("[upload] completed: id={} title='{}'", id, title);

  nlohmann::json out = {
      {"cid", cid},
      {"description", description},
      {"filename", stored},
      {"id", id},
      {"ipfs_cid", ipfs_cid ? nlohmann::json(*ipfs_cid) : nlohmann::json(nullptr)},
      {"mime", mime},
      {"size", size},
      {"title", title},
      {"url", "/paste/" + id},
      {"witness", witness},
  };
  return qy::http::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The file or content an upload names, or the refusal when it names none.
std::expected<std::pair<UploadBytes, std::string>, qy::http::Response> chosen(const Gathered& g,
                                                                             std::optional<UploadBytes> file) {
  if (file && file->length() > 0) return std::pair{*file, g.file_name};
  if (!g.content.empty()) return std::pair{UploadBytes{g.content}, g.title.empty() ? std::string("content.txt") : g.title};
  return std::unexpected(error_json(400, "no file or content"));
}

qy::http::Response store_chosen(const Gathered& g, std::optional<UploadBytes> file) {
  auto pick = chosen(g, std::move(file));
  if (!pick) return std::move(pick.error());
  return store_upload(pick->first, pick->second, g);
}

// Whether the bytes [begin, begin + size) of fd are UTF-8, read a window at
// a time; none when they could not be read.
std::optional<bool> range_is_utf8(int fd, std::uint64_t begin, std::uint64_t size) {
  std::string carry;  // a character the last window cut
  for (std::uint64_t at = 0; at < size;) {
    auto piece = qy::fs::pread_at(fd, begin + at, std::min(size - at, kWindow));
    if (!piece || piece->empty()) return std::nullopt;
    at += piece->size();
    std::string text = std::move(carry) + *piece;
    const std::size_t whole = at < size ? qy::text::utf8_whole_length(text) : text.size();
    if (!qy::text::is_valid_utf8(std::string_view(text).substr(0, whole))) return false;
    carry = text.substr(whole);
  }
  return true;
}

// Where the fields of a spooled multipart body lie (the last of a repeated
// name wins).
struct SpooledFields {
  std::optional<UploadBytes> file, content, title, description;
  std::uint64_t short_bytes() const { return (title ? title->size : 0) + (description ? description->size : 0); }
};

std::expected<SpooledFields, qy::http::Response> spooled_fields(const qy::http::Request& req,
                                                               const handlers::SpoolTempFile& body,
                                                               std::string_view boundary, Gathered& g) {
  SpooledFields out;
  std::optional<UploadBytes>* slot = nullptr;
  std::string file_name;
  std::uint64_t data_begin = 0;
  qy::http::MultipartScanner::Events ev;
  ev.on_part = [&](std::string_view head, std::uint64_t begin, std::uint64_t end) {
    auto named = part_field(head.substr(head_start(head, begin) - begin));
    slot = !named                          ? nullptr
           : named->name == "file"        ? &out.file
           : named->name == "content"     ? &out.content
           : named->name == "title"       ? &out.title
           : named->name == "description" ? &out.description
                                          : nullptr;
    if (slot == &out.file) file_name = named->filename.value_or("upload");
    data_begin = end + 4;
    return true;
  };
  ev.on_end = [&](std::uint64_t end) {
    if (slot) *slot = UploadBytes{{}, body.fd(), data_begin, end - data_begin};
    if (slot == &out.file) g.file_name = file_name;
    slot = nullptr;
    return true;
  };
  {
    // The walk holds one window of the body and one head at a time.
    auto work = core::take_paste_work(req, 2 * kWindow + qy::http::kMaxPartHead);
    if (!work) return std::unexpected(std::move(work.error()));
    qy::http::MultipartScanner scan(boundary, std::move(ev));
    for (std::uint64_t at = 0; at < body.size() && !scan.done();) {
      auto piece = body.read(at, std::min(kWindow, body.size() - at));
      if (!piece) return std::unexpected(read_back_failed());
      at += piece->size();
      if (!scan.feed(*piece)) return std::unexpected(error_json(400, qy::http::multipart_fault(scan.fault()).message));
    }
    if (!scan.finish(true)) return std::unexpected(error_json(400, qy::http::multipart_fault(scan.fault()).message));
  }
  return out;
}

// The short fields of a spooled body, read into g (as text, trimmed).
bool read_short_fields(const handlers::SpoolTempFile& body, const SpooledFields& f, Gathered& g) {
  for (auto [range, into] : {std::pair{&f.title, &g.title}, std::pair{&f.description, &g.description}}) {
    if (!*range) continue;
    auto bytes = body.read((*range)->begin, (*range)->size);
    if (!bytes) return false;
    *into = std::string(qy::text::trim(qy::text::utf8_lossy(*bytes)));
  }
  return true;
}

}  // namespace

qy::http::Response upload_streamed(qy::http::Request& req) {
  // A body the spool could never take is refused before any byte of it.
  if (auto n = req.content_length(); n && !req.chunked() && *n > qy::http::kRawBodyLimit) return too_large();
  const std::string spool = handlers::spool_dir();
  // Unnamed: whatever refuses the upload from here on leaves nothing in the spool.
  handlers::SpoolTempFile body;
  if (!body.open(spool)) {
    logger().error("[upload] cannot spool the body in {}: {}", spool, qy::text::last_os_error());
    return error_json(500, "write failed: cannot spool the upload");
  }
  {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto r = req.read_some(buf.data(), buf.size());
      if (!r) return qy::http::refusal::body_io(r.error());
      if (*r == 0) break;
      if (body.size() + *r > qy::http::kRawBodyLimit) return too_large();
      if (!body.append(std::string_view(buf.data(), *r))) {
        logger().error("[upload] cannot spool the body in {}: {}", spool, qy::text::last_os_error());
        return error_json(500, "write failed: cannot spool the upload");
      }
    }
  }
  const std::string content_type = clean_content_type(req);
  Gathered g;
  if (is_multipart(content_type)) {
    auto boundary = boundary_param(content_type);
    if (!boundary) {
      logger().error("[upload] missing boundary in multipart Content-Type: {}", content_type);
      return error_json(400, "missing boundary in multipart Content-Type");
    }
    auto fields = spooled_fields(req, body, *boundary, g);
    if (!fields) return std::move(fields.error());
    const bool has_file = fields->file && fields->file->length() > 0;
    const bool has_content = !has_file && fields->content && fields->content->size > 0;
    std::optional<bool> content_text;
    if (has_content && !(content_text = range_is_utf8(body.fd(), fields->content->begin, fields->content->size)))
      return read_back_failed();
    // One share for what is held from here on: the short fields and their
    // copies, the described window, and a content field of bytes that are
    // not UTF-8 (kept as U+FFFD, so read into memory).
    const std::uint64_t lossy_content = has_content && !*content_text ? 4 * fields->content->size : 0;
    auto work = core::take_paste_work(req, 2 * fields->short_bytes() + 2 * kDescribeWindow + lossy_content);
    if (!work) return std::move(work.error());
    if (!read_short_fields(body, *fields, g)) return read_back_failed();
    if (has_content && *content_text)
      return store_upload(*fields->content, g.title.empty() ? std::string("content.txt") : g.title, g);
    if (has_content) {
      auto bytes = body.read(fields->content->begin, fields->content->size);
      if (!bytes) return read_back_failed();
      g.content = qy::text::utf8_lossy(*bytes);
    }
    return store_chosen(g, fields->file);
  } else {
    std::optional<char> lead;
    for (std::uint64_t at = 0; !lead && at < body.size(); at += 4096) {
      auto piece = body.read(at, std::min<std::uint64_t>(4096, body.size() - at));
      if (!piece) return error_json(500, "write failed: cannot read the upload back");
      for (char c : *piece)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
          lead = c;
          break;
        }
    }
    if (lead && std::string_view("{[\"-0123456789tfn").find(*lead) != std::string_view::npos) {
      // Read where it lies: only what the reader keeps (an object's string
      // members) is memory of this request.
      auto mapped = body.map();
      if (!mapped) return read_back_failed();
      const std::string_view text = mapped->view();
      const bool valid = qy::text::is_valid_utf8(text);
      // An object's members are copied out of it; any other value is only
      // walked. Bytes that are not UTF-8 are read as U+FFFD, in a copy.
      const std::uint64_t kept = valid ? (*lead == '{' ? 2 * text.size() : 0) : 5 * text.size();
      auto work = core::take_paste_work(req, kept + 2 * kDescribeWindow);
      if (!work) return std::move(work.error());
      std::string lossy;
      if (read_json_fields(valid ? text : std::string_view(lossy = qy::text::utf8_lossy(text)), g))
        return store_chosen(g, std::nullopt);
    }
    auto work = core::take_paste_work(req, 2 * kDescribeWindow);
    if (!work) return std::move(work.error());
    std::optional<UploadBytes> file;
    if (body.size() > 0) {
      file = UploadBytes{{}, body.fd(), 0, body.size()};
      g.file_name = "upload.bin";
    }
    return store_chosen(g, file);
  }
}

}  // namespace quillory::upload_handler
