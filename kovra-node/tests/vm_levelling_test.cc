// VM levelling, disk serving and the VM step of the pass, against the fake daemon's call
// log (one fake plays the VM manager, the storage agent and the storage node).
#include "kovra/node_agent/reconcile/disks.h"
#include "kovra/node_agent/reconcile/vm.h"
#include "reconcile_fixture.h"

namespace kovra::node_agent::test {
namespace {

using Calls = std::vector<std::string>;

// Fixture for the tests below. A test scripts the fake daemon's answers, builds a slice and runs
// either the whole VM step through `vm_step` or a single call such as `ensure_vm` or `serve_disk`,
// then compares the call list, the events and the reported entries. Calls and events are drained
// by the `take_` helpers, so a test that runs several passes drops what earlier passes left before
// it checks the next one.
class VmLevelling : public ReconcileTest {
 protected:
  // Runs the VM step of a pass over `slice` (lookup tables and holds first).
  ObservedState vm_step(const kovra::node::NodeAssignment& slice) {
    auto in = inputs(slice);
    // A new Pass is built on each call, so whatever must last between passes, such as remembering
    // that a pending event was already sent, cannot live in the Pass itself.
    Pass pass(in);
    build_lookup_tables(pass);
    apply_disk_holds(pass);
    level_vms(pass);
    return pass.observed;
  }

  // Builds a slice from lists taken by value, so a caller's `spec` or volume stays intact after
  // its copy is moved in and can be used for a second slice. The slice's generation 4 differs from
  // the generation 2 expected in EnsureVolume, which shows that the request does not carry the
  // slice's number.
  kovra::node::NodeAssignment slice_of(std::vector<kovra::node::VmSpec> vms, std::vector<kovra::node::NodeVolume> volumes = {}) {
    kovra::node::NodeAssignment a;
    a.set_generation(4);
    for (auto& v : vms) *a.add_vms() = std::move(v);
    for (auto& v : volumes) *a.add_volumes() = std::move(v);
    return a;
  }
};

// Follows a VM from absent to running. The disk must be served before CreateVm because the address
// in its handle becomes the disk path in the VM's config, and the state is read again after the
// start.
TEST_F(VmLevelling, NewVmIsServedCreatedAndStartedWithTwoEvents) {
  // A queued answer is used up by one call, after which the standing answer set by `respond`
  // applies: the first GetVm finds nothing, the second finds the running VM.
  fake_.queue(kGetVm, status(grpc::StatusCode::NOT_FOUND, "VM vm-1 not found"));
  fake_.respond(kEnsureVolume, handle("v1"));
  fake_.respond(kCreateVm, vm_record("vm-1", kovra::VM_STATE_STOPPED));
  fake_.respond(kStartVm, vm_record("vm-1", kovra::VM_STATE_RUNNING, {"vhost-user:/run/kovra/v1.sock"}));
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_RUNNING, {"vhost-user:/run/kovra/v1.sock"}));

  auto observed = vm_step(slice_of({vm_spec("vm-1", true, {"v1"})}, {placed_volume("v1")}));
  EXPECT_EQ(take_calls(), (Calls{kGetVm, kEnsureVolume, kCreateVm, kStartVm, kGetVm}));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"info vm vm-1: created on this node", "info vm vm-1: started"}));
  ASSERT_EQ(observed.vms.size(), 1u);
  // The last two values are running and pending. A VM started in this pass is already reported as
  // running.
  EXPECT_EQ(observed.vms[0], (VmEntry{"vm-1", 0, true, false}));

  auto ensure = last_request<kovra::storage::EnsureVolumeRequest>(kEnsureVolume);
  EXPECT_EQ(ensure.volume_id(), "v1");
  EXPECT_EQ(ensure.generation(), 2u);
  ASSERT_EQ(ensure.chunks_size(), 1);
  EXPECT_EQ(ensure.chunks(0).replicas_size(), 2);
  EXPECT_EQ(ensure.chunks(0).epoch(), 7u);
  // The volume names neither a restore point nor a template, so the request has no source to copy
  // from.
  EXPECT_FALSE(ensure.has_clone_source());
  auto create = last_request<kovra::CreateVmRequest>(kCreateVm);
  EXPECT_EQ(create.id(), "vm-1");
  EXPECT_EQ(create.name(), "vm-1");
  ASSERT_EQ(create.config().disks_size(), 1);
  EXPECT_EQ(create.config().disks(0).path(), "vhost-user:/run/kovra/v1.sock");
  EXPECT_EQ(create.config().boot_mode(), kovra::BOOT_MODE_DISK);
  // Compares just the beginning of the user data, so whatever follows the hostname line is left
  // open here.
  EXPECT_TRUE(create.config().user_data().starts_with("#cloud-config\nhostname: vm-1\n"));
}

