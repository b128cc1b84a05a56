// kovra-stor-noded: the storage node daemon.
//
//   kovra-stor-noded <store-dir> [listen-addr] [repair-addr] [control-addr] [blob-addr]
//
// Serves chunk replicas (replica protocol), repairs to peers (repair side channel), the local
// control service (kovra.storage.StorNodeService) and blobs (blob object protocol). The replica
// transport owns the main thread; the blob and control services run on threads of their own and
// may fail alone, in which case the daemon goes on without them.
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "kovra/base/sync/task_group.h"
#include "kovra/stor_node/blobstore/blob_service.h"
#include "kovra/rpc/server.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/stor_node/registry/chunk_registry.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor_node/transport/transport.h"
#include "kovra/stor_wire/socket_addr.h"
#include "kovra/tracing/tracing.h"

namespace {

constexpr std::string_view kTarget = "kovra_stor_noded";
constexpr std::string_view kUsage = "usage: kovra-stor-noded <store-dir> [listen-addr] [repair-addr] [control-addr]";

// Replica and repair listeners face other hosts; control and blob carry destructive operations
// and credentials for local callers only, so they default to loopback.
struct Args {
  std::string store_dir;
  std::string listen = "0.0.0.0:50056";
  std::string repair = "0.0.0.0:50057";
  std::string control = "[::1]:50058";
  std::string blob = "[::1]:50059";
};

// An error for standard error: the text and, when there is one, its cause.
struct MainError {
  std::string text;
  std::optional<std::string> cause;
};

int fail(const MainError& e) {
  fmt::print(stderr, "Error: {}\n", e.text);
  if (e.cause) fmt::print(stderr, "\nCaused by:\n    {}\n", *e.cause);
  return 1;
}

// Splits "host:port" or "[v6]:port" and resolves the host; numeric addresses resolve to themselves.
std::expected<std::vector<kovra::stor_wire::SocketAddr>, std::string> resolve(const std::string& text) {
  if (auto numeric = kovra::stor_wire::SocketAddr::parse(text)) return std::vector{*numeric};
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected("invalid socket address");
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<kovra::stor_wire::SocketAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (auto a = kovra::stor_wire::SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
  }
  ::freeaddrinfo(res);
  return out;
}

// The blob service logs its own start and failures (target kovra_stor_noded).
void start_blob_thread(const Args& args) {
  // The daemon never stops the service; its task lives as long as the process.
  static kovra::sync::TaskGroup tasks;
  auto started = kovra::stor_node::blobstore::start_blob_service(tasks, args.store_dir, args.blob);
  if (!started) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        started.error().message());
}

void control_thread(Args args, std::shared_ptr<kovra::stor_node::ChunkRegistry> registry) {
  auto control_addr = kovra::stor_wire::SocketAddr::parse(args.control);
  if (!control_addr) {
    kovra::tracing::error(kTarget, "bad control-addr",
                         {{"error", "invalid socket address syntax"}, {"control", args.control}});
    return;
  }
  auto control = kovra::stor_node::StorNodeControl::with_registry(args.store_dir, args.listen, args.repair, registry);
  kovra::tracing::info(kTarget,
                      "kovra-stor-noded: StorNodeService control gRPC (chunk reclaim on keep-set push, in-use-guarded)",
                      {{"control", args.control}});
  kovra::storage::stor_node_service_server::StorNodeServiceServer router(control);
  grpc::ServerBuilder builder;
  kovra::rpc::configure_server(builder);
  int port = 0;
  builder.AddListeningPort(control_addr->to_string(), grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&router);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    kovra::tracing::error(kTarget, "control gRPC server exited",
                         {{"error", fmt::format("failed to bind {}", control_addr->to_string())}});
    return;
  }
  server->Wait();
  kovra::tracing::error(kTarget, "control gRPC server exited", {{"error", "server stopped"}});
}

int run(int argc, char** argv) {
  auto registry = std::make_shared<kovra::stor_node::ChunkRegistry>();

  if (argc >= 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    fmt::print("{} [blob-addr]\n", kUsage);
    return 0;
  }
  if (argc < 2) return fail({std::string(kUsage), std::nullopt});
  Args args;
  args.store_dir = argv[1];
  if (argc > 2) args.listen = argv[2];
  if (argc > 3) args.repair = argv[3];
  if (argc > 4) args.control = argv[4];
  if (argc > 5) args.blob = argv[5];

  try {
    start_blob_thread(args);
    std::thread([args, registry] {
      pthread_setname_np(pthread_self(), "kovra-stor-noded-control");
      control_thread(args, registry);
    }).detach();
  } catch (const std::system_error& e) {
    return fail({e.what(), std::nullopt});
  }

  auto candidates = resolve(args.listen);
  kovra::UniqueFd listener;
  std::string last_error = "could not resolve to any addresses";
  if (!candidates) last_error = candidates.error();
  for (const auto& addr : candidates.value_or(std::vector<kovra::stor_wire::SocketAddr>{})) {
    auto bound = kovra::stor_node::bind_listener(addr);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    last_error = bound.error().message();
  }
  if (!listener) return fail({fmt::format("binding {}", args.listen), last_error});

  kovra::tracing::info(kTarget, "kovra-stor-noded serving",
                      {{"listen", args.listen}, {"repair", args.repair}, {"control", args.control},
                       {"store_dir", args.store_dir}});

  auto repair = kovra::stor_wire::SocketAddr::parse(args.repair);
  if (!repair) {
    listener.reset();
    return fail({"repair-addr", "invalid socket address syntax"});
  }
  auto err = kovra::stor_node::serve_with_registry(std::move(listener), args.store_dir, *repair, registry);
  return fail({err.message(), std::nullopt});
}

}  // namespace

int main(int argc, char** argv) {
  try {
    kovra::tracing::init_text();
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 101;
  }
  return run(argc, argv);
}
