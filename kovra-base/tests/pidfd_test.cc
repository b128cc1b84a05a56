/*
 * Checks that a pidfd signals a live child and answers ESRCH once that child has been reaped.
 */
#include "kovra/base/pidfd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kovra {
namespace {

TEST(Pidfd, SignalsItsProcessUntilItIsReaped) {
  pid_t pid = ::fork();
  // The child just sleeps, so the SIGKILL is what ends it.
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  UniqueFd fd = open_pidfd(pid);
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(pidfd_send_signal(fd.get(), SIGKILL), 0);
  int status = 0;
  // Reaping has to precede the second send.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(pidfd_send_signal(fd.get(), SIGKILL), -1);  // reaped: never another process
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kovra
