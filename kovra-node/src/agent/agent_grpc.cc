// The NodeAgent gRPC handlers of NodeAgentService: ApplyAssignment, Identify,
// HealthCheck, the Report stream, certificate renewal (RenewCert, InstallCert),
// control-plane adoption (BeginControlPlaneAdoption, InstallControlPlaneAdoption) and the
// Console relay to the VM manager. Each handler stamps the activity clock first.
#include <mutex>
#include <random>

#include <grpcpp/support/client_callback.h>

#include "kovra/node_agent/agent/agent.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/interval.h"
#include "kovra/node_protos/node_agent.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

using kovra::node::NodeReport;
using Received = sync::broadcast::Received<LogEvent>;

// How often a Report stream that waits for work looks whether its call was cancelled.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);

// One Report stream: history replay, a first snapshot, then snapshots on every
// publication (the loop's, and each mid-pass one of a pass still running), metrics on
// every tick and every broadcast event, until the call ends.
class ReportStream {
 public:
  ReportStream(const NodeAgentService& service, grpc::ServerContext& ctx, kovra::rpc::Outbound<NodeReport>& out)
      : service_(service),
        ctx_(ctx),
        out_(out),
        applied_(service.applied_generation_receiver()),
        progress_(service.progress_receiver()),
        events_(service.events().subscribe()),
        period_secs_(metrics_interval_secs()),
        rng_(std::random_device{}()) {
    if (auto host = service.cplane_host()) cplane_ = std::move(*host);  // none without a state directory
    applied_.attach(waker_);
    progress_.attach(waker_);
    events_.attach(waker_);
  }

  void run() {
    for (auto& event : service_.history().drain()) {
      if (!write(log_report(event))) return;
    }
    // The first snapshot holds every mid-pass publication made so far.
    progress_.mark_seen();
    if (!snapshot()) return;

    auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
    std::optional<Received> pending;
    while (!ctx_.IsCancelled()) {
      if (!pending) {
        auto r = events_.try_recv();
        if (r.kind == Received::Kind::Value || r.kind == Received::Kind::Lagged) {
          pending = std::move(r);
        }
      }
      bool watch_ready = applied_.has_changed() || applied_.closed();
      bool progress_ready = progress_.has_changed();
      bool tick_ready = std::chrono::steady_clock::now() >= next_tick;
      bool event_ready = pending.has_value();

      enum Source { Watch, Progress, Tick, Event };
      std::vector<Source> ready;
      if (watch_ready) ready.push_back(Watch);
      if (progress_ready) ready.push_back(Progress);
      if (tick_ready) ready.push_back(Tick);
      if (event_ready) ready.push_back(Event);
      if (ready.empty()) {
        waker_->wait_until(std::min(next_tick, std::chrono::steady_clock::now() + kCancelPoll));
        continue;
      }
      // Several ready at once: pick one at random, so none can starve the others.
      Source chosen = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng_)];
      switch (chosen) {
        case Watch:
          if (!applied_.has_changed()) return;  // the reconcile loop ended: end normally
          applied_.mark_seen();
          if (!snapshot()) return;
          break;
        case Progress:
          // A pass published part of its observation while it runs: the slot as it is now.
          progress_.mark_seen();
          if (!snapshot()) return;
          break;
        case Tick: {
          next_tick = deadline_after(next_tick, period_secs_);
          auto [state, applied] = copy_state();
          if (!write(metrics_report(state, applied, sampler_, cplane_ ? &*cplane_ : nullptr))) return;
          break;
        }
        case Event: {
          auto r = std::move(*pending);
          pending.reset();
          // Lost events of a lagging receiver are dropped silently.
          if (r.kind == Received::Kind::Value && !write(log_report(*r.value))) return;
          break;
        }
      }
    }
  }

 private:
  std::pair<ObservedState, uint64_t> copy_state() {
    // The applied generation is read with the state, without marking it as seen.
    return {service_.observed_copy(), applied_.borrow()};
  }

  bool snapshot() {
    auto [state, applied] = copy_state();
    for (const auto& report : observed_to_reports(state, applied)) {
      if (!write(report)) return false;
    }
    return true;
  }

  bool write(const NodeReport& report) { return out_.write(report); }

  const NodeAgentService& service_;
  grpc::ServerContext& ctx_;
  kovra::rpc::Outbound<NodeReport>& out_;
  std::shared_ptr<sync::Waker> waker_ = std::make_shared<sync::Waker>();
  sync::watch::Receiver<uint64_t> applied_;
  sync::watch::Receiver<uint64_t> progress_;
  sync::broadcast::Receiver<LogEvent> events_;
  uint64_t period_secs_;
  HostSampler sampler_;
  std::optional<CplaneHost> cplane_;
  std::minstd_rand rng_;
};

