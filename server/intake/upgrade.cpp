// POST "/upgrade": brings every index record up to date with the current
// tagging. The pastes are read and tagged without a lock, each under a
// share of the work budget; then, under the index's rewrite lock, the index
// as it is by then is rewritten with the upgraded lines in place and every
// line appended meanwhile kept, and the new index replaces the old one by a
// rename, so a failed write leaves the old index whole.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/bounds.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/paste_routes.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/records.hpp"
#include "server/model/stored.hpp"

namespace quillory::handlers {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

// The lines after the first empty line, joined by line feeds.
std::string body_of(std::string_view file) {
  auto lines = tagging::split_lines(file);
  std::string out;
  bool in_body = false;
  bool first = true;
  for (auto line : lines) {
    if (!in_body) {
      in_body = line.empty();
      continue;
    }
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  return out;
}

enum class Outcome { upgraded, kept, gone };

// Pastes larger than this are tagged from their first bytes only (a MiB and
// room for the header, as creation derives its tags): the whole file is
// never held. Their missing IPFS CID is not made here.
constexpr std::size_t kWholeRead = (std::size_t{1} << 20) + (std::size_t{64} << 10);
// What the work on one paste holds, per byte read: the bytes, the body, its
// lower-cased copy and the tags.
constexpr std::uint64_t kWorkPerByte = 4;

Outcome upgrade_record(const std::string& spool, model::PasteIndex& rec, const std::function<bool()>& gone) {
  if (!model::direct_spool_name(rec.filename)) return Outcome::kept;
  const std::string path = spool + "/" + rec.filename;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::kept;
  // A share of the work budget before the read, which reads no more than
  // the share covers whatever the file has become meanwhile.
  const std::uint64_t bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kWholeRead + 1);
  std::optional<core::WorkBudget::Share> share;
  auto& budget = core::paste_work_budget();
  while (!share) {
    auto got = budget.take(std::max<std::uint64_t>(bytes, 1) * kWorkPerByte,
                           std::chrono::seconds(core::bounds().paste_work_wait_seconds), gone);
    if (got) share.emplace(std::move(*got));
    else if (got.error() == core::WorkBudget::Refusal::gone) return Outcome::gone;
    else if (gone && gone()) return Outcome::gone;
    // Refused at once (no wait, or the line is full): the next try waits
    // for room to be given back, not for the processor.
    else budget.await_release(std::chrono::seconds(1));
  }
  auto file = qy::fs::read_regular_prefix(path, kWholeRead + 1);
  if (!file) return Outcome::kept;
  const bool whole = file->size() <= kWholeRead;
  if (!whole) file->resize(qy::text::floor_char_boundary(*file, kWholeRead));
  if (!qy::text::is_valid_utf8(*file)) return Outcome::kept;
  // What was posted, as its kind's reader gives it (no header, no sheaf
  // section); a text of another layout by this route's own rule.
  const std::string body = stored_kind(std::string_view(*file).substr(0, 64 * 1024), rec.id, &rec) == StoredKind::text
                               ? body_of(*file)
                               : stored_content_of(*file, rec.id, &rec);
  file.value().clear();
  auto tags = tagging::auto_tag(body);
  std::string description = tagging::auto_describe(body);

  const std::string lower = tagging::ascii_lower(body);
  if (lower.find("<html") != std::string::npos || lower.find("<!doctype") != std::string::npos) {
    if (auto t = tagging::extract_html_title(body)) rec.title = *t;
  } else if (rec.title.empty() || rec.title == "untitled") {
    rec.title = description;
  }

  if (whole && (!rec.ipfs_cid || rec.ipfs_cid->empty()))
    rec.ipfs_cid = ipfs::ipfs_add_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));

  for (auto& t : tags) rec.keywords.push_back(std::move(t));
  std::sort(rec.keywords.begin(), rec.keywords.end());
  rec.keywords.erase(std::unique(rec.keywords.begin(), rec.keywords.end()), rec.keywords.end());
  rec.description = std::move(description);
  return Outcome::upgraded;
}

std::mutex& one_run() {
  static std::mutex m;
  return m;
}

}  // namespace

qy::http::Response upgrade(const std::string& spool, const std::function<bool()>& gone) {
  // One run at a time: a second request is refused, not queued.
  std::unique_lock one(one_run(), std::try_to_lock);
  if (!one.owns_lock()) return qy::http::Response::json(409, R"({"error":"an upgrade is already running"})");
  std::uint64_t total = 0;
  std::uint64_t upgraded = 0;
  auto counts = [&] {
    nlohmann::ordered_json j;
    j["total"] = total;
    j["upgraded"] = upgraded;
    return qy::http::Response::json(200, j.dump());
  };

  // Reading and tagging hold no lock: posts go on meanwhile.
  const std::string path = index_path(spool);
  std::unordered_map<std::string, std::string> rewritten;  // a line as read -> its new text
  {
    auto text = qy::fs::read_file(path);
    if (!text || !qy::text::is_valid_utf8(*text)) return counts();
    for (auto line : tagging::split_lines(*text)) {
      if (qy::text::trim(line).empty()) continue;
      auto rec = model::read_paste_index(line);
      if (!rec) continue;  // kept in its place, unchanged
      ++total;
      const Outcome o = upgrade_record(spool, *rec, gone);
      if (o == Outcome::gone) return core::client_gone();
      if (o == Outcome::upgraded) ++upgraded;
      std::string out;
      model::write_paste_index(*rec, out);
      if (out != line) rewritten.emplace(std::string(line), std::move(out));
    }
  }

  // Only the rewrite excludes appenders; it keeps every line appended since
  // the read, and every line it did not upgrade, as it finds it.
  IndexRewriteLock lock(spool);
  auto text = qy::fs::read_file(path);
  if (!text) return counts();
  std::string out;
  out.reserve(text->size() + text->size() / 4);
  for (auto line : tagging::split_lines(*text)) {
    if (qy::text::trim(line).empty()) continue;
    if (auto it = rewritten.find(std::string(line)); it != rewritten.end()) out += it->second;
    else out.append(line);
    out += '\n';
  }
  // The rewritten index keeps the mode bits of the one it replaces.
  qy::fs::AtomicOptions opts;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) opts.mode = st.st_mode & 07777;
  auto w = qy::fs::write_atomic(path, out, opts);
  if (w && ::chmod(path.c_str(), opts.mode) != 0)
    logger().warn("[upgrade] cannot keep the mode of {}: {}", path, qy::text::last_os_error());
  if (!w) {
    logger().error("[upgrade] failed to rewrite {}: {}", path, w.error());
    return qy::http::Response::json(
        500, nlohmann::json({{"error", fmt::format("failed to rewrite {}: {}", path, w.error())}})
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return counts();
}

}  // namespace quillory::handlers
