/*
 * Turns README text into 64-bit simhashes and keeps them by key in a map backed by a JSON cache
 * file. The constructor loads the cache, and start picks the entries to read and launches run on
 * another thread. run reads without the lock and hands batches of up to 64 prints to absorb, which
 * merges them under mu_ and saves at intervals; run saves once more at the end. get, known, state
 * and close take the same lock, which is not recursive, so code that holds it must not call them.
 */
#include "harrowell/src/text/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <fmt/format.h>

#include "harrowell/src/similar/similar.hpp"
#include "lib/json/writer.hpp"

namespace harrowell::text {
namespace {

// "sim": hexadecimal that fits 64 bits, one leading "+" allowed.
std::optional<std::uint64_t> parse_sim(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Refuses the digit if any of the top four bits is set, as the shift would lose them. Sixteen
    // digits fit; "1" and sixteen zeros is refused at its last digit.
    if (v >> 60) return std::nullopt;
    v = v << 4 | d;
  }
  return v;
}

std::optional<Print> print_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto sim = j.find("sim");
  auto words = j.find("words");
  if (sim == j.end() || !sim->is_string() || words == j.end()) return std::nullopt;
  auto v = parse_sim(sim->get_ref<const std::string&>());
  if (!v) return std::nullopt;
  std::uint64_t w;
  if (words->is_number_unsigned()) w = words->get<std::uint64_t>();
  else if (words->is_number_integer() && words->get<std::int64_t>() >= 0) w = static_cast<std::uint64_t>(words->get<std::int64_t>());
  else return std::nullopt;
  // The cast keeps the low 32 bits of the count: 4294967297 becomes 1.
  return Print{*v, static_cast<std::uint32_t>(w)};
}

}  // namespace

std::uint64_t fnv1a64(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // unsigned char matters: a signed byte from 0x80 up would be sign-extended and flip the high
  // bits of the hash too.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

Print of_text(std::string_view text) {
  auto w = similar::words(text);
  std::int64_t counters[64] = {};
  for (const auto& word : w) {
    std::uint64_t h = fnv1a64(word);
    // Each word votes on each bit, +1 where its hash has a 1 and -1 where it has a 0. A bit set in
    // two of three hashes ends at 1 and is set in the print; a tie ends at 0 and stays clear.
    for (int b = 0; b < 64; ++b) counters[b] += (h >> b & 1) ? 1 : -1;
  }
  Print p;
  for (int b = 0; b < 64; ++b)
    if (counters[b] > 0) p.sim |= std::uint64_t{1} << b;
  p.words = static_cast<std::uint32_t>(w.size());
  return p;
}

Print of_dir(const std::filesystem::path& dir) {
  auto r = similar::readme_text(dir);
  if (!r) return {};
  return of_text(r->second);
}

std::shared_ptr<Store> Store::create(std::filesystem::path cache_file) { return create(std::move(cache_file), {}); }

std::shared_ptr<Store> Store::create(std::filesystem::path cache_file, Options options) {
  return std::shared_ptr<Store>(new Store(std::move(cache_file), std::move(options)));
}

Store::Store(std::filesystem::path path, Options options) : path_(std::move(path)), options_(std::move(options)) {
  clock_ = options_.clock ? *options_.clock : store_kit::Clock::system();
  if (!options_.reader)
    options_.reader = [](const std::filesystem::path& dir) {
      std::error_code ec;
      return std::filesystem::is_directory(dir, ec) ? of_dir(dir) : Print{};
    };
  if (!options_.spawn) options_.spawn = store_kit::default_spawn();
  // Needs clock_ to be set. A stale cache is still loaded below, so its prints can be looked up
  // until a run replaces them.
  stale_ = store_kit::is_stale(path_, clock_.unix_seconds(), kPrintStaleSeconds);
  auto cache = store_kit::load_cache(path_);
  if (!cache || !cache->is_object()) return;
  auto prints = cache->find("prints");
  if (prints == cache->end() || !prints->is_object()) return;
  for (const auto& [key, value] : prints->items())
    if (auto p = print_from_json(value)) prints_[key] = *p;
}

void Store::start(const std::shared_ptr<Store>& store, Work work) {
  Store& s = *store;
  std::lock_guard lk(s.mu_);
  // `state` is a char pointer, so it is compared as text; comparing addresses would depend on how
  // equal literals are stored.
  if (std::string_view(s.progress_.state) == "running") return;
  Work todo;
  // A run leaves stale_ as the constructor set it, so a stale store reads its full list at every
  // start, and a fresh one reads just the keys it lacks.
  for (auto& item : work)
    if (s.stale_ || !s.prints_.contains(item.first)) todo.push_back(std::move(item));
  const std::size_t count = todo.size();
  auto list = std::make_shared<const Work>(std::move(todo));
  store_kit::begin_pass(s.progress_, count, s.prints_.size(), s.clock_.monotonic(), [&] {
    // mu_ is held here and run takes it, so the spawner must not run the body inline. The captured
    // handles keep the store and the list alive until the body ends.
    return store_kit::start_thread(s.options_.spawn, [store, list] { store->run(*list); });
  });
}

void Store::run(const Work& work) {
  std::vector<std::pair<std::string, Print>> batch;
  batch.reserve(64);
  for (const auto& [key, dir] : work) {
    Print p;
    // A reader that throws leaves p at (0, 0), which is stored all the same: a fresh store then
    // counts the key as present and does not read it again.
    store_kit::guarded([&] { p = options_.reader(dir); });
    batch.emplace_back(key, p);
    if (batch.size() == 64) absorb(batch);
  }
  absorb(batch);
  {
    std::lock_guard lk(mu_);
    // Set before the last save, so a new start may be accepted while that save is still to come;
    // it then writes whatever prints_ holds by that time.
    progress_.state = "done";
    progress_.finished = clock_.monotonic();
  }
  save();
}

void Store::absorb(std::vector<std::pair<std::string, Print>>& batch) {
  if (batch.empty()) return;
  std::uint64_t n = batch.size(), done;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, p] : batch) prints_[key] = p;
    batch.clear();
    progress_.done += n;
    done = progress_.done;
  }
  // True when this batch took the count to or past a multiple of 512. With batches of 64, 512 %
  // 512 = 0 is below 64 and saves, while 576 % 512 = 64 is not and does not.
  if (done % 512 < n) save();
}

