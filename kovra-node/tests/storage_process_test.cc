// kovra-node as a process through the development tunnel, driven by the fake control
// plane, over three real kovra-stor-noded processes holding a volume that tolvan wrote,
// the signature-checking S3 server, a real kovra-vmm (fake hypervisor, fake in-guest
// agent) and kovra-fake-daemon as the storage agent: the keep-set reclaims a stray
// chunk, a desired checkpoint is taken once and kept, the volume is backed up into the
// bucket, and a pod runs until the next assignment leaves it out. A node agent stopped in
// the middle of a backup leaves its freeze behind; the next agent's pass backs the volume up
// all the same, also when the disk is served by the real storage agent and the freeze has a
// copy on every replica.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "child_process.h"
#include "kovra/base/chunk_id.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/repo/s3.h"
#include "kovra/testing/fake_cplane.h"
#include "kovra/testing/fake_guest_agent.h"
#include "kovra/testing/ports.h"
#include "kovra/testing/s3_fault_proxy.h"
#include "kovra/testing/s3_server.h"
#include "kovra/testing/xfs.h"
#include "kovra/testing/eventually.h"

namespace kovra::node_agent::test {
namespace {

constexpr std::string_view kVolume = "3f1d2c4b-5a69-4788-9abc-def012345678";
constexpr std::string_view kStray = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";
constexpr std::string_view kCheckpoint = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kFreeze = "16fd2706-8baf-433b-82eb-8c7fada847da";

bool eventually(const std::function<bool()>& pred, milliseconds timeout = milliseconds(60000)) {
  return kovra::testing::eventually(pred, timeout, milliseconds(50));
}

std::string chunk_of(std::string_view volume, uint32_t index) {
  return kovra::ChunkId::of(kovra::Uuid::parse(volume).value(), index).to_string();
}

struct StorageNode {
  fs::path store;
  int data = 0, repair = 0, control = 0, blob = 0;
  std::unique_ptr<ChildProcess> process;
  std::string data_addr() const { return "127.0.0.1:" + std::to_string(data); }
  std::string repair_addr() const { return "127.0.0.1:" + std::to_string(repair); }
};

class StorageProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/ksp-XXXXXX";  // short: the VMs' sockets live below it
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    node_.reset();
    vmm_.reset();
    agent_.reset();
    storage_agent_.reset();
    net_.reset();
    for (auto& n : nodes_) n.process.reset();
    kill_processes_under(dir_);
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void start_storage_nodes(const fs::path& root) {
    for (int i = 0; i < 3; ++i) {
      StorageNode& n = nodes_[i];
      n.store = root / ("node" + std::to_string(i + 1));
      n.data = kovra::testing::free_port();
      n.repair = kovra::testing::free_port();
      n.control = kovra::testing::free_port();
      n.blob = kovra::testing::free_port();
      auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
      n.process = std::make_unique<ChildProcess>(
          dir_, "stor-node-" + std::to_string(i + 1),
          std::vector<std::string>{KOVRA_STOR_NODED_BIN, n.store.string(), addr(n.data), addr(n.repair), addr(n.control),
                                   addr(n.blob)},
          std::map<std::string, std::string>{{"SPDLOG_LEVEL", "info"}});
    }
    for (auto& n : nodes_) {
      ASSERT_TRUE(eventually([&] {
        return !n.process->running() || (kovra::testing::port_open(n.data) && kovra::testing::port_open(n.control));
      }));
      ASSERT_TRUE(n.process->running()) << n.process->err();
    }
  }

  // kovra-fake-daemon as a storage agent that serves nothing, so checkpoints and freezes go to
  // the storage node; `url` is where it listens.
  void start_storage_agent(std::string& url) {
    std::ofstream(dir_ / "agent-script.json")
        << json{{"/kovra.storage.StorAgentService/ReportVolumes", {{"response", json::object()}}}}.dump();
    start_fake_daemon(storage_agent_, "storage-agent", dir_ / "agent-script.json", url);
  }

