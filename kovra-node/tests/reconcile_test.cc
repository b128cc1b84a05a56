// The reconciler's building blocks: the event sink, the rollback memory, VM
// configuration and user data, disk owners and clone sources, the publication rule and
// the skeleton of the pass.
#include <stdlib.h>

#include "kovra/node_agent/reconcile/disks.h"
#include "kovra/node_agent/reconcile/loop.h"
#include "kovra/node_agent/reconcile/vm.h"
#include "kovra/testing/scoped_env.h"
#include "reconcile_fixture.h"

namespace kovra::node_agent::test {
namespace {

using kovra::testing::ScopedEnv;

// Draining empties the history, so each call returns only what was sent since the last drain, in
// the order sent.
std::vector<std::string> messages(EventHistory& h) {
  std::vector<std::string> out;
  for (const auto& e : h.drain()) out.push_back(e.message());
  return out;
}

// Only the latest message per key is remembered, not every message ever sent. In A, B, A the
// second A differs from the remembered B and goes out again, giving 3. In A, A, B, B, A the two
// immediate repeats are dropped, which also leaves 3.
TEST(EventSink, DedupeKeepsOneEventPerRepeatedMessage) {
  struct Case {
    std::vector<std::string> offered;
    size_t sent;
  };
  const Case cases[] = {{{"A", "A"}, 1}, {{"A", "B", "A"}, 3}, {{"A", "A", "B", "B", "A"}, 3}};
  for (const auto& c : cases) {
    // Each case needs its own sink and history. With a shared sink the second case would open with
    // the A that the first one ended on, and that A would be suppressed.
    auto history = std::make_shared<EventHistory>();
    EventSink sink(std::nullopt, history);
    for (const auto& m : c.offered) sink.resource_deduped("vm", "info", "vm-1", "pending", m);
    EXPECT_EQ(history->size(), c.sent);
  }
}

// The dedupe memory is kept per id and reason, and vm_ok clears part of it for one VM. The loops
// send 2 reasons times 2 ids, and the guest-shutdown event makes the fifth.
TEST(EventSink, ReasonsKeysAndVmOk) {
  auto history = std::make_shared<EventHistory>();
  EventSink sink(std::nullopt, history);
  // The same message under two reasons, and for two ids: four events.
  for (auto reason : {"pending", "error"}) {
    for (auto id : {"vm-1", "vm-2"}) sink.resource_deduped("vm", "info", id, reason, "M");
  }
  sink.resource_deduped("vm", "warn", "vm-1", "guest-shutdown", "G");
  EXPECT_EQ(history->size(), 5u);
  // This discards the five events but not the dedupe memory, which is why the vm-2 message below
  // is still suppressed.
  history->drain();

  // After vm_ok the pending and error messages of vm-1 may be sent again, while its guest-shutdown
  // entry survives. That gives exactly two M and no G in the expected list.
  sink.vm_ok("vm-1");
  // The reason is a C string, so one side is wrapped in std::string to compare text rather than
  // pointers. guest-shutdown must repeat G, since a different message would be sent as a change. G
  // first went out as warn and is offered here as info, yet stays suppressed: the level does not
  // count as a difference.
  for (auto reason : {"pending", "error", "guest-shutdown"}) sink.resource_deduped("vm", "info", "vm-1", reason, reason == std::string("guest-shutdown") ? "G" : "M");
  sink.resource_deduped("vm", "info", "vm-2", "pending", "M");  // vm-2 was not cleared
  EXPECT_EQ(messages(*history), (std::vector<std::string>{"M", "M"}));

  // resource and vm always send, and leave the dedupe map alone.
  sink.resource("pod", "info", "p", "R");
  sink.resource("pod", "info", "p", "R");
  sink.vm("info", "vm-1", "started");
  sink.resource_deduped("vm", "info", "vm-1", "pending", "M");  // still suppressed
  auto events = history->drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind(), "vm");
  EXPECT_EQ(events[2].resource_id(), "vm-1");
  EXPECT_EQ(events[2].level(), "info");
  EXPECT_EQ(events[2].message(), "started");
  EXPECT_TRUE(events[2].source().empty());
  EXPECT_EQ(events[2].ts_ns(), 0u);
}

// The history is bounded and the receiver's view is not cut to the same size. Of 300 events
// numbered 0 to 299 the history drops the oldest 300 - 256 = 44, so the first one kept is "44".
TEST(EventSink, BroadcastsThenKeepsTheNewest256) {
  auto [tx, rx0] = sync::broadcast::channel<LogEvent>(kEventCapacity);
  // Subscribing before the first send is what lets this receiver count all 300 events as pending.
  auto rx = tx.subscribe();
  auto history = std::make_shared<EventHistory>();
  EventSink sink(tx, history);
  for (int i = 0; i < 300; ++i) sink.vm("info", "vm-1", std::to_string(i));
  auto kept = history->drain();
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.front().message(), "44");
  EXPECT_EQ(kept.back().message(), "299");
  EXPECT_EQ(rx.pending(), 300u);

