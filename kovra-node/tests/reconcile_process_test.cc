// kovra-node as a process levelling VMs onto a real kovra-vmm (launching the fake
// hypervisor), with kovra-fake-daemon processes as the storage agent and the storage
// node: the direct slice mode, and the development tunnel driven by the fake control
// plane.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <grpcpp/create_channel.h>

#include "child_process.h"
#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/node_agent/testing/fake_daemon.h"
#include "kovra/storage.pb.h"
#include "kovra/testing/fake_cplane.h"
#include "kovra/testing/ports.h"
#include "kovra/testing/eventually.h"

namespace kovra::node_agent::test {
namespace {

// Runs the node as a real process and judges it from outside, by its log and exit code, the VM
// manager's answers, the fakes' output and the reports that reach the control plane. Each test
// gets a temporary directory and its own VM manager, then starts the storage and network fakes it
// needs, and finally a node, either for one pass over a slice file or connected to the fake
// control plane. The fakes have to be started before the node, because their URLs are part of its
// command line. What other processes do arrives late, so checks on it poll through this function,
// every 20 ms and for 15 s unless told otherwise.
bool eventually(const std::function<bool()>& pred, milliseconds timeout = milliseconds(15000)) {
  return kovra::testing::eventually(pred, timeout, milliseconds(20));
}

// Owns the daemons of a test. The node and the control plane belong to the test body instead, and
// so are gone before `TearDown` stops the daemons they talk to.
class ReconcileProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/krp-XXXXXX";  // short: the VMs' sockets live below it
    // `mkdtemp` replaces the X's in place, which is why it needs the string's writable buffer.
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
    // The wait above also ends when the process dies, so this tells an early exit from a listening
    // port.
    ASSERT_TRUE(vmm_->running()) << vmm_->err();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(vmm_port_), grpc::InsecureChannelCredentials());
    vms_ = std::make_unique<kovra::VmServiceClient>(channel);
  }

  void TearDown() override {
    vmm_.reset();
    storage_.reset();
    net_.reset();
    // Runs after the known children are gone, to end processes that they started themselves, such
    // as hypervisors.
    kill_processes_under(dir_);
    // After a failure the directory stays, with the logs, slices and state files of the run in it.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // A fake daemon process answering as `script` (a JSON object by method path) says;
  // its URL.
  std::string start_fake_daemon(const json& script) {
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before the process starts.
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
  // The methods the fake daemon process was called with, in order, but the network
  // daemon's.
  std::vector<std::string> storage_calls() {
    std::vector<std::string> out;
    std::istringstream in(storage_->out());
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions turns lines that are not JSON, like the one announcing the
      // address, into discarded values, which are then skipped.
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("method") && !j["method"].get<std::string>().starts_with("/kovra.net.")) {
        out.push_back(j["method"]);
      }
    }
    return out;
  }

  // One fake serves as both storage agent and storage node. Unless `start_fake_net` ran before, it
  // gets the network daemon's calls as well, which `storage_calls` filters out.
  std::vector<std::string> daemon_args(const std::string& storage_url) {
    return {"--vmm", "http://127.0.0.1:" + std::to_string(vmm_port_), "--storage", storage_url, "--stor-node",
            storage_url, "--net", net_url_.empty() ? storage_url : net_url_};
  }

  // A kovra-fake-net process scripted by `script` (rewritten by `script_net`), whose state
  // `net_state` reads; the node's --net points at it from now on.
  void start_fake_net(const json& script) {
    // The script file has to exist before the process that is given its path.
    script_net(script);
    net_ = std::make_unique<ChildProcess>(
        dir_, "net",
        std::vector<std::string>{KOVRA_FAKE_NET_BIN, "--listen", "127.0.0.1:0", "--script",
                                 (dir_ / "net-script.json").string(), "--state", (dir_ / "net-state.json").string(),
                                 "--socket-dir", (dir_ / "net").string()},
        std::map<std::string, std::string>{});
    // A failing ASSERT leaves this function, not the test that called it.
    ASSERT_TRUE(eventually([&] {
      std::istringstream lines(net_->out());
      // A last line still lacking its newline sets eof and is not parsed, so a half-written
      // address is not picked up.
      for (std::string line; std::getline(lines, line) && !lines.eof();) {
        json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.contains("listening")) {
          net_url_ = "http://" + event["listening"].get<std::string>();
          return true;
        }
      }
      return false;
    })) << net_->err();
  }
  // Replaces the fake network daemon's script (whole, by a rename).
  void script_net(const json& script) {
    // The stream is closed at the end of this statement, so the rename publishes a complete file,
    // and a reader sees either the old script or the new one.
    std::ofstream(dir_ / "net-script.tmp") << script.dump();
    fs::rename(dir_ / "net-script.tmp", dir_ / "net-script.json");
  }
  json net_state() {
    auto j = json::parse(slurp(dir_ / "net-state.json"), nullptr, false);
    // Text that does not parse reads as an empty object, so a caller can simply poll again.
    return j.is_discarded() ? json::object() : j;
  }

  // Returns as soon as the process is launched; callers wait for its exit or for a log line. The
  // test's own arguments come after the daemon addresses.
  std::unique_ptr<ChildProcess> node(const std::string& storage_url, std::vector<std::string> args,
                                     std::map<std::string, std::string> env = {}) {
    auto argv = daemon_args(storage_url);
    argv.insert(argv.begin(), KOVRA_NODE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter gives each node of a test its own name, "node-1", then "node-2".
    return std::make_unique<ChildProcess>(dir_, "node-" + std::to_string(++nodes_), argv, env);
  }

  // The fake control plane listening in plain mode, and a node (with `env`) that dialed it
  // through the development tunnel and has its session up; null members when that failed.
  struct Tunnel {
    // Declared before `node`, so the node is destroyed first, while its control plane still
    // exists.
    std::unique_ptr<kovra::testing::FakeCplaneProcess> cp;
    std::unique_ptr<ChildProcess> node;
  };
  // The control plane must listen before the node is started, since its port is an argument of the
  // node. An empty result stands for any failure, which is why tests check the node pointer first.
  Tunnel tunnel(const std::string& storage_url, std::map<std::string, std::string> env = {}) {
    auto started = kovra::testing::FakeCplaneProcess::start(KOVRA_FAKE_CPLANE_BIN);
    EXPECT_TRUE(started) << started.error();
    if (!started) return {};
    Tunnel t{std::move(*started), nullptr};
    auto port = t.cp->command({{"op", "listen"}, {"mode", "plain"}})["port"].get<int>();
    t.node = node(storage_url, {"--cplane", "127.0.0.1:" + std::to_string(port), "--node-id", "dev-1"}, std::move(env));
    // Waits up to 30 s for the node to connect; a push before that would find no session.
    json session = t.cp->command({{"op", "wait_sessions"}, {"count", 1}, {"timeout_ms", 30000}});
    EXPECT_FALSE(session.contains("error")) << t.node->out();
    if (session.contains("error")) return {};
    return t;
  }

  // Keeps the gRPC status on failure, so that a test can tell a VM that was not created
  // (NOT_FOUND) from other errors.
  std::expected<kovra::Vm, grpc::Status> get(const std::string& id) {
    kovra::GetVmRequest req;
    req.set_id(id);
    return vms_->get_vm(req);
  }

  fs::path dir_;
  int vmm_port_ = 0;
  int nodes_ = 0;
  std::string net_url_;  // empty: the storage fake plays the network daemon too
  std::unique_ptr<ChildProcess> vmm_, storage_, net_;
  std::unique_ptr<kovra::VmServiceClient> vms_;
};