  // kovra-fake-daemon answering as `script` says, in `slot`; `url` is where it listens.
  void start_fake_daemon(std::unique_ptr<ChildProcess>& slot, const std::string& name, const fs::path& script,
                         std::string& url) {
    slot = std::make_unique<ChildProcess>(
        dir_, name,
        std::vector<std::string>{KOVRA_FAKE_DAEMON_BIN, "--listen", "127.0.0.1:0", "--script", script.string()},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(eventually([&] {
      std::string out = slot->out();
      auto at = out.find("listening on ");
      if (at == std::string::npos) return false;
      url = "http://" + out.substr(at + 13, out.find('\n', at) - at - 13);
      return true;
    })) << slot->err();
  }

  // The storage nodes on `xfs`, and an S3 test server with a fault proxy in front of it.
  void start_s3_behind_proxy(const fs::path& xfs) {
    auto s3 = kovra::testing::S3TestServer::start();
    ASSERT_TRUE(s3) << s3.error();
    s3_ = std::move(*s3);
    auto proxy = kovra::testing::S3FaultProxy::start(s3_->port());
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = std::move(*proxy);
    start_storage_nodes(xfs);
  }

  // The VM manager with the fake hypervisor, listening on `port`; `env` adds to or overrides its
  // settings.
  void start_vmm(int& port, const std::map<std::string, std::string>& env) {
    port = kovra::testing::free_port();
    std::map<std::string, std::string> settings{
        {"DATA_DIR", (dir_ / "data").string()},
        {"LISTEN", "127.0.0.1:" + std::to_string(port)},
        {"KOVRA_VMM_CLOUD_HYPERVISOR", KOVRA_FAKE_HYPERVISOR},
        {"KOVRA_VMM_POD_SCRATCH_ROOT", (dir_ / "scratch").string()},
        {"KOVRA_VMM_FREE_HUGEPAGES_FILE", (dir_ / "no-hugepages").string()},
        {"KOVRA_VMM_SMARTCTL", "/nonexistent/smartctl"}};
    for (const auto& [k, v] : env) settings[k] = v;
    vmm_ = std::make_unique<ChildProcess>(dir_, "vmm", std::vector<std::string>{KOVRA_VMM_BIN}, settings);
    ASSERT_TRUE(eventually([&] { return !vmm_->running() || kovra::testing::port_open(port); })) << vmm_->err();
    ASSERT_TRUE(vmm_->running()) << vmm_->err();
  }

  // The fake control plane, listening for node agents on `port` (plain).
  void start_cplane(int& port) {
    auto cp = kovra::testing::FakeCplaneProcess::start(KOVRA_FAKE_CPLANE_BIN);
    ASSERT_TRUE(cp) << cp.error();
    cp_ = std::move(*cp);
    port = cp_->command({{"op", "listen"}, {"mode", "plain"}})["port"].get<int>();
  }

  // Node agent run `run` (debug output, a pass every second) with the daemons `args` name, the
  // first storage node and the fake control plane on `cplane_port`; waits until the control plane
  // has seen its `sessions`-th session.
  void start_node_agent(int run, int sessions, int cplane_port, milliseconds wait, std::vector<std::string> args) {
    args.insert(args.begin(), KOVRA_NODE_BIN);
    const std::vector<std::string> common{"--stor-node", "http://127.0.0.1:" + std::to_string(nodes_[0].control),
                                          "--cplane",    "127.0.0.1:" + std::to_string(cplane_port),
                                          "--node-id",   "dev-1"};
    args.insert(args.end(), common.begin(), common.end());
    node_ = std::make_unique<ChildProcess>(
        dir_, "node-" + std::to_string(run), args,
        std::map<std::string, std::string>{{"SPDLOG_LEVEL", "debug"}, {"KOVRA_RESYNC_INTERVAL_SECS", "1"}});
    ASSERT_FALSE(cp_->command({{"op", "wait_sessions"}, {"count", sessions}, {"timeout_ms", wait.count()}})
                     .contains("error"))
        << node_->out();
  }

  // tolvan writes its four blocks to `volume` on the three storage nodes.
  void write_volume(std::string_view volume) {
    ChildProcess tolvan(dir_, "tolvan-" + std::string(volume),
                        {KOVRA_TOLVAN_BIN, std::string(volume), nodes_[0].data_addr(), nodes_[1].data_addr(),
                         nodes_[2].data_addr()},
                        {});
    ASSERT_EQ(tolvan.wait(), 0) << tolvan.out() << tolvan.err();
  }

  bool chunk_on(const StorageNode& n, std::string_view volume) { return fs::exists(n.store / chunk_of(volume, 0)); }

  // The volume with its desired checkpoint, and while `busy` also a backup job and a pod.
  json assignment(int generation, const kovra::testing::S3TestServer& s3, bool busy) {
    json replicas = json::array(), repair = json::array();
    for (const auto& n : nodes_) {
      replicas.push_back(n.data_addr());
      repair.push_back(n.repair_addr());
    }
    json a = {
        {"generation", std::to_string(generation)},
        {"leader_term", "1"},
        {"volumes",
         {{{"volume_id", kVolume},
           {"size_bytes", "4294967296"},
           {"generation", "1"},
           {"local", true},
           {"chunks", {{{"replicas", replicas}, {"repair_addrs", repair}, {"epoch", "1"}}}},
           {"desired_checkpoint_ids", {kCheckpoint}},
           {"pending_checkpoint_ids", {kCheckpoint}}}}}};
    if (!busy) return a;
    a["volumes"][0]["backup_job"] = backup_job(s3, s3.endpoint());
    a["pods"] = {{{"id", "pod-1"},
                  {"name", "shop"},
                  {"running", true},
                  {"containers", {{{"id", "c1"}, {"name", "web"}, {"image", "registry.example/web:1"}}}},
                  {"volumes", {{{"name", "scratch"}, {"empty_dir", true}}}}}};
    return a;
  }

  // The backup job "bk-1" freezing the volume in kFreeze, into `scope` of the server's bucket
  // reached at `endpoint` (the server's own, or a proxy's in front of it).
  static json backup_job(const kovra::testing::S3TestServer& s3, const std::string& endpoint,
                         const std::string& scope = "node-1") {
    return {{"backup_id", "bk-1"},
            {"checkpoint_id", kFreeze},
            {"logical_size", "4294967296"},
            {"created_at", "2026-12-14T03:00:00Z"},
            {"prior_watermarks_json", "[]"},
            {"repository",
             {{"endpoint", endpoint},
              {"region", std::string(kovra::testing::S3TestServer::kRegion)},
              {"bucket", std::string(kovra::testing::S3TestServer::kBucket)},
              {"scope", scope},
              {"access_key", s3.access_key()},
              {"secret_key", s3.secret_key()}}}};
  }

  // Every report of the stream so far (the fake control plane keeps them all).
  json reports(kovra::testing::FakeCplaneProcess& cp) {
    return cp.command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}})["reports"];
  }

  kovra::storage::StorNodeServiceClient control_of(int i) {
    return kovra::storage::StorNodeServiceClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(nodes_[i].control), grpc::InsecureChannelCredentials()));
  }

  // Storage nodes 2 and 3 stand for other hosts, whose node agents push their keep-sets: the
  // volume's chunk with the other replicas' repair addresses as peers.
  void push_peer_keep_sets() {
    for (int i = 1; i < 3; ++i) {
      kovra::storage::OwnChunksRequest keep;
      auto* chunk = keep.add_chunks();
      chunk->set_chunk_id(chunk_of(kVolume, 0));
      chunk->set_epoch(1);
      chunk->set_generation(1);
      for (int j = 0; j < 3; ++j) {
        if (j != i) chunk->add_repair_peers(nodes_[j].repair_addr());
      }
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      auto pushed = control_of(i).own_chunks(keep, &ctx);
      ASSERT_TRUE(pushed) << pushed.error().error_message();
    }
  }

  // The host of a served, replicated disk, on `xfs`: the storage nodes holding the volume that
  // tolvan wrote, the other two with their keep-sets; the S3 server behind the fault proxy; the real
  // storage agent; the VM manager with the fake hypervisor for the VM that boots from the disk (so
  // that the node agent serves it); the fake daemon as the network daemon; the fake control plane.
  void start_served_disk_host(const fs::path& xfs) {
    ASSERT_NO_FATAL_FAILURE(start_s3_behind_proxy(xfs));
    write_volume(kVolume);
    ASSERT_NO_FATAL_FAILURE(push_peer_keep_sets());
    served_.agent_port = kovra::testing::free_port();
    storage_agent_ = std::make_unique<ChildProcess>(
        dir_, "stor-agentd",
        std::vector<std::string>{KOVRA_STOR_AGENTD_BIN, (dir_ / "agent").string(),
                                 "127.0.0.1:" + std::to_string(served_.agent_port), (dir_ / "run").string()},
        std::map<std::string, std::string>{{"SPDLOG_LEVEL", "info"}});
    ASSERT_TRUE(
        eventually([&] { return !storage_agent_->running() || kovra::testing::port_open(served_.agent_port); }));
    ASSERT_TRUE(storage_agent_->running()) << storage_agent_->err();
    std::ofstream(dir_ / "net-script.json") << "{}";
    ASSERT_NO_FATAL_FAILURE(start_fake_daemon(net_, "net", dir_ / "net-script.json", served_.net_url));
    ASSERT_NO_FATAL_FAILURE(start_vmm(served_.vmm_port, {{"FAKE_CH_MAX_LIFETIME_S", "600"}}));
    ASSERT_NO_FATAL_FAILURE(start_cplane(served_.cplane_port));
  }

  // The next node agent of that host, with `more` options.
  void start_served_node(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--vmm", "http://127.0.0.1:" + std::to_string(served_.vmm_port), "--storage",
                                  "http://127.0.0.1:" + std::to_string(served_.agent_port), "--net", served_.net_url};
    args.insert(args.end(), more.begin(), more.end());
    ++served_.runs;
    start_node_agent(served_.runs, served_.runs, served_.cplane_port, milliseconds(60000), args);
  }

  // The next assignment of that host (served_assignment).
  void push_served(const std::string& scope, bool local = false, const std::string& backup_id = "bk-1") {
    const int generation = ++served_.generation;
    json a = served_assignment(generation, scope, local, backup_id);
    ASSERT_EQ(cp_->command({{"op", "push"}, {"assignment", a}}).value("generation", ""), std::to_string(generation));
  }

  // A node agent (with `more` options) freezes the served disk for the job `backup_id` into
  // `scope` (a copy on every replica) and is killed while the storage node waits to upload the
  // manifest; gives the flush of each copy the freeze left (none is 0).
  std::vector<uint64_t> kill_agent_while_shipping(const std::string& scope, bool local, const std::string& backup_id,
                                                  const std::vector<std::string>& more = {}) {
    proxy_->set_fault(scope + "/manifests/" + backup_id + ".json",
                      {kovra::testing::S3FaultProxy::Fault::Delay, milliseconds(600000)});
    start_served_node(more);
    push_served(scope, local, backup_id);
    EXPECT_TRUE(eventually([&] { return bucket_holds(scope + "/chunks/"); }, milliseconds(120000))) << node_->out();
    node_->kill_now();
    auto left = freeze_flushes();
    for (size_t i = 0; i < 3; ++i) EXPECT_GT(left[i], 0u) << "storage node " << i + 1 << " holds no copy of the freeze";
    return left;
  }

  // The served disk's assignment: the volume (not local unless `local`, so that the checkpoint
  // step leaves the freeze to the backup step) and the VM booting from it; with a scope, the
  // backup job `backup_id` into that scope through the fault proxy.
  json served_assignment(int generation, const std::string& scope, bool local = false,
                         const std::string& backup_id = "bk-1") {
    json a = assignment(generation, *s3_, false);
    a["volumes"][0]["local"] = local;
    a["volumes"][0].erase("desired_checkpoint_ids");
    a["volumes"][0].erase("pending_checkpoint_ids");
    if (!scope.empty()) {
      a["volumes"][0]["backup_job"] = backup_job(*s3_, proxy_->endpoint(), scope);
      a["volumes"][0]["backup_job"]["backup_id"] = backup_id;
    }
    a["vms"] = {{{"id", "vm-1"},
                 {"name", "vm-1"},
                 {"vcpus", 1},
                 {"memory_mb", "256"},
                 {"running", true},
                 {"disks", {{{"volume_id", kVolume}, {"boot", true}}}}}};
    return a;
  }

  // The flush each storage node's copy of the freeze was taken at, in node order (0: no copy).
  std::vector<uint64_t> freeze_flushes() {
    const std::string freeze_simple = kovra::Uuid::parse(kFreeze)->to_simple();
    std::vector<uint64_t> at;
    for (const auto& n : nodes_) {
      auto text = kovra::read_file(n.store / chunk_of(kVolume, 0) / ".snap" / freeze_simple / ".taken-at");
      std::istringstream words(text.value_or(""));
      std::string version;
      uint64_t flush = 0;
      words >> version >> flush;
      at.push_back(version == "v1" ? flush : 0);
    }
    return at;
  }

  // Whether the bucket holds an object whose key starts with `prefix`.
  bool bucket_holds(const std::string& prefix) {
    auto client = kovra::repo::S3Client::create(s3_->target());
    if (!client) return false;
    auto listed = client->send("GET", "/" + std::string(kovra::testing::S3TestServer::kBucket), "list-type=2", {}, {});
    return listed && std::string(listed->body.begin(), listed->body.end()).find("<Key>" + prefix) != std::string::npos;
  }

  // A backup on storage node 1 that reads the freeze, held at its manifest until `release` (or
  // the end of the reader, so that a failed test does not wait for the held upload).
  struct FreezeReader {
    std::function<void()> release;
    std::jthread thread;
    ~FreezeReader() {
      if (release) release();
    }
  };

  // Starts a FreezeReader: the backup `backup_id` into `scope`; returns once its chunks are in the
  // bucket.
  std::unique_ptr<FreezeReader> read_freeze_on_node_1(const std::string& scope, const std::string& backup_id) {
    const std::string manifest = scope + "/manifests/" + backup_id + ".json";
    proxy_->set_fault(manifest, {kovra::testing::S3FaultProxy::Fault::Delay, milliseconds(600000)});
    auto reader = std::make_unique<FreezeReader>();
    reader->release = [this, manifest] { proxy_->clear_fault(manifest); };
    reader->thread = std::jthread([this, scope, backup_id] {
      kovra::storage::BackupVolumeRequest req;
      auto* ref = req.add_chunks();
      ref->set_chunk_id(chunk_of(kVolume, 0));
      ref->set_chunk_index(0);
      req.set_checkpoint_id(std::string(kFreeze));
      req.set_logical_size(4294967296);
      req.set_backup_id(backup_id);
      req.set_created_at("2026-12-14T03:30:00Z");
      auto* repo = req.mutable_repository();
      repo->set_endpoint(proxy_->endpoint());
      repo->set_region(std::string(kovra::testing::S3TestServer::kRegion));
      repo->set_bucket(std::string(kovra::testing::S3TestServer::kBucket));
      repo->set_scope(scope);
      repo->set_access_key(s3_->access_key());
      repo->set_secret_key(s3_->secret_key());
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(600));
      (void)control_of(0).backup_volume(req, &ctx);
    });
    EXPECT_TRUE(eventually([&] { return bucket_holds(scope + "/chunks/"); }, milliseconds(120000)));
    return reader;
  }

  // What the node agent's last line about the backup said.
  std::string backup_said() {
    auto said = log_lines(node_->out(), "backup");
    return said.empty() ? std::string("nothing of the backup") : said.back().dump();
  }

  fs::path dir_;
  StorageNode nodes_[3];
  std::unique_ptr<ChildProcess> storage_agent_, net_, vmm_, node_;
  std::unique_ptr<kovra::testing::FakeGuestAgent> agent_;
  std::unique_ptr<kovra::testing::S3TestServer> s3_;
  std::unique_ptr<kovra::testing::S3FaultProxy> proxy_;
  std::unique_ptr<kovra::testing::FakeCplaneProcess> cp_;
  // The served disk's host: its daemons' ports and how many agents and assignments it has seen.
  struct ServedHost {
    int agent_port = 0, vmm_port = 0, cplane_port = 0;
    std::string net_url;
    int runs = 0, generation = 0;
  } served_;
};

