// The storage steps of the pass: the own-chunks keep-set, in-place rollbacks, serving
// health, checkpoints and backups, against the fake daemon's call log (one fake plays
// the VM manager, the storage agent and the storage node).
#include <stdlib.h>

#include <tuple>

#include "kovra/base/chunk_id.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/reconcile/chunks.h"
#include "kovra/node_agent/reconcile/storage.h"
#include "reconcile_fixture.h"

namespace kovra::node_agent::test {
namespace {

using Calls = std::vector<std::string>;
using Strings = std::vector<std::string>;

// The volume and chunk ids the storage side's own tests check against an independent
// implementation.
constexpr std::string_view kVolume = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kChunk0 = "e299b04d286a51a096df75dafdbeb3f9";
constexpr std::string_view kChunk1 = "43a3ebd7d9b750f7ad29669a5b3f2fd5";
constexpr std::string_view kNode = "10.0.0.1:50056";

// Checkpoint ids in the control plane's and the storage node's spelling.
constexpr std::string_view kCpA = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr std::string_view kCpASimple = "1b4e28ba2fa111d2883f0016d3cca427";
constexpr std::string_view kCpB = "a0eebc999c0b4ef8bb6d6bb9bd380a11";

Strings strings(const google::protobuf::RepeatedPtrField<std::string>& r) { return Strings(r.begin(), r.end()); }

kovra::node::ChunkPlacement placement(Strings replicas, Strings repair = {}, uint64_t epoch = 1) {
  kovra::node::ChunkPlacement p;
  for (auto& r : replicas) p.add_replicas(r);
  for (auto& r : repair) p.add_repair_addrs(r);
  p.set_epoch(epoch);
  return p;
}

kovra::node::NodeVolume volume(std::string_view id, std::vector<kovra::node::ChunkPlacement> chunks, bool local = true) {
  kovra::node::NodeVolume v;
  v.set_volume_id(std::string(id));
  v.set_generation(3);
  v.set_local(local);
  for (auto& c : chunks) *v.add_chunks() = std::move(c);
  return v;
}

// A local volume of `n` chunks, each on this node only.
kovra::node::NodeVolume local_volume(size_t n, std::string_view id = kVolume) {
  std::vector<kovra::node::ChunkPlacement> chunks;
  for (size_t i = 0; i < n; ++i) chunks.push_back(placement({std::string(kNode)}));
  return volume(id, std::move(chunks));
}

// ---------------------------------------------------------------------------------------
// The keep-set and the chunk helpers (pure).

TEST(KeepSet, PlacementsNamingThisNodeOnly) {
  struct Case {
    const char* name;
    std::vector<kovra::node::ChunkPlacement> chunks;
    std::vector<std::tuple<std::string_view, Strings, uint32_t>> want;  // chunk id, repair peers, replicas
  };
  const std::string a(kNode);
  const Case cases[] = {
      {"only the second of three placements names the node",
       {placement({"b", "c"}), placement({"b", a}, {"rb", "ra"}), placement({"c"})},
       {{kChunk1, {"rb"}, 2}}},
      {"own repair address left out", {placement({"b", a, "c"}, {"rb", "ra", "rc"})}, {{kChunk0, {"rb", "rc"}, 3}}},
      {"blank repair address left out", {placement({"b", a, "c"}, {"rb", "", "rc"})}, {{kChunk0, {"rb", "rc"}, 3}}},
      {"blank at another position", {placement({"b", a, "c"}, {"rb", "ra", ""})}, {{kChunk0, {"rb"}, 3}}},
      {"node named twice in one placement yields one entry", {placement({a, a}, {"ra", "ra2"})}, {{kChunk0, {"ra2"}, 1}}},
      {"repair list shorter than the replicas", {placement({"b", "c", a}, {"rb"})}, {{kChunk0, {"rb"}, 3}}},
      {"no repair addresses", {placement({a})}, {{kChunk0, {}, 1}}},
      {"matching is exact: blank, case, leading zero",
       {placement({a + " "}), placement({"10.0.0.01:50056"}), placement({"10.0.0.1:50056 "})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kovra::node::NodeAssignment slice;
    *slice.add_volumes() = volume(kVolume, c.chunks);
    auto set = derive_owned_chunks(slice, a);
    ASSERT_EQ(set.size(), c.want.size());
    for (size_t i = 0; i < set.size(); ++i) {
      EXPECT_EQ(set[i].chunk_id(), std::get<0>(c.want[i]));
      EXPECT_EQ(set[i].epoch(), 1u);
      EXPECT_EQ(set[i].generation(), 3u);
      EXPECT_EQ(strings(set[i].repair_peers()), std::get<1>(c.want[i]));
      EXPECT_EQ(set[i].replica_count(), std::get<2>(c.want[i]));
    }
  }
}

TEST(KeepSet, NonUuidVolumeIsSkippedWithOneWarningAndUnknownAddressPushesNothing) {
  LogCapture log;
  kovra::node::NodeAssignment slice;
  *slice.add_volumes() = volume("disk-1", {placement({std::string(kNode)})});
  *slice.add_volumes() = volume(kVolume, {placement({std::string(kNode)}), placement({std::string(kNode)})});
  auto set = derive_owned_chunks(slice, std::string(kNode));
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].chunk_id(), kChunk0);
  EXPECT_EQ(set[1].chunk_id(), kChunk1);
  auto warned = log.lines("own_chunks: owner id is not a uuid; skipping");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("disk-1"), std::string::npos);

  // Without a data address: empty, with the warning only when the slice names anything.
  const std::string unknown = "node stor-node data addr unknown";
  EXPECT_TRUE(derive_owned_chunks(kovra::node::NodeAssignment(), std::nullopt).empty());
  EXPECT_EQ(log.count(unknown), 0u);
  kovra::node::NodeAssignment templates_only;
  templates_only.add_templates()->set_template_id("t");
  EXPECT_TRUE(derive_owned_chunks(templates_only, std::nullopt).empty());
  auto lines = log.lines(unknown);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"volumes\":0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"templates\":1"), std::string::npos) << lines[0];
}

