// Pod record conversion, the pod step and garbage collection of VMs and pods, against
// the fake daemon's call log.
#include "kovra/node_agent/reconcile/pods.h"
#include "reconcile_fixture.h"

namespace kovra::node_agent::test {
namespace {

using Calls = std::vector<std::string>;
using Strings = std::vector<std::string>;

// Checks how wanted pods and the daemon's records are turned into daemon calls and reported
// states. The builders make a record as the daemon would return it or a spec as a slice would
// carry it; a test scripts the fake daemon with the first, runs one step over the second, then
// compares the exact call order, the requests and the events. Two state numberings meet here:
// `pod_record` takes the daemon's numbers, while `observed.pods[i].state()` holds the reported
// ones, so a daemon 5 is expected back as 4. `take_calls` consumes what it returns, so each
// comparison covers just the calls since the previous one.
kovra::Pod pod_record(const std::string& id, int32_t state) {
  kovra::Pod p;
  p.set_id(id);
  p.set_state(state);
  p.set_ip_address("10.1.0.5");
  return p;
}

// With one container and neither volumes nor vNICs, this pod has nothing to wait for; tests add
// dependencies on top. The name differs from the id so that a request which mixes them up is
// noticed.
kovra::node::PodSpec pod_spec(const std::string& id, bool running) {
  kovra::node::PodSpec s;
  s.set_id(id);
  s.set_name(id + "-name");
  s.set_running(running);
  auto* c = s.add_containers();
  c->set_id("c1");
  c->set_name("web");
  c->set_image("nginx");
  return s;
}

// The volume id decides the kind of volume: with "" it becomes an empty directory, with "v1" it
// refers to a volume that the slice must also carry.
void add_volume(kovra::node::PodSpec& spec, const std::string& name, const std::string& volume_id) {
  auto* v = spec.add_volumes();
  v->set_name(name);
  v->set_volume_id(volume_id);
  v->set_empty_dir(volume_id.empty());
}

// Calls the conversion functions directly, without a daemon or a pass.
TEST(PodRecords, StatesAndFieldsConvert) {
  // Each pair is {daemon state, reported state}. 3, 5 and 6 become 3, 4 and 5; the other listed
  // numbers, 7 included, all become 1.
  const std::pair<int32_t, int32_t> pod_states[] = {{0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 1}, {5, 4}, {6, 5}, {7, 1}};
  for (auto [from, to] : pod_states) EXPECT_EQ(pod_observed(pod_record("p", from)).state(), to) << from;

  kovra::Pod pod = pod_record("p", 3);
  pod.set_error_message("oops");
  // The four containers cover one container state each: 4 is reported as 3, 3 as 2, 5 as 4 and 9
  // as 1.
  auto* exited = pod.add_containers();
  exited->set_id("a");
  exited->set_state(4);
  exited->set_exit_code(0);
  exited->set_applied_restart_epoch(2);
  exited->set_started_at(99);
  exited->set_result("done");
  auto* running = pod.add_containers();
  running->set_id("b");
  running->set_state(3);
  // Set on a running container to show that it is dropped: the state decides whether an exit code
  // is reported, not the value in the record.
  running->set_exit_code(7);
  running->set_error_message("restarting");
  pod.add_containers()->set_state(5);
  pod.add_containers()->set_state(9);
  auto out = pod_observed(pod);
  EXPECT_EQ(out.pod_id(), "p");
  EXPECT_EQ(out.ip_address(), "10.1.0.5");
  EXPECT_EQ(out.message(), "oops");
  EXPECT_EQ(out.detail(), "");
  ASSERT_EQ(out.containers_size(), 4);
  EXPECT_EQ(out.containers(0).state(), 3);
  ASSERT_TRUE(out.containers(0).has_exit_code());  // a zero exit code is present
  EXPECT_EQ(out.containers(0).exit_code(), 0);
  EXPECT_EQ(out.containers(0).applied_restart_epoch(), 2u);
  EXPECT_EQ(out.containers(0).started_at(), 99u);
  EXPECT_EQ(out.containers(0).result(), "done");
  EXPECT_EQ(out.containers(1).state(), 2);
  EXPECT_FALSE(out.containers(1).has_exit_code());
  // Neither field was set on this container, and the conversion must leave them absent instead of
  // reporting a start time of 0 or an empty result.
  EXPECT_FALSE(out.containers(1).has_started_at());
  EXPECT_FALSE(out.containers(1).has_result());
  EXPECT_EQ(out.containers(1).error_message(), "restarting");
  EXPECT_EQ(out.containers(2).state(), 4);
  // This record carries nothing but its state, yet an exit code is reported because state 5 counts
  // as ended.
  EXPECT_TRUE(out.containers(2).has_exit_code());
  EXPECT_EQ(out.containers(3).state(), 1);
  EXPECT_EQ(pod_observed(pod_record("q", 1)).message(), "");

  auto coarse = coarse_pod("p", 4);
  kovra::node::PodObserved want;
  want.set_pod_id("p");
  want.set_state(4);
  // Comparing the serialized bytes also catches an extra field that checks on single fields would
  // miss.
  EXPECT_EQ(coarse.SerializeAsString(), want.SerializeAsString());

  kovra::node::ContainerSpec spec;
  spec.set_id("c");
  spec.add_command("/bin/sh");
  spec.add_args("-c");
  auto* path = spec.add_env();
  // A variable without a value must still come out with its equals sign, as "PATH=".
  path->set_name("PATH");
  auto* odd = spec.add_env();
  // An equals sign inside the name is passed through unescaped: "A=B" and "c d" join to "A=B=c d".
  odd->set_name("A=B");
  odd->set_value("c d");
  spec.set_init(true);
  spec.set_ordinal(2);
  spec.set_memory_mb(64);
  auto* mount = spec.add_mounts();
  mount->set_volume_name("data");
  mount->set_mount_path("/data");
  spec.add_files()->set_path("/etc/x");
  spec.mutable_pull_credentials()->set_password("hunter2");
  auto vmm = to_vmm_container(spec);
  EXPECT_EQ(Strings(vmm.env().begin(), vmm.env().end()), (Strings{"PATH=", "A=B=c d"}));
  EXPECT_EQ(vmm.working_dir(), "");
  // An unset user stays absent, whereas the unset working directory above becomes an empty string.
  EXPECT_FALSE(vmm.has_user());
  EXPECT_FALSE(vmm.mounts(0).has_sub_path());
  EXPECT_EQ(vmm.mounts(0).mount_path(), "/data");
  EXPECT_EQ(vmm.files(0).path(), "/etc/x");
  EXPECT_EQ(vmm.pull_credentials().password(), "hunter2");
  EXPECT_EQ(vmm.command(0), "/bin/sh");
  EXPECT_EQ(vmm.ordinal(), 2u);
  EXPECT_TRUE(vmm.init());
  spec.set_working_dir("/srv");
  spec.set_user("1000");
  // Credentials missing from the spec must be missing from the result too, not present as an empty
  // message.
  spec.clear_pull_credentials();
  vmm = to_vmm_container(spec);
  EXPECT_EQ(vmm.working_dir(), "/srv");
  EXPECT_EQ(vmm.user(), "1000");
  EXPECT_FALSE(vmm.has_pull_credentials());
}

// Runs the pod step by itself, without the rest of a pass, so the call log holds just what pods
// cause.
class PodSteps : public ReconcileTest {
 protected:
  kovra::node::NodeAssignment slice_of(std::vector<kovra::node::PodSpec> pods,
                                       std::vector<kovra::node::NodeVolume> volumes = {}) {
    kovra::node::NodeAssignment a;
    for (auto& p : pods) *a.add_pods() = std::move(p);
    for (auto& v : volumes) *a.add_volumes() = std::move(v);
    return a;
  }
  // The pod step of a pass (lookup tables, holds, and the given attached vNICs first).
  ObservedState pod_step(const kovra::node::NodeAssignment& slice, std::map<std::string, NicAttachment> nics = {}) {
    // Declared before `pass`, which is built from it, and therefore destroyed after it.
    auto in = inputs(slice);
    Pass pass(in);
    build_lookup_tables(pass);
    apply_disk_holds(pass);
    // Replaces the whole vNIC table after the lookup tables are built, so the step sees exactly
    // the attachments that the test names.
    pass.tables.attached_nics = std::move(nics);
    level_pods(pass);
    return pass.observed;
  }
  // As the answer to GetPod this means that the daemon does not know the pod, which is the state
  // that leads to a create.
  static MethodScript absent() { return status(grpc::StatusCode::NOT_FOUND, "pod not found"); }
};

// An absent pod that is not wanted running costs one lookup and is reported as 4; a wanted one is
// created and started within the same pass.
TEST_F(PodSteps, AbsentPodIsCreatedThenStartedOrLeftAloneWhenUnwanted) {
  LogCapture log;
  // A scripted answer stays in place, so the second pass below finds its pod absent as well.
  fake_.script(kGetPod, absent());
  auto observed = pod_step(slice_of({pod_spec("p-off", false)}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod}));
  ASSERT_EQ(observed.pods.size(), 1u);
  EXPECT_EQ(observed.pods[0].SerializeAsString(), coarse_pod("p-off", 4).SerializeAsString());

