// The storage agent daemon as a process for tests: started on a free loopback port with a
// StorAgentService client to it, EnsureVolume requests for volumes on a NodeCluster, what a test
// reads back (the served volumes and the registry on disk), and a fixture of an agent over three
// storage nodes.
#pragma once

#include <sys/socket.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/daemon_protos/storage_services.h"
#include "kovra/stor_agent/control/registry.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/ports.h"
#include "kovra/testing/eventually.h"

namespace kovra::stor_agent::testing {

#ifdef KOVRA_STOR_AGENTD
inline constexpr const char* kAgentd = KOVRA_STOR_AGENTD;
#else
inline constexpr const char* kAgentd = nullptr;
#endif

// The agent binary the tests start: KOVRA_AGENTD when set (to run the tests against another
// build), else the one built in this tree.
inline const char* agentd_binary() {
  const char* env = std::getenv("KOVRA_AGENTD");
  return env != nullptr && *env != '\0' ? env : kAgentd;
}

class Agentd {
 public:
  // Starts the daemon over `store` (runtime-dir `runtime` when given) and waits until it answers
  // on its port. A start that lost its port to another process is retried on a fresh one.
  static std::unique_ptr<Agentd> start(const fs::path& store, const fs::path& logs,
                                       std::optional<fs::path> runtime = std::nullopt) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto a = std::unique_ptr<Agentd>(new Agentd());
      a->listen_ = "127.0.0.1:" + std::to_string(kovra::testing::free_port());
      std::vector<std::string> args{store.string(), a->listen_};
      if (runtime) args.push_back(runtime->string());
      a->proc_ = std::make_unique<Proc>(agentd_binary(), args, logs);
      if (!a->proc_->wait_for_out("kovra-stor-agentd: serving StorAgentService", 10s)) {
        ADD_FAILURE() << "the agent did not start:\n" << a->proc_->err() << a->proc_->out();
        return nullptr;
      }
      a->channel_ = grpc::CreateChannel(a->listen_, grpc::InsecureChannelCredentials());
      if (a->channel_->WaitForConnected(std::chrono::system_clock::now() + 10s)) return a;
      if (a->proc_->wait(100ms)) continue;  // the port was taken meanwhile
      ADD_FAILURE() << "the agent does not answer on " << a->listen_ << ":\n" << a->proc_->err();
      return nullptr;
    }
    ADD_FAILURE() << "the agent found no free port";
    return nullptr;
  }

  Proc& proc() { return *proc_; }
  const std::string& listen() const { return listen_; }
  kovra::storage::StorAgentServiceClient client() const { return kovra::storage::StorAgentServiceClient(channel_); }
  // Sends SIGINT without this fixture's idle connection open: the agent's graceful shutdown waits
  // for every connection to close, and an idle one closes only after a few seconds.
  void interrupt() {
    channel_ = grpc::CreateChannel(listen_, grpc::InsecureChannelCredentials());
    proc_->signal(SIGINT);
  }
  // The reply's status code, or 0 for success.
  template <typename R>
  static int code(const R& r) {
    return r ? 0 : static_cast<int>(r.error().error_code());
  }

 private:
  Agentd() = default;
  std::string listen_;
  std::unique_ptr<Proc> proc_;
  std::shared_ptr<grpc::Channel> channel_;
};

// An EnsureVolume request for a one-chunk volume on every node of `nodes` (or on `replicas`).
inline kovra::storage::EnsureVolumeRequest ensure_request(const kovra::Uuid& id, uint64_t size_bytes,
                                                          uint64_t generation, const std::vector<std::string>& replicas,
                                                          uint64_t epoch = 1) {
  kovra::storage::EnsureVolumeRequest req;
  req.set_volume_id(id.to_string());
  req.set_size_bytes(size_bytes);
  req.set_generation(generation);
  auto* chunk = req.add_chunks();
  chunk->set_epoch(epoch);
  for (const auto& r : replicas) chunk->add_replicas(r);
  return req;
}

