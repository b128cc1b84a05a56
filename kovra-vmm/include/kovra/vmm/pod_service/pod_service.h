// PodServiceImpl: the server of `kovra.PodService`. A pod is a set of containers that the in-guest
// agent runs inside a micro-VM of the pod's own; the pod record lives only in this object's
// `pods` map, while the micro-VM is an ordinary VM of the lifecycle core (created with the
// micro-VM flag, started with a kernel-boot configuration and a vsock context id, killed) whose
// id is the pod id. The agent is reached through a `OneClient` per started pod, kept in the
// `connections` map.
//
// Refusals come first: pod ids are checked before they become paths (validate_pod_id), and what
// would reach the hypervisor's command line or wrap in the sizing is refused at CreatePod (and
// the sizing again at StartPod, since SyncPod may have changed the containers).
//
// A pod start never touches the disks of a live guest: one start per pod at a time (a second
// answers FailedPrecondition "Pod is starting"; CreatePod of a pod that is starting, running or
// stopping is refused likewise, and so is StartPod of a stopping pod), and a VM of the pod still recorded as anything but cleanly
// stopped (for instance taken over after a restart of the VM manager) is killed before its files
// are rewritten. A start that fails once the VM may be running kills the VM and fails the pod.
//
// What the guest reports is untrusted (sanitize_guest_report) and never stored; each single-pod
// read asks the agent again.
//
// Stop and delete: StopPod asks the agent to stop the pod (bounded by the grace period plus a
// margin), then stops the micro-VM through the lifecycle core and waits for it (graceful
// shutdown, the grace period, one pid-proven kill); it runs to its end even when its caller
// goes away, so a pod never stays Stopping. A pod whose VM did not stop is Failed, not Stopped.
// DeletePod kills the micro-VM the same way, then removes its row, its directory, the scratch
// directory and the record; when the kill fails it keeps the rows and the record and fails. A
// pod whose delete is under way refuses other changes ("Pod is being deleted"), as one whose
// start is under way does ("Pod is starting"). An id that names an ordinary VM never has that
// VM touched.
//
// Logs: PodLogs reads the console log in slices (pod_logs.h) or relays the agent's `Logs`
// stream; PodLogStream relays its `LogStream`. A relay forwards item by item on the handler's
// thread (one item in flight, so a slow reader slows the agent), ends with the agent's status,
// and cancels the agent's stream when its caller goes away.
//
// Locking: `pods_mu_` guards the records and the sets of starts and deletes in flight,
// `conns_mu_` the agent clients; each is held only for short sections (copy, insert, update),
// never across a store call, a hypervisor step, the ready wait or an agent call, and never both
// at once. Every unary agent call has a deadline, so a hung guest delays only the requests about
// its own pod; streams last as long as the agent and the caller keep them. Handlers run on the
// gRPC server's threads and block; nothing here starts a thread. `shutdown()` ends the waits of
// stops under way and cancels their agent calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/vmm/pod_service/pod_record.h"
#include "kovra/vmm/pod_service/pod_spec.h"
#include "kovra/vmm/pod_service/ready_listener.h"
#include "kovra/vmm/pod_service/vsock_client.h"
#include "kovra/vmm/vm/lifecycle.h"

namespace kovra::vmm {

// Where pod micro-VMs keep their scratch disks, one entry per VM id.
inline constexpr std::string_view kPodScratchRoot = "/var/lib/kovra-stor/pod-scratch";

struct PodSettings {
  std::filesystem::path scratch_root = std::filesystem::path(kPodScratchRoot);
  // The guest image: "bzImage", "rootfs.raw" and an optional "cmdline".
  std::filesystem::path image_dir = std::filesystem::path(kPodImageDir);
  std::chrono::milliseconds ready_timeout = kReadyTimeout;
  std::chrono::milliseconds connect_timeout = kVsockConnectTimeout;
  // Deadlines of the agent calls (dialling included): GetPod, SyncPod, and each of the start's
  // CreatePod and StartPod.
  std::chrono::milliseconds get_timeout{5000};
  std::chrono::milliseconds sync_timeout{10000};
  std::chrono::milliseconds start_timeout{60000};
  // The agent's StopPod may take the grace period plus this margin.
  std::chrono::milliseconds stop_margin{5000};
  // Deadline of the agent's GetMetrics and GetNetworkInfo.
  std::chrono::milliseconds info_timeout{10000};
};

// The grace period of a StopPod that gives none.
inline constexpr uint32_t kDefaultStopGraceSeconds = 10;

class PodServiceImpl : public kovra::pod_service_server::PodService {
 public:
  explicit PodServiceImpl(std::shared_ptr<VmLifecycle> core, PodSettings settings = {});

  // Removes every entry of the scratch root whose name is no stored VM id: a directory with its
  // contents, a plain file, a symbolic link (the link itself; no link is ever followed). Skipped
  // entirely when the stored VMs cannot be listed. Never fails.
  void reclaim_orphan_scratch() const;

