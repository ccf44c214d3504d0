// The deployment plug-ins' kit (ABI family B): the text conversion of the
// C arguments, answers handed out as malloc'd copies with every NUL
// removed, the error shape, configuration lookups, line tails, the child
// run every plug-in uses, and the call of the outside `yeb` tool. No
// global state; safe from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/proc/proc.hpp"
#include "plugins/common/kit/minijson.hpp"

namespace qy::plugin::kit {

template <typename T>
using Result = std::expected<T, std::string>;

// NULL as "", other bytes as UTF-8 with invalid sequences replaced.
std::string read(const char* s);

// A malloc'd C string of the text with every NUL byte removed; nullptr only
// when memory ran out.
char* answer_ptr(std::string_view text);

// {"ok":false,"error":<q(message)>}
std::string json_error(std::string_view message);

// The configuration's first member `key` when it is a non-empty string,
// else `fallback`.
std::string config_string(std::string_view config, std::string_view key, std::string_view fallback);

// The last n lines, joined by line feeds (CR before LF dropped).
std::string tail(std::string_view text, std::size_t n);

// One finished child.
struct Ran {
  std::int32_t exit = 0;  // -1: ended by a signal or its deadline
  unsigned __int128 ms = 0;
  std::string out;
  std::string err;

  // {"exit":..,"ms":..,"stdout":q(tail(out, out_lines)),"stderr":q(tail(err, err_lines))}
  std::string json(std::size_t out_lines, std::size_t err_lines) const;
};

std::string decimal(unsigned __int128 v);

// How long a kind of child may run.
enum class Wait {
  probe,   // --version probes, sops --version, date, sudo -n true: 10 s
  call,    // yeb invoke, sops decryption: 60 s
  vcs,     // git: 15 min
  build,   // Workers tool, publish script, declarer, refresh, compare: 30 min
  stream,  // Workers "dev" and "tail", which never end by themselves: 60 s
};

// The deadline of a kind; the configuration's "child_timeout_secs" (decimal
// text, 1-86400) replaces every one above 10 s.
std::chrono::seconds deadline_for(Wait wait, std::string_view config);

// What happens to a stream: shown streams keep their last 8 MiB; a parsed
// stream over 64 MiB fails the run.
enum class Stream { shown, parsed };

inline constexpr std::size_t kShownCap = 8u << 20;
inline constexpr std::size_t kParsedCap = 64u << 20;

// Runs a child with stdin from /dev/null, both pipes drained, and a
// deadline that kills its process group. A run past the deadline gives exit
// -1 with stderr ending "timed out after N s". Errors: the system's text
// when it cannot start, "{program} output over 64 MiB" for a parsed stream.
Result<Ran> run_child(const qy::proc::Command& cmd, std::chrono::seconds deadline,
                      Stream out = Stream::shown, Stream err = Stream::shown);

// `yeb invoke <target> <method> {}` through PATH: the parsed standard output.
Result<Json> call_yeb_json(std::string_view target, std::string_view method,
                           std::chrono::seconds deadline = std::chrono::seconds(60));

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// HOME, or the running account's home when HOME is unset, empty or not
// UTF-8 ("/" when it has none). Never the home of the machine that built it.
std::string home_dir();

// `base` joined with `rel`, or `rel` itself when it is absolute.
std::string join_path(std::string_view base, std::string_view rel);

bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

}  // namespace qy::plugin::kit
