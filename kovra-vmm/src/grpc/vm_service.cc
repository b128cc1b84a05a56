/*
 * Translates gRPC calls into operations on the lifecycle core and its store, and turns their
 * results back into protobuf messages and gRPC statuses. Unary calls go straight through, while
 * the system inventory combines a host sample with the recorded VMs. The two streaming calls run
 * their helper tasks in a TaskGroup local to the call, and the handler itself takes items from a
 * bounded queue and writes them to the client. Both close that queue and join the group before
 * returning, because the helpers use objects that belong to the call.
 */
#include "kovra/vmm/grpc/vm_service.h"

#include <condition_variable>

#include <fmt/format.h>

#include "kovra/base/sync/mpsc.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/daemon_protos/vmm_wire.h"
#include "kovra/vmm/hypervisor/console.h"

namespace kovra::vmm {
namespace {

// How often a stream handler with nothing to send looks whether its client has gone.
constexpr auto kStreamPoll = std::chrono::milliseconds(100);

grpc::Status not_found(const std::string& id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("VM {} not found", id));
}
template <typename E>
grpc::Status internal(const E& err) {
  return grpc::Status(grpc::StatusCode::INTERNAL, err.message());
}

// Answers `resp` from a lifecycle result.
template <typename T>
grpc::Status answer(const Result<VmEntry, LifecycleErrorKind>& r, T& resp) {
  if (!r) return to_status(r.error());
  resp = r->to_proto();
  return grpc::Status::OK;
}

// The client's half of a Console call. Reads go straight to the call's stream; `close` ends
// them, cancelling the call only when a read is still blocked in it, so no thread touches the
// stream after the handler returns.
class GrpcConsoleClient : public ConsoleClientStream {
 public:
  explicit GrpcConsoleClient(kovra::rpc::Inbound<kovra::ConsoleInput>& in) : in_(in) {}

  // Yields a message, an empty optional at the end of input, or an error string when the stream
  // itself fails. The mutex is not held across the blocking read, since close() needs it to mark
  // the stream closed while a read is waiting.
  std::expected<std::optional<ConsoleInput>, std::string> next() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return std::optional<ConsoleInput>();
      // Counting the read under the same lock as the closed_ test leaves no gap: close() either
      // sees this read or stops it from starting.
      ++reading_;
    }
    auto msg = in_.next();
    {
      std::lock_guard l(mu_);
      --reading_;
      done_.notify_all();
      // A read that returns after close() reports the end of input, even if it got a message or an
      // error.
      if (closed_) return std::optional<ConsoleInput>();
    }
    if (!msg) return std::unexpected(msg.error().error_message());
    if (!*msg) return std::optional<ConsoleInput>();
    return std::optional<ConsoleInput>(ConsoleInput{(*msg)->vm_id(), (*msg)->data()});
  }

  // Once closed_ is set under the lock no further read can begin, so the wait only has to outlast
  // those already counted. Do not call it from a thread that is itself inside next(), as the count
  // would then never reach zero.
  void close(grpc::ServerContext& ctx) {
    std::unique_lock l(mu_);
    closed_ = true;
    // Cancelling unconditionally would replace the status the handler is about to return, so a
    // call with no read in flight is left alone.
    if (reading_ > 0) ctx.TryCancel();
    done_.wait(l, [&] { return reading_ == 0; });
  }

 private:
  kovra::rpc::Inbound<kovra::ConsoleInput>& in_;
  std::mutex mu_;
  std::condition_variable done_;
  bool closed_ = false;
  int reading_ = 0;
};

}  // namespace

// The initial INTERNAL also covers a kind that matches no case. The message reaches the client
// unchanged.
grpc::Status to_status(const LifecycleError& err) {
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  switch (err.kind()) {
    case LifecycleErrorKind::InvalidArgument: code = grpc::StatusCode::INVALID_ARGUMENT; break;
    case LifecycleErrorKind::NotFound: code = grpc::StatusCode::NOT_FOUND; break;
    case LifecycleErrorKind::FailedPrecondition: code = grpc::StatusCode::FAILED_PRECONDITION; break;
    case LifecycleErrorKind::Unavailable: code = grpc::StatusCode::UNAVAILABLE; break;
    case LifecycleErrorKind::Internal: code = grpc::StatusCode::INTERNAL; break;
  }
  return grpc::Status(code, err.message());
}

VmServiceImpl::VmServiceImpl(std::shared_ptr<VmLifecycle> core, VmServiceSettings settings)
    : core_(std::move(core)), settings_(std::move(settings)) {}

// ---------------------------------------------------------------- small RPCs

grpc::Status VmServiceImpl::get_version(grpc::ServerContext&, const GetVersionRequest&, VersionInfo& resp) {
  resp.set_version(std::string(kVersion));
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::attach_nic(grpc::ServerContext&, const AttachNicRequest&, Vm&) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "AttachNic not yet implemented");
}

