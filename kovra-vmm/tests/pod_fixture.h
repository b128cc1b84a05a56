// Pods in tests: the guest image files a pod start copies, fake in-guest agents at the socket the
// fake hypervisor relays each pod's vsock connections to, and pod requests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "hv_fixture.h"
#include "kovra/testing/fake_guest_agent.h"
#include "kovra/vmm.pb.h"

namespace kovra::vmm::testing {

// A guest image directory: "bzImage" and "rootfs.raw" (no "cmdline").
inline std::filesystem::path make_pod_image(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  spit(dir / "bzImage", "kernel");
  spit(dir / "rootfs.raw", "pod root file system");
  return dir;
}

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
  std::string socket_pattern() const { return (dir_ / "{id}.sock").string(); }
  kovra::testing::FakeGuestAgent& start(const std::string& pod_id,
                                        const nlohmann::json& script = nlohmann::json::object()) {
    auto agent = kovra::testing::FakeGuestAgent::start(dir_ / (pod_id + ".sock"), script);
    EXPECT_TRUE(agent) << agent.error();
    if (!agent) std::abort();
    auto& slot = agents_[pod_id];
    slot = std::move(*agent);
    return *slot;
  }
  kovra::testing::FakeGuestAgent& operator[](const std::string& pod_id) { return *agents_.at(pod_id); }
  void clear() { agents_.clear(); }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::unique_ptr<kovra::testing::FakeGuestAgent>> agents_;
};

}  // namespace kovra::vmm::testing
