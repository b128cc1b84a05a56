#include "kovra/vmm/pod_service/pod_service.h"

#include <fmt/format.h>

#include "kovra/base/uuid.h"
#include "kovra/one/convert.h"
#include "kovra/tracing/tracing.h"
#include "kovra/vmm/common/utf8.h"
#include "kovra/vmm/pod_service/pod_files.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::pod_service";

grpc::Status not_yet() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "pods are not served yet"); }

grpc::Status pod_not_found(const std::string& id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("Pod {} not found", id));
}

template <typename E>
grpc::Status invalid(const E& err) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.message());
}

grpc::Status precondition(std::string text) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(text));
}

// An agent's status text as it may reach a log line or a pod record: UTF-8, and capped.
std::string agent_error(const grpc::Status& status) {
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
    std::unique_lock l(pods_mu_);
    if (auto it = pods_.find(id); it != pods_.end()) {
      it->second.state = kPodFailed;
      it->second.error_message = text;
    }
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

grpc::Status PodServiceImpl::fail_pod(const std::string& id, const std::string& text) {
  kovra::tracing::error(kTarget, text, {{"pod_id", id}});
  return fail_with(id, text);
}

std::shared_ptr<OneClient> PodServiceImpl::client_of(const std::string& id) const {
  std::shared_lock l(conns_mu_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<OneClient> PodServiceImpl::connection(const std::string& id) const { return client_of(id); }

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
    if (spec.id().empty()) rec.containers.back().set_id(Uuid::v4().to_string());
  }
  rec.volumes.assign(req.volumes().begin(), req.volumes().end());
  if (req.has_resources()) rec.resources = req.resources();
  if (req.has_nic_socket_path()) rec.nic_socket_path = req.nic_socket_path();
  if (req.has_nic_mac_address()) rec.nic_mac_address = req.nic_mac_address();
  rec.created_at = unix_now();
  if (auto r = validate_pod_volumes(rec.volumes); !r) return invalid(r.error());
  if (auto r = validate_pod_nic(rec.nic_socket_path, rec.nic_mac_address); !r) return invalid(r.error());
  if (auto r = size_vm(rec.containers, rec.resources); !r) return invalid(r.error());

  {
    std::unique_lock l(pods_mu_);
    // A pod whose guest may be live keeps its record: its start, VM and agent belong to it.
    if (starting_.contains(id)) return precondition("Pod is starting");
    if (auto it = pods_.find(id); it != pods_.end()) {
      switch (it->second.state) {
        case kPodStarting: return precondition("Pod is starting");
        case kPodRunning: return precondition("Pod is already running");
        case kPodStopping: return precondition("Pod is stopping");
        default: break;
      }
    }
    pods_.insert_or_assign(id, rec);
  }
  kovra::tracing::info(kTarget, "Pod created", {{"pod_id", id}, {"name", name}});
  resp = rec.to_wire();
  return grpc::Status::OK;
}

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
    std::unique_lock l(pods_mu_);
    auto it = pods_.find(id);
    if (it == pods_.end()) return pod_not_found(id);
    if (starting_.contains(id)) return precondition("Pod is starting");
    if (it->second.state == kPodRunning) return precondition("Pod is already running");
    // SyncPod may have brought containers that do not fit: refused before anything changes.
    auto sized = size_vm(it->second.containers, it->second.resources);
    if (!sized) return invalid(sized.error());
    auto disks = build_volume_disks(it->second.volumes);
    if (!disks) return invalid(disks.error());
    size = *sized;
    volumes = std::move(*disks);
    it->second.state = kPodStarting;
    starting_.insert(id);
    pod = it->second;
  }
  // However the start ends, it is no longer under way afterwards.
  struct Done {
    PodServiceImpl& service;
    const std::string& id;
    ~Done() {
      std::unique_lock l(service.pods_mu_);
      service.starting_.erase(id);
    }
  } done{*this, id};
  return run_start(ctx, pod, size, volumes, resp);
}