TEST_F(StorageProcess, AssignmentKeepsChunksTakesCheckpointsBacksUpAndRunsAPod) {
  KOVRA_XFS_OR_SKIP(xfs);
  auto s3_started = kovra::testing::S3TestServer::start();
  ASSERT_TRUE(s3_started) << s3_started.error();
  auto& s3 = **s3_started;

  start_storage_nodes(xfs->path());
  write_volume(kVolume);
  write_volume(kStray);
  ASSERT_TRUE(chunk_on(nodes_[0], kStray));

  // The storage agent serves nothing. The same fake plays the network daemon, which holds no
  // vNIC.
  std::string agent_url;
  ASSERT_NO_FATAL_FAILURE(start_storage_agent(agent_url));

  // The VM manager with the pod image, and the pod's in-guest agent.
  fs::create_directories(dir_ / "one");
  std::ofstream(dir_ / "one/bzImage") << "kernel";
  std::ofstream(dir_ / "one/rootfs.raw") << "pod root file system";
  auto agent = kovra::testing::FakeGuestAgent::start(dir_ / "agents/pod-1.sock");
  ASSERT_TRUE(agent) << agent.error();
  agent_ = std::move(*agent);
  int vmm_port = 0;
  ASSERT_NO_FATAL_FAILURE(start_vmm(vmm_port, {{"KOVRA_VMM_POD_IMAGE_DIR", (dir_ / "one").string()},
                                               {"FAKE_CH_AGENT_SOCKET", (dir_ / "agents/{id}.sock").string()},
                                               {"FAKE_CH_MAX_LIFETIME_S", "120"}}));
  kovra::PodServiceClient pods(grpc::CreateChannel("127.0.0.1:" + std::to_string(vmm_port), grpc::InsecureChannelCredentials()));
  auto pod_state = [&]() -> int {
    kovra::GetPodRequest req;
    req.set_id("pod-1");
    auto pod = pods.get_pod(req);
    if (!pod) return pod.error().error_code() == grpc::StatusCode::NOT_FOUND ? -1 : -2;
    return pod->state();
  };

  int port = 0;
  ASSERT_NO_FATAL_FAILURE(start_cplane(port));
  auto& cp = cp_;
  node_ = std::make_unique<ChildProcess>(
      dir_, "node",
      std::vector<std::string>{KOVRA_NODE_BIN, "--vmm", "http://127.0.0.1:" + std::to_string(vmm_port), "--storage",
                               agent_url, "--stor-node", "http://127.0.0.1:" + std::to_string(nodes_[0].control), "--net",
                               agent_url, "--cplane", "127.0.0.1:" + std::to_string(port), "--node-id", "dev-1"},
      // The most verbose output, and a pass every second.
      std::map<std::string, std::string>{{"SPDLOG_LEVEL", "trace"}, {"KOVRA_RESYNC_INTERVAL_SECS", "1"}});
  ASSERT_FALSE(cp->command({{"op", "wait_sessions"}, {"count", 1}, {"timeout_ms", 30000}}).contains("error")) << node_->out();

  ASSERT_EQ(cp->command({{"op", "push"}, {"assignment", assignment(1, s3, true)}}).value("generation", ""), "1");

  // The keep-set: the stray volume's chunk is reclaimed on this host, the volume's stays.
  EXPECT_TRUE(eventually([&] { return !chunk_on(nodes_[0], kStray); })) << node_->out();
  EXPECT_TRUE(chunk_on(nodes_[0], kVolume));
  EXPECT_TRUE(chunk_on(nodes_[1], kStray));  // other hosts are told by their own agents

  // Two passes that shipped a backup.
  ASSERT_EQ(node_->wait_log("backup shipped", 2, milliseconds(90000)).size(), 2u) << node_->out();
  const std::string checkpoint_simple = kovra::Uuid::parse(kCheckpoint)->to_simple();
  // The desired checkpoint was taken once, on the storage node, and never reclaimed.
  auto took = log_lines(node_->out(), "took checkpoint");
  ASSERT_EQ(took.size(), 1u) << node_->out();
  EXPECT_EQ(took[0]["fields"]["checkpoint"], kCheckpoint);
  EXPECT_EQ(took[0]["fields"]["served"], false);
  EXPECT_TRUE(log_lines(node_->out(), "reclaimed").empty()) << node_->out();
  EXPECT_TRUE(fs::exists(nodes_[0].store / chunk_of(kVolume, 0))) << node_->out();

  // The reports: the checkpoint, the backup with its manifest and watermarks, the pod.
  std::string manifest_key;
  bool checkpoint_seen = false, pod_seen = false;
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : reports(*cp)) {
      if (r.contains("checkpoints")) {
        for (const auto& id : r["checkpoints"].value("checkpoint_ids", json::array())) {
          if (id == checkpoint_simple) checkpoint_seen = true;
        }
      }
      if (r.contains("backup") && r["backup"].value("backup_id", "") == "bk-1" && r["backup"].contains("manifest_key")) {
        manifest_key = r["backup"]["manifest_key"];
        EXPECT_TRUE(r["backup"].value("watermarks_json", "").starts_with("[[0,[")) << r.dump();
        EXPECT_EQ(r["backup"].value("error", ""), "");
      }
      if (r.contains("pod") && r["pod"].value("pod_id", "") == "pod-1" && r["pod"].value("state", 0) == 3) pod_seen = true;
    }
    return checkpoint_seen && !manifest_key.empty() && pod_seen;
  })) << reports(*cp).dump();
  // The manifest is in the bucket; no freeze checkpoint is left behind.
  auto client = kovra::repo::S3Client::create(s3.target());
  ASSERT_TRUE(client);
  auto got = client->send("GET", client->object_path(manifest_key), "", {}, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << manifest_key;
  EXPECT_EQ(pod_state(), 3);

  // The next assignment leaves the pod and the backup out: the pod is stopped and deleted,
  // no freeze is left behind, the checkpoint stays.
  ASSERT_EQ(cp->command({{"op", "push"}, {"assignment", assignment(2, s3, false)}}).value("generation", ""), "2");
  EXPECT_TRUE(eventually([&] { return pod_state() == -1; })) << node_->out() << vmm_->err();
  EXPECT_TRUE(eventually([&] { return cp->command({{"op", "health"}}).value("applied_generation", "0") == "2"; }));
  const std::string freeze_simple = kovra::Uuid::parse(kFreeze)->to_simple();
  size_t checkpoints_kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(nodes_[0].store)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(freeze_simple), std::string::npos) << entry.path();
    if (name.find(checkpoint_simple) != std::string::npos) ++checkpoints_kept;
  }
  EXPECT_GT(checkpoints_kept, 0u);
  EXPECT_EQ(log_lines(node_->out(), "took checkpoint").size(), 1u);

  // The repository's secret key appears nowhere, even at the most verbose level.
  EXPECT_EQ(node_->out().find(s3.secret_key()), std::string::npos);
  EXPECT_EQ(node_->err().find(s3.secret_key()), std::string::npos);
  EXPECT_EQ(nodes_[0].process->out().find(s3.secret_key()), std::string::npos);
  EXPECT_EQ(node_->terminate(), 0) << node_->err();
}

