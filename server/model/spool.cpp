#include "server/model/spool.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/journal.hpp"
#include "server/model/lines.hpp"
#include "server/model/file_text.hpp"
#include "server/model/ngrams.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/regular_file.hpp"
#include "server/model/stored.hpp"

namespace quillory::handlers {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}


IoError io_error(int code) { return IoError{code, qy::text::os_error_text(code)}; }

// Reads a whole file, keeping errno apart so callers can tell a vanished
// file from other failures; past max_bytes it is EFBIG, found before
// reading when the size shows it.
std::expected<std::string, int> read_whole(const std::string& path, std::uint64_t max_bytes = UINT64_MAX) {
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // Non-blocking and regular files only: a FIFO planted under a paste's
  // name must not hold the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(e);
  }
  if (max_bytes != UINT64_MAX && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(EFBIG);
  }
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
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, int> read_utf8_capped(const std::string& path, std::uint64_t max_bytes) {
  auto text = read_whole(path, max_bytes);
  if (!text) return text;
  if (!qy::text::is_valid_utf8(*text)) return std::unexpected(EILSEQ);
  return text;
}

std::optional<std::string> read_utf8(const std::string& path) {
  auto text = read_utf8_capped(path, UINT64_MAX);
  if (!text) return std::nullopt;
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

std::expected<void, IoError> write_new_file(const std::string& path, std::string_view bytes, bool flush_data) {
  return write_new_file(path, std::span<const std::string_view>(&bytes, 1), flush_data);
}

std::expected<void, IoError> write_new_file(const std::string& path, std::span<const std::string_view> pieces,
                                            bool flush_data) {
  if (path.find('\0') != std::string::npos) return std::unexpected(io_error(EINVAL));
  auto r = qy::fs::create_exclusive_whole(path, pieces, 0666, flush_data);
  if (!r) return std::unexpected(IoError{EIO, r.error()});
  if (*r == qy::fs::CreateOutcome::already_exists) return std::unexpected(io_error(EEXIST));
  return {};
}

namespace {

// Bytes to store: their size, how they are written into a new file, and a
// reader of them for comparing with a file already there.
struct StoreSource {
  std::uint64_t size = 0;
  std::function<int(int fd)> fill;
  // The bytes [at, at + n) into out; false when they cannot be read.
  std::function<bool(std::uint64_t at, std::size_t n, std::string& out)> read;
};

enum class Holds { same, start, other };

// What the file at path holds of the source's bytes, read a MiB at a time;
// an errno value when it cannot be read.
std::expected<Holds, int> file_holds(const std::string& path, const StoreSource& src) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } file{fd};
  std::string have(std::size_t{1} << 20, '\0'), mine;
  std::uint64_t at = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, have.data(), have.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (at + got > src.size) return Holds::other;
    if (!src.read(at, got, mine)) return std::unexpected(EIO);
    if (std::string_view(have.data(), got) != mine) return Holds::other;
    at += got;
  }
  return at < src.size ? Holds::start : Holds::same;
}

std::expected<bool, IoError> store_from(const std::string& path, const StoreSource& src) {
  if (path.find('\0') != std::string::npos) return std::unexpected(io_error(EINVAL));
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto r = qy::fs::create_exclusive_whole(path, src.fill, 0666, true);
    if (!r) return std::unexpected(IoError{EIO, r.error()});
    if (*r == qy::fs::CreateOutcome::created) return true;
    auto holds = file_holds(path, src);
    if (!holds) {
      if (holds.error() == ENOENT) continue;
      return std::unexpected(io_error(EEXIST));
    }
    if (*holds == Holds::same) return false;
    if (*holds == Holds::start) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    return std::unexpected(io_error(EEXIST));
  }
  return std::unexpected(IoError{EEXIST, "spool file is still being written by another request"});
}

}  // namespace

std::expected<bool, IoError> store_spool_file(const std::string& path, std::string_view bytes) {
  const std::string_view pieces[] = {bytes};
  return store_spool_file(path, std::span<const std::string_view>(pieces));
}

