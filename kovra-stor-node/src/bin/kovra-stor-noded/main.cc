// kovra-stor-noded: the storage node daemon.
//
//   kovra-stor-noded <store-dir> [listen-addr] [repair-addr] [control-addr] [blob-addr]
//
// Serves chunk replicas (replica protocol), repairs to peers (repair side channel), the local
// control service (kovra.storage.StorNodeService) and blobs (blob object protocol). The replica
// transport owns the main thread; the blob and control services run on threads of their own and
// may fail alone, in which case the daemon goes on without them.
//
// No options: --help (or -h) prints the usage and the defaults; any other argument that begins
// with '-' is refused (exit 2), and so is a malformed address (exit 2: a missing port or one
// outside 0-65535, a host that looks like an IPv4 address but is not one), before anything is made
// or served. The listen and blob addresses are then resolved, also before anything is made: one
// that resolves to nothing ends the start (exit 1). An address that resolves but cannot be bound
// fails its service when it starts.
//
// Every thread is a task of one group that the transport stops and joins before it releases the
// store lock. SIGTERM and SIGINT stop the group: the daemon stops accepting, ends its
// connections after the request each is handling, shuts its control and blob services down,
// waits for all of them and exits 0. Flushed data is already durable; writes not yet flushed
// may be lost, as after a kill.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <fmt/ranges.h>

#include "kovra/base/sync/stop_event.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor_node/blobstore/blob_service.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/registry/deleted_takes.h"
#include "kovra/stor_node/registry/store_history.h"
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
constexpr int kControlThreads = 16;
constexpr int kControlHandshakeMs = 10000;
constexpr int kControlIdleMs = 300000;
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

// An address argument split into its host (without brackets) and port.
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[IPv6]:port"; `numeric` refuses host names. The port must be a decimal
// number up to 65535 (the resolver would take 99999 and wrap it). The error names the argument
// and its value.
std::expected<HostPort, std::string> split_address(std::string_view name, const std::string& text, bool numeric) {
  auto malformed = [&](std::string_view why) { return std::unexpected(fmt::format("{} {}: {}", name, text, why)); };
  HostPort out;
  size_t colon = std::string::npos;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
      colon = close + 1;
      out.host = text.substr(1, close - 1);
    }
  } else {
    colon = text.rfind(':');
    if (colon != std::string::npos) out.host = text.substr(0, colon);
  }
  if (colon == std::string::npos || out.host.empty()) return malformed("want host:port or [IPv6]:port");
  out.port = text.substr(colon + 1);
  if (out.port.empty()) return malformed("the port is missing; it must be a number from 0 to 65535");
  unsigned port_number = 0;
  auto [end, ec] = std::from_chars(out.port.data(), out.port.data() + out.port.size(), port_number);
  if (out.port.empty() || out.port.size() > 5 || ec != std::errc() || end != out.port.data() + out.port.size() ||
      port_number > 65535)
    return malformed("the port must be a number from 0 to 65535");
  const bool literal = kovra::stor_wire::SocketAddr::parse(text).has_value();
  // Digits and dots are an IPv4 address to anyone who writes them; the resolver would take one
  // that is none (256.0.0.1, 127.1) for a host name or read it its own way.
  if (!literal && out.host.find_first_not_of("0123456789.") == std::string::npos)
    return malformed(fmt::format("{} is not an IPv4 address (four numbers from 0 to 255)", out.host));
  if (numeric && !literal) return malformed("want a numeric address, IPv4:port or [IPv6]:port (no host name)");
  if (!literal && (text.starts_with('[') || out.host.contains(':'))) return malformed("want host:port or [IPv6]:port");
  return out;
}

// Resolves a well-formed address; numeric addresses resolve to themselves.
std::expected<std::vector<kovra::stor_wire::SocketAddr>, std::string> resolve(std::string_view name,
                                                                               const std::string& text) {
  if (auto numeric = kovra::stor_wire::SocketAddr::parse(text)) return std::vector{*numeric};
  auto split = split_address(name, text, false);
  if (!split) return std::unexpected(split.error());
  const std::string& host = split->host;
  const std::string& port = split->port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(fmt::format("{} {}: {}", name, text, ::gai_strerror(rc)));
  }
  std::vector<kovra::stor_wire::SocketAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (auto a = kovra::stor_wire::SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
  }
  ::freeaddrinfo(res);
  return out;
}