// One Console call relayed to the VM manager's Console, message for message: each
// inbound frame becomes a ConsoleInput with the same vm_id and data, each ConsoleOutput a
// frame with an empty vm_id. The VM is the VM manager's to choose from the first message.
//
// Both calls run on the framework's callbacks, so neither direction waits for the other
// and the relay can end the control plane's call with the VM manager's status while a
// read of the control plane's input is still pending. Each direction passes one message
// on before it reads the next: the framework's flow control is the only buffer.
//
// Ending: the end of the control plane's input (or an input that does not decode) ends
// the VM manager's input; the VM manager's end ends the call: OK as OK, a refusal before
// any output as UNAVAILABLE "vmm console: <status>", a failure after output unchanged. A
// control plane that goes away cancels the VM manager's call.
//
// Lifetime: the relay deletes itself when the control plane's call is done, which is
// after the VM manager's call is done. Two holds keep the VM manager's call from
// finishing while a read or a write may still be started on it.
class ConsoleRelay {
 public:
  using RawReactor = kovra::rpc::Router::RawReactor;

  static RawReactor* start(const NodeAgentService& service) {
    service.activity().stamp();
    auto* relay = new ConsoleRelay(service.vm_service());
    relay->begin();
    return &relay->up_;
  }

 private:
  explicit ConsoleRelay(std::shared_ptr<kovra::VmService::Stub> vmm) : vmm_(std::move(vmm)), up_(*this), down_(*this) {}

  // The control plane's call.
  class Upstream : public RawReactor {
   public:
    explicit Upstream(ConsoleRelay& r) : r_(r) {}
    void OnReadDone(bool ok) override { r_.input_read(ok); }
    void OnWriteDone(bool ok) override { r_.output_written(ok); }
    void OnCancel() override { r_.vmm_ctx_.TryCancel(); }
    void OnDone() override {
      { std::lock_guard lock(r_.mu_); }  // whoever still holds the lock is done with the relay
      delete &r_;
    }

   private:
    ConsoleRelay& r_;
  };

  // The call to the VM manager.
  class Downstream : public grpc::ClientBidiReactor<kovra::ConsoleInput, kovra::ConsoleOutput> {
   public:
    explicit Downstream(ConsoleRelay& r) : r_(r) {}
    void OnReadDone(bool ok) override { r_.output_read(ok); }
    void OnWriteDone(bool ok) override { r_.input_written(ok); }
    void OnDone(const grpc::Status& status) override { r_.vmm_done(status); }

   private:
    ConsoleRelay& r_;
  };

  void begin() {
    vmm_->async()->Console(&vmm_ctx_, &down_);
    down_.AddMultipleHolds(2);  // the reading side and the writing side
    down_.StartRead(&output_);
    down_.StartCall();
    up_.StartRead(&inbound_);
  }

  // Control plane to VM manager.
  void input_read(bool ok) {
    kovra::node::ConsoleFrame frame;
    bool usable = ok && kovra::rpc::read_limit_status(inbound_.Length()).ok() &&
                  kovra::rpc::detail::decode_buffer(inbound_, frame).ok();
    {
      std::lock_guard lock(mu_);
      if (input_closed_) return;  // the VM manager's side is over: nothing more goes in
      if (!usable) {
        input_closed_ = true;  // the end of the input, or an input error, which is not passed on
      } else {
        input_busy_ = true;
      }
    }
    if (!usable) {
      down_.StartWritesDone();
      down_.RemoveHold();
      return;
    }
    input_.set_vm_id(frame.vm_id());
    input_.set_data(frame.data());
    down_.StartWrite(&input_);
  }

