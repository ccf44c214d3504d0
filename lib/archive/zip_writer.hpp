// A zip archive built in memory: one Deflate member per input, in order,
// modification time 1980-01-01 00:00:00, no directory entries and no
// comment; zip64 end records past 65,534 members. A member with a Unix
// mode records it (made by Unix, a regular file); one without records no
// permissions. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qy::archive {

struct ZipInput {
  std::string name;
  std::string_view data;
  std::optional<std::uint32_t> unix_mode;  // e.g. 0644
};

// Fails when deflating fails or the archive would pass the 4 GiB limits.
std::expected<std::string, std::string> write_zip(const std::vector<ZipInput>& members);

}  // namespace qy::archive
