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
  // For an output the operator names on a command line (/dev/full, a FIFO
  // read by a pipeline): a file of another kind is opened too, blocking,
  // and written without truncation; only a link is still refused.
  bool other_kinds = false;
};

enum class WriteMode {
  truncate,  // the file is emptied first
  append,    // every write lands at its end (O_APPEND)
};

// Opens path for writing, creating it when missing, refusing a symbolic
// link at the file itself (kLinkRefused) and, unless opts.other_kinds,
// anything but a regular file ("not a regular file": a FIFO or device never
// holds or takes the write).
// Answers the descriptor (close-on-exec), which the caller owns and closes.
std::expected<int, std::string> open_write_nofollow(const std::filesystem::path& path, WriteMode mode,
                                                    NoFollowOptions opts = {});

// Creates or truncates path and writes all bytes in place, as
// open_write_nofollow refuses. A failed write can leave the file partly
// written.
std::expected<void, std::string> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                     NoFollowOptions opts = {});

// Appends bytes to path (created when missing) in one O_APPEND write, as
// open_write_nofollow refuses, so lines appended whole by several writers
// never interleave. A short write (a full disk, a size limit) is an error,
// and leaves no cut line: the part written is cut off again while nothing
// was appended after it, else (bytes ending in a line feed) it is ended
// with one.
std::expected<void, std::string> append_file_nofollow(const std::filesystem::path& path, std::string_view bytes,
                                                      NoFollowOptions opts = {});

// ---- folders ----------------------------------------------------------------

struct FolderOptions {
  mode_t mode = 0777;  // of a folder made, before the umask
  bool make = true;    // make missing folders; else a missing one is an error
  // The last folder must be made by this call: one already there is
  // refused (EEXIST), so nothing can have been planted in it.
  bool fresh = false;
};

// Opens the folder `below` (relative: names only, no "." or "..") under
// base, making missing ones as opts says. base itself is opened as given,
// links followed (a setting's own folder); every folder of `below` is
// opened without following a link (refused: "{path}: " kLinkRefused), so a
// link planted anywhere below base carries nothing out of it. Errors start
// with the path of the folder that failed. Answers a read-only directory
// descriptor (close-on-exec), which the caller owns and closes.
std::expected<int, std::string> open_folders_below(const std::filesystem::path& base,
                                                   const std::filesystem::path& below, FolderOptions opts = {});

// Appends bytes to the file `name` in the open folder dirfd (created with
// mode, before the umask, when missing) in one O_APPEND write, refusing a
// link at the name (kLinkRefused) and anything but a regular file.
std::expected<void, std::string> append_file_at(int dirfd, const std::string& name, std::string_view bytes,
                                                mode_t mode = 0666);

}  // namespace qy::fs
