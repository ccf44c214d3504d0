/*
 * Counts the rows of a queue snapshot and moves snapshots to and from disk. The JSON text itself
 * is made and parsed by the records functions; the code here adds the file access and puts the
 * step and the path in front of an error. Failures come back as values in std::expected.
 */
#include "queravel/queue/snapshot.hpp"

#include <fmt/format.h>

#include "lib/fs/fs.hpp"

namespace queravel::queue {

Counts summarise(const std::vector<Row>& rows) {
  Counts c;
  // Each row adds to exactly one of local_mirror and no_mirror, so the two always sum to selected.
  for (const auto& r : rows) {
    ++c.selected;
    if (r.mirror) ++c.local_mirror;
    else ++c.no_mirror;
    if (r.fork) ++c.forks;
    // An unset open_prs adds nothing, and a known 0 does not count as a repository with pull
    // requests.
    if (r.open_prs) {
      c.open_prs += *r.open_prs;
      if (*r.open_prs > 0) ++c.repos_with_prs;
    }
    if (r.upstream && r.upstream->behind_by && *r.upstream->behind_by > 0) ++c.behind_upstream;
    if (r.head_moved) ++c.head_moved;
    // A row without a fetch record was not fetched, which is not a failure.
    if (r.fetch && r.fetch->rc != 0) ++c.fetch_failed;
    c.recent_forks += r.recent_forks.size();
    if (r.referenced && *r.referenced > 0) ++c.referenced;
  }
  return c;
}

std::expected<void, std::string> write_snapshot(const std::filesystem::path& path,
                                                const Snapshot& s) {
  std::string text = write_snapshot_text(s);
  text += '\n';
  if (auto w = qy::fs::write_atomic(path, text); !w)
    return std::unexpected(fmt::format("write {}: {}", path.string(), w.error()));
  return {};
}

std::string missing_snapshot_text(const std::string& date, const std::filesystem::path& path) {
  return fmt::format("no snapshot for {} ({} is not there) \u2014 run the queue verb with --date {}, "
                     "or name a day that has one",
                     date, path.string(), date);
}

// The prefix tells a file that could not be read from one that was read but did not parse. The cap
// works out as 512 * 2^20 = 536,870,912 bytes.
std::expected<Snapshot, std::string> read_snapshot(const std::filesystem::path& path) {
  // A snapshot of a few thousand rows is a few megabytes; the cap only
  // keeps a stray huge file from being read whole.
  auto text = qy::fs::read_file(path, 512u << 20);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  auto s = read_snapshot_text(*text);
  if (!s) return std::unexpected(fmt::format("parse {}: {}", path.string(), s.error()));
  return std::move(*s);
}

nlohmann::json counts_json(const Counts& c) {
  nlohmann::json j = {
      {"selected", c.selected},         {"local_mirror", c.local_mirror},
      {"no_mirror", c.no_mirror},       {"forks", c.forks},
      {"open_prs", c.open_prs},         {"repos_with_prs", c.repos_with_prs},
      {"behind_upstream", c.behind_upstream}, {"head_moved", c.head_moved},
      {"fetch_failed", c.fetch_failed}, {"recent_forks", c.recent_forks},
  };
  // The key is absent and not 0, so callers that compare whole objects must expect both shapes.
  if (c.referenced != 0) j["referenced"] = c.referenced;
  return j;
}

}  // namespace queravel::queue
