// Fixtures for tests of the hypervisor control and the lifecycle core against the fake hypervisor.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/vm/lifecycle.h"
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

// A fake hypervisor serving <dir>/api.sock that no manager launched: a stray, or one that an
// earlier run of the manager left behind. Waits until its API socket exists.
inline std::shared_ptr<ChildProcess> spawn_unmanaged_hypervisor(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto child = ChildProcess::spawn({KOVRA_FAKE_HYPERVISOR, "--api-socket", "path=" + (dir / "api.sock").string(),
                                    "--event-monitor", "path=" + (dir / "events.json").string(), "--kernel", "fw",
                                    "--serial", "file=" + (dir / "console.log").string(), "--console", "off", "--cpus",
                                    "boot=1", "--memory", "size=64M"},
                                   {});
  EXPECT_TRUE(child);
  if (!child) return nullptr;
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "api.sock"); }));
  return *child;
}

inline ProtoConfig firmware_config() {
  ProtoConfig c;
  c.vcpus = 1;
  c.memory_mb = 128;
  c.boot_mode = 1;
  c.disks = {{"/img/root.raw", false, false}};
  return c;
}

// A data directory with a store, a Hypervisor that launches the fake hypervisor, and the
// lifecycle core over both.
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
    rebuild(options());
  }

  void TearDown() override {
    core_.reset();  // joins its tasks
    // Leave no fake behind, whichever way the test went.
    for (auto* hv : {hv_.get(), old_hv_.get()}) {
      if (!hv) continue;
      for (auto& [id, child] : hv->processes().snapshot()) {
        (void)child->kill();
        (void)child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
      }
    }
    for (pid_t pid : extra_pids_) ::kill(pid, SIGKILL);
    for (const auto& [pid, vm] : scan_hypervisor_processes(data_ / "vm")) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  HypervisorOptions options() const {
    HypervisorOptions o;
    o.program = KOVRA_FAKE_HYPERVISOR;
    o.free_hugepages_file = dir_.path() / "no-hugepages";
    o.api_timeout = std::chrono::milliseconds(1000);
    return o;
  }

  // A new Hypervisor and core with these options. The previous Hypervisor is kept (its children
  // are still tracked there), as after a restart of the manager.
  void rebuild(const HypervisorOptions& o) {
    core_.reset();
    if (hv_) old_hv_ = hv_;
    hv_ = std::make_shared<Hypervisor>(data_, o);
    core_ = std::make_shared<VmLifecycle>(*store_, hv_, make_event_channel());
  }

  // Creates the VM row and starts it.
  void create_and_start(const std::string& id, const ProtoConfig& config = firmware_config()) {
    ASSERT_TRUE(core_->create(id, std::nullopt, to_wire(config), false));
    auto started = core_->start(id);
    ASSERT_TRUE(started) << started.error().message();
    // The hypervisor serves its API shortly after it started; tests talk to it from here on.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(*hv_->api_socket(id)); }));
  }

  std::optional<VmEntry> row(const std::string& id) {
    auto vm = store_->get(id);
    return vm ? *vm : std::nullopt;
  }
  VmState state(const std::string& id) {
    auto vm = row(id);
    return vm ? vm->state : VmState::Unspecified;
  }

  // Tells the running fake of `id` how to behave from now on.
  void control(const std::string& id, std::string_view words) { spit(*hv_->vm_dir(id) / "fake-ch.mode", words); }

  TempDir dir_;
  std::filesystem::path data_;
  std::optional<VmStore> store_;
  std::shared_ptr<Hypervisor> hv_, old_hv_;
  std::shared_ptr<VmLifecycle> core_;
  std::vector<pid_t> extra_pids_;
};

}  // namespace kovra::vmm::testing
