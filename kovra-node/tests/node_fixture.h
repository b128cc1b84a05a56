// A NodeAgentService served on a loopback gRPC server, with the daemons played by
// fake gRPC daemons and a stub reconcile loop.
#pragma once

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <memory>

#include "kovra/node_agent/agent/agent.h"
#include "kovra/node_agent/testing/fake_daemon.h"
#include "kovra/node.grpc.pb.h"
#include "kovra/rpc/server.h"

namespace kovra::node_agent::test {

// A reconcile loop stand-in: on every change of the desired slice it "observes" one
// running VM per VM of the assignment, publishes that state and then sends the
// assignment's generation on the applied-generation watch. An assignment with leader
// term 999 ends the loop.
struct StubLoop {
  std::atomic<int> passes{0};

  std::function<void(ReconcileLoopContext)> function() {
    return [this](ReconcileLoopContext ctx) {
      auto& rx = ctx.desired_changes;
      while (!ctx.stop.stop_requested()) {
        if (!rx.changed_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) continue;
        auto slice = ctx.desired.current();
        if (!slice) continue;
        if (slice->leader_term() == 999) return;
        ObservedState state;
        for (const auto& vm : slice->vms()) state.vms.push_back({vm.id(), 0, true, false});
        state.generation = slice->generation();
        state.leader_term = slice->leader_term();
        {
          std::lock_guard lock(ctx.observed->mu);
          ctx.observed->state = state;
        }
        ctx.applied_generation.send(slice->generation());
        ++passes;
      }
    };
  }
};

class ServedNode {
 public:
  // With `vmm_url` the VM manager is that one instead of the fake daemon; with
  // `state_dir` the service has that state directory.
  explicit ServedNode(AgentParts parts = {}, std::optional<kovra::node::StorageFacet> facet = std::nullopt,
                      const std::string& vmm_url = "", std::optional<std::filesystem::path> state_dir = std::nullopt)
      : service_(with_dir(make_service(std::move(parts), facet, vmm_url), std::move(state_dir))) {
    grpc_service_ = service_.grpc_service();
    grpc::ServerBuilder builder;
    kovra::rpc::configure_server(builder);
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(grpc_service_.get());
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub_ = kovra::node::NodeAgent::NewStub(channel_);
  }
  ~ServedNode() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
  }

  NodeAgentService& service() { return service_; }
  kovra::node::NodeAgent::Stub& stub() { return *stub_; }
  std::shared_ptr<grpc::Channel> channel() { return channel_; }
  testing::FakeDaemon& vmm() { return vmm_; }

 private:
  static NodeAgentService with_dir(NodeAgentService service, std::optional<std::filesystem::path> dir) {
    if (!dir) return service;
    return std::move(service).with_state_dir(std::move(*dir));
  }
  NodeAgentService make_service(AgentParts parts, std::optional<kovra::node::StorageFacet> facet,
                                const std::string& vmm_url) {
    auto daemons = Daemons::connect(vmm_url.empty() ? vmm_.url() : vmm_url, storage_.url(), net_.url());
    EXPECT_TRUE(daemons);
    HostSample sample;
    sample.cpus = 4;
    sample.memory_total_mib = 8192;
    return NodeAgentService::spawn_with(std::move(*daemons), make_identity("node-7", "host-7", facet, sample), true,
                                        std::move(parts));
  }

  testing::FakeDaemon vmm_, storage_, net_;
  NodeAgentService service_;
  std::unique_ptr<grpc::Service> grpc_service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kovra::node::NodeAgent::Stub> stub_;
};

inline kovra::node::NodeAssignment assignment(uint64_t term, uint64_t gen, const std::string& vm = "") {
  kovra::node::NodeAssignment a;
  a.set_leader_term(term);
  a.set_generation(gen);
  if (!vm.empty()) a.add_vms()->set_id(vm);
  return a;
}

}  // namespace kovra::node_agent::test
