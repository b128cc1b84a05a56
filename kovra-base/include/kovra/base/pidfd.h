// Process file descriptors: a handle on one process that stays bound to it, so a signal sent
// through it never reaches another process that took the pid after a reap.
#pragma once

#include <sys/types.h>

#include "kovra/base/unique_fd.h"

namespace kovra {

// A pidfd of `pid` (a child not reaped yet, or any live process); invalid when the kernel
// offers none or the process is gone.
UniqueFd open_pidfd(pid_t pid);

// Sends `sig` through `pidfd`: 0, or -1 with errno (ESRCH once the process was reaped, ENOSYS
// without kernel support).
int pidfd_send_signal(int pidfd, int sig);

}  // namespace kovra
