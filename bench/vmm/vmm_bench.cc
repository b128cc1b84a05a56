// VM manager benchmarks against the fake hypervisor:
// - StartVm to Running, as a ratio to the launch's fixed liveness pause (the floor of a start);
// - one watcher pass with 500 stored VMs (20 of them running), as a ratio to one read of all VMs;
// - StartVm and KillVm of one VM while another VM's stop waits out its time-out, as a ratio to
//   the same operations with no stop under way (about 1 when a slow stop delays nobody else).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "kovra/vmm/grpc/vm_service.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/vm/lifecycle.h"

namespace kovra::vmm {
namespace {

struct Env {
  Env() {
    char tmpl[] = "/tmp/kvmm-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("FAKE_CH_MAX_LIFETIME_S", "120", 1);
    auto s = VmStore::open(root);
    if (!s) std::abort();
    store.emplace(*s);
    HypervisorOptions o;
    o.program = KOVRA_FAKE_HYPERVISOR;
    o.free_hugepages_file = root / "none";
    hv = std::make_shared<Hypervisor>(root, o);
    core = std::make_shared<VmLifecycle>(*store, hv, make_event_channel());
    svc = std::make_unique<VmServiceImpl>(core);
  }
  ~Env() {
    svc.reset();
    core.reset();
    for (auto& [id, child] : hv->processes().snapshot()) {
      (void)child->kill();
      (void)child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    for (const auto& [pid, vm] : scan_hypervisor_processes(root / "vm")) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void create(const std::string& id) {
    kovra::VmConfig c;
    c.set_vcpus(1);
    c.set_memory_mb(64);
    c.add_disks()->set_path("/img/root.raw");
    (void)store->create_internal(id, std::nullopt, c, false);
  }
  grpc::Status start(const std::string& id) {
    grpc::ServerContext ctx;
    StartVmRequest req;
    req.set_id(id);
    Vm vm;
    return svc->start_vm(ctx, req, vm);
  }
  void kill_and_wait(const std::string& id) {
    grpc::ServerContext ctx;
    KillVmRequest req;
    req.set_id(id);
    Vm vm;
    (void)svc->kill_vm(ctx, req, vm);
    while (true) {
      auto row = store->get(id);
      if (row && *row && (**row).state == VmState::Stopped) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::filesystem::path root;
  std::optional<VmStore> store;
  std::shared_ptr<Hypervisor> hv;
  std::shared_ptr<VmLifecycle> core;
  std::unique_ptr<VmServiceImpl> svc;
};

void BM_StartToRunning(benchmark::State& state) {
  Env env;
  env.create("s");
  for (auto _ : state) {
    if (!env.start("s").ok()) state.SkipWithError("start failed");
    state.PauseTiming();
    env.kill_and_wait("s");
    state.ResumeTiming();
  }
  const double floor_s = std::chrono::duration<double>(env.hv->options().liveness_delay).count();
  state.counters["ratio_to_liveness_pause"] =
      benchmark::Counter(floor_s * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_StartToRunning)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_WatcherPass500(benchmark::State& state) {
  Env env;
  for (int i = 0; i < 500; ++i) env.create("v" + std::to_string(i));
  for (int i = 0; i < 20; ++i) (void)env.start("v" + std::to_string(i));
  double reference = 0;
  {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(env.store->list_all());
    reference = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 20;
  }
  for (auto _ : state) env.core->check_processes();
  state.counters["ratio_to_list_all"] =
      benchmark::Counter(reference * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WatcherPass500)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Start and kill of VM "b", with or without a slow stop of VM "a" under way.
void BM_OtherVmDuringSlowStop(benchmark::State& state) {
  const bool slow_stop = state.range(0) != 0;
  Env env;
  env.create("a");
  env.create("b");
  if (slow_stop) {
    (void)env.start("a");
    std::ofstream(env.root / "vm" / "a" / "fake-ch.mode") << "ignore-shutdown";
    grpc::ServerContext ctx;
    StopVmRequest req;
    req.set_id("a");
    req.set_timeout_seconds(60);
    Vm vm;
    (void)env.svc->stop_vm(ctx, req, vm);
  }
  for (auto _ : state) {
    (void)env.start("b");
    env.kill_and_wait("b");
  }
  state.SetLabel(slow_stop ? "another VM stopping slowly" : "reference: nothing else under way");
}
BENCHMARK(BM_OtherVmDuringSlowStop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace kovra::vmm

BENCHMARK_MAIN();
