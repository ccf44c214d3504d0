// The repository metadata store: one Meta per repository key ("owner/name"),
// loaded from {cache}/meta.json, refreshed by background runs on up to eight
// worker threads and by one-key reads (`ensure`), saved whole to the cache
// file, with a progress document for the service's pages.
//
// Thread-safety: every member function is safe from any thread. One lock
// guards the records and the run state; repositories are read outside it,
// saves (every 1024 records of a run, at its end, after each ensure) run
// under it. `start` takes the shared handle because the run's threads keep
// the store alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harrowell/src/meta/meta.hpp"
#include "harrowell/src/store_kit/store_kit.hpp"

namespace harrowell::meta {

// A cache file older than this at start-up makes every run read every
// repository it is given, for the life of the process.
inline constexpr std::int64_t kMetaStaleSeconds = 21600;

class Store : public std::enable_shared_from_this<Store> {
 public:
  using Work = std::vector<std::pair<std::string, std::filesystem::path>>;

  // Test seams; production leaves them unset.
  struct Options {
    // Reads one repository (read_meta_with by default).
    std::function<Meta(const std::filesystem::path&, bool commit_for_bare)> reader = {};
    // Processors available to the process (sched_getaffinity by default).
    std::optional<unsigned> processors = {};
    std::optional<store_kit::Clock> clock = {};
    // Called under the lock after every save attempt, with `done` then.
    std::function<void(std::uint64_t done)> on_save = {};
    store_kit::Spawn spawn = {};
  };

  static std::shared_ptr<Store> create(std::filesystem::path cache_file);
  static std::shared_ptr<Store> create(std::filesystem::path cache_file, Options options);

  // Returns at once; ignored while a run is under way.
  static void start(const std::shared_ptr<Store>& store, Work work);
  std::optional<Meta> get(const std::string& key) const;
  // Reads dir now (a bare repository's commit too), stores and saves.
  Meta ensure(const std::string& key, const std::filesystem::path& dir);
  // {"cache","done","elapsed_s","finished_age_s","known","state","threads","total"}
  nlohmann::json state() const;
  // Number of keys with a record.
  std::size_t known() const;

  unsigned threads() const { return threads_; }
  bool stale() const { return stale_; }

 private:
  Store(std::filesystem::path path, Options options);
  void run(std::shared_ptr<const Work> work);
  void work_on(const Work& work, std::atomic<std::size_t>& next);
  void absorb(std::vector<std::pair<std::string, Meta>>& batch);
  void save_locked();

  std::filesystem::path path_;
  Options options_;
  store_kit::Clock clock_;
  unsigned threads_ = 2;
  bool stale_ = true;

  mutable std::mutex mu_;
  std::map<std::string, Meta> repos_;
  store_kit::Progress progress_;
};

// Processors available to this process: at least 2, at most 8; 2 when
// unknown.
unsigned worker_count(std::optional<unsigned> processors);

}  // namespace harrowell::meta