// Checks that a disk which is served but not ready holds back creation, and that the pending event
// is sent once per deferral, not once per pass.
TEST_F(VmLevelling, DiskNotReadyMeansPendingAndNoCreateOverPasses) {
  // `script` sets a lasting answer, so the VM stays absent in all three passes; a queued answer
  // would cover the first one alone.
  fake_.script(kGetVm, status(grpc::StatusCode::NOT_FOUND, "VM vm-1 not found"));
  fake_.respond(kEnsureVolume, handle("v1", /*ready=*/false));
  auto slice = slice_of({vm_spec("vm-1", true, {"v1"})}, {placed_volume("v1")});
  for (int pass = 0; pass < 3; ++pass) {
    auto observed = vm_step(slice);
    ASSERT_EQ(observed.vms.size(), 1u);
    EXPECT_EQ(observed.vms[0], (VmEntry{"vm-1", 0, false, true}));
  }
  EXPECT_EQ(fake_.count(kCreateVm), 0u);
  // The disk is requested again in each pass; that is how a later pass learns that it has become
  // ready.
  EXPECT_EQ(fake_.count(kEnsureVolume), 3u);
  // The pending event once for three passes.
  EXPECT_EQ(take_events(), (std::vector<std::string>{
                               "info vm vm-1: waiting on dependencies (a block device or vNIC isn't ready); start deferred"}));

  // Ready now: created and started; a later deferral is reported again.
  fake_.respond(kEnsureVolume, handle("v1"));
  fake_.respond(kCreateVm, vm_record("vm-1", kovra::VM_STATE_STOPPED));
  fake_.respond(kStartVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));
  fake_.queue(kGetVm, status(grpc::StatusCode::NOT_FOUND, "VM vm-1 not found"));
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));
  EXPECT_TRUE(vm_step(slice).vms[0].running);
  // Drops the created and started events, so that the count below covers the new deferral alone.
  // One event there shows that a successful start re-arms the pending event.
  take_events();
  fake_.script(kGetVm, status(grpc::StatusCode::NOT_FOUND, "VM vm-1 not found"));
  fake_.respond(kEnsureVolume, handle("v1", false));
  vm_step(slice);
  EXPECT_EQ(take_events().size(), 1u);
}