  // A default sink has nowhere to deliver to, and each of these calls must simply return. There is
  // nothing to assert beyond getting through them.
  EventSink silent;  // no sender, no history
  silent.vm("info", "x", "dropped");
  silent.resource_deduped("vm", "info", "x", "pending", "dropped");
  silent.vm_ok("x");
}

// The whole value has to parse as a positive number of seconds; anything else falls back to 300. A
// leading plus sign is accepted, but a leading space or a unit suffix is not, and zero counts as
// unusable. The last value is 2^64, one more than an unsigned 64-bit integer holds, so overflow
// falls back too instead of wrapping.
TEST(RollbackMemory, DeadlineFromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t secs;
  };
  const Case cases[] = {{nullptr, 300}, {"", 300},   {"0", 300},  {"-5", 300},  {" 60", 300},
                        {"60s", 300},   {"60", 60},  {"+60", 60}, {"18446744073709551616", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable has to be in place before the RollbackMemory below is constructed, and the
    // scope ends with the iteration so that no value reaches the next case.
    ScopedEnv env("KOVRA_ROLLBACK_DEADLINE_SECS", c.value);
    EXPECT_EQ(RollbackMemory().deadline().count(), c.secs);
  }
}

// A volume has at most one remembered outcome, and it answers only for the checkpoint it was
// recorded with. Asking about another checkpoint returns null, just as for a volume never
// recorded.
TEST(RollbackMemory, OutcomesByCheckpointAndPruning) {
  RollbackMemory m;
  EXPECT_EQ(m.outcome("v1", "a"), nullptr);
  m.record("v1", {"a", "", true});
  EXPECT_EQ(m.outcome("v1", "b"), nullptr);
  ASSERT_NE(m.outcome("v1", "a"), nullptr);
  EXPECT_TRUE(m.outcome("v1", "a")->ok);
  // Recording checkpoint b for v1 replaces the outcome of a, so a is unknown again afterwards. A
  // failure is remembered in the same way as a success, with its message.
  m.record("v1", {"b", "failed", false});
  EXPECT_EQ(m.outcome("v1", "a"), nullptr);
  EXPECT_EQ(m.outcome("v1", "b")->message, "failed");
  m.record("v2", {"c", "", true});
  m.record("v3", {"d", "", true});

  // Pruning compares each remembered outcome with what the slice now requests: it survives only if
  // the volume still asks for the same restore checkpoint. Of the three entries only v1 with b
  // qualifies.
  kovra::node::NodeAssignment slice;
  auto* v1 = slice.add_volumes();
  v1->set_volume_id("v1");
  v1->set_restore_checkpoint_id("b");  // the same request: kept
  auto* v2 = slice.add_volumes();
  v2->set_volume_id("v2");
  v2->set_restore_checkpoint_id("other");  // replaced: forgotten
  slice.add_volumes()->set_volume_id("v3");  // withdrawn: forgotten
  m.prune(slice);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_NE(m.outcome("v1", "b"), nullptr);
}

