// Pods through the real process: `kovra-vmm` with the fake hypervisor, whose vsock relay reaches
// fake in-guest agent processes, driven over the daemon's gRPC listener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "daemon_fixture.h"
#include "kovra/one/convert.h"
#include "kovra/vmm/pod_service/pod_record.h"
#include "kovra/vmm/pod_service/vsock_client.h"
#include "pod_fixture.h"

namespace kovra::vmm::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Adds pods to the daemon fixture: a pod image, fake agents and a client for the pod service.
// launch() has to come first, since it creates pods_, and an agent is started before the pod that
// will talk to it. The agents belong to the fixture, not to the daemon, so they outlive a daemon
// that a test kills and launches again.
class PodDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    image_ = make_pod_image(dir_.path() / "one");
  }

  // Can be called again once the daemon has ended: the image directory and the agent sockets stay
  // the same. The pod client is built on the channel of client_, so it is made after
  // start_daemon() and replaced at each launch.
  void launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"KOVRA_VMM_POD_IMAGE_DIR=" + image_.string(),
                                    "FAKE_CH_AGENT_SOCKET=" + agents_.socket_pattern()};
    env.insert(env.end(), extra.begin(), extra.end());
    start_daemon(env);
    pods_ = std::make_unique<PodServiceClient>(client_->channel());
  }

  // Hands back the status instead of asserting, so that tests can check a refused start. The 60 s
  // deadline keeps a start that does not finish from blocking the test for good.
  std::expected<kovra::Pod, grpc::Status> start_pod(const std::string& id) {
    kovra::StartPodRequest req;
    req.set_id(id);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return pods_->start_pod(req, &ctx);
  }
  std::expected<kovra::Pod, grpc::Status> get_pod(const std::string& id, std::chrono::seconds deadline = 30s) {
    kovra::GetPodRequest req;
    req.set_id(id);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return pods_->get_pod(req, &ctx);
  }
  // Creates the pod with an agent and starts it.
  kovra::Pod running(const std::string& id, const json& script = json::object()) {
    agents_.start(id, script);
    auto created = pods_->create_pod(pod_request(id));
    // ASSERT_* needs a function returning void, so failures are recorded with EXPECT_* and the
    // caller gets an empty pod.
    EXPECT_TRUE(created) << created.error().error_message();
    auto pod = start_pod(id);
    EXPECT_TRUE(pod) << pod.error().error_message();
    return pod ? *pod : kovra::Pod();
  }
  // The command line of the pod's one hypervisor.
  std::vector<std::string> hypervisor_args(const std::string& id) {
    auto pids = hypervisors_of(id);
    // None or several processes give an empty list, so the caller's option checks fail rather than
    // read an arbitrary process.
    if (pids.size() != 1) return {};
    std::string raw = slurp("/proc/" + std::to_string(pids[0]) + "/cmdline");
    std::vector<std::string> args;
    // The arguments in /proc are each ended by a NUL byte. For ch, NUL, --cpus, NUL the first pass
    // takes bytes 0 to 1 and moves to 3, the second takes 3 to 8 and moves to 10, the size, which
    // ends the loop.
    for (size_t at = 0; at < raw.size();) {
      size_t end = raw.find('\0', at);
      args.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  std::filesystem::path image_;
  FakeAgents agents_{dir_.path() / "agents"};
  std::unique_ptr<PodServiceClient> pods_;
};

TEST_F(PodDaemonTest, CreateAndStartHandTheSpecsToTheAgent) {
  launch();
  kovra::ContainerSpec spec = container_spec("c1", "web", 1500, 256);
  spec.add_command("/bin/server");
  spec.add_args("--port=80");
  spec.add_env("MODE=prod");
  spec.set_working_dir("/srv");
  spec.set_restart_epoch(4);
  spec.set_user("1000");
  auto* mount = spec.add_mounts();
  mount->set_volume_name("data");
  mount->set_mount_path("/var/data");
  auto* file = spec.add_files();
  file->set_path("/etc/app.conf");
  file->set_content("k=v");
  file->set_mode(0600);
  spec.mutable_pull_credentials()->set_registry_host("registry.example");
  spec.mutable_pull_credentials()->set_username("robot");
  spec.mutable_pull_credentials()->set_password("hunter2-secret");
  // The sidecar comes without an id, so the daemon has to assign one; the create reply and the
  // agent must show the same.
  kovra::CreatePodRequest req = pod_request("p1", {spec, container_spec("", "sidecar", 250, 32)});
  req.set_name("shop");
  auto add_volume = [&](const char* name, const char* path, bool empty) {
    auto* v = req.add_volumes();
    v->set_name(name);
    v->set_disk_path(path);
    v->set_empty_dir(empty);
  };
  add_volume("data", "vhost-user:/run/vols/data.sock", false);
  add_volume("tmp", "", true);
  add_volume("logs", "vhost-user:/run/vols/logs.sock", false);
  req.set_nic_socket_path("vhost-user:/run/net/p1.sock");
  req.set_nic_mac_address("52:54:00:00:00:01");
  auto& agent = agents_.start("p1");

  auto created = pods_->create_pod(req);
  ASSERT_TRUE(created) << created.error().error_message();
  EXPECT_EQ(created->state(), kPodCreated);
  const std::string sidecar_id = created->containers(1).id();
  EXPECT_EQ(sidecar_id.size(), 36u);

  auto pod = start_pod("p1");
  ASSERT_TRUE(pod) << pod.error().error_message();
  EXPECT_EQ(pod->state(), kPodRunning);
  EXPECT_EQ(pod->vm_id(), "p1");
  EXPECT_TRUE(pod->has_started_at());
  EXPECT_FALSE(pod->has_error_message()) << pod->error_message();
  ASSERT_EQ(pod->containers_size(), 2);
  EXPECT_EQ(pod->containers(0).state(), 2);
  EXPECT_TRUE(pod->containers(0).has_started_at());

  // The agent got every spec field by field, and the volumes with their guest devices.
  auto creates = agent.requests<one::CreatePodRequest>("CreatePod");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].id(), "p1");
  EXPECT_EQ(creates[0].name(), "shop");
  ASSERT_EQ(creates[0].containers_size(), 2);
  EXPECT_EQ(creates[0].containers(0).SerializeAsString(), one_convert::to_agent(spec).SerializeAsString());
  EXPECT_EQ(creates[0].containers(0).pull_credentials().password(), "hunter2-secret");
  EXPECT_EQ(creates[0].containers(1).id(), sidecar_id);
  ASSERT_EQ(creates[0].volumes_size(), 3);
  // Device letters follow the disk order: root.raw is vda, scratch.raw is vdb, then data gets vdc.
  // tmp has no disk and uses up no letter, so logs gets vdd and not vde.
  EXPECT_EQ(creates[0].volumes(0).device(), "/dev/vdc");
  EXPECT_EQ(creates[0].volumes(1).device(), "");
  EXPECT_TRUE(creates[0].volumes(1).empty_dir());
  EXPECT_EQ(creates[0].volumes(2).device(), "/dev/vdd");
  auto starts = agent.requests<one::StartPodRequest>("StartPod");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].id(), "p1");

  // The micro-VM: kernel boot, disks in guest device order, the NIC, the vsock device.
  auto args = hypervisor_args("p1");
  // Collects the values between an option and the next argument that starts with two dashes:
  // --disk A B --net C gives A and B for --disk. An absent option gives an empty list.
  auto after = [&](const std::string& opt) {
    std::vector<std::string> values;
    auto it = std::find(args.begin(), args.end(), opt);
    if (it == args.end()) return values;
    for (++it; it != args.end() && !it->starts_with("--"); ++it) values.push_back(*it);
    return values;
  };
  EXPECT_EQ(after("--kernel"), (std::vector<std::string>{(image_ / "bzImage").string()}));
  EXPECT_EQ(after("--cmdline"), (std::vector<std::string>{"console=ttyS0 root=/dev/vda rw init=/init"}));
  // 1500 millicores are 1.5 CPUs, rounded up to 2.
  EXPECT_EQ(after("--cpus"), (std::vector<std::string>{"boot=2"}));  // max(1500, 250) millicores
  // Memory is not the larger request, as it is for the CPUs: 416 is 256 + 32 = 288 with 128 on
  // top.
  EXPECT_EQ(after("--memory"), (std::vector<std::string>{"size=416M,shared=on"}));
  // The order matters: the first disk is the /dev/vda named as root on the kernel command line,
  // and the device names sent to the agent count on from there. The vhost-user: prefix of a volume
  // path turns into a vhost_user=true socket disk.
  EXPECT_EQ(after("--disk"), (std::vector<std::string>{
                                 "path=" + (vm_dir("p1") / "root.raw").string() + ",image_type=raw",
                                 "path=" + (scratch_ / "p1" / "scratch.raw").string() + ",image_type=raw",
                                 "vhost_user=true,socket=/run/vols/data.sock",
                                 "vhost_user=true,socket=/run/vols/logs.sock",
                             }));
  EXPECT_EQ(after("--net"),
            (std::vector<std::string>{"vhost_user=true,socket=/run/net/p1.sock,num_queues=2,mac=52:54:00:00:00:01"}));
  EXPECT_EQ(after("--vsock"), (std::vector<std::string>{"cid=" + std::to_string(vm_id_to_cid("p1")) + ",socket=" +
                                                        (vm_dir("p1") / "vsock.sock").string()}));

  // The scratch disk: 8 GiB of zeros, owner-only.
  const auto scratch = scratch_ / "p1" / "scratch.raw";
  struct stat st {};
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 8589934592ULL);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // st_blocks counts units of 512 bytes, so fewer than 64 means under 32 KiB on disk: the 8 GiB
  // file is sparse.
  EXPECT_LT(st.st_blocks, 64);
  ASSERT_EQ(::stat((scratch_ / "p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((vm_dir("p1") / "root.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The micro-VM is a VM row, running, and not one of the listed VMs.
  auto vm = get("p1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->state(), kovra::VM_STATE_RUNNING);
  auto vms = client_->list_vms({});
  ASSERT_TRUE(vms);
  EXPECT_EQ(vms->vms_size(), 0);
  auto listed = pods_->list_pods({});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->pods_size(), 1);
  EXPECT_EQ(listed->pods(0).state(), kPodRunning);
  // The agent was given the real password, but the daemon's output must not show it.
  EXPECT_EQ(daemon_->out().find("hunter2"), std::string::npos);

  // The hypervisor dies: the watcher records the VM stopped and the next read settles the pod.
  for (auto pid : hypervisors_of("p1")) ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::expected<kovra::Pod, grpc::Status> lost;
  // The exit is noticed asynchronously, so reads may still say running for a while. lost keeps the
  // last answer for the message check below.
  ASSERT_TRUE(eventually([&] {
    lost = get_pod("p1");
    return lost && lost->state() == kPodFailed;
  }));
  EXPECT_EQ(lost->error_message(), "pod-VM p1 is gone (Stopped); the pod-VM must be rebuilt");
}

TEST_F(PodDaemonTest, NoReadySignalKillsTheVmAndFailsThePod) {
  // The fake hypervisor gives no ready signal, and the 500 ms timeout makes the start give up
  // quickly.
  launch({"FAKE_CH_MODE=no-ready", "KOVRA_VMM_POD_READY_TIMEOUT_MS=500"});
  agents_.start("p1");
  ASSERT_TRUE(pods_->create_pod(pod_request("p1")));
  auto r = start_pod("p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.error().error_message(), "Ready signal failed: Timeout waiting for ready signal");
  // Read without polling: by the time the start has failed, the VM is already recorded as stopped
  // and its process is gone.
  auto vm = get("p1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->state(), kovra::VM_STATE_STOPPED);
  EXPECT_TRUE(hypervisors_of("p1").empty());
  auto pod = get_pod("p1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->state(), kPodFailed);
  EXPECT_EQ(pod->error_message(), "Ready signal failed: Timeout waiting for ready signal");
}

TEST_F(PodDaemonTest, GarbledHandshakeKillsTheVmAndFailsThePod) {
  launch({"FAKE_CH_MODE=garble-vsock"});
  agents_.start("p1");
  ASSERT_TRUE(pods_->create_pod(pod_request("p1")));
  auto r = start_pod("p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_message(),
            "vsock connection failed: Failed to connect via vsock: vsock handshake failed: garbled");
  EXPECT_TRUE(hypervisors_of("p1").empty());
  EXPECT_EQ(get_pod("p1")->state(), kPodFailed);
}

TEST_F(PodDaemonTest, RefusingAgentLeavesThePodRunningWithTheReason) {
  launch();
  // running() expects the start call itself to succeed, so a refusal by the agent is no error of
  // the RPC. It shows in error_message instead, and unlike a missing ready signal or a bad
  // handshake it leaves the VM alive.
  auto pod = running("p1", {{"CreatePod", {{"refuse", {{"code", 13}, {"message", "disk full"}}}}},
                            {"StartPod", {{"refuse", {{"code", 13}, {"message", "disk full"}}}}}});
  EXPECT_EQ(pod.state(), kPodRunning);
  EXPECT_EQ(pod.vm_id(), "p1");
  EXPECT_TRUE(pod.error_message().starts_with("Container start failed: ")) << pod.error_message();
  EXPECT_FALSE(hypervisors_of("p1").empty());
}

TEST_F(PodDaemonTest, HungAgentHoldsNoOtherPod) {
  launch();
  running("a");
  running("b");
  agents_["a"].set_script({{"GetPod", {{"hang", true}}}});
  // The agent may have been asked before, so the test waits for one call beyond the present count
  // to know that the reader's call is now hanging.
  const size_t asked = agents_["a"].calls("GetPod").size();
  // Declared before the thread that writes it: if an assertion leaves the test early, the jthread
  // joins in its destructor while slow still exists. It is read only after the join, as there is
  // no lock.
  std::expected<kovra::Pod, grpc::Status> slow;
  std::jthread reader([&] { slow = get_pod("a"); });
  ASSERT_TRUE(agents_["a"].wait_calls("GetPod", asked + 1));
  // While a's agent call hangs, b answers with its agent's report, well within a's deadline.
  auto fast = get_pod("b", 3s);
  ASSERT_TRUE(fast) << fast.error().error_message();
  EXPECT_EQ(fast->containers(0).state(), 2);
  auto list = pods_->list_pods({});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->pods_size(), 2);
  reader.join();
  // a's read ends at its deadline with the record alone.
  ASSERT_TRUE(slow) << slow.error().error_message();
  EXPECT_EQ(slow->state(), kPodRunning);
  EXPECT_EQ(slow->containers(0).state(), 0);
}

TEST_F(PodDaemonTest, OneStartAtATime) {
  launch();
  // The agent holds its CreatePod reply for 3 s, which is the window in which the second start and
  // the second create must be refused.
  auto& agent = agents_.start("p1", {{"CreatePod", {{"delay_ms", 3000}}}});
  ASSERT_TRUE(pods_->create_pod(pod_request("p1")));
  std::expected<kovra::Pod, grpc::Status> first;
  std::jthread starter([&] { first = start_pod("p1"); });
  // Once the agent has the call, the first start is certain to be under way, so the next one
  // cannot overtake it.
  ASSERT_TRUE(agent.wait_calls("CreatePod", 1));
  auto second = start_pod("p1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(second.error().error_message(), "Pod is starting");
  auto recreate = pods_->create_pod(pod_request("p1"));
  ASSERT_FALSE(recreate);
  EXPECT_EQ(recreate.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  starter.join();
  ASSERT_TRUE(first) << first.error().error_message();
  EXPECT_EQ(first->state(), kPodRunning);
  EXPECT_EQ(agent.calls("CreatePod").size(), 1u);
  EXPECT_EQ(hypervisors_of("p1").size(), 1u);
}

// SIGTERM while a start waits for its agent: the agent call is cancelled with the request and the
// manager exits at once; the VM keeps running for the next manager to take over.
TEST_F(PodDaemonTest, ShutdownEndsAStartWaitingOnItsAgent) {
  launch();
  // Both calls hang, so the start cannot get through even if it went on from CreatePod to
  // StartPod.
  auto& agent = agents_.start("p1", {{"CreatePod", {{"hang", true}}}, {"StartPod", {{"hang", true}}}});
  ASSERT_TRUE(pods_->create_pod(pod_request("p1")));
  // A default-constructed std::expected holds a value, so the EXPECT_FALSE below passes only if
  // the call really stored an error.
  std::expected<kovra::Pod, grpc::Status> started;
  std::jthread starter([&] { started = start_pod("p1"); });
  ASSERT_TRUE(agent.wait_calls("CreatePod", 1));
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), std::optional<int>(0));
  starter.join();
  EXPECT_FALSE(started);
  EXPECT_EQ(hypervisors_of("p1").size(), 1u);
}

// After a restart the pod is forgotten while its VM is taken over; starting the pod again ends
// that VM before its disks are rewritten.
TEST_F(PodDaemonTest, StartAfterRestartKillsTheTakenOverVmFirst) {
  launch();
  running("p1");
  auto before = hypervisors_of("p1");
  ASSERT_EQ(before.size(), 1u);
  {
    // Opened with in and out, the file keeps its size and the text lands at offset 0; out alone
    // would truncate the disk. The end of the block closes the stream, and so flushes it, before
    // the daemon is killed.
    std::fstream f(scratch_ / "p1" / "scratch.raw", std::ios::in | std::ios::out | std::ios::binary);
    f << "guest data";
  }
  daemon_->kill();
  launch();
  // Waits for the takeover, so that the start below really meets a running VM.
  ASSERT_TRUE(vm_becomes("p1", [](const kovra::Vm& vm) { return vm.state() == kovra::VM_STATE_RUNNING; }));
  auto listed = pods_->list_pods({});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->pods_size(), 0);
  EXPECT_EQ(get_pod("p1").error().error_code(), grpc::StatusCode::NOT_FOUND);

  ASSERT_TRUE(pods_->create_pod(pod_request("p1")));
  auto pod = start_pod("p1");
  ASSERT_TRUE(pod) << pod.error().error_message();
  EXPECT_EQ(pod->state(), kPodRunning);
  auto after = hypervisors_of("p1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  // Gone, or a zombie nobody has reaped yet (its parent was the killed manager).
  const std::string stat = slurp("/proc/" + std::to_string(before[0]) + "/stat");
  // In /proc stat the state letter follows the process name in parentheses, as in 42 (name) Z 1.
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  std::ifstream in(scratch_ / "p1" / "scratch.raw", std::ios::binary);
  // Filled with x so that a failed or short read cannot pass for zeros. Ten bytes are the length
  // of the text written above.
  std::string head(10, 'x');
  in.read(head.data(), 10);
  EXPECT_EQ(head, std::string(10, '\0'));
}

TEST_F(PodDaemonTest, PodIdThatNamesAnOrdinaryVmIsNotTaken) {
  launch();
  create("web");
  ASSERT_TRUE(DaemonTest::start("web"));
  agents_.start("web");
  // Creating the pod is accepted; the clash with the VM of that id is found at the start.
  ASSERT_TRUE(pods_->create_pod(pod_request("web")));
  auto r = start_pod("web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  auto vm = get("web");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->state(), kovra::VM_STATE_RUNNING);
  // Still the disk boot of the ordinary VM: the refused start has not put a pod's kernel boot into
  // the row.
  EXPECT_EQ(vm->config().boot_mode(), kovra::BOOT_MODE_DISK);
  EXPECT_EQ(hypervisors_of("web").size(), 1u);
}

// ---------------------------------------------------------------- stop, delete and logs

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches count too: aa is found twice in
  // aaa.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A pod's life to its end through the process: its console, its structured logs followed and
// left, a stop against a guest that ignores it, and a forced delete.
TEST_F(PodDaemonTest, ConsoleLogsStopAndDelete) {
  launch({"FAKE_CH_SERIAL_BYTES=5000"});
  auto& agent = agents_.start(
      "p1", {{"StopPod", {{"ignore", true}}},
             {"LogStream", {{"endless", true}, {"item_delay_ms", 20}, {"item", {{"level", "INFO"}, {"message", "tick"}}}}}});
  ASSERT_TRUE(pods_->create_pod(pod_request("p1")));
  ASSERT_TRUE(start_pod("p1"));

  kovra::PodLogsRequest console;
  console.set_pod_id("p1");
  console.set_serial(true);
  auto chunks = pods_->pod_logs(console);
  auto chunk = chunks.next();
  // next() has three outcomes: an error, an item, or a value holding nothing at the end of the
  // stream. Both levels are checked before the data is read.
  ASSERT_TRUE(chunk && *chunk) << (chunk ? "" : chunk.error().error_message());
  EXPECT_TRUE((*chunk)->data().starts_with("fake-ch: booting\r\nabcdefghijklmnopqrstuvwxyzabc"));
  // The boot line with its CR and LF makes 18 bytes, followed by the 5000 asked for in the
  // environment. The next offset is therefore 5018, the position after the last byte sent.
  EXPECT_EQ((*chunk)->data().size(), 18u + 5000u);
  EXPECT_EQ((*chunk)->next_offset(), (*chunk)->data().size());
  auto end = chunks.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  {
    kovra::PodLogStreamRequest req;
    req.set_pod_id("p1");
    auto ctx = std::make_unique<grpc::ClientContext>();
    // Ownership of the context moves into the call, so a plain pointer is kept for cancelling
    // later.
    grpc::ClientContext* raw = ctx.get();
    auto records = pods_->pod_log_stream(req, std::move(ctx));
    for (uint64_t i = 1; i <= 3; ++i) {
      auto next = records.next();
      ASSERT_TRUE(next && *next);
      EXPECT_EQ((*next)->message(), "tick");
      // Offsets here count records, not bytes as for the console: 1, 2, 3.
      EXPECT_EQ((*next)->next_offset(), i);
    }
    raw->TryCancel();
    // The client's cancel has to travel through the manager to the agent, whose endless stream
    // would otherwise go on.
    EXPECT_TRUE(agent.wait_calls("LogStream.cancelled", 1));
  }

  // Makes the fake hypervisor ignore the shutdown request, so that a kill has to follow the 1 s
  // timeout.
  control("p1", "ignore-shutdown");
  kovra::StopPodRequest stop;
  stop.set_id("p1");
  stop.set_timeout_seconds(1);
  auto stopped = pods_->stop_pod(stop);
  ASSERT_TRUE(stopped) << stopped.error().error_message();
  EXPECT_EQ(stopped->state(), kPodStopped);
  EXPECT_EQ(stopped->vm_id(), "");
  EXPECT_TRUE(hypervisors_of("p1").empty());
  const std::string log = daemon_->out();
  EXPECT_EQ(count(log, "Timeout waiting for graceful shutdown, killing"), 1u) << log;
  EXPECT_EQ(count(log, "Killing cloud-hypervisor process"), 1u);
  EXPECT_EQ(agent.requests<one::StopPodRequest>("StopPod").at(0).timeout_seconds(), 1u);

  kovra::DeletePodRequest del;
  del.set_id("p1");
  del.set_force(true);
  ASSERT_TRUE(pods_->delete_pod(del));
  auto listed = pods_->list_pods({});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->pods_size(), 0);
  EXPECT_TRUE(hypervisors_of("p1").empty());
  // The delete takes the VM row, the VM directory and the scratch directory with it.
  EXPECT_EQ(get("p1").error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(vm_dir("p1")));
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "p1"));
  EXPECT_EQ(pods_->delete_pod(del).error().error_code(), grpc::StatusCode::NOT_FOUND);
}

// The manager dies midway through a stop: the next one ends the VM at start-up, and a forced
// delete of the pod, created again, removes what was left of it.
TEST_F(PodDaemonTest, KilledMidStopLeavesAPodThatADeleteRemoves) {
  launch();
  running("p1", {{"StopPod", {{"ignore", true}}}});
  // Agent and hypervisor both ignore the stop, so it stays open for up to its 30 s timeout, long
  // enough to kill the manager within it.
  control("p1", "ignore-shutdown");
  std::expected<kovra::Pod, grpc::Status> stopped;
  std::jthread stopper([&] {
    kovra::StopPodRequest stop;
    stop.set_id("p1");
    stop.set_timeout_seconds(30);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    stopped = pods_->stop_pod(stop, &ctx);
  });
  // The hypervisor's request log shows that the stop has got as far as the shutdown request, so
  // the kill falls in the middle of it.
  ASSERT_TRUE(eventually([&] { return slurp(vm_dir("p1") / "fake-ch.requests").find("vmm.shutdown") != std::string::npos; }));
  daemon_->kill();
  stopper.join();
  EXPECT_FALSE(stopped);

  launch();
  ASSERT_TRUE(vm_becomes("p1", [](const kovra::Vm& vm) { return vm.state() == kovra::VM_STATE_STOPPED; }));
  EXPECT_TRUE(hypervisors_of("p1").empty());
  auto listed = pods_->list_pods({});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->pods_size(), 0);
  ASSERT_TRUE(std::filesystem::exists(scratch_ / "p1"));  // kept at start-up: its VM row is there

  // Pods are not kept across a restart, so the record has to be made anew before a delete by id
  // can find it.
  ASSERT_TRUE(pods_->create_pod(pod_request("p1")));
  kovra::DeletePodRequest del;
  del.set_id("p1");
  del.set_force(true);
  ASSERT_TRUE(pods_->delete_pod(del));
  EXPECT_EQ(get("p1").error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "p1"));
  EXPECT_FALSE(std::filesystem::exists(vm_dir("p1")));
  EXPECT_TRUE(hypervisors_of("p1").empty());
  listed = pods_->list_pods({});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->pods_size(), 0);
}

