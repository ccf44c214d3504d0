// The GitHub facts store: one Gh per repository key and the keys GitHub does
// not know ("gone"), loaded from {cache}/github.json, refreshed by
// background runs (chunks of 50 keys, two workers, three attempts) and by
// one-key refreshes (`ensure`), saved whole to the cache file, with a
// progress document for the service's pages.
//
// Thread-safety: every member function is safe from any thread. One lock
// guards the maps and the run state; requests and pauses run outside it,
// saves under it. `start` takes the shared handle because the run's threads
// keep the store alive. `ensure` blocks for up to a request's deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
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

#include "harrowell/src/github/fetch.hpp"
#include "harrowell/src/github/gh.hpp"
#include "harrowell/src/store_kit/store_kit.hpp"

namespace harrowell::github {

// A cache file older than this at start-up makes every run and every
// ensure fetch again, for the life of the process.
inline constexpr std::int64_t kGithubStaleSeconds = 604800;

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Test seams; production leaves them unset but for api.base.
  struct Options {
    Api api = {};
    std::optional<store_kit::Clock> clock = {};
    // Pauses between attempts and after each chunk (std::this_thread::sleep_for by default).
    std::function<void(std::chrono::milliseconds)> sleep = {};
    store_kit::Spawn spawn = {};
  };

  static std::shared_ptr<Store> create(std::filesystem::path cache_file, std::optional<std::string> token);
  static std::shared_ptr<Store> create(std::filesystem::path cache_file, std::optional<std::string> token,
                                       Options options);

  std::optional<Gh> get(const std::string& key) const;
  // The gone keys with the time GitHub said so, ascending by key.
  std::vector<std::pair<std::string, std::uint64_t>> gone() const;
  // Returns at once; ignored while a run is under way.
  static void start(const std::shared_ptr<Store>& store, std::vector<std::string> keys);
  // {"cache","done","elapsed_s","error","finished_age_s","known","missing",
  //  "rate_remaining","state","threads","token","total"}
  nlohmann::json state() const;
  // Fresh facts of the key (a request when the entry is a week old or the
  // store stale), or nothing; failures leave the store as it was.
  std::optional<Gh> ensure(const std::string& key);
  void save();

  // Keys with facts, and gone keys (for the health page).
  std::size_t known() const;
  std::size_t missing_count() const;
  bool stale() const { return stale_; }
  unsigned threads() const { return threads_; }

 private:
  Store(std::filesystem::path path, std::optional<std::string> token, Options options);
  void run(std::shared_ptr<const std::vector<std::string>> work);
  void work_on(const std::vector<std::vector<std::string>>& chunks, std::atomic<std::size_t>& next,
               std::atomic<std::size_t>& failed);
  void save_locked();
  std::int64_t now_seconds() const;

  std::filesystem::path path_;
  std::optional<std::string> token_;
  Options options_;
  store_kit::Clock clock_;
  const unsigned threads_ = 2;
  bool stale_ = true;

  mutable std::mutex mu_;
  store_kit::Progress progress_;
  std::optional<std::uint64_t> rate_remaining_;
  std::optional<std::string> error_;
  std::map<std::string, Gh> repos_;
  std::map<std::string, std::uint64_t> missing_;
};

}  // namespace harrowell::github
