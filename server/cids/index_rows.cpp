/*
 * Adds rows to the spool's index in two ways: index_spool builds them from the headers of paste
 * files that have no row, and import_refs takes them from another catalogue's text by way of
 * plan_import. Both compare against the set from known_ids, and both make the final choice and the
 * single append while holding the same IndexWriteLock. A dry run goes through the same counting
 * but takes no lock and writes nothing.
 */
#include "server/cids/index_rows.hpp"

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/fs/fs.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "server/cids/refs.hpp"
#include "server/model/index.hpp"
#include "server/model/ngrams.hpp"
#include "server/model/records.hpp"

namespace quillory::cid_collection {
namespace {

// Reads the whole index anew at each call, so the result is a snapshot: it can be relied on for
// writing only while the index write lock is held.
std::unordered_set<std::string> known_ids(const std::string& spool) {
  std::unordered_set<std::string> ids;
  for (auto& e : handlers::read_index_entries(spool)) ids.insert(std::move(e.id));
  return ids;
}

bool has_non_space(std::string_view s) {
  return !qy::text::trim(s).empty();
}

// Checks the shape alone, eight digits, "_" and six digits, not whether it is a real date:
// "20240131_235959-a" passes and so does "99999999_999999". What follows the first 15 characters
// is ignored.
bool is_stamp(std::string_view id) {
  if (id.size() < 15) return false;
  for (std::size_t i = 0; i < 15; ++i) {
    char c = id[i];
    if (i == 8 ? c != '_' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// One read of at most 16 KiB, as the header sits at the top; no link
// followed and regular files only, so a FIFO cannot hold the run.
std::optional<std::pair<std::string, std::uint64_t>> read_head(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::uint64_t size = 0;
  if (::fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    // The size of the whole file, which goes into the row, not of the part read below.
    size = static_cast<std::uint64_t>(st.st_size);
  }
  std::string buf(16384, '\0');
  ssize_t n;
  // Tried again only when a signal interrupts it. The cut at 16384 bytes may split a character,
  // which the caller's utf8_lossy takes care of.
  do n = ::read(fd, buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::pair{std::move(buf), size};
}

}  // namespace

// Lists the spool, builds a candidate row for each .txt file whose id is not known, then checks
// the candidates against a second reading of the index and appends those still new.
std::expected<IndexCounts, std::string> index_spool(const std::string& spool, bool dry_run) {
  IndexCounts counts;
  counts.dry_run = dry_run;
  auto known = known_ids(spool);

  DIR* dir = ::opendir(spool.c_str());
  if (!dir) return std::unexpected(qy::text::os_error_text(errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) break;
    std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(qy::text::utf8_lossy(n));
  }
  ::closedir(dir);
  // Makes the new rows follow file name order instead of the order the directory happens to give.
  std::sort(names.begin(), names.end());

  // Candidates are read outside the lock (their heads cost the time); the
  // decision which are new is taken under the index write lock, against the
  // index as it is then, so concurrent runs never write a row twice.
  struct Candidate {
    model::PasteIndex record;
    bool without_ipfs = false;
  };
  std::vector<Candidate> candidates;
  for (const auto& name : names) {
    ++counts.scanned;
    if (name.size() < 4 || !name.ends_with(".txt")) continue;
    std::string id = name.substr(0, name.size() - 4);
    // already_indexed also takes in the ids that safe_id turns down.
    if (!safe_id(id) || known.contains(id)) {
      ++counts.already_indexed;
      continue;
    }
    auto head = read_head(spool + "/" + name);
    if (!head) continue;
    Header h = parse_header(qy::text::utf8_lossy(head->first));

    Candidate c;
    model::PasteIndex& r = c.record;
    r.id = id;
    // A blank title falls back to the id in the row, while the n-grams below are built from the
    // header's own title, so the id never feeds them.
    r.title = has_non_space(h.title) ? h.title : id;
    if (has_non_space(h.description)) r.description = h.description;
    r.keywords = h.keywords;
    r.cid = h.cid;
    r.witness = h.witness;
    if (is_stamp(id)) r.timestamp = name.substr(0, 15);
    r.filename = name;
    r.ngrams = tagging::extract_ngrams(h.title + " " + qy::text::join(h.keywords, " "), 3, 10);
    if (!h.ipfs.empty() && h.ipfs.size() <= 128 && qy::mf::is_cid_text(h.ipfs))
      r.ipfs_cid = h.ipfs;
    else
      c.without_ipfs = true;
    if (has_non_space(h.reply_to)) r.reply_to = h.reply_to;
    r.size = head->second;
    r.uucp_path = spool + "/" + name;
    // Should a second name lead to the same id, it is counted as already indexed and makes no
    // second row.
    known.insert(id);
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return counts;

  std::optional<handlers::IndexWriteLock> lock;
  // Kept in an optional declared outside the if, so that the lock lasts through the second reading
  // and the append until the function returns.
  if (!dry_run) lock.emplace(spool);
  const auto now_known = known_ids(spool);
  std::string out;
  for (const auto& c : candidates) {
    // A file that looked new in the first pass but got its row from another run in the meantime is
    // dropped here and counted as already indexed.
    if (now_known.contains(c.record.id)) {
      ++counts.already_indexed;
      continue;
    }
    // Counted here and not when the header is read, so it covers just the rows that are added.
    if (c.without_ipfs) ++counts.without_ipfs;
    model::write_paste_index(c.record, out);
    out += '\n';
    ++counts.added;
  }
  // The lock is set exactly when dry_run is false, so this test also guards the dereference below.
  if (!dry_run && !out.empty()) {
    if (auto w = handlers::append_index_lines_held(*lock, spool, out); !w) return std::unexpected(w.error());
  }
  return counts;
}

}  // namespace quillory::cid_collection

namespace quillory::ipfs_refs {

bool acceptable_id(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  // The length 5 is needed because the set begins with a NUL, which would end a plain C string and
  // leave the set empty.
  return id.find_first_of(std::string_view("\0\n\r/\\", 5)) == std::string_view::npos;
}

// Takes the text line by line; a line that fails is counted and the walk goes on, so one broken
// row does not stop an import. A last line without a line feed is still read.
ImportPlan plan_import(std::string_view text, std::unordered_set<std::string>& known, const std::string& spool,
                       std::uint64_t limit) {
  ImportPlan plan;
  auto& counts = plan.counts;
  std::string& out = plan.lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (qy::text::trim(line).empty()) continue;
    ++counts.scanned;
    auto rec = model::read_paste_index(line);
    if (!rec) {
      ++counts.invalid;
      continue;
    }
    if (!rec->ipfs_cid || qy::text::trim(*rec->ipfs_cid).empty()) {
      ++counts.without_cid;
      continue;
    }
    if (!acceptable_id(rec->id)) {
      ++counts.invalid;
      continue;
    }
    if (known.contains(rec->id)) {
      ++counts.already_present;
      continue;
    }
    // Tested only when a row is ready to be added, so rows passed over do not use up the limit.
    // With a limit of 2 and three new rows, scanned ends at 3 and added at 2.
    if (counts.added >= limit) break;
    model::PasteIndex r = rec->copy();
    r.ipfs_cid = std::string(qy::text::trim(*rec->ipfs_cid));
    // The row keeps its id and CID but not who posted it. File name and path are rebuilt for this
    // spool, as the source's path means nothing here; no paste file is created.
    r.author.clear();
    r.client.clear();
    r.user_agent.clear();
    r.ngrams = {};
    r.filename = r.id + ".txt";
    r.uucp_path = spool + "/" + r.filename;
    model::write_paste_index(r, out);
    out += '\n';
    // Makes a later line with the same id count as already present, so the first one in the source
    // wins.
    known.insert(r.id);
    ++counts.added;
  }
  return plan;
}

std::expected<ImportCounts, std::string> import_refs(const std::string& source, const std::string& spool,
                                                     std::uint64_t limit, bool dry_run) {
  auto text = qy::fs::read_file(source);
  if (!text) return std::unexpected(text.error());
  // Checked over the whole source before anything is planned, so a single bad byte refuses the
  // import with the index untouched.
  if (!qy::text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));

  // Works from an unlocked reading of the index and does not create the spool directory, so the
  // counts may differ from a real run made later.
  if (dry_run) {
    auto known = cid_collection::known_ids(spool);
    auto plan = plan_import(*text, known, spool, limit);
    plan.counts.dry_run = true;
    return plan.counts;
  }
  if (auto d = qy::fs::make_dirs(spool, 0777); !d) return std::unexpected(d.error());
  // Planned under the index write lock against the index as it is then, so
  // concurrent imports never write a row twice.
  handlers::IndexWriteLock lock(spool);
  auto known = cid_collection::known_ids(spool);
  auto plan = plan_import(*text, known, spool, limit);
  if (!plan.lines.empty())
    if (auto w = handlers::append_index_lines_held(lock, spool, plan.lines); !w) return std::unexpected(w.error());
  return plan.counts;
}

}  // namespace quillory::ipfs_refs