// The data address is the same as the replica address in the volumes that the tunnel tests push.
// The capacity is a string because protobuf's JSON form writes 64-bit integers that way.
json info_script() {
  return {{"/kovra.storage.StorNodeService/Info",
           {{"response", {{"dataAddr", "127.0.0.1:50056"}, {"repairAddr", "127.0.0.1:50057"}, {"capacityMib", "100"}}}}}};
}

// One slice holds three cases: a VM the manager knows, one whose boot disk cannot be served, and
// one without disks. Trouble with the last two must not keep the first from being levelled.
TEST_F(ReconcileProcess, SliceModeStartsAndStopsAndHoldsWhatItCannotServe) {
  const std::string storage = start_fake_daemon(info_script());
  // A VM the VM manager already holds, stopped.
  kovra::CreateVmRequest create;
  create.set_id("vm-known");
  auto* config = create.mutable_config();
  config->set_vcpus(1);
  config->set_memory_mb(128);
  config->set_boot_mode(kovra::BOOT_MODE_DISK);
  // The manager refuses disk boot without a disk, as vm-bare shows below, so this VM needs one to
  // be created at all.
  config->add_disks()->set_path("/img/root.raw");
  ASSERT_TRUE(vms_->create_vm(create));

  // Writes the same slice each time except for whether vm-known is wanted running.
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
  // vm-known and vm-disk are counted; vm-bare is not, because its reconcile failed.
  EXPECT_EQ(converged[0]["fields"]["vms"], 2);
  auto vm_lines = log_lines(out, "  vm converged");
  ASSERT_EQ(vm_lines.size(), 2u);
  EXPECT_EQ(vm_lines[0]["fields"]["vm"], "vm-known");
  EXPECT_EQ(vm_lines[0]["fields"]["running"], true);
  EXPECT_EQ(vm_lines[1]["fields"]["vm"], "vm-disk");
  // A VM waiting for its disk still gets a line, as not running, although it does not exist at the
  // manager.
  EXPECT_EQ(vm_lines[1]["fields"]["running"], false);
  // The disk has no placements: refused before the storage agent, the VM pending.
  EXPECT_EQ(log_lines(out, "disk has no placed chunk-set; refusing to serve it").size(), 1u);
  EXPECT_EQ(log_lines(out, "VM dependencies not ready").size(), 0u);
  // The fake logs a call as it answers it, so its last line may reach us after the node has ended.
  const std::vector<std::string> calls{"/kovra.storage.StorNodeService/Info", "/kovra.storage.StorNodeService/OwnChunks",
                                       "/kovra.storage.StorAgentService/ReportVolumes"};
  // The result is ignored on purpose: on a timeout the comparison below fails and prints both
  // lists.
  eventually([&] { return storage_calls().size() >= calls.size(); }, milliseconds(10000));
  // EnsureVolume is absent, which shows that the unplaced disk was stopped inside the node.
  EXPECT_EQ(storage_calls(), calls);
  EXPECT_EQ(get("vm-disk").error().error_code(), grpc::StatusCode::NOT_FOUND);
  // The VM manager refuses a disk-boot VM without disks, on every pass.
  auto refused = log_lines(out, "VM reconcile failed; continuing (siblings unaffected)");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["fields"]["vm_id"], "vm-bare");
  EXPECT_NE(refused[0]["fields"]["error"].get<std::string>().find("Disk boot mode requires at least one disk"),
            std::string::npos);
  auto known = get("vm-known");
  ASSERT_TRUE(known);
  // Started even though a sibling failed in the same pass.
  EXPECT_EQ(known->state(), kovra::VM_STATE_RUNNING);

  // The same slice with the VM no longer wanted running: stopped.
  write_slice(false);
  auto second = node(storage, {"--slice", (dir_ / "slice.json").string(), "--once"});
  ASSERT_EQ(second->wait(), 0) << second->err();
  // The first line belongs to vm-known, as in the first run.
  EXPECT_EQ(log_lines(second->out(), "  vm converged")[0]["fields"]["running"], false);
  EXPECT_TRUE(eventually([&] {
    auto vm = get("vm-known");
    return vm && vm->state() == kovra::VM_STATE_STOPPED;
  }));

  // A slice that does not parse ends the mode before any pass.
  std::ofstream(dir_ / "bad.json") << R"({"vms": [{"id": "a", "name": "b", "vcpus": 1, "memory_mb": 1, "vcpus": 2}]})";
  auto bad = node(storage, {"--slice", (dir_ / "bad.json").string(), "--once"});
  EXPECT_EQ(bad->wait(), 1);
  // Column 63 is the opening quote of the second "vcpus" in the line written above. The whole text
  // is compared, including the blank line and the indentation.
  EXPECT_EQ(bad->err(), "Error: loading slice from " + (dir_ / "bad.json").string() +
                            "\n\nCaused by:\n    duplicate field `vcpus` at line 1 column 63\n");
  EXPECT_TRUE(log_lines(bad->out(), "converged").empty());
}

