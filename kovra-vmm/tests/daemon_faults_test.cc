// Faults of the VM manager shown through a running kovra-vmm with the fake hypervisor: a crash
// or restart never leaves two hypervisors for one VM, refusals at create, a graceful stop that
// blocks nobody, one manager per data directory, private database files, a bounded inventory
// and a clean shutdown on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "kovra/vmm/vm/events.h"

namespace kovra::vmm {
namespace {

using testing::DaemonProcess;
using testing::DaemonTest;
using testing::eventually;
using testing::slurp;
using testing::spit;

class FaultTest : public DaemonTest {
 protected:
  void TearDown() override {
    DaemonTest::TearDown();
    for (auto& c : strays_) {
      (void)c->kill();
      (void)c->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
  }

  // A hypervisor of the VM that this manager never launched (as one left by an earlier run).
  std::shared_ptr<ChildProcess> spawn_fake(const std::string& id) {
    auto child = testing::spawn_unmanaged_hypervisor(vm_dir(id));
    if (child) strays_.push_back(child);
    EXPECT_TRUE(eventually([&] { return hypervisors_of(id).size() >= 1; }));
    return child;
  }

  // The store while the manager is down.
  VmStore offline_store() {
    auto s = VmStore::open(data_);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  std::expected<kovra::Vm, grpc::Status> stop(const std::string& id, uint32_t timeout = 0) {
    kovra::StopVmRequest req;
    req.set_id(id);
    req.set_timeout_seconds(timeout);
    return client_->stop_vm(req);
  }
  bool becomes(const std::string& id, kovra::VmState state) {
    return vm_becomes(id, [&](const kovra::Vm& v) { return v.state() == state; });
  }

  // The recorded state agrees with the processes: running with exactly its recorded hypervisor,
  // or stopped (or gone) with none.
  void expect_agreement(const std::string& id) {
    auto vm = get(id);
    auto pids = hypervisors_of(id);
    if (!vm) {
      EXPECT_EQ(vm.error().error_code(), grpc::StatusCode::NOT_FOUND) << id;
      // A stop that a delete left running ends the hypervisor within its grace.
      EXPECT_TRUE(eventually([&] { return hypervisors_of(id).empty(); })) << id << ": deleted, yet its hypervisor runs";
      return;
    }
    if (vm->state() == kovra::VM_STATE_RUNNING) {
      ASSERT_EQ(pids.size(), 1u) << id << ": running with " << pids.size() << " hypervisors";
      auto rec = VmStoreReader(data_).runtime(id);
      ASSERT_TRUE(rec) << id;
      EXPECT_EQ(rec->pid, pids[0]) << id;
    } else {
      EXPECT_EQ(vm->state(), kovra::VM_STATE_STOPPED) << id;
      EXPECT_TRUE(pids.empty()) << id << ": stopped, yet " << pids.size() << " hypervisors run";
    }
  }

  // Reads runtime rows beside a running manager (SQLite lets readers in).
  struct VmStoreReader {
    explicit VmStoreReader(const std::filesystem::path& dir) : store(*VmStore::open(dir)) {}
    std::optional<RuntimeRecord> runtime(const std::string& id) {
      auto r = store.get_runtime(id);
      return r ? *r : std::nullopt;
    }
    VmStore store;
  };

  std::vector<std::shared_ptr<ChildProcess>> strays_;
};

// ---------------------------------------------------------------- no second hypervisor

TEST_F(FaultTest, KillNineDuringStartsThenRestartLeavesOneHypervisorPerVm) {
  start_daemon();
  bool left_half_started = false;
  std::vector<std::string> all;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back("r" + std::to_string(round) + "v" + std::to_string(i));
    for (const auto& id : ids) create(id);
    all.insert(all.end(), ids.begin(), ids.end());
    std::vector<std::thread> starts;
    for (const auto& id : ids) starts.emplace_back([this, id] { (void)start(id); });
    // Killed while the launches are under way: some spawned, not all recorded.
    ASSERT_TRUE(eventually([&] {
      size_t n = 0;
      for (const auto& id : ids) n += hypervisors_of(id).size();
      return n >= 3;
    }));
    daemon_->kill();
    for (auto& t : starts) t.join();
    {
      VmStore store = offline_store();
      for (const auto& id : ids) {
        auto vm = store.get(id);
        auto rec = store.get_runtime(id);
        if (vm && *vm && (*vm)->state == VmState::Starting && rec && !*rec && !hypervisors_of(id).empty()) {
          left_half_started = true;
        }
      }
    }
    start_daemon();
    for (const auto& id : all) expect_agreement(id);
  }
  RecordProperty("left_half_started", left_half_started ? "yes" : "no");

  // Every VM can be started and stopped again, one hypervisor each.
  for (const auto& id : all) {
    if (get(id)->state() != kovra::VM_STATE_RUNNING) {
      ASSERT_TRUE(start(id)) << id;
    }
    EXPECT_EQ(hypervisors_of(id).size(), 1u) << id;
  }
  for (const auto& id : all) ASSERT_TRUE(stop(id)) << id;
  for (const auto& id : all) {
    EXPECT_TRUE(becomes(id, kovra::VM_STATE_STOPPED)) << id;
    EXPECT_TRUE(hypervisors_of(id).empty()) << id;
  }
}

TEST_F(FaultTest, RecoveryEndsHypervisorsThatHaveNoRuntimeRow) {
  start_daemon();
  create("half-started");
  create("half-stopped");
  create("cleaned-up");
  daemon_->kill();
  // As a manager killed between the spawn and the runtime row leaves a VM, and as one killed
  // during a stop whose row was already gone: the hypervisors live on, unrecorded.
  auto started = spawn_fake("half-started");
  auto stopped = spawn_fake("half-stopped");
  // As an earlier version's recovery left a VM: recorded stopped, its directory removed, its
  // hypervisor still running.
  auto cleaned = spawn_fake("cleaned-up");
  // The hypervisor may still be writing its first files there: removed once none come back.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    std::filesystem::remove_all(vm_dir("cleaned-up"), ec);
    return !ec && !std::filesystem::exists(vm_dir("cleaned-up"));
  }));
  {
    VmStore store = offline_store();
    ASSERT_TRUE(store.update_state("half-started", VmState::Starting));
    ASSERT_TRUE(store.update_state("half-stopped", VmState::Stopping));
  }
  start_daemon();
  for (const auto& [id, child] : {std::pair{"half-started", started}, std::pair{"half-stopped", stopped},
                                  std::pair{"cleaned-up", cleaned}}) {
    EXPECT_EQ(get(id)->state(), kovra::VM_STATE_STOPPED) << id;
    EXPECT_TRUE(hypervisors_of(id).empty()) << id;
    EXPECT_TRUE(child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5))) << id;
    // A later start runs exactly one hypervisor, and a stop ends it.
    auto vm = start(id);
    ASSERT_TRUE(vm) << vm.error().error_message();
    expect_agreement(id);
    ASSERT_TRUE(stop(id));
    EXPECT_TRUE(becomes(id, kovra::VM_STATE_STOPPED)) << daemon_->out();
    EXPECT_TRUE(hypervisors_of(id).empty());
  }
}

