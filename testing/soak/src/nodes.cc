/*
 * Runs the storage daemons as child processes and injects faults into them through signals and a
 * filler file. start() prepares a store and a replica port per node, and launch() spawns the
 * daemon and polls node_answers() until it completes a handshake. A pid of -1 marks a node that is
 * not running; the methods that send signals check it first, so a reaped pid is not signalled.
 * restart() goes through the same launch(), keeping store and port.
 */
#include "nodes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "kovra/base/uuid.h"
#include "kovra/testing/ports.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/message.h"
#include "process.h"

namespace kovra::testing::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string loopback(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// The caller owns the returned descriptor and closes it; -1 means that nothing accepted the
// connection.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Asks for a full Hello exchange because a connection alone proves little: the kernel completes
// connections for a listening process even while it is stopped.
bool node_answers(uint16_t port) {
  namespace wire = kovra::stor_wire;
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  // Two seconds for each send or receive, so a silent peer makes the call fail and the probe end.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = false;
  auto frame = wire::framing::encode(wire::Hello{wire::kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()});
  if (frame) {
    auto bytes = frame->contiguous();
    ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  wire::InputBuffer in;
  // Three outcomes per round: a decoding error ends the probe, a complete message decides it, and
  // an empty result means more bytes are needed, so up to 4096 are read and decoding is tried
  // again.
  while (ok) {
    auto decoded = wire::framing::decode(in);
    if (!decoded) {
      ok = false;
    } else if (*decoded) {
      ok = (**decoded).is<wire::HelloAck>();
      break;
    } else {
      uint8_t* space = in.prepare(4096);
      ssize_t r = ::recv(fd, space, 4096, 0);
      if (r <= 0) ok = false;
      else in.commit(static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return ok;
}

std::expected<std::unique_ptr<Nodes>, std::string> Nodes::start(const std::string& noded, const fs::path& run_dir,
                                                                size_t count, uint64_t fs_bytes) {
  // Held by the owning pointer from the start, so that an early error return runs the destructor
  // and ends the nodes already launched.
  std::unique_ptr<Nodes> nodes(new Nodes(noded, run_dir));
  for (size_t i = 0; i < count; ++i) {
    Node n;
    auto mount = kovra::testing::XfsMount::create(fs_bytes);
    if (mount) {
      n.fs_root = (*mount)->path();
      // Once one node has its own mount, a later failure is an error, since own_file_systems()
      // answers for all nodes together.
      nodes->mounts_.push_back(std::move(*mount));
    } else if (i > 0 && !nodes->mounts_.empty()) {
      return std::unexpected("node " + std::to_string(i) + " got no file system of its own: " + mount.error());
    } else {
      n.fs_root = run_dir;
    }
    // The store path names the run, so that the run's node processes can be found by it.
    n.store = n.fs_root / fmt::format("{}-node{}", run_dir.filename().string(), i);
    fs::create_directories(n.store);
    n.port = free_port();
    // Has to precede launch(), which finds the node by its index.
    nodes->nodes_.push_back(n);
    if (auto s = nodes->launch(i); !s) return std::unexpected(fmt::format("node {}: {}", i, s.error()));
  }
  return nodes;
}

Nodes::~Nodes() {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].pid > 0) {
      ::kill(nodes_[i].pid, SIGCONT);
      end(i, SIGKILL);
    }
    free_space(i);
  }
  // The mounts go after their users.
}

std::string Nodes::addr(size_t i) const { return loopback(nodes_[i].port); }

fs::path Nodes::log(size_t i) const { return run_dir_ / fmt::format("node{}.{}.log", i, nodes_[i].starts); }

// Makes up to five attempts. Each polls up to 400 times with 25 ms between, about 10 seconds of
// waiting plus the time the probes take, and draws the three other ports afresh.
std::expected<void, std::string> Nodes::launch(size_t i) {
  auto& n = nodes_[i];
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Counts attempts, failed ones included, and must come before log(i), whose file name carries
    // the number: each attempt gets a log of its own.
    n.starts += 1;
    SpawnOptions options;
    options.log = log(i);
    options.env = {{"SPDLOG_LEVEL", "warn"}, {"NO_COLOR", "1"}};
    n.pid = spawn(noded_,
                  {n.store.string(), loopback(n.port), loopback(free_port()), loopback(free_port()),
                   loopback(free_port())},
                  options);
    if (n.pid < 0) return std::unexpected("fork failed");
    for (int poll = 0; poll < 400; ++poll) {
      if (node_answers(n.port)) return {};
      if (reap_if_ended(n.pid)) break;  // exited: one of its fresh ports was taken meanwhile
      std::this_thread::sleep_for(25ms);
    }
    if (!reap_if_ended(n.pid)) end_process(n.pid, SIGKILL);
    // Leaves the node marked as down if this was the last attempt.
    n.pid = -1;
    std::this_thread::sleep_for(100ms);
  }
  return std::unexpected(fmt::format("did not come up on {}; its last log:\n{}", addr(i), tail(log(i), 10)));
}

void Nodes::end(size_t i, int sig) {
  // Makes ending a stopped node harmless, so restart() also works after a fault has already killed
  // it.
  if (nodes_[i].pid <= 0) return;
  end_process(nodes_[i].pid, sig);
  nodes_[i].pid = -1;
}

void Nodes::freeze(size_t i) {
  if (nodes_[i].pid > 0) ::kill(nodes_[i].pid, SIGSTOP);
}

void Nodes::thaw(size_t i) {
  if (nodes_[i].pid > 0) ::kill(nodes_[i].pid, SIGCONT);
}

std::expected<void, std::string> Nodes::restart(size_t i) {
  end(i, SIGKILL);
  return launch(i);
}

bool Nodes::died(size_t i) {
  // Reaps the process as a side effect, and clearing the pid below means that one death is
  // reported once. A node ended through end() has no pid left and does not count.
  if (nodes_[i].pid <= 0 || !reap_if_ended(nodes_[i].pid)) return false;
  nodes_[i].pid = -1;
  return true;
}

std::expected<void, std::string> Nodes::fill(size_t i) {
  // On a shared file system the filler would starve every store at once, not just node i's.
  if (!own_file_systems()) return std::unexpected("the stores share one file system");
  fs::path filler = nodes_[i].fs_root / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", filler.string(), std::strerror(errno)));
  struct statvfs st {};
  if (::fstatvfs(fd, &st) == 0) {
    // With 300 MiB free, 296 MiB are reserved in one call and the last 4 MiB are left to the loop;
    // at 8 MiB or less the loop does it all.
    uint64_t free_bytes = uint64_t{st.f_bavail} * st.f_frsize;
    // Most of it at once; the rest by writing until the file system says no.
    if (free_bytes > (uint64_t{8} << 20)) ::fallocate(fd, 0, 0, static_cast<off_t>(free_bytes - (uint64_t{4} << 20)));
  }
  std::vector<uint8_t> piece(64 << 10, 0x5a);
  // Starts behind the reserved range, or at 0 if nothing was reserved.
  off_t at = ::lseek(fd, 0, SEEK_END);
  // The bound stops the loop after about 6.1 GiB should the file system never refuse.
  for (int n = 0; n < 100000; ++n) {
    ssize_t w = ::pwrite(fd, piece.data(), piece.size(), at);
    // A short write advances by what was taken, and the next round then meets the refusal.
    if (w <= 0) break;
    at += w;
  }
  ::fsync(fd);
  ::close(fd);
  return {};
}

void Nodes::free_space(size_t i) {
  std::error_code ec;
  // With an error_code nothing is thrown, so the destructor can call this for every node, filled
  // or not.
  fs::remove(nodes_[i].fs_root / "filler", ec);
}

}  // namespace kovra::testing::soak