// Follows one assignment from the push over the daemon calls to the reports that come back.
TEST_F(ReconcileProcess, DevelopmentTunnelLevelsAPushedAssignment) {
  const std::string socket = (dir_ / "v1.sock").string();
  json script = info_script();
  // Ready with its single expected replica reachable, so the VM's disk holds nothing up.
  script["/kovra.storage.StorAgentService/EnsureVolume"] = {
      {"response",
       {{"volumeId", "0e8a4c9e-1111-4c1c-9d5e-000000000001"}, {"path", "vhost-user:" + socket}, {"ready", true},
        {"reachableReplicas", 1}, {"expectedReplicas", 1}, {"hasWriteQuorum", true}}}};
  const std::string storage = start_fake_daemon(script);

  auto [cp, n] = tunnel(storage);
  // Null when the session did not come up; going on would dereference it.
  ASSERT_TRUE(n);

  // Protobuf's JSON parser takes both camelCase and the original field names, and 64-bit numbers
  // as strings, so "memoryMb" here and "memory_mb" in later tests set the same field.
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
  // The acknowledgement shows that the assignment arrived, not that it was carried out.
  ASSERT_EQ(ack.value("generation", ""), "7") << ack.dump();

  // Once health shows generation 7 the pass is over, so the VM can be checked below without
  // polling.
  EXPECT_TRUE(eventually([&] { return cp->command({{"op", "health"}}).value("applied_generation", "0") == "7"; }))
      << cp->command({{"op", "health"}}).dump() << n->out();
  auto vm = get("vm-1");
  ASSERT_TRUE(vm) << n->out();
  EXPECT_EQ(vm->state(), kovra::VM_STATE_RUNNING);
  ASSERT_EQ(vm->config().disks_size(), 1);
  EXPECT_EQ(vm->config().disks(0).path(), "vhost-user:" + socket);
  // The host name comes from the VM's name, web-1, and not from its id, vm-1.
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
  auto ensured = [&] {
    auto calls = storage_calls();
    return std::find(calls.begin(), calls.end(), "/kovra.storage.StorAgentService/EnsureVolume") != calls.end();
  };
  // Polled although the pass is over, because the fake's output can reach the test later than its
  // answer reached the node.
  EXPECT_TRUE(eventually(ensured, milliseconds(10000)));
  EXPECT_EQ(n->terminate(), 0) << n->err();
}

