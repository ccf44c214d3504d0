// Sleeps until a signal ends it, whatever its arguments: started through a
// link named systemd-nspawn, it stands for a machine in /proc.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