  auto spec = pod_spec("p-1", true);
  add_volume(spec, "scratch", "");
  // CreatePod has no script here; the start that follows shows that the fake's default answer
  // counts as success.
  fake_.respond(kStartPod, pod_record("p-1", 3));
  observed = pod_step(slice_of({spec}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod, kCreatePod, kStartPod}));
  auto create = last_request<kovra::CreatePodRequest>(kCreatePod);
  EXPECT_EQ(create.id(), "p-1");
  EXPECT_EQ(create.name(), "p-1-name");
  ASSERT_EQ(create.volumes_size(), 1);
  EXPECT_EQ(create.volumes(0).name(), "scratch");
  EXPECT_EQ(create.volumes(0).disk_path(), "");
  EXPECT_TRUE(create.volumes(0).empty_dir());
  EXPECT_FALSE(create.has_nic_socket_path());
  EXPECT_FALSE(create.has_resources());
  EXPECT_EQ(create.containers(0).image(), "nginx");
  EXPECT_EQ(observed.pods[0].state(), 3);
  // The capture spans both passes, and one of them created a pod.
  EXPECT_EQ(log.count("pod-create-timing"), 1u);
}

TEST_F(PodSteps, RunningPodIsSyncedEveryPassAndStoppedWhenUnwanted) {
  fake_.respond(kGetPod, pod_record("p-1", 3));
  fake_.respond(kSyncPod, pod_record("p-1", 3));
  // Two identical passes: an unchanged spec is still sent to the daemon each time.
  for (int pass = 0; pass < 2; ++pass) {
    auto observed = pod_step(slice_of({pod_spec("p-1", true)}));
    EXPECT_EQ(take_calls(), (Calls{kGetPod, kSyncPod}));
    EXPECT_EQ(observed.pods[0].state(), 3);
  }
  auto sync = last_request<kovra::SyncPodRequest>(kSyncPod);
  EXPECT_EQ(sync.id(), "p-1");
  EXPECT_EQ(sync.containers(0).name(), "web");

  // GetPod still answers 3, so the pod looks running when it is no longer wanted. The reported 4
  // comes from the stop's answer, daemon state 5.
  fake_.respond(kStopPod, pod_record("p-1", 5));
  auto observed = pod_step(slice_of({pod_spec("p-1", false)}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod, kStopPod}));
  EXPECT_EQ(last_request<kovra::StopPodRequest>(kStopPod).timeout_seconds(), 0u);
  EXPECT_EQ(observed.pods[0].state(), 4);
  // Stopped and unwanted: only looked at.
  fake_.respond(kGetPod, pod_record("p-1", 5));
  pod_step(slice_of({pod_spec("p-1", false)}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod}));
}

