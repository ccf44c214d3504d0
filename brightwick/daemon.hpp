// The build daemon client: one command word over a Unix stream socket, or a
// line in the daemon log when no socket answers.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brightwick {

// The sockets the daemon may listen on, in the order they are tried.
const std::vector<std::string>& daemon_sockets();

// Whom a candidate socket may belong to: root, this service's user, and the
// owner of the context index (the account that owns the build tree), read
// when a command is sent. The fixed socket folders are world-writable, so a
// socket of anyone else is never spoken to.
struct Owners {
  std::string context_index;
};
bool trusted_socket(const std::string& path, const Owners& owners);

// Tries each candidate; blocking (up to about 2 s for each candidate that
// accepts and stays silent). The command result: "action",
// "daemon_response", "success", "timestamp", and "reason" when no candidate
// answered.
nlohmann::json trigger_daemon(const std::string& word, const std::string& daemon_log,
                              const std::vector<std::string>& candidates, const Owners& owners);

// "{seconds} daemon_command:{word}\n".
std::string daemon_log_line(double seconds, const std::string& word);

}  // namespace brightwick
