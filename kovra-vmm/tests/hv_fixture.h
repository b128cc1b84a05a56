// A data directory with a store and a Hypervisor that launches the fake hypervisor.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kovra/vmm/hypervisor/hypervisor.h"
#include "test_util.h"

namespace kovra::vmm::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Polls `cond` every 10 ms for up to 10 s.
template <typename F>
bool eventually(F&& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

inline ProtoConfig firmware_config() {
  ProtoConfig c;
  c.vcpus = 1;
  c.memory_mb = 128;
  c.boot_mode = 1;
  c.disks = {{"/img/root.raw", false, false}};
  return c;
}

class HypervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_CH_MAX_LIFETIME_S", "60", 1);
    ::unsetenv("FAKE_CH_MODE");
    ::unsetenv("FAKE_CH_SERIAL_BYTES");
    data_ = dir_.path() / "data";
    std::filesystem::create_directories(data_);
    auto store = VmStore::open(data_);
    ASSERT_TRUE(store) << store.error().message();
    store_.emplace(std::move(*store));
    hv_ = make_hypervisor();
  }

  void TearDown() override {
    // Leave no fake behind, whichever way the test went.
    for (auto& [id, child] : hv_->processes().snapshot()) {
      (void)child->kill();
      (void)child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    for (pid_t pid : extra_pids_) ::kill(pid, SIGKILL);
  }

  HypervisorOptions options() const {
    HypervisorOptions o;
    o.program = KOVRA_FAKE_HYPERVISOR;
    o.free_hugepages_file = dir_.path() / "no-hugepages";
    o.api_timeout = std::chrono::milliseconds(1000);
    return o;
  }

  std::unique_ptr<Hypervisor> make_hypervisor() { return std::make_unique<Hypervisor>(data_, *store_, options()); }

  // Creates the VM row and starts it.
  void create_and_start(const std::string& id, const ProtoConfig& config = firmware_config()) {
    ASSERT_TRUE(store_->create_internal(id, std::nullopt, to_wire(config), false));
    auto started = hv_->start(id, std::nullopt, to_wire(config), std::nullopt);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(store_->update_state(id, VmState::Running));
    // The hypervisor serves its API shortly after it started; tests talk to it from here on.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(*hv_->api_socket(id)); }));
  }

  // Tells the running fake of `id` how to behave from now on.
  void control(const std::string& id, std::string_view words) { spit(*hv_->vm_dir(id) / "fake-ch.mode", words); }

  TempDir dir_;
  std::filesystem::path data_;
  std::optional<VmStore> store_;
  std::unique_ptr<Hypervisor> hv_;
  std::vector<pid_t> extra_pids_;
};

}  // namespace kovra::vmm::testing