// Through the development tunnel, with the storage agent played in this process so its
// answers can follow the passes: hot-plug onto the hypervisor, a refused hot-plug, and
// a guest that powers itself off.
TEST_F(ReconcileProcess, DevelopmentTunnelHotPlugsAndHonoursAGuestPowerOff) {
  testing::FakeDaemon storage;
  kovra::storage::StorNodeInfo info;
  // Equal to the replica address in the volumes pushed below.
  info.set_data_addr("127.0.0.1:50056");
  storage.respond("/kovra.storage.StorNodeService/Info", info);
  const std::string ensure = "/kovra.storage.StorAgentService/EnsureVolume";
  // Queues one EnsureVolume answer. Each is used up by one call, whatever volume that call asks
  // for, so a test must queue them in the order in which the next push lists its volumes.
  auto serve = [&](const std::string& volume) {
    kovra::storage::VolumeHandle h;
    h.set_volume_id(volume);
    h.set_path("vhost-user:" + (dir_ / (volume + ".sock")).string());
    h.set_ready(true);
    testing::MethodScript s;
    s.response = h.SerializeAsString();
    storage.queue(ensure, s);
  };

  // One pass per assignment: the resync never comes within the test.
  auto [cp, n] = tunnel(storage.url(), {{"KOVRA_RESYNC_INTERVAL_SECS", "3600"}});
  // With the resync an hour away no extra pass can use up queued answers between two pushes.
  ASSERT_TRUE(n);

  // Pushes one generation and returns when health shows it as applied, so callers can look at the
  // result at once. The ASSERT in it leaves the lambda, not the test.
  auto push = [&](int generation, std::vector<std::string> volumes, bool running) {
    json vols = json::array(), disks = json::array();
    for (size_t i = 0; i < volumes.size(); ++i) {
      vols.push_back({{"volume_id", volumes[i]}, {"size_bytes", "4096"}, {"chunks", {{{"replicas", {"127.0.0.1:50056"}}}}}});
      // The position in the list becomes the device index, so swapping the second volume changes
      // what belongs at index 1.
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
  // Reduces the paths to file names, in the VM's own order. A VM that cannot be read gives an
  // empty list.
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
  // va stays at index 0 and vb is new, so one disk is added to the running VM.
  push(2, {"va", "vb"}, true);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"va.sock", "vb.sock"}));
  serve("va");
  serve("vc");
  // vb has to go and vc has to come, while va is left alone.
  push(3, {"va", "vc"}, true);
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"va.sock", "vc.sock"}));
  // The hypervisor's own request log shows that the running VM was changed, and not just the
  // config that the manager reports.
  const std::string requests = slurp(dir_ / "data/vm/vm-1/fake-ch.requests");
  EXPECT_NE(requests.find("vm.add-disk"), std::string::npos) << requests;
  EXPECT_NE(requests.find("vm.remove-device"), std::string::npos) << requests;
  EXPECT_TRUE(log_lines(n->out(), "disk hot-plug reconcile failed").empty()) << n->out();

  // The hypervisor refuses hot-plug: logged, the VM kept as it is.
  std::ofstream(dir_ / "data/vm/vm-1/fake-ch.mode") << "reject-hotplug";
  serve("va");
  serve("vd");
  push(4, {"va", "vd"}, true);
  // The push above has already seen generation 4 applied, so a refused hot-plug does not hold the
  // generation back.
  EXPECT_EQ(n->wait_log("disk hot-plug reconcile failed; continuing", 1).size(), 1u) << n->out();
  // Neither half of the swap happened: vc is still there and vd was not added.
  EXPECT_EQ(disk_paths(), (std::vector<std::string>{"va.sock", "vc.sock"}));

  // The guest powers itself off: not restarted while it is still wanted running.
  std::ofstream(dir_ / "data/vm/vm-1/fake-ch.mode") << "poweroff";
  // Waits for the manager to notice the power-off before the next push; otherwise that pass could
  // still find the VM running.
  ASSERT_TRUE(eventually([&] {
    auto vm = get("vm-1");
    return vm && vm->state() == kovra::VM_STATE_STOPPED;
  }));
  // This reason is what separates a guest's own shutdown from a VM that is simply stopped and
  // should be started.
  ASSERT_EQ(get("vm-1")->stop_reason(), kovra::VM_STOP_REASON_GUEST_SHUTDOWN);
  // Two passes, to show that the VM stays off each time and not just in the first one. They name
  // vc again, the disk the VM really has.
  for (int g : {5, 6}) {
    serve("va");
    serve("vc");
    push(g, {"va", "vc"}, true);
  }
  EXPECT_EQ(get("vm-1")->state(), kovra::VM_STATE_STOPPED);
  // The node logs this in both passes, while the control plane is warned once, as checked below.
  EXPECT_EQ(log_lines(n->out(), "guest powered itself off; not auto-restarting (awaiting cplane stop)").size(), 2u);
  bool warned = false, stopped_seen = false;
  EXPECT_TRUE(eventually([&] {
    // Reset on every poll, so entries seen in an earlier answer are not counted twice.
    // `stopped_seen` in contrast is kept between polls.
    int warnings = 0;
    const json reports = cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}})["reports"];
    for (const auto& r : reports) {
      if (r.contains("log") && r["log"].value("message", "") == "guest powered itself off; awaiting cplane stop") ++warnings;
      if (r.contains("vm") && r["vm"].value("stop_reason", 0) == 1 && !r["vm"].value("running", false)) stopped_seen = true;
    }
    // Exactly one: a warning for each pass would make this 2 and fail the test.
    warned = warnings == 1;
    return warned && stopped_seen;
  })) << cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}}).dump();
  // Wanted stopped now: its stop reason is cleared, so a later start is an ordinary one.
  push(7, {"va", "vc"}, false);
  EXPECT_EQ(get("vm-1")->stop_reason(), kovra::VM_STOP_REASON_UNSPECIFIED);
  EXPECT_EQ(n->terminate(), 0) << n->err();
}