TEST(KeepSet, ChunkIdsAndCheckpointSpellings) {
  LogCapture log;
  // Any spelling of the volume id gives the storage side's chunk ids.
  for (std::string_view spelling : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                                    "{67e55044-10b1-426f-9247-bb680e5fe0c8}"}) {
    EXPECT_EQ(chunk_ids_of(volume(spelling, {placement({}), placement({})})), (Strings{std::string(kChunk0), std::string(kChunk1)}));
  }
  EXPECT_TRUE(chunk_ids_of(volume(kVolume, {})).empty());
  EXPECT_EQ(log.count("volume wire id is not a uuid"), 0u);
  EXPECT_TRUE(chunk_ids_of(volume("db-1", {placement({})})).empty());
  EXPECT_EQ(log.count("volume wire id is not a uuid; cannot derive its chunk ids"), 1u);
  // Every chunk index of the volume, this node's or not, agrees with the storage side.
  auto ids = chunk_ids_of(local_volume(64));
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids[63], "e61e6a83ab0856ebbf0b16980ec52b4a");

  EXPECT_EQ(canonical_id_set({std::string(kCpA), std::string(kCpASimple), "urn:uuid:1B4E28BA-2FA1-11D2-883F-0016D3CCA427",
                              "not-a-uuid"}),
            (std::set<std::string>{std::string(kCpASimple)}));
  EXPECT_EQ(checkpoint_key(kCpA), kCpASimple);
  EXPECT_EQ(checkpoint_key("snap-1"), "snap-1");
}

TEST(KeepSet, BackupChunkRefsAndWatermarkNotation) {
  Watermarks prior{{1, {4, 9}}};
  auto refs = backup_chunk_refs({"c0", "c1", "c2"}, 0, 3, prior);
  ASSERT_EQ(refs.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(refs[i].chunk_id(), "c" + std::to_string(i));
    EXPECT_EQ(refs[i].chunk_index(), i);
  }
  EXPECT_TRUE(refs[0].since().empty());
  EXPECT_EQ(std::vector<uint64_t>(refs[1].since().begin(), refs[1].since().end()), (std::vector<uint64_t>{4, 9}));
  EXPECT_TRUE(backup_chunk_refs({"c0"}, 0, 0, prior).empty());

  const std::pair<std::string_view, std::optional<Watermarks>> parses[] = {
      {"[[0,[5,7]],[2,[9]]]", Watermarks{{0, {5, 7}}, {2, {9}}}},
      {" [ [0, [] ] ] ", Watermarks{{0, {}}}},
      {"[]", Watermarks{}},
      {"[[1,[1]],[1,[2]]]", Watermarks{{1, {2}}}},  // a later pair replaces an earlier one
      {"[[4294967295,[18446744073709551615]]]", Watermarks{{4294967295u, {18446744073709551615ull}}}},
      {"", std::nullopt},
      {"[[4294967296,[1]]]", std::nullopt},
      {"[[-1,[1]]]", std::nullopt},
      {"[[0,[1.5]]]", std::nullopt},
      {"[[0,5]]", std::nullopt},
      {"[[0]]", std::nullopt},
      {"{\"0\":[1]}", std::nullopt},
      {"[[0,[1]]] x", std::nullopt},
  };
  for (const auto& [text, want] : parses) EXPECT_EQ(parse_watermarks(text), want) << text;

  google::protobuf::RepeatedPtrField<kovra::storage::ChunkWatermark> marks;
  EXPECT_EQ(format_watermarks(marks), "[]");
  auto* m = marks.Add();
  m->set_chunk_index(0);
  m->add_commit_seq(5);
  m->add_commit_seq(7);
  marks.Add()->set_chunk_index(2);
  EXPECT_EQ(format_watermarks(marks), "[[0,[5,7]],[2,[]]]");
  EXPECT_EQ(parse_watermarks(format_watermarks(marks)), (Watermarks{{0, {5, 7}}, {2, {}}}));
}

// ---------------------------------------------------------------------------------------
// Steps against the fake.

class StorageSteps : public ReconcileTest {
 protected:
  kovra::node::NodeAssignment slice_of(std::vector<kovra::node::NodeVolume> volumes, std::vector<kovra::node::VmSpec> vms = {}) {
    kovra::node::NodeAssignment a;
    a.set_generation(5);
    for (auto& v : volumes) *a.add_volumes() = std::move(v);
    for (auto& v : vms) *a.add_vms() = std::move(v);
    return a;
  }

  // The rollback step alone.
  ObservedState rollback_step(const kovra::node::NodeAssignment& slice, RollbackMemory& memory) {
    PassInputs in{*daemons_, slice, events_, liveness_, memory, backups_, std::nullopt, std::nullopt, true, limits_, {}};
    Pass pass(in);
    roll_back_in_place(pass);
    EXPECT_EQ(static_cast<ptrdiff_t>(pass.tables.holds.rolling_back.size()),
              std::count_if(slice.volumes().begin(), slice.volumes().end(),
                            [](const auto& v) { return v.has_restore_checkpoint_id(); }));
    return pass.observed;
  }

  // The serving health, checkpoint and backup steps, with `served` as ReportVolumes's
  // answer (none: the poll fails).
  ObservedState checkpoint_steps(const kovra::node::NodeAssignment& slice, std::optional<Strings> served,
                                 bool backups = false) {
    if (served) {
      kovra::storage::ReportVolumesResponse report;
      for (const auto& id : *served) *report.add_volumes() = handle(id);
      fake_.queue(kReportVolumes, answer(report));
    } else {
      fake_.queue(kReportVolumes, status(grpc::StatusCode::UNAVAILABLE, "agent down"));
    }
    auto in = inputs(slice);
    Pass pass(in);
    build_lookup_tables(pass);
    apply_disk_holds(pass);
    observe_serving_health(pass);
    if (backups) {
      run_backups(pass);
    } else {
      level_checkpoints(pass);
    }
    return pass.observed;
  }

  // A ListCheckpoints answer: per chunk whether it exists and the ids it lists.
  void listing(std::vector<std::pair<bool, Strings>> chunks) {
    kovra::storage::ListCheckpointsResponse resp;
    for (auto& [exists, ids] : chunks) {
      auto* c = resp.add_chunks();
      c->set_exists(exists);
      for (auto& id : ids) c->add_checkpoint_ids(id);
    }
    fake_.queue(kListCheckpoints, answer(resp));
  }