// The node agent is stopped (SIGTERM) while the storage node ships its backup, so the freeze
// it took stays behind; the disk is written meanwhile. The next agent's pass still ships the
// backup, and afterwards no freeze is left. Unserved disks of both kinds: a local one (the
// checkpoint step also reclaims stray checkpoints of it) and one that is not.
TEST_F(StorageProcess, ABackupInterruptedByAStoppedAgentShipsOnTheNextPass) {
  KOVRA_XFS_OR_SKIP(xfs);
  ASSERT_NO_FATAL_FAILURE(start_s3_behind_proxy(xfs->path()));
  auto& s3 = *s3_;
  auto& proxy = *proxy_;

  std::string agent_url;
  ASSERT_NO_FATAL_FAILURE(start_storage_agent(agent_url));
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(start_cplane(port));
  auto& cp = cp_;
  int sessions = 0, generation = 0, run = 0;
  auto start_node = [&] {
    start_node_agent(++run, ++sessions, port, milliseconds(30000),
                     {"--vmm", agent_url, "--storage", agent_url, "--net", agent_url, "--no-gc"});
  };
  const std::string freeze_simple = kovra::Uuid::parse(kFreeze)->to_simple();
  auto freezes_left = [&] {
    size_t n = 0;
    for (const auto& node : nodes_) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(node.store, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        n += it->path().filename() == freeze_simple;
      }
    }
    return n;
  };
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "a local disk" : "a disk that is not local");
    const std::string scope = local ? "local" : "not-local";
    write_volume(kVolume);
    auto volume_only = [&] {
      json a = assignment(++generation, s3, false);
      a["volumes"][0]["local"] = local;
      a["volumes"][0].erase("desired_checkpoint_ids");
      a["volumes"][0].erase("pending_checkpoint_ids");
      return a;
    };
    json a = volume_only();
    a["volumes"][0]["backup_job"] = backup_job(s3, proxy.endpoint(), scope);
    // The manifest, the backup's last upload, is held: the agent is stopped while it waits.
    proxy.set_fault(scope + "/manifests/bk-1.json", {kovra::testing::S3FaultProxy::Fault::Delay, milliseconds(600000)});
    ASSERT_NO_FATAL_FAILURE(start_node());
    ASSERT_EQ(cp->command({{"op", "push"}, {"assignment", a}}).value("generation", ""), std::to_string(generation));
    // (A key that starts with the scope: "not-local/chunks/" holds "local/chunks/".)
    ASSERT_TRUE(eventually([&] { return bucket_holds(scope + "/chunks/"); })) << node_->out();
    EXPECT_EQ(node_->terminate(), 0) << node_->err();
    ASSERT_GT(freezes_left(), 0u) << "the stopped agent removed its freeze";
    proxy.clear_faults();
    write_volume(kVolume);  // the disk moves past the freeze's flush

    ASSERT_NO_FATAL_FAILURE(start_node());
    a["generation"] = std::to_string(++generation);
    ASSERT_EQ(cp->command({{"op", "push"}, {"assignment", a}}).value("generation", ""), std::to_string(generation));
    EXPECT_EQ(node_->wait_log("backup shipped", 1, milliseconds(60000)).size(), 1u)
        << "the last pass said: " << [&] {
             auto said = log_lines(node_->out(), "backup");
             return said.empty() ? std::string("nothing of the backup") : said.back().dump();
           }();
    // The job is withdrawn: no freeze is left on any storage node.
    json done = volume_only();
    ASSERT_EQ(cp->command({{"op", "push"}, {"assignment", done}}).value("generation", ""), std::to_string(generation));
    EXPECT_TRUE(eventually([&] { return freezes_left() == 0; })) << node_->out();
    EXPECT_EQ(node_->terminate(), 0) << node_->err();
  }
}

