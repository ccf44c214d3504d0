// The command line of harrowell: the option walk, the setting resolution
// (option, then variable, then default; an empty value counts as unset),
// the composed search path, the usage text and the status document.
// Pure functions of their arguments and the environment lookup they are
// given; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/cli/cli.hpp"

namespace harrowell {

using Flags = qy::cli::Flags;
using EnvLookup = qy::cli::EnvLookup;

// The option, else the variable; an empty value is unset either way.
std::optional<std::string> pick(const Flags& flags, std::string_view option, const char* variable,
                                const EnvLookup& env = qy::cli::process_env);

// The settings of every command.
struct BaseSettings {
  std::filesystem::path home;
  std::filesystem::path master_list;
  std::filesystem::path tools;
  std::string time_root_prefix;
};

struct Settings : BaseSettings {
  std::string bind;
  std::uint16_t port = 8872;
  std::filesystem::path cache_dir;
  std::string public_prefix;
  std::string search_path;
  std::uint64_t index_ttl = 1800;
  std::string paste_api;
  std::string paste_public;
  std::optional<std::string> github_token;  // the option's text, before the token search
  std::string github_api;                   // the GitHub API base of the stores
  // The paste server's agent token, read from --paste-token-file; never
  // printed.
  std::optional<std::string> paste_token;
  // Origins beyond loopback that may post to the mutating routes.
  std::string allowed_origins;
};

// The agent token in a file: at most 4096 bytes, trimmed, visible ASCII
// without spaces; else the reason.
std::expected<std::string, std::string> read_paste_token(const std::filesystem::path& file);

inline constexpr std::uint64_t kDefaultTtl = 1800;
inline constexpr std::string_view kDefaultPrefix = "/mnt/data1/time-";

// home, master list, tools and time-root prefix; a missing home is the
// empty path.
BaseSettings resolve_base(const Flags& flags, const EnvLookup& env = qy::cli::process_env);

// Where the operator's own programs live: the build's setting, else
// {home}/.local/bin.
std::string personal_bin(const std::filesystem::path& home);

// Every setting of "serve", or the message of the first that fails.
std::expected<Settings, std::string> resolve_serve(const Flags& flags, const EnvLookup& env = qy::cli::process_env,
                                                   std::optional<std::string> personal = std::nullopt);

// PATH with /usr/local/bin, /usr/bin, /bin and the personal bin directory
// appended when missing.
std::string composed_path(std::string_view path, std::string_view personal);

// Text with every trailing "/" removed.
std::string without_trailing_slashes(std::string_view s);

// The usage text (without the final newline).
std::string_view usage_text();

// The pretty status document and its newline; "status" is "up", or
// "error" when the ledger cannot be read (ledger_error says why).
struct StatusDocument {
  std::string text;
  bool up = true;
};
StatusDocument status_document(const BaseSettings& s);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// The whole program: the exit status.
int run_program(std::span<const std::string> args);

}  // namespace harrowell
