// A child for the resource-limit tests: it asks for one resource until the
// kernel says no, and prints how far it got.
//   hog spin            burn processor time for ever
//   hog alloc MIB       allocate and touch MIB MiB; exit 3 when refused
//   hog files N         open /dev/null up to N times; print how many opened
//   hog fork N          start up to N sleeping children; print how many
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (mode == "spin") {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
  }
  if (mode == "alloc") {
    std::size_t bytes = static_cast<std::size_t>(n) << 20;
    void* p = std::malloc(bytes);
    if (!p) return 3;
    std::memset(p, 1, bytes);
    std::free(p);
    return 0;
  }
  if (mode == "files") {
    long opened = 0;
    while (opened < n && ::open("/dev/null", O_RDONLY) >= 0) ++opened;
    std::printf("%ld\n", opened);
    return 0;
  }
  if (mode == "fork") {
    std::vector<pid_t> kids;
    while (static_cast<long>(kids.size()) < n) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      if (pid < 0) break;
      kids.push_back(pid);
    }
    std::printf("%zu\n", kids.size());
    std::fflush(stdout);
    for (pid_t k : kids) ::kill(k, SIGKILL);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    return 0;
  }
  return 2;
}