// The same on a served disk replicated on three storage nodes: the freeze is taken through the
// storage agent, so every replica holds a copy of it. The node agent is killed while the backup
// ships. The next one starts while a backup on the storage node still reads the freeze: the
// storage node keeps the freeze when asked to remove it, and the pass says so and waits. Once
// that reader is done, the next pass removes the freeze (the storage node drops the copies on
// the other replicas, whose keep-sets name it as a repair peer), freezes the disk afresh on every
// replica and ships; no copy of the freeze stays anywhere once the job is withdrawn. (A disk that
// is not local, so that the checkpoint step leaves the freeze to the backup step.)
TEST_F(StorageProcess, AServedDisksFreezeLeftBehindIsRemovedOnEveryReplica) {
  KOVRA_XFS_OR_SKIP(xfs);
  ASSERT_NO_FATAL_FAILURE(start_served_disk_host(xfs->path()));
  auto& proxy = *proxy_;
  const std::string first_manifest = "first/manifests/bk-1.json", second_manifest = "second/manifests/bk-1.json";
  using kovra::testing::S3FaultProxy;

  // The first agent freezes the served disk through the storage agent (a copy on every replica)
  // and is killed while the storage node waits to upload the manifest.
  const auto left = kill_agent_while_shipping("first", false, "bk-1");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(log_lines(node_->out(), "backup: froze an unserved disk").empty()) << "the disk was not served";

  // A backup on storage node 1 reads the freeze (held at its manifest; the killed agent's ship may
  // still read it too) while the next agent starts: the storage node keeps the freeze, and the
  // pass says so and ships nothing.
  auto reader = read_freeze_on_node_1("reader", "bk-reader");
  ASSERT_NO_FATAL_FAILURE(start_served_node());
  ASSERT_NO_FATAL_FAILURE(push_served("first"));
  EXPECT_FALSE(node_->wait_log("backup: the storage node kept the freeze an interrupted pass left behind", 1,
                               milliseconds(90000))
                   .empty())
      << "the last pass said: " << backup_said();
  EXPECT_TRUE(log_lines(node_->out(), "backup: removed the freeze").empty()) << "a freeze the node kept was reported removed";
  EXPECT_TRUE(log_lines(node_->out(), "backup shipped").empty());
  EXPECT_EQ(freeze_flushes()[0], left[0]);

  // The readers are done (the job now ships into another scope, held at its manifest): the next
  // pass removes the freeze and freezes the disk afresh on every replica (no copy of the old
  // freeze stayed to refuse the new one).
  proxy.set_fault(second_manifest, {S3FaultProxy::Fault::Delay, milliseconds(600000)});
  ASSERT_NO_FATAL_FAILURE(push_served("second"));
  proxy.clear_fault(first_manifest);
  reader.reset();
  EXPECT_FALSE(node_->wait_log("backup: removed the freeze an interrupted pass left behind", 1, milliseconds(90000))
                   .empty())
      << "the last pass said: " << backup_said();
  std::vector<uint64_t> fresh;
  EXPECT_TRUE(eventually(
      [&] {
        fresh = freeze_flushes();
        for (size_t i = 0; i < 3; ++i) {
          if (fresh[i] == 0 || fresh[i] == left[i]) return false;
        }
        return true;
      },
      milliseconds(90000)))
      << "the freeze's flush on each node, before: " << left[0] << " " << left[1] << " " << left[2]
      << "; now: " << fresh[0] << " " << fresh[1] << " " << fresh[2];
  proxy.clear_faults();
  EXPECT_EQ(node_->wait_log("backup shipped", 1, milliseconds(90000)).size(), 1u) << node_->out();

  // The job is withdrawn: no copy of the freeze is left on any storage node.
  ASSERT_NO_FATAL_FAILURE(push_served(""));
  EXPECT_TRUE(eventually([&] { return freeze_flushes() == std::vector<uint64_t>{0, 0, 0}; })) << node_->out();
  EXPECT_EQ(node_->terminate(), 0) << node_->err();
}

