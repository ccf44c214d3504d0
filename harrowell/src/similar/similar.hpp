// How alike two repositories are: reduced names and their character pairs,
// object-store sizes (a shared six-hour cache), README vocabularies, and the
// search over the index built on them (`neighbours`, `groups`).
// Nothing here reports an error: what cannot be read is absent. Sizes is
// safe from any thread; everything else is stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harrowell/src/index/entry.hpp"
#include "harrowell/src/meta/meta.hpp"

namespace harrowell::meta {
class Store;
}
namespace harrowell::github {
class Store;
}

namespace harrowell::similar {

inline constexpr std::size_t kWordPieces = 8000;
inline constexpr std::size_t kGitReadmeCap = 262144;
inline constexpr std::int64_t kSizeMaxAgeSeconds = 21600;
inline constexpr std::uint64_t kLooseObjectCap = 5000;

// ASCII lower case, a trailing language suffix ("-rs", ".py", ...) cut,
// then only ASCII letters and digits.
std::string normalise(std::string_view name);

// Character pairs of "^" + s + "$" (code points).
std::vector<std::pair<char32_t, char32_t>> bigrams(std::string_view s);

// Dice coefficient of the pairs of two normalised names; 1.0 when equal.
double name_similarity(std::string_view q, std::string_view c);

// Lower-cased pieces between non-alphanumeric characters, at least 4 bytes,
// from the first kWordPieces such pieces.
std::set<std::string> words(std::string_view text);

// (file name, text) of a directory's README: a checkout's through
// meta::readme_text, a bare repository's through `git show HEAD:{name}`
// (30 s, first 262,144 bytes, lossy UTF-8).
std::optional<std::pair<std::string, std::string>> readme_text(const std::filesystem::path& dir);

// Where the entry lives on disk: its path, else its mirror, when it exists.
std::optional<std::filesystem::path> dir_of(const Entry& e);

// Object-store sizes by key, each kept for six hours (absent ones too).
class Sizes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Test seams: the monotonic clock, and a call for every key measured.
  struct Options {
    Clock clock = {};
    std::function<void(const std::string& key)> on_measure = {};
  };
  Sizes();
  explicit Sizes(Options options);

  std::size_t len() const;
  std::optional<std::uint64_t> of(const std::string& key, const std::filesystem::path& dir);

  // The measurement itself: pack files (".pack", ".idx"), else at most
  // kLooseObjectCap loose objects; sums saturate.
  static std::optional<std::uint64_t> measure(const std::filesystem::path& dir);

 private:
  struct Slot {
    std::optional<std::uint64_t> size;
    std::chrono::steady_clock::time_point at;
  };
  Options options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> map_;
};

struct Candidate {
  std::string repo;
  double score = 0;
  double name = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::string> size_source;
  std::optional<double> size_score;
  std::optional<std::uint64_t> stars;
  std::optional<std::string> stars_human;
  std::optional<std::string> pushed;
  std::optional<std::string> readme;
  std::optional<std::uint64_t> readme_bytes;
  std::optional<double> readme_score;
  std::optional<meta::Commit> commit;
  std::string status;

  // All fifteen members, absent ones null, numbers rounded to two decimals.
  nlohmann::json to_json() const;
};

using Group = std::pair<std::string, std::vector<const Entry*>>;

// Entries by identical normalised name: groups of at least min_size,
// largest first, then by name; at most max_groups.
std::vector<Group> groups(const std::vector<Entry>& entries, std::size_t min_size, std::size_t max_groups);

// The entries most like the repository `key` (its Meta gives its
// directory), best first, at most limit. Only the best max(16, 2 × limit)
// by name are measured.
std::vector<Candidate> neighbours(const std::vector<Entry>& entries, const std::string& key, const meta::Meta& m,
                                  const meta::Store& metas, Sizes& sizes, const github::Store& facts,
                                  std::size_t limit);

}  // namespace harrowell::similar
