/*
 * Serves the pod calls by keeping a record and an agent connection per pod id, and by driving the
 * VM core and the agent inside the guest. A start claims the record, builds and boots the VM,
 * waits for its ready signal, connects and then hands the containers to the agent. Answers about
 * one pod mostly go through observe_pod, which combines the record, the VM's row and the agent's
 * report. pods_mu_ guards the records and the sets of ids being started or deleted, and conns_mu_
 * guards the connections. The two locks are not nested, and neither is held during a call to the
 * agent.
 */
#include "kovra/vmm/pod_service/pod_service.h"

#include <fmt/format.h>

#include "kovra/base/uuid.h"
#include "kovra/one/convert.h"
#include "kovra/tracing/tracing.h"
#include "kovra/vmm/common/utf8.h"
#include "kovra/vmm/pod_service/pod_files.h"
#include "kovra/vmm/pod_service/pod_logs.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::pod_service";

grpc::Status pod_not_found(const std::string& id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("Pod {} not found", id));
}

// Works for any error type with a message(), so the validators' differing error types share it.
template <typename E>
grpc::Status invalid(const E& err) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.message());
}

grpc::Status precondition(std::string text) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(text));
}

// An agent's status text as it may reach a log line or a pod record: UTF-8, and capped.
std::string agent_error(const grpc::Status& status) {
  // The cut comes last because replacing bad bytes may lengthen the text, and because cut_text
  // finds character borders correctly in valid UTF-8.
  std::string text = utf8_lossy(status.error_message());
  cut_text(text, kGuestTextMax);
  return text;
}

void to_agent(const std::vector<kovra::ContainerSpec>& specs,
              google::protobuf::RepeatedPtrField<kovra::one::ContainerSpec>& out) {
  for (const auto& spec : specs) *out.Add() = one_convert::to_agent(spec);
}

}  // namespace

PodServiceImpl::PodServiceImpl(std::shared_ptr<VmLifecycle> core, PodSettings settings)
    : core_(std::move(core)), settings_(std::move(settings)) {}

// ---------------------------------------------------------------- records

