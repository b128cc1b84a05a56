// VmService lifecycle and WatchVms through the gRPC API of a running kovra-vmm.
#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "kovra/base/uuid.h"

namespace kovra::vmm {
namespace {

using testing::DaemonTest;
using testing::eventually;
using testing::spit;

using Stream = kovra::rpc::ClientStream<kovra::WatchVmsRequest, kovra::VmEvent>;

// Subscribes and waits until the daemon has subscribed the stream, so no later event is missed.
Stream watch(VmServiceClient& client) {
  auto s = client.watch_vms({});
  s.wait_for_initial_metadata();
  return s;
}

// Reads the next event of a stream (the stream must deliver one).
kovra::VmEvent next_event(Stream& s) {
  auto e = s.next();
  EXPECT_TRUE(e && *e) << (e ? "stream ended" : e.error().error_message());
  return e && *e ? **e : kovra::VmEvent();
}

void expect_status(const grpc::Status& st, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(st.error_code(), code) << st.error_message();
  EXPECT_EQ(st.error_message(), message);
}

TEST_F(DaemonTest, CreateValidatesAndChoosesIds) {
  start_daemon();
  struct Case {
    const char* name;
    std::optional<kovra::VmConfig> config;
    std::string message;
  };
  kovra::VmConfig kernel_without_path;
  kernel_without_path.set_boot_mode(kovra::BOOT_MODE_KERNEL);
  kovra::VmConfig odd_mode_without_disk;
  odd_mode_without_disk.set_boot_mode(static_cast<kovra::BootMode>(7));
  const std::vector<Case> cases = {
      {"no config", std::nullopt, "config is required"},
      {"kernel mode without kernel", kernel_without_path, "Kernel boot mode requires kernel path"},
      {"unspecified mode without disk", kovra::VmConfig(), "Disk boot mode requires at least one disk"},
      {"mode 7 counts as disk", odd_mode_without_disk, "Disk boot mode requires at least one disk"},
  };
  for (const auto& c : cases) {
    kovra::CreateVmRequest req;
    req.set_id("refused");
    if (c.config) *req.mutable_config() = *c.config;
    auto r = client_->create_vm(req);
    ASSERT_FALSE(r) << c.name;
    expect_status(r.error(), grpc::StatusCode::INVALID_ARGUMENT, c.message);
  }
  auto refused = get("refused");
  ASSERT_FALSE(refused);
  expect_status(refused.error(), grpc::StatusCode::NOT_FOUND, "VM refused not found");

  // An empty id gets a fresh lower-case UUID v4; a kernel-mode VM with an empty kernel passes.
  kovra::CreateVmRequest req;
  req.set_id("");
  kernel_without_path.set_kernel("");
  *req.mutable_config() = kernel_without_path;
  auto vm = client_->create_vm(req);
  ASSERT_TRUE(vm) << vm.error().error_message();
  auto uuid = Uuid::parse(vm->id());
  ASSERT_TRUE(uuid) << vm->id();
  EXPECT_EQ(uuid->to_string(), vm->id());
  EXPECT_EQ(vm->id()[14], '4');
  EXPECT_EQ(vm->state(), kovra::VM_STATE_STOPPED);
  EXPECT_FALSE(vm->has_name());
}

TEST_F(DaemonTest, StartStopKillDeleteWithEvents) {
  start_daemon();
  auto events = watch(*client_);
  create("a");
  EXPECT_EQ(next_event(events).event_type(), kovra::VM_EVENT_TYPE_CREATED);

  auto started = start("a");
  ASSERT_TRUE(started) << started.error().error_message();
  EXPECT_EQ(started->state(), kovra::VM_STATE_RUNNING);
  EXPECT_TRUE(started->has_started_at());
  auto ev = next_event(events);
  EXPECT_EQ(ev.event_type(), kovra::VM_EVENT_TYPE_STARTED);
  EXPECT_EQ(ev.vm().state(), kovra::VM_STATE_RUNNING);

  auto again = start("a");
  ASSERT_FALSE(again);
  expect_status(again.error(), grpc::StatusCode::FAILED_PRECONDITION, "VM is already running");
  kovra::DeleteVmRequest del;
  del.set_id("a");
  auto refused = client_->delete_vm(del);
  ASSERT_FALSE(refused);
  expect_status(refused.error(), grpc::StatusCode::FAILED_PRECONDITION, "Cannot delete running VM");

  kovra::StopVmRequest stop;
  stop.set_id("a");
  auto stopping = client_->stop_vm(stop);
  ASSERT_TRUE(stopping) << stopping.error().error_message();
  EXPECT_EQ(stopping->state(), kovra::VM_STATE_STOPPING);
  EXPECT_TRUE(vm_becomes("a", [](const kovra::Vm& v) { return v.state() == kovra::VM_STATE_STOPPED; }));
  EXPECT_EQ(get("a")->stop_reason(), 0);
  EXPECT_FALSE(std::filesystem::exists(vm_dir("a")));

  // A VM whose hypervisor ignores the shutdown: the stop waits, a kill ends it at once.
  create("b");
  ASSERT_TRUE(start("b"));
  control("b", "ignore-shutdown");
  stop.set_id("b");
  stop.set_timeout_seconds(60);
  ASSERT_TRUE(client_->stop_vm(stop));
  auto stop_twice = client_->stop_vm(stop);
  ASSERT_FALSE(stop_twice);
  expect_status(stop_twice.error(), grpc::StatusCode::FAILED_PRECONDITION, "VM is not running");
  kovra::KillVmRequest kill;
  kill.set_id("b");
  auto killed = client_->kill_vm(kill);
  ASSERT_TRUE(killed) << killed.error().error_message();
  EXPECT_EQ(killed->state(), kovra::VM_STATE_STOPPING);
  EXPECT_TRUE(vm_becomes("b", [](const kovra::Vm& v) { return v.state() == kovra::VM_STATE_STOPPED; }));
  auto kill_stopped = client_->kill_vm(kill);
  ASSERT_FALSE(kill_stopped);
  expect_status(kill_stopped.error(), grpc::StatusCode::FAILED_PRECONDITION, "VM is not running");

  ASSERT_TRUE(client_->delete_vm(del));
  // Stop and kill publish nothing: the next event is the deletion.
  EXPECT_EQ(next_event(events).event_type(), kovra::VM_EVENT_TYPE_CREATED);  // b
  EXPECT_EQ(next_event(events).event_type(), kovra::VM_EVENT_TYPE_STARTED);  // b
  ev = next_event(events);
  EXPECT_EQ(ev.event_type(), kovra::VM_EVENT_TYPE_DELETED);
  EXPECT_EQ(ev.vm_id(), "a");
  EXPECT_FALSE(ev.has_vm());
  auto gone = get("a");
  ASSERT_FALSE(gone);
  expect_status(gone.error(), grpc::StatusCode::NOT_FOUND, "VM a not found");
}

TEST_F(DaemonTest, FailedLaunchLeavesTheVmStoppedWithoutEvent) {
  // A hypervisor program that cannot be started fails the launch whatever the machine's load (a
  // hypervisor that exits at once may still look alive 100 ms later on a busy machine).
  start_daemon({"KOVRA_VMM_CLOUD_HYPERVISOR=" + (dir_.path() / "missing" / "cloud-hypervisor").string()});
  create("bad");
  auto events = watch(*client_);
  auto r = start("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(r.error().error_message().starts_with("Failed to start VM: ")) << r.error().error_message();
  EXPECT_EQ(get("bad")->state(), kovra::VM_STATE_STOPPED);
  create("marker");
  auto ev = next_event(events);
  EXPECT_EQ(ev.vm_id(), "marker");
}

TEST_F(DaemonTest, ConcurrentStartsLeaveOneProcess) {
  start_daemon();
  create("race");
  std::vector<std::expected<kovra::Vm, grpc::Status>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = start("race"); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      expect_status(r.error(), grpc::StatusCode::FAILED_PRECONDITION, "VM is already running");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(scan_hypervisor_processes(data_ / "vm").size(), 1u);
}

TEST_F(DaemonTest, ClearStopReasonAndSmallRpcs) {
  start_daemon();
  create("c");
  ASSERT_TRUE(start("c"));
  control("c", "crash");
  ASSERT_TRUE(vm_becomes("c", [](const kovra::Vm& v) { return v.state() == kovra::VM_STATE_STOPPED; }));
  EXPECT_EQ(get("c")->stop_reason(), kovra::VM_STOP_REASON_CRASH);
  kovra::ClearStopReasonRequest clear;
  clear.set_id("c");
  auto cleared = client_->clear_stop_reason(clear);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->stop_reason(), 0);
  clear.set_id("nope");
  auto missing = client_->clear_stop_reason(clear);
  ASSERT_FALSE(missing);
  expect_status(missing.error(), grpc::StatusCode::NOT_FOUND, "VM nope not found");

  EXPECT_EQ(client_->get_version({})->version(), "0.14.17");
  kovra::AttachNicRequest nic;
  nic.set_vm_id("nope");
  expect_status(client_->attach_nic(nic).error(), grpc::StatusCode::UNIMPLEMENTED, "AttachNic not yet implemented");
  expect_status(client_->detach_nic({}).error(), grpc::StatusCode::UNIMPLEMENTED, "DetachNic not yet implemented");
  auto listed = client_->list_vms({});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->vms_size(), 1);
  auto info = client_->get_system_info({});
  ASSERT_TRUE(info) << info.error().error_message();
  EXPECT_GT(info->cpu_count(), 0u);
  EXPECT_EQ(info->allocated_vcpus(), 0u);
  // The pod service shares the listener; the VM is none of its pods.
  PodServiceClient pods(client_->channel());
  auto pod_list = pods.list_pods({});
  ASSERT_TRUE(pod_list) << pod_list.error().error_message();
  EXPECT_EQ(pod_list->pods_size(), 0);
}

TEST_F(DaemonTest, WatchersShareOneOrderAndAStalledOneNeverBlocks) {
  start_daemon();
  auto early = watch(*client_);
  create("before");  // seen only by `early`
  auto stalled = watch(*client_);
  auto reader = watch(*client_);
  EXPECT_EQ(next_event(early).vm_id(), "before");
  // Big names make the events outgrow every transport buffer of the stalled stream.
  const int total = 200;
  const std::string big_name(131072, 'n');
  for (int i = 0; i < total; ++i) {
    kovra::CreateVmRequest req;
    req.set_id("w" + std::to_string(i));
    req.set_name(big_name);
    *req.mutable_config() = disk_config();
    ASSERT_TRUE(client_->create_vm(req));
    auto a = next_event(reader), b = next_event(early);
    EXPECT_EQ(a.vm_id(), req.id());
    EXPECT_EQ(b.vm_id(), req.id());
  }
  // The stalled subscriber: what its stream took before it blocked, its queue of 64 and the one
  // event its forwarder held, then the 64 newest events the channel kept for it; the ones in
  // between are lost.
  std::vector<int> got;
  for (;;) {
    auto e = stalled.next();
    ASSERT_TRUE(e && *e);
    got.push_back(std::stoi((*e)->vm_id().substr(1)));
    if (got.back() == total - 1) break;
  }
  size_t head = 0;
  while (head < got.size() && got[head] == static_cast<int>(head)) ++head;
  EXPECT_GE(head, 66u);  // at least one in the stream, 64 queued, one held
  ASSERT_EQ(got.size() - head, 64u);
  for (size_t i = head; i < got.size(); ++i) EXPECT_EQ(got[i], total - 64 + static_cast<int>(i - head));
  stalled.context().TryCancel();
}

TEST_F(DaemonTest, NicsReachTheHypervisorInOrderOnePerOption) {
  start_daemon();
  kovra::VmConfig c = disk_config();
  auto* tap = c.add_nics();
  tap->set_tap("tap0");
  tap->set_mac("52:54:00:00:00:01");
  c.add_nics();  // neither tap nor socket: skipped
  auto* vhost = c.add_nics();
  vhost->set_vhost_socket("vhost-user:/run/net/vm.sock");
  vhost->set_mac("52-54-00-00-00-02");  // not in colon form: passed through as given
  create("nics", c);
  auto started = start("nics");
  ASSERT_TRUE(started) << started.error().error_message();
  // A started VM's hypervisor may not have written its device list yet.
  const auto nets = vm_dir("nics") / "fake-ch.nets";
  EXPECT_TRUE(eventually([&] { return !testing::slurp(nets).empty(); }));
  EXPECT_EQ(testing::slurp(nets),
            "tap=tap0,mac=52:54:00:00:00:01\n"
            "vhost_user=true,socket=/run/net/vm.sock,num_queues=2,mac=52-54-00-00-00-02\n");
  auto pid = scan_hypervisor_processes(data_ / "vm").at(0).first;
  auto cmd = read_cmdline(pid);
  EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "--net"), 2);
}

}  // namespace
}  // namespace kovra::vmm
