// Pod record conversion and the levelling of one pod. The steps of `ensure_pod` follow
// the order of its calls: read the pod, hold it for a rollback, serve its volumes, check
// its vNICs, defer, create and start, or start, stop or re-sync.
#include "kovra/node_agent/reconcile/pods.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kovra/node_agent/reconcile/disks.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";
// This state is in the pod daemon's numbering, while the two below are in the numbering of the
// observation. The two differ elsewhere: pod_observed turns a daemon state of 5 into 4.
constexpr int32_t kPodRunning = 3;
constexpr int32_t kObservedPending = 1;
constexpr int32_t kObservedStopped = 4;

using Stub = kovra::PodService::Stub;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends one call through the pods stub and turns a failed status into a NodeError. GetPod does not
// go through here, because ensure_pod needs the raw code to recognise NOT_FOUND.
template <typename Req, typename Method>
std::expected<kovra::Pod, NodeError> pod_call(const Pass& pass, Method method, const Req& req) {
  auto pod = stub_call(pass, *pass.in.daemons.pods, method, req);
  if (!pod) return std::unexpected(NodeError::rpc(pod.error()));
  return std::move(*pod);
}

std::expected<kovra::Pod, NodeError> start_pod(const Pass& pass, const std::string& id) {
  kovra::StartPodRequest req;
  req.set_id(id);
  return pod_call(pass, &Stub::StartPod, req);
}

std::expected<kovra::Pod, NodeError> stop_pod(const Pass& pass, const std::string& id) {
  kovra::StopPodRequest req;
  req.set_id(id);
  req.set_timeout_seconds(0);
  return pod_call(pass, &Stub::StopPod, req);
}

// Every desired vNIC attached with a socket (true without vNICs).
bool nics_ready(const Pass& pass, const kovra::node::PodSpec& spec) {
  const auto& attached = pass.tables.attached_nics;
  for (const auto& id : spec.vnics()) {
    auto it = attached.find(id);
    // level_nics enters only vNICs ensured in this pass, so one that failed is missing here and
    // makes the pod unready. An entry with an empty socket path counts the same.
    if (it == attached.end() || it->second.socket_path.empty()) return false;
  }
  return true;
}

// The pod while a rollback request stands on `held`: stopped when it runs unwanted, its
// observation carrying the waiting text.
std::expected<kovra::node::PodObserved, NodeError> hold_for_rollback(const Pass& pass, const kovra::node::PodSpec& spec,
                                                                     const std::optional<kovra::Pod>& pod,
                                                                     const std::vector<std::string>& held) {
  const std::string ids = fmt::format("{}", fmt::join(held, ", "));
  kovra::tracing::info(kTarget,
                      "pod held: a checkpoint rollback is outstanding on its data volume; not serving it until the "
                      "rollback closes",
                      {{"pod", spec.id()}, {"volumes", fmt::format("{}", held)}});
  pass.in.events.resource_deduped("pod", "info", spec.id(), "pending",
                                  fmt::format("disk(s) {} are being rolled back to a checkpoint and are not served; "
                                              "the pod stays off until the rollback request is closed",
                                              ids));
  const std::string waiting = fmt::format("waiting for a checkpoint rollback to finish on {}", ids);
  // A pod that does not exist is reported as stopped and is not created, even when the spec wants
  // it running.
  if (!pod) {
    kovra::node::PodObserved out = coarse_pod(spec.id(), kObservedStopped);
    out.set_message(waiting);
    return out;
  }
  kovra::node::PodObserved out;
  // A running pod that is wanted keeps running, and one that is off is not started. Both are
  // reported as the daemon gave them, apart from the message.
  if (pod->state() == kPodRunning && !spec.running()) {
    auto stopped = stop_pod(pass, spec.id());
    if (!stopped) return std::unexpected(stopped.error());
    out = pod_observed(*stopped);
  } else {
    out = pod_observed(*pod);
  }
  // Replaces any error text that pod_observed took from the pod.
  out.set_message(waiting);
  return out;
}

}  // namespace

