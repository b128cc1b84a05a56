// kovra-node as a process levelling VMs onto a real kovra-vmm (launching the fake
// hypervisor), with kovra-fake-daemon processes as the storage agent and the storage
// node: the direct slice mode, and the development tunnel driven by the fake control
// plane.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include <grpcpp/create_channel.h>

#include "child_process.h"
#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/node_agent/testing/fake_daemon.h"
#include "kovra/storage.pb.h"
#include "kovra/testing/fake_cplane.h"
#include "kovra/testing/ports.h"

namespace kovra::node_agent::test {
namespace {

// Ends every process whose command line names `dir` (the hypervisors a VM manager
// leaves behind).
void kill_processes_under(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(entry.path() / "cmdline");
    if (cmdline.find(dir.string()) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

bool eventually(const std::function<bool()>& pred, milliseconds timeout = milliseconds(15000)) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return pred();
}

class ReconcileProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/krp-XXXXXX";  // short: the VMs' sockets live below it
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "data");

    // The VM manager, launching the fake hypervisor.
    vmm_port_ = kovra::testing::free_port();
    vmm_ = std::make_unique<ChildProcess>(
        dir_, "vmm", std::vector<std::string>{KOVRA_VMM_BIN},
        std::map<std::string, std::string>{{"DATA_DIR", (dir_ / "data").string()},
                                           {"LISTEN", "127.0.0.1:" + std::to_string(vmm_port_)},
                                           {"KOVRA_VMM_CLOUD_HYPERVISOR", KOVRA_FAKE_HYPERVISOR},
                                           {"KOVRA_VMM_POD_SCRATCH_ROOT", (dir_ / "scratch").string()},
                                           {"KOVRA_VMM_FREE_HUGEPAGES_FILE", (dir_ / "no-hugepages").string()},
                                           {"KOVRA_VMM_SMARTCTL", "/nonexistent/smartctl"},
                                           {"FAKE_CH_MAX_LIFETIME_S", "60"}});
    // Plain connects until the listener is up, so the channel never starts in back-off.
    ASSERT_TRUE(eventually([&] { return !vmm_->running() || kovra::testing::port_open(vmm_port_); })) << vmm_->err();
    ASSERT_TRUE(vmm_->running()) << vmm_->err();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(vmm_port_), grpc::InsecureChannelCredentials());
    vms_ = std::make_unique<kovra::VmServiceClient>(channel);
  }

  void TearDown() override {
    vmm_.reset();
    storage_.reset();
    kill_processes_under(dir_);
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // A fake daemon process answering as `script` (a JSON object by method path) says;
  // its URL.
  std::string start_fake_daemon(const json& script) {
    std::ofstream(dir_ / "script.json") << script.dump();
    storage_ = std::make_unique<ChildProcess>(
        dir_, "storage",
        std::vector<std::string>{KOVRA_FAKE_DAEMON_BIN, "--listen", "127.0.0.1:0", "--script", (dir_ / "script.json").string()},
        std::map<std::string, std::string>{});
    std::string address;
    EXPECT_TRUE(eventually([&] {
      std::string out = storage_->out();
      auto at = out.find("listening on ");
      if (at == std::string::npos) return false;
      address = out.substr(at + 13, out.find('\n', at) - at - 13);
      return true;
    })) << storage_->err();
    return "http://" + address;
  }
  // The methods the fake daemon process was called with, in order.
  std::vector<std::string> storage_calls() {
    std::vector<std::string> out;
    std::istringstream in(storage_->out());
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("method")) out.push_back(j["method"]);
    }
    return out;
  }

  std::vector<std::string> daemon_args(const std::string& storage_url) {
    return {"--vmm", "http://127.0.0.1:" + std::to_string(vmm_port_), "--storage", storage_url, "--stor-node",
            storage_url, "--net", "http://127.0.0.1:1"};
  }

  std::unique_ptr<ChildProcess> node(const std::string& storage_url, std::vector<std::string> args,
                                     std::map<std::string, std::string> env = {}) {
    auto argv = daemon_args(storage_url);
    argv.insert(argv.begin(), KOVRA_NODE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(dir_, "node-" + std::to_string(++nodes_), argv, env);
  }

  std::expected<kovra::Vm, grpc::Status> get(const std::string& id) {
    kovra::GetVmRequest req;
    req.set_id(id);
    return vms_->get_vm(req);
  }

  fs::path dir_;
  int vmm_port_ = 0;
  int nodes_ = 0;
  std::unique_ptr<ChildProcess> vmm_, storage_;
  std::unique_ptr<kovra::VmServiceClient> vms_;
};

json info_script() {
  return {{"/kovra.storage.StorNodeService/Info",
           {{"response", {{"dataAddr", "127.0.0.1:50056"}, {"repairAddr", "127.0.0.1:50057"}, {"capacityMib", "100"}}}}}};
}

