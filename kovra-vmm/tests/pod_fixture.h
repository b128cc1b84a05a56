// Pods in tests: the guest image files a pod start copies, fake in-guest agents at the socket the
// fake hypervisor relays each pod's vsock connections to, pod requests, and the in-process pod
// service fixture.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <memory>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "hv_fixture.h"
#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/testing/fake_guest_agent.h"
#include "kovra/vmm.pb.h"
#include "kovra/vmm/pod_service/pod_service.h"

namespace kovra::vmm::testing {

// A guest image directory: "bzImage" and "rootfs.raw" (no "cmdline").
inline std::filesystem::path make_pod_image(const std::filesystem::path& dir) {
  // The contents are plain text, which is enough because the fake hypervisor boots nothing. A test
  // compares the text of `rootfs.raw` with a pod's `root.raw` to prove the copy.
  std::filesystem::create_directories(dir);
  spit(dir / "bzImage", "kernel");
  spit(dir / "rootfs.raw", "pod root file system");
  return dir;
}

// An empty `id` is passed on as given, which lets tests see where the service generates one and
// where it does not.
inline kovra::ContainerSpec container_spec(const std::string& id, const std::string& name, uint32_t millis = 250,
                                           uint64_t memory = 64) {
  kovra::ContainerSpec c;
  c.set_id(id);
  c.set_name(name);
  c.set_image("registry.example/" + name + ":1");
  c.set_cpu_millis(millis);
  c.set_memory_mb(memory);
  return c;
}

// Without a second argument the pod has one container; pass `{}` to ask for none. The name is left
// unset, which the service treats differently from a name set to the empty string.
inline kovra::CreatePodRequest pod_request(const std::string& id, std::vector<kovra::ContainerSpec> containers = {
                                                                      container_spec("c1", "web")}) {
  kovra::CreatePodRequest req;
  req.set_id(id);
  for (auto& c : containers) *req.add_containers() = std::move(c);
  return req;
}

// Fake agents, one per pod id, at "<dir>/<id>.sock" (FAKE_CH_AGENT_SOCKET "<dir>/{id}.sock").
class FakeAgents {
 public:
  explicit FakeAgents(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // `{id}` stays literal here and is filled in by the fake hypervisor. `start` builds the same
  // path with the pod id in that place, so the two must change together.
  std::string socket_pattern() const { return (dir_ / "{id}.sock").string(); }
  kovra::testing::FakeGuestAgent& start(const std::string& pod_id,
                                        const nlohmann::json& script = nlohmann::json::object()) {
    auto agent = kovra::testing::FakeGuestAgent::start(dir_ / (pod_id + ".sock"), script);
    EXPECT_TRUE(agent) << agent.error();
    // The function has to return a reference, and after a failure there is no agent to refer to,
    // so the run ends here.
    if (!agent) std::abort();
    auto& slot = agents_[pod_id];
    // Starting an agent again for the same pod id destroys the earlier one, and references to it
    // become invalid. `clear` invalidates them all.
    slot = std::move(*agent);
    return *slot;
  }
  // `at` throws for a pod without an agent, where `operator[]` of the map would insert a null
  // pointer and then dereference it.
  kovra::testing::FakeGuestAgent& operator[](const std::string& pod_id) { return *agents_.at(pod_id); }
  void clear() { agents_.clear(); }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::unique_ptr<kovra::testing::FakeGuestAgent>> agents_;
};

// The pod service in-process over the real lifecycle core, launching the fake hypervisor whose vsock
// relay reaches fake agents; handlers are called directly, or through a gRPC server (`served`).
class PodServiceTest : public HypervisorTest {
 protected:
  void SetUp() override {
    // The base comes first because it builds `core_`, which the service is constructed over. The
    // agent socket pattern is set before any launch, since a child receives its environment when
    // it is spawned.
    HypervisorTest::SetUp();
    ::setenv("FAKE_CH_AGENT_SOCKET", agents_.socket_pattern().c_str(), 1);
    // Only named here, not created: one test relies on this directory being absent until a pod
    // needs it.
    settings_.scratch_root = dir_.path() / "scratch";
    settings_.image_dir = make_pod_image(dir_.path() / "one");
    settings_.ready_timeout = std::chrono::seconds(5);
    settings_.get_timeout = std::chrono::seconds(2);
    settings_.sync_timeout = std::chrono::seconds(2);
    settings_.start_timeout = std::chrono::seconds(5);
    pods_ = std::make_shared<PodServiceImpl>(core_, settings_);
  }
  void TearDown() override {
    // The order matters. The service is told to stop while the core and the hypervisors still
    // exist, then the server ends its calls, and only then are the objects released. The agents go
    // last, after the base has killed the hypervisors that relay to them.
    if (pods_) pods_->shutdown();
    if (server_) {
      // A deadline of now cancels calls that are still open, such as a stream, so `Wait` does not
      // block on them.
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    }
    // A gRPC server uses its registered service by pointer, so the server has to go before the
    // router.
    server_.reset();
    router_.reset();
    pods_.reset();
    ::unsetenv("FAKE_CH_AGENT_SOCKET");
    HypervisorTest::TearDown();
    agents_.clear();
  }

