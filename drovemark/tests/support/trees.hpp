// Fixture builders for task trees and runs trees: folders with documents,
// meta and summary files, and run directories with events logs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace drovemark::testing {

namespace fs = std::filesystem;

// <root>/<name>/ with files given as (relative path, bytes).
inline fs::path task_folder(const fs::path& root, const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& files = {}) {
  fs::path dir = root / name;
  fs::create_directories(dir);
  for (const auto& [rel, bytes] : files) {
    fs::create_directories((dir / rel).parent_path());
    qy::testing::put(dir / rel, bytes);
  }
  return dir;
}

// <runs>/<task>/<run id>/events.jsonl holding the lines (each with a line feed).
inline fs::path run_dir(const fs::path& runs, const std::string& task, const std::string& run_id,
                        const std::vector<std::string>& lines = {}) {
  fs::path dir = runs / task / run_id;
  fs::create_directories(dir);
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  if (!lines.empty()) qy::testing::put(dir / "events.jsonl", body);
  return dir;
}

// A run id of the form the run start makes: "YYYYMMDD_HHMMSS_xxxxxxxx".
inline std::string run_id(int day, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "202601%02d_%06d_%08x", day, n, n);
  return buf;
}

}  // namespace drovemark::testing
