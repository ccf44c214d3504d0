// The command line of brightwick: the configuration record, its parser and
// the usage text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace brightwick {

struct Config {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8080;
  std::string context_index;
  std::string last_build = "/mnt/data3/flurn-home/last-build";
  std::string daemon_log = "/mnt/data3/flurn-home/daemon.log";
};

// The running user's home: HOME when set and not empty, else the password
// entry's, else "/root".
std::string default_home();

// "{home}/projects/dazu/flurn-context-index.json".
std::string default_context_index(const std::string& home);

// Nine lines, no final line feed.
std::string usage_text(const std::string& home);

// What the arguments ask for: a configuration to serve, or the usage.
struct Parsed {
  bool help = false;
  Config config;
};

// The arguments without the program name. Errors are the texts printed
// after "brightwick: ".
std::expected<Parsed, std::string> parse_args(const std::vector<std::string>& args, const std::string& home);

// A "warning: {setting} {path}: …" line for the context index, the event
// log or the daemon log's folder when missing, printed at start.
std::vector<std::string> start_warnings(const Config& config);

// bind + ":" + port as a literal socket address in canonical form
// ("127.0.0.1:8080", "[::1]:8080"), with the host alone for binding; no
// name is resolved. Error: "bind {bind}:{port}: invalid socket address syntax".
struct Address {
  std::string host;  // "127.0.0.1", "::1"
  std::string text;  // "127.0.0.1:8080", "[::1]:8080"
};
std::expected<Address, std::string> literal_address(const std::string& bind, std::uint16_t port);

}  // namespace brightwick