  std::vector<kovra::storage::DeleteCheckpointRequest> deletes() {
    std::vector<kovra::storage::DeleteCheckpointRequest> out;
    for (const auto& c : fake_.calls()) {
      if (c.method != kDeleteCheckpoint) continue;
      out.emplace_back().ParseFromString(c.request);
    }
    return out;
  }
};

TEST_F(StorageSteps, KeepSetPushWithAndWithoutCollection) {
  LogCapture log;
  kovra::node::NodeAssignment slice = slice_of({local_volume(2)});
  // The data address is unknown (the start-up probe failed) and Info fails again.
  fake_.fail(kInfo, grpc::StatusCode::UNAVAILABLE, "down");
  ASSERT_TRUE(reconcile_with_events(inputs(slice)));
  EXPECT_EQ(fake_.count(kOwnChunks), 1u);
  EXPECT_EQ(last_request<kovra::storage::OwnChunksRequest>(kOwnChunks).chunks_size(), 0);
  EXPECT_EQ(log.count("node stor-node data addr unknown; pushing an EMPTY own_chunks keep-set"), 1u);

  daemons_->stor_data_addr = std::string(kNode);
  ASSERT_TRUE(reconcile_with_events(inputs(slice)));
  auto pushed = last_request<kovra::storage::OwnChunksRequest>(kOwnChunks);
  ASSERT_EQ(pushed.chunks_size(), 2);
  EXPECT_EQ(pushed.chunks(1).chunk_id(), kChunk1);
  EXPECT_FALSE(pushed.no_reclaim());

  // Collection off: no list, stop or delete call; the same keep-set, pushed so that the storage
  // node reclaims nothing.
  take_calls();
  auto in = inputs(slice);
  in.gc = false;
  ASSERT_TRUE(reconcile_with_events(in));
  size_t pushes = 0;
  for (const auto& m : take_calls()) {
    pushes += m == kOwnChunks;
    for (const auto& forbidden : {kListVms, kListPods, kStopVm, kDeleteVm, kStopPod, kDeletePod}) {
      EXPECT_NE(m, forbidden);
    }
  }
  EXPECT_EQ(pushes, 1u);
  auto without_collection = last_request<kovra::storage::OwnChunksRequest>(kOwnChunks);
  EXPECT_TRUE(without_collection.no_reclaim());
  without_collection.set_no_reclaim(false);
  EXPECT_EQ(without_collection.SerializeAsString(), pushed.SerializeAsString());
}

TEST_F(StorageSteps, RollbacksOfNonLocalDisksAndBadIdsEndAtOnceAndAreRemembered) {
  RollbackMemory memory;
  auto remote = volume("5f0c1b0e-0000-4000-8000-000000000001", {placement({"10.0.0.2:50056"})}, /*local=*/false);
  remote.set_restore_checkpoint_id(std::string(kCpA));
  auto bad_id = local_volume(1);
  bad_id.set_restore_checkpoint_id("yesterday");
  auto slice = slice_of({remote, bad_id}, {vm_spec("vm-1", false, {remote.volume_id()})});
  fake_.respond(kReportVolumes, kovra::storage::ReportVolumesResponse());

  for (int pass = 0; pass < 2; ++pass) {
    auto observed = rollback_step(slice, memory);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes}));  // one poll, and nothing for either volume
    ASSERT_EQ(observed.rollbacks.size(), 2u);
    EXPECT_EQ(observed.rollbacks[0].checkpoint_id(), kCpA);
    EXPECT_FALSE(observed.rollbacks[0].completed());
    EXPECT_EQ(observed.rollbacks[0].error(),
              "not a local disk — its chunks live on other nodes' Downstairs, so this node cannot roll it back");
    EXPECT_EQ(observed.rollbacks[1].error(), "checkpoint id \"yesterday\" is not a uuid, so it names no reflink on disk");
  }
  EXPECT_EQ(memory.size(), 2u);
  // The owner VM heard of it once; the unowned disk only in the log.
  EXPECT_EQ(take_events(),
            (Strings{"error vm vm-1: rollback to checkpoint " + std::string(kCpA) +
                     " did not complete: not a local disk — its chunks live on other nodes' Downstairs, so this node "
                     "cannot roll it back"}));

  // A withdrawn request is forgotten: no poll, no outcome.
  slice.mutable_volumes(0)->clear_restore_checkpoint_id();
  slice.mutable_volumes(1)->clear_restore_checkpoint_id();
  EXPECT_TRUE(rollback_step(slice, memory).rollbacks.empty());
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(StorageSteps, RollbackSendsTheShortIdReportsTheGivenOneAndIsNotRepeated) {
  RollbackMemory memory;
  auto v = local_volume(2);
  v.set_restore_checkpoint_id(std::string(kCpA));
  auto slice = slice_of({v}, {vm_spec("vm-1", false, {v.volume_id()})});
  fake_.respond(kReportVolumes, kovra::storage::ReportVolumesResponse());
  kovra::storage::RestoreCheckpointResponse restored;
  restored.add_restored_chunk_ids(std::string(kChunk0));
  restored.add_restored_chunk_ids(std::string(kChunk1));
  fake_.respond(kRestoreCheckpoint, restored);

  auto observed = rollback_step(slice, memory);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kRestoreCheckpoint}));
  auto req = last_request<kovra::storage::RestoreCheckpointRequest>(kRestoreCheckpoint);
  EXPECT_EQ(req.checkpoint_id(), kCpASimple);
  EXPECT_EQ(strings(req.chunk_ids()), (Strings{std::string(kChunk0), std::string(kChunk1)}));
  ASSERT_EQ(observed.rollbacks.size(), 1u);
  EXPECT_EQ(observed.rollbacks[0].checkpoint_id(), kCpA);
  EXPECT_TRUE(observed.rollbacks[0].completed());
  EXPECT_EQ(observed.rollbacks[0].error(), "");
  EXPECT_EQ(take_events(), (Strings{"info vm vm-1: disk rolled back to checkpoint " + std::string(kCpA)}));

  // Later passes report the outcome without asking the storage node again.
  observed = rollback_step(slice, memory);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes}));
  ASSERT_EQ(observed.rollbacks.size(), 1u);
  EXPECT_TRUE(observed.rollbacks[0].completed());
}

