// The real VM manager (kovra-vmm) as a process for the node agent's tests, launching the
// fake hypervisor (whose serial port echoes its input) in a private data directory.
//
// The daemon listens on a free loopback port; `run_vm` creates and starts a disk-booted
// VM and returns once its console can be opened (the VM manager records it). Dropping the handle kills every VM it started (through the VM manager), then the
// daemon, and waits for it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kovra/vmm.grpc.pb.h"

namespace kovra::node_agent::testing {

class VmmProcess {
 public:
  // Starts `vmm_binary` with its data and output under `dir`, launching
  // `fake_hypervisor`, and waits until it answers.
  static std::expected<std::unique_ptr<VmmProcess>, std::string> start(const std::filesystem::path& dir,
                                                                        const std::string& vmm_binary,
                                                                        const std::string& fake_hypervisor);
  ~VmmProcess();
  VmmProcess(const VmmProcess&) = delete;
  VmmProcess& operator=(const VmmProcess&) = delete;

  std::string address() const { return address_; }  // "127.0.0.1:<port>"
  std::string url() const { return "http://" + address_; }
  kovra::VmService::Stub& vms() { return *vms_; }

  // Creates a VM with one disk, starts it and waits (30 s at most) until the VM manager records
  // its serial console; fails with the VM manager's answer.
  std::expected<void, std::string> run_vm(const std::string& id);
  // Creates a VM without starting it.
  std::expected<void, std::string> create_vm(const std::string& id);
  // Kills a running VM and waits until the VM manager reports it stopped.
  std::expected<void, std::string> kill_vm(const std::string& id);

  // What the daemon wrote on its standard error.
  std::string stderr_text() const;

 private:
  VmmProcess() = default;

  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string address_;
  std::unique_ptr<kovra::VmService::Stub> vms_;
  std::vector<std::string> running_;
};

}  // namespace kovra::node_agent::testing
