#include "kovra/vmm/main/daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "kovra/vmm/grpc/vm_service.h"
#include "kovra/base/error.h"
#include "kovra/base/unique_fd.h"
#include "kovra/tracing/tracing.h"
#include "kovra/vmm/pod_service/pod_service.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm";

void from_env(const char* name, std::string& out) {
  if (const char* v = std::getenv(name); v && *v) out = v;
}
void from_env(const char* name, std::filesystem::path& out) {
  if (const char* v = std::getenv(name); v && *v) out = v;
}

// Why the address cannot be bound, in the system's words (the gRPC library does not say).
std::string bind_error(const ListenAddress& addr) {
  UniqueFd fd(::socket(addr.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno_text(errno);
  if (addr.addr.ss_family == AF_INET6) {
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) return errno_text(errno);
  return "the gRPC server could not listen on it";
}

}  // namespace

DaemonSettings settings_from_env() {
  DaemonSettings s;
  from_env("KOVRA_VMM_CLOUD_HYPERVISOR", s.hypervisor.program);
  from_env("KOVRA_VMM_GENISOIMAGE", s.hypervisor.genisoimage);
  from_env("KOVRA_VMM_FREE_HUGEPAGES_FILE", s.hypervisor.free_hugepages_file);
  from_env("KOVRA_VMM_SMARTCTL", s.tools.smartctl);
  from_env("KOVRA_VMM_IP", s.tools.ip);
  from_env("KOVRA_VMM_POD_SCRATCH_ROOT", s.pod_scratch_root);
  return s;
}

std::string run_daemon(const Args& args, const DaemonSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(args.data_dir, ec);
  if (ec) return fmt::format("cannot create data directory {}: {}", args.data_dir.string(), ec.message());
  kovra::tracing::info(kTarget, "Initializing kovra-vmm", {{"data_dir", args.data_dir.string()}});

  auto store = VmStore::open(args.data_dir);
  if (!store) return store.error().message();
  auto events = std::make_shared<EventBroadcast>();
  auto hypervisor = std::make_shared<Hypervisor>(args.data_dir, *store, settings.hypervisor, events);

  if (auto r = hypervisor->recover_vms(); !r) return r.error().message();
  WatcherShutdown watcher = Hypervisor::spawn_watcher(hypervisor);

  VmServiceSettings vm_settings;
  vm_settings.tools = settings.tools;
  auto vm_service = std::make_shared<VmServiceImpl>(*store, hypervisor, events, vm_settings);
  auto pod_service = std::make_shared<PodServiceImpl>(*store, hypervisor, settings.pod_scratch_root);
  pod_service->reclaim_orphan_scratch();

  auto addr = parse_listen_address(args.listen);
  if (!addr) return addr.error();
  kovra::tracing::info(kTarget, "Starting gRPC server", {{"addr", addr->display}});
  if (!addr->loopback) {
    kovra::tracing::warn(kTarget, "listening on a non-loopback address: the gRPC API has no authentication",
                        {{"addr", addr->display}});
  }

  kovra::vm_service_server::VmServiceServer vm_router(vm_service);
  kovra::pod_service_server::PodServiceServer pod_router(pod_service);
  grpc::ServerBuilder builder;
  kovra::rpc::configure_server(builder);
  int bound_port = 0;
  builder.AddListeningPort(addr->grpc_uri, grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(&vm_router);
  builder.RegisterService(&pod_router);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    if (server) server->Shutdown();
    return fmt::format("cannot listen on {}: {}", addr->display, bind_error(*addr));
  }
  server->Wait();
  return "the gRPC server stopped";
}

}  // namespace kovra::vmm
