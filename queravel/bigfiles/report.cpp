/*
 * Renders the plan's records as two Markdown strings; nothing here touches the disk or runs a
 * command. Both renderers collect entries in a vector and join them with newlines, so an entry
 * that itself ends in a newline leaves a blank line behind it. Tables and upload commands are
 * capped, while the counts in the surrounding text come from the full vectors. Sizes go through
 * one whole-megabyte rounding, and the recipe derives its item names from repo and path.
 */
#include "queravel/bigfiles/report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/text/escape.hpp"
#include "lib/text/unicode.hpp"

namespace queravel::bigfiles {

namespace {

constexpr std::size_t kMirrorRows = 12;
constexpr std::size_t kTrackedRows = 20;
// Caps the commands only; the recipe's introduction still states the full candidate count.
constexpr std::size_t kRecipeFiles = 200;
// Counts bytes, not characters. The recipe puts the ten bytes of "repo-data-" in front afterwards,
// so a full name can reach 100 bytes.
constexpr std::size_t kItemBytes = 90;

// Newlines go between entries only, so a caller that wants a final one adds it.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Builds a new string, so inserted text is not scanned again and may be longer than the character
// it replaces.
std::string replace_all(std::string s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

// Keeps the comment one line whatever a name holds.
std::string one_line(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

// Answers an empty string for a non-object, a missing key or a value of another type, where get
// would throw.
std::string text_member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Works for Blob and Tracked iterators alike, since both have size, verdict and path. The empty
// entry at the end closes the table, so the next heading does not run into it.
void file_rows(std::vector<std::string>& lines, auto first, auto last) {
  lines.emplace_back("| size | verdict | path |");
  lines.emplace_back("|---|---|---|");
  for (auto it = first; it != last; ++it)
    lines.push_back(fmt::format("| {} MB | {} | `{}` |", mb(it->size), it->verdict, it->path));
  lines.emplace_back();
}

}  // namespace

// Divides by 1,048,576 and rounds down: 2,097,151 bytes give 1, and 1,500 bytes give 0.
std::uint64_t mb(std::uint64_t bytes) { return bytes >> 20; }

// For example "~/projects/dazu" with "data/big.json" gives "home-projects-dazu-data-big.json".
std::string item_id(std::string_view repo, std::string_view path) {
  std::string id = replace_all(replace_all(std::string(repo), '/', "-"), '~', "home");
  id += '-';
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  id += replace_all(std::string(path), '/', "-");
  // A plain cut at byte 90 could leave half of a multi-byte UTF-8 character at the end.
  id.resize(qy::text::floor_char_boundary(id, kItemBytes));
  return id;
}

std::string render_report(const std::vector<Scanned>& scanned, const std::vector<Tracked>& tracked,
                          const nlohmann::json& failures, std::size_t mirror_pairs,
                          std::uint64_t threshold) {
  std::vector<std::string> lines;
  lines.emplace_back("# Large files: what is big, what is data, what to do\n");
  lines.push_back(fmt::format(
      "Threshold {} MB. Scanned the {} biggest of {} mirrors (by `git count-objects -vH`), all of "
      "history, not just HEAD.\n",
      mb(threshold), scanned.size(), mirror_pairs));
  lines.emplace_back("| mirror | pack | blobs over threshold | total |");
  lines.emplace_back("|---|---|---|---|");
  for (const auto& s : scanned)
    lines.push_back(fmt::format("| {} | {} | {} | {} MB |", s.repo, s.pack, s.blobs.size(), mb(s.total)));
  lines.emplace_back();
  for (const auto& s : scanned) {
    // A mirror without large blobs keeps its row in the summary table above but gets no section.
    if (s.blobs.empty()) continue;
    lines.push_back("## " + s.repo + "\n");
    // The min keeps the end iterator inside the vector; with 3 blobs, begin() + 12 would be
    // undefined.
    file_rows(lines, s.blobs.begin(), s.blobs.begin() + std::min(s.blobs.size(), kMirrorRows));
  }
  if (!tracked.empty()) {
    lines.push_back(fmt::format("## Tracked files in this checkout over threshold ({})\n", tracked.size()));
    file_rows(lines, tracked.begin(), tracked.begin() + std::min(tracked.size(), kTrackedRows));
  }
  // The array test comes first because failures is free-form JSON; null or an object prints no
  // section.
  if (failures.is_array() && !failures.empty()) {
    lines.emplace_back("## Mirrors that could not be scanned\n");
    for (const auto& f : failures)
      lines.push_back(fmt::format("- {}: {}", text_member(f, "repo"), text_member(f, "error")));
    lines.emplace_back();
  }
  lines.push_back(fmt::format(
      "Nothing above was deleted or rewritten: `split` is a source file that should be divided, "
      "`archive` is data that should leave git for the {}, `review` is neither.\n",
      kService));
  // The last entry already ends in a newline, so this one makes the report end with a blank line.
  return join(lines) + "\n";
}

std::string render_recipe(const std::vector<Candidate>& candidates, std::uint64_t threshold) {
  using qy::text::shell_quote;
  std::vector<std::string> body;
  body.push_back(fmt::format("# {} upload plan \u2014 run after `ia configure`", kService));
  body.emplace_back();
  const std::size_t n = std::min(candidates.size(), kRecipeFiles);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = candidates[i];
    // A line break in a name would end the shell comment and turn the rest of the name into a
    // command, hence one_line.
    body.push_back(fmt::format("# {}: {} ({} MB)", one_line(c.repo), one_line(c.path), mb(c.size)));
    const std::string file = (std::filesystem::path(c.mirror) / c.path).string();
    // The title is quoted as one argument, so the space between repo and path does not split it
    // and a leading "~" stays literal.
    body.push_back(fmt::format("ia upload {} {} {} --retries 3",
                               shell_quote("repo-data-" + item_id(c.repo, c.path)), shell_quote(file),
                               shell_quote("--metadata=title:" + c.repo + " " + c.path)));
    body.emplace_back();
  }
  std::string out = fmt::format("# {} move plan\n\n", kService);
  out += fmt::format(
      "{} data files over {} MB are archive candidates. `ia` is installed on this host but "
      "`~/.config/ia.ini` does not exist, so nothing was uploaded; the recipe below is generated "
      "from the manifest.\n\n",
      candidates.size(), mb(threshold));
  out +=
      "Order of operations per file: upload \u2192 verify the item's checksum \u2192 `git rm "
      "--cached` \u2192 add the path to `.gitignore` \u2192 rewrite history with `git filter-repo "
      "--path <p> --invert-paths` only where the mirror has no consumers, because that changes "
      "every commit id.\n\n";
  out += "```sh\n" + join(body) + "\n```\n";
  return out;
}

}  // namespace queravel::bigfiles
