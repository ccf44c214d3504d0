/*
 * Lists a capture directory once and sorts its entries into recordings of single tasks and bundle
 * folders. For each bundle it reads the session file and the pull-request lists through a file
 * gate, with two process-wide caches holding the parsed results. A file that is missing, refused
 * or unreadable leaves its part of the bundle empty, and the bundle is still reported. Bundles are
 * sorted at the end, while recordings keep the listing order.
 */
#include "server/work/bundles.hpp"

#include <algorithm>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/model/bodies.hpp"
#include "server/work/file_gate.hpp"
#include "server/work/task_scan.hpp"

namespace quillory::surface {
namespace fs = std::filesystem;
namespace {

// The flag tells a file that could not be parsed from one that lists no sessions. A failed parse
// is cached like a good one, so a bad file is not parsed again until it changes.
struct SessionsFacts {
  bool ok = false;
  std::string captured_at;
  std::vector<SessionRow> rows;
};

SessionsFacts sessions_of(std::string_view bytes) {
  SessionsFacts f;
  if (!qy::text::is_valid_utf8(bytes)) return f;
  auto file = read_sessions_file(bytes);
  if (!file) return f;
  f.ok = true;
  f.captured_at = std::move(file->captured_at);
  f.rows = std::move(file->sessions);
  return f;
}

// None when the file is not UTF-8 text.
std::optional<std::vector<Pr>> prs_of(std::string_view bytes) {
  if (!qy::text::is_valid_utf8(bytes)) return std::nullopt;
  std::vector<Pr> out;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qy::text::trim(line);
    if (!line.starts_with('#')) continue;
    std::size_t end = 1;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // "#12 fix/ui Repair the menu" gives number 12, branch "fix/ui" and title "Repair the menu". A
    // line whose digits do not parse as a 32-bit number is dropped, and one without a space after
    // the branch gets an empty title.
    auto n = qy::text::parse_unsigned<std::uint32_t>(line.substr(1, end - 1));
    if (!n) continue;
    std::string_view rest = qy::text::trim(line.substr(end));
    Pr pr{*n, {}, {}};
    if (auto sp = rest.find(' '); sp != std::string_view::npos) {
      pr.branch = std::string(rest.substr(0, sp));
      pr.title = std::string(qy::text::trim(rest.substr(sp + 1)));
    } else {
      pr.branch = std::string(rest);
    }
    out.push_back(std::move(pr));
  }
  return out;
}

}  // namespace

fs::path capture_dir() {
  // A value of only white space counts as unset. Without a HOME the path is relative to the
  // working directory.
  auto v = env_text("JOLV_CAPTURE_DIR");
  if (v && !qy::text::trim(*v).empty()) return expand_path(*v);
  auto home = env_text("HOME");
  if (home && !home->empty()) return fs::path(*home) / "projects/tmux/logs";
  return fs::path("projects/tmux/logs");
}

BundleScan scan_bundles(const fs::path& dir) {
  BundleScan out;
  auto entries = qy::fs::list_dir(dir);
  if (!entries) return out;
  auto roots = surface_roots();
  // The scanned directory may differ from the configured one, so it becomes a root itself;
  // otherwise the gate could refuse its files.
  roots.push_back(dir);
  const Gate gate(std::move(roots));
  static FileCache<SessionsFacts> sessions_cache;
  static FileCache<std::optional<std::vector<Pr>>> prs_cache;
  for (const auto& e : *entries) {
    const fs::path path = dir / e.name;
    const std::string name = qy::text::utf8_lossy(e.name);
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && name.ends_with(".cast")) {
      // 13 is the length of "capture-task-" and 18 adds ".cast". From
      // "capture-task-fix-ui-_01.cast" the stem is "fix-ui-_01" and the slug "fix-ui"; without
      // "-_" the last dash is the cut.
      if (!name.starts_with("capture-task-") || name.size() < 18) continue;
      const std::string_view stem = std::string_view(name).substr(13, name.size() - 18);
      auto sep = stem.rfind("-_");
      if (sep == std::string_view::npos) sep = stem.rfind('-');
      if (sep == std::string_view::npos || sep == 0) continue;
      out.casts.push_back(TaskCast{std::string(stem.substr(0, sep)), path});
      continue;
    }
    if (!fs::is_directory(path, ec) || !(name.starts_with("capture-") || name.starts_with("ops-capture-"))) continue;
    Bundle b;
    b.name = name;
    b.dir = path;
    auto s = sessions_cache.get(gate, path / "context" / "sessions.json", kFileLimit,
                                [](std::string_view bytes) { return sessions_of(bytes); });
    if (s && s->ok) {
      b.captured_at = s->captured_at;
      for (const auto& row : s->rows) {
        if (row.path.empty() && row.branch.empty()) continue;
        // An empty path keeps the positions of paths and sessions together.
        b.paths.push_back(row.path);
        b.sessions.push_back(SessionHit{row.target, row.branch, row.agent});
      }
    }
    if (auto ctx = qy::fs::list_dir(path / "context")) {
      for (const auto& f : *ctx) {
        if (!qy::text::is_valid_utf8(f.name) || !f.name.ends_with(".prs.txt")) continue;
        auto prs = prs_cache.get(gate, path / "context" / f.name, kFileLimit,
                                 [](std::string_view bytes) { return prs_of(bytes); });
        // Two layers are checked: the gate's error outside, and the missing value for a file that
        // is not UTF-8 inside.
        if (!prs || !*prs) continue;
        // A number found in several lists is kept once, as first met in listing order.
        for (const auto& pr : **prs)
          if (std::none_of(b.prs.begin(), b.prs.end(), [&](const Pr& q) { return q.number == pr.number; }))
            b.prs.push_back(pr);
      }
    }
    out.bundles.push_back(std::move(b));
  }
  std::stable_sort(out.bundles.begin(), out.bundles.end(),
                   [](const Bundle& a, const Bundle& b) { return a.name > b.name; });
  return out;
}

}  // namespace quillory::surface