TEST(VmConfig, DisksNicsAndScalars) {
  auto spec = vm_spec("vm-1", true, {"v1", "v2"});
  spec.mutable_disks(1)->set_readonly(true);
  spec.add_vnics("nic-a");
  // A NIC without an attachment is left out and the others close up, so nic-b ends up at index 1
  // although it is third in the spec. A disk that is not served is treated differently and fails
  // the whole build.
  spec.add_vnics("nic-unknown");
  spec.add_vnics("nic-b");
  std::map<std::string, std::string> served{{"v1", "vhost-user:/s/1.sock"}, {"v2", "vhost-user:/s/2.sock"}};
  // The two attachment fields differ when empty: an empty MAC is left unset in the config, whereas
  // an empty socket path is still set, as the has_mac and has_vhost_socket checks below show.
  std::map<std::string, NicAttachment> nics{{"nic-a", {"/n/a.sock", ""}}, {"nic-b", {"", "02:00:00:00:00:0b"}}};
  auto config = build_vm_config(spec, served, nics);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->vcpus(), 2u);
  EXPECT_EQ(config->memory_mb(), 256u);
  EXPECT_FALSE(config->has_kernel() || config->has_initramfs() || config->has_cmdline());
  EXPECT_EQ(config->boot_mode(), kovra::BOOT_MODE_DISK);
  EXPECT_FALSE(config->nested_virt());
  ASSERT_EQ(config->disks_size(), 2);
  EXPECT_EQ(config->disks(1).path(), "vhost-user:/s/2.sock");
  EXPECT_TRUE(config->disks(1).readonly());
  EXPECT_FALSE(config->disks(1).direct());
  ASSERT_EQ(config->nics_size(), 2);
  EXPECT_FALSE(config->nics(0).has_mac());
  EXPECT_EQ(config->nics(0).vhost_socket(), "/n/a.sock");
  EXPECT_TRUE(config->nics(1).has_vhost_socket());
  EXPECT_EQ(config->nics(1).mac(), "02:00:00:00:00:0b");
  EXPECT_FALSE(config->nics(0).has_tap());

  EXPECT_EQ(build_vm_config(spec, served, {})->nics_size(), 0);
  // Slot 1 now names a volume that is not in the served map, so the build returns an error instead
  // of a VM with a disk missing. The quote inside the id shows that the message escapes it, and
  // the slot number counts from zero.
  served.erase("v2");
  spec.mutable_disks(1)->set_volume_id("v\"2");
  auto missing = build_vm_config(spec, served, nics);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), NodeErrorKind::Other);
  EXPECT_EQ(missing.error().message(), "VM vm-1 disk \"v\\\"2\" (slot 1) is not provisioned in this slice");
}

TEST(VmConfig, UserDataGivenOrGenerated) {
  // Clearing the variable keeps a password set in the surrounding environment out of the generated
  // document, which is compared in full.
  ScopedEnv pw("KOVRA_GUEST_PASSWORD", nullptr);
  auto spec = vm_spec("vm-1", true);
  spec.set_name("web-1");
  const std::string generated =
      "#cloud-config\nhostname: web-1\npassword: qelto\nchpasswd:\n  expire: false\nssh_pwauth: true\n";
  struct Case {
    std::optional<std::string> user_data;
    std::string expected;
  };
  // User data made up only of whitespace counts as absent, including the non-ASCII spaces U+00A0
  // and U+3000. Anything else is passed on exactly as given: the surrounding blanks are used for
  // the emptiness test but not trimmed from the result.
  const Case cases[] = {
      {std::nullopt, generated},
      {"", generated},
      {" \n\t\u00a0\u3000", generated},
      {"  #cloud-config\nruncmd: []\n ", "  #cloud-config\nruncmd: []\n "},
  };
  for (const auto& c : cases) {
    if (c.user_data) {
      spec.set_user_data(*c.user_data);
    } else {
      // The spec is shared by the cases, so the absent case has to clear the field explicitly.
      spec.clear_user_data();
    }
    EXPECT_EQ(build_vm_config(spec, {}, {})->user_data(), c.expected);
  }
}

