// The home data folder ($HOME/.quillory, else /var/lib/quillory, or a given
// folder) holding received identities and avatars as one JSON file each.
// Built once at start-up; immutable and shared without a lock. Saves go to a
// temporary file renamed over the target, so a file is always whole.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "server/model/mesh.hpp"

namespace quillory::storage {

class Storage {
 public:
  // Chooses the root (given folder, else HOME/.quillory unless HOME is
  // unset, empty, not UTF-8 or "/var/empty", else /var/lib/quillory) and
  // tries to create it; a failure is logged as a warning. Never fails.
  static Storage create(std::optional<std::filesystem::path> given = std::nullopt);
  // The root create() would use, without creating anything.
  static std::filesystem::path choose_root(const std::optional<std::filesystem::path>& given);

  const std::filesystem::path& root() const { return root_; }

  std::expected<void, std::string> save_identity(const model::Identity& identity) const;
  std::expected<void, std::string> save_avatar(const model::Avatar& avatar) const;

 private:
  explicit Storage(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace quillory::storage