grpc::Status PodServiceImpl::fail_with(const std::string& id, const std::string& text) {
  {
    // A record that has gone is no error here: the caller still gets the INTERNAL status. The
    // record's vm_id is left as it was, and nothing is logged, so callers log first.
    std::unique_lock l(pods_mu_);
    if (auto it = pods_.find(id); it != pods_.end()) {
      it->second.state = kPodFailed;
      it->second.error_message = text;
    }
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

// For failures whose log line and status share one text. Callers that log a shorter message with
// the error as a field use fail_with directly.
grpc::Status PodServiceImpl::fail_pod(const std::string& id, const std::string& text) {
  kovra::tracing::error(kTarget, text, {{"pod_id", id}});
  return fail_with(id, text);
}

// Hands out a shared pointer, so a call in progress keeps its client alive even if the entry is
// removed from the map meanwhile. Null means that the pod has no agent connection.
std::shared_ptr<OneClient> PodServiceImpl::client_of(const std::string& id) const {
  std::shared_lock l(conns_mu_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<OneClient> PodServiceImpl::connection(const std::string& id) const { return client_of(id); }

// Takes pods_mu_ itself, so a guard must not be destroyed while its thread holds that lock.
// start_pod and delete_pod therefore create it after the locked block that inserts the id.
PodServiceImpl::UnderWay::~UnderWay() {
  std::unique_lock l(service.pods_mu_);
  set.erase(id);
}

// Finds and removes the entry under one lock, so of several callers one gets the client and the
// others get null. From then on client_of finds nothing for this id.
std::shared_ptr<OneClient> PodServiceImpl::take_client(const std::string& id) {
  std::unique_lock l(conns_mu_);
  auto node = connections_.extract(id);
  return node ? std::move(node.mapped()) : nullptr;
}

// The caller must hold pods_mu_, which guards both sets, and keep it until its own change to the
// record is made. Otherwise a start or delete could begin between the check and the change.
std::optional<grpc::Status> PodServiceImpl::busy_refusal(const std::string& id) const {
  if (starting_.contains(id)) return precondition("Pod is starting");
  if (deleting_.contains(id)) return precondition("Pod is being deleted");
  return std::nullopt;
}

// The whole record is built and validated in a local before the lock is taken, so a refused
// request changes nothing. An id already in use is accepted when its pod is neither busy,
// starting, running nor stopping, and the new record then replaces the old one.
grpc::Status PodServiceImpl::create_pod(grpc::ServerContext&, const CreatePodRequest& req, Pod& resp) {
  const std::string id = req.id().empty() ? Uuid::v4().to_string() : req.id();
  const std::string name = req.has_name() ? req.name() : default_pod_name(id);
  kovra::tracing::info(kTarget, "Creating pod", {{"pod_id", id}, {"name", name}});
  if (auto r = validate_pod_id(id); !r) return invalid(r.error());
  if (req.containers().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "At least one container is required");
  }
  // The name becomes the micro-VM's name when the pod starts: refused now if it could not be.
  if (auto r = validate_vm_name(name); !r) return invalid(r.error());

  PodData rec;
  rec.id = id;
  rec.name = name;
  rec.state = kPodCreated;
  for (const auto& spec : req.containers()) {
    rec.containers.push_back(spec);
    // A container without an id gets one now, so the id is fixed in the record before the pod
    // first starts.
    if (spec.id().empty()) rec.containers.back().set_id(Uuid::v4().to_string());
  }
  rec.volumes.assign(req.volumes().begin(), req.volumes().end());
  if (req.has_resources()) rec.resources = req.resources();
  if (req.has_nic_socket_path()) rec.nic_socket_path = req.nic_socket_path();
  if (req.has_nic_mac_address()) rec.nic_mac_address = req.nic_mac_address();
  rec.created_at = unix_now();
  if (auto r = validate_pod_volumes(rec.volumes); !r) return invalid(r.error());
  if (auto r = validate_pod_nic(rec.nic_socket_path, rec.nic_mac_address); !r) return invalid(r.error());
  // The computed size is dropped, as this is just a check. start_pod works it out again because
  // sync_pod can change the containers in between.
  if (auto r = size_vm(rec.containers, rec.resources); !r) return invalid(r.error());

  {
    std::unique_lock l(pods_mu_);
    // A pod whose guest may be live keeps its record: its start, VM and agent belong to it.
    if (auto busy = busy_refusal(id)) return *busy;
    if (auto it = pods_.find(id); it != pods_.end()) {
      switch (it->second.state) {
        case kPodStarting: return precondition("Pod is starting");
        case kPodRunning: return precondition("Pod is already running");
        case kPodStopping: return precondition("Pod is stopping");
        default: break;
      }
    }
    // Replacing the record also drops the old vm_id and root disk path. A VM left from the old pod
    // is still found, since run_start and remove_pod_vm look it up by the pod id.
    pods_.insert_or_assign(id, rec);
  }
  kovra::tracing::info(kTarget, "Pod created", {{"pod_id", id}, {"name", name}});
  resp = rec.to_wire();
  return grpc::Status::OK;
}

// Answers from the records alone, without asking the VM store or the agents. A pod whose VM has
// died is thus still listed as running until observe_pod looks at it.
grpc::Status PodServiceImpl::list_pods(grpc::ServerContext&, const ListPodsRequest&, ListPodsResponse& resp) {
  std::shared_lock l(pods_mu_);
  for (const auto& [id, pod] : pods_) *resp.add_pods() = pod.to_wire();
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- start

grpc::Status PodServiceImpl::start_pod(grpc::ServerContext& ctx, const StartPodRequest& req, Pod& resp) {
  const std::string& id = req.id();
  kovra::tracing::info(kTarget, "Starting pod", {{"pod_id", id}});
  if (auto r = validate_pod_id(id); !r) return invalid(r.error());
  PodData pod;
  VmSize size;
  VolumeDisks volumes;
  {
    // The checks and the move to Starting happen under one exclusive lock, so of two simultaneous
    // starts the second sees the first one's claim and is refused.
    std::unique_lock l(pods_mu_);
    auto it = pods_.find(id);
    if (it == pods_.end()) return pod_not_found(id);
    if (auto busy = busy_refusal(id)) return *busy;
    if (it->second.state == kPodRunning) return precondition("Pod is already running");
    // The stop under way still owns the VM; the pod may be started once it is Stopped.
    if (it->second.state == kPodStopping) return precondition("Pod is stopping");
    // SyncPod may have brought containers that do not fit: refused before anything changes.
    auto sized = size_vm(it->second.containers, it->second.resources);
    if (!sized) return invalid(sized.error());
    auto disks = build_volume_disks(it->second.volumes);
    if (!disks) return invalid(disks.error());
    size = *sized;
    volumes = std::move(*disks);
    it->second.state = kPodStarting;
    starting_.insert(id);
    // The start works on this copy. A sync_pod arriving meanwhile can change the stored
    // containers, but the size, the disks and the list sent to the agent all stay from the same
    // moment.
    pod = it->second;
  }
  // However the start ends, it is no longer under way afterwards.
  const UnderWay done{*this, starting_, id};
  return run_start(ctx, pod, size, volumes, resp);
}

// Best effort: a failed kill is logged and not returned, so the caller can still report the error
// that made the kill necessary.
void PodServiceImpl::kill_vm(const std::string& id) {
  if (auto r = core_->kill_now(id); !r) {
    kovra::tracing::warn(kTarget, "Failed to kill the pod's VM", {{"vm_id", id}, {"error", r.error().message()}});
  }
}

// The order matters: the old connection and VM go first, then the disks are rewritten, the VM
// entry is created, the listener is bound and the VM is booted. A failure before core_->start has
// no newly booted VM to end; from that call until the agent is connected, each failure kills the
// VM before marking the pod failed.
grpc::Status PodServiceImpl::run_start(grpc::ServerContext& ctx, const PodData& pod, const VmSize& size,
                                       const VolumeDisks& volumes, Pod& resp) {
  const std::string& id = pod.id;
  // Whatever agent the pod had belongs to the VM this start replaces.
  {
    std::unique_lock l(conns_mu_);
    connections_.erase(id);
  }

  // A VM of this pod that may still run (taken over after a restart, a stop under way, a
  // hypervisor the store lost) is ended before its disks are rewritten. An id that names an
  // ordinary VM is not the pod's to take.
  auto row = core_->store().get(id);
  // There are two levels here: an empty `row` is a failed read, an empty `*row` means that no such
  // VM exists. A failed read ends the start, because a VM still running on these disks could not
  // be ruled out.
  if (!row) return fail_pod(id, fmt::format("Failed to read the pod's VM entry: {}", row.error().message()));
  if (*row) {
    if (!(*row)->microvm) {
      // The record is marked failed so that it does not stay Starting. The status from fail_pod is
      // dropped because the caller gets FAILED_PRECONDITION here instead of INTERNAL.
      const std::string text = fmt::format("VM {} exists and is not a pod VM; choose another pod id", id);
      (void)fail_pod(id, text);
      return precondition(text);
    }
    if (auto killed = core_->kill_now(id); !killed) {
      return fail_pod(id, fmt::format("Failed to stop the pod's earlier VM: {}", killed.error().message()));
    }
  }

  auto dir = core_->hypervisor().prepare_vm_dir(id);
  if (!dir) return fail_pod(id, fmt::format("Failed to prepare VM directory: {}", dir.error().message()));
  const auto source = settings_.image_dir / "rootfs.raw";
  const std::string root_disk = (*dir / "root.raw").string();
  // Each start copies the image afresh over the root disk, so nothing a previous run wrote to its
  // root survives.
  if (auto r = copy_root_image(source, root_disk); !r) {
    return fail_pod(id, fmt::format("Failed to instantiate pod root from {}: {}", source.string(), r.error().message()));
  }
  // The scratch disk is truncated as well, which is why the earlier VM has to be ended before this
  // point.
  auto scratch = create_scratch_disk(settings_.scratch_root, id);
  if (!scratch) return fail_pod(id, fmt::format("Failed to create pod scratch disk: {}", scratch.error().message()));

  PodVmInputs inputs;
  inputs.size = size;
  inputs.kernel = settings_.image_dir / "bzImage";
  inputs.cmdline = read_one_cmdline(settings_.image_dir);
  inputs.root_disk = root_disk;
  inputs.scratch_disk = scratch->string();
  inputs.volume_disks = volumes.disks;
  inputs.nic_socket = pod.nic_socket_path;
  inputs.nic_mac = pod.nic_mac_address;
  const kovra::VmConfig config = pod_vm_config(inputs);

  auto entry = core_->create(id, pod.name, config, true);
  if (!entry) {
    kovra::tracing::error(kTarget, "Failed to create VM entry for pod", {{"pod_id", id}, {"error", entry.error().message()}});
    return fail_with(id, fmt::format("Failed to create VM entry: {}", entry.error().message()));
  }
  const std::string vm_id = entry->id;
  const uint32_t cid = vm_id_to_cid(id);
  kovra::tracing::info(kTarget, "Calculated vsock CID", {{"pod_id", id}, {"cid", cid}});

  // Bound before the VM boots, so that a guest that comes up fast finds it.
  const auto vsock = vsock_socket_path(core_->hypervisor().data_dir(), vm_id);
  auto listener = ReadySignalListener::bind(vsock, kReadyPort);
  if (!listener) {
    kovra::tracing::error(kTarget, "Failed to create ready listener", {{"pod_id", id}, {"error", listener.error().message()}});
    return fail_with(id, fmt::format("Failed to create ready listener: {}", listener.error().message()));
  }

  kovra::tracing::info(kTarget, "Starting MicroVM for pod", {{"vm_id", vm_id}, {"pod_id", id}, {"cid", cid}});
  StartOptions options;
  options.config = config;
  options.vsock_cid = cid;
  options.announce = false;
  options.failure_prefix = "";
  auto started = core_->start(vm_id, options);
  if (!started) {
    kovra::tracing::error(kTarget, "Failed to start MicroVM", {{"vm_id", vm_id}, {"error", started.error().message()}});
    // A start cut short after its launch may have left the hypervisor running.
    kill_vm(vm_id);
    return fail_with(id, fmt::format("Failed to start MicroVM: {}", started.error().message()));
  }
  kovra::tracing::debug(kTarget, "MicroVM started", {{"vm_id", vm_id}, {"pod_id", id}});

  // The wait consumes the listener and is also given a test for the caller's cancellation, so a
  // start need not hold out for the full ready_timeout once nobody wants the answer. Either way
  // the VM is killed below.
  auto ready = std::move(*listener).wait(settings_.ready_timeout, [&ctx] { return ctx.IsCancelled(); });
  if (!ready) {
    kovra::tracing::error(kTarget, "Failed waiting for ready signal",
                          {{"pod_id", id}, {"cid", cid}, {"error", ready.error().message()}});
    kill_vm(vm_id);
    return fail_with(id, fmt::format("Ready signal failed: {}", ready.error().message()));
  }
  kovra::tracing::info(kTarget, "Received ready signal from kovra-one", {{"pod_id", id}, {"cid", cid}});

  auto client = OneClient::connect(vsock, settings_.connect_timeout);
  if (!client) {
    kovra::tracing::error(kTarget, "Failed to connect to kovra-one", {{"pod_id", id}, {"error", client.error().message()}});
    kill_vm(vm_id);
    return fail_with(id, fmt::format("vsock connection failed: {}", client.error().message()));
  }
  kovra::tracing::info(kTarget, "Connected to kovra-one via vsock", {{"pod_id", id}});
  {
    // The connection must be registered before start_in_agent runs, because that method fetches
    // its client from this map.
    std::unique_lock l(conns_mu_);
    connections_.insert_or_assign(id, *client);
  }

  // A container failure does not fail the pod. If the agent answers "no such image", the pod
  // becomes Running with the message "Container start failed: no such image", and its VM and
  // connection stay for a later sync, stop or delete.
  const std::optional<std::string> start_error = start_in_agent(ctx, pod, volumes.entries);

  {
    std::unique_lock l(pods_mu_);
    if (auto it = pods_.find(id); it != pods_.end()) {
      PodData& rec = it->second;
      rec.state = kPodRunning;
      rec.vm_id = vm_id;
      rec.started_at = unix_now();
      rec.root_disk_path = root_disk;
      // Assigned even when empty, which clears the message left by an earlier failed start.
      rec.error_message = start_error;
    }
  }
  kovra::tracing::info(kTarget, "Pod started", {{"pod_id", id}, {"name", pod.name}, {"vm_id", vm_id}});

  // The record has to say Running by now, since observe_pod checks the VM of running pods alone.
  // If the VM has died in the meantime, the caller is told Failed.
  auto observed = observe_pod(id, &ctx);
  if (!observed) return observed.error();
  resp = std::move(*observed);
  return grpc::Status::OK;
}

// Creates the pod in the agent and then starts it. A failed create is merely logged and the start
// is sent regardless, so the start's result alone decides what is returned: nothing on success,
// otherwise the text for the record.
std::optional<std::string> PodServiceImpl::start_in_agent(grpc::ServerContext& ctx, const PodData& pod,
                                                          const std::vector<kovra::one::PodVolume>& entries) {
  // Gone when the pod was stopped, deleted or found lost meanwhile.
  auto client = client_of(pod.id);
  if (!client) return std::nullopt;

  kovra::one::CreatePodRequest create;
  create.set_id(pod.id);
  create.set_name(pod.name);
  to_agent(pod.containers, *create.mutable_containers());
  for (const auto& entry : entries) *create.add_volumes() = entry;
  auto created = client->call(kovra::one::one_service::create_pod, create, settings_.start_timeout, &ctx);
  if (!created) {
    kovra::tracing::warn(kTarget, "Failed to create pod in kovra-one",
                         {{"pod_id", pod.id}, {"error", agent_error(created.error())}});
  } else {
    kovra::tracing::debug(kTarget, "Pod created in kovra-one", {{"pod_id", pod.id}});
  }

  kovra::one::StartPodRequest start;
  start.set_id(pod.id);
  auto started = client->call(kovra::one::one_service::start_pod, start, settings_.start_timeout, &ctx);
  if (started) {
    kovra::tracing::debug(kTarget, "Pod started in kovra-one", {{"pod_id", pod.id}});
    return std::nullopt;
  }
  const std::string why = agent_error(started.error());
  kovra::tracing::warn(kTarget, "Failed to start pod in kovra-one", {{"pod_id", pod.id}, {"error", why}});
  std::string text = fmt::format("Container start failed: {}", why);
  std::unique_lock l(pods_mu_);
  // Stored at once. run_start writes the same text again when it sets the pod to Running.
  if (auto it = pods_.find(pod.id); it != pods_.end()) it->second.error_message = text;
  return text;
}

// ---------------------------------------------------------------- observation

void PodServiceImpl::settle_lost_vm(const std::string& id, const std::string& vm_id, const std::string& reason,
                                    kovra::Pod& answer) {
  const std::string text = fmt::format("pod-VM {} is gone ({}); the pod-VM must be rebuilt", vm_id, reason);
  kovra::tracing::warn(kTarget, text, {{"pod_id", id}, {"vm_id", vm_id}});
  // The answer was built from a record that said Running, so it is corrected in every case, even
  // when the stored record has moved on and is left alone below.
  answer.set_state(kPodFailed);
  answer.set_error_message(text);
  {
    std::unique_lock l(pods_mu_);
    auto it = pods_.find(id);
    // Only the record this observation read: a later start or a new pod keeps its own state.
    if (it != pods_.end() && it->second.state == kPodRunning && it->second.vm_id == vm_id) {
      it->second.state = kPodFailed;
      it->second.error_message = text;
    }
  }
  // Without a connection observe_pod skips its agent call, so a lost VM costs the caller no wait
  // for get_timeout.
  std::unique_lock l(conns_mu_);
  connections_.erase(id);
}

// Copies the record under a shared lock and works on the copy, so slow store and agent calls block
// no other request. The answer starts as the record, is corrected if the VM is gone, and gains the
// agent's live states if the agent replies. An unknown pod is the one case that returns an error.
std::expected<kovra::Pod, grpc::Status> PodServiceImpl::observe_pod(const std::string& id,
                                                                     const grpc::ServerContext* caller) {
  PodData pod;
  {
    std::shared_lock l(pods_mu_);
    auto it = pods_.find(id);
    if (it == pods_.end()) return std::unexpected(pod_not_found(id));
    pod = it->second;
  }
  kovra::Pod answer = pod.to_wire();
  if (pod.state == kPodRunning && pod.vm_id) {
    auto row = core_->store().get(*pod.vm_id);
    // Three cases count as lost: the read failed, the row is missing, or the row has a state other
    // than Running.
    if (!row || !*row || (*row)->state != VmState::Running) {
      // A failed read counts as a missing row.
      const std::string reason = row && *row ? std::string(state_name((*row)->state)) : "no VM entry";
      settle_lost_vm(id, *pod.vm_id, reason, answer);
    }
  }
  // A pod that has not been started, or was stopped properly, has no vm_id, and its record is the
  // full answer.
  if (!pod.vm_id) return answer;
  auto client = client_of(id);
  if (!client) return answer;

  kovra::one::GetPodRequest get;
  get.set_id(id);
  auto report = client->call(kovra::one::one_service::get_pod, get, settings_.get_timeout, caller);
  if (!report) return answer;  // no live states this time; the record stands
  // This must come before the merge: the report is written inside the guest, and the merge puts it
  // into the answer.
  sanitize_guest_report(*report);
  one_convert::merge_agent_pod(answer, *report);
  return answer;
}

// This read can also write: when the pod's VM is gone, observe_pod marks the stored record as
// failed and drops the connection.
grpc::Status PodServiceImpl::get_pod(grpc::ServerContext& ctx, const GetPodRequest& req, Pod& resp) {
  if (auto r = validate_pod_id(req.id()); !r) return invalid(r.error());
  auto observed = observe_pod(req.id(), &ctx);
  if (!observed) return observed.error();
  resp = std::move(*observed);
  return grpc::Status::OK;
}

// Stores the new containers first and then passes them to the agent if one is connected. An agent
// failure is logged without failing the call, so the record can be ahead of the guest. Whether the
// containers fit the VM is not checked here but at the next start.
grpc::Status PodServiceImpl::sync_pod(grpc::ServerContext& ctx, const SyncPodRequest& req, Pod& resp) {
  const std::string& id = req.id();
  kovra::tracing::debug(kTarget, "SyncPod", {{"pod_id", id}, {"containers", req.containers_size()}});
  if (auto r = validate_pod_id(id); !r) return invalid(r.error());
  {
    std::unique_lock l(pods_mu_);
    auto it = pods_.find(id);
    if (it == pods_.end()) return pod_not_found(id);
    // An empty list keeps the stored specifications.
    if (!req.containers().empty()) it->second.containers.assign(req.containers().begin(), req.containers().end());
  }
  if (auto client = client_of(id)) {
    kovra::one::SyncPodRequest sync;
    sync.set_id(id);
    // The agent gets the request's own list, not the stored one, so an empty request reaches it as
    // an empty list.
    for (const auto& spec : req.containers()) *sync.add_containers() = one_convert::to_agent(spec);
    auto answer = client->call(kovra::one::one_service::sync_pod, sync, settings_.sync_timeout, &ctx);
    if (!answer) {
      kovra::tracing::warn(kTarget, "SyncPod to kovra-one failed", {{"pod_id", id}, {"error", agent_error(answer.error())}});
    }
  }
  auto observed = observe_pod(id, &ctx);
  if (!observed) return observed.error();
  resp = std::move(*observed);
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- start-up

void PodServiceImpl::reclaim_orphan_scratch() const {
  namespace fs = std::filesystem;
  // Removes each scratch entry whose name is not the id of a VM in the store. It has to run before
  // pods are started: run_start makes the scratch disk before the VM entry, so a pod between those
  // two steps would look orphaned. A scratch root that cannot be opened, such as one not yet
  // created, ends the work quietly.
  std::error_code ec;
  fs::directory_iterator it(settings_.scratch_root, ec), end;
  if (ec) return;
  auto vms = core_->store().list_all();
  // Without the list every entry would look orphaned: remove nothing.
  if (!vms) {
    kovra::tracing::warn(kTarget, "cannot list VMs; pod scratch left alone", {{"error", vms.error().message()}});
    return;
  }
  std::set<std::string> ids;
  for (const auto& vm : *vms) ids.insert(vm.id);
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    // Names that are not valid UTF-8 are left in place along with those of known VMs.
    if (!valid_utf8(name) || ids.contains(name)) continue;
    // Kept apart from `ec`, which the loop reads as a failure of the directory walk. One entry
    // that cannot be removed must not end the walk for the rest.
    std::error_code rm;
    // A plain file or a link goes as it is (a link is removed, never followed, so its target
    // stays); remove_all follows no link inside a directory's tree either.
    fs::remove_all(entry, rm);
    if (rm) {
      kovra::tracing::warn(kTarget, "failed to reclaim orphan scratch",
                           {{"scratch", entry.string()}, {"error", rm.message()}});
    } else {
      kovra::tracing::info(kTarget, "reclaimed orphan pod scratch disk", {{"scratch", entry.string()}});
    }
  }
}

// ---------------------------------------------------------------- stop and delete

grpc::Status PodServiceImpl::stop_pod(grpc::ServerContext&, const StopPodRequest& req, Pod& resp) {
  const std::string& id = req.id();
  kovra::tracing::info(kTarget, "Stopping pod", {{"pod_id", id}});
  if (auto r = validate_pod_id(id); !r) return invalid(r.error());
  PodData pod;
  {
    // Setting Stopping under the lock is the claim: a second stop, a start or a create is refused
    // from here on. A delete is still let through, so the code below has to cope with the VM or
    // the record vanishing.
    std::unique_lock l(pods_mu_);
    auto it = pods_.find(id);
    if (it == pods_.end()) return pod_not_found(id);
    if (deleting_.contains(id)) return precondition("Pod is being deleted");
    if (it->second.state != kPodRunning) return precondition("Pod is not running");
    it->second.state = kPodStopping;
    pod = it->second;
  }
  // Zero stands for an unset timeout and selects the default.
  const uint32_t grace = req.timeout_seconds() != 0 ? req.timeout_seconds() : kDefaultStopGraceSeconds;

  // From here the stop runs to its end whether or not the caller stays: the pod must not be left
  // Stopping. Only the VM manager's shutdown cuts it short.
  std::optional<std::string> failure;
  if (pod.vm_id) {
    // The client is taken out of the map before the stop is sent, so new log, metrics and network
    // calls are turned away while the guest shuts down.
    if (auto client = take_client(id)) {
      kovra::tracing::debug(kTarget, "Sending stop request to one", {{"pod_id", id}});
      kovra::one::StopPodRequest stop;
      stop.set_id(id);
      stop.set_timeout_seconds(grace);
      // The agent gets the grace period plus a margin to answer. With a grace of 10 s and a margin
      // of 2 s, the call is given up after 12 s.
      const auto limit = std::chrono::milliseconds(std::chrono::seconds(grace)) + settings_.stop_margin;
      auto answer = client->call(kovra::one::one_service::stop_pod, stop, limit, stopping_.get_token());
      if (!answer) {
        kovra::tracing::warn(kTarget, "Failed to stop pod via one, will kill VM",
                             {{"pod_id", id}, {"error", agent_error(answer.error())}});
      }
    }
    // This runs whether or not the agent answered, because stopping the containers does not end
    // the VM.
    auto stopped = core_->stop_wait(*pod.vm_id, std::chrono::seconds(grace), stopping_.get_token());
    if (!stopped && stopped.error().kind() == LifecycleErrorKind::Unavailable) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, stopped.error().message());
    }
    // A VM whose row has gone meanwhile (a forced delete) has nothing left to stop.
    if (!stopped && stopped.error().kind() != LifecycleErrorKind::NotFound) {
      kovra::tracing::warn(kTarget, "Failed to stop VM for pod", {{"vm_id", *pod.vm_id}, {"error", stopped.error().message()}});
      failure = fmt::format("Failed to stop VM: {}", stopped.error().message());
    }
  }

  {
    std::unique_lock l(pods_mu_);
    if (auto it = pods_.find(id); it != pods_.end()) {
      if (failure) {
        // The guest may still run: the pod keeps its VM, for a later delete to end.
        it->second.state = kPodFailed;
        it->second.error_message = *failure;
      } else {
        it->second.state = kPodStopped;
        // Without a vm_id, observe_pod no longer looks for the VM and so cannot report this
        // stopped pod as lost. The root disk path stays, for delete_pod to remove the file.
        it->second.vm_id.reset();
      }
    }
  }
  if (failure) return grpc::Status(grpc::StatusCode::INTERNAL, *failure);
  kovra::tracing::info(kTarget, "Pod stopped", {{"pod_id", id}, {"name", pod.name}});
  // Read afresh because `pod` was copied while the state was Stopping.
  std::shared_lock l(pods_mu_);
  auto it = pods_.find(id);
  if (it == pods_.end()) return pod_not_found(id);  // deleted while it stopped
  resp = it->second.to_wire();
  return grpc::Status::OK;
}

// Works from the outside in: the connection is dropped, the VM is ended, the scratch directory is
// removed and the record goes last. If the VM cannot be dealt with, the record and the scratch
// disk stay, so the delete can be repeated. The force flag matters for a Running pod and has no
// effect in other states.
grpc::Status PodServiceImpl::delete_pod(grpc::ServerContext&, const DeletePodRequest& req, DeletePodResponse&) {
  const std::string& id = req.id();
  kovra::tracing::info(kTarget, "Deleting pod", {{"pod_id", id}, {"force", req.force()}});
  if (auto r = validate_pod_id(id); !r) return invalid(r.error());
  PodData pod;
  {
    std::unique_lock l(pods_mu_);
    auto it = pods_.find(id);
    if (it == pods_.end()) return pod_not_found(id);
    if (auto busy = busy_refusal(id)) return *busy;
    if (it->second.state == kPodRunning && !req.force()) {
      return precondition("Pod is running. Use force=true to delete anyway");
    }
    // The deletion is noted in a set instead of in the pod's state, so a delete that fails early
    // leaves the state as it was.
    deleting_.insert(id);
    pod = it->second;
  }
  const UnderWay done{*this, deleting_, id};

  take_client(id);  // dropped: nothing is sent to the agent
  if (auto st = remove_pod_vm(pod); !st.ok()) return st;

  std::error_code ec;
  std::filesystem::remove_all(settings_.scratch_root / id, ec);  // a missing directory is fine
  {
    std::unique_lock l(pods_mu_);
    pods_.erase(id);
  }
  kovra::tracing::info(kTarget, "Pod deleted", {{"pod_id", id}, {"name", pod.name}});
  return grpc::Status::OK;
}

// Looks the VM up by the pod's id and not by its vm_id, which is recorded only once a start has
// succeeded. This also catches a VM left over from a failed start. An OK status tells delete_pod
// that it may remove the scratch disk and the record.
grpc::Status PodServiceImpl::remove_pod_vm(const PodData& pod) {
  const std::string& id = pod.id;
  auto row = core_->store().get(id);
  if (!row) {
    // Whether a guest still runs is unknown: nothing is removed.
    const std::string text = fmt::format("Failed to read the pod's VM entry: {}", row.error().message());
    kovra::tracing::error(kTarget, text, {{"pod_id", id}});
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  // An ordinary VM of the same id was never this pod's (its start refuses such an id).
  if (*row && !(*row)->microvm) return grpc::Status::OK;
  if (*row) {
    // The pid-proven kill of the lifecycle core; a VM recorded stopped with nothing left of it is
    // not touched.
    auto killed = core_->kill_now(id);
    // NotFound means that the VM has gone since the row was read, which is the result wanted here.
    if (!killed && killed.error().kind() != LifecycleErrorKind::NotFound) {
      // The guest may still run: its rows stay for recovery and the watcher, its disks and the
      // record stay for a later delete.
      const std::string text = fmt::format("Failed to kill VM for pod: {}", killed.error().message());
      kovra::tracing::error(kTarget, "Failed to kill VM for pod", {{"vm_id", id}, {"error", killed.error().message()}});
      (void)fail_with(id, text);
      return grpc::Status(grpc::StatusCode::INTERNAL, text);
    }
    auto removed = core_->remove(id, false);
    // By now the VM has been ended, so a leftover entry is logged and does not stop the deletion.
    if (!removed && removed.error().kind() != LifecycleErrorKind::NotFound) {
      kovra::tracing::warn(kTarget, "Failed to delete VM entry for pod", {{"pod_id", id}, {"error", removed.error().message()}});
    }
  }
  std::error_code ec;
  // The error code is ignored, so a root disk that has already gone does not hold up the delete.
  if (pod.root_disk_path) std::filesystem::remove(*pod.root_disk_path, ec);
  core_->hypervisor().remove_vm_dir(id);
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- logs

namespace {

// Relays the agent's stream to the caller item by item and ends with the agent's status. A
// failure before the first item is the call's own ("{prefix}: {}"). When the caller goes away,
// the agent's stream is cancelled.
template <typename Req, typename AgentItem, typename Item>
grpc::Status relay_stream(OneClient& client, const kovra::rpc::ServerStreamingMethod<Req, AgentItem>& method,
                          const Req& req, grpc::ServerContext& ctx, kovra::rpc::Outbound<Item>& out,
                          std::string_view prefix) {
  auto opened = client.open(method, req, &ctx);
  if (!opened) return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("{}: {}", prefix, agent_error(opened.error())));
  auto& [channel, stream] = *opened;
  // `first` decides how a failure is reported. If the agent fails at once, the caller gets
  // INTERNAL with the prefix, such as "kovra-one Logs: ...". If it fails after three items, the
  // caller gets the agent's own code and text without the prefix.
  for (bool first = true;; first = false) {
    auto next = stream.next();
    if (!next) {
      // The client is told which channel the error came from before the error is turned into a
      // status, so it can retire a connection that has gone.
      client.retire_if_gone(channel, next.error());
      if (first) {
        return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("{}: {}", prefix, agent_error(next.error())));
      }
      return grpc::Status(next.error().error_code(), agent_error(next.error()));
    }
    // next() has three results: an error, an empty value for the regular end of the stream, or an
    // item.
    if (!*next) return grpc::Status::OK;
    if (!out.write(one_convert::from_agent(**next))) {
      // The caller has gone: the agent's stream is cancelled and drained to its end.
      stream.context().TryCancel();
      // The loop ends on an error, which the cancellation normally brings, or on the regular end
      // of the stream.
      while (auto rest = stream.next()) {
        if (!*rest) break;
      }
      return grpc::Status(grpc::StatusCode::CANCELLED, "the caller went away");
    }
  }
}

}  // namespace

// Has two sources. With `serial` set, one slice of the console file on the host is sent, which
// works without an agent and even after the VM has ended, as long as the file is there. Otherwise
// the agent's log stream is relayed until it ends.
grpc::Status PodServiceImpl::pod_logs(grpc::ServerContext& ctx, const PodLogsRequest& req,
                                      kovra::rpc::Outbound<LogChunk>& out) {
  const std::string& id = req.pod_id();
  // The id becomes a path: refused before anything is built from it.
  if (auto r = validate_pod_id(id); !r) return invalid(r.error());
  if (req.serial()) {
    // The console needs no pod: an id that names none reads a missing file.
    const auto path = core_->hypervisor().vm_root() / id / "console.log";
    auto slice = read_log_slice(path, req.since_bytes());
    if (!slice) return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("read serial log: {}", slice.error().message()));
    LogChunk chunk;
    chunk.set_data(std::move(slice->data));
    // The caller passes this back as since_bytes to go on where the slice ended, because one slice
    // may not reach the end of the file.
    chunk.set_next_offset(slice->next_offset);
    out.write(chunk);  // a caller that has gone loses nothing
    return grpc::Status::OK;
  }
  // The connection is what counts here, not the pod's state. An unknown id and a stopped pod
  // therefore get the same UNAVAILABLE answer.
  auto client = client_of(id);
  if (!client) return grpc::Status(grpc::StatusCode::UNAVAILABLE, fmt::format("pod {} is not running", id));
  kovra::one::LogsRequest agent_req = one_convert::to_agent(req);
  agent_req.set_follow(false);  // the agent never waits for new output here
  return relay_stream(*client, kovra::one::one_service::logs, agent_req, ctx, out, "kovra-one Logs");
}

// Relays the agent's records under the same connection rule as pod_logs. The converted request is
// passed on without changes, whereas pod_logs switches following off.
grpc::Status PodServiceImpl::pod_log_stream(grpc::ServerContext& ctx, const PodLogStreamRequest& req,
                                            kovra::rpc::Outbound<PodLogRecord>& out) {
  const std::string& id = req.pod_id();
  if (auto r = validate_pod_id(id); !r) return invalid(r.error());
  auto client = client_of(id);
  if (!client) return grpc::Status(grpc::StatusCode::UNAVAILABLE, fmt::format("pod {} is not running", id));
  return relay_stream(*client, kovra::one::one_service::log_stream, one_convert::to_agent(req), ctx, out,
                      "kovra-one LogStream");
}

// ---------------------------------------------------------------- metrics, network information, exec

std::expected<std::shared_ptr<OneClient>, grpc::Status> PodServiceImpl::running_client(const std::string& id) const {
  // Each obstacle gets its own status: INVALID_ARGUMENT for a bad id, NOT_FOUND for an unknown
  // pod, FAILED_PRECONDITION for one that is not running and UNAVAILABLE for a missing connection.
  if (auto r = validate_pod_id(id); !r) return std::unexpected(invalid(r.error()));
  {
    std::shared_lock l(pods_mu_);
    auto it = pods_.find(id);
    if (it == pods_.end()) return std::unexpected(pod_not_found(id));
    if (it->second.state != kPodRunning) return std::unexpected(precondition("Pod is not running"));
  }
  // The state and the connection are read under different locks, so a stop can take the client in
  // between. A pod just seen as Running may therefore have none.
  auto client = client_of(id);
  if (!client) return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "No connection to pod"));
  return client;
}