TEST_F(ReconcileProcess, SliceModeStartsAndStopsAndHoldsWhatItCannotServe) {
  const std::string storage = start_fake_daemon(info_script());
  // A VM the VM manager already holds, stopped.
  kovra::CreateVmRequest create;
  create.set_id("vm-known");
  auto* config = create.mutable_config();
  config->set_vcpus(1);
  config->set_memory_mb(128);
  config->set_boot_mode(kovra::BOOT_MODE_DISK);
  config->add_disks()->set_path("/img/root.raw");
  ASSERT_TRUE(vms_->create_vm(create));

  auto write_slice = [&](bool known_running) {
    json slice = {{"generation", 3},
                  {"leader_term", 1},
                  {"volumes", {{{"id", "0e8a4c9e-1111-4c1c-9d5e-000000000001"}, {"name", "boot"}, {"size_bytes", 1073741824}}}},
                  {"vms",
                   {{{"id", "vm-known"}, {"name", "known"}, {"vcpus", 1}, {"memory_mb", 128}, {"running", known_running}},
                    {{"id", "vm-disk"}, {"name", "disk"}, {"vcpus", 1}, {"memory_mb", 128},
                     {"boot_volume", "0e8a4c9e-1111-4c1c-9d5e-000000000001"}, {"running", true}},
                    {{"id", "vm-bare"}, {"name", "bare"}, {"vcpus", 1}, {"memory_mb", 128}, {"running", true}}}}};
    std::ofstream(dir_ / "slice.json") << slice.dump(2);
  };

  write_slice(true);
  auto first = node(storage, {"--slice", (dir_ / "slice.json").string(), "--once"});
  ASSERT_EQ(first->wait(), 0) << first->err();
  auto out = first->out();
  auto converged = log_lines(out, "converged");
  ASSERT_EQ(converged.size(), 1u) << out;
  EXPECT_EQ(converged[0]["fields"]["generation"], 3);
  EXPECT_EQ(converged[0]["fields"]["leader_term"], 1);
  EXPECT_EQ(converged[0]["fields"]["vms"], 2);
  auto vm_lines = log_lines(out, "  vm converged");
  ASSERT_EQ(vm_lines.size(), 2u);
  EXPECT_EQ(vm_lines[0]["fields"]["vm"], "vm-known");
  EXPECT_EQ(vm_lines[0]["fields"]["running"], true);
  EXPECT_EQ(vm_lines[1]["fields"]["vm"], "vm-disk");
  EXPECT_EQ(vm_lines[1]["fields"]["running"], false);
  // The disk has no placements: refused before the storage agent, the VM pending.
  EXPECT_EQ(log_lines(out, "disk has no placed chunk-set; refusing to serve it").size(), 1u);
  EXPECT_EQ(log_lines(out, "VM dependencies not ready").size(), 0u);
  EXPECT_EQ(storage_calls(), (std::vector<std::string>{"/kovra.storage.StorNodeService/Info"}));
  EXPECT_EQ(get("vm-disk").error().error_code(), grpc::StatusCode::NOT_FOUND);
  // The VM manager refuses a disk-boot VM without disks, on every pass.
  auto refused = log_lines(out, "VM reconcile failed; continuing (siblings unaffected)");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["fields"]["vm_id"], "vm-bare");
  EXPECT_NE(refused[0]["fields"]["error"].get<std::string>().find("Disk boot mode requires at least one disk"),
            std::string::npos);
  auto known = get("vm-known");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->state(), kovra::VM_STATE_RUNNING);

  // The same slice with the VM no longer wanted running: stopped.
  write_slice(false);
  auto second = node(storage, {"--slice", (dir_ / "slice.json").string(), "--once"});
  ASSERT_EQ(second->wait(), 0) << second->err();
  EXPECT_EQ(log_lines(second->out(), "  vm converged")[0]["fields"]["running"], false);
  EXPECT_TRUE(eventually([&] {
    auto vm = get("vm-known");
    return vm && vm->state() == kovra::VM_STATE_STOPPED;
  }));

  // A slice that does not parse ends the mode before any pass.
  std::ofstream(dir_ / "bad.json") << R"({"vms": [{"id": "a", "name": "b", "vcpus": 1, "memory_mb": 1, "vcpus": 2}]})";
  auto bad = node(storage, {"--slice", (dir_ / "bad.json").string(), "--once"});
  EXPECT_EQ(bad->wait(), 1);
  EXPECT_EQ(bad->err(), "Error: loading slice from " + (dir_ / "bad.json").string() +
                            "\n\nCaused by:\n    duplicate field `vcpus` at line 1 column 63\n");
  EXPECT_TRUE(log_lines(bad->out(), "converged").empty());
}