// A pod whose start failed exists at the daemon, so the next pass must not create it again.
TEST_F(PodSteps, FailedStartAfterCreateIsOnlyStartedNextPass) {
  LogCapture log;
  // Queued answers are used up one per call: the first lookup is for p-1, the second for p-2.
  fake_.queue(kGetPod, absent());
  fake_.queue(kGetPod, absent());
  fake_.fail(kStartPod, grpc::StatusCode::INTERNAL, "no vsock");
  auto observed = pod_step(slice_of({pod_spec("p-1", true), pod_spec("p-2", false)}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod, kCreatePod, kStartPod, kGetPod}));  // the sibling goes on
  // The failed pod is left out of the observed pods altogether; the single entry belongs to its
  // sibling.
  ASSERT_EQ(observed.pods.size(), 1u);
  EXPECT_EQ(observed.pods[0].pod_id(), "p-2");
  EXPECT_EQ(log.count("pod reconcile failed; continuing (siblings unaffected)"), 1u);
  EXPECT_TRUE(take_events().empty());

  // Daemon state 1 stands for the pod that was created but not started, and leads straight to
  // StartPod.
  fake_.respond(kGetPod, pod_record("p-1", 1));
  fake_.respond(kStartPod, pod_record("p-1", 3));
  observed = pod_step(slice_of({pod_spec("p-1", true)}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod, kStartPod}));
  EXPECT_EQ(observed.pods[0].state(), 3);
}