// The host name comes from the VM name if that is valid as a whole, otherwise from the id, and in
// the last resort is "vm". A bad name is rejected rather than repaired, while the id is adapted:
// 3F2A_b.c is lowercased and its underscore and dot become hyphens. The id "__" yields nothing
// usable. The 64-character name fails because a label may have at most 63.
TEST(VmConfig, HostNameAndPasswordCannotInjectKeys) {
  struct Case {
    const char* id;
    std::string name;
    const char* hostname;
  };
  const Case cases[] = {
      {"vm-1", "web-1.example", "web-1.example"},
      {"vm-1", "", "vm-1"},
      {"vm-1", "evil\nruncmd: [reboot]", "vm-1"},
      {"3F2A_b.c", "-bad", "3f2a-b-c"},
      {"__", "a..b", "vm"},
      {"vm-1", std::string(64, 'a').c_str(), "vm-1"},
  };
  for (const auto& c : cases) {
    auto spec = vm_spec(c.id, true);
    spec.set_name(c.name);
    auto doc = generated_user_data(spec, "qelto");
    // Cutting at the password line leaves the header and everything emitted for the host name. An
    // extra key smuggled in through the name would show up here and break the equality.
    EXPECT_EQ(doc.substr(0, doc.find("\npassword")), std::string("#cloud-config\nhostname: ") + c.hostname) << c.name;
  }
  // The 63-character limit applies to each label between dots, not to the whole name, so two full
  // labels are accepted.
  EXPECT_TRUE(valid_hostname(std::string(63, 'a') + "." + std::string(63, 'b')));
  EXPECT_FALSE(valid_hostname("a_b"));

  // The password setting: the default, plain words, and anything else quoted.
  const std::pair<const char*, const char*> passwords[] = {
      {nullptr, "password: qelto\n"}, {"", "password: qelto\n"}, {"Secret", "password: Secret\n"},
      {"yes", "password: \"yes\"\n"},  {"12345", "password: \"12345\"\n"},
      {"p4ss\nssh_pwauth: false", "password: \"p4ss\\nssh_pwauth: false\"\n"},
  };
  // Unquoted, YAML would read 12345 as a number and many parsers would read yes as a boolean, so
  // both are quoted although they look plain. In the last case the line break becomes an escape
  // inside the quotes and cannot start a second ssh_pwauth key.
  for (const auto& [value, line] : passwords) {
    ScopedEnv pw("KOVRA_GUEST_PASSWORD", value);
    auto doc = generated_user_data(vm_spec("vm-1", true), guest_password());
    // The leading line break and the trailing chpasswd key pin the password to exactly one line of
    // its own, directly before the next key.
    EXPECT_NE(doc.find(std::string("\n") + line + "chpasswd:\n"), std::string::npos) << doc;
  }
}

