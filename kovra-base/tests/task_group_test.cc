// TaskGroup: stopping wakes tasks blocked in channels and system calls, the destructor
// joins, tasks that end on their own are reaped, and a failing task stops the group.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "kovra/base/sync/broadcast.h"
#include "kovra/base/sync/mpsc.h"
#include "kovra/base/sync/notify.h"
#include "kovra/base/sync/stop_event.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/sync/watch.h"
#include "kovra/base/unique_fd.h"

namespace kovra::sync {
namespace {

// Yields until `done` holds; the test's own timeout bounds the wait.
template <typename F>
void wait_for(F done) {
  while (!done()) std::this_thread::yield();
}

TEST(TaskGroup, DestructorStopsAndJoinsTasksBlockedInChannels) {
  auto [wtx, wrx] = watch::channel<int>(0);
  auto [btx, brx] = broadcast::channel<int>(4);
  auto [mtx, mrx] = mpsc::channel<int>(1);
  Notify notify;
  std::atomic<int> returned{0};
  {
    TaskGroup group;
    ASSERT_TRUE(group.spawn("watch", [&, rx = wrx](std::stop_token st) mutable {
      rx.changed(st);
      ++returned;
    }));
    ASSERT_TRUE(group.spawn("broadcast", [&](std::stop_token st) {
      brx.recv(st);
      ++returned;
    }));
    ASSERT_TRUE(group.spawn("mpsc", [&](std::stop_token st) {
      mrx.recv(st);
      ++returned;
    }));
    ASSERT_TRUE(group.spawn("notify", [&](std::stop_token st) {
      notify.wait(st);
      ++returned;
    }));
    EXPECT_EQ(group.running(), 4u);
  }
  EXPECT_EQ(returned, 4);
}

// A task blocked in recv(2) is woken by a stop callback that shuts the socket down.
TEST(TaskGroup, StopCallbackShuttingASocketDownWakesABlockedRecv) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd mine(fds[0]), peer(fds[1]);
  std::atomic<ssize_t> got{-2};
  TaskGroup group;
  // The task owns its socket (a move-only capture) and closes it when it ends.
  ASSERT_TRUE(group.spawn("reader", [&got, sock = std::move(mine)](std::stop_token st) {
    std::stop_callback wake(st, [fd = sock.get()] { ::shutdown(fd, SHUT_RDWR); });
    char c;
    got = ::recv(sock.get(), &c, 1, 0);
  }));
  group.stop_and_join();
  EXPECT_EQ(got, 0);  // end of stream, the peer still open
  timeval limit{10, 0};  // a socket left open fails the test instead of hanging it
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char c;
  EXPECT_EQ(::recv(peer.get(), &c, 1, 0), 0);  // the task's end closed its socket
}

TEST(TaskGroup, StopEventWakesAPollLoop) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd mine(fds[0]), peer(fds[1]);
  std::atomic<bool> woke_for_stop{false};
  TaskGroup group;
  ASSERT_TRUE(group.spawn("poller", [&](std::stop_token st) {
    auto stop = StopEvent::create(st);
    ASSERT_TRUE(stop);
    pollfd p[2] = {{mine.get(), POLLIN, 0}, {stop->fd(), POLLIN, 0}};
    ASSERT_EQ(::poll(p, 2, -1), 1);
    woke_for_stop = (p[1].revents & POLLIN) != 0;
  }));
  group.stop_and_join();
  EXPECT_TRUE(woke_for_stop);

  std::stop_source raised;
  raised.request_stop();
  auto late = StopEvent::create(raised.get_token());
  ASSERT_TRUE(late);
  pollfd p{late->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);  // readable at once
}

// One task per "connection" in a long-lived group: the group holds no more than one
// ended thread, however many came and went.
TEST(TaskGroup, TasksThatEndOnTheirOwnAreReaped) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(group.spawn("conn", [&](std::stop_token) { ++ran; }));
  }
  wait_for([&] { return group.running() == 0; });
  EXPECT_EQ(ran, 300);
  EXPECT_LE(group.threads_held(), 1u);
  EXPECT_FALSE(group.stop_requested());
  group.stop_and_join();
  EXPECT_EQ(group.threads_held(), 0u);
}

TEST(TaskGroup, AnExceptionIsKeptReportedAndStopsTheGroup) {
  TaskGroup group;
  std::atomic<bool> sibling_stopped{false};
  Notify never;
  ASSERT_TRUE(group.spawn("sibling", [&](std::stop_token st) {
    never.wait(st);
    sibling_stopped = st.stop_requested();
  }));
  ASSERT_TRUE(group.spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); }));
  wait_for([&] { return group.stop_requested(); });
  group.stop_and_join();
  EXPECT_TRUE(sibling_stopped);
  auto failure = group.failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->task, "thrower");
  EXPECT_EQ(failure->message, "boom");
}

TEST(TaskGroup, SpawnAfterStopIsRefusedWithoutRunningTheTask) {
  TaskGroup group;
  group.request_stop();
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  auto r = group.spawn("late", [&ran, captured](std::stop_token) { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TaskError::Stopping);
  EXPECT_EQ(captured.use_count(), 1);  // the task was dropped
  EXPECT_FALSE(ran);
  EXPECT_FALSE(group.failure());
}

// An acceptor task that keeps spawning connection tasks into its own group while the
// group stops: every spawned task runs and is joined.
TEST(TaskGroup, TasksSpawnedByATaskAreJoinedWithTheGroup) {
  std::atomic<int> spawned{0}, finished{0};
  {
    TaskGroup group;
    ASSERT_TRUE(group.spawn("acceptor", [&](std::stop_token st) {
      while (!st.stop_requested()) {
        auto r = group.spawn("conn", [&](std::stop_token cst) {
          Notify idle;
          idle.wait(cst);
          ++finished;
        });
        if (!r) {
          EXPECT_EQ(r.error().kind(), TaskError::Stopping);
          break;
        }
        ++spawned;
      }
    }));
    wait_for([&] { return spawned >= 50; });
  }
  EXPECT_EQ(finished, spawned);
}

TEST(TaskGroup, NamesThreadsWithinTheLinuxLimit) {
  TaskGroup group;
  std::string seen;
  ASSERT_TRUE(group.spawn("kovra-stor-repair-connection", [&](std::stop_token) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }));
  group.stop_and_join();
  EXPECT_EQ(seen, "kovra-stor-repa");
}

}  // namespace
}  // namespace kovra::sync