// Blocks until `stop` is raised.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

void control_task(std::stop_token stop, const Args& args, std::shared_ptr<kovra::stor_node::StorNodeControl> control) {
  auto control_addr = kovra::stor_wire::SocketAddr::parse(args.control);
  if (!control_addr) {
    kovra::tracing::error(kTarget, "bad control-addr",
                         {{"error", "invalid socket address syntax"}, {"control", args.control}});
    return;
  }
  kovra::tracing::info(kTarget,
                      "kovra-stor-noded: StorNodeService control gRPC (chunk reclaim on keep-set push, in-use-guarded)",
                      {{"control", args.control}});
  kovra::storage::stor_node_service_server::StorNodeServiceServer router(control);
  grpc::ServerBuilder builder;
  kovra::rpc::configure_server(builder);
  // Connections cost no thread of their own here; what bounds the service is its threads and
  // how long a connection may stay silent before it is ever used.
  grpc::ResourceQuota quota("kovra-stor-noded-control");
  quota.SetMaxThreads(kControlThreads);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kControlHandshakeMs);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kControlIdleMs);
  int port = 0;
  builder.AddListeningPort(control_addr->to_string(), grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&router);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    kovra::tracing::error(kTarget, "control gRPC server exited",
                         {{"error", fmt::format("failed to bind {}", control_addr->to_string())}});
    return;
  }
  wait_for_stop(stop);
  // Calls in flight are cancelled; their handlers run to the end before Shutdown returns.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  control->stop_restores();
}

// Waits for SIGTERM or SIGINT (blocked in every thread, read from `signals`) and then stops
// the daemon's tasks; ends without doing so when they are stopped for another reason.
void signal_task(std::stop_token stop, const kovra::UniqueFd& signals, kovra::sync::TaskGroup& tasks) {
  auto woken = kovra::sync::StopEvent::create(stop);
  if (!woken) {
    kovra::tracing::error(kTarget, "cannot watch SIGTERM and SIGINT", {{"error", woken.error().message()}});
    return;
  }
  pollfd fds[2] = {{signals.get(), POLLIN, 0}, {woken->fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kovra::tracing::error(kTarget, "cannot watch SIGTERM and SIGINT", {{"error", kovra::errno_text(errno)}});
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) break;
  }
  signalfd_siginfo info{};
  std::string name = "a stop signal";
  if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    name = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
  kovra::tracing::info(kTarget, "kovra-stor-noded: shutting down", {{"signal", name}});
  tasks.request_stop();
}

// kovra-stor-noded --accept-restore <chunk> <peer> [control-addr]: asks the running node to
// complete its waiting cold restore of the chunk from the peers it heard, when it heard `peer`
// whole (AcceptRestore). Exit 0 when done, 1 when refused or unreachable, 2 on a usage error.
int accept_restore(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fmt::print(stderr, "usage: kovra-stor-noded --accept-restore <chunk-id> <peer-repair-addr> [control-addr]\n");
    return 2;
  }
  const std::string control = argc == 5 ? argv[4] : Args{}.control;
  if (auto split = split_address("control-addr", control, true); !split) {
    fmt::print(stderr, "Error: {}\n", split.error());
    return 2;
  }
  kovra::storage::StorNodeServiceClient client(grpc::CreateChannel(control, grpc::InsecureChannelCredentials()));
  kovra::storage::AcceptRestoreRequest req;
  req.set_chunk_id(argv[2]);
  req.set_peer(argv[3]);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  auto done = client.accept_restore(req, &ctx);
  if (!done) {
    fmt::print(stderr, "Error: {}\n", done.error().error_message());
    return 1;
  }
  std::vector<std::string> heard(done->heard().begin(), done->heard().end());
  std::vector<std::string> not_heard(done->not_heard().begin(), done->not_heard().end());
  if (heard.empty()) {
    fmt::print("chunk {} taken as never written: no peer heard holds a copy, and {} showed it never held one\n",
               argv[2], argv[3]);
  } else {
    fmt::print("restored chunk {} from {}\n", argv[2], fmt::join(heard, ", "));
  }
  fmt::print("accepted losing: any write of the chunk flushed only on this node's lost copy{}{}\n",
             not_heard.empty() ? "" : " and on replicas not heard: ", fmt::join(not_heard, ", "));
  return 0;
}

