/*
 * Runs the daemon from start-up to exit and answers with an error text, or with nothing after a
 * clean stop. It locks the data directory, opens the store, recovers the VMs, starts the watcher
 * and only then serves gRPC. The main thread next sleeps until a signal arrives or a task group
 * stops by itself. Shutdown goes from the outside in: pod service, server, core, then hypervisor.
 * SIGTERM and SIGINT must be blocked in every thread before this code runs, which main sees to.
 */
#include "kovra/vmm/main/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "kovra/base/error.h"
#include "kovra/base/sync/stop_event.h"
#include "kovra/base/unique_fd.h"
#include "kovra/tracing/tracing.h"
#include "kovra/vmm/grpc/vm_service.h"
#include "kovra/vmm/pod_service/pod_service.h"
#include "kovra/vmm/vm/lifecycle.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm";
// How long open calls may run on after SIGTERM before the server cancels them.
constexpr auto kDrainTime = std::chrono::seconds(1);

void from_env(const char* name, std::string& out) {
  // An empty variable counts as unset and leaves the default in place.
  if (const char* v = std::getenv(name); v && *v) out = v;
}
void from_env(const char* name, std::filesystem::path& out) {
  if (const char* v = std::getenv(name); v && *v) out = v;
}
// A duration in milliseconds; 0 or a value that does not parse keeps the default.
void from_env(const char* name, std::chrono::milliseconds& out) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // The number must reach the end of the text, so "1500" gives 1.5 seconds and "500ms" is ignored,
  // as is a value above 86400000, which is 24 hours.
  if (ec == std::errc() && *end == '\0' && n > 0 && n <= 86400000) out = std::chrono::milliseconds(n);
}

// Why the address cannot be bound, in the system's words (the gRPC library does not say).
std::string bind_error(const ListenAddress& addr) {
  // Repeats the bind on a fresh socket just to obtain an errno. If this attempt succeeds, for
  // instance because the port has been freed meanwhile, the general text at the end is used.
  UniqueFd fd(::socket(addr.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_text(errno);
  if (addr.addr.ss_family == AF_INET6) {
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) return errno_text(errno);
  return "the gRPC server could not listen on it";
}

// The exclusive lock on the data directory, held while the returned descriptor is open.
std::expected<UniqueFd, std::string> lock_data_dir(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kDataDirLock;
  // The lock belongs to the open file description, so a descriptor inherited by a child process
  // would keep the directory locked after the daemon has gone; O_CLOEXEC prevents that. O_NOFOLLOW
  // refuses a symbolic link in place of the lock file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fmt::format("cannot open the lock file {}: {}", path.string(), errno_text(errno)));
  // LOCK_NB makes a second daemon fail at once instead of waiting for the first to end.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(fmt::format(
          "another kovra-vmm already holds the data directory lock at {}; stop it or choose another --data-dir",
          path.string()));
    }
    return std::unexpected(fmt::format("cannot lock {}: {}", path.string(), errno_text(errno)));
  }
  return fd;
}

// Waits for SIGTERM or SIGINT (answers its name) or for one of the task groups to stop on its
// own (answers nothing).
std::expected<std::optional<std::string>, std::string> wait_for_end(std::stop_token core, std::stop_token hypervisor) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A signalfd only receives signals that are blocked; otherwise their default action would end
  // the process before anything is shut down.
  UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sfd) return std::unexpected(fmt::format("cannot wait for signals: {}", errno_text(errno)));
  // These turn the stop tokens into descriptors, so one poll call can wait for the signals and
  // both task groups together.
  auto core_stopped = sync::StopEvent::create(core);
  auto hv_stopped = sync::StopEvent::create(hypervisor);
  if (!core_stopped || !hv_stopped) return std::unexpected("cannot wait for the VM manager's tasks");
  pollfd fds[3] = {{sfd.get(), POLLIN, 0}, {core_stopped->fd(), POLLIN, 0}, {hv_stopped->fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot wait for signals: {}", errno_text(errno)));
    }
    // Looked at before the task groups, so when both are ready in the same wake-up the end is
    // reported as a requested stop.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // The set holds just two signals, so anything but SIGINT is SIGTERM.
        return std::optional<std::string>(info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
      }
    }
    // The empty inner value tells the caller that a task group ended without being asked to.
    if ((fds[1].revents | fds[2].revents) & POLLIN) return std::optional<std::string>();
  }
}

}  // namespace

