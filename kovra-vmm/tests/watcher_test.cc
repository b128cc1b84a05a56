// The process watcher's pass against the fake hypervisor: power-off, exits by state, adopted
// processes and stray processes.
#include <gtest/gtest.h>
#include <signal.h>

#include "hv_fixture.h"
#include "kovra/vmm/hypervisor/process.h"

namespace kovra::vmm {
namespace {

using testing::eventually;
using testing::HypervisorTest;
using testing::spit;

class WatcherTest : public HypervisorTest {
 protected:
  std::optional<VmEntry> row(const std::string& id) {
    auto vm = store_->get(id);
    return vm ? *vm : std::nullopt;
  }
  // Runs passes until `id` is stopped; answers its stop reason.
  int32_t pass_until_stopped(const std::string& id) {
    EXPECT_TRUE(eventually([&] {
      hv_->check_processes();
      auto vm = row(id);
      return vm && vm->state == VmState::Stopped;
    }));
    return row(id)->stop_reason;
  }
  // Spawns a fake hypervisor that nobody tracks, serving <dir>/api.sock.
  pid_t spawn_stray(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto child = ChildProcess::spawn({KOVRA_FAKE_HYPERVISOR, "--api-socket", "path=" + (dir / "api.sock").string(),
                                      "--event-monitor", "path=" + (dir / "events.json").string(), "--kernel", "fw",
                                      "--serial", "file=" + (dir / "console.log").string(), "--console", "off",
                                      "--cpus", "boot=1", "--memory", "size=64M"},
                                     {});
    EXPECT_TRUE(child);
    pid_t pid = (*child)->pid();
    extra_pids_.push_back(pid);
    strays_.push_back(*child);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "api.sock"); }));
    return pid;
  }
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
  auto sub = EventBroadcast::subscribe(hv_->events());
  create_and_start("p1");
  auto pid = hv_->processes().find("p1")->pid();
  control("p1", "poweroff");
  EXPECT_EQ(pass_until_stopped("p1"), kStopGuestShutdown);
  EXPECT_FALSE(pid_alive(static_cast<uint32_t>(pid)));
  EXPECT_FALSE(std::filesystem::exists(*hv_->vm_dir("p1")));
  EXPECT_FALSE(*store_->get_runtime("p1"));
  hv_->check_processes();
  auto ev = sub.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type(), kEventStopped);
  EXPECT_EQ(ev->vm().stop_reason(), kStopGuestShutdown);
  EXPECT_FALSE(sub.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
}

TEST_F(WatcherTest, ExitReasonFollowsStoredStateAndEvents) {
  struct Case {
    const char* id;
    VmState state_at_exit;
    const char* mode;
    int32_t reason;
  };
  const std::vector<Case> cases = {
      {"crashed", VmState::Running, "crash", kStopCrash},
      {"stopping", VmState::Stopping, "crash", kStopOperator},
      {"starting", VmState::Starting, "crash", kStopOperator},
  };
  for (const auto& c : cases) create_and_start(c.id);
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->update_state(c.id, c.state_at_exit));
    control(c.id, c.mode);
  }
  for (const auto& c : cases) EXPECT_EQ(pass_until_stopped(c.id), c.reason) << c.id;
}

TEST_F(WatcherTest, ExitAfterShutdownEventCountsAsGuestShutdown) {
  create_and_start("sd");
  // The event file says the guest shut down, then the process ends on its own.
  auto events = *hv_->events_path("sd");
  std::ofstream(events, std::ios::app) << R"({"source":"vm","event":"shutting-down"})";
  auto child = hv_->processes().find("sd");
  control("sd", "crash");
  ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  hv_->handle_vm_exit("sd");
  EXPECT_EQ(row("sd")->stop_reason, kStopGuestShutdown);
}