// When several VMs list a volume, the first in the slice owns it: vm-1 for shared-vm. A volume
// claimed by both a VM and a pod is contested, though the result still names the VM. Empty-dir
// volumes of a pod make no claim.
TEST(DiskOwners, FirstVmFirstPodAndContests) {
  kovra::node::NodeAssignment slice;
  *slice.add_vms() = vm_spec("vm-1", true, {"shared-vm"});
  *slice.add_vms() = vm_spec("vm-2", true, {"shared-vm", "both"});
  auto* pod = slice.add_pods();
  pod->set_id("pod-1");
  auto* scratch = pod->add_volumes();
  scratch->set_volume_id("scratch");
  scratch->set_empty_dir(true);
  pod->add_volumes()->set_volume_id("both");
  pod->add_volumes()->set_volume_id("pod-only");
  *slice.add_vms() = vm_spec("vm-3", true, {"scratch"});

  EXPECT_EQ(owner_of(slice, "shared-vm").kind, DiskOwner::Kind::OwnedByVm);
  EXPECT_EQ(owner_of(slice, "shared-vm").vm->id(), "vm-1");
  EXPECT_EQ(owner_of(slice, "both").kind, DiskOwner::Kind::Contested);
  EXPECT_EQ(owner_of(slice, "both").vm->id(), "vm-2");
  EXPECT_EQ(owner_of(slice, "pod-only").kind, DiskOwner::Kind::OwnedByPod);
  EXPECT_EQ(owner_of(slice, "scratch").kind, DiskOwner::Kind::OwnedByVm);  // the pod's is an empty dir
  EXPECT_EQ(owner_of(slice, "nobody").kind, DiskOwner::Kind::Unowned);

  auto history = std::make_shared<EventHistory>();
  EventSink sink(std::nullopt, history);
  // Contested and unowned disks produce no event. For an owned disk an empty reason sends every
  // time, while a given reason goes through the dedupe. So the pod message arrives twice and the
  // repeated VM warning once, three events in all.
  narrate_owner(sink, owner_of(slice, "both"), "info", "rollback", "contested: nothing");
  narrate_owner(sink, owner_of(slice, "nobody"), "info", "", "unowned: nothing");
  narrate_owner(sink, owner_of(slice, "pod-only"), "info", "", "disk rolled back to checkpoint c1");
  narrate_owner(sink, owner_of(slice, "pod-only"), "info", "", "disk rolled back to checkpoint c1");
  narrate_owner(sink, owner_of(slice, "shared-vm"), "warn", "rollback", "not performed");
  narrate_owner(sink, owner_of(slice, "shared-vm"), "warn", "rollback", "not performed");
  auto events = history->drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind(), "pod");
  EXPECT_EQ(events[0].resource_id(), "pod-1");
  EXPECT_EQ(events[2].kind(), "vm");
  EXPECT_EQ(events[2].resource_id(), "vm-1");
  EXPECT_EQ(events[2].level(), "warn");
}

// A restore takes precedence over a template, and a template that cannot be found means no source
// rather than a refusal. The one volume is changed step by step, so each check builds on the
// fields set before it.
TEST(CloneSource, RestoreTemplateOrNothing) {
  kovra::node::NodeTemplate with_repo, without_repo;
  with_repo.set_template_id("t-repo");
  with_repo.set_generation(5);
  with_repo.set_size_bytes(100);
  with_repo.mutable_repository()->set_bucket("b");
  without_repo.set_template_id("t-local");
  // The map holds pointers to the two local templates, which therefore have to outlive every
  // lookup.
  TemplatesById templates{{"t-repo", &with_repo}, {"t-local", &without_repo}};

  kovra::node::NodeVolume v;
  v.set_volume_id("v");
  EXPECT_EQ(clone_source_for(v, templates).kind, CloneChoice::Kind::NoSource);
  v.set_clone_of("t-local");
  auto local = clone_source_for(v, templates);
  ASSERT_EQ(local.kind, CloneChoice::Kind::Source);
  EXPECT_FALSE(local.source.has_repository());
  v.set_clone_of("t-repo");
  auto repo = clone_source_for(v, templates);
  EXPECT_EQ(repo.source.repository().bucket(), "b");
  EXPECT_EQ(repo.source.generation(), 5u);
  EXPECT_EQ(clone_source_for(v, {}).kind, CloneChoice::Kind::NoSource);
  // Setting even an empty key creates the restore request. clone_of still names a template that
  // could be used, but the choice is Refuse: an incomplete restore does not fall back to the
  // template.
  v.mutable_restore_from()->set_manifest_key("");
  EXPECT_EQ(clone_source_for(v, templates).kind, CloneChoice::Kind::Refuse);  // a restore without repository
  // Calling the mutable accessor is enough to make the repository present, even with no field
  // filled in. Presence is what decides here, not content.
  v.mutable_restore_from()->mutable_repository();
  auto restore = clone_source_for(v, templates);
  ASSERT_EQ(restore.kind, CloneChoice::Kind::Source);
  EXPECT_TRUE(restore.source.has_manifest_key());  // present though empty
  EXPECT_EQ(restore.source.manifest_key(), "");
}