// The direct slice mode against kovra-fake-net: the network and the vNIC are made,
// attached and later reused; the VM waits for its unplaced disk, not for its vNIC.
TEST_F(ReconcileProcess, SliceModeLevelsTheNetworkAndVnicOntoTheNetworkDaemon) {
  const std::string storage = start_fake_daemon(info_script());
  // Has to come before `node`, which otherwise points --net at the storage fake. The empty script
  // leaves every method to its default behaviour.
  start_fake_net(json::object());
  json slice = {{"generation", 2},
                {"networks", {{{"id", "net-1"}, {"name", "one"}, {"ipv4_enabled", true}, {"ipv4_subnet", "10.1.0.0/24"},
                               {"dns_servers", {"10.1.0.2"}}}}},
                {"volumes", {{{"id", "0e8a4c9e-1111-4c1c-9d5e-000000000002"}, {"name", "boot"}}}},
                {"vnics", {{{"id", "nic-1"}, {"name", "eth0"}, {"network_id", "net-1"}, {"mac_address", "02:00:00:00:01:01"}}}},
                {"vms", {{{"id", "vm-n"}, {"name", "n"}, {"vcpus", 1}, {"memory_mb", 128},
                          {"boot_volume", "0e8a4c9e-1111-4c1c-9d5e-000000000002"}, {"vnics", {"nic-1"}}, {"running", true}}}}};
  std::ofstream(dir_ / "slice.json") << slice.dump(2);
  auto first = node(storage, {"--slice", (dir_ / "slice.json").string(), "--once"});
  // Exit code 0 although the VM could not be created: waiting for a disk is not a failure of the
  // pass.
  ASSERT_EQ(first->wait(), 0) << first->err();
  // The socket is named after the vNIC and lies in the directory given to the fake as
  // --socket-dir.
  const std::string socket = "vhost-user:" + (dir_ / "net" / "nic-1.sock").string();
  auto ready = log_lines(first->out(), "  vnic ready");
  ASSERT_EQ(ready.size(), 1u) << first->out();
  EXPECT_EQ(ready[0]["fields"]["socket"], socket);
  // The vNIC is ready, so the boot volume, which has no placement, is what holds the VM back.
  EXPECT_EQ(get("vm-n").error().error_code(), grpc::StatusCode::NOT_FOUND);

  // The state file is written by another process and filled step by step, so both the vNIC and the
  // security part are waited for. A key that is still missing reads as null, with size 0.
  ASSERT_TRUE(eventually([&] { return net_state()["nics"].size() == 1 && net_state()["security"].contains("nics"); }));
  json state = net_state();
  ASSERT_EQ(state["networks"].size(), 1u);
  EXPECT_EQ(state["networks"][0]["id"], "net-1");
  EXPECT_EQ(state["networks"][0]["ipv4_subnet"], "10.1.0.0/24");
  EXPECT_EQ(state["networks"][0]["dns_servers"], json({"10.1.0.2"}));
  EXPECT_EQ(state["nics"][0]["id"], "nic-1");
  EXPECT_EQ(state["nics"][0]["attached"], true);
  EXPECT_EQ(state["nics"][0]["socket_path"], socket);
  EXPECT_EQ(state["nics"][0]["mac_address"], "02:00:00:00:01:01");

  // Known now: the next pass only reads the network, and updates and attaches the vNIC.
  auto second = node(storage, {"--slice", (dir_ / "slice.json").string(), "--once"});
  ASSERT_EQ(second->wait(), 0) << second->err();
  const std::string svc = "/kovra.net.NetService/";
  // Both passes end with these nine calls in this order, whether or not anything changed.
  const std::vector<std::string> pushes = {
      svc + "SetNicSecurityGroups", svc + "SetExternalRoutes",   svc + "SetFloatingIps",      svc + "SetLbBackendMembers",
      svc + "SetLbFrontends",       svc + "SetEndpointBackends", svc + "GetLbDatapathStatus", svc + "SetNatGateways",
      svc + "ListNics"};
  // First pass: a lookup comes before each create, and the attach needs the vNIC to exist.
  std::vector<std::string> expected = {svc + "GetNetwork", svc + "CreateNetwork", svc + "GetNic", svc + "CreateNic",
                                       svc + "AttachNic"};
  expected.insert(expected.end(), pushes.begin(), pushes.end());
  // Second pass: the lookups succeed, so neither create is repeated; the vNIC is updated and
  // attached again. In all 5 + 9 + 4 + 9 = 27 calls are expected.
  for (auto m : {"GetNetwork", "GetNic", "UpdateNic", "AttachNic"}) expected.push_back(svc + m);
  expected.insert(expected.end(), pushes.begin(), pushes.end());
  std::vector<std::string> calls;
  EXPECT_TRUE(eventually([&] {
    // Every poll reads the output from its start, so the list must be emptied or calls would be
    // counted twice.
    calls.clear();
    std::istringstream in(net_->out());
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("method")) calls.push_back(j["method"]);
    }
    return calls.size() >= expected.size();
  }));
  // Compares the whole order over both passes, so an additional call in the first pass fails it
  // too.
  EXPECT_EQ(calls, expected);
}

