// File patterns: selecting files of an archive session by a glob ("*",
// "?", "**/", a trailing "/") or by words (directory names, labels such as
// "ext:md", token pairs of the path, the path text), case-insensitively in
// word mode. Pure; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/bodies.hpp"

namespace quillory::archive_utils {

struct FilePattern {
  std::string path;
  std::vector<std::string> bigrams;
  std::vector<std::string> labels;
};

// The index of one session's files. The maps hold positions in `files`
// (once per occurrence of the key in that file's lists).
struct PatternStore {
  std::vector<FilePattern> files;
  std::map<std::string, std::vector<std::size_t>> by_dir;
  std::map<std::string, std::vector<std::size_t>> by_bigram;
  std::map<std::string, std::vector<std::size_t>> by_label;

  static PatternStore from_archive_entries(const std::vector<archive::ArchiveEntry>& entries);
  // Any list of entries with a path and is_dir (directories are skipped).
  template <class Entries>
  static PatternStore from_entries(const Entries& entries) {
    PatternStore s;
    for (const auto& e : entries)
      if (!e.is_dir) s.add(e.path);
    return s;
  }
  void add(std::string_view path);
  // The matching files, sorted by path (byte order).
  std::vector<FilePattern> select(std::string_view pattern) const;
};

FilePattern file_pattern(std::string_view path);

// The whole text against the glob; a pattern that cannot compile matches nothing.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quillory::archive_utils