// Each dependency is first missing or unready, then ready; CreatePod must not appear before all of
// them are ready.
TEST_F(PodSteps, PodWaitsForItsVolumesAndVnics) {
  LogCapture log;
  fake_.script(kGetPod, absent());
  auto spec = pod_spec("p-1", true);
  add_volume(spec, "data", "v-missing");
  auto observed = pod_step(slice_of({spec}));
  // No EnsureVolume either, since the slice has no volume that could be served.
  EXPECT_EQ(take_calls(), (Calls{kGetPod}));
  EXPECT_EQ(observed.pods[0].state(), 1);
  EXPECT_EQ(log.count("pod volume references a volume not in this slice's volumes; parking the pod Pending"), 1u);
  EXPECT_EQ(take_events(), (Strings{"info pod p-1: waiting on dependencies (a data disk or the vNIC isn't ready); start "
                                    "deferred"}));

  // Served but not ready: deferred; ready next pass: created with the disk's path.
  auto served = pod_spec("p-1", true);
  add_volume(served, "data", "v1");
  fake_.respond(kEnsureVolume, handle("v1", false));
  observed = pod_step(slice_of({served}, {placed_volume("v1")}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod, kEnsureVolume}));
  EXPECT_EQ(observed.pods[0].state(), 1);
  fake_.respond(kEnsureVolume, handle("v1", true));
  pod_step(slice_of({served}, {placed_volume("v1")}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod, kEnsureVolume, kCreatePod, kStartPod}));
  // The path is the one in the volume handle that EnsureVolume returned, not something derived
  // from the spec.
  EXPECT_EQ(last_request<kovra::CreatePodRequest>(kCreatePod).volumes(0).disk_path(), "vhost-user:/run/kovra/v1.sock");

  // Two vNICs, only the first attached: deferred; both: created with the first one's.
  auto nics = pod_spec("p-2", true);
  nics.add_vnics("n1");
  nics.add_vnics("n2");
  pod_step(slice_of({nics}), {{"n1", {"/run/n1.sock", "02:00:00:00:00:01"}}});
  EXPECT_EQ(take_calls(), (Calls{kGetPod}));
  // n2 is in the table but has an empty socket path, which counts as not attached.
  pod_step(slice_of({nics}), {{"n1", {"/run/n1.sock", "02:00:00:00:00:01"}}, {"n2", {"", "02:00:00:00:00:02"}}});
  EXPECT_EQ(take_calls(), (Calls{kGetPod}));
  pod_step(slice_of({nics}), {{"n1", {"/run/n1.sock", "02:00:00:00:00:01"}}, {"n2", {"/run/n2.sock", "02:00:00:00:00:02"}}});
  EXPECT_EQ(take_calls(), (Calls{kGetPod, kCreatePod, kStartPod}));
  auto create = last_request<kovra::CreatePodRequest>(kCreatePod);
  // Both vNICs have to be ready, but the request has room for one socket and MAC, taken from n1,
  // the first in the spec.
  EXPECT_EQ(create.nic_socket_path(), "/run/n1.sock");
  EXPECT_EQ(create.nic_mac_address(), "02:00:00:00:00:01");
}

