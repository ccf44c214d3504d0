// Which GitHub repositories the pastes mention: every "*.txt" at the top of
// the spool is read raw (header and body alike) and searched for
// "github.com/owner/repo" links. The sorted file list is cut into
// contiguous chunks, one scoped thread each; each thread counts into its
// own map and the maps are merged in chunk order after every join, so the
// result never depends on timing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace queravel::activity {

// Reference text ("owner/repo", case as found) to its mentions.
using Counts = std::unordered_map<std::string, std::uint64_t>;

// Site paths of GitHub that never name an owner or a repository.
extern const std::array<std::string_view, 39> NOT_A_REPO;

// Whether name, lower-cased, is one of NOT_A_REPO.
bool is_not_a_repo(std::string_view name);

// Adds the references of bytes to counts.
void scan_bytes(std::string_view bytes, Counts& counts);
// Adds the references of one file to counts. A file that cannot be read,
// an empty one and anything not a regular file (opened non-blocking and
// checked with fstat, so a FIFO never holds the scan) add nothing. Files of
// 1 MiB and more are mapped read-only; smaller ones are read into a buffer.
void scan_file(const std::filesystem::path& path, Counts& counts);

// The [begin, end) ranges of n sorted paths cut for `workers` threads:
// ceil(n / workers) each, the last shorter; none for n == 0.
std::vector<std::pair<std::size_t, std::size_t>> chunks(std::size_t n, std::size_t workers);

struct SpoolScan {
  Counts refs;
  std::size_t files = 0;    // paths listed, read or not
  std::size_t threads = 0;  // worker threads started
};

// Scans the "*.txt" files of spool on `threads` (clamped to 1..32) workers.
// An unlistable spool or no paste gives an empty scan and starts no thread.
// A worker that fails (its thread not started, memory exhausted) rethrows
// here after every started worker has been joined.
SpoolScan spool_refs(std::int64_t threads, const std::filesystem::path& spool);

}  // namespace queravel::activity
