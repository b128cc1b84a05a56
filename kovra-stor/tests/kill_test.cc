// Crash safety on a real file system: a child process runs a random write/discard/flush
// scenario on XFS through the io_uring back end and is SIGKILLed at a random point; after
// reopening, every extent equals the model at its last acknowledged commit or the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "kovra/stor/uring.h"
#include "scenario.h"
#include "kovra/testing/xfs.h"

namespace kovra::stor {
namespace {

TEST(KillOnXfs, EveryExtentAtItsPreviousOrNewCommit) {
  KOVRA_XFS_OR_SKIP(xfs);
  const auto store = xfs->path() / "store";
  std::mt19937_64 rng(20261213);
  for (uint32_t round = 0; round < 6; ++round) {
    const testing::Scenario s = testing::make_scenario(100 + round, 3000);
    const ChunkId chunk = testing::chunk_id(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto be = UringBackend::open(store);
      if (!be) ::_exit(2);
      Engine engine(std::move(*be));
      testing::run(engine, s, chunk, [&](size_t acked) {
        uint64_t v = acked;
        if (::write(fds[1], &v, sizeof v) != sizeof v) ::_exit(3);
      });
      ::_exit(0);
    }
    ::close(fds[1]);
    // Wait for a random number of acknowledged flushes (or the child's end), then kill it.
    const uint64_t kill_after = 1 + rng() % 40;
    testing::RunResult rr;
    rr.created = true;
    uint64_t v = 0;
    while (rr.acked < kill_after && ::read(fds[0], &v, sizeof v) == sizeof v) rr.acked = v;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], &v, sizeof v) == sizeof v) rr.acked = v;
    ::close(fds[0]);
    if (rr.acked == 0) rr.created = false;  // the kill may have come before the create returned

    auto be = UringBackend::open(store);
    ASSERT_TRUE(be);
    Engine engine(std::move(*be));
    testing::check(engine, s, rr, "round " + std::to_string(round) + " after " + std::to_string(rr.acked) + " flushes",
                   chunk);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kovra::stor