int run(int argc, char** argv) {
  auto registry = std::make_shared<kovra::stor_node::ChunkRegistry>();
  if (argc > 1 && std::string_view(argv[1]) == "--accept-restore") return accept_restore(argc, argv);

  // The daemon takes no options: an argument that begins with '-' is never a directory or an
  // address someone meant.
  std::optional<std::string_view> option;
  for (int i = 1; i < argc && !option; ++i) {
    if (argv[i][0] == '-') option = argv[i];
  }
  if (option == "--help" || option == "-h") {
    const Args defaults;
    fmt::print(
        "{} [blob-addr]\n"
        "\n"
        "Keeps chunk replicas in <store-dir> (created if missing) and serves them.\n"
        "\n"
        "  listen-addr   replica protocol, for the storage agents     (default {}; a host name is resolved)\n"
        "  repair-addr   repair side channel, for the other nodes     (default {}; numeric)\n"
        "  control-addr  StorNodeService gRPC, for the node agent     (default {}; numeric)\n"
        "  blob-addr     blob object protocol                         (default {}; a host name is resolved)\n"
        "\n"
        "The replica and repair ports serve any peer that reaches them: keep them on a private storage\n"
        "network. They hold 256 and 128 connections; a full one makes room for a newcomer by ending one\n"
        "connection, the oldest that has not sent a whole request once silent for a second, else (replica\n"
        "only) the one with no open chunk idle longest once idle for a second; with none, it is refused.\n"
        "The repair port copies committed extents to any peer, and drops a copy of a checkpoint only for\n"
        "a host that the node agent's keep-set names as a repair peer of its chunk (the last keep-set is\n"
        "kept in <store-dir>). A node's own drops leave from its repair address and are asked again\n"
        "until every peer has dropped its copy, or until the node takes that checkpoint again.\n"
        "Log filter: SPDLOG_LEVEL (default: errors only).\n"
        "\n"
        "kovra-stor-noded --accept-restore <chunk-id> <peer-repair-addr> [control-addr]\n"
        "  asks the node at control-addr to complete its waiting cold restore of the chunk from the peers\n"
        "  it has heard, provided it heard the named peer for every extent: for a chunk two replicas lost,\n"
        "  which would wait for each other for ever. A write flushed only on the lost copies is gone; the\n"
        "  node logs what it did not hear.\n",
        kUsage, defaults.listen, defaults.repair, defaults.control, defaults.blob);
    return 0;
  }
  if (option) {
    fmt::print(stderr,
               "Error: unknown option {} (a store directory whose name begins with '-' is given as ./{})\n"
               "{} [blob-addr]\n",
               *option, *option, kUsage);
    return 2;
  }
  if (argc < 2) return fail({std::string(kUsage), std::nullopt});
  Args args;
  args.store_dir = argv[1];
  if (argc > 2) args.listen = argv[2];
  if (argc > 3) args.repair = argv[3];
  if (argc > 4) args.control = argv[4];
  if (argc > 5) args.blob = argv[5];
  // A malformed address is a usage error: refused, naming the argument and its value, before
  // anything is made or served.
  for (const auto& [name, text, numeric] : {std::tuple{"listen-addr", &args.listen, false},
                                            std::tuple{"repair-addr", &args.repair, true},
                                            std::tuple{"control-addr", &args.control, true},
                                            std::tuple{"blob-addr", &args.blob, false}}) {
    if (auto split = split_address(name, *text, numeric); !split) {
      fmt::print(stderr, "Error: {}\n{} [blob-addr]\n", split.error(), kUsage);
      return 2;
    }
  }
  // The addresses that may be host names are resolved before anything is made, so that one that
  // names nothing leaves nothing behind; one that cannot be bound is met when its service starts.
  auto candidates = resolve("listen-addr", args.listen);
  if (!candidates || candidates->empty())
    return fail({fmt::format("binding {}", args.listen),
                 candidates ? std::string("could not resolve to any addresses") : candidates.error()});
  if (auto blob = resolve("blob-addr", args.blob); !blob || blob->empty())
    return fail({fmt::format("binding blob-addr {}", args.blob),
                 blob ? std::string("could not resolve to any addresses") : blob.error()});

  // The stop signals are blocked here, before any thread starts, so that every thread inherits
  // the mask and the signal task alone takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  kovra::UniqueFd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (!signals) return fail({"watching SIGTERM and SIGINT", kovra::errno_text(errno)});

  // The store directory exists before the services that keep files in it start, so that an
  // unusable one is this error alone.
  if (auto made = kovra::stor_node::create_store_dir(args.store_dir); !made)
    return fail({made.error().message(), std::nullopt});

  // The control service, with the keep-set and the checkpoint drops this store kept from its last
  // run: the repair port knows the chunks' repair peers from its first connection on.
  auto control = kovra::stor_node::StorNodeControl::with_registry(args.store_dir, args.listen, args.repair, registry);
  if (auto loaded = control->load_saved_state(); !loaded) return fail({loaded.error(), std::nullopt});
  // The flushes' takes whose checkpoints peers deleted: a late flush of one keeps no copy.
  auto deleted_takes = std::make_shared<kovra::stor_node::DeletedFlushTakes>(args.store_dir);
  if (auto loaded = deleted_takes->load(); !loaded) return fail({loaded.error(), std::nullopt});

  // Destroyed before the registry and the arguments its tasks were given copies of; every
  // path out of run() stops and joins it.
  kovra::sync::TaskGroup tasks;
  auto started = tasks.spawn("kovra-stor-noded-signals", [&signals, &tasks](std::stop_token stop) {
    signal_task(std::move(stop), signals, tasks);
  });
  if (!started) return fail({started.error().message(), std::nullopt});
  if (auto blob = kovra::stor_node::blobstore::start_blob_service(tasks, args.store_dir, args.blob); !blob)
    return fail({blob.error().message(), std::nullopt});
  started = tasks.spawn("kovra-stor-noded-control", [args, control](std::stop_token stop) {
    control_task(std::move(stop), args, control);
  });
  if (!started) return fail({started.error().message(), std::nullopt});

  kovra::UniqueFd listener;
  std::string last_error = "could not resolve to any addresses";
  for (const auto& addr : *candidates) {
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
  kovra::stor_node::TransportOptions options;
  // The checkpoint drops that peers have not done yet are asked again once this daemon holds the
  // store (a second daemon on the same store must not touch its list), until the daemon stops.
  std::optional<std::string> unusable;  // why the store cannot be served
  options.on_serving = [&tasks, &unusable, control, registry, deleted_takes, store_dir = args.store_dir,
                        owner = kovra::stor_node::store_owner(args.listen)] {
    // What the store can show of the chunks it lacks (registry/store_history.h), before any
    // session or keep-set asks it; a history another node wrote shows nothing here.
    auto history = kovra::stor_node::StoreHistory::open(store_dir, owner);
    if (!history) {
      unusable = history.error();
      tasks.request_stop();
      return;
    }
    registry->set_history(std::move(*history));
    deleted_takes->remove_stale_saves();
    registry->set_deleted_takes(deleted_takes);
    // The record of boots that earlier versions kept is left as it is (registry/checkpoint.h).
    kovra::stor_node::remove_store_boot_leftovers(store_dir);
    control->remove_stale_saves();
    control->resume_restores();
    auto retries = tasks.spawn("kovra-stor-drops",
                               [control](std::stop_token stop) { control->run_drop_retries(std::move(stop)); });
    if (!retries && retries.error().kind() != kovra::sync::TaskError::Stopping) {
      kovra::tracing::error(kTarget, "cannot start the thread that asks peers again for checkpoint drops",
                            {{"error", retries.error().message()}});
    }
  };
  auto served =
      kovra::stor_node::serve_with_registry(std::move(listener), args.store_dir, *repair, registry, tasks, options);
  if (!served) return fail({served.error().message(), std::nullopt});
  if (unusable) return fail({*unusable, std::nullopt});
  if (auto failure = tasks.failure()) return fail({fmt::format("thread {} failed", failure->task), failure->message});
  kovra::tracing::info(kTarget, "kovra-stor-noded stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    kovra::tracing::init_stor_node();
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 101;
  }
  return run(argc, argv);
}