std::expected<bool, IoError> store_spool_file(const std::string& path, std::span<const std::string_view> pieces) {
  StoreSource src;
  for (auto p : pieces) src.size += p.size();
  src.fill = [pieces](int fd) {
    for (std::string_view piece : pieces)
      if (int e = qy::fs::write_all(fd, piece)) return e;
    return 0;
  };
  src.read = [pieces](std::uint64_t at, std::size_t n, std::string& out) {
    out.clear();
    std::uint64_t start = 0;
    for (std::string_view p : pieces) {
      if (out.size() == n) break;
      const std::uint64_t end = start + p.size();
      if (at + out.size() < end) {
        const auto from = static_cast<std::size_t>(at + out.size() - start);
        out.append(p.substr(from, n - out.size()));
      }
      start = end;
    }
    return out.size() == n;
  };
  return store_from(path, src);
}

std::expected<bool, IoError> store_spool_file(const std::string& path, int fd, std::uint64_t begin,
                                              std::uint64_t size) {
  StoreSource src;
  src.size = size;
  src.read = [fd, begin](std::uint64_t at, std::size_t n, std::string& out) {
    auto got = qy::fs::pread_at(fd, begin + at, n);
    if (!got) return false;
    out = std::move(*got);
    return true;
  };
  src.fill = [&src](int out) {
    std::string piece;
    for (std::uint64_t at = 0; at < src.size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{1} << 20, src.size - at));
      if (!src.read(at, n, piece)) return errno ? errno : EIO;
      if (int e = qy::fs::write_all(out, piece)) return e;
      at += n;
    }
    return 0;
  };
  return store_from(path, src);
}

