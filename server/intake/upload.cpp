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

namespace {

// A text in memory with the calls part_ranges makes of a file's text.
struct ViewText {
  std::string_view t;
  std::size_t size() const { return t.size(); }
  std::size_t find(std::string_view needle, std::size_t from) const { return t.find(needle, from); }
  std::string_view substr(std::size_t pos, std::size_t n) const {
    return pos >= t.size() ? std::string_view() : t.substr(pos, n);
  }
};

// Where the parts of a multipart body lie: [head_begin, head_end) and
// [data_begin, data_end), as multipart_parts cuts them.
struct PartRange {
  std::size_t head_begin, head_end, data_begin, data_end;
};

template <class Text>
std::vector<PartRange> part_ranges(const Text& body, std::string_view boundary) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::string opening = "--" + std::string(boundary);
  const std::string separator = "\r\n--" + std::string(boundary);
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  std::size_t seg_start = npos;
  std::size_t search = 0;
  if (body.substr(0, opening.size()) == opening) {
    seg_start = opening.size();
    search = seg_start;
  }
  for (;;) {
    auto at = body.find(separator, search);
    if (at == npos) break;
    if (seg_start != npos) segments.emplace_back(seg_start, at);
    seg_start = at + separator.size();
    search = seg_start;
  }
  if (seg_start != npos) segments.emplace_back(seg_start, body.size());

  std::vector<PartRange> parts;
  for (auto [a, b] : segments) {
    if (b - a >= 2 && body.substr(a, 2) == "--") break;
    if (b - a >= 2 && body.substr(a, 2) == "\r\n") a += 2;
    const auto blank = body.find("\r\n\r\n", a);
    if (blank == npos || blank + 4 > b) continue;
    parts.push_back({a, blank, blank + 4, b});
  }
  return parts;
}

}  // namespace