TEST_F(StorageSteps, PartialRollbackIsAFailure) {
  RollbackMemory memory;
  auto v = local_volume(4);
  v.set_restore_checkpoint_id(std::string(kCpA));
  const Strings ids = chunk_ids_of(v);
  fake_.respond(kReportVolumes, kovra::storage::ReportVolumesResponse());
  kovra::storage::RestoreCheckpointResponse restored;
  for (size_t i : {0, 1, 3}) restored.add_restored_chunk_ids(ids[i]);
  fake_.respond(kRestoreCheckpoint, restored);

  auto observed = rollback_step(slice_of({v}), memory);
  ASSERT_EQ(observed.rollbacks.size(), 1u);
  EXPECT_FALSE(observed.rollbacks[0].completed());
  EXPECT_EQ(observed.rollbacks[0].error(),
            "rolled back 3 of 4 chunks (1 missing, e.g. " + ids[2] +
                ") — a partial roll-back leaves the disk half at one point in time and half at another, so this is a "
                "failure, not a partial success");
  EXPECT_TRUE(take_events().empty());  // no owner, log lines only
}

TEST_F(StorageSteps, RollbackThatDoesNotAnswerInTimeIsFinal) {
  ::setenv("KOVRA_ROLLBACK_DEADLINE_SECS", "1", 1);
  RollbackMemory memory;
  ::unsetenv("KOVRA_ROLLBACK_DEADLINE_SECS");
  auto v = local_volume(1);
  v.set_restore_checkpoint_id(std::string(kCpA));
  fake_.respond(kReportVolumes, kovra::storage::ReportVolumesResponse());
  MethodScript hang;
  hang.hang = true;
  fake_.script(kRestoreCheckpoint, hang);

  for (int pass = 0; pass < 2; ++pass) {
    auto observed = rollback_step(slice_of({v}), memory);
    ASSERT_EQ(observed.rollbacks.size(), 1u);
    EXPECT_FALSE(observed.rollbacks[0].completed());
    EXPECT_EQ(observed.rollbacks[0].error(),
              "RestoreCheckpoint did not answer within 1s — the rollback may be incomplete and the disk MIXED; it is "
              "not served while this request stands");
  }
  EXPECT_EQ(fake_.count(kRestoreCheckpoint), 1u);  // never retried under the same request
}

// The largest deadlines are valid settings: the call is made (with no deadline it could
// reach) and its answer counts, rather than a deadline that wrapped into the past.
TEST_F(StorageSteps, RollbackUnderTheLargestDeadlinesReachesTheNode) {
  for (const char* secs : {"10000000000000000", "9223372036854775807", "18446744073709551615"}) {
    ::setenv("KOVRA_ROLLBACK_DEADLINE_SECS", secs, 1);
    RollbackMemory memory;
    ::unsetenv("KOVRA_ROLLBACK_DEADLINE_SECS");
    auto v = local_volume(2);
    v.set_restore_checkpoint_id(std::string(kCpA));
    fake_.respond(kReportVolumes, kovra::storage::ReportVolumesResponse());
    kovra::storage::RestoreCheckpointResponse restored;
    for (const auto& id : chunk_ids_of(v)) restored.add_restored_chunk_ids(id);
    fake_.respond(kRestoreCheckpoint, restored);

    auto observed = rollback_step(slice_of({v}), memory);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kRestoreCheckpoint})) << secs;
    ASSERT_EQ(observed.rollbacks.size(), 1u) << secs;
    EXPECT_TRUE(observed.rollbacks[0].completed()) << secs << ": " << observed.rollbacks[0].error();
    EXPECT_EQ(observed.rollbacks[0].error(), "") << secs;
  }
}

TEST_F(StorageSteps, ServedDiskIsReleasedOnlyWhenItsOwnerDoesNotRun) {
  RollbackMemory memory;
  auto v = local_volume(1);
  v.set_restore_checkpoint_id(std::string(kCpA));
  kovra::storage::ReportVolumesResponse serving;
  *serving.add_volumes() = handle(v.volume_id());
  kovra::storage::RestoreCheckpointResponse restored;
  restored.add_restored_chunk_ids(std::string(kChunk0));
  fake_.respond(kRestoreCheckpoint, restored);

  // The owner VM is desired running: refused with no call but the poll, retried each
  // pass, its warning sent once.
  fake_.respond(kReportVolumes, serving);
  auto running = slice_of({v}, {vm_spec("vm-1", true, {v.volume_id()})});
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(rollback_step(running, memory).rollbacks.empty());
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes}));
  }
  EXPECT_EQ(take_events(), (Strings{"warn vm vm-1: rollback to checkpoint " + std::string(kCpA) +
                                    " not performed: the owner VM is desired RUNNING in this slice — a rollback is an "
                                    "offline operation; refusing to take the disk away from it"}));
  EXPECT_EQ(memory.size(), 0u);

  // Still running at the VM manager: not yet.
  auto stopped = slice_of({v}, {vm_spec("vm-1", false, {v.volume_id()})});
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));
  EXPECT_TRUE(rollback_step(stopped, memory).rollbacks.empty());
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kGetVm}));

  // Stopping there: released, proven unserved by a second poll that no longer lists it,
  // and restored in the same pass.
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_STOPPING));
  fake_.queue(kReportVolumes, answer(serving));
  fake_.queue(kReportVolumes, answer(kovra::storage::ReportVolumesResponse()));
  auto observed = rollback_step(stopped, memory);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kGetVm, kRemoveVolume, kReportVolumes, kRestoreCheckpoint}));
  ASSERT_EQ(observed.rollbacks.size(), 1u);
  EXPECT_TRUE(observed.rollbacks[0].completed());

  // A new checkpoint id starts over; the storage agent keeps reporting the disk served
  // after RemoveVolume.
  stopped.mutable_volumes(0)->set_restore_checkpoint_id(std::string(kCpB));
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_STOPPED));
  fake_.respond(kReportVolumes, serving);
  take_events();
  EXPECT_TRUE(rollback_step(stopped, memory).rollbacks.empty());
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kGetVm, kRemoveVolume, kReportVolumes}));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].ends_with("not performed: the stor-agent still reports this disk as served after RemoveVolume"))
      << events[0];

  // The serving poll fails: nothing can be proven, nothing is done.
  fake_.fail(kReportVolumes, grpc::StatusCode::UNAVAILABLE, "agent down");
  EXPECT_TRUE(rollback_step(stopped, memory).rollbacks.empty());
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes}));
}

