// The large-file plan: the biggest local mirrors' history and the
// checkout's tracked files, each large file with a verdict, the "archive"
// ones as upload candidates. Writes a manifest, BIGFILES.md and ARCHIVE.md
// and answers a summary. Every git command it runs only reads. Runs on the
// caller's thread; only the pack measurement starts threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "queravel/base/opts.hpp"

namespace queravel::bigfiles {

using Path = std::filesystem::path;

struct Limits {
  std::chrono::milliseconds count{std::chrono::seconds(30)};  // count-objects -vH
  std::chrono::milliseconds history{std::chrono::seconds(240)};  // rev-list, cat-file each
  std::chrono::milliseconds ls_files{std::chrono::seconds(60)};
  // rev-list and cat-file output; room for the 400,000-line cut.
  std::size_t history_cap = 128u << 20;
};

struct Env {
  Limits git;
  // Gets one progress line without its newline; empty writes it to
  // standard error.
  std::function<void(std::string_view)> progress;
};

inline constexpr std::size_t kHistoryLines = 400000;
inline constexpr std::size_t kBlobsKept = 60;

// "prune", "keep", "archive", "split" or "review".
std::string_view verdict(std::string_view path);

struct PackSize {
  double bytes = 0;
  std::string text;  // as git printed it, e.g. "1.23 GiB"
};
// The size-pack value of `git count-objects -vH` output; none without one.
std::optional<PackSize> parse_pack_size(std::string_view output);
std::optional<PackSize> pack_size(const Path& mirror, const Env& env = {});

using MirrorPair = std::pair<std::string, Path>;  // repo, mirror directory
// One slot per pair, in pair order, measured on at most `workers` threads;
// an error when a thread cannot be started or fails.
std::expected<std::vector<std::optional<PackSize>>, std::string> pack_sizes(
    const std::vector<MirrorPair>& pairs, std::size_t workers, const Env& env = {});

struct Blob {
  std::string path;
  std::string verdict;
  std::uint64_t size = 0;
};
// One `cat-file --batch-check` line "type size rest": a blob when the type
// is "blob", the size reads and reaches threshold, and rest is not empty.
std::optional<Blob> blob_line(std::string_view line, std::uint64_t threshold);
// Every blob line of the output, largest first (stable), the first 60, with
// verdicts.
std::vector<Blob> parse_blobs(std::string_view output, std::uint64_t threshold);
std::expected<std::vector<Blob>, std::string> big_blobs(const Path& mirror, std::uint64_t threshold,
                                                        const Env& env = {});

struct Tracked {
  std::string checkout;
  std::string path;
  std::string verdict;
  std::uint64_t size = 0;
};
// Files git tracks in root of at least threshold bytes, largest first; a
// link is never one (its own size is what git tracks).
std::vector<Tracked> tracked_big(const Path& root, std::uint64_t threshold, const Env& env = {});

// The greatest "<digit>….json" name of dir without its ".json" endings.
std::optional<std::string> newest_snapshot_date(const Path& dir);

struct Scanned {
  std::string repo;
  std::string mirror;
  std::string pack;
  std::vector<Blob> blobs;
  std::uint64_t total = 0;
  double secs = 0;
};

struct Candidate {
  std::string repo;
  std::string mirror;
  std::string path;
  std::string verdict;
  std::uint64_t size = 0;
};

inline constexpr std::string_view kCheckoutRepo = "~/projects/dazu";
// Under the root's "data" directory.
inline constexpr std::string_view kArchiveDir = "internet-archive";

// Mirror blobs in scan order, then tracked files, whose verdict is archive.
std::vector<Candidate> candidates(const std::vector<Scanned>& scanned,
                                  const std::vector<Tracked>& tracked);

// candidates, date, failures, scanned, threshold.
nlohmann::json manifest(const std::vector<Candidate>& c, const std::string& date,
                        const nlohmann::json& failures, const std::vector<Scanned>& scanned,
                        std::uint64_t threshold);

std::expected<nlohmann::json, std::string> build(const opts::Opts& o, const Env& env = {});

}  // namespace queravel::bigfiles