TEST_F(WatcherTest, AdoptedProcessesAreFollowedThroughTheirRuntimeRows) {
  create_and_start("adopted");
  // As after a restart of the manager: the process runs, the table does not know it.
  auto child = hv_->processes().remove("adopted");
  strays_.push_back(child);
  hv_->check_processes();
  EXPECT_EQ(row("adopted")->state, VmState::Running);
  (void)child->kill();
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
  auto other = ChildProcess::spawn({"sleep", "30"}, {});
  ASSERT_TRUE(other);
  strays_.push_back(*other);
  extra_pids_.push_back((*other)->pid());
  ASSERT_TRUE(store_->execute(kInsertRuntimeSql, {std::string("recycled"), int64_t{(*other)->pid()},
                                                  std::string("/x/api.sock"), std::string("/x/serial.sock")}));
  EXPECT_EQ(pass_until_stopped("recycled"), kStopCrash);
  EXPECT_TRUE(alive((*other)->pid()));
}

TEST_F(WatcherTest, StraysAreKilledOnlyAfterTheGraceAndOnlyWhenUnclaimed) {
  auto o = options();
  o.orphan_grace = std::chrono::milliseconds(1500);
  hv_ = std::make_unique<Hypervisor>(data_, *store_, o);
  EXPECT_EQ(HypervisorOptions{}.orphan_grace, std::chrono::seconds(30));

  create_and_start("tracked");
  const pid_t tracked = hv_->processes().find("tracked")->pid();
  const pid_t stray = spawn_stray(data_ / "vm" / "stray");
  // Recorded in its runtime row: claimed, never reaped.
  const pid_t recorded = spawn_stray(data_ / "vm" / "recorded");
  ASSERT_TRUE(store_->execute(kInsertRuntimeSql, {std::string("recorded"), int64_t{recorded},
                                                  (data_ / "vm/recorded/api.sock").string(), std::string("-")}));
  // A second hypervisor for a tracked VM is a stray too.
  const pid_t second = spawn_stray(data_ / "vm" / "dup");
  // Outside this data directory: never ours.
  const pid_t foreign = spawn_stray(dir_.path() / "elsewhere" / "vm" / "f");

  const auto first_seen = std::chrono::steady_clock::now();
  hv_->check_processes();
  {
    std::lock_guard l(hv_->orphans().mu);
    EXPECT_TRUE(hv_->orphans().entries.contains(static_cast<uint32_t>(stray)));
    EXPECT_TRUE(hv_->orphans().entries.contains(static_cast<uint32_t>(second)));
    EXPECT_EQ(hv_->orphans().entries.size(), 2u);
  }
  ASSERT_TRUE(eventually([&] {
    hv_->check_processes();
    return !alive(stray) && !alive(second);
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - first_seen, o.orphan_grace);
  EXPECT_TRUE(alive(recorded));
  EXPECT_TRUE(alive(foreign));
  EXPECT_TRUE(alive(tracked));
  // Gone processes leave the table.
  hv_->check_processes();
  std::lock_guard l(hv_->orphans().mu);
  EXPECT_TRUE(hv_->orphans().entries.empty());
}

TEST_F(WatcherTest, WatcherThreadEndsWithItsHandle) {
  auto o = options();
  o.watch_interval = std::chrono::milliseconds(50);
  auto hv = std::make_shared<Hypervisor>(data_, *store_, o);
  ASSERT_TRUE(hv->start("w1", std::nullopt, to_wire(testing::firmware_config()), std::nullopt));
  spit(*hv->vm_dir("w1") / "fake-ch.mode", "crash");
  std::weak_ptr<Hypervisor> watched = hv;
  auto shutdown = Hypervisor::spawn_watcher(std::move(hv));
  // Unknown to the store: the exit is recorded as operator's.
  ASSERT_TRUE(eventually([&] { return !watched.lock()->processes().contains("w1"); }));
  shutdown.reset();
  // The thread lets go of the Hypervisor once it has ended.
  EXPECT_TRUE(eventually([&] { return watched.expired(); }));
}

}  // namespace
}  // namespace kovra::vmm