TEST_F(StorageSteps, ServingHealthKeepsOnlyUnfinishedHydration) {
  kovra::storage::ReportVolumesResponse report;
  auto add = [&](std::string id, bool hydrating, uint32_t done, uint32_t total, std::string error) {
    auto* h = report.add_volumes();
    *h = handle(id);
    h->set_reachable_replicas(2);
    h->set_expected_replicas(3);
    h->set_needs_repair(1);
    h->set_has_write_quorum(true);
    auto* p = h->mutable_hydration();
    p->set_hydrating(hydrating);
    p->set_hydrated_chunks(done);
    p->set_total_chunks(total);
    p->set_error(error);
  };
  add("done", false, 5, 5, "");
  add("behind", false, 4, 5, "");
  add("failed", false, 5, 5, "repository gone");
  add("running", true, 5, 5, "");
  report.add_volumes()->set_volume_id("plain");
  fake_.respond(kReportVolumes, report);
  const kovra::node::NodeAssignment slice;  // the pass's inputs refer to it
  auto in = inputs(slice);
  Pass pass(in);
  observe_serving_health(pass);
  ASSERT_EQ(pass.observed.volumes.size(), 5u);
  EXPECT_EQ(pass.observed.volumes[0],
            (VolumeEntry{"done", "vhost-user:/run/kovra/done.sock", std::nullopt, 2, 3, 1, true}));
  EXPECT_EQ(pass.observed.volumes[1].hydration, (HydrationEntry{"", 4, 5}));
  EXPECT_EQ(pass.observed.volumes[2].hydration, (HydrationEntry{"repository gone", 5, 5}));
  EXPECT_EQ(pass.observed.volumes[3].hydration, (HydrationEntry{"", 5, 5}));
  EXPECT_FALSE(pass.observed.volumes[4].hydration);
  EXPECT_EQ(pass.tables.served_volumes, (std::set<std::string>{"done", "behind", "failed", "running", "plain"}));

  // Serving nothing: an empty, present set; a failed poll: no set and no list.
  fake_.respond(kReportVolumes, kovra::storage::ReportVolumesResponse());
  observe_serving_health(pass);
  EXPECT_EQ(pass.tables.served_volumes, std::set<std::string>());
  pass.observed.volumes.clear();
  fake_.fail(kReportVolumes, grpc::StatusCode::UNAVAILABLE, "down");
  observe_serving_health(pass);
  EXPECT_FALSE(pass.tables.served_volumes);
  EXPECT_TRUE(pass.observed.volumes.empty());
}

TEST_F(StorageSteps, TornCheckpointIsDeletedAndTakenAgainNextPass) {
  auto v = local_volume(2);
  v.add_desired_checkpoint_ids(std::string(kCpA));
  v.add_pending_checkpoint_ids(std::string(kCpA));
  auto slice = slice_of({v});

  // Only one chunk holds it: torn, deleted, not taken (it is present), not reported.
  listing({{true, {std::string(kCpASimple)}}, {true, {}}});
  auto observed = checkpoint_steps(slice, Strings{});
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kDeleteCheckpoint}));
  EXPECT_EQ(deletes().back().checkpoint_id(), kCpASimple);
  EXPECT_TRUE(observed.checkpoints.empty());

  // Next pass: gone, so taken on the storage node (the disk is unserved), listed again
  // complete, reported.
  listing({{true, {}}, {true, {}}});
  listing({{true, {std::string(kCpASimple)}}, {true, {std::string(kCpASimple)}}});
  observed = checkpoint_steps(slice, Strings{});
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kTakeCheckpoint, kListCheckpoints}));
  auto take = last_request<kovra::storage::TakeCheckpointRequest>(kTakeCheckpoint);
  EXPECT_EQ(take.checkpoint_id(), kCpA);  // sent as the control plane spells it
  EXPECT_EQ(strings(take.chunk_ids()), (Strings{std::string(kChunk0), std::string(kChunk1)}));
  EXPECT_EQ(observed.checkpoints, (Strings{std::string(kCpASimple)}));

  // The control plane still lists it pending: present and complete, nothing to do.
  listing({{true, {std::string(kCpASimple)}}, {true, {std::string(kCpASimple)}}});
  observed = checkpoint_steps(slice, std::nullopt);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints}));
  EXPECT_EQ(observed.checkpoints, (Strings{std::string(kCpASimple)}));
}

TEST_F(StorageSteps, DesiredCheckpointSurvivesWhateverItsSpellingAndSurplusIsReclaimed) {
  auto v = local_volume(3);
  v.add_desired_checkpoint_ids(std::string(kCpA));  // hyphenated, no longer pending
  auto slice = slice_of({v});
  // A on two of three chunks, B (not desired) on all, a chunk that does not exist here.
  for (int pass = 0; pass < 2; ++pass) {
    listing({{true, {std::string(kCpASimple), std::string(kCpB)}},
             {true, {std::string(kCpASimple), std::string(kCpB)}},
             {false, {}}});
    auto observed = checkpoint_steps(slice, Strings{v.volume_id()});
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kDeleteCheckpoint}));
    EXPECT_EQ(deletes().back().checkpoint_id(), kCpB);
    EXPECT_EQ(observed.checkpoints, (Strings{std::string(kCpASimple)}));
  }
  // A failed delete keeps the surplus checkpoint reported while it is complete.
  fake_.fail(kDeleteCheckpoint, grpc::StatusCode::INTERNAL, "busy");
  listing({{true, {std::string(kCpB)}}, {true, {std::string(kCpB)}}, {false, {}}});
  auto observed = checkpoint_steps(slice, Strings{});
  EXPECT_EQ(observed.checkpoints, (Strings{std::string(kCpB)}));

  // Pending and desired, absent, the disk served (or the poll failed): taken through the
  // storage agent.
  for (std::optional<Strings> served : {std::optional<Strings>(Strings{v.volume_id()}), std::optional<Strings>()}) {
    auto fresh = local_volume(1);
    fresh.add_desired_checkpoint_ids(std::string(kCpA));
    fresh.add_pending_checkpoint_ids(std::string(kCpA));
    take_calls();
    listing({{true, {}}});
    listing({{true, {std::string(kCpASimple)}}});
    observed = checkpoint_steps(slice_of({fresh}), served);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kCheckpointVolume, kListCheckpoints}));
    auto req = last_request<kovra::storage::CheckpointVolumeRequest>(kCheckpointVolume);
    EXPECT_EQ(req.volume_id(), fresh.volume_id());
    EXPECT_EQ(req.checkpoint_id(), kCpA);
    EXPECT_EQ(observed.checkpoints, (Strings{std::string(kCpASimple)}));
  }

  // Non-local and non-UUID volumes are skipped without a call.
  auto remote = local_volume(1);
  remote.set_local(false);
  auto odd = local_volume(1, "disk-9");
  take_calls();
  checkpoint_steps(slice_of({remote, odd}), Strings{});
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes}));
}