// Through the development tunnel: a VM with a vNIC is created only once the vNIC is
// attached, with its socket on the hypervisor's command line; the border router, floating
// IP, load balancer and NAT gateway reach the fake network daemon's tables, and the vNIC,
// floating IP, target health and datapath status the reports.
TEST_F(ReconcileProcess, DevelopmentTunnelLevelsTheHostNetworkOntoTheNetworkDaemon) {
  const std::string volume = "0e8a4c9e-1111-4c1c-9d5e-000000000003";
  json storage_script = info_script();
  storage_script["/kovra.storage.StorAgentService/EnsureVolume"] = {
      {"response", {{"volumeId", volume}, {"path", "vhost-user:" + (dir_ / "v3.sock").string()}, {"ready", true},
                    {"reachableReplicas", 1}, {"expectedReplicas", 1}, {"hasWriteQuorum", true}}}};
  const std::string storage = start_fake_daemon(storage_script);
  // Health and datapath figures that the reports must carry at the end. They are kept apart from
  // the failing attach so that the same answers can be used again without it.
  const json answers = {
      {"/kovra.net.NetService/GetLbBackendHealth",
       {{"response", {{"entries", {{{"lb_id", "lb-1"}, {"nic_id", "nic-1"}, {"status", 1}}}}}}}},
      {"/kovra.net.NetService/GetLbDatapathStatus",
       {{"response", {{"frontends", {{{"lb_id", "lb-1"}, {"state", 1}, {"table_m", 65537}}}}, {"maglev_used", 3},
                      {"maglev_capacity", 65537}}}}}};
  json busy = answers;
  // Code 13 is gRPC's INTERNAL. The network and vNIC calls still succeed, so the pass fails at the
  // attach.
  busy["/kovra.net.NetService/AttachNic"] = {{"code", 13}, {"message", "busy"}};
  start_fake_net(busy);

  // With a resync every second passes repeat without a new push, first to fail again and later to
  // recover.
  auto [cp, n] = tunnel(storage, {{"KOVRA_RESYNC_INTERVAL_SECS", "1"}});
  ASSERT_TRUE(n);

  json assignment = {
      {"generation", "7"},
      {"leader_term", "1"},
      {"networks", {{{"id", "net-1"}, {"name", "one"}, {"ipv4_enabled", true}, {"ipv4_subnet", "10.1.0.0/24"}}}},
      {"vnics", {{{"id", "nic-1"}, {"name", "eth0"}, {"network_id", "net-1"}, {"mac_address", "02:00:00:00:01:01"}}}},
      {"dhcp_ra_meta", {{{"nic_id", "nic-1"}, {"ipv4_addresses", {"10.1.0.5/32"}}, {"hostname", "web-1"}}}},
      {"volumes", {{{"volume_id", volume}, {"size_bytes", "1073741824"}, {"generation", "1"},
                    {"chunks", {{{"replicas", {"127.0.0.1:50056"}}, {"epoch", "1"}}}}}}},
      {"vms", {{{"id", "vm-1"}, {"name", "web-1"}, {"vcpus", 1}, {"memory_mb", "128"}, {"running", true},
                {"vnics", {"nic-1"}}, {"disks", {{{"volume_id", volume}, {"boot", true}}}}}}},
      {"border_router", {{"pool_prefixes", {"203.0.113.0/28"}}}},
      {"floating_ips", {{{"nic_id", "nic-1"}, {"public_ipv4", "203.0.113.5"}, {"private_ipv4", "10.1.0.5"}}}},
      {"sdn_load_balancers", {{{"lb_id", "lb-1"}, {"lb_type", "l4"}, {"network_id", "net-1"},
                               {"frontends", {{{"address", "10.1.0.100"}, {"prefix_len", 32}}}},
                               {"listeners", {{{"port", 80}, {"proto", 6}}}}}}},
      {"backend_lb_memberships", {{{"lb_id", "lb-1"}, {"nic_id", "nic-1"}, {"network_id", "net-1"}, {"lb_ip", "10.1.0.100"},
                                   {"lb_port", 80}, {"backend_port", 8080}, {"backend_ip", "10.1.0.5"}, {"weight", 1}}}},
      {"nat_gateways", {{{"network_id", "net-1"}, {"public_ipv4", {"203.0.113.9"}}, {"ipv4_subnet", "10.1.0.0/24"}}}}};
  // The assignment is pushed this one time; what changes later is the network daemon's script.
  ASSERT_EQ(cp->command({{"op", "push"}, {"assignment", assignment}}).value("generation", ""), "7");
  EXPECT_TRUE(eventually([&] { return cp->command({{"op", "health"}}).value("applied_generation", "0") == "7"; }))
      << n->out();

  // The attach keeps failing: the vNIC is re-created each pass, the VM is not created.
  ASSERT_GE(n->wait_log("vNIC ensure failed; continuing (siblings unaffected)", 2).size(), 2u) << n->out();
  // The VM's volume is ready, so the vNIC that cannot be attached is what keeps it from being
  // created.
  EXPECT_EQ(get("vm-1").error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(log_lines(n->out(), "attach hit a busy resource on the reuse path; recreating the vNIC").empty());

  // Attachable now: the next pass attaches, then creates and starts the VM on its socket.
  script_net(answers);
  // No push is needed: the next resync finds the attach working.
  ASSERT_TRUE(eventually([&] {
    auto vm = get("vm-1");
    return vm && vm->state() == kovra::VM_STATE_RUNNING;
  })) << n->out();
  // Without the "vhost-user:" prefix, as the hypervisor's command line expects it; the reports
  // further down carry the prefix.
  const std::string socket = (dir_ / "net" / "nic-1.sock").string();
  const std::string nets = slurp(dir_ / "data/vm/vm-1/fake-ch.nets");
  EXPECT_NE(nets.find("vhost_user=true,socket=" + socket + ",num_queues=2,mac=02:00:00:00:01:01"), std::string::npos)
      << nets;

  json state;
  // The lambda fills `state`, so the checks below read the very snapshot that met the condition. A
  // size of 1 also shows that re-creating the vNIC left no second one behind.
  ASSERT_TRUE(eventually([&] {
    state = net_state();
    return !state["lb_members"].empty() && !state["nat_gateways"].empty() && state["nics"].size() == 1 &&
           state["nics"][0].value("attached", false);
  })) << state.dump();
  EXPECT_EQ(state["nics"][0]["ipv4_address"], "10.1.0.5");
  EXPECT_EQ(state["nics"][0]["hostname"], "web-1");
  EXPECT_EQ(state["border_gateway"]["pool_prefixes"], json({"203.0.113.0/28"}));
  // The assignment does not name a VNI, so the value is read here and then compared with the
  // floating IP, the NAT gateway and the reports.
  const uint32_t vni = state["networks"][0]["vni"];
  EXPECT_EQ(state["floating_ips"][0]["public_ipv4"], "203.0.113.5");
  EXPECT_EQ(state["floating_ips"][0]["nat_vni"], vni);
  EXPECT_EQ(state["lb_members"][0]["backend_ip"], "10.1.0.5");
  EXPECT_EQ(state["lb_frontends"][0]["frontend_addresses"], json({"10.1.0.100"}));
  EXPECT_EQ(state["nat_gateways"][0]["public_ipv4"], json({"203.0.113.9"}));
  EXPECT_EQ(state["nat_gateways"][0]["nat_vni"], vni);
  ASSERT_EQ(state["security"]["nics"].size(), 1u);
  EXPECT_EQ(state["security"]["nics"][0]["addresses"], json({"10.1.0.5/32"}));

  // The four sightings may come from different polls, so they are collected outside the lambda.
  bool seen_nic = false, seen_fip = false, seen_target = false, seen_datapath = false;
  EXPECT_TRUE(eventually([&] {
    const json reports = cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}})["reports"];
    for (const auto& r : reports) {
      if (r.contains("nic") && r["nic"].value("nic_id", "") == "nic-1" && r["nic"].value("socket_path", "") == "vhost-user:" + socket &&
          r["nic"].value("vni", 0u) == vni) {
        seen_nic = true;
      }
      if (r.contains("floating_ip") && r["floating_ip"].value("public_ipv4", "") == "203.0.113.5" &&
          r["floating_ip"].value("nat_vni", 0u) == vni) {
        seen_fip = true;
      }
      // The scripted backend health, status 1 for nic-1, must arrive as health 1.
      if (r.contains("lb_target_health") && r["lb_target_health"].value("nic_id", "") == "nic-1" &&
          r["lb_target_health"].value("health", 0u) == 1) {
        seen_target = true;
      }
      // 3 is the scripted `maglev_used`. The script gives it once for the whole answer, and it is
      // reported with the load balancer lb-1.
      if (r.contains("lb_datapath") && r["lb_datapath"].value("lb_id", "") == "lb-1" &&
          r["lb_datapath"].value("maglev_used", 0u) == 3) {
        seen_datapath = true;
      }
    }
    return seen_nic && seen_fip && seen_target && seen_datapath;
  })) << seen_nic << seen_fip << seen_target << seen_datapath << n->out();
  EXPECT_EQ(n->terminate(), 0) << n->err();
}

