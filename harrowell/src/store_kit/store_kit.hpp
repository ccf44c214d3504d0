// What the three knowledge stores of harrowell share: the clock they read
// (a seam for tests), the lenient load of their cache file, the stale test,
// the progress instants of a run, the save of the whole cache file through
// StateFile, and the guarded start of their background threads.
// All functions are safe from any thread; a CacheDocument is built by one
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace harrowell::store_kit {

using Instant = std::chrono::steady_clock::time_point;

// Wall time (whole seconds since the Unix epoch, 0 before it) and monotonic
// instants. Stores take one at construction; tests pass fixed ones.
struct Clock {
  std::function<std::int64_t()> unix_seconds;
  std::function<Instant()> monotonic;

  static Clock system();
};

// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The cache file's JSON value. A file that cannot be read (or is not UTF-8)
// gives nothing silently; text that is not JSON (too deep counts) gives
// nothing after the line "harrowell: {path} is not JSON, ignoring it" on
// standard error.
std::optional<nlohmann::json> load_cache(const std::filesystem::path& path);

// True when the file is missing or its modification time lies more than
// max_age seconds before now (a time in the future counts as age 0).
bool is_stale(const std::filesystem::path& path, std::int64_t now, std::int64_t max_age);

// Whole seconds from `since` to `now` as a JSON number, or null without
// `since`.
nlohmann::json seconds_since(const std::optional<Instant>& since, Instant now);

// The compact cache document {"generated":N,"<member>":{"k":v,...}}, written
// piece by piece so that "generated" comes first.
class CacheDocument {
 public:
  CacheDocument(std::int64_t generated, std::string_view member);
  // value is compact JSON text.
  void add(std::string_view key, std::string_view value);
  // Closes the current member and opens the next, ",\"<member>\":{".
  void member(std::string_view name);
  // The whole text; the document is finished after this call.
  std::string finish();

 private:
  std::string text_;
  bool first_ = true;
};

// Writes the text over the cache file through StateFile (a unique 0600
// temporary, then a rename). False on any failure, the old file then left as
// it was and no temporary behind.
bool save_cache(const std::filesystem::path& path, std::string_view text);

// Starts body on a thread of its own. The default starts a detached
// std::thread; tests pass one that throws std::system_error.
using Spawn = std::function<void(std::function<void()>)>;
Spawn default_spawn();

// Runs spawn with body wrapped so that no exception leaves the thread.
// When the start fails, writes "harrowell: failed to spawn thread" on
// standard error and returns false; the caller puts its state back.
bool start_thread(const Spawn& spawn, std::function<void()> body);

// The progress of a store's background pass, kept under the store's lock.
struct Progress {
  const char* state = "idle";
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::optional<Instant> started;
  std::optional<Instant> finished;
};

enum class Pass { nothing_to_do, running, not_started };

// Under the store's lock, a pass over `todo` entries: with none the store is
// "done" over its `known` entries at once; else "running" from `now`, and
// when `launch` cannot start the pass's thread the progress is put back as
// it was.
Pass begin_pass(Progress& p, std::size_t todo, std::size_t known, Instant now, const std::function<bool()>& launch);

// Runs body, swallowing every exception (a thread body must never end the
// process).
void guarded(const std::function<void()>& body) noexcept;

}  // namespace harrowell::store_kit