TEST_F(FaultTest, KillNineDuringAStopThenRestart) {
  start_daemon();
  create("st");
  ASSERT_TRUE(start("st"));
  control("st", "ignore-shutdown");
  auto stopping = stop("st", 60);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->state(), kovra::VM_STATE_STOPPING);
  ASSERT_TRUE(eventually([&] { return slurp(vm_dir("st") / "fake-ch.requests").find("vmm.shutdown") != std::string::npos; }));
  daemon_->kill();
  ASSERT_EQ(hypervisors_of("st").size(), 1u);
  start_daemon();
  // The stop that was asked for is finished, not resumed: stopped, no hypervisor.
  expect_agreement("st");
  EXPECT_EQ(get("st")->state(), kovra::VM_STATE_STOPPED);
  ASSERT_TRUE(start("st"));
  expect_agreement("st");
  ASSERT_TRUE(stop("st"));
  EXPECT_TRUE(becomes("st", kovra::VM_STATE_STOPPED));
  EXPECT_TRUE(hypervisors_of("st").empty());
}

TEST_F(FaultTest, ASecondHypervisorOfARunningVmIsEndedAtRecovery) {
  start_daemon();
  create("dup");
  ASSERT_TRUE(start("dup"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(vm_dir("dup") / "serial.sock"); }));
  const auto recorded = hypervisors_of("dup");
  ASSERT_EQ(recorded.size(), 1u);
  daemon_->kill();
  auto second = spawn_fake("dup");
  // The new process shows its command line only once it has executed the fake.
  ASSERT_TRUE(eventually([&] { return hypervisors_of("dup").size() == 2u; }));
  start_daemon();
  EXPECT_EQ(get("dup")->state(), kovra::VM_STATE_RUNNING);
  EXPECT_TRUE(second->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(hypervisors_of("dup"), recorded);
  ASSERT_TRUE(stop("dup", 1));
  EXPECT_TRUE(becomes("dup", kovra::VM_STATE_STOPPED));
  EXPECT_TRUE(hypervisors_of("dup").empty());
}