// The first state is always published, since there is nothing to compare it with. After that a
// difference in generation, in a list or in an optional facet is enough.
TEST(Publication, PublishOnlyWhatChangedOrIsUnsettled) {
  ObservedState a;
  a.generation = 3;
  EXPECT_TRUE(should_publish(std::nullopt, a));
  EXPECT_FALSE(should_publish(a, a));
  ObservedState newer = a;
  newer.generation = 4;
  EXPECT_TRUE(should_publish(a, newer));
  ObservedState with_vm = a;
  with_vm.vms.push_back({"vm-1", 0, true, false});
  EXPECT_TRUE(should_publish(a, with_vm));
  ObservedState with_facet = a;
  with_facet.storage.emplace().set_data_addr("x");
  EXPECT_TRUE(should_publish(a, with_facet));

  // A volume that is not settled publishes every time, even unchanged.
  VolumeEntry settled{"v", "p", std::nullopt, 3, 3, 0, true};
  struct Case {
    VolumeEntry volume;
    bool publish;
  };
  // Copies the settled volume and alters one field, so each case shows the effect of that field
  // alone.
  auto with = [&](auto change) {
    VolumeEntry v = settled;
    change(v);
    return v;
  };
  // Having more replicas reachable than the settled count is fine; one fewer, a pending repair or
  // a lost write quorum is not.
  const Case cases[] = {
      {settled, false},
      {with([](VolumeEntry& v) { v.reachable_replicas = 4; }), false},
      {with([](VolumeEntry& v) { v.reachable_replicas = 2; }), true},
      {with([](VolumeEntry& v) { v.needs_repair = 1; }), true},
      {with([](VolumeEntry& v) { v.has_write_quorum = false; }), true},
  };
  for (const auto& c : cases) {
    ObservedState s = a;
    s.volumes.push_back(c.volume);
    // The state is compared with itself, so a true result can only come from the unsettled volume
    // and not from a difference.
    EXPECT_EQ(should_publish(s, s), c.publish);
  }
}

// Units with a zero count are skipped: 3,601,500 ms is one hour, no minutes, one second and 500
// ms, hence "1h 1s 500ms". Only a zero duration as a whole prints a zero, as "0s".
TEST(Publication, CompactDurations) {
  using std::chrono::milliseconds;
  EXPECT_EQ(compact_duration(milliseconds(1000)), "1s");
  EXPECT_EQ(compact_duration(milliseconds(30000)), "30s");
  EXPECT_EQ(compact_duration(milliseconds(64000)), "1m 4s");
  EXPECT_EQ(compact_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(compact_duration(milliseconds(3'600'000 + 1500)), "1h 1s 500ms");
  EXPECT_EQ(compact_duration(milliseconds(0)), "0s");
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class PassSkeleton : public ReconcileTest {};

TEST_F(PassSkeleton, EmptySliceProbesTheStorageNodeAndCopiesItsCounters) {
  kovra::storage::StorNodeInfo info;
  info.set_data_addr("10.0.0.9:50056");
  info.set_repair_addr("10.0.0.9:50057");
  info.set_capacity_mib(1000);
  info.set_free_mib(400);
  fake_.respond(kInfo, info);
  kovra::node::NodeAssignment slice;
  slice.set_generation(12);
  slice.set_leader_term(3);
  auto observed = reconcile_with_events(inputs(slice));
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->generation, 12u);
  EXPECT_EQ(observed->leader_term, 3u);
  ASSERT_TRUE(observed->storage);
  EXPECT_EQ(observed->storage->data_addr(), "10.0.0.9:50056");
  EXPECT_EQ(observed->storage->free_mib(), 400u);
  // The one fake plays the network daemon too: every push of the network steps, empty.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{kInfo, kOwnChunks, "/kovra.net.NetService/SetNicSecurityGroups",
                                                    "/kovra.net.NetService/SetExternalRoutes",
                                                    "/kovra.net.NetService/SetFloatingIps",
                                                    "/kovra.net.NetService/SetLbBackendMembers",
                                                    "/kovra.net.NetService/SetLbFrontends",
                                                    "/kovra.net.NetService/SetEndpointBackends",
                                                    "/kovra.net.NetService/GetLbDatapathStatus",
                                                    "/kovra.net.NetService/SetNatGateways", kListVms, kListPods,
                                                    "/kovra.net.NetService/ListNics", kReportVolumes}));
  // The start-up probe had not learnt the data address: this pass's answer gives it, and
  // a later answer never changes it.
  EXPECT_EQ(daemons_->stor_data_addr, "10.0.0.9:50056");
  info.set_data_addr("10.0.0.77:50056");
  fake_.respond(kInfo, info);
  ASSERT_TRUE(reconcile_with_events(inputs(slice)));
  EXPECT_EQ(daemons_->stor_data_addr, "10.0.0.9:50056");

  // A storage node that does not answer: no facet, the rest of the pass runs.
  fake_.fail(kInfo, grpc::StatusCode::UNAVAILABLE, "down");
  *slice.add_vms() = vm_spec("vm-1", false);
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_STOPPED));
  observed = reconcile_with_events(inputs(slice));
  ASSERT_TRUE(observed);
  EXPECT_FALSE(observed->storage);
  EXPECT_EQ(observed->vms.size(), 1u);
}

