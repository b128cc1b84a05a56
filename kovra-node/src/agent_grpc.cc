// The NodeAgent gRPC handlers of NodeAgentService: ApplyAssignment, Identify,
// HealthCheck and the Report stream. Each handler stamps the activity clock first.
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>
#include <grpcpp/support/server_callback.h>

#include <cstdlib>
#include <random>

#include "agent.h"
#include "interval.h"
#include "kovra_tracing/tracing.h"

namespace kovra_node {
namespace {

using kovra::node::NodeReport;

// How often a Report stream that waits for work looks whether its call was cancelled.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);

// ApplyAssignment over raw frames, so that a frame that does not decode can be told
// apart from the end of the inbound stream and answered with its own status.
class ApplyAssignmentReactor : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit ApplyAssignmentReactor(NodeAgentService service)
      : service_(std::move(service)), state_dir_(service_.state_dir()) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // end of the inbound stream (or the call is gone)
      Finish(grpc::Status::OK);
      return;
    }
    kovra::node::NodeAssignment assignment;
    grpc::Status decoded = grpc::GenericDeserialize<grpc::ProtoBufferReader, kovra::node::NodeAssignment>(&in_, &assignment);
    if (!decoded.ok()) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode NodeAssignment: " + decoded.error_message()));
      return;
    }
    uint64_t generation = assignment.generation();
    service_.take_assignment(std::move(assignment), state_dir_);

    kovra::node::AssignmentAck ack;
    ack.set_generation(generation);
    ack.set_applied_generation(service_.applied_generation());
    bool own = false;
    out_.Clear();
    grpc::Status encoded = grpc::GenericSerialize<grpc::ProtoBufferWriter, kovra::node::AssignmentAck>(ack, &out_, &own);
    if (!encoded.ok()) {
      Finish(encoded);
      return;
    }
    StartWrite(&out_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "acknowledgement not delivered"));
      return;
    }
    StartRead(&in_);
  }

  void OnDone() override { delete this; }

 private:
  NodeAgentService service_;
  std::optional<std::filesystem::path> state_dir_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

// One Report stream: history replay, a first snapshot, then snapshots on every
// publication, metrics on every tick and every broadcast event, until the call ends.
class ReportStream {
 public:
  ReportStream(const NodeAgentService& service, grpc::ServerContext* ctx, grpc::ServerWriter<NodeReport>* writer)
      : service_(service),
        ctx_(ctx),
        writer_(writer),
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
    std::optional<broadcast::Received<LogEvent>> pending;
    while (!ctx_->IsCancelled()) {
      if (!pending) {
        auto r = events_.try_recv();
        if (r.kind == broadcast::Received<LogEvent>::Kind::Value || r.kind == broadcast::Received<LogEvent>::Kind::Lagged) {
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
          if (r.kind == broadcast::Received<LogEvent>::Kind::Value && !write(log_report(*r.value))) return;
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

  bool write(const NodeReport& report) { return writer_->Write(report); }

  const NodeAgentService& service_;
  grpc::ServerContext* ctx_;
  grpc::ServerWriter<NodeReport>* writer_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  watch::Receiver<uint64_t> applied_;
  broadcast::Receiver<LogEvent> events_;
  uint64_t period_secs_;
  HostSampler sampler_;
  std::minstd_rand rng_;
};

class NodeAgentGrpc final
    : public kovra::node::NodeAgent::WithRawCallbackMethod_ApplyAssignment<kovra::node::NodeAgent::Service> {
 public:
  explicit NodeAgentGrpc(NodeAgentService service) : service_(std::move(service)) {}

  grpc::Status Identify(grpc::ServerContext*, const kovra::node::IdentifyRequest*,
                        kovra::node::IdentifyResponse* response) override {
    service_.activity().stamp();
    const auto& id = service_.identity();
    response->set_node_id(id.node_id);
    response->set_node_name(id.node_name);
    response->set_agent_version(id.agent_version);
    *response->mutable_resources() = id.resources;
    if (auto underlay = env_text("KOVRA_UNDERLAY_IP")) response->set_underlay_ip(*underlay);
    response->set_hostname(id.hostname);
    if (id.storage) *response->mutable_storage() = *id.storage;
    return grpc::Status::OK;
  }

  grpc::Status HealthCheck(grpc::ServerContext*, const kovra::node::HealthCheckRequest*,
                           kovra::node::HealthCheckResponse* response) override {
    service_.activity().stamp();
    response->set_applied_generation(service_.applied_generation());
    return grpc::Status::OK;
  }

  grpc::Status Report(grpc::ServerContext* ctx, const kovra::node::ReportRequest*,
                      grpc::ServerWriter<NodeReport>* writer) override {
    service_.activity().stamp();
    ReportStream(service_, ctx, writer).run();
    return grpc::Status::OK;
  }

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ApplyAssignment(
      grpc::CallbackServerContext*) override {
    service_.activity().stamp();
    return new ApplyAssignmentReactor(service_);
  }

 private:
  NodeAgentService service_;
};

}  // namespace

std::unique_ptr<grpc::Service> NodeAgentService::grpc_service() const { return std::make_unique<NodeAgentGrpc>(*this); }

}  // namespace kovra_node