inline std::vector<std::string> replica_list(const NodeCluster& nodes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < nodes.size(); ++i) out.push_back(nodes.addr(i));
  return out;
}

inline fs::path socket_of(const std::string& handle_path) {
  EXPECT_TRUE(handle_path.starts_with("vhost-user:")) << handle_path;
  return handle_path.substr(std::string("vhost-user:").size());
}

// The served volumes as ReportVolumes lists them.
inline std::vector<kovra::storage::VolumeHandle> report(const Agentd& agent) {
  auto r = agent.client().report_volumes(kovra::storage::ReportVolumesRequest());
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return {r->volumes().begin(), r->volumes().end()};
}

inline std::optional<kovra::storage::VolumeHandle> reported(const Agentd& agent, const kovra::Uuid& id) {
  for (const auto& h : report(agent)) {
    if (h.volume_id() == id.to_string()) return h;
  }
  return std::nullopt;
}

// Polls `done` every 50 ms until it holds or `limit` passes.
template <typename F>
bool eventually(F done, milliseconds limit) {
  return kovra::testing::eventually(done, limit, 50ms);
}

// The volume's record in the registry file under `store`.
inline std::optional<VolumeRecord> record_on_disk(const fs::path& store, const kovra::Uuid& id) {
  auto reg = Registry::load(store / "agent-registry.json");
  EXPECT_TRUE(reg.has_value());
  if (!reg) return std::nullopt;
  if (const auto* r = reg->find(id)) return *r;
  return std::nullopt;
}

// Three storage nodes and an agent over a store directory of its own, its sockets in "run".
class AgentdOnNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAgentd == nullptr || kNoded == nullptr) GTEST_SKIP() << "kovra-stor-agentd or kovra-stor-noded is not built";
    nodes_ = std::make_unique<NodeCluster>(3);
    // The registry's directory; the sockets go elsewhere.
    fs::create_directories(dir_.path() / "store");
    start_agent();
  }
  // A new agent on the same directories; the one before it, if still running, is killed first.
  void start_agent() {
    agent_.reset();
    agent_ = Agentd::start(dir_.path() / "store", dir_.path(), dir_.path() / "run");
    ASSERT_TRUE(agent_);
  }

  TempDir dir_;
  std::unique_ptr<NodeCluster> nodes_;
  std::unique_ptr<Agentd> agent_;
};

// The flush number each extent of chunk `index` of the volume stands committed at on the storage
// node at `port`, asked over a read-only session of its own (which takes nothing from the agent's).
inline std::optional<std::vector<uint64_t>> committed_flushes(uint16_t port, const kovra::Uuid& volume, uint32_t index) {
  using namespace kovra::stor_wire;
  int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  InputBuffer in;
  std::optional<std::vector<uint64_t>> out;
  if (send_msg(fd, Hello{kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()}) && recv_msg(fd, in) &&
      send_msg(fd, OpenChunk{1, volume, index, 1, 1, false, true})) {
    auto opened = recv_msg(fd, in);
    if (opened && opened->is<ChunkOpened>() && send_msg(fd, ExtentVersionsPlease{opened->get_if<ChunkOpened>()->session})) {
      auto versions = recv_msg(fd, in);
      if (versions && versions->is<ExtentVersions>()) out = versions->get_if<ExtentVersions>()->flushes;
    }
  }
  ::close(fd);
  return out;
}

// Skips the test loudly when this build has no agent daemon to run.
#define KOVRA_AGENTD_OR_SKIP()                                                                       \
  if (::kovra::stor_agent::testing::kAgentd == nullptr) {                                           \
    std::fprintf(stderr, "\n*** SKIPPED: kovra-stor-agentd is not built in this tree ***\n\n");    \
    GTEST_SKIP() << "kovra-stor-agentd is not built in this tree";                                  \
  }

}  // namespace kovra::stor_agent::testing
