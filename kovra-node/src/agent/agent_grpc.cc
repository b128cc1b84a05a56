// The NodeAgent gRPC handlers of NodeAgentService: ApplyAssignment, Identify,
// HealthCheck, the Report stream and certificate renewal (RenewCert, InstallCert). Each handler stamps the activity clock first.
#include <random>

#include "kovra/node_agent/agent/agent.h"
#include "kovra/node_agent/interval.h"
#include "kovra/node_protos/node_agent.h"

namespace kovra::node_agent {
namespace {

using kovra::node::NodeReport;
using Received = sync::broadcast::Received<LogEvent>;

// How often a Report stream that waits for work looks whether its call was cancelled.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);

// One Report stream: history replay, a first snapshot, then snapshots on every
// publication, metrics on every tick and every broadcast event, until the call ends.
class ReportStream {
 public:
  ReportStream(const NodeAgentService& service, grpc::ServerContext& ctx, kovra::rpc::Outbound<NodeReport>& out)
      : service_(service),
        ctx_(ctx),
        out_(out),
        applied_(service.applied_generation_receiver()),
        events_(service.events().subscribe()),
        period_secs_(metrics_interval_secs()),
        rng_(std::random_device{}()) {
    applied_.attach(waker_);
    events_.attach(waker_);
  }

  void run() {
    for (auto& event : service_.history().drain()) {
      if (!write(log_report(event))) return;
    }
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
      bool tick_ready = std::chrono::steady_clock::now() >= next_tick;
      bool event_ready = pending.has_value();

      enum Source { Watch, Tick, Event };
      std::vector<Source> ready;
      if (watch_ready) ready.push_back(Watch);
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
        case Tick: {
          next_tick = deadline_after(next_tick, period_secs_);
          auto [state, applied] = copy_state();
          if (!write(metrics_report(state, applied, sampler_))) return;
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
  sync::broadcast::Receiver<LogEvent> events_;
  uint64_t period_secs_;
  HostSampler sampler_;
  std::minstd_rand rng_;
};

// The NodeAgent operations of this node. Console and adoption handlers are not part of
// this build and answer UNIMPLEMENTED.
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
  grpc::Status begin_control_plane_adoption(grpc::ServerContext&, const kovra::node::BeginControlPlaneAdoptionRequest&,
                                            kovra::node::BeginControlPlaneAdoptionResponse&) override {
    return missing("BeginControlPlaneAdoption");
  }
  grpc::Status install_control_plane_adoption(grpc::ServerContext&,
                                              const kovra::node::InstallControlPlaneAdoptionRequest&,
                                              kovra::node::InstallControlPlaneAdoptionResponse&) override {
    return missing("InstallControlPlaneAdoption");
  }

 private:
  grpc::Status missing(const char* method) {
    service_.activity().stamp();
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not part of this build");
  }

  NodeAgentService service_;
};

}  // namespace

std::unique_ptr<grpc::Service> NodeAgentService::grpc_service() const {
  return std::make_unique<kovra::node::node_agent_server::NodeAgentServer>(std::make_shared<Handlers>(*this));
}

}  // namespace kovra::node_agent
