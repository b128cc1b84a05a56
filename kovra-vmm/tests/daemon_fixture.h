// A running `kovra-vmm` process in a private data directory, launching the fake hypervisor, with
// a VmService client on its listener. The daemon is killed at the end together with every fake
// hypervisor it left under its data directory.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "kovra/testing/ports.h"
#include "hv_fixture.h"
#include "kovra/vmm/hypervisor/process.h"
#include "kovra/daemon_protos/vmm_services.h"

extern char** environ;

namespace kovra::vmm::testing {

using kovra::testing::free_port;

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process with its output in files; killed when dropped.
class DaemonProcess {
 public:
  // `env` entries ("NAME=value") replace or add to the test's own environment.
  DaemonProcess(std::vector<std::string> argv, const std::vector<std::string>& env, const std::filesystem::path& out_dir) {
    out_ = out_dir / "stdout";
    err_ = out_dir / "stderr";
    // Later entries replace earlier ones of the same name.
    std::vector<std::string> vars;
    auto put = [&](std::string_view kv) {
      auto name = kv.substr(0, kv.find('=') + 1);
      std::erase_if(vars, [&](const std::string& v) { return v.starts_with(name); });
      vars.emplace_back(kv);
    };
    for (char** e = environ; *e != nullptr; ++e) put(*e);
    for (const auto& kv : env) put(kv);
    std::vector<char*> envp, args;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~DaemonProcess() { kill(); }

  // The exit status once the process has ended, waiting up to 10 s.
  std::optional<int> wait_exit() {
    if (exit_) return exit_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  bool running() {
    int st = 0;
    if (exit_) return false;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  // Sends a signal without waiting.
  void signal(int sig) {
    if (pid_ > 0 && !exit_) ::kill(pid_, sig);
  }
  void kill() {
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      exit_ = 137;
    }
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::filesystem::path out_, err_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    scratch_ = dir_.path() / "scratch";
  }

  void TearDown() override {
    daemon_.reset();
    // The hypervisors outlive their manager: end every one left under this data directory.
    for (const auto& [pid, vm] : scan_hypervisor_processes(data_ / "vm")) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  std::vector<std::string> env() const {
    return {"DATA_DIR=" + data_.string(),
            "LISTEN=127.0.0.1:" + std::to_string(port_),
            std::string("KOVRA_VMM_CLOUD_HYPERVISOR=") + KOVRA_FAKE_HYPERVISOR,
            "KOVRA_VMM_POD_SCRATCH_ROOT=" + scratch_.string(),
            "KOVRA_VMM_FREE_HUGEPAGES_FILE=" + (dir_.path() / "no-hugepages").string(),
            "KOVRA_VMM_SMARTCTL=/nonexistent/smartctl",
            "FAKE_CH_MAX_LIFETIME_S=60",
            "SPDLOG_LEVEL=kovra_vmm=debug"};
  }

  // Starts the daemon and waits until it answers.
  void start_daemon(std::vector<std::string> extra_env = {}) {
    daemon_.reset();
    port_ = free_port();
    auto e = env();
    // An extra variable replaces a default of the same name (the first of two would win).
    for (const auto& extra : extra_env) {
      auto key = extra.substr(0, extra.find('=') + 1);
      std::erase_if(e, [&](const std::string& v) { return v.starts_with(key); });
      e.push_back(extra);
    }
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{KOVRA_VMM_BINARY}, e, dir_.path());
    // Plain connects until the listener is up, so the channel never starts in back-off.
    ASSERT_TRUE(eventually([&] { return !daemon_->running() || port_open(port_); }));
    ASSERT_TRUE(daemon_->running()) << daemon_->err();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    client_ = std::make_unique<VmServiceClient>(channel);
  }

  static kovra::VmConfig disk_config() {
    kovra::VmConfig c;
    c.set_vcpus(1);
    c.set_memory_mb(128);
    c.set_boot_mode(kovra::BOOT_MODE_DISK);
    c.add_disks()->set_path("/img/root.raw");
    return c;
  }

  // Creates a VM with a disk and the given id; answers the stored VM.
  kovra::Vm create(const std::string& id, kovra::VmConfig config = disk_config()) {
    kovra::CreateVmRequest req;
    req.set_id(id);
    *req.mutable_config() = std::move(config);
    auto vm = client_->create_vm(req);
    EXPECT_TRUE(vm) << vm.error().error_message();
    return vm ? *vm : kovra::Vm();
  }

  std::expected<kovra::Vm, grpc::Status> start(const std::string& id) {
    kovra::StartVmRequest req;
    req.set_id(id);
    return client_->start_vm(req);
  }

  std::expected<kovra::Vm, grpc::Status> get(const std::string& id) {
    kovra::GetVmRequest req;
    req.set_id(id);
    return client_->get_vm(req);
  }

  // Polls GetVm until `pred` holds (10 s at most).
  template <typename P>
  bool vm_becomes(const std::string& id, P pred) {
    return eventually([&] {
      auto vm = get(id);
      return vm && pred(*vm);
    });
  }

  std::filesystem::path vm_dir(const std::string& id) const { return data_ / "vm" / id; }
  // Live hypervisors of the VM, found by their command line.
  std::vector<uint32_t> hypervisors_of(const std::string& id) const {
    std::vector<uint32_t> pids;
    for (const auto& [pid, vm] : scan_hypervisor_processes(data_ / "vm")) {
      if (vm == id) pids.push_back(pid);
    }
    return pids;
  }
  void control(const std::string& id, std::string_view words) { spit(vm_dir(id) / "fake-ch.mode", words); }

  TempDir dir_;
  std::filesystem::path data_, scratch_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<VmServiceClient> client_;
};

}  // namespace kovra::vmm::testing