// Calls `ensure_vm` directly with a hand-filled table of attached vNICs, to find what counts as
// attached: an entry with a non-empty socket for each vNIC the spec names. A missing MAC holds
// nothing back.
TEST_F(VmLevelling, VmWithVnicsStaysPendingUntilEveryVnicHasASocket) {
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));
  auto spec = vm_spec("vm-1", true);
  spec.add_vnics("nic-a");
  spec.add_vnics("nic-b");
  auto slice = slice_of({spec});
  auto in = inputs(slice);
  struct Case {
    std::map<std::string, NicAttachment> attached;
    bool created;
  };
  // In order: no vNIC attached; one of two attached; both listed, but nic-b with an empty socket;
  // both with sockets, nic-b without a MAC. The third case shows that an entry in the table is not
  // enough, the fourth that the MAC is optional.
  const Case cases[] = {
      {{}, false},
      {{{"nic-a", {"/run/a.sock", "02:00:00:00:00:0a"}}}, false},
      {{{"nic-a", {"/run/a.sock", ""}}, {"nic-b", {"", ""}}}, false},
      {{{"nic-a", {"/run/a.sock", "02:00:00:00:00:0a"}}, {"nic-b", {"/run/b.sock", ""}}}, true},
  };
  for (const auto& c : cases) {
    // Makes the VM absent for this case's first lookup; the standing running record would
    // otherwise answer it and no creation would be tried.
    fake_.queue(kGetVm, status(grpc::StatusCode::NOT_FOUND, "VM vm-1 not found"));
    fake_.respond(kCreateVm, vm_record("vm-1", kovra::VM_STATE_STOPPED));
    fake_.respond(kStartVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));
    // The fake's count adds up over the cases, so each case compares against the count taken
    // before it.
    size_t before = fake_.count(kCreateVm);
    Pass pass(in);
    // The table is filled by hand in place of `build_lookup_tables`; the spec has no disks, so no
    // volume lookup is needed.
    pass.tables.attached_nics = c.attached;
    auto out = ensure_vm(pass, spec);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(fake_.count(kCreateVm) - before, c.created ? 1u : 0u);
    EXPECT_EQ(out->kind, c.created ? VmOutcome::Kind::Observed : VmOutcome::Kind::Pending);
  }
  // The last case is the one that creates, so this is its request. The NICs keep the spec's order,
  // and an empty MAC is left unset, not sent as an empty string.
  auto create = last_request<kovra::CreateVmRequest>(kCreateVm);
  ASSERT_EQ(create.config().nics_size(), 2);
  EXPECT_EQ(create.config().nics(0).vhost_socket(), "/run/a.sock");
  EXPECT_EQ(create.config().nics(0).mac(), "02:00:00:00:00:0a");
  EXPECT_FALSE(create.config().nics(1).has_mac());
}

// A volume with a restore checkpoint id is held by `apply_disk_holds`. The hold blocks serving,
// creating and starting, but a wanted stop still goes through.
TEST_F(VmLevelling, RollbackHoldStopsARunningVmThatShouldStopAndServesNothing) {
  auto volume = placed_volume("v1");
  volume.set_restore_checkpoint_id("c1");
  struct Case {
    kovra::VmState state;
    bool wanted;
    bool found;
    Calls calls;
    VmOutcome::Kind kind;
    std::vector<std::string> events;
  };
  // A running VM that should stop is stopped. One that should run is left alone and reported as
  // DisksRefused, since it already uses its disks. A stopped or absent VM is neither started nor
  // created.
  const Case cases[] = {
      {kovra::VM_STATE_RUNNING, false, true, {kGetVm, kStopVm}, VmOutcome::Kind::RollbackHeld, {"info vm vm-1: stopped"}},
      {kovra::VM_STATE_RUNNING, true, true, {kGetVm}, VmOutcome::Kind::DisksRefused, {}},
      {kovra::VM_STATE_STOPPED, true, true, {kGetVm}, VmOutcome::Kind::RollbackHeld, {}},
      {kovra::VM_STATE_STOPPED, true, false, {kGetVm}, VmOutcome::Kind::RollbackHeld, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    if (c.found) {
      fake_.respond(kGetVm, vm_record("vm-1", c.state));
    } else {
      fake_.script(kGetVm, status(grpc::StatusCode::NOT_FOUND, "gone"));
    }
    // StopVm answers STOPPING, yet the "stopped" event is expected: it follows the successful
    // call, not the state in the answer.
    fake_.respond(kStopVm, vm_record("vm-1", kovra::VM_STATE_STOPPING));
    auto slice = slice_of({vm_spec("vm-1", c.wanted, {"v1"})}, {volume});
    auto in = inputs(slice);
    Pass pass(in);
    build_lookup_tables(pass);
    apply_disk_holds(pass);
    auto out = ensure_vm(pass, slice.vms(0));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, c.kind);
    EXPECT_EQ(out->disks, (std::vector<std::string>{"v1"}));
    // The outcome carries the VM record when the daemon had one and nothing for an absent VM, so a
    // caller must check before reading it.
    EXPECT_EQ(out->vm.has_value(), c.found);
    // The exact list also proves that no EnsureVolume was sent in any of the cases.
    EXPECT_EQ(take_calls(), c.calls);
    EXPECT_EQ(take_events(), c.events);
  }
  // The step reports a held VM off and not pending, with the held-disk event.
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_STOPPED));
  auto observed = vm_step(slice_of({vm_spec("vm-1", true, {"v1"})}, {volume}));
  // Unlike a disk that is not ready, a held disk does not make the VM pending. `ensure_vm` sent no
  // event for the same state above, so the held-disk event comes from the levelling step around
  // it.
  EXPECT_EQ(observed.vms[0], (VmEntry{"vm-1", 0, false, false}));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"info vm vm-1: disk(s) v1 are being rolled back to a checkpoint "
                                                     "and are not served; the VM stays off until the rollback request "
                                                     "is closed"}));
  // A failing StopVm ends the call with the error and emits no "stopped".
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));
  fake_.fail(kStopVm, grpc::StatusCode::INTERNAL, "no");
  vm_step(slice_of({vm_spec("vm-1", false, {"v1"})}, {volume}));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"error vm vm-1: reconcile failed: daemon RPC failed: Internal: no"}));
}

