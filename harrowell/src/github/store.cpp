/*
 * Keeps GitHub facts in memory, backed by a cache file, and refreshes them in the background.
 * start picks the keys to ask about and launches run, which splits them into chunks and lets
 * worker threads drain these through work_on; ensure fetches a single key in the caller's own
 * thread. The maps, progress_, error_ and rate_remaining_ change under mu_ once the store is
 * built, and the lock is not held during requests or pauses.
 */
#include "harrowell/src/github/store.hpp"

#include <algorithm>
#include <string_view>
#include <thread>
#include <tuple>

#include "lib/json/writer.hpp"

namespace harrowell::github {
namespace {

constexpr std::size_t kChunk = 50;
constexpr std::uint64_t kSaveEvery = 1024;
constexpr int kAttempts = 3;
constexpr auto kRatePause = std::chrono::seconds(45);
constexpr auto kChunkGap = std::chrono::milliseconds(60);

constexpr std::string_view kNoToken = "no GitHub token: set GITHUB_TOKEN, or log in with `gh auth login`";

}  // namespace

std::shared_ptr<Store> Store::create(std::filesystem::path cache_file, std::optional<std::string> token) {
  return create(std::move(cache_file), std::move(token), Options{});
}

std::shared_ptr<Store> Store::create(std::filesystem::path cache_file, std::optional<std::string> token,
                                     Options options) {
  return std::shared_ptr<Store>(new Store(std::move(cache_file), std::move(token), std::move(options)));
}

// Fills unset options with defaults, then loads the cache. A missing or unreadable cache leaves
// both maps empty and is no error.
Store::Store(std::filesystem::path path, std::optional<std::string> token, Options options)
    : path_(std::move(path)), token_(std::move(token)), options_(std::move(options)) {
  clock_ = options_.clock ? *options_.clock : store_kit::Clock::system();
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.spawn) options_.spawn = store_kit::default_spawn();
  // Facts are stamped with the same clock that ensure later measures their age with.
  if (!options_.api.now_seconds) options_.api.now_seconds = clock_.unix_seconds;
  stale_ = store_kit::is_stale(path_, clock_.unix_seconds(), kGithubStaleSeconds);
  auto cache = store_kit::load_cache(path_);
  if (!cache || !cache->is_object()) return;
  if (auto repos = cache->find("repos"); repos != cache->end() && repos->is_object())
    for (const auto& [key, value] : repos->items())
      if (auto g = Gh::from_json(value)) repos_.insert_or_assign(key, std::move(*g));
  if (auto missing = cache->find("missing"); missing != cache->end() && missing->is_object())
    for (const auto& [key, value] : missing->items())
      missing_.insert_or_assign(key, value.is_number_unsigned() ? value.get<std::uint64_t>() : 0);
}

std::int64_t Store::now_seconds() const {
  auto s = clock_.unix_seconds();
  return s < 0 ? 0 : s;
}