// Through the development tunnel: a pass held in a later step has already published the
// vNIC it attached, and the open Report stream carries it to the control plane while the
// pass still waits.
TEST_F(ReconcileProcess, MidPassPublicationReachesTheReportStreamWhileThePassIsHeld) {
  // The pass reaches ReportVolumes after the vNIC is attached, which leaves a window of 20 s in
  // which a report can just come from within the pass.
  json storage_script = info_script();
  // Serving health, late in the pass, answers only after 20 s.
  storage_script["/kovra.storage.StorAgentService/ReportVolumes"] = {{"delay_ms", 20000}};
  const std::string storage = start_fake_daemon(storage_script);
  start_fake_net(json::object());

  // The long resync interval keeps a second pass from being the source of the report.
  auto [cp, n] = tunnel(storage, {{"KOVRA_RESYNC_INTERVAL_SECS", "3600"}});
  ASSERT_TRUE(n);

  json assignment = {
      {"generation", "4"},
      {"leader_term", "1"},
      {"networks", {{{"id", "net-1"}, {"name", "one"}, {"ipv4_enabled", true}, {"ipv4_subnet", "10.1.0.0/24"}}}},
      {"vnics", {{{"id", "nic-1"}, {"name", "eth0"}, {"network_id", "net-1"}, {"mac_address", "02:00:00:00:01:01"}}}}};
  ASSERT_EQ(cp->command({{"op", "push"}, {"assignment", assignment}}).value("generation", ""), "4");
  // The attach in the fake's output marks the moment from which the vNIC can be published.
  ASSERT_TRUE(eventually([&] { return net_->out().find("/kovra.net.NetService/AttachNic") != std::string::npos; }))
      << n->out();
  // Taken after the attach was seen, so the 10 s limit below measures the publication and not the
  // start of the pass.
  const auto attached = Clock::now();

  const std::string socket = "vhost-user:" + (dir_ / "net" / "nic-1.sock").string();
  // Asks with a timeout of 100 ms instead of the usual 1000, so that a poll does not itself use up
  // much of the measured time.
  auto nic_reported = [&] {
    const json reports = cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 100}})["reports"];
    for (const auto& r : reports) {
      if (r.contains("nic") && r["nic"].value("nic_id", "") == "nic-1" && r["nic"].value("socket_path", "") == socket) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(nic_reported, milliseconds(10000)))
      << cp->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 100}}).dump() << n->out();
  // Well before the held call answers (20 s), with room for a loaded machine.
  EXPECT_LT(Clock::now() - attached, milliseconds(10000));
  // Still held: the loop has published nothing of this pass yet.
  EXPECT_EQ(cp->command({{"op", "health"}}).value("applied_generation", "0"), "0");
  // The storage call may still be waiting here; the node has to exit with 0 all the same.
  EXPECT_EQ(n->terminate(), 0) << n->err();
}

}  // namespace
}  // namespace kovra::node_agent::test
