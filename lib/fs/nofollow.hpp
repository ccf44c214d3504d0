// Writing a file for a request or under a name from outside, where a link
// planted at the file's name must not carry the write elsewhere. Safe from
// any thread; errors as in fs.hpp (the OS text or a short message).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qy::fs {

// The text of a refused link.
inline constexpr std::string_view kLinkRefused = "a symbolic link, not followed";

struct NoFollowOptions {
  mode_t mode = 0666;  // of a new file, before the umask
  // The folder holding the file must be a directory itself, not a link to
  // one (the folders above it are followed as usual).
  bool folder_too = false;
};

// Creates or truncates path and writes all bytes in place, refusing a
// symbolic link at the file itself (kLinkRefused) and anything but a
// regular file ("not a regular file": a FIFO or device never holds or takes
// the write). A failed write can leave the file partly written.
std::expected<void, std::string> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                     NoFollowOptions opts = {});

}  // namespace qy::fs
