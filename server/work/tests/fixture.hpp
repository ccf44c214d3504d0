// Small file-tree helpers for the surface tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace quillory::surface::testing {

inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline void mkdir(const std::filesystem::path& p) { std::filesystem::create_directories(p); }

// A checkout whose HEAD names the branch.
inline void checkout(const std::filesystem::path& dir, const std::string& branch) {
  put(dir / ".git" / "HEAD", "ref: refs/heads/" + branch + "\n");
}

}  // namespace quillory::surface::testing
