// brightwick's refresh and page: load_events over a 50 MB event log against
// a plain read of the same file, the memory the read takes beside the kept
// records (a log in time order, so every record passes through the kept
// set), and pages rendered per second with 1,000 crates and 1,000 events.
//   bench_brightwick_refresh [dir]   (default: a folder under /tmp)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "brightwick/page.hpp"
#include "brightwick/status.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Resets the high-water mark to the current resident size.
void reset_hwm() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "bench-brightwick";
  std::filesystem::create_directories(dir);
  const auto log = dir / "last-build";
  {
    std::string out;
    std::uint64_t i = 0;
    while (out.size() < 50u << 20) {
      const std::string payload = "\xa4" "eevent" "dstep" "eat_ns" + std::to_string(1798000000000000000ull + i * 1000) +
                                  " estateiRunning ecrate\ndnamecrate_" + std::to_string(i % 1000) + " " +
                                  std::string(120, 'x');
      const auto n = static_cast<std::uint32_t>(payload.size());
      out += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
      out += payload;
      ++i;
    }
    std::ofstream(log, std::ios::binary) << out;
  }
  const double size_mb = static_cast<double>(std::filesystem::file_size(log)) / 1e6;

  // Warm the page cache, then time the plain read (the whole file into
  // memory, as a reader that decodes it at once would) and the refresh read.
  auto plain_read = [&] {
    std::ifstream in(log, std::ios::binary);
    std::string all(std::filesystem::file_size(log), '\0');
    in.read(all.data(), static_cast<std::streamsize>(all.size()));
    return all.size();
  };
  plain_read();
  double best_plain = 1e9, best_load = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    volatile std::size_t n = plain_read();
    (void)n;
    best_plain = std::min(best_plain, seconds_since(t));
  }
  reset_hwm();
  const long before = hwm_kib();
  std::size_t kept_bytes = 0;
  nlohmann::json events;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    events = brightwick::load_events(log.string());
    best_load = std::min(best_load, seconds_since(t));
  }
  for (const auto& e : events) kept_bytes += e["raw"].get_ref<const std::string&>().size() + 200;
  const long grown = hwm_kib() - before;
  std::printf("event log %.1f MB: plain read %.1f ms, load_events %.1f ms (%.2fx; goal <= 3x)\n", size_mb,
              best_plain * 1e3, best_load * 1e3, best_load / best_plain);
  std::printf("peak memory growth %.1f MiB with %zu kept records (~%.1f MiB of them): %.1f MiB beside them (goal < 16)\n",
              grown / 1024.0, events.size(), kept_bytes / 1048576.0, grown / 1024.0 - kept_bytes / 1048576.0);

  nlohmann::json status = {{"online", true}, {"total_crates", 1000}, {"total_records", 50000}, {"timestamp", 1.0}};
  nlohmann::json crates = nlohmann::json::object();
  for (int c = 0; c < 1000; ++c)
    crates["crate_" + std::to_string(c)] = {{"state", c % 3 ? "Built" : "Running"}, {"total_events", c}, {"timestamp", 1.0 * c}};
  status["crate_states"] = std::move(crates);
  std::size_t pages = 0, bytes = 0;
  auto t = Clock::now();
  while (seconds_since(t) < 2.0) {
    bytes += brightwick::render_page(status, events, 1798000000.0).size();
    ++pages;
  }
  std::printf("page with 1000 crates and %zu events: %.0f pages/s (goal >= 200), %zu bytes each\n", events.size(),
              pages / seconds_since(t), bytes / pages);
  std::filesystem::remove(log);
  return 0;
}
