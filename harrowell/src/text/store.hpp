// README prints: a 64-bit simhash of a README's word set with its size
// (`of_dir`), and the store that keeps one per repository key, gathered by
// one background run, loaded from and saved to {cache}/readmes.json, and
// searched by Hamming distance (`close`).
//
// Thread-safety: every member function is safe from any thread. One lock
// guards the prints and the run state; READMEs are read outside it, and a
// save (every 512 prints of a run and at its end) holds it through the
// rename. `start` takes the shared handle because the run's thread keeps
// the store alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harrowell/src/store_kit/store_kit.hpp"

namespace harrowell::text {

inline constexpr std::int64_t kPrintStaleSeconds = 604800;
inline constexpr std::uint32_t kMinWords = 50;

struct Print {
  std::uint64_t sim = 0;
  std::uint32_t words = 0;
  bool operator==(const Print&) const = default;
};

// FNV-1a 64 of the bytes.
std::uint64_t fnv1a64(std::string_view s);
// The print of a README text: majority bits of its words' hashes.
Print of_text(std::string_view text);
// The print of a directory's README, (0, 0) without one.
Print of_dir(const std::filesystem::path& dir);

class Store : public std::enable_shared_from_this<Store> {
 public:
  using Work = std::vector<std::pair<std::string, std::filesystem::path>>;
  using Near = std::tuple<std::string, Print, std::uint32_t>;

  // Test seams; production leaves them unset.
  struct Options {
    std::optional<store_kit::Clock> clock = {};
    // Called under the lock after every save attempt, with `done` then.
    std::function<void(std::uint64_t done)> on_save = {};
    store_kit::Spawn spawn = {};
    // The print of one listed path (of_dir of a directory, else (0, 0)).
    std::function<Print(const std::filesystem::path&)> reader = {};
  };

  static std::shared_ptr<Store> create(std::filesystem::path cache_file);
  static std::shared_ptr<Store> create(std::filesystem::path cache_file, Options options);

  // Returns at once; ignored while a run is under way.
  static void start(const std::shared_ptr<Store>& store, Work work);
  std::optional<Print> get(const std::string& key) const;
  // {"cache","done","elapsed_secs","known","state","total"}
  nlohmann::json state() const;
  // Prints with at least kMinWords words.
  std::size_t known() const;
  // Prints of other keys with at least kMinWords words within max_distance
  // bits of sim: nearest first, ties by key, at most n.
  std::vector<Near> close(std::uint64_t sim, std::uint32_t max_distance, const std::string& own_key,
                          std::size_t n) const;

  bool stale() const { return stale_; }

 private:
  Store(std::filesystem::path path, Options options);
  void run(const Work& work);
  void absorb(std::vector<std::pair<std::string, Print>>& batch);
  void save();
  void save_locked();

  std::filesystem::path path_;
  Options options_;
  store_kit::Clock clock_;
  bool stale_ = true;

  mutable std::mutex mu_;
  std::map<std::string, Print> prints_;
  store_kit::Progress progress_;
};

}  // namespace harrowell::text
