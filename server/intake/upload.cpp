#include "server/intake/upload.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/json/reader.hpp"
#include "lib/http/static_files.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/archive_names.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

std::string file_description(std::string_view name, std::string_view content_type, std::uint64_t size,
                             std::string_view bytes) {
  const std::string lower = tagging::ascii_lower(name);
  bool text = content_type.starts_with("text/") || lower.ends_with(".html") || lower.ends_with(".json");
  if (!text) return fmt::format("Uploaded file: {} ({} bytes, {})", name, size, content_type);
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
  std::optional<std::string_view> file;  // view into the body
  std::string file_name;
  std::string title;
  std::string description;
  std::string content;
};

std::optional<qy::http::Response> gather_multipart(std::string_view content_type, std::string_view body,
                                                   Gathered& g) {
  auto boundary = boundary_param(content_type);
  if (!boundary) {
    logger().error("[upload] missing boundary in multipart Content-Type: {}", content_type);
    return error_json(400, "missing boundary in multipart Content-Type");
  }
  for (const auto& [head_bytes, data] : multipart_parts(body, *boundary)) {
    auto field = part_field(head_bytes);
    if (!field) continue;
    if (field->name == "file") {
      g.file = data;
      g.file_name = field->filename.value_or("upload");
    } else if (field->name == "title") {
      g.title = std::string(qy::text::trim(qy::text::utf8_lossy(data)));
    } else if (field->name == "description") {
      g.description = std::string(qy::text::trim(qy::text::utf8_lossy(data)));
    } else if (field->name == "content") {
      g.content = qy::text::utf8_lossy(data);
    }
  }
  return std::nullopt;
}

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

void gather_json_or_raw(std::string_view body, Gathered& g) {
  // Bytes that are not UTF-8 read as U+FFFD, as they always have; a body
  // that could not be JSON at all is never copied.
  std::size_t lead = 0;
  while (lead < body.size() && (body[lead] == ' ' || body[lead] == '\t' || body[lead] == '\n' || body[lead] == '\r'))
    ++lead;
  bool could_be_json = lead < body.size() && std::string_view("{[\"-0123456789tfn").find(body[lead]) != std::string_view::npos;
  if (could_be_json) {
    std::string lossy;
    std::string_view text = body;
    if (!qy::text::is_valid_utf8(body)) text = lossy = qy::text::utf8_lossy(body);
    if (read_json_fields(text, g)) return;
  }
  if (!body.empty()) {
    g.file = body;
    g.file_name = "upload.bin";
  }
}

}  // namespace

std::vector<Part> multipart_parts(std::string_view body, std::string_view boundary) {
  const std::string opening = "--" + std::string(boundary);
  const std::string separator = "\r\n--" + std::string(boundary);
  std::vector<std::string_view> segments;
  std::size_t seg_start = std::string_view::npos;
  std::size_t search = 0;
  if (body.starts_with(opening)) {
    seg_start = opening.size();
    search = seg_start;
  }
  for (;;) {
    auto at = body.find(separator, search);
    if (at == std::string_view::npos) break;
    if (seg_start != std::string_view::npos) segments.push_back(body.substr(seg_start, at - seg_start));
    seg_start = at + separator.size();
    search = seg_start;
  }
  if (seg_start != std::string_view::npos) segments.push_back(body.substr(seg_start));

  std::vector<Part> parts;
  for (auto seg : segments) {
    if (seg.starts_with("--")) break;
    if (seg.starts_with("\r\n")) seg.remove_prefix(2);
    auto blank = seg.find("\r\n\r\n");
    if (blank == std::string_view::npos) continue;
    parts.emplace_back(seg.substr(0, blank), seg.substr(blank + 4));
  }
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

qy::http::Response upload_file(const qy::http::Request& req, std::string_view body) {
  const std::string spool = handlers::spool_dir();
  const std::string stamp = qy::text::utc_stamp_now();
  std::string content_type(req.header("content-type").value_or(""));
  for (char c : content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      content_type.clear();
      break;
    }

  Gathered g;
  if (content_type.size() >= 19 && content_type.starts_with("multipart/form-data")) {
    if (auto refused = gather_multipart(content_type, body, g)) return std::move(*refused);
  } else {
    gather_json_or_raw(body, g);
  }

  std::string_view bytes;
  std::string file_name;
  if (g.file && !g.file->empty()) {
    bytes = *g.file;
    file_name = g.file_name;
  } else if (!g.content.empty()) {
    bytes = g.content;
    file_name = g.title.empty() ? "content.txt" : g.title;
  } else {
    return error_json(400, "no file or content");
  }

  std::string ext = upload_extension(file_name);
  const std::string mime = upload_content_type(file_name, ext);
  const std::string title = g.title.empty() ? handlers::archive_name_title(file_name) : g.title;
  const std::string slug = tagging::bounded_slug(tagging::slugify(title));
  auto digest = qy::crypto::sha256(bytes);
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

  // A name can only repeat within one second for one title and content
  // token: the same bytes are accepted, other bytes never overwrite.
  auto stored_file = handlers::store_spool_file(path, bytes);
  if (!stored_file) {
    logger().error("[upload] failed to write {}: {}", path, stored_file.error().message);
    return error_json(500, "write failed: " + stored_file.error().message);
  }
  logger().info("[upload] saved file: {} ({} bytes)", path, bytes.size());
  // One index line per stored file: a repeat of the same bytes in the same
  // second adds none, unless the first left none (a crash in between).
  const bool index_it = *stored_file || handlers::shared_index(spool)->find(id) == nullptr;

  auto ipfs_cid = ipfs::ipfs_add_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const std::string description =
      g.description.empty() ? handlers::file_description(file_name, mime, bytes.size(), bytes) : g.description;
  if (index_it)
    if (auto w = handlers::write_index_entry(spool, id, title, description, {"upload", ext}, cid, witness, stored,
                                             bytes.size(), ipfs_cid, std::nullopt, std::nullopt);
        !w)
      return error_json(500, "write failed: " + w.error());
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
      {"size", bytes.size()},
      {"title", title},
      {"url", "/paste/" + id},
      {"witness", witness},
  };
  return qy::http::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace quillory::upload_handler
