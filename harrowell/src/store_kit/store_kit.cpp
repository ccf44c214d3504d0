/*
 * Helpers for a store that keeps a JSON cache on disk and refills it from a background thread.
 * load_cache and is_stale judge the file as found, CacheDocument and save_cache write it back, and
 * begin_pass moves a Progress along while its launch callback starts the work. Nothing here takes
 * a lock, so a Progress shared between threads must be guarded by the caller. An unusable cache, a
 * failed save and a failed thread start show in the return value.
 */
#include "harrowell/src/store_kit/store_kit.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/state/state_file.hpp"
#include "lib/text/text.hpp"

namespace harrowell::store_kit {

Clock Clock::system() {
  return Clock{
      [] {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
        return s < 0 ? std::int64_t{0} : static_cast<std::int64_t>(s);
      },
      [] { return std::chrono::steady_clock::now(); }};
}

std::string display_path(const std::filesystem::path& path) {
  return qy::text::utf8_lossy(path.native());
}

std::optional<nlohmann::json> load_cache(const std::filesystem::path& path) {
  // Our own file, but it may be anything by now: a FIFO must not hold start-up.
  auto text = qy::fs::read_file(path);
  if (!text || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  auto value = qy::json::parse(*text);
  if (!value) {
    std::string line = "harrowell: " + display_path(path) + " is not JSON, ignoring it\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return std::nullopt;
  }
  return std::move(*value);
}

bool is_stale(const std::filesystem::path& path, std::int64_t now, std::int64_t max_age) {
  struct stat st {};
  // Age starts at `now`, so a file that stat cannot reach counts as written at the epoch, which is
  // stale for a present-day `now` and a limit of hours or days.
  std::int64_t age = now;
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    std::int64_t m = st.st_mtim.tv_sec;
    age = m > now ? 0 : now - m;
  }
  return age > max_age;
}

nlohmann::json seconds_since(const std::optional<Instant>& since, Instant now) {
  if (!since) return nullptr;
  // duration_cast drops the fraction, so 2999 ms gives 2. A negative span must become 0 before the
  // unsigned cast, which would turn it into a huge number.
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
  return static_cast<std::uint64_t>(d < 0 ? 0 : d);
}

CacheDocument::CacheDocument(std::int64_t generated, std::string_view member) {
  text_ = "{\"generated\":" + std::to_string(generated) + ",";
  qy::json::append_quoted(text_, member);
  text_ += ":{";
}

// The key is quoted here, but the value goes in as it stands, so text that is not JSON would spoil
// the whole document.
void CacheDocument::add(std::string_view key, std::string_view value) {
  if (!first_) text_ += ',';
  first_ = false;
  qy::json::append_quoted(text_, key);
  text_ += ':';
  text_ += value;
}

void CacheDocument::member(std::string_view name) {
  text_ += "},";
  qy::json::append_quoted(text_, name);
  text_ += ":{";
  first_ = true;
}

std::string CacheDocument::finish() {
  text_ += "}}";
  return std::move(text_);
}

bool save_cache(const std::filesystem::path& path, std::string_view text) {
  qy::state::StateFile file(path);
  return file.save_text(text).has_value();
}

Spawn default_spawn() {
  return [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

void guarded(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

bool start_thread(const Spawn& spawn, std::function<void()> body) {
  try {
    // guarded catches what the body throws, so the catch below sees failures of the start alone; a
    // body that throws still counts as started.
    spawn([body = std::move(body)] { guarded(body); });
    return true;
  } catch (...) {
    static constexpr std::string_view kLine = "harrowell: failed to spawn thread\n";
    std::fwrite(kLine.data(), 1, kLine.size(), stderr);
    return false;
  }
}

Pass begin_pass(Progress& p, std::size_t todo, std::size_t known, Instant now, const std::function<bool()>& launch) {
  if (todo == 0) {
    p.state = "done";
    p.total = p.done = known;
    if (!p.finished) p.finished = now;
    return Pass::nothing_to_do;
  }
  // Taken before any field changes, so a launch that returns false leaves the figures of an
  // earlier pass intact.
  const Progress before = p;
  p.state = "running";
  p.total = todo;
  p.done = 0;
  p.started = now;
  p.finished.reset();
  if (launch()) return Pass::running;
  p = before;
  return Pass::not_started;
}

}  // namespace harrowell::store_kit
