/*
 * Lists what one archive file holds, as plain text, a short summary or JSON, and writes the result
 * to the Output it is given. The file is read whole under a size cap and unpacked in memory by
 * archive::extract under limits of its own. Entries above a size limit are then left out of the
 * listing, while the totals still come from the whole archive. A read or extract failure returns
 * as an error before anything is printed.
 */
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/archives/extract.hpp"
#include "server/cli/runners.hpp"
#include "server/core/bounds.hpp"

namespace quillory {
namespace {

// 10 * 1024 * 1024 bytes, used when no limit is given. The comparison is inclusive, so an entry of
// exactly 10485760 bytes is still listed.
constexpr std::uint64_t kDefaultMaxFileSize = 10'485'760;

// The last component of the path; "" for a path ending in ".." or naming
// no file ("/", ".", "").
std::string last_component(std::string_view path) {
  // A view into the caller's path; text is copied once, at the return.
  std::string_view last;
  // Empty and "." parts are skipped, so "dir/x.zip/" and "dir//x.zip/." both give "x.zip".
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // Without a further slash the rest becomes empty, which ends the loop after this part.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!part.empty() && part != ".") last = part;
  }
  // Tested after the walk, so a ".." in the middle does no harm: "a/../b" gives "b".
  if (last == "..") return {};
  return qy::text::utf8_lossy(last);
}

// Just s is lowered, so the suffix must be passed in lower case. The size test comes first because
// the subtraction would wrap for a shorter s.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && qy::text::ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

// A ".md" entry counts when it is text, a ".lean" entry in either case. The caller passes every
// entry, so the size limit plays no part in this number.
std::uint64_t markdown_count(const std::vector<archive::ArchiveEntry>& entries) {
  std::uint64_t n = 0;
  for (const auto& e : entries)
    if ((ends_with_ascii_ci(e.path, ".md") && archive::is_text(e)) || ends_with_ascii_ci(e.path, ".lean")) ++n;
  return n;
}

}  // namespace

RunOutcome run_archive_cli(const ArchiveArgs& a, Output& out) {
  const core::Bounds& bounds = core::bounds();
  // A device or a pipe has no size to check first: the cap holds while reading.
  auto bytes = qy::fs::read_input_file(a.input, bounds.input);
  if (!bytes) return std::unexpected("Failed to read file: " + bytes.error());
  archive::Limits limits;
  limits.max_decoded = bounds.archive_decoded;
  limits.xz_memory = bounds.xz_memory;
  auto result = archive::extract(*bytes, last_component(a.input), limits);
  if (!result) return std::unexpected("Archive error: " + result.error());
  // The packed bytes are not read again, so their memory is given up before the listing is built;
  // clear() alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  const auto& r = *result;

  if (a.wendrik) {
    static const qy::log::Logger log{"quillory"};
    log.info("Wendrik project path: {}", *a.wendrik);
  }
  if (a.category) out.print(fmt::format("Category filter: {}\n", *a.category));
  if (a.markdown_only) out.print(fmt::format("Markdown-only mode: {} entries\n", markdown_count(r.entries)));

  const std::uint64_t limit = a.max_file_size.value_or(kDefaultMaxFileSize);
  // Pointers into the result's entries, which spares copying their content; result must outlive
  // this list.
  std::vector<const archive::ArchiveEntry*> listed;
  for (const auto& e : r.entries)
    if (e.size <= limit) listed.push_back(&e);

  if (a.format == "summary") {
    std::string text = fmt::format(
        "Archive Summary:\n  Filename: {}\n  Total entries: {}\n  Total size: {} bytes\n"
        "  Filtered entries (size <= {} bytes): {}\n",
        r.filename, r.entry_count, r.total_size, limit, listed.size());
    if (a.patterns) text += "  Pattern analysis: enabled\n";
    out.print(text);
  } else if (a.format == "json") {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto* e : listed) {
      nlohmann::json j;
      // An entry without content gets an explicit null, so the key is there for each listed entry.
      j["content"] = e->content ? nlohmann::json(*e->content) : nlohmann::json(nullptr);
      j["is_dir"] = e->is_dir;
      j["path"] = e->path;
      j["size"] = e->size;
      entries.push_back(std::move(j));
    }
    nlohmann::json doc;
    doc["entries"] = std::move(entries);
    // Taken from the whole archive: this can be larger than the length of the "entries" array when
    // the size limit left some out.
    doc["entry_count"] = r.entry_count;
    doc["filename"] = r.filename;
    doc["total_size"] = r.total_size;
    out.print(qy::json::dump(doc, qy::json::Style::pretty) + "\n");
  } else {
    std::string text =
        fmt::format("Archive: {}\nEntries: {}\nTotal size: {} bytes\n", r.filename, r.entry_count, r.total_size);
    // Numbers the listed entries from 1, without gaps for those left out.
    std::size_t i = 0;
    for (const auto* e : listed) {
      text += fmt::format("  {}\n    Path: {}\n    Size: {} bytes\n", ++i, e->path, e->size);
      if (archive::is_text(*e)) text += "    Type: text\n";
      text += "\n";
    }
    if (a.patterns) text += "Pattern analysis (ngrams/prefixes/suffixes): would be computed here\n";
    out.print(text);
  }
  return Outcome::finished;
}

}  // namespace quillory