kovra::ContainerSpec to_vmm_container(const kovra::node::ContainerSpec& spec) {
  kovra::ContainerSpec out;
  out.set_id(spec.id());
  out.set_name(spec.name());
  out.set_image(spec.image());
  *out.mutable_command() = spec.command();
  *out.mutable_args() = spec.args();
  // Each variable becomes one string, so the name MODE with the value fast is sent as "MODE=fast".
  for (const auto& e : spec.env()) out.add_env(e.name() + "=" + e.value());
  // An unset working directory is sent as an empty string. The sub-path, credentials and user
  // further down are instead left unset when the spec has none, so their presence carries over.
  out.set_working_dir(spec.has_working_dir() ? spec.working_dir() : std::string());
  out.set_init(spec.init());
  out.set_ordinal(spec.ordinal());
  out.set_cpu_millis(spec.cpu_millis());
  out.set_memory_mb(spec.memory_mb());
  out.set_restart_epoch(spec.restart_epoch());
  for (const auto& m : spec.mounts()) {
    auto* to = out.add_mounts();
    to->set_volume_name(m.volume_name());
    to->set_mount_path(m.mount_path());
    to->set_read_only(m.read_only());
    if (m.has_sub_path()) to->set_sub_path(m.sub_path());
  }
  for (const auto& f : spec.files()) {
    auto* to = out.add_files();
    to->set_path(f.path());
    to->set_content(f.content());
    to->set_mode(f.mode());
  }
  if (spec.has_pull_credentials()) {
    auto* to = out.mutable_pull_credentials();
    to->set_registry_host(spec.pull_credentials().registry_host());
    to->set_username(spec.pull_credentials().username());
    to->set_password(spec.pull_credentials().password());
  }
  if (spec.has_user()) out.set_user(spec.user());
  return out;
}

// Keeps the order of the specs. Create and sync both use it, so a pod gets the same container
// description either way.
google::protobuf::RepeatedPtrField<kovra::ContainerSpec> to_vmm_containers(
    const google::protobuf::RepeatedPtrField<kovra::node::ContainerSpec>& specs) {
  google::protobuf::RepeatedPtrField<kovra::ContainerSpec> out;
  for (const auto& s : specs) *out.Add() = to_vmm_container(s);
  return out;
}

kovra::node::ContainerObserved container_observed(const kovra::Container& c) {
  kovra::node::ContainerObserved out;
  out.set_container_id(c.id());
  // The two sides number their states differently: 3 becomes 2, 4 becomes 3 and 5 becomes 4, and
  // everything else, unknown values included, becomes 1. An exit code is copied only for 4 and 5,
  // so in other states it stays unset.
  switch (c.state()) {
    case 3: out.set_state(2); break;
    case 4:
      out.set_state(3);
      out.set_exit_code(c.exit_code());
      break;
    case 5:
      out.set_state(4);
      out.set_exit_code(c.exit_code());
      break;
    default: out.set_state(1); break;
  }
  out.set_applied_restart_epoch(c.applied_restart_epoch());
  if (c.has_started_at()) out.set_started_at(c.started_at());
  out.set_error_message(c.has_error_message() ? c.error_message() : std::string());
  if (c.has_result()) out.set_result(c.result());
  return out;
}

kovra::node::PodObserved pod_observed(const kovra::Pod& pod) {
  kovra::node::PodObserved out;
  out.set_pod_id(pod.id());
  // Maps 3 to 3, 5 to 4 and 6 to 5. Every other value, 4 among them, is reported as 1, the pending
  // state.
  switch (pod.state()) {
    case 3: out.set_state(3); break;
    case 5: out.set_state(4); break;
    case 6: out.set_state(5); break;
    default: out.set_state(1); break;
  }
  out.set_ip_address(pod.ip_address());
  out.set_message(pod.has_error_message() ? pod.error_message() : std::string());
  for (const auto& c : pod.containers()) *out.add_containers() = container_observed(c);
  return out;
}