// A VM that its guest shut down stays off although the slice wants it running. The event is sent
// once, while the log line is written in each pass.
TEST_F(VmLevelling, GuestPowerOffIsHonouredWithOneWarningOverTwoPasses) {
  LogCapture log;
  // The stop reason is what matters here: the same stopped state caused by the guest must not lead
  // to a restart.
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_STOPPED, {}, kovra::VM_STOP_REASON_GUEST_SHUTDOWN));
  auto slice = slice_of({vm_spec("vm-1", true)});
  for (int pass = 0; pass < 2; ++pass) {
    auto observed = vm_step(slice);
    EXPECT_EQ(observed.vms[0], (VmEntry{"vm-1", 1, false, false}));
  }
  EXPECT_EQ(fake_.count(kStartVm), 0u);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"warn vm vm-1: guest powered itself off; awaiting cplane stop"}));
  EXPECT_EQ(log.count("guest powered itself off; not auto-restarting (awaiting cplane stop)"), 2u);

  // Desired stopped now: the stop reason is cleared, nothing started.
  fake_.respond(kClearStopReason, vm_record("vm-1", kovra::VM_STATE_STOPPED));
  // Empties the call list of the two earlier passes, so that the check below sees the last pass
  // alone.
  take_calls();
  vm_step(slice_of({vm_spec("vm-1", false)}));
  EXPECT_EQ(take_calls(), (Calls{kGetVm, kClearStopReason}));
}