std::vector<Part> multipart_parts(std::string_view body, std::string_view boundary) {
  std::vector<Part> parts;
  for (const auto& r : part_ranges(ViewText{body}, boundary))
    parts.emplace_back(body.substr(r.head_begin, r.head_end - r.head_begin),
                       body.substr(r.data_begin, r.data_end - r.data_begin));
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
qy::http::Response store_upload(const qy::http::Request& req, const UploadBytes& bytes, const std::string& file_name,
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
    return error_json(500, "write failed: cannot read the upload back");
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
  std::string description = g.description;
  if (description.empty()) {
    // Only a text is read whole for its description: its title or first lines.
    std::optional<std::string> text;
    if (bytes.in_file() && handlers::described_by_text(file_name, mime)) {
      core::HeldWork work(req, 2);
      if (auto busy = work.cover(size)) return std::move(*busy);
      text.emplace(size, '\0');
      std::size_t at = 0;
      if (!each_piece(bytes, [&](std::string_view p) {
            std::copy(p.begin(), p.end(), text->begin() + static_cast<std::ptrdiff_t>(at));
            at += p.size();
          }))
        return error_json(500, "write failed: cannot read the upload back");
    }
    description = handlers::file_description(file_name, mime, size, text ? std::string_view(*text) : bytes.memory);
  }
  if (index_it)
    if (auto w = handlers::write_index_entry(spool, id, title, description, {"upload", ext}, cid, witness, stored, size,
                                             ipfs_cid, std::nullopt, std::nullopt);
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
      {"size", size},
      {"title", title},
      {"url", "/paste/" + id},
      {"witness", witness},
  };
  return qy::http::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The spooled body as part_ranges reads it: a window of it in memory, moved
// on as the searches go forward, so the file is read about once however
// many parts it holds.
class WindowText {
 public:
  explicit WindowText(const handlers::SpoolTempFile& file) : file_(file) {}
  std::size_t size() const { return static_cast<std::size_t>(file_.size()); }
  std::size_t find(std::string_view needle, std::size_t from) const {
    constexpr std::size_t npos = std::string_view::npos;
    for (std::size_t at = from; at + needle.size() <= size();) {
      if (!load(at, needle.size())) return npos;
      const std::size_t p = std::string_view(window_).substr(at - pos_).find(needle);
      if (p != npos) return at + p;
      const std::size_t end = pos_ + window_.size();
      if (end >= size()) return npos;
      at = end - (needle.size() - 1);
    }
    return npos;
  }
  std::string substr(std::size_t pos, std::size_t n) const {
    if (pos >= size()) return {};
    n = std::min(n, size() - pos);
    if (!load(pos, n)) return {};
    return window_.substr(pos - pos_, n);
  }
  bool failed() const { return failed_; }

 private:
  static constexpr std::size_t kWindow = std::size_t{1} << 20;
  // Makes the window hold [at, at + n) (or to the end of the file); a new
  // window starts at `at` and holds a MiB at least.
  bool load(std::size_t at, std::size_t n) const {
    const std::size_t want_end = std::min(size(), at + n);
    if (at >= pos_ && want_end <= pos_ + window_.size() && !window_.empty()) return true;
    auto bytes = file_.read(at, std::min(size(), at + std::max(n, kWindow)) - at);
    if (!bytes) {
      failed_ = true;
      window_.clear();
      return false;
    }
    window_ = std::move(*bytes);
    pos_ = at;
    return true;
  }
  const handlers::SpoolTempFile& file_;
  mutable std::string window_;
  mutable std::size_t pos_ = 0;
  mutable bool failed_ = false;
};

// The file or content an upload names, or the refusal when it names none.
std::expected<std::pair<UploadBytes, std::string>, qy::http::Response> chosen(const Gathered& g,
                                                                             std::optional<UploadBytes> file) {
  if (file && file->length() > 0) return std::pair{*file, g.file_name};
  if (!g.content.empty()) return std::pair{UploadBytes{g.content}, g.title.empty() ? std::string("content.txt") : g.title};
  return std::unexpected(error_json(400, "no file or content"));
}

}  // namespace

qy::http::Response upload_file(const qy::http::Request& req, std::string_view body) {
  const std::string content_type = clean_content_type(req);
  Gathered g;
  if (is_multipart(content_type)) {
    if (auto refused = gather_multipart(content_type, body, g)) return std::move(*refused);
  } else {
    gather_json_or_raw(body, g);
  }
  std::optional<UploadBytes> file;
  if (g.file) file = UploadBytes{*g.file};
  auto pick = chosen(g, file);
  if (!pick) return std::move(pick.error());
  return store_upload(req, pick->first, pick->second, g);
}

qy::http::Response upload_streamed(qy::http::Request& req) {
  if (auto n = req.content_length(); n && !req.chunked() && *n > qy::http::kRawBodyLimit)
    return qy::http::refusal::payload_too_large();
  const std::string spool = handlers::spool_dir();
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
      if (body.size() + *r > qy::http::kRawBodyLimit) return qy::http::refusal::payload_too_large();
      if (!body.append(std::string_view(buf.data(), *r))) {
        logger().error("[upload] cannot spool the body in {}: {}", spool, qy::text::last_os_error());
        return error_json(500, "write failed: cannot spool the upload");
      }
    }
  }
  const std::string content_type = clean_content_type(req);
  // What is read into memory (fields, a JSON body and its copies) takes a
  // share of the work budget; the file itself stays on disk.
  core::HeldWork work(req, 3);
  std::uint64_t held = 0;
  auto field = [&](std::size_t from, std::size_t to) -> std::expected<std::string, qy::http::Response> {
    held += to - from;
    if (auto busy = work.cover(held)) return std::unexpected(std::move(*busy));
    auto bytes = body.read(from, to - from);
    if (!bytes) return std::unexpected(error_json(500, "write failed: cannot read the upload back"));
    return std::move(*bytes);
  };
  Gathered g;
  std::optional<UploadBytes> file;
  if (is_multipart(content_type)) {
    auto boundary = boundary_param(content_type);
    if (!boundary) {
      logger().error("[upload] missing boundary in multipart Content-Type: {}", content_type);
      return error_json(400, "missing boundary in multipart Content-Type");
    }
    const WindowText text(body);
    for (const auto& r : part_ranges(text, *boundary)) {
      auto head = field(r.head_begin, r.head_end);
      if (!head) return std::move(head.error());
      auto named = part_field(*head);
      if (!named) continue;
      if (named->name == "file") {
        file = UploadBytes{{}, body.fd(), r.data_begin, r.data_end - r.data_begin};
        g.file_name = named->filename.value_or("upload");
        continue;
      }
      std::string* slot = named->name == "title"         ? &g.title
                          : named->name == "description" ? &g.description
                          : named->name == "content"     ? &g.content
                                                         : nullptr;
      if (!slot) continue;
      auto data = field(r.data_begin, r.data_end);
      if (!data) return std::move(data.error());
      *slot = slot == &g.content ? qy::text::utf8_lossy(*data) : std::string(qy::text::trim(qy::text::utf8_lossy(*data)));
    }
    if (text.failed()) return error_json(500, "write failed: cannot read the upload back");
  } else {
    // A body that may be JSON is read whole, as before; any other is the file.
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
      auto whole = field(0, body.size());
      if (!whole) return std::move(whole.error());
      return upload_file(req, *whole);
    }
    if (body.size() > 0) {
      file = UploadBytes{{}, body.fd(), 0, body.size()};
      g.file_name = "upload.bin";
    }
  }
  auto pick = chosen(g, file);
  if (!pick) return std::move(pick.error());
  return store_upload(req, pick->first, pick->second, g);
}

}  // namespace quillory::upload_handler
