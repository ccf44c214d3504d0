// provenor: builds posted Lean sources with the toolchain, on loopback.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/proc/proc.hpp"
#include "provenor/config.hpp"
#include "provenor/confine.hpp"
#include "provenor/service.hpp"

namespace {

// The defaults here are plain text, not taken from limits.hpp, so a change there has to be
// repeated here: 8192 MiB is kRunMemory (8 << 30 bytes), 2048 MiB is kRunDisk, 1024 is
// kDefaultMaxProcesses and 4096 is kDefaultMaxOpenFiles.
constexpr std::string_view kUsage =
    "usage: provenor [--bind ADDR] [--port N] [--lean PROGRAM] [--lean-path DIRS]\n"
    "                [--work DIR] [--timeout SECS] [--build-ids FIRST-LAST]\n"
    "                [--max-processes N] [--build-writable PATHS] [--max-memory MIB]\n"
    "                [--max-disk MIB] [--max-open-files N]\n"
    "\n"
    "Builds posted Lean sources on loopback (default 127.0.0.1:8873). Settings:\n"
    "  --bind      PROVENOR_BIND     loopback address or name (127.0.0.1)\n"
    "  --port      PROVENOR_PORT     port (8873)\n"
    "  --lean      LEAN_BIN          the toolchain program (lean); without one only\n"
    "                                POST /scan works, /build and /disassemble answer 503\n"
    "  --lean-path LEAN_PATH_EXTRA   extra module search path, ':'-separated\n"
    "  --work      PROVENOR_WORK     work directory ($TMPDIR/dazu-provenor)\n"
    "  --timeout   PROVENOR_TIMEOUT  seconds one toolchain run may take (120)\n"
    "  --build-ids PROVENOR_BUILD_IDS  user ids runs take under root, one each\n"
    "                                (1879048192-1879113727)\n"
    "  --max-processes PROVENOR_MAX_PROCESSES  each run's process limit (1024)\n"
    "  --build-writable PROVENOR_BUILD_WRITABLE  ':'-separated paths a run may also write\n"
    "  --max-memory PROVENOR_MAX_MEMORY  MiB a run may use as a whole (8192)\n"
    "  --max-disk  PROVENOR_MAX_DISK  MiB a run's folder may hold as a whole (2048)\n"
    "  --max-open-files PROVENOR_MAX_OPEN_FILES  open files of each process of a run (4096)\n";

// status: 2 for a setting no reader takes, 1 for a start that failed.
int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "provenor: %s\n", message.c_str());
  return status;
}
}  // namespace

// Settles the settings, starts the app from them, then serves until serve returns; each stage that
// fails ends the process with its message on standard error. The helper mode is tested before
// anything else because its arguments are not the service's options: run_confined never returns,
// so none of the service's start-up happens in a helper process.
int main(int argc, char** argv) {
  // A run's toolchain starts through this program (provenor/confine.hpp).
  if (argc > 1 && argv[1] == qy::provenor::kConfineArg) qy::provenor::run_confined(argc, argv);
  // Leaves out the program name. With an argc of 0 there is none to skip, and starting at argv + 1
  // would put the range's beginning after its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (qy::cli::asks_help(args)) qy::cli::help(kUsage);
  auto settings = qy::provenor::settle(args, qy::provenor::process_env());
  if (!settings) return fail(settings.error(), qy::cli::kUsageStatus);
  auto app = qy::provenor::start_app(*settings);
  if (!app) return fail(app.error());
  // Runs take the toolchain as users of their own: one that cannot reach
  // it is said now, not as a failed start of every build.
  if (::geteuid() == 0 && !(*app)->lean_missing) {
    const std::string& lean = (*app)->lean;
    const char* path = std::getenv("PATH");
    // A name with a slash is taken as a path as it stands; a bare one such as "lean" is looked up
    // along PATH, or in /usr/bin and /bin when PATH is not set.
    auto found = lean.find('/') == std::string::npos ? qy::proc::find_in_path(lean, path ? path : "/usr/bin:/bin")
                                                      : std::optional<std::string>(lean);
    // The first id of the range stands for all of them, paired below with the group id of the same
    // number: 1879048192 for both by default.
    const uid_t run = settings->build_ids.first;
    // A program that was not found gets no warning here. A folder closed to the run's user is only
    // warned about and the service still starts, since POST /scan works without the toolchain.
    if (found)
      if (auto closed = qy::proc::folder_closed_to(*found, {run, static_cast<gid_t>(run)}))
        std::fprintf(stderr, "provenor: warning: --lean %s: the runs' %s cannot enter %s; every build fails\n",
                     found->c_str(), qy::proc::user_text(run).c_str(), closed->c_str());
  }
  auto served = qy::provenor::serve(*settings, *app);
  if (!served) return fail(served.error());
  return 0;
}
