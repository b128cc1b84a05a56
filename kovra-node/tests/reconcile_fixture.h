// Reconciler tests against one in-process fake daemon that plays the VM manager, the
// storage agent and the storage node at once, so that its call log shows the order of
// every daemon call of a pass. Also: the events a sink keeps.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/base/fs.h"
#include "kovra/node_agent/reconcile/pass.h"
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/node_agent/testing/fake_daemon.h"
#include "kovra/tracing/tracing.h"
#include "log_capture.h"

namespace kovra::node_agent::test {

using testing::FakeDaemon;
using testing::MethodScript;

// Gives reconciler tests their common ground: full method paths, builders for scripted answers,
// records and slice entries, and a fixture that owns the fake daemon and the state a pass needs. A
// test scripts answers by path, passes `inputs(slice)` to the code under test, then reads back
// what happened through `take_calls`, `last_request` and `take_events`. The same path constants
// serve for scripting and for comparing with the call log, so both sides must match the path on
// the wire. The two take functions move forward with every use, while `last_request` searches the
// whole log.
inline const std::string kGetVm = "/kovra.VmService/GetVm";
inline const std::string kCreateVm = "/kovra.VmService/CreateVm";
inline const std::string kStartVm = "/kovra.VmService/StartVm";
inline const std::string kStopVm = "/kovra.VmService/StopVm";
inline const std::string kClearStopReason = "/kovra.VmService/ClearStopReason";
inline const std::string kAttachDisk = "/kovra.VmService/AttachDisk";
inline const std::string kDetachDisk = "/kovra.VmService/DetachDisk";
inline const std::string kEnsureVolume = "/kovra.storage.StorAgentService/EnsureVolume";
inline const std::string kInfo = "/kovra.storage.StorNodeService/Info";
inline const std::string kOwnChunks = "/kovra.storage.StorNodeService/OwnChunks";
inline const std::string kListCheckpoints = "/kovra.storage.StorNodeService/ListCheckpoints";
inline const std::string kTakeCheckpoint = "/kovra.storage.StorNodeService/TakeCheckpoint";
inline const std::string kDeleteCheckpoint = "/kovra.storage.StorNodeService/DeleteCheckpoint";
inline const std::string kRestoreCheckpoint = "/kovra.storage.StorNodeService/RestoreCheckpoint";
inline const std::string kBackupVolume = "/kovra.storage.StorNodeService/BackupVolume";
inline const std::string kReportVolumes = "/kovra.storage.StorAgentService/ReportVolumes";
inline const std::string kRemoveVolume = "/kovra.storage.StorAgentService/RemoveVolume";
inline const std::string kCheckpointVolume = "/kovra.storage.StorAgentService/CheckpointVolume";
inline const std::string kListVms = "/kovra.VmService/ListVms";
inline const std::string kDeleteVm = "/kovra.VmService/DeleteVm";
inline const std::string kGetPod = "/kovra.PodService/GetPod";
inline const std::string kCreatePod = "/kovra.PodService/CreatePod";
inline const std::string kStartPod = "/kovra.PodService/StartPod";
inline const std::string kStopPod = "/kovra.PodService/StopPod";
inline const std::string kSyncPod = "/kovra.PodService/SyncPod";
inline const std::string kListPods = "/kovra.PodService/ListPods";
inline const std::string kDeletePod = "/kovra.PodService/DeletePod";

// Sets just the response bytes; the status code keeps the script's default.
inline MethodScript answer(const google::protobuf::Message& m) {
  MethodScript s;
  s.response = m.SerializeAsString();
  return s;
}
// The counterpart of `answer`: ends the call with a code and a message and leaves the response
// empty.
inline MethodScript status(grpc::StatusCode code, std::string message = "") {
  MethodScript s;
  s.code = code;
  s.message = std::move(message);
  return s;
}

// The stop reason is taken as a plain number and cast, so a test can also use values without a
// named constant.
inline kovra::Vm vm_record(const std::string& id, kovra::VmState state, std::vector<std::string> disk_paths = {},
                           int stop_reason = 0) {
  kovra::Vm vm;
  vm.set_id(id);
  vm.set_state(state);
  vm.set_stop_reason(static_cast<kovra::VmStopReason>(stop_reason));
  // Without disk paths `mutable_config` is not called, so the record then has no config at all.
  for (const auto& p : disk_paths) vm.mutable_config()->add_disks()->set_path(p);
  return vm;
}

// The path follows from the id, so tests can predict it: "v1" gives
// "vhost-user:/run/kovra/v1.sock".
inline kovra::storage::VolumeHandle handle(const std::string& id, bool ready = true) {
  kovra::storage::VolumeHandle h;
  h.set_volume_id(id);
  h.set_path("vhost-user:/run/kovra/" + id + ".sock");
  h.set_ready(ready);
  return h;
}

// A volume with one placed chunk.
inline kovra::node::NodeVolume placed_volume(const std::string& id) {
  kovra::node::NodeVolume v;
  v.set_volume_id(id);
  // 1 << 30 is 1073741824 bytes, or 1 GiB, and still fits an int.
  v.set_size_bytes(1 << 30);
  v.set_generation(2);
  auto* c = v.add_chunks();
  c->add_replicas("10.0.0.1:50056");
  c->add_replicas("10.0.0.2:50056");
  // The repair addresses are listed in the same order as the replicas: same hosts, port 50057
  // instead of 50056.
  c->add_repair_addrs("10.0.0.1:50057");
  c->add_repair_addrs("10.0.0.2:50057");
  c->set_epoch(7);
  return v;
}

inline kovra::node::VmSpec vm_spec(const std::string& id, bool running, std::vector<std::string> volumes = {}) {
  kovra::node::VmSpec s;
  s.set_id(id);
  s.set_name(id);
  s.set_vcpus(2);
  s.set_memory_mb(256);
  s.set_running(running);
  uint32_t slot = 0;
  for (const auto& v : volumes) {
    auto* d = s.add_disks();
    d->set_volume_id(v);
    // Device indexes follow the order of the list from 0, so {"va", "vb"} gets 0 and 1.
    d->set_device_index(slot++);
  }
  return s;
}

// One fake daemon for every daemon, a sink with a history, and what a pass needs.
class ReconcileTest : public ::testing::Test {
 protected:
  ReconcileTest() {
    init_tracing_once();
    // The same URL three times is what puts the calls to all daemons into one log, in order.
    auto d = Daemons::connect(fake_.url(), fake_.url(), fake_.url());
    // googletest's fatal assertions cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(d);
    daemons_.emplace(std::move(*d));
    EXPECT_TRUE(daemons_->set_stor_node(fake_.url()));
  }