DaemonSettings settings_from_env() {
  DaemonSettings s;
  from_env("KOVRA_VMM_CLOUD_HYPERVISOR", s.hypervisor.program);
  from_env("KOVRA_VMM_GENISOIMAGE", s.hypervisor.genisoimage);
  from_env("KOVRA_VMM_FREE_HUGEPAGES_FILE", s.hypervisor.free_hugepages_file);
  from_env("KOVRA_VMM_SMARTCTL", s.tools.smartctl);
  from_env("KOVRA_VMM_IP", s.tools.ip);
  from_env("KOVRA_VMM_SYS_ROOT", s.host.sys);
  from_env("KOVRA_VMM_POD_SCRATCH_ROOT", s.pods.scratch_root);
  from_env("KOVRA_VMM_POD_IMAGE_DIR", s.pods.image_dir);
  from_env("KOVRA_VMM_POD_READY_TIMEOUT_MS", s.pods.ready_timeout);
  return s;
}

std::optional<std::string> run_daemon(const Args& args, const DaemonSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(args.data_dir, ec);
  if (ec) return fmt::format("cannot create the data directory ({}): {}", args.data_dir_from, ec.message());
  // Taken before the store is opened, so two daemons do not work on one database. Being declared
  // before the store and the core, it is also released after them on every return.
  auto lock = lock_data_dir(args.data_dir);
  if (!lock) return lock.error();
  kovra::tracing::info(kTarget, "Initializing kovra-vmm", {{"data_dir", args.data_dir.string()}});

  auto store = VmStore::open(args.data_dir);
  if (!store) return store.error().message();
  auto hypervisor = std::make_shared<Hypervisor>(args.data_dir, settings.hypervisor);
  auto core = std::make_shared<VmLifecycle>(*store, hypervisor, make_event_channel());
  // From here on every return stops and joins the core's tasks, then the recorders (destructors).

  if (auto r = core->recover(); !r) return r.error().message();
  if (auto r = core->start_watcher(); !r) return r.error().message();

  VmServiceSettings vm_settings;
  vm_settings.tools = settings.tools;
  vm_settings.host = settings.host;
  auto vm_service = std::make_shared<VmServiceImpl>(core, vm_settings);
  auto pod_service = std::make_shared<PodServiceImpl>(core, settings.pods);
  // Runs before the server is built, so no gRPC call can be setting up a pod at the same time.
  pod_service->reclaim_orphan_scratch();

  // parse_args has already checked this text, but Args can also be filled in by another caller.
  auto addr = parse_listen_address(args.listen);
  if (!addr) {
    return fmt::format(
        "listen address {}: {}; give an IPv4 address or a bracketed IPv6 address, a colon and a port from 0 to "
        "65535, such as [::1]:50051",
        args.listen_from, addr.error());
  }
  kovra::tracing::info(kTarget, "Starting gRPC server", {{"addr", addr->display}});
  if (!addr->loopback) {
    kovra::tracing::warn(kTarget, "listening on a non-loopback address: the gRPC API has no authentication",
                         {{"addr", addr->display}});
  }

  // The routers are declared before the server, so they are destroyed after it and outlive the
  // calls that it dispatches to them.
  kovra::vm_service_server::VmServiceServer vm_router(vm_service);
  kovra::pod_service_server::PodServiceServer pod_router(pod_service);
  grpc::ServerBuilder builder;
  kovra::rpc::configure_server(builder);
  int bound_port = 0;
  builder.AddListeningPort(addr->grpc_uri, grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(&vm_router);
  builder.RegisterService(&pod_router);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // gRPC leaves the port at 0 when the bind fails, and can still hand back a server object, so
  // both are tested.
  if (!server || bound_port == 0) {
    if (server) server->Shutdown();
    return fmt::format("cannot listen on {}: {}", addr->display, bind_error(*addr));
  }

  auto ended = wait_for_end(core->stop_token(), hypervisor->stop_token());
  if (ended && *ended) kovra::tracing::info(kTarget, "Stopping kovra-vmm", {{"signal", **ended}});
  // Pod stops under way stop waiting for their guests; no new calls; open ones get a moment to
  // finish, then are cancelled; handlers return.
  pod_service->shutdown();
  server->Shutdown(std::chrono::system_clock::now() + kDrainTime);
  // Returns once the server is down, so no handler is still using the core when it is stopped
  // next.
  server->Wait();
  core->shutdown();
  hypervisor->shutdown();
  // Even a failed wait goes through the full shutdown above before its error is returned.
  if (!ended) return ended.error();
  if (!*ended) {
    // The core's failure is reported ahead of the hypervisor's; when neither recorded one, the
    // general text is returned.
    auto failure = core->failure();
    if (!failure) failure = hypervisor->failure();
    return failure ? fmt::format("task {} failed: {}", failure->task, failure->message)
                   : std::string("a VM manager task failed");
  }
  kovra::tracing::info(kTarget, "kovra-vmm stopped");
  return std::nullopt;
}

}  // namespace kovra::vmm