kovra::node::NodeBackupJob backup_job(std::string_view checkpoint, bool repository = true) {
  kovra::node::NodeBackupJob job;
  job.set_backup_id("bk-1");
  job.set_checkpoint_id(std::string(checkpoint));
  job.set_logical_size(1 << 20);
  job.set_created_at("2026-12-14T02:00:00Z");
  job.set_prior_watermarks_json("[[0,[5,7]],[2,[9]]]");
  if (repository) {
    auto* r = job.mutable_repository();
    r->set_endpoint("http://127.0.0.1:9000");
    r->set_region("us-east-1");
    r->set_bucket("kovra-test");
    r->set_scope("node-1");
    r->set_access_key("AKIDEXAMPLE");
    r->set_secret_key("wJalrXUtnFEMI-secret");
  }
  return job;
}

TEST_F(StorageSteps, BackupFreezesShipsReportsAndRemovesItsOwnFreeze) {
  LogCapture log;
  auto v = local_volume(3);
  *v.mutable_backup_job() = backup_job(kCpB);
  kovra::storage::BackupVolumeResponse shipped;
  shipped.set_manifest_key("backups/bk-1/manifest.json");
  shipped.set_bytes_shipped(8192);
  auto* w = shipped.add_watermarks();
  w->set_chunk_index(0);
  w->add_commit_seq(8);
  fake_.respond(kBackupVolume, shipped);
  kovra::storage::TakeCheckpointResponse taken;
  taken.add_taken_chunk_ids(std::string(kChunk0));
  taken.add_taken_chunk_ids(std::string(kChunk1));
  fake_.respond(kTakeCheckpoint, taken);

  // Unserved: frozen on the storage node, shipped, the freeze removed.
  listing({{true, {}}, {true, {}}, {true, {}}});
  auto observed = checkpoint_steps(slice_of({v}), Strings{}, /*backups=*/true);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kTakeCheckpoint, kBackupVolume, kDeleteCheckpoint}));
  auto req = last_request<kovra::storage::BackupVolumeRequest>(kBackupVolume);
  ASSERT_EQ(req.chunks_size(), 3);
  EXPECT_EQ(std::vector<uint64_t>(req.chunks(0).since().begin(), req.chunks(0).since().end()), (std::vector<uint64_t>{5, 7}));
  EXPECT_TRUE(req.chunks(1).since().empty());
  EXPECT_EQ(req.chunks(2).chunk_index(), 2u);
  EXPECT_EQ(req.checkpoint_id(), kCpB);
  EXPECT_EQ(req.repository().secret_key(), "wJalrXUtnFEMI-secret");
  EXPECT_EQ(req.created_at(), "2026-12-14T02:00:00Z");
  EXPECT_FALSE(req.has_prior_manifest_key());
  EXPECT_EQ(deletes().back().checkpoint_id(), kCpB);
  ASSERT_EQ(observed.backups.size(), 1u);
  EXPECT_EQ(observed.backups[0].backup_id(), "bk-1");
  EXPECT_EQ(observed.backups[0].manifest_key(), "backups/bk-1/manifest.json");
  EXPECT_EQ(observed.backups[0].watermarks_json(), "[[0,[8]]]");
  EXPECT_EQ(observed.backups[0].bytes_shipped(), 8192u);
  EXPECT_EQ(observed.backups[0].error(), "");
  auto froze = log.lines("backup: froze an unserved disk Downstairs-direct");
  ASSERT_EQ(froze.size(), 1u);
  EXPECT_NE(froze[0].find("\"chunks\":2"), std::string::npos) << froze[0];

  // Served: frozen through the storage agent; a failed ship is reported and the freeze
  // still removed; an answer without watermarks would read "[]".
  fake_.fail(kBackupVolume, grpc::StatusCode::UNAVAILABLE, "bucket unreachable");
  listing({{true, {}}, {true, {}}, {true, {}}});
  observed = checkpoint_steps(slice_of({v}), Strings{v.volume_id()}, true);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kCheckpointVolume, kBackupVolume, kDeleteCheckpoint}));
  ASSERT_EQ(observed.backups.size(), 1u);
  EXPECT_EQ(observed.backups[0].error(), "ship failed: bucket unreachable");
  EXPECT_EQ(observed.backups[0].manifest_key(), "");
  EXPECT_EQ(observed.backups[0].watermarks_json(), "");
  EXPECT_EQ(observed.backups[0].bytes_shipped(), 0u);
  EXPECT_EQ(log.count("BackupVolume failed"), 1u);
  EXPECT_EQ(log.count("secret"), 0u);

  // A freeze that fails: reported, nothing shipped or deleted.
  fake_.fail(kCheckpointVolume, grpc::StatusCode::FAILED_PRECONDITION, "volume not served");
  listing({{true, {}}, {true, {}}, {true, {}}});
  observed = checkpoint_steps(slice_of({v}), std::nullopt, true);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kCheckpointVolume}));
  ASSERT_EQ(observed.backups.size(), 1u);
  EXPECT_EQ(observed.backups[0].error(), "internal freeze failed: volume not served");
}

