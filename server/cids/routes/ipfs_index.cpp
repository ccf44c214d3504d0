/*
 * Answers one page of the posts that have an IPFS CID, with a check of the local block store for
 * each match. load_page takes the rows from a cache per spool, filters them in their given order,
 * counts all matches and moves only the requested slice into the page. report_of then reshapes
 * that page for the renderer.
 */
#include "server/cids/routes/ipfs_index.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/search/catalogue.hpp"

namespace quillory::ipfs_index {

namespace {

using Stamp = qy::fs::FileStamp;

// The rows of index.jsonl, read again only when the file changed; the
// metadata fallback (no readable index) is read every time.
std::shared_ptr<const RowsWithSource> rows_of(const std::string& spool) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::pair<Stamp, std::shared_ptr<const RowsWithSource>>> cache;
  // The stamp is taken before the rows are read. If the file changes in between, the rows are
  // stored under the old stamp and the next call reads again; the other order could keep stale
  // rows.
  const auto stamp = qy::fs::file_stamp(spool + "/index.jsonl");
  if (stamp) {
    std::lock_guard lock(mu);
    if (auto it = cache.find(spool); it != cache.end() && it->second.first == *stamp) return it->second.second;
  }
  auto rows = std::make_shared<const RowsWithSource>(rows_with_source(spool));
  if (stamp && rows->source == "index.jsonl") {
    std::lock_guard lock(mu);
    if (cache.size() > 16 && !cache.contains(spool)) cache.clear();
    cache[spool] = {*stamp, rows};
  }
  return rows;
}

bool has_char(std::string_view s) { return !qy::text::trim(s).empty(); }

}  // namespace

IpfsIndex load_page(const std::string& spool, const std::string& query, std::uint64_t offset, std::uint64_t limit) {
  const auto rows = rows_of(spool);
  const std::string needle = qy::text::to_lower(qy::text::trim(query));
  const auto repo = ipfs::repo_root();
  IpfsIndex page;
  page.source = rows->source;
  page.scanned = rows->scanned;
  std::vector<IpfsPost> kept;
  std::vector<std::optional<std::uint64_t>> sizes;
  for (const auto& r : rows->rows) {
    if (r.ipfs_cid.empty()) continue;
    IpfsPost p{r.id, r.title, r.ipfs_cid, r.cid, r.timestamp, r.size, false, std::nullopt};
    if (!has_char(p.title)) p.title = std::string(qy::text::cut_chars(qy::text::trim(r.description), 80));
    if (!needle.empty() && qy::text::to_lower(p.id).find(needle) == std::string::npos &&
        qy::text::to_lower(p.title).find(needle) == std::string::npos &&
        qy::text::to_lower(p.ipfs_cid).find(needle) == std::string::npos)
      continue;
    // One look-up per entry: its size serves the page entries too.
    std::optional<std::uint64_t> bytes;
    // Without a repository root every post stays unavailable and has no block size.
    if (repo) {
      if (auto path = ipfs::block_path_in(*repo, p.ipfs_cid)) {
        struct stat st {};
        if (::stat(path->c_str(), &st) == 0) {
          p.available = true;
          bytes = static_cast<std::uint64_t>(st.st_size);
        }
      }
    }
    // Counts over all matches, not just the page, which is why blocks are checked before the
    // paging.
    if (p.available) ++page.available;
    kept.push_back(std::move(p));
    sizes.push_back(bytes);
  }
  page.matched = kept.size();
  // An offset past the end becomes the match count: with 30 matches, offset 50 gives 30 and no
  // posts, while offset 20 with limit 20 gives the last 10.
  page.offset = std::min<std::uint64_t>(offset, page.matched);
  for (std::uint64_t i = page.offset; i < kept.size() && page.posts.size() < limit; ++i) {
    kept[i].block_bytes = sizes[i];
    page.posts.push_back(std::move(kept[i]));
  }
  return page;
}

// A missing block is reported with size 0; the available flag tells it from a block that is really
// empty.
view::IpfsIndexReport report_of(const IpfsIndex& page) {
  view::IpfsIndexReport r;
  r.source = page.source;
  r.matched = page.matched;
  r.scanned = page.scanned;
  for (const auto& p : page.posts)
    r.rows.push_back({p.timestamp, p.id, p.title, p.ipfs_cid, p.size, p.available, p.block_bytes.value_or(0)});
  return r;
}

}  // namespace quillory::ipfs_index
