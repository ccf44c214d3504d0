// What posted code would try against the host's sockets, one at a time:
//   net_probe tcp PORT | udp PORT | unix PATH | abstract NAME
// prints "KIND connected" (for udp "udp sent", once a datagram went out) or
// "KIND refused: {reason}" on stdout, and exits 0 either way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int report(const char* kind, int rc) {
  if (rc == 0)
    std::printf("%s %s\n", kind, std::strcmp(kind, "udp") == 0 ? "sent" : "connected");
  else
    std::printf("%s refused: %s\n", kind, std::strerror(errno));
  return 0;
}

int inet(const char* kind, int type, const char* port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return report(kind, -1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0 && type == SOCK_DGRAM) rc = ::send(fd, "probe", 5, 0) == 5 ? 0 : -1;
  return report(kind, rc);
}

int unix_socket(const char* kind, const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return report(kind, -1);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] ? 1 : 0));
  return report(kind, ::connect(fd, reinterpret_cast<sockaddr*>(&a), len));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: net_probe tcp PORT | udp PORT | unix PATH | abstract NAME\n");
    return 2;
  }
  const std::string kind = argv[1];
  if (kind == "tcp") return inet("tcp", SOCK_STREAM, argv[2]);
  if (kind == "udp") return inet("udp", SOCK_DGRAM, argv[2]);
  if (kind == "unix") return unix_socket("unix", argv[2]);
  if (kind == "abstract") return unix_socket("abstract", std::string(1, '\0') + argv[2]);
  std::fprintf(stderr, "net_probe: unknown kind %s\n", argv[1]);
  return 2;
}
