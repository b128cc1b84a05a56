/*
 * Runs the VM manager as a child process and drives it over gRPC. Starting spawns the daemon with
 * its own environment and output files, waits for its port to accept a connection, and only then
 * creates the stub the other calls use. The VM calls send one bounded request each and, where the
 * effect comes later than the answer, poll for it. The list of running VMs ties them together: a
 * started VM enters it, a kill removes it, and the destructor kills what remains while the daemon
 * can still answer.
 */
#include "kovra/node_agent/testing/vmm_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel.h>

#include "kovra/testing/ports.h"

extern char** environ;

namespace kovra::node_agent::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A successful connect is the sign that the daemon listens; the connection is closed at once and
// no data is sent.
bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// WNOHANG makes waitpid return 0 while the child still runs, so this never blocks. When it returns
// true the child has been reaped, and its pid must not be signalled or waited for again.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// A ClientContext serves one call only, so each call asks for a new one. The 10 s deadline turns a
// daemon that hangs into a failed call. Callers pass `bounded().get()`, and the temporary lives
// until the end of that call's full expression.
std::unique_ptr<grpc::ClientContext> bounded() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ctx;
}

}  // namespace

std::expected<std::unique_ptr<VmmProcess>, std::string> VmmProcess::start(const std::filesystem::path& dir,
                                                                         const std::string& vmm_binary,
                                                                         const std::string& fake_hypervisor) {
  // Held by the handle from here on, so a later error return runs the destructor, which kills a
  // daemon that was already spawned.
  std::unique_ptr<VmmProcess> p(new VmmProcess());
  p->dir_ = dir;
  std::filesystem::create_directories(dir);
  const uint16_t port = kovra::testing::free_port();
  p->address_ = "127.0.0.1:" + std::to_string(port);

  // The test's environment, with these replacing any of the same name.
  const std::vector<std::string> own = {
      "DATA_DIR=" + (dir / "data").string(),
      "LISTEN=" + p->address_,
      "KOVRA_VMM_CLOUD_HYPERVISOR=" + fake_hypervisor,
      "KOVRA_VMM_POD_SCRATCH_ROOT=" + (dir / "scratch").string(),
      "KOVRA_VMM_FREE_HUGEPAGES_FILE=" + (dir / "no-hugepages").string(),
      "KOVRA_VMM_SMARTCTL=/nonexistent/smartctl",
      "FAKE_CH_MAX_LIFETIME_S=120",  // a hypervisor left behind ends by itself
  };
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // The name keeps its '=', so "LISTEN=" matches only LISTEN and not a longer name such as
    // LISTEN_FDS. An entry without '=' gives npos + 1 = 0, an empty name that every string starts
    // with, so it is dropped.
    auto name = kv.substr(0, kv.find('=') + 1);
    if (std::none_of(own.begin(), own.end(), [&](const std::string& o) { return o.starts_with(name); })) {
      vars.emplace_back(kv);
    }
  }
  vars.insert(vars.end(), own.begin(), own.end());
  std::vector<char*> envp, argv;
  // These pointers lead into the strings of `vars`, which must not change between here and the
  // spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = vmm_binary;
  argv = {bin.data(), nullptr};
  const std::string out = (dir / "vmm.out").string(), err = (dir / "vmm.err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = ::posix_spawn(&p->pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected("cannot start " + vmm_binary);

  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!port_open(port)) {
    if (exited(p->pid_)) {
      // The pid was reaped by the check above; -1 keeps the destructor from signalling a pid the
      // system may have given to another process.
      p->pid_ = -1;
      return std::unexpected("kovra-vmm exited: " + p->stderr_text());
    }
    if (Clock::now() > deadline) return std::unexpected("kovra-vmm did not listen: " + p->stderr_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  p->vms_ = kovra::VmService::NewStub(grpc::CreateChannel(p->address_, grpc::InsecureChannelCredentials()));
  return p;
}

VmmProcess::~VmmProcess() {
  // Iterates over a copy because kill_vm erases from `running_`. Failures are ignored so that the
  // daemon is killed in any case.
  for (const auto& id : std::vector(running_)) (void)kill_vm(id);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::expected<void, std::string> VmmProcess::create_vm(const std::string& id) {
  kovra::CreateVmRequest req;
  req.set_id(id);
  auto* config = req.mutable_config();
  config->set_vcpus(1);
  config->set_memory_mb(128);
  config->set_boot_mode(kovra::BOOT_MODE_DISK);
  config->add_disks()->set_path("/img/root.raw");
  kovra::Vm vm;
  grpc::Status st = vms_->CreateVm(bounded().get(), req, &vm);
  if (!st.ok()) return std::unexpected("CreateVm: " + st.error_message());
  return {};
}

std::expected<void, std::string> VmmProcess::run_vm(const std::string& id) {
  if (auto created = create_vm(id); !created) return created;
  kovra::StartVmRequest req;
  req.set_id(id);
  kovra::Vm vm;
  grpc::Status st = vms_->StartVm(bounded().get(), req, &vm);
  if (!st.ok()) return std::unexpected("StartVm: " + st.error_message());
  // Listed as soon as it has started, before the wait for its console, so a VM whose console never
  // appears is still killed by the destructor.
  running_.push_back(id);
  // A console is served from the log the VM manager's recorder keeps; the recorder creates it
  // once it has reached the hypervisor's serial socket, which may be well after StartVm answered.
  const auto log = dir_ / "data" / "vm" / id / "console.log";
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(log)) {
    if (Clock::now() > deadline) return std::unexpected("VM " + id + ": the VM manager never recorded its console");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::expected<void, std::string> VmmProcess::kill_vm(const std::string& id) {
  // Removed before the request, so a VM whose kill fails is not tried again by the destructor.
  std::erase(running_, id);
  kovra::KillVmRequest req;
  req.set_id(id);
  kovra::Vm vm;
  grpc::Status st = vms_->KillVm(bounded().get(), req, &vm);
  if (!st.ok()) return std::unexpected("KillVm: " + st.error_message());
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    kovra::GetVmRequest get;
    get.set_id(id);
    // A failed GetVm counts as not stopped yet, and the loop asks again until the deadline.
    if (vms_->GetVm(bounded().get(), get, &vm).ok() && vm.state() == kovra::VM_STATE_STOPPED) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected("VM " + id + " did not stop");
}

std::string VmmProcess::stderr_text() const {
  std::ifstream in(dir_ / "vmm.err");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kovra::node_agent::testing