TEST_F(FaultTest, StartStopDeleteFromTwentyThreadsKeepStoreAndProcessesAgreed) {
  start_daemon();
  const std::string id = "busy";
  create(id);
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&, t] {
      kovra::DeleteVmRequest del;
      del.set_id(id);
      kovra::KillVmRequest kill;
      kill.set_id(id);
      for (int i = 0; !done; ++i) {
        switch ((t + i) % 5) {
          case 0: (void)start(id); break;
          case 1: (void)stop(id, 1); break;
          case 2: (void)client_->delete_vm(del); break;
          case 3: (void)client_->kill_vm(kill); break;
          case 4: {
            kovra::CreateVmRequest req;
            req.set_id(id);
            *req.mutable_config() = disk_config();
            (void)client_->create_vm(req);
            break;
          }
        }
        ++calls;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done = true;
  for (auto& t : threads) t.join();
  RecordProperty("calls", calls.load());
  // Once the stop and kill tasks have finished, state and processes agree.
  ASSERT_TRUE(eventually([&] {
    auto vm = get(id);
    return !vm || (vm->state() != kovra::VM_STATE_STOPPING && vm->state() != kovra::VM_STATE_STARTING);
  }));
  expect_agreement(id);
  EXPECT_TRUE(daemon_->running());
}

// ---------------------------------------------------------------- refusals at create

TEST_F(FaultTest, CreateRefusesIdsAndNamesAStartWouldRefuse) {
  start_daemon();
  for (const std::string& bad_id : {std::string("../escape"), std::string("a/b"), std::string("has space"),
                                    std::string("."), std::string(129, 'x')}) {
    kovra::CreateVmRequest req;
    req.set_id(bad_id);
    *req.mutable_config() = disk_config();
    auto r = client_->create_vm(req);
    ASSERT_FALSE(r) << bad_id;
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad_id;
    EXPECT_EQ(get(bad_id).error().error_code(), grpc::StatusCode::NOT_FOUND) << bad_id;
  }
  // A name becomes the guest's host name in the seed ISO: no line breaks or other controls.
  for (const std::string& bad_name : {std::string("web\ninstance-id: other"), std::string("a\rb"), std::string("tab\t"),
                                      std::string("nel\u0085"), std::string("ls\u2028")}) {
    kovra::CreateVmRequest req;
    req.set_id("named");
    req.set_name(bad_name);
    *req.mutable_config() = disk_config();
    auto r = client_->create_vm(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_EQ(get("named").error().error_code(), grpc::StatusCode::NOT_FOUND);
  // A value that would break the hypervisor's options is refused too, not stored.
  kovra::VmConfig c = disk_config();
  c.mutable_disks(0)->set_path("/img/a.raw,readonly=off");
  kovra::CreateVmRequest req;
  req.set_id("bad-disk");
  *req.mutable_config() = c;
  EXPECT_EQ(client_->create_vm(req).error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  kovra::CreateVmRequest ok;
  ok.set_id(std::string(128, 'x'));
  ok.set_name("web-1 (prod)");
  *ok.mutable_config() = disk_config();
  EXPECT_TRUE(client_->create_vm(ok));
}

// ---------------------------------------------------------------- a stop blocks nobody

TEST_F(FaultTest, StartDuringAGracefulStopAnswersAtOnce) {
  start_daemon();
  create("again");
  ASSERT_TRUE(start("again"));
  control("again", "ignore-shutdown");
  ASSERT_TRUE(stop("again", 300));
  ASSERT_TRUE(eventually([&] { return slurp(vm_dir("again") / "fake-ch.requests").find("vmm.shutdown") != std::string::npos; })) << daemon_->out();
  const auto before = hypervisors_of("again");
  {
    // Far below the stop's own time-out: a call that waited for the stop would run out.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    kovra::StartVmRequest req;
    req.set_id("again");
    auto vm = client_->start_vm(req, &ctx);
    ASSERT_TRUE(vm) << vm.error().error_message();
    EXPECT_EQ(vm->state(), kovra::VM_STATE_RUNNING);
  }
  const auto after = hypervisors_of("again");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  // The superseded stop never comes back to the restarted VM.
  EXPECT_TRUE(eventually([&] { return daemon_->out().find("stop superseded") != std::string::npos; }));
  EXPECT_EQ(get("again")->state(), kovra::VM_STATE_RUNNING);
  EXPECT_EQ(hypervisors_of("again"), after);
}

// The control plane drops a VM: StopVm with timeout 0, then DeleteVm at once. The delete answers
// at once and the VM is gone from the store, while the stop goes on: the guest is asked to shut
// down and gets its 10 s; one that ignores the request is killed after them. A manager killed
// meanwhile leaves no hypervisor behind after its next start.
TEST_F(FaultTest, DeleteDuringAStopLeavesTheGuestItsGrace) {
  using Clock = std::chrono::steady_clock;
  start_daemon();
  std::map<std::string, Clock::time_point> stopped_at;
  auto start_stop_delete = [&](const std::string& id, bool obeys) {
    create(id);
    ASSERT_TRUE(start(id));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(vm_dir(id) / "api.sock"); }));
    if (!obeys) control(id, "ignore-shutdown");
    stopped_at[id] = Clock::now();
    ASSERT_TRUE(stop(id, 0));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    kovra::DeleteVmRequest req;
    req.set_id(id);
    auto deleted = client_->delete_vm(req, &ctx);
    ASSERT_TRUE(deleted) << id << ": " << deleted.error().error_message();
    EXPECT_EQ(get(id).error().error_code(), grpc::StatusCode::NOT_FOUND) << id;
  };
  auto lines_of = [&](const std::string& id, std::string_view message) {
    std::vector<std::string> out;
    std::istringstream in(daemon_->out());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"" + id + "\"") != std::string::npos && line.find(message) != std::string::npos) out.push_back(line);
    }
    return out;
  };

  start_stop_delete("obeys", true);
  start_stop_delete("ignores", false);
  // Both are asked to shut down; the guest that obeys goes by itself, with no kill.
  for (const char* id : {"obeys", "ignores"}) {
    EXPECT_TRUE(eventually([&] { return !lines_of(id, "Sending shutdown request").empty(); })) << id;
  }
  EXPECT_TRUE(eventually([&] { return hypervisors_of("obeys").empty(); }));
  // The guest that ignores the request keeps running well past the moment a kill used to come
  // (some 20 ms after the delete), and is killed once its grace is over.
  std::this_thread::sleep_for(std::chrono::seconds(3) - (Clock::now() - stopped_at["ignores"]));
  EXPECT_EQ(hypervisors_of("ignores").size(), 1u);
  ASSERT_TRUE(eventually([&] { return hypervisors_of("ignores").empty(); }));
  EXPECT_GE(Clock::now() - stopped_at["ignores"], std::chrono::seconds(9));
  EXPECT_FALSE(lines_of("ignores", "Timeout waiting for graceful shutdown, killing").empty());
  for (const char* id : {"obeys", "ignores"}) {
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(vm_dir(id)); })) << id;
    EXPECT_FALSE(VmStoreReader(data_).runtime(id)) << id;
  }
  for (std::string_view kill_line : {"Timeout waiting for graceful shutdown, killing", "Killing cloud-hypervisor process",
                                     "Killing process by PID"}) {
    EXPECT_TRUE(lines_of("obeys", kill_line).empty()) << kill_line;
  }

  // A manager killed during the stop of a deleted VM: its next start ends the hypervisor.
  start_stop_delete("orphaned", false);
  ASSERT_EQ(hypervisors_of("orphaned").size(), 1u);
  daemon_->kill();
  start_daemon();
  EXPECT_TRUE(hypervisors_of("orphaned").empty());
  EXPECT_FALSE(std::filesystem::exists(vm_dir("orphaned")));
  EXPECT_FALSE(VmStoreReader(data_).runtime("orphaned"));
}