TEST_F(ReconcileProcess, DevelopmentTunnelLevelsAPushedAssignment) {
  const std::string socket = (dir_ / "v1.sock").string();
  json script = info_script();
  script["/kovra.storage.StorAgentService/EnsureVolume"] = {
      {"response",
       {{"volumeId", "0e8a4c9e-1111-4c1c-9d5e-000000000001"}, {"path", "vhost-user:" + socket}, {"ready", true},
        {"reachableReplicas", 1}, {"expectedReplicas", 1}, {"hasWriteQuorum", true}}}};
  const std::string storage = start_fake_daemon(script);

  auto started = kovra::testing::FakeCplaneProcess::start(KOVRA_FAKE_CPLANE_BIN);
  ASSERT_TRUE(started) << started.error();
  auto cp = std::move(*started);
  auto port = cp->command({{"op", "listen"}, {"mode", "plain"}})["port"].get<int>();
  auto n = node(storage, {"--cplane", "127.0.0.1:" + std::to_string(port), "--node-id", "dev-1"});
  ASSERT_FALSE(cp->command({{"op", "wait_sessions"}, {"count", 1}, {"timeout_ms", 30000}}).contains("error")) << n->out();

  json assignment = {
      {"generation", "7"},
      {"leader_term", "1"},
      {"volumes",
       {{{"volumeId", "0e8a4c9e-1111-4c1c-9d5e-000000000001"},
         {"sizeBytes", "1073741824"},
         {"generation", "1"},
         {"chunks", {{{"replicas", {"127.0.0.1:50056"}}, {"epoch", "1"}}}}}}},
      {"vms",
       {{{"id", "vm-1"},
         {"name", "web-1"},
         {"vcpus", 1},
         {"memoryMb", "128"},
         {"running", true},
         {"disks", {{{"volumeId", "0e8a4c9e-1111-4c1c-9d5e-000000000001"}, {"boot", true}}}}}}}};
  auto ack = cp->command({{"op", "push"}, {"assignment", assignment}});
  ASSERT_EQ(ack.value("generation", ""), "7") << ack.dump();

  EXPECT_TRUE(eventually([&] { return cp->command({{"op", "health"}}).value("applied_generation", "0") == "7"; }))
      << cp->command({{"op", "health"}}).dump() << n->out();
  auto vm = get("vm-1");
  ASSERT_TRUE(vm) << n->out();
  EXPECT_EQ(vm->state(), kovra::VM_STATE_RUNNING);
  ASSERT_EQ(vm->config().disks_size(), 1);
  EXPECT_EQ(vm->config().disks(0).path(), "vhost-user:" + socket);
  EXPECT_NE(vm->config().user_data().find("hostname: web-1\n"), std::string::npos);

  // The Report stream carries the VM, running, and the VM's lifecycle events.
  bool seen_vm = false, seen_started = false;
  EXPECT_TRUE(eventually([&] {
    auto reports = cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}})["reports"];
    for (const auto& r : reports) {
      if (r.contains("vm") && r["vm"].value("vm_id", "") == "vm-1" && r["vm"].value("running", false)) seen_vm = true;
      if (r.contains("log") && r["log"].value("message", "") == "started") seen_started = true;
    }
    return seen_vm && seen_started;
  })) << cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}}).dump();
  auto calls = storage_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "/kovra.storage.StorAgentService/EnsureVolume"), calls.end());
  EXPECT_EQ(n->terminate(), 0) << n->err();
}

