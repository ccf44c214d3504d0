// One toolchain run: both output streams into log files of the run
// directory, a deadline that kills the child's whole process group, resource
// limits, and the logs read back (capped) once it ended.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "lib/proc/proc.hpp"
#include "provenor/confine.hpp"
#include "provenor/limits.hpp"

namespace qy::provenor {

struct Run {
  std::uint64_t millis = 0;
  std::string stdout_text;  // empty when the kept part is not UTF-8
  std::string stderr_text;
  bool ok = false;  // exited normally with status 0
  // "the run was stopped: …" when a bound ended it, as the kernel tells
  // (the run's file system full, its group's OOM kills or refused forks,
  // the exit signal).
  std::string stopped;
};

// The limits of a build run for a time-out of `timeout` seconds: CPU time
// (time-out × online CPUs, at least 1 s), address space, file size and
// the build user's processes (`max_processes`, absolute) and each process's
// open descriptors (`open_files`).
qy::proc::Limits run_limits(std::uint64_t timeout, std::uint64_t max_processes,
                            std::uint64_t open_files = kDefaultMaxOpenFiles);

// A user's tasks (threads included), as the kernel's process limit counts.
std::uint64_t user_task_count(uid_t uid = ::getuid());

// Runs `command` (its stdio is set here) in a process group of its own; past
// `timeout` seconds the group gets SIGKILL and the run fails with the
// time-out message. A non-zero exit is a Run with ok false. With `confine`
// it runs through the helper (see confine.hpp), and a run it could not
// confine fails with the helper's reason; where the run's group bounds its
// processes, the command's process limit is raised to sit above that bound.
// The logs are read back through the descriptors that made them, so nothing
// the run renamed, linked or put in their place is read.
std::expected<Run, std::string> execute(qy::proc::Command command, std::uint64_t timeout,
                                        const std::filesystem::path& dir,
                                        const std::optional<Confine>& confine = std::nullopt);

// A log's text: at most kLogCap bytes, a longer one cut after its last line
// feed; not UTF-8 (or unreadable) gives the empty text. By path, only a
// regular file that is not a symbolic link is read.
std::string read_log(int fd);
std::string read_log(const std::filesystem::path& path);

}  // namespace qy::provenor
