// Console round trips through the node agent against the VM manager's own Console, in the
// same run: bytes written to a running VM's serial console come back echoed by the fake
// hypervisor. The timed iterations are round trips through the node (a NodeAgent served on
// loopback, relaying to the VM manager); the reference is as many round trips straight to
// the VM manager on another VM, half before and half after them. `ratio_to_direct` is the
// node's mean over the reference's (the target is at most 2). Both include the VM
// manager's own pace of following the console log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "kovra/node.grpc.pb.h"
#include "kovra/node_agent/agent/agent.h"
#include "kovra/node_agent/testing/vmm_process.h"
#include "kovra/rpc/server.h"

namespace kovra::node_agent {
namespace {

using Clock = std::chrono::steady_clock;

struct Env {
  Env() {
    dir = std::filesystem::temp_directory_path() / ("knode-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto started = testing::VmmProcess::start(dir, KOVRA_VMM_BIN, KOVRA_FAKE_HYPERVISOR_BIN);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::abort();
    }
    vmm = std::move(*started);
    if (!vmm->run_vm("bench-node") || !vmm->run_vm("bench-direct")) std::abort();

    auto daemons = Daemons::connect(vmm->url(), "http://127.0.0.1:1", "http://127.0.0.1:1");
    HostSample sample;
    service.emplace(NodeAgentService::spawn_with(std::move(*daemons), make_identity("bench", "bench", {}, sample), true));
    grpc_service = service->grpc_service();
    grpc::ServerBuilder builder;
    kovra::rpc::configure_server(builder);
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(grpc_service.get());
    server = builder.BuildAndStart();
    node = kovra::node::NodeAgent::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~Env() {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server->Wait();
    vmm.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::unique_ptr<testing::VmmProcess> vmm;
  std::optional<NodeAgentService> service;
  std::unique_ptr<grpc::Service> grpc_service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<kovra::node::NodeAgent::Stub> node;
};

// An open console of either kind: write bytes, read until they come back.
template <typename In, typename Out>
struct Console {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<In, Out>> stream;
  std::string seen;

  void open(const std::string& vm_id) {
    In first;
    first.set_vm_id(vm_id);
    stream->Write(first);
  }
  bool round_trip(const std::string& payload) {
    In in;
    in.set_data(payload);
    if (!stream->Write(in)) return false;
    Out out;
    while (seen.find(payload) == std::string::npos) {
      if (!stream->Read(&out)) return false;
      seen += out.data();
    }
    seen.clear();
    return true;
  }
  ~Console() {
    ctx.TryCancel();
    Out out;
    while (stream->Read(&out)) {
    }
    (void)stream->Finish();
  }
};

// Seconds per round trip over `n` round trips on `console`.
template <typename C>
double per_round_trip(C& console, const std::string& tag, int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!console.round_trip(tag + std::to_string(i) + "\n")) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

void BM_ConsoleRoundTrip(benchmark::State& state) {
  Env env;
  Console<kovra::node::ConsoleFrame, kovra::node::ConsoleFrame> node;
  node.stream = env.node->Console(&node.ctx);
  node.open("bench-node");
  Console<kovra::ConsoleInput, kovra::ConsoleOutput> direct;
  direct.stream = env.vmm->vms().Console(&direct.ctx);
  direct.open("bench-direct");

  // The reference: direct round trips before and after the timed ones, averaged.
  const int n = static_cast<int>(state.max_iterations) / 2;
  double before = per_round_trip(direct, "before-", n);
  double node_s = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!node.round_trip("node-" + std::to_string(i++) + "\n")) {
      state.SkipWithError("console round trip through the node failed");
      return;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    node_s += s;
    state.SetIterationTime(s);
  }
  double after = per_round_trip(direct, "after-", n);
  if (before < 0 || after < 0) {
    state.SkipWithError("direct console round trip failed");
    return;
  }
  double reference = (before + after) / 2;
  state.counters["direct_ms"] = reference * 1000;
  state.counters["ratio_to_direct"] = node_s / static_cast<double>(i) / reference;
}
BENCHMARK(BM_ConsoleRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

}  // namespace
}  // namespace kovra::node_agent

BENCHMARK_MAIN();
