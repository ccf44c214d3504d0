// POST "/upgrade": brings every index record up to date with the current
// tagging. The whole read-modify-write holds the index lock, so a paste
// appended meanwhile waits and is not lost, and the new index replaces the
// old one by a rename, so a failed write leaves the old index whole.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/intake/paste_routes.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/records.hpp"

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

bool upgrade_record(const std::string& spool, model::PasteIndex& rec) {
  if (!model::direct_spool_name(rec.filename)) return false;
  auto file = qy::fs::read_file(spool + "/" + rec.filename);
  if (!file || !qy::text::is_valid_utf8(*file)) return false;
  const std::string body = body_of(*file);
  auto tags = tagging::auto_tag(body);
  std::string description = tagging::auto_describe(body);

  const std::string lower = tagging::ascii_lower(body);
  if (lower.find("<html") != std::string::npos || lower.find("<!doctype") != std::string::npos) {
    if (auto t = tagging::extract_html_title(body)) rec.title = *t;
  } else if (rec.title.empty() || rec.title == "untitled") {
    rec.title = description;
  }

  if (!rec.ipfs_cid || rec.ipfs_cid->empty())
    rec.ipfs_cid = ipfs::ipfs_add_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));

  for (auto& t : tags) rec.keywords.push_back(std::move(t));
  std::sort(rec.keywords.begin(), rec.keywords.end());
  rec.keywords.erase(std::unique(rec.keywords.begin(), rec.keywords.end()), rec.keywords.end());
  rec.description = std::move(description);
  return true;
}

}  // namespace

qy::http::Response upgrade(const std::string& spool) {
  std::uint64_t total = 0;
  std::uint64_t upgraded = 0;
  auto counts = [&] {
    nlohmann::ordered_json j;
    j["total"] = total;
    j["upgraded"] = upgraded;
    return qy::http::Response::json(200, j.dump());
  };

  IndexRewriteLock lock(spool);
  const std::string path = index_path(spool);
  auto text = qy::fs::read_file(path);
  if (!text || !qy::text::is_valid_utf8(*text)) return counts();

  std::string out;
  out.reserve(text->size() + text->size() / 4);
  for (auto line : tagging::split_lines(*text)) {
    if (qy::text::trim(line).empty()) continue;
    auto rec = model::read_paste_index(line);
    if (!rec) {
      out.append(line);  // kept in its place, unchanged
      out += '\n';
      continue;
    }
    ++total;
    if (upgrade_record(spool, *rec)) ++upgraded;
    model::write_paste_index(*rec, out);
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