void PodServiceImpl::kill_vm(const std::string& id) {
  if (auto r = core_->kill_now(id); !r) {
    kovra::tracing::warn(kTarget, "Failed to kill the pod's VM", {{"vm_id", id}, {"error", r.error().message()}});
  }
}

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
  if (!row) return fail_pod(id, fmt::format("Failed to read the pod's VM entry: {}", row.error().message()));
  if (*row) {
    if (!(*row)->microvm) {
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
  if (auto r = copy_root_image(source, root_disk); !r) {
    return fail_pod(id, fmt::format("Failed to instantiate pod root from {}: {}", source.string(), r.error().message()));
  }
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
    std::unique_lock l(conns_mu_);
    connections_.insert_or_assign(id, *client);
  }

  const std::optional<std::string> start_error = start_in_agent(ctx, pod, volumes.entries);

  {
    std::unique_lock l(pods_mu_);
    if (auto it = pods_.find(id); it != pods_.end()) {
      PodData& rec = it->second;
      rec.state = kPodRunning;
      rec.vm_id = vm_id;
      rec.started_at = unix_now();
      rec.root_disk_path = root_disk;
      rec.error_message = start_error;
    }
  }
  kovra::tracing::info(kTarget, "Pod started", {{"pod_id", id}, {"name", pod.name}, {"vm_id", vm_id}});

  auto observed = observe_pod(id, &ctx);
  if (!observed) return observed.error();
  resp = std::move(*observed);
  return grpc::Status::OK;
}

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
  if (auto it = pods_.find(pod.id); it != pods_.end()) it->second.error_message = text;
  return text;
}

// ---------------------------------------------------------------- observation

void PodServiceImpl::settle_lost_vm(const std::string& id, const std::string& vm_id, const std::string& reason,
                                    kovra::Pod& answer) {
  const std::string text = fmt::format("pod-VM {} is gone ({}); the pod-VM must be rebuilt", vm_id, reason);
  kovra::tracing::warn(kTarget, text, {{"pod_id", id}, {"vm_id", vm_id}});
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
  std::unique_lock l(conns_mu_);
  connections_.erase(id);
}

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
    if (!row || !*row || (*row)->state != VmState::Running) {
      // A failed read counts as a missing row.
      const std::string reason = row && *row ? std::string(state_name((*row)->state)) : "no VM entry";
      settle_lost_vm(id, *pod.vm_id, reason, answer);
    }
  }
  if (!pod.vm_id) return answer;
  auto client = client_of(id);
  if (!client) return answer;

  kovra::one::GetPodRequest get;
  get.set_id(id);
  auto report = client->call(kovra::one::one_service::get_pod, get, settings_.get_timeout, caller);
  if (!report) return answer;  // no live states this time; the record stands
  sanitize_guest_report(*report);
  one_convert::merge_agent_pod(answer, *report);
  return answer;
}

grpc::Status PodServiceImpl::get_pod(grpc::ServerContext& ctx, const GetPodRequest& req, Pod& resp) {
  if (auto r = validate_pod_id(req.id()); !r) return invalid(r.error());
  auto observed = observe_pod(req.id(), &ctx);
  if (!observed) return observed.error();
  resp = std::move(*observed);
  return grpc::Status::OK;
}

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
    if (!valid_utf8(name) || ids.contains(name)) continue;
    std::error_code rm;
    // The entry itself is not followed: a link is no directory and is refused.
    auto st = fs::symlink_status(entry, rm);
    if (!rm && !fs::is_directory(st)) rm = std::make_error_code(std::errc::not_a_directory);
    // remove_all does not follow links inside the tree either.
    if (!rm) fs::remove_all(entry, rm);
    if (rm) {
      kovra::tracing::warn(kTarget, "failed to reclaim orphan scratch",
                           {{"scratch", entry.string()}, {"error", rm.message()}});
    } else {
      kovra::tracing::info(kTarget, "reclaimed orphan pod scratch disk", {{"scratch", entry.string()}});
    }
  }
}

// ---------------------------------------------------------------- not served yet

grpc::Status PodServiceImpl::delete_pod(grpc::ServerContext&, const DeletePodRequest&, DeletePodResponse&) { return not_yet(); }
grpc::Status PodServiceImpl::stop_pod(grpc::ServerContext&, const StopPodRequest&, Pod&) { return not_yet(); }
grpc::Status PodServiceImpl::pod_logs(grpc::ServerContext&, const PodLogsRequest&, kovra::rpc::Outbound<LogChunk>&) {
  return not_yet();
}
grpc::Status PodServiceImpl::pod_log_stream(grpc::ServerContext&, const PodLogStreamRequest&,
                                            kovra::rpc::Outbound<PodLogRecord>&) {
  return not_yet();
}
grpc::Status PodServiceImpl::pod_exec(grpc::ServerContext&, kovra::rpc::Inbound<PodExecInput>&,
                                      kovra::rpc::Outbound<PodExecOutput>&) {
  return not_yet();
}
grpc::Status PodServiceImpl::get_pod_network_info(grpc::ServerContext&, const GetPodNetworkInfoRequest&, PodNetworkInfo&) {
  return not_yet();
}
grpc::Status PodServiceImpl::get_pod_metrics(grpc::ServerContext&, const GetPodMetricsRequest&, PodMetrics&) {
  return not_yet();
}

}  // namespace kovra::vmm