// Compares the running VM's disks {a, b, raw.img} with the wanted {b, c}: c is attached, then a is
// detached, and b stays. The raw image is not in the spec either, yet no detach is sent for it.
TEST_F(VmLevelling, HotPlugAttachesTheNewDiskAndDetachesTheOldOne) {
  const std::string a = "vhost-user:/run/kovra/va.sock", b = "vhost-user:/run/kovra/vb.sock",
                    c = "vhost-user:/run/kovra/vc.sock";
  auto running = vm_record("vm-1", kovra::VM_STATE_RUNNING, {a, b, "/images/raw.img"});
  // The first read returns the old disk set; the read after the hot-plug falls through to the
  // standing answer with the new one.
  fake_.queue(kGetVm, answer(running));
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_RUNNING, {b, c, "/images/raw.img"}));
  // The two handles are handed out in call order, so this relies on the disks being served in the
  // order of the spec.
  fake_.queue(kEnsureVolume, answer(handle("vb")));
  fake_.queue(kEnsureVolume, answer(handle("vc")));
  auto spec = vm_spec("vm-1", true, {"vb", "vc"});
  // Marks the second disk, vc, read-only, to show that the flag reaches AttachDisk and not just a
  // VM's creation.
  spec.mutable_disks(1)->set_readonly(true);
  auto observed = vm_step(slice_of({spec}, {placed_volume("vb"), placed_volume("vc")}));
  EXPECT_EQ(take_calls(), (Calls{kGetVm, kEnsureVolume, kEnsureVolume, kAttachDisk, kDetachDisk, kGetVm}));
  auto attach = last_request<kovra::AttachDiskRequest>(kAttachDisk);
  EXPECT_EQ(attach.vm_id(), "vm-1");
  EXPECT_EQ(attach.disk().path(), c);
  EXPECT_TRUE(attach.disk().readonly());
  EXPECT_EQ(last_request<kovra::DetachDiskRequest>(kDetachDisk).path(), a);
  EXPECT_EQ(observed.vms[0], (VmEntry{"vm-1", 0, true, false}));
  EXPECT_TRUE(take_events().empty());

  // A refused hot-plug: logged, the VM reported as it was, no re-read.
  LogCapture log;
  fake_.respond(kGetVm, running);
  fake_.queue(kEnsureVolume, answer(handle("vb")));
  fake_.queue(kEnsureVolume, answer(handle("vc")));
  fake_.fail(kAttachDisk, grpc::StatusCode::INVALID_ARGUMENT, "rejected");
  vm_step(slice_of({spec}, {placed_volume("vb"), placed_volume("vc")}));
  // The attach fails first, so the detach of a is not tried and the VM keeps the disks it had.
  EXPECT_EQ(take_calls(), (Calls{kGetVm, kEnsureVolume, kEnsureVolume, kAttachDisk}));
  EXPECT_EQ(log.count("disk hot-plug reconcile failed; continuing"), 1u);
}

// Covers three disks that are refused before any request: one without chunks, one missing from the
// slice's volumes, and a local one that a pod also names. An absent VM waits as pending; a running
// one keeps going and gets an error event that names the disks.
TEST_F(VmLevelling, DisksThatCannotBeServedHoldAStartAndAreNamedForARunningVm) {
  LogCapture log;
  auto unplaced = placed_volume("v-unplaced");
  unplaced.clear_chunks();
  auto local = placed_volume("v-local");
  local.set_local(true);
  kovra::node::NodeAssignment slice = slice_of({vm_spec("vm-1", true, {"v-unplaced", "v-missing", "v-local"})},
                                               {unplaced, local});
  auto* pod = slice.add_pods();
  pod->set_id("pod-1");
  // This second claim is what makes v-local unusable; the conflict withholds the disk from the VM
  // as well as from the pod.
  pod->add_volumes()->set_volume_id("v-local");

  fake_.script(kGetVm, status(grpc::StatusCode::NOT_FOUND, "VM vm-1 not found"));
  for (int pass = 0; pass < 2; ++pass) {
    auto observed = vm_step(slice);
    EXPECT_EQ(observed.vms[0], (VmEntry{"vm-1", 0, false, true}));
  }
  EXPECT_EQ(fake_.count(kEnsureVolume), 0u);
  EXPECT_EQ(fake_.count(kCreateVm), 0u);
  EXPECT_EQ(log.count("disk has no placed chunk-set; refusing to serve it"), 2u);
  EXPECT_EQ(log.count("VM disk references a volume not in this slice's volumes"), 2u);
  EXPECT_EQ(log.count("a VM and a pod in this slice both name this LOCAL disk; it is served to NEITHER"), 2u);

  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));
  // Discards the events of the two pending passes, leaving just the error for the running VM to
  // compare.
  take_events();
  auto observed = vm_step(slice);
  EXPECT_EQ(observed.vms[0], (VmEntry{"vm-1", 0, true, false}));
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"error vm vm-1: disk(s) v-unplaced, v-missing, v-local cannot be materialized as "
                                      "declared and were NOT served; the VM keeps running on its current disks and its "
                                      "disk set is left untouched"}));
  // One refused disk stops hot-plug for the whole VM: detaching whatever is missing from an
  // incomplete list could pull a disk that is still wanted.
  EXPECT_EQ(fake_.count(kAttachDisk) + fake_.count(kDetachDisk), 0u);
}