  grpc::Status create_pod(grpc::ServerContext&, const CreatePodRequest&, Pod&) override;
  grpc::Status get_pod(grpc::ServerContext&, const GetPodRequest&, Pod&) override;
  grpc::Status list_pods(grpc::ServerContext&, const ListPodsRequest&, ListPodsResponse&) override;
  grpc::Status delete_pod(grpc::ServerContext&, const DeletePodRequest&, DeletePodResponse&) override;
  grpc::Status start_pod(grpc::ServerContext&, const StartPodRequest&, Pod&) override;
  grpc::Status stop_pod(grpc::ServerContext&, const StopPodRequest&, Pod&) override;
  grpc::Status sync_pod(grpc::ServerContext&, const SyncPodRequest&, Pod&) override;
  grpc::Status pod_logs(grpc::ServerContext&, const PodLogsRequest&, kovra::rpc::Outbound<LogChunk>&) override;
  grpc::Status pod_log_stream(grpc::ServerContext&, const PodLogStreamRequest&,
                              kovra::rpc::Outbound<PodLogRecord>&) override;
  grpc::Status pod_exec(grpc::ServerContext&, kovra::rpc::Inbound<PodExecInput>&,
                        kovra::rpc::Outbound<PodExecOutput>&) override;
  grpc::Status get_pod_network_info(grpc::ServerContext&, const GetPodNetworkInfoRequest&, PodNetworkInfo&) override;
  grpc::Status get_pod_metrics(grpc::ServerContext&, const GetPodMetricsRequest&, PodMetrics&) override;

  // Logs `text` as an error, marks the pod Failed with it (when it is still there) and gives the
  // Internal status carrying it.
  grpc::Status fail_pod(const std::string& id, const std::string& text);
  // The pod as the record says, after the lost-VM check of a running pod, with the agent's live
  // container states and address merged in when it answers within the GetPod deadline.
  std::expected<kovra::Pod, grpc::Status> observe_pod(const std::string& id, const grpc::ServerContext* caller);

  // Ends the waits of stops under way (their pods stay Stopping) and cancels their agent calls;
  // later stops answer Unavailable. Called when the VM manager shuts down, before the server
  // drains its calls.
  void shutdown() { stopping_.request_stop(); }

  const PodSettings& settings() const { return settings_; }
  // The agent client of a started pod (tests).
  std::shared_ptr<OneClient> connection(const std::string& id) const;
  // Forgets the agent client of a pod (tests: a running pod without a channel).
  void forget_connection(const std::string& id) { take_client(id); }

 private:
  // Marks the pod Failed with `text` (when it is still there) and gives Internal `text`.
  grpc::Status fail_with(const std::string& id, const std::string& text);
  // A running pod whose VM is not running: Failed with the lost-VM text, its agent dropped.
  void settle_lost_vm(const std::string& id, const std::string& vm_id, const std::string& reason, kovra::Pod& answer);
  // Steps of the start after the record was marked Starting; the answer is the observed pod.
  grpc::Status run_start(grpc::ServerContext& ctx, const PodData& pod, const VmSize& size, const VolumeDisks& volumes,
                         Pod& resp);
  // Kills the pod's VM after a failed step; errors are logged only.
  void kill_vm(const std::string& id);
  // Hands the containers and volumes to the agent and starts them; the failure text of StartPod.
  std::optional<std::string> start_in_agent(grpc::ServerContext& ctx, const PodData& pod,
                                            const std::vector<kovra::one::PodVolume>& entries);
  std::shared_ptr<OneClient> client_of(const std::string& id) const;
  // Takes the pod's agent client out of `connections`.
  std::shared_ptr<OneClient> take_client(const std::string& id);
  // The refusal for a change of a pod whose start or delete is under way (pods_mu_ held).
  std::optional<grpc::Status> busy_refusal(const std::string& id) const;
  // Takes `id` out of `set` (`starting_` or `deleting_`, where the caller entered it) when the
  // operation ends, however it ends.
  struct UnderWay {
    PodServiceImpl& service;
    std::set<std::string>& set;
    const std::string& id;
    ~UnderWay();
  };
  // DeletePod's work on the pod's micro-VM and files: Internal when the VM could not be ended.
  grpc::Status remove_pod_vm(const PodData& pod);
  // The agent client of a running pod for GetPodMetrics and GetPodNetworkInfo.
  std::expected<std::shared_ptr<OneClient>, grpc::Status> running_client(const std::string& id) const;

  const std::shared_ptr<VmLifecycle> core_;
  const PodSettings settings_;

  mutable std::shared_mutex pods_mu_;  // before conns_mu_ (never both held today)
  std::map<std::string, PodData> pods_;
  std::set<std::string> starting_;  // pods whose start is under way
  std::set<std::string> deleting_;  // pods whose delete is under way
  mutable std::shared_mutex conns_mu_;
  std::map<std::string, std::shared_ptr<OneClient>> connections_;
  std::stop_source stopping_;
};

}  // namespace kovra::vmm
