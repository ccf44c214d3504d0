/*
 * Keeps one record per repository in a locked map that is seeded from a cache file and refreshed
 * by a background pass. start filters the work under the lock and hands the list to a coordinating
 * thread in run, whose workers claim indices from a shared atomic counter. They call the reader
 * without the lock and merge their results in batches through absorb, while ensure reads a single
 * key outside the pass. save_locked rewrites the entire cache and relies on its callers to hold
 * mu_.
 */
#include "harrowell/src/meta/store.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <thread>

#include "harrowell/src/meta/reader.hpp"
#include "lib/json/writer.hpp"

namespace harrowell::meta {
namespace {

constexpr std::size_t kBatch = 64;
constexpr std::uint64_t kSaveEvery = 1024;

// Counts the affinity mask, so a process pinned to 3 cores of a larger machine gets 3. The
// fallback may return 0 for unknown, which worker_count turns into 2.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned worker_count(std::optional<unsigned> processors) {
  unsigned n = processors ? *processors : available_processors();
  if (n == 0) return 2;
  return std::clamp(n, 2u, 8u);
}

std::shared_ptr<Store> Store::create(std::filesystem::path cache_file) {
  return create(std::move(cache_file), Options{});
}

std::shared_ptr<Store> Store::create(std::filesystem::path cache_file, Options options) {
  return std::shared_ptr<Store>(new Store(std::move(cache_file), std::move(options)));
}

// A missing or malformed cache leaves the map empty, and an entry that from_json rejects is
// skipped without losing the others.
Store::Store(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {
  clock_ = options_.clock ? *options_.clock : store_kit::Clock::system();
  if (!options_.reader) options_.reader = read_meta_with;
  if (!options_.spawn) options_.spawn = store_kit::default_spawn();
  threads_ = worker_count(options_.processors);
  stale_ = store_kit::is_stale(path_, clock_.unix_seconds(), kMetaStaleSeconds);
  auto cache = store_kit::load_cache(path_);
  if (!cache || !cache->is_object()) return;
  auto repos = cache->find("repos");
  if (repos == cache->end() || !repos->is_object()) return;
  for (const auto& [key, value] : repos->items())
    if (auto m = Meta::from_json(value)) repos_.emplace(key, std::move(*m));
}

void Store::start(const std::shared_ptr<Store>& store, Work work) {
  Store& s = *store;
  std::lock_guard lk(s.mu_);
  // This check and begin_pass share one hold of the lock, so no second start can slip in between
  // them.
  if (std::string_view(s.progress_.state) == "running") return;
  Work todo;
  for (auto& item : work)
    if (s.stale_ || !s.repos_.contains(item.first)) todo.push_back(std::move(item));
  const std::size_t count = todo.size();
  auto list = std::make_shared<const Work>(std::move(todo));
  store_kit::begin_pass(s.progress_, count, s.repos_.size(), s.clock_.monotonic(), [&] {
    return store_kit::start_thread(s.options_.spawn, [store, list] { store->run(list); });
  });
}

void Store::run(std::shared_ptr<const Work> work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads_; ++i) {
    try {
      // Workers borrow this function's locals and a raw this, so they must be joined before it
      // returns.
      workers.emplace_back([this, &work, &next] { store_kit::guarded([&] { work_on(*work, next); }); });
    } catch (...) {
      static constexpr std::string_view kLine = "harrowell: failed to spawn thread\n";
      std::fwrite(kLine.data(), 1, kLine.size(), stderr);
      break;
    }
  }
  // Without any worker the coordinator reads the list itself.
  if (workers.empty()) store_kit::guarded([&] { work_on(*work, next); });
  // Joined before mu_ is taken, since workers need that lock in absorb to deliver their last
  // batches.
  for (auto& w : workers) w.join();
  std::lock_guard lk(mu_);
  store_kit::guarded([&] { save_locked(); });
  progress_.state = "done";
  // Failed reads are never counted by absorb: with 10 listed and 2 failing it reaches 8, and this
  // line lifts it to 10.
  progress_.done = progress_.total;
  progress_.finished = clock_.monotonic();
}

void Store::work_on(const Work& work, std::atomic<std::size_t>& next) {
  std::vector<std::pair<std::string, Meta>> batch;
  batch.reserve(kBatch);
  while (true) {
    // Each index goes to exactly one worker; a value past the end tells that worker to stop.
    std::size_t i = next.fetch_add(1);
    if (i >= work.size()) break;
    try {
      batch.emplace_back(work[i].first, options_.reader(work[i].second, false));
    } catch (...) {
      // The repository is skipped; the run goes on with the others.
    }
    if (batch.size() == kBatch) absorb(batch);
  }
  absorb(batch);
}

void Store::absorb(std::vector<std::pair<std::string, Meta>>& batch) {
  if (batch.empty()) return;
  const std::uint64_t n = batch.size();
  std::lock_guard lk(mu_);
  for (auto& [key, m] : batch) repos_.insert_or_assign(std::move(key), std::move(m));
  batch.clear();
  // A batch has at most 64 records, so the remainder is below n only when this addition reached or
  // crossed a multiple of 1024: 1000 + 64 gives remainder 40 and saves, the next 64 give 104 and
  // do not.
  progress_.done += n;
  // Saved in the same hold that crossed the step, so the save holds what
  // crossed it (with the lock let go between, others went on meanwhile).
  if (progress_.done % kSaveEvery < n) save_locked();
}

void Store::save_locked() {
  store_kit::CacheDocument doc(clock_.unix_seconds(), "repos");
  for (const auto& [key, m] : repos_) doc.add(key, qy::json::dump(m.to_json()));
  store_kit::save_cache(path_, doc.finish());
  // mu_ is held here and is not recursive, so the callback must not call members that lock it,
  // such as state or get.
  if (options_.on_save) options_.on_save(progress_.done);
}

std::optional<Meta> Store::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = repos_.find(key);
  if (it == repos_.end()) return std::nullopt;
  return it->second;
}

Meta Store::ensure(const std::string& key, const std::filesystem::path& dir) {
  // Read before locking, so a slow repository does not hold up other callers; if the reader
  // throws, the old record stays.
  Meta m = options_.reader(dir, true);
  std::lock_guard lk(mu_);
  repos_.insert_or_assign(key, m);
  store_kit::guarded([&] { save_locked(); });
  return m;
}

nlohmann::json Store::state() const {
  std::lock_guard lk(mu_);
  auto now = clock_.monotonic();
  nlohmann::json j = nlohmann::json::object();
  j["cache"] = store_kit::display_path(path_);
  j["done"] = progress_.done;
  j["elapsed_s"] = store_kit::seconds_since(progress_.started, now);
  j["finished_age_s"] = store_kit::seconds_since(progress_.finished, now);
  j["known"] = static_cast<std::uint64_t>(repos_.size());
  j["state"] = progress_.state;
  j["threads"] = threads_;
  j["total"] = progress_.total;
  return j;
}

std::size_t Store::known() const {
  std::lock_guard lk(mu_);
  return repos_.size();
}

}  // namespace harrowell::meta