  // Hands the fixture's own members to the pass. Without a `publish` argument the pass gets no
  // publish handle.
  PassInputs inputs(const kovra::node::NodeAssignment& slice, std::optional<PublishHandle> publish = std::nullopt) {
    return PassInputs{*daemons_, slice, events_, liveness_, rollbacks_, backups_, std::nullopt, std::move(publish), true,
                      limits_, {}};
  }

  // The methods called since the last `take_calls`, in order.
  std::vector<std::string> take_calls() {
    auto all = fake_.calls();
    std::vector<std::string> out;
    // `seen_` is an index into the full log: after three calls have been returned it is 3, and the
    // next use starts at the fourth.
    for (; seen_ < all.size(); ++seen_) out.push_back(all[seen_].method);
    return out;
  }
  // The request of the last call of `method`, decoded.
  template <typename Req>
  Req last_request(const std::string& method) {
    Req req;
    for (const auto& c : fake_.calls()) {
      // Parsing clears the message first, so the last matching call wins. If the method was not
      // called, a default message is returned, which reads like a request with nothing set.
      if (c.method == method) req.ParseFromString(c.request);
    }
    return req;
  }
  // The events kept in the history since the last `take_events`, as "level kind id: message".
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    // Draining empties the history, so an event is returned once.
    for (const auto& e : history_->drain()) {
      out.push_back(e.level() + " " + e.kind() + " " + e.resource_id() + ": " + e.message());
    }
    return out;
  }

  // Declared first, so it is up before the constructor connects to it and is destroyed after the
  // connections in `daemons_`.
  FakeDaemon fake_;
  std::optional<Daemons> daemons_;
  // Must stay above `events_`, whose initializer uses this pointer; members are initialized in the
  // order of their declaration.
  std::shared_ptr<EventHistory> history_ = std::make_shared<EventHistory>();
  EventSink events_{std::nullopt, history_};
  TargetLiveness liveness_;
  RollbackMemory rollbacks_;
  BackupMemory backups_;
  CallLimits limits_{std::chrono::seconds(10)};
  size_t seen_ = 0;
};

}  // namespace kovra::node_agent::test