  void input_written(bool ok) {
    {
      std::lock_guard lock(mu_);
      if (!ok || output_ended_) {
        input_busy_ = false;
        close_input_locked();
        return;
      }
    }
    up_.StartRead(&inbound_);  // still busy: the VM manager's call cannot finish meanwhile
    std::lock_guard lock(mu_);
    input_busy_ = false;
    if (output_ended_) close_input_locked();
  }

  // Takes away the writing side's hold once; called with the lock held, and only while
  // the other hold keeps the VM manager's call (and so this relay) alive.
  void close_input_locked() {
    if (input_closed_) return;
    input_closed_ = true;
    down_.RemoveHold();
  }

  // VM manager to control plane.
  void output_read(bool ok) {
    if (!ok) {
      {
        std::lock_guard lock(mu_);
        output_ended_ = true;
        if (!input_busy_) close_input_locked();
      }
      down_.RemoveHold();  // no more reads: the status follows in vmm_done
      return;
    }
    saw_output_ = true;
    kovra::node::ConsoleFrame frame;
    frame.set_data(std::move(*output_.mutable_data()));
    outbound_ = kovra::rpc::detail::encode_buffer(frame);
    up_.StartWrite(&outbound_);
  }

  void output_written(bool ok) {
    if (ok) {
      down_.StartRead(&output_);
      return;
    }
    vmm_ctx_.TryCancel();  // the control plane is gone
    output_read(false);
  }

  void vmm_done(const grpc::Status& status) {
    if (status.ok() || saw_output_) {
      up_.Finish(status);
    } else {
      up_.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "vmm console: " + status_text(status)));
    }
  }

  std::shared_ptr<kovra::VmService::Stub> vmm_;
  grpc::ClientContext vmm_ctx_;
  Upstream up_;
  Downstream down_;
  grpc::ByteBuffer inbound_, outbound_;
  kovra::ConsoleInput input_;
  kovra::ConsoleOutput output_;
  bool saw_output_ = false;  // touched by the output direction only

  std::mutex mu_;
  bool input_busy_ = false;    // a ConsoleInput is on its way, or the next read is being started
  bool output_ended_ = false;  // the VM manager's output is over
  bool input_closed_ = false;  // no more ConsoleInput will be written
};

// The NodeAgent operations of this node; Console is served by ConsoleRelay.
class Handlers final : public kovra::node::node_agent_server::NodeAgent {
 public:
  explicit Handlers(NodeAgentService service) : service_(std::move(service)) {}

  grpc::Status identify(grpc::ServerContext&, const kovra::node::IdentifyRequest&,
                        kovra::node::IdentifyResponse& response) override {
    service_.activity().stamp();
    const auto& id = service_.identity();
    response.set_node_id(id.node_id);
    response.set_node_name(id.node_name);
    response.set_agent_version(id.agent_version);
    *response.mutable_resources() = id.resources;
    if (auto underlay = env_text("KOVRA_UNDERLAY_IP")) response.set_underlay_ip(*underlay);
    response.set_hostname(id.hostname);
    if (id.storage) *response.mutable_storage() = *id.storage;
    return grpc::Status::OK;
  }

  grpc::Status health_check(grpc::ServerContext&, const kovra::node::HealthCheckRequest&,
                            kovra::node::HealthCheckResponse& response) override {
    service_.activity().stamp();
    response.set_applied_generation(service_.applied_generation());
    return grpc::Status::OK;
  }

  grpc::Status report(grpc::ServerContext& ctx, const kovra::node::ReportRequest&,
                      kovra::rpc::Outbound<NodeReport>& out) override {
    service_.activity().stamp();
    ReportStream(service_, ctx, out).run();
    return grpc::Status::OK;  // the stream never ends with an error of its own
  }