  // One handler call answering a pod.
  template <typename Req>
  std::expected<kovra::Pod, grpc::Status> call(grpc::Status (PodServiceImpl::*handler)(grpc::ServerContext&, const Req&,
                                                                                         kovra::Pod&),
                                               const Req& req) {
    grpc::ServerContext ctx;
    kovra::Pod pod;
    // Calls the handler through a member pointer, with no server or network involved. On failure
    // only the status is passed on, and whatever was filled into `pod` is dropped.
    auto st = ((*pods_).*handler)(ctx, req, pod);
    if (!st.ok()) return std::unexpected(st);
    return pod;
  }
  std::expected<kovra::Pod, grpc::Status> create(const kovra::CreatePodRequest& req) {
    return call(&PodServiceImpl::create_pod, req);
  }
  std::expected<kovra::Pod, grpc::Status> start(const std::string& id) {
    kovra::StartPodRequest req;
    req.set_id(id);
    return call(&PodServiceImpl::start_pod, req);
  }
  std::expected<kovra::Pod, grpc::Status> get(const std::string& id) {
    kovra::GetPodRequest req;
    req.set_id(id);
    return call(&PodServiceImpl::get_pod, req);
  }
  std::expected<kovra::Pod, grpc::Status> sync(const std::string& id, std::vector<kovra::ContainerSpec> specs) {
    kovra::SyncPodRequest req;
    req.set_id(id);
    for (auto& s : specs) *req.add_containers() = std::move(s);
    return call(&PodServiceImpl::sync_pod, req);
  }
  std::vector<kovra::Pod> list() {
    grpc::ServerContext ctx;
    kovra::ListPodsResponse resp;
    // `EXPECT` and not `ASSERT`, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(pods_->list_pods(ctx, {}, resp).ok());
    return {resp.pods().begin(), resp.pods().end()};
  }
  // Creates and starts a pod with its agent.
  kovra::Pod running(const std::string& id, const nlohmann::json& script = nlohmann::json::object(),
                     std::vector<kovra::ContainerSpec> containers = {container_spec("c1", "web")}) {
    // The agent has to be listening before the start, since the service contacts it through the
    // relay as part of starting the pod.
    agents_.start(id, script);
    EXPECT_TRUE(create(pod_request(id, std::move(containers))));
    auto pod = start(id);
    EXPECT_TRUE(pod) << pod.error().error_message();
    // A failed start has already been reported above; the empty pod just lets the calling test
    // continue to its own checks.
    return pod ? *pod : kovra::Pod();
  }

  // A client of the service behind a gRPC server on a Unix socket (for the streaming calls).
  kovra::PodServiceClient& served() {
    // The server and its client are built on first use and then shared by later calls in the test.
    // The socket lies in the test's own directory, so tests running side by side do not collide.
    if (!server_) {
      router_ = std::make_unique<kovra::pod_service_server::PodServiceServer>(pods_);
      grpc::ServerBuilder builder;
      kovra::rpc::configure_server(builder);
      builder.AddListeningPort("unix:" + (dir_.path() / "pods.sock").string(), grpc::InsecureServerCredentials());
      builder.RegisterService(router_.get());
      server_ = builder.BuildAndStart();
      EXPECT_TRUE(server_);
      client_ = std::make_unique<kovra::PodServiceClient>(
          grpc::CreateChannel("unix:" + (dir_.path() / "pods.sock").string(), grpc::InsecureChannelCredentials()));
    }
    return *client_;
  }

  // Built from `dir_`, which is a member of the base class and therefore already constructed at
  // this point.
  FakeAgents agents_{dir_.path() / "agents"};
  PodSettings settings_;
  std::shared_ptr<PodServiceImpl> pods_;
  std::unique_ptr<kovra::pod_service_server::PodServiceServer> router_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kovra::PodServiceClient> client_;
};

}  // namespace kovra::vmm::testing
