#include "server/model/spool.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/lines.hpp"
#include "server/model/paste_id.hpp"

namespace quillory::handlers {

namespace {

constexpr std::string_view sheaf_opening = "&lt;div typeof=\"vunst:SheafSection";

IoError io_error(int code) { return IoError{code, qy::text::os_error_text(code)}; }

// Reads a whole file, keeping errno apart so callers can tell a vanished
// file from other failures.
std::expected<std::string, int> read_whole(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_utf8(const std::string& path) {
  auto text = read_whole(path);
  if (!text || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string trimmed(std::string_view s) { return std::string(qy::text::trim(s)); }

}  // namespace

bool IoError::already_exists() const { return code == EEXIST; }

std::string spool_dir() {
  const char* v = std::getenv("UUCP_SPOOL");
  // An empty value would put the spool at "/"; it counts as unset.
  if (!v || !*v || !qy::text::is_valid_utf8(v)) return std::string(default_spool);
  return v;
}

std::string bound_filename(std::string_view name) {
  if (name.size() <= 240) return std::string(name);
  std::size_t cut = 236;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string out(name.substr(0, cut));
  out += ".txt";
  return out;
}

std::expected<void, IoError> write_new_file(const std::string& path, std::string_view bytes) {
  if (path.find('\0') != std::string::npos) return std::unexpected(io_error(EINVAL));
  auto r = qy::fs::create_exclusive_whole(path, bytes, 0666, /*sync_data=*/true);
  if (!r) return std::unexpected(IoError{EIO, r.error()});
  if (*r == qy::fs::CreateOutcome::already_exists) return std::unexpected(io_error(EEXIST));
  return {};
}

std::expected<bool, IoError> store_spool_file(const std::string& path, std::string_view bytes) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto w = write_new_file(path, bytes);
    if (w) return true;
    if (!w.error().already_exists()) return std::unexpected(w.error());
    auto existing = read_whole(path);
    if (!existing) {
      if (existing.error() == ENOENT) continue;
      return std::unexpected(w.error());
    }
    if (*existing == bytes) return false;
    if (existing->size() < bytes.size() && bytes.starts_with(*existing)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    return std::unexpected(w.error());
  }
  return std::unexpected(IoError{EEXIST, "spool file is still being written by another request"});
}

std::expected<void, std::string> sync_spool(const std::string& spool) {
  struct Entry {
    std::string spool;
    qy::fs::GroupSync group;
    explicit Entry(std::string s) : spool(std::move(s)), group(&flush, this) {}
    static qy::fs::Result<void> flush(const void* ctx) {
      const auto& e = *static_cast<const Entry*>(ctx);
      if (auto d = qy::fs::sync_dir(e.spool); !d) return d;
      struct stat st{};
      std::string index = index_path(e.spool);
      if (::stat(index.c_str(), &st) != 0) return {};
      return qy::fs::sync_file(index);
    }
  };
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Entry>> groups;
  Entry* e;
  {
    std::lock_guard lock(mu);
    auto& slot = groups[spool];
    if (!slot) slot = std::make_unique<Entry>(spool);
    e = slot.get();
  }
  return e->group.sync();
}

PasteFileState paste_file_state(std::string_view bytes) {
  if (bytes.empty()) return PasteFileState::empty;
  constexpr std::string_view opening = "--- ";
  if (bytes.size() < opening.size()) return opening.starts_with(bytes) ? PasteFileState::cut : PasteFileState::whole;
  if (!bytes.starts_with(opening)) return PasteFileState::whole;
  std::size_t blank = bytes.find("\n\n");
  if (blank == std::string_view::npos) return PasteFileState::cut;
  std::string_view header = bytes.substr(0, blank + 1);
  bool sheaf = header.find("\nSheaf: ") != std::string_view::npos;
  if (sheaf && !bytes.ends_with("&lt;/div&gt;\n")) return PasteFileState::cut;
  return PasteFileState::whole;
}

SpoolRepair repair_spool(const std::string& spool) {
  SpoolRepair out;
  out.temporaries_removed = qy::fs::remove_stale_temporaries(spool, 3600);
  auto entries = qy::fs::list_dir(spool);
  if (!entries) return out;
  std::unordered_set<std::string> indexed;
  for (const auto& r : read_index_entries(spool)) {
    indexed.insert(r.filename);
    if (auto slash = r.uucp_path.rfind('/'); slash != std::string::npos) indexed.insert(r.uucp_path.substr(slash + 1));
    indexed.insert(r.id + ".txt");
  }
  const std::string aside = spool + "/.orphans";
  for (const auto& e : *entries) {
    if (e.type != qy::fs::EntryType::file || e.name.starts_with('.') || !e.name.ends_with(".txt")) continue;
    if (indexed.contains(e.name)) continue;
    auto bytes = read_whole(spool + "/" + e.name);
    if (!bytes || paste_file_state(*bytes) == PasteFileState::whole) continue;
    if (!qy::fs::make_dirs(aside)) continue;
    std::string from = spool + "/" + e.name;
    std::string to = aside + "/" + e.name;
    // Never over an earlier orphan of the same name.
    if (::access(to.c_str(), F_OK) == 0) continue;
    if (::rename(from.c_str(), to.c_str()) == 0) out.moved.push_back(e.name);
  }
  return out;
}

std::string header_value(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

std::string render_paste_file(const PasteFileFields& f) {
  std::string keywords;
  for (std::size_t i = 0; i < f.keywords.size(); ++i) {
    if (i) keywords += ", ";
    keywords += f.keywords[i];
  }
  std::string out;
  out.reserve(f.content.size() + f.sheaf_section.size() + 512);
  auto line = [&](std::string_view label, std::string_view value) {
    out += label;
    out += header_value(value);
    out += '\n';
  };
  line("--- ", f.id);
  out.insert(out.size() - 1, " ---");
  line("Title: ", f.title);
  if (f.author && !f.author->empty()) line("Author: ", *f.author);
  line("Description: ", f.description);
  line("Keywords: ", keywords);
  line("CID: ", f.cid);
  line("Witness: ", f.witness);
  line("IPFS: ", f.ipfs);
  line("TARQUEL: ", f.tarquel);
  line("Reply-To: ", f.reply_to);
  line("", f.sheaf_header);
  out += '\n';
  out += f.content;
  out += "\n\n";
  out += f.sheaf_section;
  out += '\n';
  return out;
}

std::map<std::string, std::string> read_paste_header_fields(std::string_view text) {
  std::map<std::string, std::string> fields;
  model::for_each_line(text, [&](std::string_view line, std::size_t, bool) {
    if (qy::text::trim(line).empty()) return false;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    fields[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    return true;
  });
  return fields;
}

std::string paste_body(std::string_view text) {
  // The body starts just past the first empty line that is not the first
  // line; a CR before its LF belongs to the line end.
  std::optional<std::size_t> start;
  bool first = true;
  model::for_each_line(text, [&](std::string_view line, std::size_t end, bool) {
    if (line.empty() && !first) {
      start = end;
      return false;
    }
    first = false;
    return true;
  });
  if (!start) return std::string(text);
  return std::string(text.substr(*start));
}

std::string card_text(std::string_view content) {
  std::string_view first = content.substr(0, content.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string body = first.starts_with("--- ") && first.ends_with(" ---") && first.size() >= 8
                         ? paste_body(content)
                         : std::string(content);
  // Only a section that starts its own line is the one intake appends.
  std::size_t at = body.rfind(sheaf_opening);
  if (at == std::string::npos || (at != 0 && body[at - 1] != '\n')) return body;
  body.resize(at);
  if (body.ends_with("\n\n")) body.resize(body.size() - 2);
  else if (body.ends_with("\n")) body.pop_back();
  return body;
}

std::optional<std::string> read_paste_content(const std::string& path) {
  auto file = read_utf8(path);
  if (!file) return std::nullopt;
  std::string_view text = *file;
  std::size_t pair = text.find("\n\n");
  if (pair == std::string_view::npos) return trimmed(text);
  std::string_view header = text.substr(0, pair);
  std::string_view rest;
  // Only a line that starts with the label is the sheaf line: a submitted
  // title or description holding "Sheaf:" must not move the body.
  std::size_t sheaf = 0;
  if (!header.starts_with("Sheaf:")) {
    sheaf = header.find("\nSheaf:");
    if (sheaf != std::string_view::npos) ++sheaf;
  }
  if (sheaf != std::string_view::npos) {
    std::size_t lf = text.find('\n', sheaf);
    rest = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  } else {
    std::size_t second = text.find("\n\n", pair + 2);
    if (second == std::string_view::npos) return trimmed(text.substr(pair + 2));
    rest = text.substr(second + 2);
  }
  // The sheaf section closes the file; a body that quotes its opening (a
  // pasted paste file) keeps everything up to the real one.
  if (auto at = rest.rfind(sheaf_opening); at != std::string_view::npos) return trimmed(rest.substr(0, at));
  return trimmed(rest);
}

std::optional<std::string> read_paste_content_by_id(std::string_view id) {
  if (!model::valid_paste_id(id)) return std::nullopt;
  std::string spool = spool_dir();
  std::string pid = resolve_cid_alias(spool, id);
  if (!model::valid_paste_id(pid)) return std::nullopt;
  auto view = shared_index(spool);
  if (const model::PasteIndex* rec = view->find(pid)) {
    if (auto path = model::path_inside_spool(spool, rec->uucp_path))
      if (auto content = read_paste_content(*path)) return content;
  }
  return read_paste_content(spool + "/" + pid + ".txt");
}

std::string resolve_cid_alias(const std::string& spool, std::string_view id) {
  if (!model::valid_paste_id(id)) return std::string(id);
  if (auto pid = ipfs::paste_id_for_cid(spool, id)) return *pid;
  if (auto alias = read_utf8(spool + "/" + std::string(id) + ".cid")) {
    std::string target = trimmed(*alias);
    if (!target.empty() && model::valid_paste_id(target)) return target;
  }
  return std::string(id);
}

bool alias_target_exists(const std::string& spool, std::string_view id) {
  if (!model::valid_paste_id(id)) return false;
  struct stat st{};
  std::string direct = spool + "/" + std::string(id) + ".txt";
  if (::stat(direct.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  auto entries = qy::fs::list_dir(spool);
  if (!entries) return false;
  for (const auto& e : *entries) {
    auto dot = e.name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string_view stem = std::string_view(e.name).substr(0, dot);
    std::string_view ext = std::string_view(e.name).substr(dot + 1);
    if (stem != id || ext == "cid" || ext == "meta") continue;
    bool regular = e.type == qy::fs::EntryType::file;
    if (e.type == qy::fs::EntryType::symlink) {
      std::string p = spool + "/" + e.name;
      regular = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) return true;
  }
  return false;
}

std::string sha256_hex(std::string_view bytes) { return qy::crypto::sha256_hex(bytes); }

std::string format_size(std::uint64_t n) {
  char buf[64];
  if (n <= 1024) return std::to_string(n) + " B";
  if (n <= 1048576ull) {
    std::snprintf(buf, sizeof buf, "%.2f KiB", static_cast<double>(n) / 1024.0);
  } else if (n <= 1073741824ull) {
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(n) / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(n) / 1073741824.0);
  }
  return buf;
}

}  // namespace quillory::handlers

namespace quillory::rename {
std::string default_uucp_dir() { return handlers::spool_dir(); }
}  // namespace quillory::rename

namespace quillory::storage {
std::optional<std::string> load_content(std::string_view name) {
  if (!model::valid_paste_id(name)) return std::nullopt;
  auto text = handlers::read_whole(handlers::spool_dir() + "/" + std::string(name) + ".txt");
  if (!text || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}
}  // namespace quillory::storage
