/*
 * Turns a bug report into a stored Markdown paste that also names terminal capture files found on
 * the host. report_bug fills in defaults, has the folders chosen and listed, puts the text
 * together and hands the paste to create_paste_inner, whose response it returns. Only file names
 * and paths go into the text; the captures are not opened here. Nothing is kept between calls, so
 * the environment and the folders are read anew for each report.
 */
#include "server/intake/bug_report.hpp"

#include <cstdlib>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/intake/create_paste.hpp"

namespace quillory::handlers {

namespace {
// The operator's capture folders: session recovery, the performance
// toolkit's tmux captures, and the shared scratch folder.
const char* const kDefaultCaptureDirs[] = {"/mnt/data1/rescue/captures", "/mnt/data1/perf/tmux-captures",
                                           "/mnt/data1/tmp"};
}  // namespace

std::vector<std::filesystem::path> capture_log_dirs() {
  std::vector<std::filesystem::path> out;
  const char* v = std::getenv("BUG_REPORT_CAPTURE_DIRS");
  // A blank value falls back to the defaults, but ":" alone is not blank: its pieces are dropped
  // and the list comes back empty.
  if (v && !qy::text::trim(v).empty()) {
    std::string_view s(v);
    std::size_t start = 0;
    for (;;) {
      auto at = s.find(':', start);
      // "/a: :/b" gives /a and /b. The last piece has no colon after it, so it runs to the end of
      // the string.
      auto piece = qy::text::trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (!piece.empty()) out.emplace_back(std::string(piece));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    return out;
  }
  for (const char* d : kDefaultCaptureDirs) out.emplace_back(d);
  return out;
}

std::string collect_recent_tmux_logs(const std::vector<std::filesystem::path>& dirs) {
  std::string out;
  for (const auto& dir : dirs) {
    auto entries = qy::fs::list_dir(dir);
    // A folder that cannot be listed is passed over, so the others still contribute.
    if (!entries) continue;
    for (const auto& e : *entries) {
      // The name becomes part of the paste's text, so one that is not valid UTF-8 is left out.
      if (!qy::text::is_valid_utf8(e.name)) continue;
      // The match is case-sensitive and anywhere in the name: "old-tmux.log" is listed, "TMUX.log"
      // is not.
      if (e.name.find("tmux") == std::string::npos && e.name.find("rescue") == std::string::npos &&
          e.name.find("capture") == std::string::npos)
        continue;
      if (!out.empty()) out += '\n';
      out += "- " + e.name + " (\"" + (dir / e.name).string() + "\")";
    }
  }
  if (out.empty()) return "(no recent tmux capture logs found)";
  return out;
}

std::string collect_recent_tmux_logs() { return collect_recent_tmux_logs(capture_log_dirs()); }

std::string report_text(const std::string& title, const std::string& description, const std::string& logs) {
  return "# Report Bug\n\n**Title:** " + title + "\n\n**Description:** " + description +
         "\n\n---\n\nRecent Tmux Log Files:\n" + logs + "\n\n--- End ---\n";
}

qy::http::Response report_bug(const model::ReportBug& body) {
  // The default covers only an absent title; an empty string that was sent stays empty.
  const std::string title = body.title.value_or("Report Bug");
  const std::string description = body.description.value_or("No description provided");
  model::Paste paste;
  paste.content = report_text(title, description, collect_recent_tmux_logs());
  paste.title = title;
  paste.description = description;
  return create_paste_inner(paste);
}

}  // namespace quillory::handlers