std::expected<void, std::string> sync_spool(const std::string& spool) {
  struct Entry {
    std::string spool;
    qy::fs::GroupSync group;
    explicit Entry(std::string s) : spool(std::move(s)), group(&flush, this) {}
    static qy::fs::Result<void> flush(const void* ctx) {
      const auto& e = *static_cast<const Entry*>(ctx);
      if (auto d = qy::fs::sync_dir(e.spool); !d) return d;
      journal::tell_synced(e.spool);
      struct stat st{};
      std::string index = index_path(e.spool);
      if (::stat(index.c_str(), &st) != 0) return {};
      auto f = qy::fs::sync_file(index);
      if (f) journal::tell_synced(index);
      return f;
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

namespace {

// The whole content of a paste file of this layout: after its header's
// blank line, up to the blank line before its sheaf section.
std::optional<std::string_view> stored_content(std::string_view bytes) {
  const std::size_t blank = bytes.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view body = bytes.substr(blank + 2);
  const std::string opening = "\n\n" + std::string(kSheafOpening);
  const std::size_t at = body.rfind(opening);
  if (at == std::string_view::npos) return std::nullopt;
  return body.substr(0, at);
}

// The index record creation would have written for a paste file, from its
// header and content.
model::PasteIndex record_of_file(const std::string& spool, const std::string& name, std::string_view content,
                                 std::map<std::string, std::string> fields) {
  model::PasteIndex r;
  r.id = name.substr(0, name.size() - 4);
  r.title = fields["Title"];
  r.author = fields["Author"];
  r.description = fields["Description"];
  // Written joined by ", ".
  std::string_view keywords = fields["Keywords"];
  while (!keywords.empty()) {
    const std::size_t comma = keywords.find(", ");
    r.keywords.emplace_back(keywords.substr(0, comma));
    keywords = comma == std::string_view::npos ? std::string_view{} : keywords.substr(comma + 2);
  }
  r.cid = fields["CID"];
  r.witness = fields["Witness"];
  const std::string stamp = name.substr(0, std::min<std::size_t>(15, name.size()));
  r.timestamp = qy::text::parse_utc_stamp(stamp) ? stamp : qy::text::utc_stamp_now();
  r.filename = name;
  std::size_t window = std::min<std::size_t>(content.size(), std::size_t{1} << 20);
  while (window > 0 && window < content.size() && (static_cast<unsigned char>(content[window]) & 0xC0) == 0x80)
    --window;
  r.ngrams = tagging::extract_ngrams(content.substr(0, window), 3, 10);
  if (!fields["IPFS"].empty()) r.ipfs_cid = fields["IPFS"];
  if (!fields["Reply-To"].empty()) r.reply_to = fields["Reply-To"];
  r.size = content.size();
  r.uucp_path = spool + "/" + name;
  return r;
}

}  // namespace

Adoption adopt_paste_file(const std::string& spool, const std::string& name, std::chrono::seconds min_age) {
  if (!name.ends_with(".txt") || name.find('/') != std::string::npos ||
      !model::valid_paste_id(std::string_view(name).substr(0, name.size() - 4)))
    return Adoption::refused;
  const std::string id = name.substr(0, name.size() - 4);
  const std::string path = spool + "/" + name;
  // One at a time in this process: two duplicates of one paste give it one line.
  static std::mutex mu;
  std::lock_guard one(mu);
  if (shared_index(spool)->find(id)) return Adoption::already_indexed;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Adoption::refused;
  if (min_age.count() > 0) {
    const auto changed = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    if (std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - changed < min_age.count())
      return Adoption::refused;
  }
  auto bytes = read_whole(path);
  if (!bytes || paste_file_state(*bytes) != PasteFileState::whole) return Adoption::refused;
  if (!bytes->starts_with("--- " + id + " ---\n")) return Adoption::refused;
  auto content = stored_content(*bytes);
  auto fields = read_paste_header_fields(*bytes);
  if (!content || fields["Witness"].empty() || sha256_hex(*content) != fields["Witness"]) return Adoption::refused;
  // File, directory entry, index line: each durable before the next.
  if (auto f = qy::fs::sync_file(path); !f) {
    logger().error("spool repair: cannot flush {}: {}", path, f.error());
    return Adoption::failed;
  }
  journal::tell_synced(path);
  if (auto d = qy::fs::sync_dir(spool); !d) {
    logger().error("spool repair: cannot flush {}: {}", spool, d.error());
    return Adoption::failed;
  }
  journal::tell_synced(spool);
  std::string line;
  model::write_paste_index(record_of_file(spool, name, *content, std::move(fields)), line);
  line += '\n';
  if (auto a = append_index_line_durably(spool, line); !a) {
    logger().error("spool repair: cannot index {}: {}", name, a.error());
    return Adoption::failed;
  }
  logger().warn("spool repair: indexed the paste file {}, which had no index line", name);
  return Adoption::indexed;
}

namespace {

// An indexed file that lost bytes after its creation (a disk fault, a
// restore gone wrong) is named, one line each; its readers answer it as
// damaged. One stat per file, looked up in the spool itself, spread over a
// few threads so that a large spool starts about as fast as before.
void check_indexed_sizes(const std::string& spool, const std::vector<model::PasteIndex>& records, SpoolRepair& out) {
  const int spool_fd = ::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (spool_fd < 0) return;
  struct Short {
    std::size_t record;
    std::uint64_t size;
  };
  auto check = [&](std::size_t from, std::size_t to, std::vector<Short>& found) {
    std::string name;
    for (std::size_t i = from; i < to; ++i) {
      const model::PasteIndex& r = records[i];
      if (r.uucp_path.size() <= spool.size() + 1 || !r.uucp_path.starts_with(spool) || r.uucp_path[spool.size()] != '/')
        continue;
      name.assign(r.uucp_path, spool.size() + 1);
      if (!model::direct_spool_name(name)) continue;
      struct stat st {};
      if (::fstatat(spool_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size < r.size || (size == 0 && stored_kind({}, r.id, &r) != StoredKind::file)) found.push_back({i, size});
    }
  };
  constexpr std::size_t kThreads = 4, kPerThread = 16384;
  const std::size_t parts = std::clamp<std::size_t>(records.size() / kPerThread, 1, kThreads);
  std::vector<std::vector<Short>> found(parts);
  std::vector<std::thread> threads;
  const std::size_t step = (records.size() + parts - 1) / parts;
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      threads.emplace_back(check, k * step, std::min(records.size(), (k + 1) * step), std::ref(found[k]));
    } catch (const std::system_error&) {
      check(k * step, std::min(records.size(), (k + 1) * step), found[k]);  // no thread: here
    }
  }
  check(0, std::min(records.size(), step), found[0]);
  for (auto& t : threads) t.join();
  ::close(spool_fd);
  std::unordered_set<std::string_view> named;
  for (const auto& part : found)
    for (const auto& f : part) {
      const model::PasteIndex& r = records[f.record];
      if (!named.insert(r.uucp_path).second) continue;
      if (f.size == 0)
        logger().error("spool check: the indexed file {} is empty", r.uucp_path);
      else
        logger().error("spool check: the indexed file {} holds {} bytes, fewer than the {} its index line says",
                       r.uucp_path, f.size, r.size);
      out.damaged.push_back(r.uucp_path);
    }
}

}  // namespace

SpoolRepair repair_spool(const std::string& spool) {
  SpoolRepair out;
  // First the journals: they make whole what a crash cut.
  auto replayed = journal::replay_spool_journals(spool);
  out.journal_records = replayed.records;
  out.recreated = std::move(replayed.recreated);
  out.index_restored = std::move(replayed.index_restored);
  out.journal_bytes_ignored = replayed.ignored_bytes;
  if (replayed.ignored_bytes > 0)
    logger().warn("spool repair: ignored {} bytes of creation journal records cut short or damaged",
                  replayed.ignored_bytes);
  // A temporary whose writer has ended (a run killed mid-rewrite) goes now;
  // one a running process may still be writing, once it is an hour old.
  out.temporaries_removed = qy::fs::remove_temporaries_of_ended(spool);
  for (auto& name : qy::fs::remove_stale_temporaries(spool, 3600)) out.temporaries_removed.push_back(std::move(name));
  for (const auto& name : out.temporaries_removed)
    logger().warn("spool repair: removed the stale temporary {}", name);
  auto entries = qy::fs::list_dir(spool);
  if (!entries) return out;
  std::unordered_set<std::string> indexed, ids;
  const auto records = read_index_entries(spool, out.index_lines_ignored);
  if (out.index_lines_ignored > 0)
    logger().warn("spool repair: ignored {} lines of {} that do not read as index records", out.index_lines_ignored,
                  index_path(spool));
  for (const auto& r : records) {
    ids.insert(r.id);
    indexed.insert(r.filename);
    if (auto slash = r.uucp_path.rfind('/'); slash != std::string::npos) indexed.insert(r.uucp_path.substr(slash + 1));
    indexed.insert(r.id + ".txt");
  }
  check_indexed_sizes(spool, records, out);
  const std::string aside = spool + "/.orphans";
  auto move_aside = [&](const std::string& name, std::string_view what) {
    if (!qy::fs::make_dirs(aside)) return;
    std::string from = spool + "/" + name;
    std::string to = aside + "/" + name;
    // Never over an earlier orphan of the same name.
    if (::access(to.c_str(), F_OK) == 0) return;
    if (::rename(from.c_str(), to.c_str()) == 0) {
      logger().warn("spool repair: moved the {} {} to .orphans/", what, name);
      out.moved.push_back(name);
    }
  };
  // An archive upload writes "{name}.meta" first, then "{name}", then the
  // index line: a meta file whose archive has no index line marks an upload
  // killed half way, and both files go aside so that nothing serves them.
  std::unordered_set<std::string> present;
  for (const auto& e : *entries)
    if (e.type == qy::fs::EntryType::file) present.insert(e.name);
  for (const auto& e : *entries) {
    if (e.type != qy::fs::EntryType::file || e.name.starts_with('.') || !e.name.ends_with(".meta")) continue;
    const std::string archive = e.name.substr(0, e.name.size() - 5);
    const auto dot = archive.rfind('.');
    const std::string id = dot == std::string::npos ? archive : archive.substr(0, dot);
    if (archive.empty() || indexed.contains(archive) || ids.contains(id)) continue;
    if (present.contains(archive)) move_aside(archive, "unindexed archive upload");
    move_aside(e.name, "meta file of an unindexed archive upload");
  }
  for (const auto& e : *entries) {
    if (e.type != qy::fs::EntryType::file || e.name.starts_with('.') || !e.name.ends_with(".txt")) continue;
    if (indexed.contains(e.name)) continue;
    auto bytes = read_whole(spool + "/" + e.name);
    if (!bytes) continue;
    if (paste_file_state(*bytes) == PasteFileState::whole) {
      // A paste whose creation was killed before its record was flushed:
      // durable and indexed now, or no stored paste.
      bytes->clear();
      if (adopt_paste_file(spool, e.name) == Adoption::indexed) out.indexed.push_back(e.name);
      continue;
    }
    move_aside(e.name, paste_file_state(*bytes) == PasteFileState::empty ? "empty paste file" : "cut paste file");
  }
  // Index lines a killed process appended after its files were durable but
  // before their own flush.
  if (auto s = sync_spool(spool); !s) logger().error("spool repair: cannot flush {}: {}", spool, s.error());
  return out;
}

std::string header_value(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

std::string render_paste_head(const PasteFileFields& f) {
  std::string keywords;
  for (std::size_t i = 0; i < f.keywords.size(); ++i) {
    if (i) keywords += ", ";
    keywords += f.keywords[i];
  }
  std::string out;
  out.reserve(512);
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
  return out;
}

std::string render_paste_tail(const PasteFileFields& f) { return "\n\n" + f.sheaf_section + "\n"; }

std::string render_paste_file(const PasteFileFields& f) {
  std::string out = render_paste_head(f);
  const std::string tail = render_paste_tail(f);
  out.reserve(out.size() + f.content.size() + tail.size());
  out += f.content;
  out += tail;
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

namespace {

// The body of a paste text, as a view into it: past the first empty line
// that is not the first line (a CR before its LF belongs to the line end);
// the whole text when there is none.
std::string_view paste_body_view(std::string_view text) {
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
  return start ? text.substr(*start) : text;
}

// The last place of needle in text: memrchr finds its first byte's
// candidates, so a long text without it is one pass, not one compare per
// position.
std::size_t rfind_text(std::string_view text, std::string_view needle) {
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  std::size_t len = text.size() - needle.size() + 1;  // candidates are [0, len)
  while (len > 0) {
    const void* at = ::memrchr(text.data(), needle.front(), len);
    if (!at) return std::string_view::npos;
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    if (text.compare(i, needle.size(), needle) == 0) return i;
    len = i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string paste_body(std::string_view text) { return std::string(paste_body_view(text)); }

SheafCut cut_sheaf_section(std::string_view text) {
  // Only a section that starts its own line is the one intake appends.
  std::size_t at = rfind_text(text, kSheafOpening);
  if (at == std::string_view::npos || (at != 0 && text[at - 1] != '\n')) return {text, {}};
  std::string_view content = text.substr(0, at);
  if (content.ends_with("\n\n")) content.remove_suffix(2);
  else if (content.ends_with("\n")) content.remove_suffix(1);
  return {content, text.substr(at)};
}

std::string card_text(std::string_view content) {
  std::string_view first = content.substr(0, content.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // Views until the one copy handed back: a large paste is copied once.
  const std::string_view body = first.starts_with("--- ") && first.ends_with(" ---") && first.size() >= 8
                                    ? paste_body_view(content)
                                    : content;
  return std::string(cut_sheaf_section(body).content);
}

namespace {

// Where the body of a paste file's text lies, before trimming: past the
// header (and the sheaf line when the header has one), before the sheaf
// section. One walk for a text in memory and for a file read in pieces.
struct Span {
  std::size_t begin, end;
};
std::size_t last_from(std::string_view t, std::string_view needle, std::size_t lowest) {
  auto at = t.rfind(needle);
  return at != std::string_view::npos && at >= lowest ? at : std::string_view::npos;
}
std::size_t last_from(const model::FileText& t, std::string_view needle, std::size_t lowest) {
  return t.rfind_from(needle, lowest);
}
template <class Text>
Span content_span(const Text& text) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t n = text.size();
  const std::size_t pair = text.find("\n\n", 0);
  if (pair == npos) return {0, n};
  // Only a line that starts with the label is the sheaf line: a submitted
  // title or description holding "Sheaf:" must not move the body.
  std::size_t sheaf = npos;
  if (pair >= 6 && text.starts_with("Sheaf:")) {
    sheaf = 0;
  } else if (auto at = text.find("\nSheaf:", 0); at != npos && at + 7 <= pair) {
    sheaf = at + 1;
  }
  std::size_t rest;
  if (sheaf != npos) {
    rest = text.find("\n", sheaf) + 1;  // the header ends in a line feed
    if (rest < n && text.substr(rest, 1) == "\n") ++rest;
  } else {
    const std::size_t second = text.find("\n\n", pair + 2);
    if (second == npos) return {pair + 2, n};
    rest = second + 2;
  }
  // The sheaf section closes the file; a body that quotes its opening (a
  // pasted paste file) keeps everything up to the real one.
  const std::size_t at = last_from(text, kSheafOpening, rest);
  return {rest, at == npos ? n : at};
}

// The body of a paste file's text: no header, no sheaf section, trimmed.
// Cut from the file's own string: a large paste is never held twice.
std::string content_of(std::string text) {
  const Span sp = content_span(std::string_view(text));
  const std::string_view body = qy::text::trim(std::string_view(text).substr(sp.begin, sp.end - sp.begin));
  const std::size_t from = static_cast<std::size_t>(body.data() - text.data()), len = body.size();
  text.resize(from + len);
  text.erase(0, from);
  return text;
}

PasteContent content_at(const std::string& path, std::uint64_t max_file_bytes) {
  auto file = read_utf8_capped(path, max_file_bytes);
  if (!file) return {file.error() == EFBIG ? ContentRead::too_large : ContentRead::missing, {}};
  return {ContentRead::found, content_of(std::move(*file))};
}

}  // namespace

std::optional<std::string> read_paste_content(const std::string& path) {
  auto file = read_utf8(path);
  if (!file) return std::nullopt;
  return content_of(std::move(*file));
}

std::string read_paste_content_of(std::string text) { return content_of(std::move(text)); }

namespace {

// Whether [0, size) of the file is UTF-8, read in pieces.
bool utf8_file(const model::FileText& f) {
  constexpr std::size_t kBlock = 1u << 20;
  std::string carry;
  for (std::size_t at = 0; at < f.size();) {
    std::string piece = carry + f.substr(at, kBlock);
    if (piece.size() == carry.size()) return false;  // the read failed
    at += piece.size() - carry.size();
    // A character cut by the block end waits for the next block.
    const std::size_t whole = at < f.size() ? qy::text::utf8_whole_length(piece) : piece.size();
    if (!qy::text::is_valid_utf8(std::string_view(piece).substr(0, whole))) return false;
    carry = piece.substr(whole);
    if (carry.size() > 3) return false;
  }
  return carry.empty() && !f.failed();
}

}  // namespace

std::optional<ContentRange> paste_content_range(int fd, std::uint64_t size, std::function<bool()> stop) {
  model::FileText f(fd, static_cast<std::size_t>(size));
  if (stop) f.set_stop(std::move(stop));
  if (!utf8_file(f)) return std::nullopt;
  const Span sp = content_span(f);
  std::size_t a = sp.begin, b = sp.end;
  // Unicode white space off both ends, a block at a time; blocks are cut
  // on character boundaries so no character is judged in halves.
  constexpr std::size_t kBlock = 1u << 16;
  while (a < b) {
    const std::string block = f.substr(a, std::min(kBlock, b - a));
    if (block.empty()) return std::nullopt;
    const std::size_t usable = a + block.size() < b ? qy::text::utf8_whole_length(block) : block.size();
    const std::string_view kept = qy::text::trim_start(std::string_view(block).substr(0, usable));
    a += usable - kept.size();
    if (!kept.empty()) break;
  }
  while (b > a) {
    const std::size_t m = std::min(kBlock, b - a);
    const std::string block = f.substr(b - m, m);
    if (block.size() != m) return std::nullopt;
    std::size_t k = 0;
    if (b - m > a)
      while (k < block.size() && (static_cast<unsigned char>(block[k]) & 0xC0) == 0x80) ++k;
    const std::string_view kept = qy::text::trim_end(std::string_view(block).substr(k));
    b -= (block.size() - k) - kept.size();
    if (!kept.empty()) break;
  }
  if (f.failed()) return std::nullopt;
  return ContentRange{a, b};
}

namespace {

// Room for the header block in front of a content prefix, and how far from
// the end the sheaf section intake writes last is looked for.
constexpr std::size_t kHeaderRoom = 64 * 1024;
constexpr std::size_t kSectionTail = 64 * 1024;

// s cut to at most limit bytes at a character boundary; true when cut.
bool cut_to(std::string& s, std::size_t limit) {
  if (s.size() <= limit) return false;
  s.resize(qy::text::floor_char_boundary(s, limit));
  return true;
}

}  // namespace

std::optional<std::string> read_file_head(const std::string& path, std::size_t limit) {
  auto file = qy::fs::read_regular_prefix(path, limit);
  if (!file) return std::nullopt;
  if (file->size() == limit) file->resize(qy::text::utf8_whole_length(*file));
  if (!qy::text::is_valid_utf8(*file)) return std::nullopt;
  return std::move(*file);
}

std::optional<ContentPrefix> read_paste_content_prefix(const std::string& path, std::size_t limit) {
  const auto file = model::RegularFile::open(path);
  if (!file) return std::nullopt;
  const int fd = file->fd();
  ContentPrefix out;
  out.file_size = file->size();
  const std::size_t want = limit + kHeaderRoom;
  if (out.file_size <= want) {
    auto text = read_paste_content(path);
    if (!text) return std::nullopt;
    out.text = std::move(*text);
    out.cut = cut_to(out.text, limit);
    return out;
  }
  std::string head(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, head.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  head.resize(qy::text::utf8_whole_length(head));
  if (!qy::text::is_valid_utf8(head)) return std::nullopt;
  const std::size_t begin = content_span(std::string_view(head)).begin;
  // The content ends at the last section opening; one far into a large
  // file is not looked for, only the one intake writes at its end.
  std::size_t end = head.size();
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(out.file_size, kSectionTail));
  const model::FileText last(fd, tail, tail, out.file_size - tail);
  if (const std::size_t at = last.rfind_from(kSheafOpening, 0); at != model::FileText::npos) {
    const std::uint64_t abs = out.file_size - tail + at;
    if (abs >= begin && abs < end) end = static_cast<std::size_t>(abs);
  }
  std::string_view body = std::string_view(head).substr(begin, end - begin);
  out.cut = end == head.size();
  body = out.cut ? qy::text::trim_start(body) : qy::text::trim(body);
  out.text.assign(body);
  out.cut = cut_to(out.text, limit) || out.cut;
  return out;
}

PasteContent read_paste_content_capped(std::string_view id, std::uint64_t max_file_bytes) {
  if (!model::valid_paste_id(id)) return {};
  std::string spool = spool_dir();
  std::string pid = resolve_cid_alias(spool, id);
  if (!model::valid_paste_id(pid)) return {};
  auto view = shared_index(spool);
  if (const model::PasteIndex* rec = view->find(pid)) {
    if (auto path = model::path_inside_spool(spool, rec->uucp_path)) {
      PasteContent c = content_at(*path, max_file_bytes);
      if (c.status != ContentRead::missing) return c;
    }
  }
  return content_at(spool + "/" + pid + ".txt", max_file_bytes);
}

std::optional<PasteFile> paste_file_of(std::string_view id) {
  if (!model::valid_paste_id(id)) return std::nullopt;
  std::string spool = spool_dir();
  std::string pid = resolve_cid_alias(spool, id);
  if (!model::valid_paste_id(pid)) return std::nullopt;
  auto regular = [](std::string path) -> std::optional<PasteFile> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return PasteFile{std::move(path), static_cast<std::uint64_t>(st.st_size)};
  };
  auto view = shared_index(spool);
  if (const model::PasteIndex* rec = view->find(pid))
    if (auto path = model::path_inside_spool(spool, rec->uucp_path))
      if (auto f = regular(*path)) return f;
  return regular(spool + "/" + pid + ".txt");
}

PasteContent read_paste_content_at(const std::string& path, std::uint64_t max_file_bytes) {
  return content_at(path, max_file_bytes);
}

std::optional<std::string> read_paste_content_by_id(std::string_view id) {
  PasteContent c = read_paste_content_capped(id, UINT64_MAX);
  if (c.status != ContentRead::found) return std::nullopt;
  return std::move(c.text);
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
std::optional<std::string> load_content(std::string_view name, std::uint64_t max_bytes) {
  if (!model::valid_paste_id(name)) return std::nullopt;
  auto text = handlers::read_whole(handlers::spool_dir() + "/" + std::string(name) + ".txt", max_bytes);
  if (!text || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}
}  // namespace quillory::storage
