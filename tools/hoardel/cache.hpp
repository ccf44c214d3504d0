// The content cache: blobs kept as files in "<root>/blobs", named by the
// lower-case hex SHA-256 of their bytes or by a key a caller looks up.
// A blob is written to a temporary in the root and linked to its name, so
// an existing name is never rewritten and no half blob appears under one.
// No locks: several processes may share a root; a Cache object holds only
// its root and may be copied and used from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/hoardel/report.hpp"

namespace hoardel {

class Cache {
 public:
  // Creates the root (with missing parents) and "blobs" in it, mode 0777
  // before the umask; existing directories are fine.
  static Result<Cache> create(const std::filesystem::path& root);

  // The blob named `key` (one file name: no "/", not "." or ".."); nullopt
  // when nothing can be examined under that name.
  Result<std::optional<std::string>> load(std::string_view key) const;

  // Files the bytes under their digest unless that name exists already;
  // gives the 64-digit digest either way.
  Result<std::string> store(std::string_view bytes) const;

  // Gives the stored blob `digest` the second name `key` (a hard link), so
  // that a lookup by key finds it; an existing name is left alone.
  Result<void> link_key(std::string_view key, std::string_view digest) const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path blobs_dir() const { return root_ / "blobs"; }
  std::filesystem::path blob_path(std::string_view name) const { return blobs_dir() / name; }

 private:
  explicit Cache(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// A path in the quoted form the programs print: "a\"b", bytes that are not
// UTF-8 as \xNN.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace hoardel
