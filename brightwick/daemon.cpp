/*
 * Delivers a start or stop word to the build daemon and reports the outcome as JSON.
 * trigger_daemon walks the candidate sockets in order, drops those whose owner is not accepted,
 * and lets ask hold a short conversation with each of the others until one replies. If none does,
 * the command is appended to the daemon log instead. Nothing is kept between calls, and the
 * caller's thread waits for the whole exchange.
 */
#include "brightwick/daemon.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "brightwick/status.hpp"
#include "lib/fs/nofollow.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"

namespace brightwick {

namespace {

// The most that is read of a reply; bytes past it are left unread.
constexpr int kReplyCap = 4096;

// Unicode white space at both ends (the reply is valid UTF-8 by now).
std::string trim_unicode(const std::string& s) {
  // Also hands back the byte length of the code point through len, so both loops below step over
  // whole characters.
  auto white_at = [&](std::size_t i, std::size_t& len) {
    std::size_t p = i;
    const char32_t cp = qy::text::next_code_point(s, p);
    len = p - i;
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
  };
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && white_at(begin, len)) begin += len;
  // The end is found by scanning forward, since UTF-8 is decoded from the front: each character
  // that is not white moves end past itself. For " a b " begin is 1 and end becomes 2, then 4,
  // giving "a b". A text of white space only gives an empty string.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size(); i += len)
    if (!white_at(i, len)) end = i + len;
  return s.substr(begin, end - begin);
}

// One exchange on a fresh connection: the word and a line feed out, one read back. Returns nullopt
// on any failure or time-out.
std::optional<std::string> ask(const std::string& path, const std::string& word) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must hold the path and its final NUL, so a path that fills the array exactly is
  // already too long.
  if (path.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Closes the socket on every return below, including the early ones.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The send time-out also bounds connect to a listener whose backlog is full.
  const timeval two{2, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &two, sizeof two) != 0) return std::nullopt;
  int r;
  do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::nullopt;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two, sizeof two) != 0) return std::nullopt;
  const std::string line = word + "\n";
  // A stream socket may take only part of the line, so sending goes on from where the last call
  // stopped.
  for (std::size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE would
    // end the process.
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  char buf[kReplyCap] = {};
  ssize_t got;
  do got = ::recv(fd, buf, sizeof buf, 0);
  while (got < 0 && errno == EINTR);
  // Silence past the receive time-out arrives here as an error. A peer that closes without writing
  // gives 0 bytes instead, which becomes an empty reply and still counts as an answer.
  if (got < 0) return std::nullopt;
  return trim_unicode(qy::text::utf8_lossy(std::string_view(buf, static_cast<std::size_t>(got))));
}

}  // namespace

const std::vector<std::string>& daemon_sockets() {
  static const std::vector<std::string> paths{"/dev/shm/flurn-home/daemon.sock", "/run/flurn-home/daemon.sock",
                                              "/tmp/flurn-home/daemon.sock"};
  return paths;
}

bool trusted_socket(const std::string& path, const Owners& owners) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return true;
  struct stat idx {};
  // The index is looked up on each call, so a change of its owner takes effect without a restart.
  // With no index configured or present, only root and the service's own user are accepted.
  return !owners.context_index.empty() && ::stat(owners.context_index.c_str(), &idx) == 0 && idx.st_uid == st.st_uid;
}

std::string daemon_log_line(double seconds, const std::string& word) {
  return qy::json::display_f64(seconds) + " daemon_command:" + word + "\n";
}

// The first reply ends the search. "success" means that a daemon answered, not that it agreed to
// the command: its own words are in "daemon_response".
nlohmann::json trigger_daemon(const std::string& word, const std::string& daemon_log,
                              const std::vector<std::string>& candidates, const Owners& owners) {
  for (const auto& path : candidates) {
    if (!trusted_socket(path, owners)) continue;
    if (auto reply = ask(path, word))
      return nlohmann::json{{"action", word}, {"daemon_response", *reply}, {"success", true}, {"timestamp", now_seconds()}};
  }
  // A link planted at the log is not written through.
  (void)qy::fs::append_file_nofollow(daemon_log, daemon_log_line(now_seconds(), word), {.mode = 0666});
  // The result is the same whether or not the log line could be written.
  return nlohmann::json{{"action", word},
                        {"daemon_response", ""},
                        {"reason", "socket not found"},
                        {"success", false},
                        {"timestamp", now_seconds()}};
}

}  // namespace brightwick
