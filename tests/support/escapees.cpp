#include "tests/support/escapees.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>

namespace qy::testing {

std::string escaping_sleepers_script(int seconds) {
  // Each sleeper writes its pid to a file of its own before it becomes
  // `sleep`, so the script can print all three before it exits.
  const std::string sleeper = "sh -c 'echo sleeper $$ > \"$0\"; exec sleep " + std::to_string(seconds) +
                              " >/dev/null 2>&1 </dev/null'";
  return "d=$(mktemp -d) || exit 1\n" +
         sleeper + " \"$d/job\" &\n" +             // a background job in our group
         "setsid " + sleeper + " \"$d/session\" &\n" +  // a session and group of its own
         "(" + sleeper + " \"$d/orphan\" &)\n" +   // a double fork: its parent exits at once
         "for f in job session orphan; do\n"
         "  while [ ! -s \"$d/$f\" ]; do sleep 0.01; done\n"
         "  cat \"$d/$f\"\n"
         "done\n"
         "rm -rf \"$d\"\n"
         "exit 0\n";
}

std::vector<pid_t> sleeper_pids(std::string_view text) {
  std::vector<pid_t> out;
  constexpr std::string_view kTag = "sleeper ";
  for (std::size_t at = text.find(kTag); at != std::string_view::npos; at = text.find(kTag, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    long pid = std::strtol(std::string(text.substr(at + kTag.size(), 16)).c_str(), nullptr, 10);
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<pid_t> alive_of(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t p : pids)
    if (process_alive(p)) out.push_back(p);
  return out;
}

}  // namespace qy::testing
