// kovra-stor-agentd: the storage agent daemon. Serves replicated volumes to local guests as
// vhost-user block devices and answers the node agent's kovra.storage.StorAgentService.
//
//   kovra-stor-agentd <store-dir> [listen-addr] [runtime-dir]
//
// store-dir holds the volume registry ("agent-registry.json") and the volumes' flush-number
// reservations ("flush-numbers/"), and is created when missing;
// listen-addr is an IP socket address (default "[::1]:50053", no host names); runtime-dir is the
// directory of the per-volume sockets and their in-flight and cache records (default
// "<store-dir>/sockets"), created with mode 0700 and made absolute, since the socket paths travel
// to the VM manager.
//
// No options: --help (or -h) prints the usage and what each argument is; any other argument that
// begins with '-' is a usage error.
//
// Exit status: 2 after a usage error (nothing created; a listen-addr that is no IP socket address
// with a port from 0 to 65535 is one), 1 after a failed start-up or server (an
// "Error: " line on standard error), 0 after SIGINT: from the moment serving begins, SIGINT stops
// every served volume at once (its requests in flight finish, its guest's connection goes, its
// socket is removed) and flushes them while the calls in progress finish (calls that come are
// refused, UNAVAILABLE), so that the guests see nothing of a restart; the process exits as soon as
// that is done. Whatever still waits 5 s after the signal on storage nodes, a repository or a
// front end that does not answer is ended then (a guest request so cut short is left for the next
// agent; an EnsureVolume so ended is answered UNAVAILABLE, saying the agent is stopping; the guest
// of a volume whose storage nodes had no majority may lose the writes no flush covered yet, and
// learns it from failed flushes), and the process exits. Should
// the stop still not have ended 10 s after that, it is abandoned: an "Error: " line and status 1,
// as after a kill. SIGTERM keeps its default action and ends the process at once; SIGPIPE is
// ignored.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "kovra/base/error.h"
#include "kovra/base/host_port.h"
#include "kovra/base/text.h"
#include "kovra/base/unique_fd.h"
#include "kovra/rpc/server.h"
#include "kovra/stor_agent/control/manager.h"
#include "kovra/stor_agent/control/service.h"
#include "kovra/stor_wire/socket_addr.h"
#include "kovra/tracing/tracing.h"

namespace {

constexpr std::string_view kTarget = "kovra_stor_agentd";
constexpr const char* kDefaultListen = "[::1]:50053";
// How long a SIGINT stop lets what is under way finish before it ends what still waits (storage
// nodes, repositories, front ends); the process exits shortly after.
constexpr std::chrono::seconds kStopWait{5};
// How long the calls that the deadline ended, or that finished during the stop, have to send
// their answers before the server lets every connection go.
constexpr std::chrono::seconds kAnswerGrace{1};
// How long after the deadline the stop may still take before it is abandoned (no wait of the agent
// should outlast its deadline; this bounds one that would).
constexpr std::chrono::seconds kLastResort{10};

// Written by the SIGINT handler: the main thread waits on it. Never closed, so a late SIGINT
// cannot write into a descriptor number that names something else by then.
int g_shutdown_fd = -1;

void on_sigint(int) {
  int saved = errno;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(g_shutdown_fd, &one, sizeof one);
  errno = saved;
}

void raise_nofile() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
    kovra::tracing::info(kTarget, "raised RLIMIT_NOFILE soft limit", {{"soft", static_cast<uint64_t>(lim.rlim_cur)}});
  } else {
    kovra::tracing::warn(kTarget, "could not raise the RLIMIT_NOFILE soft limit (io_uring may EMFILE)");
  }
}

