// Command line, environment and the shared state App of the service.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/proc/proc.hpp"
#include "provenor/confine.hpp"
#include "provenor/limits.hpp"
#include "provenor/run_disk.hpp"
#include "provenor/run_memory.hpp"
#include "provenor/permits.hpp"

namespace qy::provenor {

// Option key (without "--") to its values in command-line order.
using OptionTable = std::map<std::string, std::vector<std::string>>;

// Every "--key" takes the next argument as its value (the empty text when
// there is none), even when that argument starts with "--" itself.
OptionTable scan_options(const std::vector<std::string>& args);

// The ':'-separated lists, in order, keeping each piece as written when it
// is not blank.
std::vector<std::string> split_lean_path(const std::vector<std::string>& values);

// An optional '+' and decimal digits that fit the type; else none.
std::optional<std::uint16_t> parse_port(std::string_view text);
std::optional<std::uint64_t> parse_seconds(std::string_view text);

// A variable's value, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// 0x70000000 and the 65,535 ids after it: above the ranges that accounts,
// dynamic service users and containers commonly take.
inline constexpr std::pair<uid_t, uid_t> kDefaultBuildIds{1879048192u, 1879113727u};

// "FIRST-LAST" in decimal: at least two ids (a run per permit), neither
// root's nor the invalid id; else none.
std::optional<std::pair<uid_t, uid_t>> parse_build_ids(std::string_view text);

struct Settings {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8873;
  std::string lean = "lean";
  std::vector<std::string> lean_path;
  std::filesystem::path work;
  std::uint64_t timeout = 120;
  // The user ids runs take while we are root, first to last.
  std::pair<uid_t, uid_t> build_ids = kDefaultBuildIds;
  std::uint64_t max_processes = 1024;
  std::vector<std::string> build_writable;
  // The memory of a run as a whole, in bytes.
  std::uint64_t max_memory = kRunMemory;
  // The bytes a run's folder may hold as a whole.
  std::uint64_t max_disk = kRunDisk;
  // Each process of a run: its open descriptors.
  std::uint64_t max_open_files = kDefaultMaxOpenFiles;
};

// Options over variables over defaults; the error is the message after
// "provenor: ".
std::expected<Settings, std::string> settle(const std::vector<std::string>& args, const EnvLookup& env);

// The shared state, built once and read by every request.
struct App {
  std::string lean;
  std::vector<std::string> lean_path;
  std::filesystem::path work;  // absolute, reached through no link
  std::string version;
  // Why the toolchain does not run ("--lean lean: No such file or
  // directory"); none when it answered. Only the scan works without it.
  std::optional<std::string> lean_missing;
  std::uint64_t timeout = 120;  // seconds
  // The ids runs take while we are root; none while we are not (runs run
  // as us).
  std::shared_ptr<BuildIds> build_ids;
  // The program that confines each run (confine.hpp): this service's file.
  std::string helper;
  std::uint64_t max_processes = 1024;  // each run's user's, an absolute cap
  // Paths builds may write besides their own folder and /dev/null.
  std::vector<std::filesystem::path> build_writable;
  std::shared_ptr<Permits> permits;
  std::shared_ptr<KeyLocks> keys;
  // Where each run's memory is bounded as a whole.
  std::shared_ptr<const RunMemory> memory;
  // Where each run's folder is bounded as a whole.
  std::shared_ptr<const RunDisk> disk;
  std::uint64_t max_open_files = kDefaultMaxOpenFiles;
};

// The work directory (absolute, made when missing, mode 0711) and a
// descriptor of it, which the caller closes: every folder on its way opened
// without following a link ("{path}: a symbolic link, not followed"), the
// directory itself ours and writable by no one else, every folder above it
// root's or ours and writable by no one else unless sticky.
std::expected<std::pair<std::filesystem::path, int>, std::string> open_work(const std::filesystem::path& given);

// Prepares the private work directory and probes the toolchain; the error
// is the message after "provenor: ". A toolchain that does not run is no
// error: it is kept in App::lean_missing.
std::expected<std::shared_ptr<const App>, std::string> start_app(const Settings& settings);

}  // namespace qy::provenor