// An error for one VM becomes an event and a log line, and the loop moves on to the next VM.
TEST_F(VmLevelling, AFailingVmIsSkippedWithAWarningAndItsSiblingsGoOn) {
  LogCapture log;
  fake_.fail(kEnsureVolume, grpc::StatusCode::UNAVAILABLE, "storage agent down");
  // This standing record answers the lookups of both VMs. So vm-1 also counts as existing and
  // stopped, and its wanted start leads to the failing EnsureVolume.
  fake_.respond(kGetVm, vm_record("vm-2", kovra::VM_STATE_STOPPED));
  auto observed = vm_step(slice_of({vm_spec("vm-1", true, {"v1"}), vm_spec("vm-2", false)}, {placed_volume("v1")}));
  ASSERT_EQ(observed.vms.size(), 1u);  // no entry for the failed VM
  EXPECT_EQ(observed.vms[0].vm_id, "vm-2");
  EXPECT_EQ(log.count("VM reconcile failed; continuing (siblings unaffected)"), 1u);
  EXPECT_EQ(take_events(), (std::vector<std::string>{
                               "error vm vm-1: reconcile failed: daemon RPC failed: Unavailable: storage agent down"}));
  // A desired-stopped VM that exists: no serving, no start.
  EXPECT_EQ(take_calls(), (Calls{kGetVm, kEnsureVolume, kGetVm}));
}