// An observation with only id and state, for cases where no daemon record is reported; address,
// message and containers stay empty unless the caller adds them.
kovra::node::PodObserved coarse_pod(const std::string& id, int32_t state) {
  kovra::node::PodObserved out;
  out.set_pod_id(id);
  out.set_state(state);
  return out;
}

// Makes at most one kind of change per pass and reports the pod as the last call returned it. An
// error returned from here makes level_pods leave the pod out for this pass.
std::expected<kovra::node::PodObserved, NodeError> ensure_pod(const Pass& pass, const kovra::node::PodSpec& spec) {
  const auto start = Clock::now();
  std::optional<kovra::Pod> pod;
  {
    kovra::GetPodRequest req;
    req.set_id(spec.id());
    auto got = stub_call(pass, *pass.in.daemons.pods, &Stub::GetPod, req);
    if (got) {
      // NOT_FOUND leaves `pod` empty, which later selects the create path. Any other error
      // returns, because the pod might exist and must not be created again.
      pod = std::move(*got);
    } else if (got.error().error_code() != grpc::StatusCode::NOT_FOUND) {
      return std::unexpected(NodeError::rpc(got.error()));
    }
  }
  const double get_pod_ms = ms_since(start);
  const bool running = pod && pod->state() == kPodRunning;

  std::vector<std::string> held;
  for (const auto& v : spec.volumes()) {
    // Scratch volumes have no disk behind them, so only the others can be held. This check comes
    // before the volume loop so that a disk under rollback is not served by this pod.
    if (!v.empty_dir() && pass.tables.holds.rolling_back.contains(v.volume_id())) held.push_back(v.volume_id());
  }
  if (!held.empty()) return hold_for_rollback(pass, spec, pod, held);
  // Absent and unwanted is already the goal, so no volume is served and no daemon call is made.
  if (!pod && !spec.running()) return coarse_pod(spec.id(), kObservedStopped);

  // Volumes.
  auto noted = Clock::now();
  google::protobuf::RepeatedPtrField<kovra::PodVolumeSpec> volumes;
  // One unready volume clears the flag but does not end the loop, so the remaining disks are still
  // served in this pass and fewer are left for the next one.
  bool volumes_ready = true;
  for (const auto& v : spec.volumes()) {
    if (v.empty_dir()) {
      auto* entry = volumes.Add();
      entry->set_name(v.name());
      entry->set_empty_dir(true);
      continue;
    }
    // A pod that should be off gets no disks served. The flag then stays true, which does no harm
    // since it is read only when the pod should run.
    if (!spec.running()) continue;
    auto found = pass.tables.volumes_by_id.find(v.volume_id());
    if (found == pass.tables.volumes_by_id.end()) {
      kovra::tracing::warn(kTarget, "pod volume references a volume not in this slice's volumes; parking the pod Pending",
                          {{"pod_id", spec.id()}, {"volume", v.name()}, {"volume_id", v.volume_id()}});
      volumes_ready = false;
      continue;
    }
    // A contested local volume parks the pod without serve_disk being called for it.
    if (pass.tables.holds.contested_local.contains(v.volume_id())) {
      volumes_ready = false;
      continue;
    }
    auto served = serve_disk(pass, *found->second);
    // There are three outcomes besides a ready disk: an error fails the pod for this pass, an
    // empty result gives no volume entry, and a disk that is not ready gets an entry but still
    // holds back the start.
    if (!served) return std::unexpected(served.error());
    if (!*served) {
      volumes_ready = false;
      continue;
    }
    if (!(*served)->ready()) volumes_ready = false;
    auto* entry = volumes.Add();
    entry->set_name(v.name());
    entry->set_disk_path((*served)->path());
    entry->set_empty_dir(false);
  }
  const double volumes_ms = ms_since(noted);

  // vNICs.
  const bool nic_ready = nics_ready(pass, spec);
  // The create request has room for one socket and one MAC address, and the first vNIC of the spec
  // supplies them. nics_ready still asks for all of them.
  const NicAttachment* first_nic = nullptr;
  if (!spec.vnics().empty()) {
    auto it = pass.tables.attached_nics.find(spec.vnics(0));
    if (it != pass.tables.attached_nics.end()) first_nic = &it->second;
  }

  // Only a start is held back. A pod that is already running goes on to the sync below even when a
  // disk or vNIC is not ready at the moment, so a passing fault does not take it down.
  if (spec.running() && !running && !(volumes_ready && nic_ready)) {
    kovra::tracing::info(kTarget, "pod deps not ready; deferring start (Pending)",
                        {{"pod_id", spec.id()}, {"volumes_ready", volumes_ready}, {"nic_ready", nic_ready}});
    pass.in.events.resource_deduped("pod", "info", spec.id(), "pending",
                                    "waiting on dependencies (a data disk or the vNIC isn't ready); start deferred");
    // Reported as pending even when the daemon has a record of the stopped pod, whose own state
    // and containers are not passed on.
    return coarse_pod(spec.id(), kObservedPending);
  }

  // Reached only when the pod should run and its volumes and vNICs are ready, since the other
  // cases returned above. The volume list is therefore complete here.
  if (!pod) {
    kovra::CreatePodRequest req;
    req.set_name(spec.name());
    *req.mutable_containers() = to_vmm_containers(spec.containers());
    if (first_nic) {
      req.set_nic_socket_path(first_nic->socket_path);
      req.set_nic_mac_address(first_nic->mac_address);
    }
    // The pod is created under the spec's id, which is how GetPod finds it in the next pass.
    req.set_id(spec.id());
    *req.mutable_volumes() = std::move(volumes);
    noted = Clock::now();
    if (auto created = pod_call(pass, &Stub::CreatePod, req); !created) return std::unexpected(created.error());
    const double create_pod_ms = ms_since(noted);
    noted = Clock::now();
    // If this start fails, the created pod remains. The next pass finds it and takes the start
    // branch below instead of creating it again.
    auto started = start_pod(pass, spec.id());
    if (!started) return std::unexpected(started.error());
    const double start_pod_ms = ms_since(noted);
    // The total is the sum of the four measured stages, not the whole elapsed time: the vNIC check
    // and the work between calls are not in it.
    kovra::tracing::info(kTarget, "pod-create-timing",
                        {{"pod_id", spec.id()},
                         {"volumes_ms", volumes_ms},
                         {"get_pod_ms", get_pod_ms},
                         {"create_pod_ms", create_pod_ms},
                         {"start_pod_ms", start_pod_ms},
                         {"total_ms", volumes_ms + get_pod_ms + create_pod_ms + start_pod_ms}});
    return pod_observed(*started);
  }

  // An existing pod is only started. Its disks were served above, but the volume list is not sent
  // again, as only the create request carries it.
  if (!running && spec.running()) {
    auto started = start_pod(pass, spec.id());
    if (!started) return std::unexpected(started.error());
    return pod_observed(*started);
  }
  if (running && !spec.running()) {
    auto stopped = stop_pod(pass, spec.id());
    if (!stopped) return std::unexpected(stopped.error());
    return pod_observed(*stopped);
  }
  // A wanted running pod gets its full container list in every pass, changed or not, so an edited
  // spec reaches it without a comparison here.
  if (running) {
    kovra::SyncPodRequest req;
    req.set_id(spec.id());
    *req.mutable_containers() = to_vmm_containers(spec.containers());
    auto synced = pod_call(pass, &Stub::SyncPod, req);
    if (!synced) return std::unexpected(synced.error());
    return pod_observed(*synced);
  }
  // The pod exists, is not running and should not run, so it is reported as read, without a
  // further call.
  return pod_observed(*pod);
}

}  // namespace kovra::node_agent
