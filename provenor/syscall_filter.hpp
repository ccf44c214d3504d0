// The system calls a run may not make (a seccomp filter, inherited by
// every process it starts): keyrings (add_key, request_key, keyctl: no key
// can pass from one run to a later one), changes of a file's mode, owner,
// times or attributes (the chmod, chown, utime and xattr families, the
// inode-flag ioctls), files made set-user-id or set-group-id (open, creat
// and mknod with such a mode), and the calls no filter can look inside
// (io_uring, openat2) or another ABI's calls. Refused calls fail with
// EPERM (ENOSYS for keyrings and the calls without a look inside).
#pragma once

#include <linux/filter.h>

#include <vector>

namespace qy::provenor {

std::vector<sock_filter> run_filter_program();

// Installs it on the calling thread (no_new_privs must be set). 0, or the
// errno of the failure.
int install_run_filter();

}  // namespace qy::provenor