// A hung daemon ends its call at the pass's deadline; an EnsureVolume that copies a
// volume from the repository first has none.
TEST_F(VmLevelling, CallsHaveDeadlinesExceptAForegroundCopy) {
  // The limit of 200 ms lies below the scripted delay of 600 ms, so a call that has the deadline
  // must fail and one without it must succeed.
  limits_.call = std::chrono::milliseconds(200);
  MethodScript slow = answer(handle("v1"));
  slow.delay = std::chrono::milliseconds(600);
  fake_.script(kEnsureVolume, slow);

  auto copied = placed_volume("v1");
  auto* restore = copied.mutable_restore_from();
  restore->set_backup_id("b1");
  // Without a repository the restore point would be refused before any request, and the delay
  // would not be exercised.
  restore->mutable_repository()->set_bucket("bk");
  kovra::node::NodeAssignment slice = slice_of({}, {copied});
  auto in = inputs(slice);
  Pass pass(in);
  build_lookup_tables(pass);
  auto served = serve_disk(pass, copied);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_TRUE(served->has_value());

  // `restore` points into `copied`, which is passed to `serve_disk` directly, so the change takes
  // effect although the slice holds an older copy. With a background copy the call is bounded
  // again and fails after 200 ms.
  restore->set_background(true);
  auto bounded = serve_disk(pass, copied);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().status()->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  MethodScript hang;
  hang.hang = true;
  fake_.script(kGetVm, hang);
  auto out = ensure_vm(pass, vm_spec("vm-1", true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().status()->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

// `serve_disk` has three results: an error when the call fails, success without a handle when the
// disk is refused, and success with a handle, ready or not. Callers must test both levels.
TEST_F(VmLevelling, ServeDiskRequestsAndRefusals) {
  LogCapture log;
  kovra::node::NodeTemplate tmpl;
  tmpl.set_template_id("t1");
  tmpl.set_size_bytes(4096);
  tmpl.set_generation(3);
  kovra::node::NodeAssignment slice;
  *slice.add_templates() = tmpl;
  auto in = inputs(slice);
  Pass pass(in);
  build_lookup_tables(pass);
  fake_.respond(kEnsureVolume, handle("v1", false));

  // Both a restore point and a template: the restore point wins, with generation 0.
  auto both = placed_volume("v1");
  both.set_clone_of("t1");
  auto* restore = both.mutable_restore_from();
  restore->set_backup_id("b1");
  // Differs from the template's 4096 bytes, so the size in the request tells which source was
  // used.
  restore->set_logical_size(8192);
  restore->mutable_repository()->set_bucket("bk");
  restore->mutable_repository()->set_secret_key("s3cr3t");
  auto served = serve_disk(pass, both);
  ASSERT_TRUE(served && *served);
  EXPECT_FALSE((*served)->ready());  // returned as answered
  auto req = last_request<kovra::storage::EnsureVolumeRequest>(kEnsureVolume);
  // A restore point travels in the same clone source message as a template, with the backup id in
  // the `template_id` field.
  EXPECT_EQ(req.clone_source().template_id(), "b1");
  EXPECT_EQ(req.clone_source().generation(), 0u);
  EXPECT_EQ(req.clone_source().size_bytes(), 8192u);
  EXPECT_TRUE(req.clone_source().has_manifest_key());
  EXPECT_EQ(req.clone_source().repository().secret_key(), "s3cr3t");
  EXPECT_EQ(log.count("volume carries BOTH restore_from and clone_of; materializing from the restore point"), 1u);
  // The secret key must reach the request but not the log, not even in the warning about the two
  // sources.
  EXPECT_EQ(log.count("s3cr3t"), 0u);

  // A template: its generation and size, no manifest key.
  auto cloned = placed_volume("v2");
  cloned.set_clone_of("t1");
  cloned.set_clone_background(true);
  ASSERT_TRUE(serve_disk(pass, cloned));
  req = last_request<kovra::storage::EnsureVolumeRequest>(kEnsureVolume);
  EXPECT_EQ(req.clone_source().template_id(), "t1");
  EXPECT_EQ(req.clone_source().generation(), 3u);
  EXPECT_FALSE(req.clone_source().has_manifest_key());
  EXPECT_FALSE(req.clone_source().has_repository());
  EXPECT_TRUE(req.clone_source().background());

  // A template the slice lacks: served without a source.
  cloned.set_clone_of("t-missing");
  ASSERT_TRUE(serve_disk(pass, cloned));
  // A missing template is not a refusal: the request is still sent, just without a source, and a
  // log line records it.
  EXPECT_FALSE(last_request<kovra::storage::EnsureVolumeRequest>(kEnsureVolume).has_clone_source());
  EXPECT_EQ(log.count("clone parent template not in slice.templates; serving without a clone source"), 1u);

  // Refused without a request: a restore point without repository, and no placements.
  const size_t before = fake_.count(kEnsureVolume);
  auto no_repo = placed_volume("v3");
  no_repo.mutable_restore_from()->set_backup_id("b2");
  auto refused = serve_disk(pass, no_repo);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // Copied from the volume with both sources, so the refusal's log line can be checked for naming
  // both of them.
  auto unplaced = both;
  unplaced.clear_chunks();
  refused = serve_disk(pass, unplaced);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(fake_.count(kEnsureVolume), before);
  EXPECT_EQ(log.count("restore source carries no repository reference; refusing to serve this disk"), 1u);
  auto unplaced_lines = log.lines("disk has no placed chunk-set");
  ASSERT_EQ(unplaced_lines.size(), 1u);
  EXPECT_NE(unplaced_lines[0].find("\"restore_from\":true"), std::string::npos) << unplaced_lines[0];
  EXPECT_NE(unplaced_lines[0].find("\"clone_of\":true"), std::string::npos) << unplaced_lines[0];
}

}  // namespace
}  // namespace kovra::node_agent::test
