// The choice and the read of a checkout's README file: the first name of
// the candidate list that is a regular file whose real path lies inside the
// directory's real path, read without following a link or blocking on a
// FIFO, at most kReadmeReadCap bytes. A README.md that links out of the
// tree (to a private key, say) is passed over; links inside the tree work.
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harrowell::meta {

inline constexpr std::array<std::string_view, 9> kReadmeNames = {
    "README.md", "readme.md", "Readme.md", "README.markdown", "README.mdown",
    "README.rst", "README.txt", "README", "README.asciidoc"};

// Bytes of a README that are decoded; one more is read to tell a longer file.
inline constexpr std::size_t kReadmeDecodeCap = 262144;
inline constexpr std::size_t kReadmeReadCap = kReadmeDecodeCap + 1;

struct ReadmeFile {
  std::string name;        // the candidate name
  std::string head;        // at most kReadmeReadCap bytes from the start
  std::uint64_t size = 0;  // from fstat
  std::uint64_t modified = 0;
};

enum class ReadmeSearch { found, none, unreadable };

// The README of dir. `unreadable`: a candidate was chosen but could not be
// read (the later candidates are not tried).
ReadmeSearch find_readme(const std::filesystem::path& dir, ReadmeFile& out);

// Reads the candidate `name` of dir when its real path lies inside dir's.
std::optional<ReadmeFile> read_contained(const std::filesystem::path& dir, std::string_view name);

// Reads `path` (a README path recorded earlier, perhaps in a cache file)
// when its real path lies inside the real path of dir.
std::optional<ReadmeFile> read_path_within(const std::filesystem::path& dir, const std::filesystem::path& path);

// The first kReadmeDecodeCap bytes as UTF-8, invalid sequences replaced.
std::string decode_readme(std::string_view head);

}  // namespace harrowell::meta