// ---------------------------------------------------------------- the daemon itself

TEST_F(FaultTest, ASecondManagerOnTheSameDataDirectoryExitsOne) {
  start_daemon();
  auto e = env();
  e.push_back("LISTEN=127.0.0.1:" + std::to_string(testing::free_port()));
  auto second_dir = dir_.path() / "second";
  std::filesystem::create_directories(second_dir);
  DaemonProcess second({KOVRA_VMM_BINARY}, e, second_dir);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_TRUE(second.err().starts_with("Error: another kovra-vmm already holds the data directory lock at " +
                                       (data_ / ".vmm.lock").string()))
      << second.err();
  EXPECT_TRUE(daemon_->running());
  create("still-served");
}

TEST_F(FaultTest, DatabaseFilesAreOwnerOnly) {
  start_daemon();
  create("a");
  for (const char* file : {"kovra.db", "kovra.db-wal", "kovra.db-shm", ".vmm.lock"}) {
    struct stat st{};
    ASSERT_EQ(::stat((data_ / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(FaultTest, SystemInfoAnswersInOneBoundWhenSmartctlAndIpHang) {
  const auto sys = dir_.path() / "sys";
  for (const char* disk : {"sda", "sdb", "vda", "nvme0n1"}) {
    std::filesystem::create_directories(sys / "block" / disk);
    spit(sys / "block" / disk / "size", "8\n");
  }
  for (const char* nic : {"eth0", "eth1", "eth2"}) {
    std::filesystem::create_directories(sys / "class/net" / nic);
    spit(sys / "class/net" / nic / "operstate", "up\n");
  }
  const auto hang = dir_.path() / "hang";
  spit(hang, "#!/bin/sh\nexec sleep 120\n");
  ::chmod(hang.c_str(), 0755);
  start_daemon({"KOVRA_VMM_SYS_ROOT=" + sys.string(), "KOVRA_VMM_SMARTCTL=" + hang.string(),
                "KOVRA_VMM_IP=" + hang.string()});
  // Seven hanging programs: one after another they took seven time limits (35 s).
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto info = client_->get_system_info({}, &ctx);
  ASSERT_TRUE(info) << info.error().error_message();
  EXPECT_EQ(info->disks_size(), 4);
  EXPECT_EQ(info->nics_size(), 3);
  EXPECT_FALSE(info->disks(0).smart_available());
}

TEST_F(FaultTest, SigtermStopsEveryThreadAndLeavesRunningVmsToTheNextStart) {
  start_daemon();
  create("keeps");
  ASSERT_TRUE(start("keeps"));
  ASSERT_TRUE(eventually([&] { return slurp(vm_dir("keeps") / "console.log").size() > 0; }));  // recorder up
  create("stopping");
  ASSERT_TRUE(start("stopping"));
  control("stopping", "ignore-shutdown");
  ASSERT_TRUE(stop("stopping", 300));
  // Open streams: an event subscriber and a console.
  auto events = client_->watch_vms({});
  events.wait_for_initial_metadata();
  auto console = client_->console();
  kovra::ConsoleInput first;
  first.set_vm_id("keeps");
  ASSERT_TRUE(console.send(first));
  ASSERT_TRUE(eventually([&] { return daemon_->out().find("Console connection requested") != std::string::npos; }));

  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err();
  EXPECT_NE(daemon_->out().find("Stopping kovra-vmm"), std::string::npos);
  EXPECT_NE(daemon_->out().find("Watcher shutting down"), std::string::npos);
  EXPECT_NE(daemon_->out().find("kovra-vmm stopped"), std::string::npos);
  events.context().TryCancel();
  console.context().TryCancel();
  {
    VmStore store = offline_store();
    // The stop still waiting for its guest was finished; the running VM was left running.
    EXPECT_EQ((*store.get("stopping"))->state, VmState::Stopped);
    EXPECT_EQ((*store.get("keeps"))->state, VmState::Running);
  }
  EXPECT_TRUE(hypervisors_of("stopping").empty());
  const auto kept = hypervisors_of("keeps");
  ASSERT_EQ(kept.size(), 1u);
  start_daemon();
  EXPECT_EQ(get("keeps")->state(), kovra::VM_STATE_RUNNING);
  EXPECT_EQ(hypervisors_of("keeps"), kept);
}

}  // namespace
}  // namespace kovra::vmm