// With collection off (--no-gc) the storage node still learns the chunks' peers from the node
// agent, so the freeze that a killed agent's backup of a served, replicated disk leaves on every
// replica goes from every replica: the next agent's pass freezes the disk afresh and ships, and
// once the job is withdrawn no copy of the freeze is left anywhere.
TEST_F(StorageProcess, WithoutCollectionAnInterruptedBackupOfAServedDiskIsFollowedByOneThatShips) {
  KOVRA_XFS_OR_SKIP(xfs);
  ASSERT_NO_FATAL_FAILURE(start_served_disk_host(xfs->path()));

  kill_agent_while_shipping("first", false, "bk-1", {"--no-gc"});
  ASSERT_FALSE(HasFailure());
  proxy_->clear_faults();

  ASSERT_NO_FATAL_FAILURE(start_served_node({"--no-gc"}));
  ASSERT_NO_FATAL_FAILURE(push_served("second"));
  EXPECT_EQ(node_->wait_log("backup shipped", 1, milliseconds(90000)).size(), 1u)
      << "the last pass said: " << backup_said();
  EXPECT_TRUE(log_lines(node_->out(), "backup: internal freeze failed").empty()) << node_->out();

  ASSERT_NO_FATAL_FAILURE(push_served(""));
  EXPECT_TRUE(eventually([&] { return freeze_flushes() == std::vector<uint64_t>{0, 0, 0}; }))
      << "the freeze's flush on each node: " << ::testing::PrintToString(freeze_flushes()) << "\n" << node_->out();
  EXPECT_EQ(node_->terminate(), 0) << node_->err();
}