TEST_F(StorageSteps, BackupKeepsACheckpointTheControlPlaneWantsAndRemovesAStaleFreeze) {
  fake_.fail(kBackupVolume, grpc::StatusCode::INTERNAL, "boom");

  // The checkpoint is one the control plane wants (in another spelling): no listing, no
  // removal, even after a failed ship.
  auto desired = local_volume(1);
  *desired.mutable_backup_job() = backup_job(kCpA);
  desired.add_desired_checkpoint_ids(std::string(kCpASimple));
  auto observed = checkpoint_steps(slice_of({desired}), Strings{}, true);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kTakeCheckpoint, kBackupVolume}));
  EXPECT_EQ(observed.backups[0].error(), "ship failed: boom");

  // Listed before the freeze and not wanted by the control plane: a freeze that an earlier
  // pass, stopped while shipping, left behind. It is removed (the second listing shows it gone)
  // and taken afresh, and the new one removed after the ship.
  auto listed = local_volume(1);
  *listed.mutable_backup_job() = backup_job(kCpA);
  {
    LogCapture log;
    listing({{true, {std::string(kCpASimple)}}});
    listing({{true, {}}});
    checkpoint_steps(slice_of({listed}), Strings{}, true);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kDeleteCheckpoint, kListCheckpoints, kTakeCheckpoint,
                                   kBackupVolume, kDeleteCheckpoint}));
    EXPECT_EQ(deletes().front().checkpoint_id(), kCpA);
    EXPECT_EQ(log.count("backup: removed the freeze an interrupted pass left behind"), 1u);
  }

  // The storage node answers the removal OK but keeps the freeze (a rollback or a backup still
  // reads it): the log says so, and the job waits for the next pass without a freeze, a ship or
  // a report.
  {
    LogCapture log;
    listing({{true, {std::string(kCpASimple)}}});
    listing({{true, {std::string(kCpASimple)}}});
    auto kept = checkpoint_steps(slice_of({listed}), Strings{}, true);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kDeleteCheckpoint, kListCheckpoints}));
    EXPECT_TRUE(kept.backups.empty());
    EXPECT_EQ(log.count("backup: removed the freeze"), 0u);
    EXPECT_EQ(log.count("backup: the storage node kept the freeze an interrupted pass left behind; skipping this pass"),
              1u);
  }

  // No repository: nothing at all. A rollback request on the disk: deferred, unreported.
  auto bare = local_volume(1);
  *bare.mutable_backup_job() = backup_job(kCpA, /*repository=*/false);
  auto held = local_volume(1, "5f0c1b0e-0000-4000-8000-000000000002");
  *held.mutable_backup_job() = backup_job(kCpA);
  held.set_restore_checkpoint_id(std::string(kCpB));
  observed = checkpoint_steps(slice_of({bare, held}), Strings{}, true);
  EXPECT_EQ(take_calls(), (Calls{kReportVolumes}));
  EXPECT_TRUE(observed.backups.empty());
}

// A job that the storage node keeps from running (it does not let go of the freeze an interrupted
// pass left behind, or does not say whether it did) is skipped without a freeze or a ship, each
// warning carrying the node's own answer. From the third pass in a row the backup report says the
// job is not running and why, in a bounded text whatever the node answered; a pass that runs the
// job starts the count again.
TEST_F(StorageSteps, AJobSkippedPassAfterPassIsReportedAsNotRunning) {
  auto v = local_volume(1);
  v.set_local(false);  // the checkpoint step leaves it alone
  *v.mutable_backup_job() = backup_job(kCpA);
  const auto slice = slice_of({v});
  const std::string listed = std::string(kCpASimple);
  // A refusal longer than a report should carry (yet within what gRPC delivers), with a byte that
  // is not UTF-8 in it.
  std::string long_refusal = "checkpoint " + listed + " is not gone from every replica: ";
  for (int i = 0; i < 100; ++i) long_refusal += "chunk 0: its replica at 10.0.0.2:50057 keeps its copy; ";
  long_refusal += "\xff";
  struct Case {
    const char* name;
    std::function<void()> script;  // the storage node's answers in one pass
    Calls calls;                   // after the serving poll
    std::string warned;
    std::string cause;  // what the warning's error and the report say after the warning's words
  };
  const Case cases[] = {
      {"the listing fails",
       [&] { fake_.queue(kListCheckpoints, status(grpc::StatusCode::UNAVAILABLE, "node down")); },
       {kListCheckpoints},
       "backup: cannot tell whether its checkpoint already exists; skipping this pass",
       "Unavailable: node down"},
      {"the node keeps the freeze and says why at length",
       [&] {
         listing({{true, {listed}}});
         fake_.queue(kDeleteCheckpoint, status(grpc::StatusCode::FAILED_PRECONDITION, long_refusal));
       },
       {kListCheckpoints, kDeleteCheckpoint},
       "backup: the storage node kept the freeze an interrupted pass left behind; skipping this pass",
       "FailedPrecondition: checkpoint " + listed + " is not gone from every replica: chunk 0: its replica at "},
      {"the node's answer does not arrive",
       [&] {
         listing({{true, {listed}}});
         fake_.queue(kDeleteCheckpoint, status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                               "received initial metadata size exceeds limit"));
       },
       {kListCheckpoints, kDeleteCheckpoint},
       "backup: cannot remove the freeze an interrupted pass left behind; skipping this pass",
       "ResourceExhausted: received initial metadata size exceeds limit"},
      {"the node answers OK and keeps the freeze",
       [&] {
         listing({{true, {listed}}});
         listing({{true, {listed}}});
       },
       {kListCheckpoints, kDeleteCheckpoint, kListCheckpoints},
       "backup: the storage node kept the freeze an interrupted pass left behind; skipping this pass",
       "the storage node answered the removal OK but still lists the freeze"},
      {"the node answers OK and cannot be asked again",
       [&] {
         listing({{true, {listed}}});
         fake_.queue(kListCheckpoints, status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
       },
       {kListCheckpoints, kDeleteCheckpoint, kListCheckpoints},
       "backup: asked the storage node to remove the freeze an interrupted pass left behind, but cannot tell whether "
       "it did; skipping this pass",
       "DeadlineExceeded: slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Calls want{kReportVolumes};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    for (size_t pass = 1; pass <= 3; ++pass) {
      c.script();
      auto observed = checkpoint_steps(slice, Strings{}, /*backups=*/true);
      EXPECT_EQ(take_calls(), want) << "pass " << pass;
      if (pass < 3) {
        EXPECT_TRUE(observed.backups.empty()) << "pass " << pass;
        continue;
      }
      EXPECT_EQ(observed.backups.size(), 1u);
      if (observed.backups.empty()) continue;
      const auto& entry = observed.backups[0];
      EXPECT_EQ(entry.backup_id(), "bk-1");
      EXPECT_TRUE(entry.manifest_key().empty());
      const std::string words = c.warned.substr(8, c.warned.find("; skipping") - 8);  // less "backup: "
      const std::string said = "not running: skipped 3 passes in a row: " + words + ": " + c.cause;
      EXPECT_EQ(entry.error().substr(0, said.size()), said);
      EXPECT_LE(entry.error().size(), 4096u);
      EXPECT_TRUE(kovra::text::valid_utf8(entry.error()));
    }
    auto warned = log.lines(c.warned);
    EXPECT_EQ(warned.size(), 3u);
    for (const auto& line : warned) {
      EXPECT_NE(line.find("\"error\":\"" + c.cause), std::string::npos) << line;
      EXPECT_LE(line.size(), 8192u);
    }
    // A pass that finds no freeze left runs the job (reported as usual), and the count starts over.
    listing({{true, {}}});
    auto ran = checkpoint_steps(slice, Strings{}, true);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kListCheckpoints, kTakeCheckpoint, kBackupVolume, kDeleteCheckpoint}));
    EXPECT_EQ(ran.backups.size(), 1u);
    for (const auto& entry : ran.backups) EXPECT_EQ(entry.error(), "");
  }
}

