// The entry's options: the environment, then the command line, into one
// validated Args, with the usage text, the start-up failure texts and the
// banner.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/cli/cli.hpp"
#include "lumbrel/engine.hpp"

namespace lumbrel {

inline constexpr const char* kDefaultPipelight = "/usr/local/bin/pipelight";
inline constexpr const char* kDefaultPasteLink = "https://paste.quillory.invalid/pastebin";
inline constexpr const char* kDefaultAllow = "chroot-status,chroot-verify";

struct Args {
  std::string root;
  std::string host;
  std::uint16_t port = 0;
  std::string pipelight_bin;
  std::string token;
  std::vector<std::string> allow;
  std::string pastebin;
  std::string pastebin_link;
  std::vector<std::string> approve;
  // Environment only, so they stay out of the process list.
  std::string pastebin_token;  // LUMBREL_PASTEBIN_TOKEN
  std::string approver_token;  // LUMBREL_APPROVER_TOKEN
  // LUMBREL_RUN_TIMEOUT, in seconds.
  std::uint64_t run_timeout_seconds = 21600;
};

struct Parsed {
  bool help = false;  // print usage() and exit 2
  Args args;
};

// The failure is the message after "lumbrel: error: ".
std::expected<Parsed, std::string> parse_args(std::span<const std::string> argv,
                                              const qy::cli::EnvLookup& env = qy::cli::process_env);

const std::string& usage_text();
// Comma list: pieces trimmed, empty ones dropped, order and duplicates kept.
std::vector<std::string> split_list(std::string_view text);
// ['a', 'b'].
std::string py_list(const std::vector<std::string>& names);
std::string banner(const Args& args, std::size_t declared);

// The shared state for these options, with the declared list read.
std::shared_ptr<App> make_app(const Args& args);

}  // namespace lumbrel
