// probewatch: counts kprobe hits of one process with a BPF object's
// "on_kprobe" program and writes a JSON report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace probewatch {

struct Settings {
  int pid = 0;
  std::string obj;
  std::string out;
  bool out_given = false;
  int timeout = 600;  // seconds
};

std::string default_object();

// A stop before the watch: status 2 and its line.
struct ArgStop {
  int status;
  std::string message;
};

// `argv0` names the program in the usage text; `args` follow it.
std::variant<Settings, ArgStop> parse_args(std::string_view argv0, const std::vector<std::string>& args);

// A whole decimal text in the signed 32-bit range, else 0.
int whole_number(std::string_view s);

// The first line of /proc/<pid>/stat tells a dead process by its state
// letter ("Z" or "X") after the last ")".
bool alive_from_stat(std::string_view line);
bool process_alive(int pid);

struct Report {
  int pid = 0;
  std::string object;
  std::string program_name;
  std::uint32_t program_id = 0;
  std::string attached_functions;
  int links_attached = 0;
  std::uint64_t sample_count = 0;
  bool timed_out = false;
  bool target_alive_at_end = false;
  double started_epoch = 0;
  double finished_epoch = 0;
};

std::string json_string(std::string_view s);
std::string report_text(const Report& r);
std::string summary_line(const Report& r);

extern const std::vector<std::string_view> kFunctions;

// The whole program; returns the exit status.
int run(int argc, char** argv);

}  // namespace probewatch