// Through the development tunnel, with the storage agent played in this process so its
// answers can follow the passes: hot-plug onto the hypervisor, a refused hot-plug, and
// a guest that powers itself off.
TEST_F(ReconcileProcess, DevelopmentTunnelHotPlugsAndHonoursAGuestPowerOff) {
  testing::FakeDaemon storage;
  kovra::storage::StorNodeInfo info;
  info.set_data_addr("127.0.0.1:50056");
  storage.respond("/kovra.storage.StorNodeService/Info", info);
  const std::string ensure = "/kovra.storage.StorAgentService/EnsureVolume";
  auto serve = [&](const std::string& volume) {
    kovra::storage::VolumeHandle h;
    h.set_volume_id(volume);
    h.set_path("vhost-user:" + (dir_ / (volume + ".sock")).string());
    h.set_ready(true);
    testing::MethodScript s;
    s.response = h.SerializeAsString();
    storage.queue(ensure, s);
  };

  auto started = kovra::testing::FakeCplaneProcess::start(KOVRA_FAKE_CPLANE_BIN);
  ASSERT_TRUE(started) << started.error();
  auto cp = std::move(*started);
  auto port = cp->command({{"op", "listen"}, {"mode", "plain"}})["port"].get<int>();
  // One pass per assignment: the resync never comes within the test.
  auto n = node(storage.url(), {"--cplane", "127.0.0.1:" + std::to_string(port), "--node-id", "dev-1"},
                {{"KOVRA_RESYNC_INTERVAL_SECS", "3600"}});
  ASSERT_FALSE(cp->command({{"op", "wait_sessions"}, {"count", 1}, {"timeout_ms", 30000}}).contains("error")) << n->out();

  auto push = [&](int generation, std::vector<std::string> volumes, bool running) {
    json vols = json::array(), disks = json::array();
    for (size_t i = 0; i < volumes.size(); ++i) {
      vols.push_back({{"volume_id", volumes[i]}, {"size_bytes", "4096"}, {"chunks", {{{"replicas", {"127.0.0.1:50056"}}}}}});
      disks.push_back({{"volume_id", volumes[i]}, {"device_index", i}});
    }
    json a = {{"generation", std::to_string(generation)},
              {"leader_term", "1"},
              {"volumes", vols},
              {"vms", {{{"id", "vm-1"}, {"name", "vm-1"}, {"vcpus", 1}, {"memory_mb", "128"}, {"running", running},
                        {"disks", disks}}}}};
    ASSERT_EQ(cp->command({{"op", "push"}, {"assignment", a}}).value("generation", ""), std::to_string(generation));
    EXPECT_TRUE(eventually([&] {
      return cp->command({{"op", "health"}}).value("applied_generation", "0") == std::to_string(generation);
    })) << n->out();
  };
  auto disk_paths = [&] {
    std::vector<std::string> out;
    if (auto vm = get("vm-1")) {
      for (const auto& d : vm->config().disks()) out.push_back(fs::path(d.path()).filename());
    }
    return out;
  };

  serve("va");
  push(1, {"va"}, true);
  ASSERT_EQ(get("vm-1")->state(), kovra::VM_STATE_RUNNING);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"va.sock"}));

  // A data disk plugged in, then swapped for another.
  serve("va");
  serve("vb");
  push(2, {"va", "vb"}, true);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"va.sock", "vb.sock"}));
  serve("va");
  serve("vc");
  push(3, {"va", "vc"}, true);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"va.sock", "vc.sock"}));
  const std::string requests = slurp(dir_ / "data/vm/vm-1/fake-ch.requests");
  EXPECT_NE(requests.find("vm.add-disk"), std::string::npos) << requests;
  EXPECT_NE(requests.find("vm.remove-device"), std::string::npos) << requests;
  EXPECT_TRUE(log_lines(n->out(), "disk hot-plug reconcile failed").empty()) << n->out();

  // The hypervisor refuses hot-plug: logged, the VM kept as it is.
  std::ofstream(dir_ / "data/vm/vm-1/fake-ch.mode") << "reject-hotplug";
  serve("va");
  serve("vd");
  push(4, {"va", "vd"}, true);
  EXPECT_EQ(n->wait_log("disk hot-plug reconcile failed; continuing", 1).size(), 1u) << n->out();
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"va.sock", "vc.sock"}));

  // The guest powers itself off: not restarted while it is still wanted running.
  std::ofstream(dir_ / "data/vm/vm-1/fake-ch.mode") << "poweroff";
  ASSERT_TRUE(eventually([&] {
    auto vm = get("vm-1");
    return vm && vm->state() == kovra::VM_STATE_STOPPED;
  }));
  ASSERT_EQ(get("vm-1")->stop_reason(), kovra::VM_STOP_REASON_GUEST_SHUTDOWN);
  for (int g : {5, 6}) {
    serve("va");
    serve("vc");
    push(g, {"va", "vc"}, true);
  }
  EXPECT_EQ(get("vm-1")->state(), kovra::VM_STATE_STOPPED);
  EXPECT_EQ(log_lines(n->out(), "guest powered itself off; not auto-restarting (awaiting cplane stop)").size(), 2u);
  bool warned = false, stopped_seen = false;
  EXPECT_TRUE(eventually([&] {
    int warnings = 0;
    const json reports = cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}})["reports"];
    for (const auto& r : reports) {
      if (r.contains("log") && r["log"].value("message", "") == "guest powered itself off; awaiting cplane stop") ++warnings;
      if (r.contains("vm") && r["vm"].value("stop_reason", 0) == 1 && !r["vm"].value("running", false)) stopped_seen = true;
    }
    warned = warnings == 1;
    return warned && stopped_seen;
  })) << cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}}).dump();
  // Wanted stopped now: its stop reason is cleared, so a later start is an ordinary one.
  push(7, {"va", "vc"}, false);
  EXPECT_EQ(get("vm-1")->stop_reason(), kovra::VM_STOP_REASON_UNSPECIFIED);
  EXPECT_EQ(n->terminate(), 0) << n->err();
}

}  // namespace
}  // namespace kovra::node_agent::test