// SIGTERM while a stop waits on a hung agent: the agent call is cancelled, the manager exits at
// once, and the stop it had begun ends the VM on the way out.
TEST_F(PodDaemonTest, ShutdownCutsAStopShort) {
  launch();
  auto& agent = agents_.start("p1", {{"StopPod", {{"hang", true}}}});
  ASSERT_TRUE(pods_->create_pod(pod_request("p1")));
  ASSERT_TRUE(start_pod("p1"));
  std::expected<kovra::Pod, grpc::Status> stopped;
  std::jthread stopper([&] {
    kovra::StopPodRequest stop;
    stop.set_id("p1");
    stop.set_timeout_seconds(30);
    stopped = pods_->stop_pod(stop);
  });
  // The signal must come after the stop has reached the agent, or there would be no waiting stop
  // to cut short.
  ASSERT_TRUE(agent.wait_calls("StopPod", 1));
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), std::optional<int>(0)) << daemon_->err();
  stopper.join();
  EXPECT_FALSE(stopped);
  // Checked right after the exit without polling: the manager ends the VM before it leaves, unlike
  // a start cut off by SIGTERM, which leaves the VM running.
  EXPECT_TRUE(hypervisors_of("p1").empty());
}

}  // namespace
}  // namespace kovra::vmm::testing
