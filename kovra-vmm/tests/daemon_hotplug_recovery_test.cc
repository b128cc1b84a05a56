// Disk hot-plug and start-up recovery through a running kovra-vmm.
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon_fixture.h"

namespace kovra::vmm {
namespace {

using testing::DaemonTest;
using testing::eventually;
using testing::slurp;
using testing::spit;

// Drives a real daemon over gRPC and checks its answers against what the fake hypervisor recorded
// and which processes are alive. The hot-plug tests send attach and detach requests for one VM,
// "h", then compare the stored disk list with the request lines logged in that VM's directory. The
// recovery tests kill the daemon while its data directory and hypervisors stay behind, sometimes
// alter that state, and start a new daemon on it. Tampering has to happen between the kill and the
// next start, because recovery is judged by what the new daemon reports.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

class HotplugTest : public DaemonTest {
 protected:
  std::expected<kovra::Vm, grpc::Status> attach(const std::string& path, bool readonly = false, bool direct = false) {
    kovra::AttachDiskRequest req;
    req.set_vm_id("h");
    req.mutable_disk()->set_path(path);
    req.mutable_disk()->set_readonly(readonly);
    req.mutable_disk()->set_direct(direct);
    return client_->attach_disk(req);
  }
  std::expected<kovra::Vm, grpc::Status> detach(const std::string& path) {
    kovra::DetachDiskRequest req;
    req.set_vm_id("h");
    req.set_path(path);
    return client_->detach_disk(req);
  }
  // One entry per request, oldest first. The log only grows during a test, so the sizes checked
  // below are running totals.
  std::vector<std::string> bodies() { return lines_of(slurp(vm_dir("h") / "fake-ch.bodies")); }
};

TEST_F(HotplugTest, AttachAndDetachFollowTheStoredConfiguration) {
  start_daemon();
  create("h");
  auto stopped = attach("/images/data-1.raw");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(stopped.error().error_message(), "VM must be running to hot-plug a disk");
  ASSERT_TRUE(start("h"));

  auto vm = attach("/images/data-1.raw", false, true);
  ASSERT_TRUE(vm) << vm.error().error_message();
  auto vhost = attach("vhost-user:/run/vol/alpha.sock", true);
  ASSERT_TRUE(vhost) << vhost.error().error_message();
  // The root disk from disk_config() keeps index 0, so the two hot-plugged disks land at 1 and 2
  // in attach order.
  ASSERT_EQ(vhost->config().disks_size(), 3);
  EXPECT_EQ(vhost->config().disks(1).path(), "/images/data-1.raw");
  // The attach asked for direct, yet the stored disk reads false and the logged request has no
  // such field.
  EXPECT_FALSE(vhost->config().disks(1).direct());
  EXPECT_EQ(vhost->config().disks(2).path(), "vhost-user:/run/vol/alpha.sock");
  EXPECT_TRUE(vhost->config().disks(2).readonly());
  // The device id comes from the file name: data-1.raw gives disk_data1 and alpha.sock gives
  // disk_alpha. A vhost-user: prefix is stripped and the rest is sent as vhost_socket instead of
  // path.
  EXPECT_EQ(bodies(), (std::vector<std::string>{
                          R"(/api/v1/vm.add-disk {"id":"disk_data1","path":"/images/data-1.raw","readonly":false})",
                          R"(/api/v1/vm.add-disk {"id":"disk_alpha","num_queues":1,"readonly":true,"vhost_socket":"/run/vol/alpha.sock","vhost_user":true})"}));

  // Already listed (whatever its flags): nothing is sent.
  ASSERT_TRUE(attach("/images/data-1.raw", true));
  EXPECT_EQ(bodies().size(), 2u);

  // Refused by the hypervisor: Internal with its answer, configuration unchanged.
  control("h", "reject-hotplug");
  auto refused = attach("/images/other.raw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.error().error_message(),
            "cloud-hypervisor /api/v1/vm.add-disk failed (400 Bad Request): hot-plug refused by the fake");
  EXPECT_EQ(get("h")->config().disks_size(), 3);
  // The refused request was logged too, which takes the total from 2 to 3.
  EXPECT_EQ(bodies().size(), 3u);
  control("h", "");

  auto detached = detach("/images/data-1.raw");
  ASSERT_TRUE(detached) << detached.error().error_message();
  ASSERT_EQ(detached->config().disks_size(), 2);
  // Detach is given a path, but the hypervisor is sent the id used when that disk was attached.
  EXPECT_EQ(bodies().back(), R"(/api/v1/vm.remove-device {"id":"disk_data1"})");
  ASSERT_TRUE(detach("/images/data-1.raw"));  // no longer listed: nothing sent
  EXPECT_EQ(bodies().size(), 4u);
}

TEST_F(HotplugTest, ParallelAttachesAreAllStored) {
  start_daemon();
  create("h");
  ASSERT_TRUE(start("h"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, i] {
      if (!attach("/images/p" + std::to_string(i) + ".raw")) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 20 attached disks plus the root disk; an update lost between parallel attaches would leave
  // fewer than 21.
  EXPECT_EQ(get("h")->config().disks_size(), 21);
}

class RecoveryTest : public DaemonTest {
 protected:
  // SIGKILL gives the daemon no chance to clean up. The new one listens on a fresh port, and
  // client_ is replaced to match.
  void restart() {
    daemon_->kill();
    start_daemon();
  }
};

TEST_F(RecoveryTest, LiveHypervisorIsTakenOver) {
  start_daemon();
  create("live");
  ASSERT_TRUE(start("live"));
  // Killing the daemon before this socket exists would test the missing-socket case below instead
  // of a takeover.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(vm_dir("live") / "serial.sock"); }));
  auto before = scan_hypervisor_processes(data_ / "vm");
  ASSERT_EQ(before.size(), 1u);
  restart();
  auto vm = get("live");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->state(), kovra::VM_STATE_RUNNING);
  // Equal pid and VM id pairs show that the hypervisor was neither killed nor replaced by a new
  // one.
  EXPECT_EQ(scan_hypervisor_processes(data_ / "vm"), before);
  // The watcher follows the adopted process: its end is noticed.
  ::kill(static_cast<pid_t>(before[0].first), SIGKILL);
  EXPECT_TRUE(vm_becomes("live", [](const kovra::Vm& v) { return v.state() == kovra::VM_STATE_STOPPED; }));
  // Nobody asked for a stop, so the end counts as a crash.
  EXPECT_EQ(get("live")->stop_reason(), kovra::VM_STOP_REASON_CRASH);
}

TEST_F(RecoveryTest, MissingSerialSocketGetsTheHypervisorKilled) {
  start_daemon();
  create("half");
  ASSERT_TRUE(start("half"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(vm_dir("half") / "serial.sock"); }));
  auto pid = scan_hypervisor_processes(data_ / "vm").at(0).first;
  daemon_->kill();
  // Removed while no daemon runs, which is why restart() is not used here.
  std::filesystem::remove(vm_dir("half") / "serial.sock");
  start_daemon();
  auto vm = get("half");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->state(), kovra::VM_STATE_STOPPED);
  // A hypervisor ended by recovery leaves no stop reason, unlike the crash above.
  EXPECT_EQ(vm->stop_reason(), 0);
  EXPECT_FALSE(std::filesystem::exists(vm_dir("half")));
  EXPECT_TRUE(eventually([&] { return !verified_alive(pid, vm_dir("half") / "api.sock"); }));
}

TEST_F(RecoveryTest, UnrelatedProcessOfARecordedPidIsLeftAlone) {
  start_daemon();
  create("stale");
  daemon_->kill();
  auto other = ChildProcess::spawn({"sleep", "30"}, {});
  ASSERT_TRUE(other);
  {
    // Forges a record of a running VM whose pid belongs to the sleep process. The scope closes the
    // store before the daemon opens the same data.
    auto store = VmStore::open(data_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->update_state("stale", VmState::Running));
    ASSERT_TRUE(store->record_runtime("stale", static_cast<uint32_t>((*other)->pid()),
                                      (vm_dir("stale") / "api.sock").string(), (vm_dir("stale") / "serial.sock").string()));
  }
  start_daemon();
  EXPECT_EQ(get("stale")->state(), kovra::VM_STATE_STOPPED);
  // A result holding an empty optional means the process has not exited.
  auto st = (*other)->try_wait();
  EXPECT_TRUE(st && !*st) << "the unrelated process was signalled";
  (void)(*other)->kill();
  (void)(*other)->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

}  // namespace
}  // namespace kovra::vmm