// Returns a copy, since a worker may overwrite the entry as soon as the lock is released.
std::optional<Gh> Store::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = repos_.find(key);
  if (it == repos_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::uint64_t>> Store::gone() const {
  std::lock_guard lk(mu_);
  // std::map iterates in byte order of the keys already.
  return {missing_.begin(), missing_.end()};
}

std::size_t Store::known() const {
  std::lock_guard lk(mu_);
  return repos_.size();
}

std::size_t Store::missing_count() const {
  std::lock_guard lk(mu_);
  return missing_.size();
}

// The state test and begin_pass sit under one lock, so a second caller cannot slip in between.
// Calling it while a pass is running does nothing.
void Store::start(const std::shared_ptr<Store>& store, std::vector<std::string> keys) {
  Store& s = *store;
  std::lock_guard lk(s.mu_);
  if (std::string_view(s.progress_.state) == "running") return;
  if (!s.token_) {
    s.progress_.state = "no-token";
    s.error_ = std::string(kNoToken);
    return;
  }
  std::vector<std::string> todo;
  // With a fresh cache only unknown keys are asked about: if a is in repos_ and b in missing_, the
  // list a, b, c leaves c. A stale cache asks about them all.
  for (auto& k : keys)
    if (s.stale_ || (!s.repos_.contains(k) && !s.missing_.contains(k))) todo.push_back(std::move(k));
  const std::size_t count = todo.size();
  auto list = std::make_shared<const std::vector<std::string>>(std::move(todo));
  const auto pass = store_kit::begin_pass(s.progress_, count, s.repos_.size(), s.clock_.monotonic(), [&] {
    // The lambda holds the store and the list by shared pointer, so both live until the pass is
    // over, even if the caller lets go of them.
    return store_kit::start_thread(s.options_.spawn, [store, list] { store->run(list); });
  });
  if (pass == store_kit::Pass::running) s.error_.reset();
  if (pass == store_kit::Pass::not_started) s.error_ = "failed to spawn thread";
}

// Coordinates one pass: 120 keys become chunks of 50, 50 and 20, and the workers share them
// through next. It returns only after joining, because the workers hold references to its local
// variables.
void Store::run(std::shared_ptr<const std::vector<std::string>> work) {
  if (!token_) return;
  std::vector<std::vector<std::string>> chunks;
  for (std::size_t i = 0; i < work->size(); i += kChunk)
    chunks.emplace_back(work->begin() + static_cast<std::ptrdiff_t>(i),
                        work->begin() + static_cast<std::ptrdiff_t>(std::min(work->size(), i + kChunk)));
  std::atomic<std::size_t> next{0}, failed{0};
  // At least one worker is asked for even without chunks; it returns at once and the pass ends
  // normally.
  const std::size_t wanted = std::min<std::size_t>(std::max<std::size_t>(chunks.size(), 1), threads_);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      // An exception that leaves a std::thread's function ends the process, hence guarded around
      // the work.
      workers.emplace_back([&] { store_kit::guarded([&] { work_on(chunks, next, failed); }); });
    } catch (...) {
      static constexpr std::string_view kLine = "harrowell: failed to spawn thread\n";
      std::fwrite(kLine.data(), 1, kLine.size(), stderr);
      std::lock_guard lk(mu_);
      error_ = "failed to spawn thread";
      // Workers already started carry on and take over the remaining chunks.
      break;
    }
  }
  // Without any worker the coordinator fetches the chunks itself.
  if (workers.empty()) store_kit::guarded([&] { work_on(chunks, next, failed); });
  for (auto& w : workers) w.join();
  std::lock_guard lk(mu_);
  // This comparison must come before total and done are overwritten below, after which both show
  // the number of known repositories instead of the pass's progress.
  if (failed.load() > 0 && progress_.done < progress_.total) {
    progress_.state = "partial";
  } else {
    progress_.state = "done";
    // error_ may still hold the text of an attempt that succeeded on a retry.
    error_.reset();
  }
  progress_.total = progress_.done = repos_.size();
  progress_.finished = clock_.monotonic();
  store_kit::guarded([&] { save_locked(); });
}

// Takes chunks until none are left. fetch_add hands each index to one worker only, so no chunk is
// fetched twice. A chunk that fails three times is counted in failed and left, and the worker
// moves on.
void Store::work_on(const std::vector<std::vector<std::string>>& chunks, std::atomic<std::size_t>& next,
                    std::atomic<std::size_t>& failed) {
  while (true) {
    const std::size_t c = next.fetch_add(1);
    if (c >= chunks.size()) return;
    std::optional<Batch> batch;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      auto r = run_batch(options_.api, *token_, chunks[c]);
      if (r) {
        batch = std::move(*r);
        break;
      }
      {
        // The inner block releases the lock before the pause, so readers are not held up while
        // this worker sleeps.
        std::lock_guard lk(mu_);
        error_ = r.error();
      }
      // No pause follows the last attempt. Three failures therefore wait 4 + 8 = 12 s in all, or 2
      // x 45 = 90 s when each is a rate limit.
      if (attempt == kAttempts) break;
      if (r.error().find("rate limited") != std::string::npos)
        options_.sleep(kRatePause);
      else
        options_.sleep(std::chrono::seconds(attempt == 1 ? 4 : 8));
    }
    if (!batch) {
      failed.fetch_add(1);
      continue;
    }
    std::uint64_t n = batch->found.size(), done = 0;
    {
      std::lock_guard lk(mu_);
      rate_remaining_ = batch->rate_remaining;
      if (!batch->found.empty() || !batch->gone.empty()) {
        for (auto& [key, g] : batch->found) repos_.insert_or_assign(std::move(key), std::move(g));
        const auto now = static_cast<std::uint64_t>(now_seconds());
        for (auto& key : batch->gone) missing_.insert_or_assign(std::move(key), now);
        progress_.done += n;
      }
      // Copied under the lock, because other workers may raise progress_.done before the test
      // below.
      done = progress_.done;
    }
    // True when this batch carried done to or past a multiple of 1024: from 1000 to 1040 with n =
    // 40 the remainder is 16, below 40, so it saves. From 950 to 1000 with n = 50 the remainder is
    // 1000 and it does not.
    if (n > 0 && done % kSaveEvery < n) save();
    options_.sleep(kChunkGap);
  }
}

