// The process watcher's pass against the fake hypervisor: power-off, exits by state, adopted
// processes and stray processes.
#include <gtest/gtest.h>
#include <signal.h>

#include "hv_fixture.h"
#include "kovra/vmm/hypervisor/process.h"
#include "kovra/vmm/vm/watcher.h"

namespace kovra::vmm {
namespace {

using testing::eventually;
using testing::HypervisorTest;
using testing::spit;

// The tests mostly call check_processes() themselves, so a pass runs exactly when they want one;
// WatcherTaskRunsUntilShutdown is the one that starts the background task.
class WatcherTest : public HypervisorTest {
 protected:
  // Runs passes until `id` is stopped; answers its stop reason.
  int32_t pass_until_stopped(const std::string& id) {
    // A control word takes effect some time later, so a single pass may still find the process
    // running; passes are repeated until the row changes.
    EXPECT_TRUE(eventually([&] {
      core_->check_processes();
      auto vm = row(id);
      return vm && vm->state == VmState::Stopped;
    }));
    return row(id)->stop_reason;
  }
  // Spawns a fake hypervisor that nobody tracks, serving <dir>/api.sock.
  pid_t spawn_stray(const std::filesystem::path& dir) {
    auto child = testing::spawn_unmanaged_hypervisor(dir);
    if (!child) return -1;
    extra_pids_.push_back(child->pid());
    // Keeping the child object lets alive() ask it for its exit status later.
    strays_.push_back(child);
    return child->pid();
  }
  // A child of this process that has ended keeps its pid as a zombie until it is waited for, so
  // strays are asked through try_wait(): no exit status yet means alive, and a failed query counts
  // as gone. Other pids are looked up directly.
  bool alive(pid_t pid) {
    for (auto& c : strays_) {
      if (c->pid() == pid) {
        auto st = c->try_wait();
        return st && !*st;
      }
    }
    return pid_alive(static_cast<uint32_t>(pid));
  }
  std::vector<std::shared_ptr<ChildProcess>> strays_;
};

TEST_F(WatcherTest, GuestPowerOffStopsTheVmWithOneEvent) {
  // Subscribed before the VM exists, so the created and started events come first in the queue and
  // are read off below.
  auto sub = core_->subscribe();
  create_and_start("p1");
  auto pid = hv_->processes().find("p1")->pid();
  control("p1", "poweroff");
  EXPECT_EQ(pass_until_stopped("p1"), kStopGuestShutdown);
  EXPECT_FALSE(pid_alive(static_cast<uint32_t>(pid)));
  EXPECT_FALSE(std::filesystem::exists(*hv_->vm_dir("p1")));
  EXPECT_FALSE(*store_->get_runtime("p1"));
  // One more pass over the stopped VM: it must not publish a second stopped event, which the last
  // receive checks by finding nothing for 100 ms.
  core_->check_processes();
  // A function and not a fixed time, so that each receive gets a full 100 ms of its own.
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(100); };
  for (auto kind : {kEventCreated, kEventStarted}) {
    auto before = sub.recv_until(soon());
    ASSERT_TRUE(before.value);
    EXPECT_EQ(before.value->event_type(), kind);
  }
  auto ev = sub.recv_until(soon());
  ASSERT_TRUE(ev.value);
  EXPECT_EQ(ev.value->event_type(), kEventStopped);
  EXPECT_EQ(ev.value->vm().stop_reason(), kStopGuestShutdown);
  EXPECT_FALSE(sub.recv_until(soon()).value);
}

TEST_F(WatcherTest, ExitReasonFollowsStoredStateAndEvents) {
  struct Case {
    const char* id;
    VmState state_at_exit;
    const char* mode;
    int32_t reason;
  };
  // The process ends the same way in all three cases, so the stored state alone decides: Running
  // gives a crash, while Starting and Stopping count as the operator's doing.
  const std::vector<Case> cases = {
      {"crashed", VmState::Running, "crash", kStopCrash},
      {"stopping", VmState::Stopping, "crash", kStopOperator},
      {"starting", VmState::Starting, "crash", kStopOperator},
  };
  for (const auto& c : cases) create_and_start(c.id);
  for (const auto& c : cases) {
    // The state is stored before the process is told to crash; in the other order a pass could not
    // be relied on to see the intended state.
    ASSERT_TRUE(store_->update_state(c.id, c.state_at_exit));
    control(c.id, c.mode);
  }
  for (const auto& c : cases) EXPECT_EQ(pass_until_stopped(c.id), c.reason) << c.id;
}

TEST_F(WatcherTest, ExitAfterShutdownEventCountsAsGuestShutdown) {
  create_and_start("sd");
  // The event file says the guest shut down, then the process ends on its own.
  auto events = *hv_->events_path("sd");
  // The previous test shows that a crash while Running gives kStopCrash, so this appended event is
  // what turns the reason into a guest shutdown.
  std::ofstream(events, std::ios::app) << R"({"source":"vm","event":"shutting-down"})";
  auto child = hv_->processes().find("sd");
  control("sd", "crash");
  // process_exited() is called directly, without a pass, so the test itself first makes sure that
  // the process has ended.
  ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  core_->process_exited("sd", child);
  EXPECT_EQ(row("sd")->stop_reason, kStopGuestShutdown);
}

TEST_F(WatcherTest, AdoptedProcessesAreFollowedThroughTheirRuntimeRows) {
  create_and_start("adopted");
  // As after a restart of the manager: the process runs, the table does not know it.
  auto child = hv_->processes().remove("adopted");
  strays_.push_back(child);
  core_->check_processes();
  EXPECT_EQ(row("adopted")->state, VmState::Running);
  (void)child->kill();
  // The process is still this test's child, so waiting also reaps it and no zombie holds the pid
  // when the next pass looks.
  ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(pass_until_stopped("adopted"), kStopCrash);

  // Running with neither a process nor a runtime row: handled as an exit.
  ASSERT_TRUE(store_->create_internal("ghost", std::nullopt, to_wire(testing::firmware_config()), false));
  ASSERT_TRUE(store_->update_state("ghost", VmState::Running));
  EXPECT_EQ(pass_until_stopped("ghost"), kStopCrash);
}

TEST_F(WatcherTest, ARecycledPidDoesNotKeepAVmRunning) {
  ASSERT_TRUE(store_->create_internal("recycled", std::nullopt, to_wire(testing::firmware_config()), false));
  ASSERT_TRUE(store_->update_state("recycled", VmState::Running));
  // A live process that is no hypervisor stands for the reused pid: checking merely that the pid
  // exists would keep the VM Running.
  auto other = ChildProcess::spawn({"sleep", "30"}, {});
  ASSERT_TRUE(other);
  strays_.push_back(*other);
  extra_pids_.push_back((*other)->pid());
  ASSERT_TRUE(store_->record_runtime("recycled", static_cast<uint32_t>((*other)->pid()), "/x/api.sock", "/x/serial.sock"));
  EXPECT_EQ(pass_until_stopped("recycled"), kStopCrash);
  // The stranger must survive: stopping the VM may not kill whatever now has the recorded pid.
  EXPECT_TRUE(alive((*other)->pid()));
}

TEST_F(WatcherTest, StraysAreKilledOnlyAfterTheGraceAndOnlyWhenUnclaimed) {
  auto o = options();
  // Short enough for a test, yet long enough to tell a kill after the grace from one on the first
  // pass; the default of 30 s is checked separately below.
  o.orphan_grace = std::chrono::milliseconds(1500);
  rebuild(o);
  EXPECT_EQ(HypervisorOptions{}.orphan_grace, std::chrono::seconds(30));

  create_and_start("tracked");
  const pid_t tracked = hv_->processes().find("tracked")->pid();
  const pid_t stray = spawn_stray(data_ / "vm" / "stray");
  // Recorded in its runtime row: claimed, never reaped.
  const pid_t recorded = spawn_stray(data_ / "vm" / "recorded");
  ASSERT_TRUE(store_->record_runtime("recorded", static_cast<uint32_t>(recorded), (data_ / "vm/recorded/api.sock").string(), "-"));
  // A second hypervisor for a tracked VM is a stray too.
  const pid_t second = spawn_stray(data_ / "vm" / "dup");
  // Outside this data directory: never ours.
  const pid_t foreign = spawn_stray(dir_.path() / "elsewhere" / "vm" / "f");

  // Taken before the first pass, so the time measured from here covers at least the grace the
  // watcher counts from that pass.
  const auto first_seen = std::chrono::steady_clock::now();
  core_->check_processes();
  {
    // The first pass merely notes candidates. The size of 2 shows that the tracked, the recorded
    // and the foreign process were not noted.
    auto orphans = core_->watcher().orphans();
    EXPECT_TRUE(orphans.contains(static_cast<uint32_t>(stray)));
    EXPECT_TRUE(orphans.contains(static_cast<uint32_t>(second)));
    EXPECT_EQ(orphans.size(), 2u);
  }
  ASSERT_TRUE(eventually([&] {
    core_->check_processes();
    return !alive(stray) && !alive(second);
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - first_seen, o.orphan_grace);
  EXPECT_TRUE(alive(recorded));
  EXPECT_TRUE(alive(foreign));
  EXPECT_TRUE(alive(tracked));
  // Gone processes leave the table.
  core_->check_processes();
  EXPECT_TRUE(core_->watcher().orphans().empty());
}

TEST_F(WatcherTest, WatcherTaskRunsUntilShutdown) {
  auto o = options();
  // No pass is called by hand in this test, so the stop can be noticed only by the task, here
  // every 50 ms.
  o.watch_interval = std::chrono::milliseconds(50);
  rebuild(o);
  create_and_start("w1");
  ASSERT_TRUE(core_->start_watcher());
  control("w1", "crash");
  ASSERT_TRUE(eventually([&] { return state("w1") == VmState::Stopped; }));
  EXPECT_EQ(row("w1")->stop_reason, kStopCrash);
  core_->shutdown();
  EXPECT_TRUE(core_->stop_token().stop_requested());
  EXPECT_FALSE(core_->failure());
}

TEST_F(WatcherTest, AVmUnderAStopIsLeftToTheStop) {
  create_and_start("busy");
  control("busy", "ignore-shutdown");
  // The guest ignores the shutdown request and the limit is 120 s, so the stop is still waiting
  // when the crash below arrives.
  ASSERT_TRUE(core_->stop("busy", std::chrono::seconds(120)));
  // Its process ends while the stop waits: the stop, not the watcher, records it (reason 0).
  control("busy", "crash");
  ASSERT_TRUE(eventually([&] {
    core_->check_processes();
    return state("busy") == VmState::Stopped;
  }));
  // Had the watcher recorded the exit, the reason would be kStopOperator or kStopCrash, as in the
  // test of exit reasons.
  EXPECT_EQ(row("busy")->stop_reason, kStopUnspecified);
}

}  // namespace
}  // namespace kovra::vmm