  grpc::Status apply_assignment(grpc::ServerContext&, kovra::rpc::Inbound<kovra::node::NodeAssignment>& in,
                                kovra::rpc::Outbound<kovra::node::AssignmentAck>& out) override {
    service_.activity().stamp();
    const auto state_dir = service_.state_dir();  // fixed when the call starts
    for (;;) {
      auto next = in.next();
      if (!next) return next.error();  // undecodable or oversized: the stream's last item
      if (!next->has_value()) return grpc::Status::OK;
      kovra::node::NodeAssignment& assignment = **next;
      uint64_t generation = assignment.generation();
      service_.take_assignment(std::move(assignment), state_dir);
      // Acknowledged at once, whether the assignment was kept or not.
      kovra::node::AssignmentAck ack;
      ack.set_generation(generation);
      ack.set_applied_generation(service_.applied_generation());
      if (!out.write(ack)) return grpc::Status::OK;
    }
  }

  // Never called: grpc_service() serves Console through ConsoleRelay.
  grpc::Status console(grpc::ServerContext&, kovra::rpc::Inbound<kovra::node::ConsoleFrame>&,
                       kovra::rpc::Outbound<kovra::node::ConsoleFrame>&) override {
    return missing("Console");
  }
  grpc::Status install_cert(grpc::ServerContext&, const kovra::node::InstallCertRequest& request,
                            kovra::node::InstallCertResponse&) override {
    service_.activity().stamp();
    return kovra::node_agent::install_cert(service_.renewal(), service_.state_dir(), request.cert_pem());
  }
  grpc::Status renew_cert(grpc::ServerContext&, const kovra::node::RenewCertRequest&,
                          kovra::node::RenewCertResponse& response) override {
    service_.activity().stamp();
    return kovra::node_agent::renew_cert(service_.renewal(), *response.mutable_csr_pem());
  }
  grpc::Status begin_control_plane_adoption(grpc::ServerContext&,
                                            const kovra::node::BeginControlPlaneAdoptionRequest& request,
                                            kovra::node::BeginControlPlaneAdoptionResponse& response) override {
    service_.activity().stamp();
    auto host = service_.cplane_host();
    if (!host) return host.error();
    auto offer = host->begin_adoption(request.raft_id());
    if (!offer) return grpc::Status(grpc::StatusCode::INTERNAL, offer.error());
    service_.adoption().replace(std::move(offer->pending));  // an adoption in flight is discarded
    kovra::tracing::info(kTarget, "control-plane adoption: generated a sealing key and a raft CSR",
                        {{"raft_id", request.raft_id()}});
    response.set_seal_pubkey(std::move(offer->seal_pubkey));
    response.set_raft_csr_pem(std::move(offer->raft_csr_pem));
    return grpc::Status::OK;
  }

  grpc::Status install_control_plane_adoption(grpc::ServerContext&,
                                              const kovra::node::InstallControlPlaneAdoptionRequest& request,
                                              kovra::node::InstallControlPlaneAdoptionResponse&) override {
    service_.activity().stamp();
    auto pending = service_.adoption().take();
    if (!pending) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "no adoption in flight — call BeginControlPlaneAdoption first");
    }
    auto host = service_.cplane_host();
    if (!host) return host.error();
    if (auto installed = host->install_adoption(std::move(*pending), request); !installed) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, installed.error());
    }
    // The placement in force takes effect at once rather than at the next pass.
    if (auto held = service_.desired().current()) {
      auto applied = host->apply(held->has_control_plane() ? &held->control_plane() : nullptr);
      if (!applied) {
        kovra::tracing::warn(kTarget, "could not apply the control-plane placement after adoption",
                            {{"error", applied.error()}});
      } else if (*applied) {
        kovra::tracing::info(kTarget, "control-plane placement applied right after adoption");
      }
    }
    return grpc::Status::OK;
  }

 private:
  static constexpr std::string_view kTarget = "kovra_node::agent";

  grpc::Status missing(const char* method) {
    service_.activity().stamp();
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not part of this build");
  }

  NodeAgentService service_;
};

}  // namespace

std::unique_ptr<grpc::Service> NodeAgentService::grpc_service() const {
  auto router = std::make_unique<kovra::node::node_agent_server::NodeAgentServer>(std::make_shared<Handlers>(*this));
  router->serve_by_callback(kovra::node::node_agent::console.path,
                            [service = *this](grpc::CallbackServerContext*) { return ConsoleRelay::start(service); });
  return router;
}

}  // namespace kovra::node_agent
