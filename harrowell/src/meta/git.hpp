// Finding a repository's git directory and reading its small files: the
// git-locating functions, ref counting, modification times and the last
// commit through one bounded `git log -1`.
// Files a checkout may hold are read without following a final link or
// blocking on a FIFO (64 KiB for HEAD, ref files, ".git" and commondir;
// packed-refs and config streamed with a 64 MiB cap); text that is not
// UTF-8 makes a file count as unreadable. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "harrowell/src/meta/meta.hpp"

namespace harrowell::meta {

using Path = std::filesystem::path;

inline constexpr std::size_t kSmallFileCap = 64 * 1024;
inline constexpr std::size_t kLineFileCap = 64u * 1024 * 1024;

// The git directory of dir: ".git" as a directory, a ".git" file's
// "gitdir:" line, or dir itself when it is bare.
std::optional<Path> git_dir(const Path& dir);
// "HEAD" a regular file and "objects" a directory (links followed).
bool is_bare(const Path& dir);
// The directory a "commondir" file names, else git_dir itself.
Path common_dir(const Path& git_dir);
// Regular files under dir, recursively; links count nothing.
std::uint64_t count_refs(const Path& dir);
// Whole seconds since the epoch (links followed); none before the epoch.
std::optional<std::uint64_t> mtime(const Path& path);
// `git log -1` in dir (30 s deadline, 64 KiB of output); none when git
// cannot start, fails, is killed, overflows or gives no commit id, and at
// once when HEAD, config or packed-refs is not a regular file (git would
// block on a FIFO there).
std::optional<Commit> commit_of(const Path& dir);

// The text of a small file (at most kSmallFileCap bytes, no final link
// followed, no FIFO), none when unreadable or not UTF-8.
std::optional<std::string> read_small_text(const Path& path);
// Calls line(text) for each line of a regular file (line feed split, one
// carriage return before it dropped), reading at most kLineFileCap bytes.
// False when the file cannot be opened or holds text that is not UTF-8;
// the caller then drops what the lines gave.
bool for_each_line(const Path& path, const std::function<void(std::string_view)>& line);

}  // namespace harrowell::meta