TEST_F(PassSkeleton, MidPassPublicationsReplaceTheirListsAndSignalOnlyOnChange) {
  kovra::node::NodeAssignment slice;
  auto [progress_tx, progress] = sync::watch::channel<uint64_t>(0);
  PublishHandle handle{std::make_shared<ObservedSlot>(), progress_tx};
  // This entry is planted directly in the slot and is absent from the pass, so it would vanish if
  // a mid-pass publication replaced the whole state.
  handle.slot->state.vms.push_back({"kept", 0, true, false});
  auto in = inputs(slice, handle);
  Pass pass(in);
  // Reports whether a signal came since the previous call and marks it as seen. Each call
  // therefore consumes what it reports, and a second call right after a true one returns false.
  auto signalled = [&] {
    const bool moved = progress.has_changed();
    progress.mark_seen();
    return moved;
  };

  publish_nics(pass);  // equal (both empty): neither replaced nor signalled
  EXPECT_FALSE(signalled());
  pass.observed.nics.push_back({"nic-1", "/s", 7});
  publish_nics(pass);
  EXPECT_TRUE(signalled());
  EXPECT_EQ(handle.slot->state.nics, pass.observed.nics);

  // Only the NAT gateway list differs: all three lists replaced, one signal.
  handle.slot->state.routes.push_back({"0.0.0.0/0", 9});
  pass.observed.nat_gateways.push_back({"net-1", {"1.2.3.4"}, 5});
  // Copying the slot's route into the pass makes the two route lists equal, which leaves the NAT
  // gateway as the only reason to publish.
  pass.observed.routes = handle.slot->state.routes;
  publish_edge(pass);
  EXPECT_TRUE(signalled());
  EXPECT_FALSE(signalled());
  EXPECT_EQ(handle.slot->state.nat_gateways, pass.observed.nat_gateways);
  EXPECT_EQ(handle.slot->state.routes, pass.observed.routes);
  publish_edge(pass);
  EXPECT_FALSE(signalled());
  EXPECT_EQ(handle.slot->state.vms.size(), 1u);  // other parts of the slot untouched

  // Without a publication handle nothing happens.
  auto bare = inputs(slice);
  Pass unpublished(bare);
  unpublished.observed.nics.push_back({"x", "", 0});
  publish_nics(unpublished);
}

}  // namespace
}  // namespace kovra::node_agent::test
