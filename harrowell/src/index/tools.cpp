/*
 * Builds the tool catalogue from a directory of scripts. Names are filtered and sorted first; then
 * each file's path is resolved, a bounded head of it is read, and one pass over its lines collects
 * the description and the flags. Parsing works on plain text and does no I/O, so it can be tested
 * by itself. A file that cannot be read, or is not UTF-8, stays in the catalogue with the default
 * description and no flags. No state is kept between calls.
 */
#include "harrowell/src/index/tools.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell {

namespace {

// Compared as whole names. A script whose name begins with "onboard" needs no entry here.
constexpr std::array<std::string_view, 6> kFixedNames = {"lib-today.sh",       "clone-today.sh",
                                                         "refresh-repos.sh",   "check-onboarded.sh",
                                                         "repo-master-list.sh", "master-list-to-parquet.py"};
// Scripts are the operator's; only their head is read (120 lines rarely
// pass a few KiB).
constexpr std::size_t kReadCap = 1 << 20;
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// The text up to the first white space, and what follows that character.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  // next_code_point moves pos past the character, so "at" keeps its start. The white space itself
  // lands in neither half: "--days N" gives "--days" and "N".
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(s, pos);
    if (qy::text::is_unicode_space(cp)) return {s.substr(0, at), s.substr(pos)};
  }
  return {s, {}};
}

// Marks a word as the placeholder for a flag's value. One lower-case letter rules it out, but
// digits alone pass: "--b 10 items" becomes the flag "--b 10" with the help "items".
bool metavariable(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string read_head(const std::filesystem::path& path) {
  auto text = qy::fs::read_regular_prefix(path, kReadCap);
  if (!text) {
    // read_regular_prefix does not follow links; the canonical path has none
    // left, but a joined fallback path may.
    text = qy::fs::read_file(path, kReadCap);
    if (!text) return {};
  }
  // A text of exactly kReadCap bytes may have been cut inside a line or a character. Keeping it up
  // to the last line break drops the partial line, so that half a character does not make the
  // whole text fail the UTF-8 check below. With no line break nothing is kept.
  if (text->size() == kReadCap) text->resize(text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1);
  if (!qy::text::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

}  // namespace

bool is_tool_name(std::string_view name) {
  bool kept = name.starts_with("onboard") || std::find(kFixedNames.begin(), kFixedNames.end(), name) != kFixedNames.end();
  // A "~" anywhere rules a name out, which also drops editor backups such as "onboard-x.sh~".
  return kept && name.find('~') == std::string_view::npos;
}

Tool tool_of_text(std::string name, std::string path, std::string_view text) {
  Tool t{std::move(name), std::move(path), {}, {}};
  bool in_usage = false;
  std::size_t pos = 0, lines = 0;
  while (pos < text.size() && lines < kToolHeaderLines) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lines;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = qy::text::trim(line);
    // Before the usage block, code and blank lines are passed over, so a header may start late.
    // Inside it the first such line ends the whole scan, and a description further down is not
    // found.
    if (line.empty() || line.front() != '#') {
      if (in_usage) break;
      continue;
    }
    std::string_view c = qy::text::trim(line.substr(1));
    // The first em dash with text after it wins. A dash with nothing behind it leaves the field
    // empty, so later lines are still tried.
    if (t.description.empty()) {
      if (auto d = c.find(kEmDash); d != std::string_view::npos) {
        std::string_view after = qy::text::trim(c.substr(d + kEmDash.size()));
        if (!after.empty()) t.description = std::string(after);
      }
    }
    // A prefix match, so "Usage" and "Usage: x.sh [options]" both open the block. The rest of that
    // line is not read for flags.
    if (c.starts_with("Usage")) {
      in_usage = true;
      continue;
    }
    if (!in_usage) continue;
    if (c.empty()) break;
    auto [token, rest0] = first_word(c);
    // Lines of prose within the block are skipped; they are not joined to the help of the flag
    // above.
    if (!token.starts_with('-')) continue;
    std::string_view rest = qy::text::trim(rest0);
    if (rest.empty()) {
      t.flags.emplace_back(std::string(token), "");
      continue;
    }
    auto [word, after] = first_word(rest);
    // "--days N   how far back" becomes the flag "--days N" with its help. In "--since DATE"
    // nothing follows the word, so DATE is taken as the help.
    if (!after.empty() && metavariable(word)) {
      t.flags.emplace_back(std::string(token) + " " + std::string(word), std::string(qy::text::trim(after)));
    } else {
      t.flags.emplace_back(std::string(token), std::string(rest));
    }
  }
  if (t.description.empty()) t.description = t.name + " (no header description)";
  return t;
}

Tool read_tool(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path joined = dir / name;
  std::error_code ec;
  // With the error code this does not throw on a file system error. When a link points nowhere,
  // the joined path is used instead and the tool is still listed.
  std::filesystem::path canonical = std::filesystem::canonical(joined, ec);
  const std::filesystem::path& path = ec ? joined : canonical;
  // The path text is made valid UTF-8 for the JSON, while the file is read through the unchanged
  // path.
  return tool_of_text(name, qy::text::utf8_lossy(path.string()), read_head(path));
}

std::vector<Tool> read_tools(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {};
  while (dirent* ent = ::readdir(d.get())) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    // Only the name is checked, not the kind of file, so a directory with a matching name is
    // listed too. Names that are not UTF-8 are left out.
    if (!qy::text::is_valid_utf8(n) || !is_tool_name(n)) continue;
    // Copied, because the next readdir may overwrite the entry.
    names.emplace_back(n);
  }
  // readdir promises no order; sorting keeps the catalogue stable from call to call.
  std::sort(names.begin(), names.end());
  std::vector<Tool> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(read_tool(dir, n));
  return out;
}

nlohmann::json tool_json(const Tool& t) {
  // Made an array explicitly, so that a tool without flags gives [] and not null.
  nlohmann::json flags = nlohmann::json::array();
  for (const auto& [f, h] : t.flags) flags.push_back({{"flag", f}, {"help", h}});
  return {{"description", t.description}, {"flags", std::move(flags)}, {"name", t.name}, {"path", t.path}};
}

}  // namespace harrowell