bool is_loopback(const kovra::stor_wire::SocketAddr& a) {
  if (a.family == kovra::stor_wire::SocketAddr::Family::V4) return a.octets[0] == 127;
  static const std::array<uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool v4_mapped = std::all_of(a.octets.begin(), a.octets.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                   a.octets[10] == 0xff && a.octets[11] == 0xff && a.octets[12] == 127;
  return a.octets == v6_loopback || v4_mapped;
}

// Why the address cannot be bound, in the system's words (the gRPC library does not say).
std::string bind_error(const kovra::stor_wire::SocketAddr& addr) {
  sockaddr_storage ss{};
  socklen_t len = addr.to_sockaddr(ss);
  kovra::UniqueFd fd(::socket(addr.domain(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kovra::errno_text(errno);
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (addr.domain() == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return kovra::errno_text(errno);
  return "the gRPC server could not listen on it";
}

int fail(std::string_view text) {
  fmt::print(stderr, "Error: {}\n", text);
  return 1;
}

int run(int argc, char** argv) {
  // Also routes the gRPC library's own diagnostics (accept and bind errors among them) into the
  // log at trace level, which the default filter hides; what matters reaches the "Error: " line.
  kovra::tracing::init("info");
  const std::string usage =
      fmt::format("usage: {} <store-dir> [listen-addr] [runtime-dir]\n", argc > 0 ? argv[0] : "kovra-stor-agentd");
  // The agent takes no options: an argument that begins with '-' is never a directory or an
  // address someone meant.
  std::optional<std::string_view> option;
  for (int i = 1; i < argc && !option; ++i) {
    if (argv[i][0] == '-') option = argv[i];
  }
  if (option == "--help" || option == "-h") {
    fmt::print(
        "{}\n"
        "Serves this host's replicated volumes to their VMs as vhost-user block devices and answers\n"
        "the node agent's kovra.storage.StorAgentService.\n"
        "\n"
        "  store-dir    the agent's state: its volume registry <store-dir>/agent-registry.json\n"
        "               and the flush numbers each volume has reserved, <store-dir>/flush-numbers/\n"
        "               (created if missing)\n"
        "  listen-addr  StorAgentService gRPC, for the node agent (default {}; IPv4:port or\n"
        "               [IPv6]:port, no host name). It has no authentication: keep it on loopback.\n"
        "  runtime-dir  the volumes' vhost-user sockets, each with a record of the requests its\n"
        "               guest has in flight (<volume>.inflight) and one of whether its guest's\n"
        "               write cache may have been lost (<volume>.cache), so that a guest goes on\n"
        "               exactly after the agent is stopped or killed and started again (default\n"
        "               <store-dir>/sockets; mode 0700)\n"
        "\n"
        "SIGINT stops it cleanly: every served volume at once lets its requests in flight finish, lets\n"
        "its guest's connection go, is flushed and its socket removed, while calls in progress finish\n"
        "(calls that come meanwhile are refused, UNAVAILABLE); it exits as soon as that is done.\n"
        "Started again on the same directories, the agent resumes the guests, who see nothing of a\n"
        "clean stop.\n"
        "The stop is bounded: what still waits 5 s after SIGINT on storage nodes, a repository or a\n"
        "front end that does not answer is ended, and the agent exits with status 0. A guest request\n"
        "so cut short is left for the next agent, which serves it; an EnsureVolume so ended is\n"
        "answered UNAVAILABLE. A volume whose storage nodes had no majority through the stop may lose\n"
        "the guest's writes that no flush covered yet; its guest learns it from failed flushes, until\n"
        "it has started over (power the VM off and on; a reboot does it only under a hypervisor that\n"
        "connects its devices anew).\n"
        "SIGTERM ends it at once, as a crash does: a guest that had writes completed but not yet\n"
        "flushed then has every flush fail until it has started over (as above); a suspend, a reset\n"
        "or a reboot on the same connection does not bring its flushes back.\n"
        "Log filter: SPDLOG_LEVEL (default: info).\n",
        usage, kDefaultListen);
    return 0;
  }
  if (option) {
    fmt::print(stderr,
               "Error: unknown option {} (a store directory whose name begins with '-' is given as ./{})\n{}",
               *option, *option, usage);
    return 2;
  }
  if (argc < 2 || argc > 4) {
    fmt::print(stderr, "{}", usage);
    return 2;
  }
  std::string store_dir = argv[1];
  std::string listen = argc > 2 ? argv[2] : kDefaultListen;
  // The address is a usage error, refused before anything is created: a typo such as port 99999
  // names the value and leaves the store directory as it was.
  auto addr = kovra::stor_wire::SocketAddr::parse(listen);
  if (!addr) {
    auto why = kovra::split_numeric_host_port(listen);
    fmt::print(stderr, "Error: listen-addr {}\n{}",
               why ? kovra::text::quoted(listen) + ": not an IP socket address" : why.error(), usage);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string runtime = argc > 3 ? std::string(argv[3]) : store_dir + "/sockets";
  std::string registry_path = store_dir + "/agent-registry.json";
  std::error_code ec;
  std::filesystem::path sock_dir = std::filesystem::absolute(runtime, ec);
  if (ec) return fail(fmt::format("socket directory {}: {}", runtime, ec.message()));

  raise_nofile();
  // The registry lives here: created now, as the socket directory is, rather than found missing
  // by the first EnsureVolume.
  std::filesystem::create_directories(store_dir, ec);
  if (ec) return fail(fmt::format("store directory {}: {}", store_dir, ec.message()));
  auto manager = kovra::stor_agent::VolumeManager::open(registry_path, sock_dir);
  if (!manager) {
    return fail(fmt::format("{} (volume registry {}, socket directory {})", manager.error().message(), registry_path,
                            sock_dir.string()));
  }
  kovra::tracing::info(kTarget, "kovra-stor-agentd: serving StorAgentService",
                      {{"listen", listen}, {"store", store_dir}, {"runtime", sock_dir.string()}});
  if (!is_loopback(*addr)) {
    kovra::tracing::warn(kTarget, "listening on a non-loopback address: the gRPC API has no authentication",
                        {{"listen", listen}});
  }

  int shutdown_fd = ::eventfd(0, EFD_CLOEXEC);
  if (shutdown_fd < 0) return fail(fmt::format("shutdown event: {}", kovra::errno_text(errno)));
  // SIGINT starts the orderly shutdown from here on, before the listener exists, so a client that
  // reached the server can count on it; before, it ends the process at once.
  g_shutdown_fd = shutdown_fd;
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  bool watched = ::sigaction(SIGINT, &sa, nullptr) == 0;
  auto service = std::make_shared<kovra::stor_agent::StorAgentServiceImpl>(*manager);
  kovra::storage::stor_agent_service_server::StorAgentServiceServer router(service);
  grpc::ServerBuilder builder;
  kovra::rpc::configure_server(builder);
  int bound_port = 0;
  builder.AddListeningPort(addr->to_string(), grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(&router);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    if (server) server->Shutdown();
    return fail(fmt::format("cannot listen on {}: {}", addr->to_string(), bind_error(*addr)));
  }

  if (watched) {
    pollfd p{shutdown_fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  kovra::tracing::info(kTarget, "kovra-stor-agentd: shutting down");
  const auto asked = std::chrono::steady_clock::now();
  const auto deadline = asked + kStopWait;
  std::jthread last_resort([deadline](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_until(lock, stop, deadline + kLastResort, [] { return false; }) || stop.stop_requested()) return;
    fmt::print(stderr, "Error: the stop has not ended {} s after SIGINT; exiting without finishing it\n",
               (kStopWait + kLastResort).count());
    std::fflush(stderr);
    std::_Exit(1);
  });
  // Every serving is asked to stop at once, and calls that come are refused; the calls in progress
  // may finish. Whatever still waits at the deadline (a guest request or a teardown flush on
  // storage nodes, a read from a repository, a front end that does not answer, a call's
  // activation or download) is ended then, and the calls so ended answer at once.
  (*manager)->begin_shutdown(deadline);
  const auto drained = service->wait_calls_ended(deadline + kAnswerGrace, [](const std::vector<std::string>& calls) {
    std::string list;
    for (const auto& c : calls) list += (list.empty() ? "" : "; ") + c;
    kovra::tracing::info(kTarget, "kovra-stor-agentd: the stop waits for calls in progress", {{"calls", list}});
  });
  // The servings are joined while the listener still answers: a call that comes meanwhile is
  // refused as the stop's (UNAVAILABLE, the agent is stopping), not by a closed port.
  const uint64_t begun = service->calls_begun();
  (*manager)->shutdown();
  auto late = service->wait_calls_ended(std::chrono::steady_clock::now() + kAnswerGrace);
  late.busy = late.busy || service->calls_begun() != begun;
  // Nothing is left to drain: every connection goes, an idle client's too (the server would
  // otherwise wait for its client to close it, up to the deadline), at once when no call ran
  // during the stop, else once the last answers had time to leave. A call still running then is
  // cancelled; its I/O has been ended.
  const bool answered = (drained.ended && drained.busy) || (late.ended && late.busy);
  server->Shutdown(std::chrono::system_clock::now() +
                   (answered ? std::chrono::seconds(kAnswerGrace) : std::chrono::seconds(0)));
  server->Wait();
  server.reset();
  kovra::tracing::info(kTarget, "kovra-stor-agentd: stopped",
                       {{"ms", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - asked)
                                                         .count())}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    return 1;
  }
}