// A served disk's freeze, left on every replica by a killed agent's backup, that the storage node
// keeps because another backup reads it: the next agent skips the job pass after pass, says so
// with the storage node's own reason, and within a few passes reports the job as not running.
// The control plane then withdraws the job; once the reader lets go, the freeze is removed from
// every replica (a local disk or not).
TEST_F(StorageProcess, AFreezeTheStorageNodeKeepsIsReportedAndRemovedOnceItsJobIsWithdrawn) {
  KOVRA_XFS_OR_SKIP(xfs);
  ASSERT_NO_FATAL_FAILURE(start_served_disk_host(xfs->path()));
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "a local disk" : "a disk that is not local");
    const std::string scope = local ? "local" : "remote", backup_id = "bk-" + scope;
    auto push = [&](const std::string& job_scope) { push_served(job_scope, local, backup_id); };
    const auto left = kill_agent_while_shipping(scope, local, backup_id);
    ASSERT_FALSE(HasFailure());

    auto reader = read_freeze_on_node_1(scope + "-reader", "bk-reader");
    ASSERT_NO_FATAL_FAILURE(start_served_node());
    ASSERT_NO_FATAL_FAILURE(push(scope));
    auto warned = node_->wait_log("backup: the storage node kept the freeze", 1, milliseconds(90000));
    EXPECT_FALSE(warned.empty()) << "the last pass said: " << backup_said();
    for (const auto& line : warned) {
      EXPECT_EQ(line["fields"].value("message", ""),
                "backup: the storage node kept the freeze an interrupted pass left behind; skipping this pass");
      EXPECT_TRUE(line["fields"].value("error", "").starts_with("FailedPrecondition: ")) << line.dump();
    }
    json not_running;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& r : reports(*cp_)) {
            if (r.contains("backup") && r["backup"].value("backup_id", "") == backup_id &&
                r["backup"].value("error", "").starts_with("not running: ")) {
              not_running = r["backup"];
              return true;
            }
          }
          return false;
        },
        milliseconds(90000)))
        << "the last pass said: " << backup_said();
    const std::string said = not_running.is_object() ? not_running.value("error", "") : "";
    EXPECT_NE(said.find("the storage node kept the freeze an interrupted pass left behind: FailedPrecondition: "),
              std::string::npos)
        << said;
    EXPECT_TRUE(log_lines(node_->out(), "backup shipped").empty());
    EXPECT_EQ(freeze_flushes()[0], left[0]);

    // Withdrawn while held; once the readers are gone the freeze goes from every replica.
    ASSERT_NO_FATAL_FAILURE(push(""));
    EXPECT_TRUE(eventually([&] { return cp_->command({{"op", "health"}}).value("applied_generation", "0") ==
                                        std::to_string(served_.generation); }));
    proxy_->clear_faults();
    reader.reset();
    EXPECT_TRUE(eventually([&] { return freeze_flushes() == std::vector<uint64_t>{0, 0, 0}; }, milliseconds(90000)))
        << "the freeze's flush on each node: " << ::testing::PrintToString(freeze_flushes()) << "\n" << node_->out();
    EXPECT_EQ(node_->terminate(), 0) << node_->err();
  }
}

}  // namespace
}  // namespace kovra::node_agent::test