// Serves the stored facts while they are fresh, otherwise asks GitHub and waits. A failed request
// gives nothing, even when older facts are stored, and leaves the maps as they were.
std::optional<Gh> Store::ensure(const std::string& key) {
  if (!stale_) {
    std::lock_guard lk(mu_);
    if (auto it = repos_.find(key); it != repos_.end()) {
      const std::int64_t now = clock_.unix_seconds();
      // A clock before 1970 cannot give an age, so the stored facts are served as they are.
      if (now < 0) return it->second;
      // The min keeps a huge stamp from turning negative in the cast. A stamp of 0, meaning not
      // recorded, gives an age of the full Unix time and so leads to a new request.
      const std::int64_t age = now - static_cast<std::int64_t>(std::min<std::uint64_t>(it->second.fetched, INT64_MAX));
      if (age < kGithubStaleSeconds) return it->second;
    }
  }
  if (!token_ || !split_key(key)) return std::nullopt;
  auto r = run_batch(options_.api, *token_, {key});
  if (!r) return std::nullopt;
  std::lock_guard lk(mu_);
  rate_remaining_ = r->rate_remaining;
  auto found = std::find_if(r->found.begin(), r->found.end(), [&](const auto& p) { return p.first == key; });
  if (found == r->found.end()) return std::nullopt;
  repos_.insert_or_assign(key, found->second);
  store_kit::guarded([&] { save_locked(); });
  return found->second;
}

void Store::save() {
  std::lock_guard lk(mu_);
  store_kit::guarded([&] { save_locked(); });
}

// The caller must hold mu_, as this takes no lock itself. Entries go under "repos" until
// doc.member switches to "missing", the two members the constructor reads back.
void Store::save_locked() {
  store_kit::CacheDocument doc(now_seconds(), "repos");
  for (const auto& [key, g] : repos_) doc.add(key, qy::json::dump(g.to_json()));
  doc.member("missing");
  for (const auto& [key, t] : missing_) doc.add(key, std::to_string(t));
  store_kit::save_cache(path_, doc.finish());
}

// One lock covers all the fields, so the counts belong to the same moment. The token appears only
// as present or not.
nlohmann::json Store::state() const {
  std::lock_guard lk(mu_);
  auto now = clock_.monotonic();
  nlohmann::json j = nlohmann::json::object();
  j["cache"] = store_kit::display_path(path_);
  j["done"] = progress_.done;
  j["elapsed_s"] = store_kit::seconds_since(progress_.started, now);
  j["error"] = error_ ? nlohmann::json(*error_) : nlohmann::json(nullptr);
  j["finished_age_s"] = store_kit::seconds_since(progress_.finished, now);
  j["known"] = static_cast<std::uint64_t>(repos_.size());
  j["missing"] = static_cast<std::uint64_t>(missing_.size());
  j["rate_remaining"] = rate_remaining_ ? nlohmann::json(*rate_remaining_) : nlohmann::json(nullptr);
  j["state"] = progress_.state;
  j["threads"] = threads_;
  j["token"] = token_.has_value();
  j["total"] = progress_.total;
  return j;
}

}  // namespace harrowell::github
