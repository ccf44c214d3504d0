/*
 * Indexes file paths and answers selections over them. PatternStore::add derives a path's tokens
 * through file_pattern and enters the file's position under its lower-cased directory, its bigrams
 * and its labels; it only appends to files, so earlier positions stay valid. select takes one of
 * two ways: a glob walks the files with an RE2 expression or a prefix test, while words are looked
 * up in the maps and then searched for in the paths.
 */
#include "server/archives/patterns.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <set>

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::archive_utils {

namespace {

std::vector<std::string_view> split_any(std::string_view s, std::string_view seps, bool keep_empty) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find_first_of(seps, start);
    auto piece = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (keep_empty || !piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string_view file_name_of(std::string_view path) {
  auto p = path.rfind('/');
  return p == std::string_view::npos ? path : path.substr(p + 1);
}

std::string_view parent_of(std::string_view path) {
  auto p = path.rfind('/');
  return p == std::string_view::npos ? std::string_view() : path.substr(0, p);
}

}  // namespace

// "docs/v2/read-me.md" gives the bigrams "docs v2", "v2 read" and "read me.md" and the labels
// ext:md, dir:docs, word:read and word:me; v2 is too short for a dir label.
FilePattern file_pattern(std::string_view path) {
  FilePattern f;
  f.path = std::string(path);
  auto tokens = split_any(path, "/-_", false);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
    f.bigrams.push_back(std::string(tokens[i]) + " " + std::string(tokens[i + 1]));

  const std::string_view name = file_name_of(path);
  std::string_view stem = name;
  const auto dot = name.rfind('.');
  // A leading dot is part of the name: ".profile" gets no ext label and stays whole as the stem.
  if (dot != std::string_view::npos && dot != 0) {
    f.labels.push_back("ext:" + qy::text::to_lower(name.substr(dot + 1)));
    stem = name.substr(0, dot);
  }
  const std::string parent = qy::text::to_lower(parent_of(path));
  for (auto piece : split_any(parent, "/", true))
    if (piece.size() >= 3) f.labels.push_back("dir:" + std::string(piece));
  std::string lower_stem = qy::text::to_lower(stem);
  std::replace(lower_stem.begin(), lower_stem.end(), '-', '_');
  for (auto piece : split_any(lower_stem, "_", true)) f.labels.push_back("word:" + std::string(piece));
  return f;
}

void PatternStore::add(std::string_view path) {
  const std::size_t at = files.size();
  files.push_back(file_pattern(path));
  const FilePattern& f = files.back();
  by_dir[qy::text::to_lower(parent_of(f.path))].push_back(at);
  for (const auto& b : f.bigrams) by_bigram[b].push_back(at);
  for (const auto& l : f.labels) by_label[l].push_back(at);
}

PatternStore PatternStore::from_archive_entries(const std::vector<archive::ArchiveEntry>& entries) {
  return from_entries(entries);
}

namespace {

std::unique_ptr<RE2> compile_glob(std::string_view pattern) {
  std::string re;
  re.reserve(pattern.size() * 2 + 8);
  static constexpr std::string_view kSpecial = "\\^$.|+()[]{}";
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      if (i + 2 < pattern.size() && pattern[i + 2] == '/') {
        re += "(?:.*/)?";
        i += 3;
      } else {
        re += ".*";
        i += 2;
      }
    } else if (c == '*') {
      re += "[^/]*";
      ++i;
    } else if (c == '?') {
      re += "[^/]";
      ++i;
    } else if (kSpecial.find(c) != std::string_view::npos) {
      // Brackets and braces are literal here, so "[ab].md" matches only that very text.
      re += '\\';
      re += c;
      ++i;
    } else {
      re += c;
      ++i;
    }
  }
  RE2::Options opts;
  // A pattern can fail to compile, for example when it is not valid UTF-8; the caller then gets
  // null, which full_match treats as no match.
  opts.set_log_errors(false);
  auto compiled = std::make_unique<RE2>(re, opts);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

bool full_match(const RE2* re, std::string_view text) {
  return re && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return full_match(compile_glob(pattern).get(), text);
}

std::vector<FilePattern> PatternStore::select(std::string_view pattern) const {
  const std::string_view p = qy::text::trim(pattern);
  std::vector<std::size_t> picked;
  // Without this a blank pattern would select every file, since the empty string is found in each
  // path.
  if (p.empty()) return {};
  auto by_path = [this](std::size_t a, std::size_t b) { return files[a].path < files[b].path; };
  const bool glob = p.find_first_of("*?") != std::string_view::npos || p.ends_with('/');
  if (glob) {
    const auto re = compile_glob(p);
    // "*" does not cross a slash, so "*.md" would miss docs/a.md; a pattern without a slash is
    // therefore tried on the bare file name too.
    const bool by_name = p.find('/') == std::string_view::npos;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string_view rel = files[i].path;
      while (rel.starts_with("./")) rel.remove_prefix(2);
      bool hit;
      // A trailing slash selects everything below that directory at any depth, by a literal prefix
      // test that does not use the expression.
      if (p.ends_with('/')) hit = rel.starts_with(p);
      else hit = full_match(re.get(), rel) || (by_name && full_match(re.get(), file_name_of(rel)));
      if (hit) picked.push_back(i);
    }
    std::stable_sort(picked.begin(), picked.end(), by_path);
  } else {
    const std::string q = qy::text::to_lower(p);
    // Containment counts both ways: the query docs finds docs/api, and docs/api/v1 finds docs. The
    // empty key of files without a directory is skipped because every query contains it.
    for (const auto& [key, list] : by_dir)
      if (!key.empty() && (key.find(q) != std::string::npos || q.find(key) != std::string::npos))
        picked.insert(picked.end(), list.begin(), list.end());
    if (auto it = by_bigram.find(q); it != by_bigram.end()) picked.insert(picked.end(), it->second.begin(), it->second.end());
    if (auto it = by_label.find(q); it != by_label.end()) picked.insert(picked.end(), it->second.begin(), it->second.end());
    std::stable_sort(picked.begin(), picked.end(), by_path);
    // unique drops only neighbours, hence the sort before it. Comparing paths also merges files
    // added twice; a FilePattern derives from its path alone, so either copy will do.
    picked.erase(std::unique(picked.begin(), picked.end(),
                             [this](std::size_t a, std::size_t b) { return files[a].path == files[b].path; }),
                 picked.end());
    std::set<std::string_view> seen;
    for (auto i : picked) seen.insert(files[i].path);
    // Catches paths that hold the query only somewhere in their text; seen keeps out those already
    // picked. New hits land behind the sorted ones, so another sort follows.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (seen.contains(files[i].path)) continue;
      if (qy::text::to_lower(files[i].path).find(q) == std::string::npos) continue;
      seen.insert(files[i].path);
      picked.push_back(i);
    }
    std::stable_sort(picked.begin(), picked.end(), by_path);
  }
  std::vector<FilePattern> out;
  out.reserve(picked.size());
  for (auto i : picked) out.push_back(files[i]);
  return out;
}

}  // namespace quillory::archive_utils