grpc::Status VmServiceImpl::detach_nic(grpc::ServerContext&, const DetachNicRequest&, Vm&) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "DetachNic not yet implemented");
}

// ---------------------------------------------------------------- lifecycle

grpc::Status VmServiceImpl::create_vm(grpc::ServerContext&, const CreateVmRequest& req, Vm& resp) {
  if (!req.has_config()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "config is required");
  // Presence is kept apart from content: an unset field becomes nullopt, while a field set to an
  // empty string is passed on as an empty string.
  std::optional<std::string> id, name;
  if (req.has_id()) id = req.id();
  if (req.has_name()) name = req.name();
  return answer(core_->create(id, name, req.config(), false), resp);
}

grpc::Status VmServiceImpl::get_vm(grpc::ServerContext&, const GetVmRequest& req, Vm& resp) {
  auto vm = core_->store().get(req.id());
  // The result has two layers: an outer error means the store could not be read, and an empty
  // inner value means there is no such VM.
  if (!vm) return internal(vm.error());
  if (!*vm) return not_found(req.id());
  resp = (*vm)->to_proto();
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::list_vms(grpc::ServerContext&, const ListVmsRequest&, ListVmsResponse& resp) {
  auto vms = core_->store().list();
  if (!vms) return internal(vms.error());
  for (const auto& vm : *vms) *resp.add_vms() = vm.to_proto();
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::start_vm(grpc::ServerContext&, const StartVmRequest& req, Vm& resp) {
  return answer(core_->start(req.id()), resp);
}

grpc::Status VmServiceImpl::stop_vm(grpc::ServerContext&, const StopVmRequest& req, Vm& resp) {
  return answer(core_->stop(req.id(), std::chrono::seconds(req.timeout_seconds())), resp);
}

grpc::Status VmServiceImpl::kill_vm(grpc::ServerContext&, const KillVmRequest& req, Vm& resp) {
  return answer(core_->kill(req.id()), resp);
}

grpc::Status VmServiceImpl::delete_vm(grpc::ServerContext&, const DeleteVmRequest& req, DeleteVmResponse&) {
  auto r = core_->remove(req.id());
  return r ? grpc::Status::OK : to_status(r.error());
}

grpc::Status VmServiceImpl::clear_stop_reason(grpc::ServerContext&, const ClearStopReasonRequest& req, Vm& resp) {
  return answer(core_->clear_stop_reason(req.id()), resp);
}

grpc::Status VmServiceImpl::attach_disk(grpc::ServerContext&, const AttachDiskRequest& req, Vm& resp) {
  if (!req.has_disk()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "disk is required");
  return answer(core_->attach_disk(req.vm_id(), ProtoDisk{req.disk().path(), req.disk().readonly(), false}), resp);
}

grpc::Status VmServiceImpl::detach_disk(grpc::ServerContext&, const DetachDiskRequest& req, Vm& resp) {
  return answer(core_->detach_disk(req.vm_id(), req.path()), resp);
}

// ---------------------------------------------------------------- inventory

grpc::Status VmServiceImpl::get_system_info(grpc::ServerContext&, const GetSystemInfoRequest&, SystemInfo& resp) {
  const HostStats stats = sample_host(settings_.host);
  resp.set_cpu_count(static_cast<uint32_t>(stats.cpus.size()));
  // The shift divides by 1,048,576 and rounds down, so 8,589,934,592 becomes 8,192.
  resp.set_memory_total_mb(stats.memory_total >> 20);
  auto vms = core_->store().list();
  if (!vms) return internal(vms.error());
  uint32_t vcpus = 0;
  uint64_t memory = 0;
  for (const auto& vm : *vms) {
    // Only running VMs count as allocated: with running VMs of 2 and 4 vCPUs and a stopped one of
    // 8, the total is 6.
    if (vm.state != VmState::Running) continue;
    vcpus += vm.config.vcpus();  // unsigned: wraps
    memory += vm.config.memory_mb();
  }
  resp.set_allocated_vcpus(vcpus);
  resp.set_allocated_memory_mb(memory);
  resp.set_load_avg_1(static_cast<float>(stats.load_1));
  resp.set_load_avg_5(static_cast<float>(stats.load_5));
  resp.set_load_avg_15(static_cast<float>(stats.load_15));
  *resp.mutable_host() = collect_host_info(settings_.host);
  *resp.mutable_cpu() = collect_cpu_info(stats, settings_.host);
  *resp.mutable_memory() = collect_memory_info(stats, settings_.host);
  for (auto& n : collect_numa_nodes(settings_.host)) *resp.add_numa_nodes() = std::move(n);
  // smartctl and ip run side by side under one time limit, however many disks and interfaces.
  auto devices = collect_devices(settings_.host, settings_.tools);
  for (auto& d : devices.disks) *resp.add_disks() = std::move(d);
  for (auto& n : devices.nics) *resp.add_nics() = std::move(n);
  // This has to come after the fields are filled in, because it works on the finished message.
  kovra::vmm_wire::clear_negative_zeros(resp);
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- streams

grpc::Status VmServiceImpl::watch_vms(grpc::ServerContext& ctx, const WatchVmsRequest&,
                                      kovra::rpc::Outbound<VmEvent>& out) {
  // Subscribing must precede the announcement below; in the reverse order, an event published
  // between the two would be missed by a client that relies on the metadata.
  EventReceiver events = core_->subscribe();
  // A client that waits for the initial metadata knows it sees every event from here on.
  out.announce();
  // The forwarder moves events from the channel into the call's queue; while the stream is
  // blocked the queue fills, then the channel's backlog keeps the newest 64 for this subscriber.
  auto [queue_tx, queue] = sync::mpsc::channel<VmEvent>(kWatchQueue);
  sync::TaskGroup call;
  // The receiver and the queue's sender are moved into the task, so when the task ends its sender
  // goes too, and the loop below can tell that no more events will come.
  auto forwarder = call.spawn("vmm-watch", [rx = std::move(events), tx = std::move(queue_tx)](std::stop_token stop) mutable {
    for (;;) {
      auto got = rx.recv(stop);
      switch (got.kind) {
        case sync::broadcast::Received<VmEvent>::Kind::Value:
          if (!tx.send(std::move(*got.value), stop)) return;
          break;
        case sync::broadcast::Received<VmEvent>::Kind::Lagged:
          break;  // the displaced events are lost for this subscriber; go on with the oldest kept
        // Nothing was received: this is either a wake-up caused by stop, which ends the task, or a
        // reason to wait again.
        case sync::broadcast::Received<VmEvent>::Kind::Empty:
          if (stop.stop_requested()) return;
          break;
        case sync::broadcast::Received<VmEvent>::Kind::Closed:
          return;
      }
    }
  });
  if (!forwarder) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the VM manager is shutting down");
  while (!ctx.IsCancelled()) {
    // The wait is bounded so that cancellation is noticed within about 100 ms even when no events
    // arrive.
    auto event = queue.recv_until(std::chrono::steady_clock::now() + kStreamPoll);
    if (!event) {
      // An empty result means either a timeout or a finished forwarder; only the second ends the
      // stream.
      if (queue.senders_gone()) break;
      continue;
    }
    if (!out.write(*event)) break;
  }
  // Closing the queue and then joining ensures that the forwarder has ended before the handler
  // returns. The status is OK whether the client left, a write failed or the event source closed.
  queue.close();
  call.stop_and_join();
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::console(grpc::ServerContext& ctx, kovra::rpc::Inbound<kovra::ConsoleInput>& in,
                                    kovra::rpc::Outbound<kovra::ConsoleOutput>& out) {
  // Ownership is shared because the input pump keeps its own reference to the client.
  auto client = std::make_shared<GrpcConsoleClient>(in);
  sync::TaskGroup call;
  // Ends the call's pumps: input reads are cut off at the stream, output ones by stop.
  auto finish = [&] {
    // This must come before the join: an input pump blocked in next() does not watch the stop
    // token, so joining first would wait until the client happened to send something.
    client->close(ctx);
    call.stop_and_join();
  };
  auto opened = open_console(core_->hypervisor(), core_->store(), client, call);
  if (!opened) {
    // Opening can fail after the input pump has already started, so the failure path needs the
    // same teardown.
    finish();
    return grpc::Status(static_cast<grpc::StatusCode>(opened.error().code), opened.error().message);
  }
  auto output = std::move(*opened);
  grpc::Status result = grpc::Status::OK;
  for (;;) {
    if (ctx.IsCancelled()) break;
    auto item = output.recv_until(std::chrono::steady_clock::now() + kStreamPoll);
    if (!item) {
      if (output.senders_gone()) break;
      continue;
    }
    // An item is either console bytes or a status. A status ends the stream and becomes the result
    // of the call; the cast relies on both enums using the same numbers.
    if (auto* status = std::get_if<Status>(&*item)) {
      result = grpc::Status(static_cast<grpc::StatusCode>(status->code), status->message);
      break;
    }
    kovra::ConsoleOutput msg;
    msg.set_data(std::move(std::get<std::string>(*item)));
    if (!out.write(msg)) break;
  }
  // Closing the receiver first lets an output pump that is idling at the end of a log see that
  // nobody is reading any more.
  output.close();
  finish();
  return result;
}

}  // namespace kovra::vmm