void Store::save() {
  std::lock_guard lk(mu_);
  store_kit::guarded([&] { save_locked(); });
}

void Store::save_locked() {
  // Held through the rename: a second save cannot overtake this one.
  store_kit::CacheDocument doc(clock_.unix_seconds(), "prints");
  // Sixteen padded hex digits are what parse_sim reads back, and the map's order makes the file
  // sorted by key.
  for (const auto& [key, p] : prints_) doc.add(key, fmt::format("{{\"sim\":\"{:016x}\",\"words\":{}}}", p.sim, p.words));
  store_kit::save_cache(path_, doc.finish());
  // Runs with mu_ held, so a callback that calls back into the store would block on its own lock.
  if (options_.on_save) options_.on_save(progress_.done);
}

std::optional<Print> Store::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = prints_.find(key);
  if (it == prints_.end()) return std::nullopt;
  return it->second;
}

std::size_t Store::known() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(prints_.begin(), prints_.end(), [](const auto& kv) { return kv.second.words >= kMinWords; }));
}

nlohmann::json Store::state() const {
  std::lock_guard lk(mu_);
  // Counted here rather than by known(), which would lock mu_ a second time. `total` can be larger
  // after a start with nothing to read, since that uses prints_.size(), short prints included.
  std::size_t known = 0;
  for (const auto& [k, p] : prints_) known += p.words >= kMinWords;
  nlohmann::json j = nlohmann::json::object();
  j["cache"] = store_kit::display_path(path_);
  j["done"] = progress_.done;
  j["elapsed_secs"] = store_kit::seconds_since(progress_.started, clock_.monotonic());
  j["known"] = known;
  j["state"] = progress_.state;
  j["total"] = progress_.total;
  return j;
}

std::vector<Store::Near> Store::close(std::uint64_t sim, std::uint32_t max_distance, const std::string& own_key,
                                      std::size_t n) const {
  std::vector<Near> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, p] : prints_) {
      if (p.words < kMinWords || key == own_key) continue;
      // The number of differing bits: sims 3 and 0 are 2 apart.
      auto d = static_cast<std::uint32_t>(std::popcount(p.sim ^ sim));
      if (d <= max_distance) out.emplace_back(key, p, d);
    }
  }
  // prints_ is in key order, so a stable sort by distance keeps ties by key.
  std::stable_sort(out.begin(), out.end(), [](const Near& a, const Near& b) { return std::get<2>(a) < std::get<2>(b); });
  // Guarded because resize on a shorter list would pad it with empty entries.
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace harrowell::text