// Asks the agent for current values and keeps no copy here. Any failure of that call becomes
// INTERNAL, with the agent's text shortened by agent_error, so the agent's own status code does
// not reach the caller.
grpc::Status PodServiceImpl::get_pod_metrics(grpc::ServerContext& ctx, const GetPodMetricsRequest& req,
                                             PodMetrics& resp) {
  auto client = running_client(req.pod_id());
  if (!client) return client.error();
  auto metrics = (*client)->call(kovra::one::one_service::get_metrics, kovra::one::Empty(), settings_.info_timeout, &ctx);
  if (!metrics) {
    return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("Failed to get metrics: {}", agent_error(metrics.error())));
  }
  resp = one_convert::from_agent(*metrics);
  return grpc::Status::OK;
}

// Follows the same path as get_pod_metrics, with the same checks, time limit and handling of agent
// failures.
grpc::Status PodServiceImpl::get_pod_network_info(grpc::ServerContext& ctx, const GetPodNetworkInfoRequest& req,
                                                  PodNetworkInfo& resp) {
  kovra::tracing::info(kTarget, "Getting pod network info", {{"pod_id", req.pod_id()}});
  auto client = running_client(req.pod_id());
  if (!client) return client.error();
  auto info =
      (*client)->call(kovra::one::one_service::get_network_info, kovra::one::Empty(), settings_.info_timeout, &ctx);
  if (!info) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("Failed to get network info: {}", agent_error(info.error())));
  }
  resp = one_convert::from_agent(*info);
  return grpc::Status::OK;
}

grpc::Status PodServiceImpl::pod_exec(grpc::ServerContext&, kovra::rpc::Inbound<PodExecInput>&,
                                      kovra::rpc::Outbound<PodExecOutput>&) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Pod exec not yet implemented");
}

}  // namespace kovra::vmm