// A job withdrawn while the storage node kept its freeze leaves the freeze to the step: it is
// asked for again on every pass until the storage node removes it, but never once the control
// plane wants that checkpoint, nor for a volume that left the assignment.
TEST_F(StorageSteps, AWithdrawnJobsFreezeIsRemovedOnceTheStorageNodeLetsGo) {
  const std::string listed = std::string(kCpASimple);
  {
    LogCapture log;
    auto v = local_volume(2);
    v.set_local(false);
    *v.mutable_backup_job() = backup_job(kCpA);
    // The storage node keeps the freeze (a reader holds it); then the job is withdrawn.
    listing({{true, {listed}}, {true, {listed}}});
    fake_.queue(kDeleteCheckpoint, status(grpc::StatusCode::FAILED_PRECONDITION, "a backup reads it"));
    checkpoint_steps(slice_of({v}), Strings{}, true);
    take_calls();
    v.clear_backup_job();
    fake_.respond(kListCheckpoints, kovra::storage::ListCheckpointsResponse());

    // Still held: asked again on the next pass; let go: removed, and forgotten.
    fake_.queue(kDeleteCheckpoint, status(grpc::StatusCode::FAILED_PRECONDITION, "a backup reads it"));
    checkpoint_steps(slice_of({v}), Strings{}, true);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kDeleteCheckpoint}));
    checkpoint_steps(slice_of({v}), Strings{}, true);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes, kDeleteCheckpoint, kListCheckpoints}));
    EXPECT_EQ(deletes().back().checkpoint_id(), kCpA);
    EXPECT_EQ(strings(deletes().back().chunk_ids()), (Strings{std::string(kChunk0), std::string(kChunk1)}));
    EXPECT_EQ(log.count("backup: removed the freeze of a withdrawn job"), 1u);
    checkpoint_steps(slice_of({v}), Strings{}, true);
    EXPECT_EQ(take_calls(), (Calls{kReportVolumes}));
    fake_.clear(kListCheckpoints);
  }

  // Kept again, then the control plane wants that checkpoint itself, or the volume leaves the
  // assignment: never removed.
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "wanted" : "volume gone");
    auto v = local_volume(1);
    v.set_local(false);
    *v.mutable_backup_job() = backup_job(kCpA);
    listing({{true, {listed}}});
    fake_.queue(kDeleteCheckpoint, status(grpc::StatusCode::FAILED_PRECONDITION, "a backup reads it"));
    checkpoint_steps(slice_of({v}), Strings{}, true);
    take_calls();
    v.clear_backup_job();
    v.add_desired_checkpoint_ids(std::string(kCpA));
    for (int pass = 0; pass < 2; ++pass) {
      checkpoint_steps(wanted ? slice_of({v}) : slice_of({}), Strings{}, true);
      EXPECT_EQ(take_calls(), (Calls{kReportVolumes}));
    }
    if (wanted) {
      v.clear_desired_checkpoint_ids();
      checkpoint_steps(slice_of({v}), Strings{}, true);
      EXPECT_EQ(take_calls(), (Calls{kReportVolumes})) << "a wanted checkpoint was forgotten as a freeze";
    }
  }
}

// The freezes remembered are bounded: the oldest are forgotten first, one spelled another way is
// the same freeze, and a volume that leaves the assignment takes its freezes with it.
TEST(BackupMemoryBound, OldestFreezesAreForgottenFirst) {
  LogCapture log;
  BackupMemory memory;
  kovra::node::NodeAssignment slice;
  for (size_t i = 0; i < BackupMemory::kMaxFreezes + 10; ++i) {
    const std::string id = "vol-" + std::to_string(i);
    slice.add_volumes()->set_volume_id(id);
    memory.remember({id, std::string(kCpA), {std::string(kChunk0)}});
  }
  ASSERT_EQ(memory.freezes().size(), BackupMemory::kMaxFreezes);
  EXPECT_EQ(memory.freezes().front().volume_id, "vol-10");
  EXPECT_EQ(log.count("backup: more freezes left behind than this node keeps track of"), 10u);
  memory.remember({"vol-10", std::string(kCpASimple), {}});
  EXPECT_EQ(memory.freezes().size(), BackupMemory::kMaxFreezes);
  EXPECT_EQ(memory.freezes().back().checkpoint_id, kCpASimple);
  slice.mutable_volumes()->DeleteSubrange(0, 20);
  memory.prune(slice);
  EXPECT_EQ(memory.freezes().size(), BackupMemory::kMaxFreezes - 10);
}

}  // namespace
}  // namespace kovra::node_agent::test