TEST_F(PodSteps, RollbackHoldKeepsThePodOffItsDisk) {
  auto v = placed_volume("v1");
  // The restore id is what puts the volume on hold; `apply_disk_holds`, run inside `pod_step`,
  // acts on it before pods are levelled.
  v.set_restore_checkpoint_id("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  const std::string waiting = "waiting for a checkpoint rollback to finish on v1";

  // Running and wanted running: not stopped, nothing served.
  auto wanted = pod_spec("p-1", true);
  add_volume(wanted, "data", "v1");
  fake_.respond(kGetPod, pod_record("p-1", 3));
  auto observed = pod_step(slice_of({wanted}, {v}));
  // A running pod would normally be synced here; the hold suppresses SyncPod as well as
  // EnsureVolume.
  EXPECT_EQ(take_calls(), (Calls{kGetPod}));
  EXPECT_EQ(observed.pods[0].state(), 3);
  EXPECT_EQ(observed.pods[0].message(), waiting);
  EXPECT_EQ(take_events(), (Strings{"info pod p-1: disk(s) v1 are being rolled back to a checkpoint and are not served; "
                                    "the pod stays off until the rollback request is closed"}));

  // Running and no longer wanted: stopped, with the waiting text.
  auto unwanted = pod_spec("p-1", false);
  add_volume(unwanted, "data", "v1");
  fake_.respond(kStopPod, pod_record("p-1", 5));
  observed = pod_step(slice_of({unwanted}, {v}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod, kStopPod}));
  EXPECT_EQ(observed.pods[0].state(), 4);
  EXPECT_EQ(observed.pods[0].message(), waiting);

  // Absent: stopped code, the waiting text, no call but the lookup.
  fake_.script(kGetPod, absent());
  observed = pod_step(slice_of({wanted}, {v}));
  EXPECT_EQ(take_calls(), (Calls{kGetPod}));
  // Reported as 4, unlike a pod waiting for an ordinary dependency, which is reported as 1.
  EXPECT_EQ(observed.pods[0].state(), 4);
  EXPECT_EQ(observed.pods[0].message(), waiting);
}

// ---------------------------------------------------------------------------------------
// Garbage collection.

class Collection : public ReconcileTest {
 protected:
  // Collects on a fresh pass without building lookup tables first. The result is returned so that
  // tests can check failures.
  std::expected<void, NodeError> collect(const kovra::node::NodeAssignment& slice) {
    auto in = inputs(slice);
    Pass pass(in);
    return collect_garbage(pass);
  }
  // The VM manager's calls since the last `take_calls` (the fake plays the network
  // daemon too).
  Calls vmm_calls() {
    Calls out;
    // The network daemon's calls are filtered out but still consumed, so a later `take_calls` will
    // not return them.
    for (auto& m : take_calls()) {
      if (!m.starts_with("/kovra.net.")) out.push_back(std::move(m));
    }
    return out;
  }
  // Scans the whole call log, not just the part since the last `take_calls`, so ids add up over a
  // test.
  template <typename Req>
  Strings ids_of(const std::string& method) {
    Strings out;
    for (const auto& c : fake_.calls()) {
      if (c.method != method) continue;
      Req r;
      r.ParseFromString(c.request);
      out.push_back(r.id());
    }
    return out;
  }
};

// Ids are compared exactly, case included, and the VM's state decides whether a stop precedes its
// delete.
TEST_F(Collection, RemovesExactlyWhatTheSliceNoLongerNames) {
  kovra::ListVmsResponse vms;
  *vms.add_vms() = vm_record("keep", kovra::VM_STATE_RUNNING);
  *vms.add_vms() = vm_record("KEEP", kovra::VM_STATE_RUNNING);  // a desired id protects only its exact match
  *vms.add_vms() = vm_record("old-stopped", kovra::VM_STATE_STOPPED);
  *vms.add_vms() = vm_record("old-stopping", kovra::VM_STATE_STOPPING);
  *vms.add_vms() = vm_record("old-starting", kovra::VM_STATE_STARTING);
  fake_.respond(kListVms, vms);
  kovra::ListPodsResponse pods;
  *pods.add_pods() = pod_record("p-keep", 3);
  *pods.add_pods() = pod_record("p-gone", 5);
  *pods.add_pods() = pod_record("p-keep-2", 3);
  fake_.respond(kListPods, pods);
  // The delete has to follow even when the stop is refused.
  fake_.fail(kStopPod, grpc::StatusCode::FAILED_PRECONDITION, "Pod is not running");  // changes nothing

  kovra::node::NodeAssignment slice;
  *slice.add_vms() = vm_spec("keep", true);
  *slice.add_pods() = pod_spec("p-keep", true);
  *slice.add_pods() = pod_spec("p-Keep-2", true);
  ASSERT_TRUE(collect(slice));
  // Of the four unwanted VMs just the running one, KEEP, is stopped first, which gives one StopVm
  // and four DeleteVm. Both unwanted pods get a stop and a delete, even p-gone, whose state is
  // already 5.
  EXPECT_EQ(vmm_calls(), (Calls{kListVms, kStopVm, kDeleteVm, kDeleteVm, kDeleteVm, kDeleteVm, kListPods, kStopPod,
                                 kDeletePod, kStopPod, kDeletePod}));
  EXPECT_EQ(ids_of<kovra::StopVmRequest>(kStopVm), (Strings{"KEEP"}));
  EXPECT_EQ(last_request<kovra::StopVmRequest>(kStopVm).timeout_seconds(), 0u);
  EXPECT_EQ(ids_of<kovra::DeleteVmRequest>(kDeleteVm), (Strings{"KEEP", "old-stopped", "old-stopping", "old-starting"}));
  // The slice names p-Keep-2, which does not protect p-keep-2.
  EXPECT_EQ(ids_of<kovra::DeletePodRequest>(kDeletePod), (Strings{"p-gone", "p-keep-2"}));
  EXPECT_TRUE(last_request<kovra::DeletePodRequest>(kDeletePod).force());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Collection, AFailedDeleteEndsThePass) {
  kovra::ListVmsResponse vms;
  for (const char* id : {"a", "b", "c"}) *vms.add_vms() = vm_record(id, kovra::VM_STATE_STOPPED);
  fake_.respond(kListVms, vms);
  // A default script is a success, so the deletes run as: a succeeds, b fails.
  fake_.queue(kDeleteVm, MethodScript());
  fake_.queue(kDeleteVm, status(grpc::StatusCode::FAILED_PRECONDITION, "Cannot delete running VM"));
  fake_.respond(kInfo, kovra::storage::StorNodeInfo());

  // With an empty slice every listed VM is unwanted. This runs the full pass, so that the steps
  // after collection could show up in the log.
  auto result = reconcile_with_events(inputs(kovra::node::NodeAssignment()));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("Cannot delete running VM"), std::string::npos) << result.error().message();
  auto calls = take_calls();
  // The first deleted, the second failed, the third untouched; no pod collected and none
  // of the later steps run.
  EXPECT_EQ(ids_of<kovra::DeleteVmRequest>(kDeleteVm), (Strings{"a", "b"}));
  // VMs are collected before pods, so a failed VM delete keeps the pods from even being listed.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kListPods), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kReportVolumes), 0);
  EXPECT_EQ(calls.back(), kDeleteVm);

  // A failing list ends it too.
  fake_.fail(kListVms, grpc::StatusCode::UNAVAILABLE, "vmm down");
  // The error must come back to the caller and not be taken for an empty list of VMs.
  EXPECT_FALSE(collect(kovra::node::NodeAssignment()));
}

}  // namespace
}  // namespace kovra::node_agent::test
