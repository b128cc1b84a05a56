// Fixtures of the volume tool tests: tool and daemon processes with captured output, a cluster of
// real kovra-stor-noded processes on free loopback ports, and a proxy that lies to its client by
// acknowledging chosen writes without passing them on to the storage node behind it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/message.h"
#include "kovra/testing/ports.h"
#include "kovra/testing/xfs.h"

namespace kovra::stor_agent::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("kovra-tools-" + kovra::Uuid::v4().to_simple())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One child process; standard output and error go to files. Killed (SIGKILL) and reaped on
// destruction if it is still running.
class Proc {
 public:
  // `env`: variables set for the child on top of this process's environment.
  Proc(const std::string& exe, const std::vector<std::string>& args, const fs::path& log_dir,
       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    static std::atomic<int> counter{0};
    int n = counter++;
    out_ = log_dir / fmt_name("out", n);
    err_ = log_dir / fmt_name("err", n);
    // Everything the child needs is built before the fork: between fork and exec it only
    // makes system calls.
    std::vector<std::string> env_text;
    for (char** v = environ; *v != nullptr; ++v) {
      std::string_view entry(*v);
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || entry.starts_with(name + "=");
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child dies with its parent and keeps none of its descriptors (a lock or socket
      // held by the parent must not outlive it in a node left running).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::close_range(3, ~0U, 0);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() { kill(); }

  // Exit status (128 + signal for a signalled end), or nullopt while still running after `limit`.
  std::optional<int> wait(milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  // Waits until standard output contains `text`.
  bool wait_for_out(const std::string& text, milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      if (wait(0ms)) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Sends `sig` (SIGSTOP, SIGCONT, ...) to the process while it runs.
  void signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  void kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  static std::string fmt_name(const char* what, int n) { return std::string(what) + "-" + std::to_string(n); }

  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

// The threads of process `pid` whose names start with one of `prefixes`, counted by name: the
// threads a daemon names itself. The RPC library starts and ends threads of its own as it sees fit
// ("grpcpp_sync_ser", "grpc_global_tim", "event_engine", ...), which a test that counts a daemon's
// threads must leave out. A new thread bears its creator's name until it names itself.
inline std::map<std::string, size_t> threads_named(pid_t pid, std::initializer_list<std::string_view> prefixes) {
  std::map<std::string, size_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;  // the thread ended meanwhile
    for (auto prefix : prefixes) {
      if (name.starts_with(prefix)) {
        ++out[name];
        break;
      }
    }
  }
  return out;
}

inline size_t total(const std::map<std::string, size_t>& threads) {
  size_t n = 0;
  for (const auto& [name, count] : threads) n += count;
  return n;
}

// "name xN, ..." for a failure message.
inline std::string describe(const std::map<std::string, size_t>& threads) {
  std::string out;
  for (const auto& [name, count] : threads) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  return out;
}

struct ToolRun {
  int status = -1;  // -1: killed after the time limit
  std::string out;
  std::string err;
};

// Runs a tool to its end; one that outlives `limit` is killed and reported with status -1.
inline ToolRun run_tool(const std::string& exe, const std::vector<std::string>& args, milliseconds limit = 60s) {
  TempDir logs;
  Proc p(exe, args, logs.path());
  auto status = p.wait(limit);
  if (!status) p.kill();
  return ToolRun{status.value_or(-1), p.out(), p.err()};
}

// Flips a byte in every 4 KiB block the file holds data in (both slots of a chunk's extent data,
// wherever they were written), and syncs it: what a failing disk does under a storage node.
inline void flip_a_byte_in_every_block(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  off_t end = ::lseek(fd, 0, SEEK_END);
  for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
    off_t hole = ::lseek(fd, at, SEEK_HOLE);
    for (off_t b = at; b < hole; b += 4096) {
      uint8_t byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, b + 100), 1);
      byte ^= 0xFF;
      ASSERT_EQ(::pwrite(fd, &byte, 1, b + 100), 1);
    }
    at = ::lseek(fd, hole, SEEK_DATA);
  }
  ::fsync(fd);
  ::close(fd);
}

// Takes every free byte of the file system that holds `dir` with files allocated there, down to
// the last 4 KiB; the filler files are returned (removing them gives the space back).
inline std::vector<fs::path> fill_up(const fs::path& dir) {
  std::vector<fs::path> fillers;
  for (uint64_t size = uint64_t{1} << 30; size >= 4096;) {
    fs::path p = dir / ("filler-" + std::to_string(fillers.size()));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    ::close(fd);
    if (rc == 0) {
      fillers.push_back(p);
    } else {
      ::unlink(p.c_str());
      size /= 2;
    }
  }
  return fillers;
}

// A TCP listener on 127.0.0.1 at a port the kernel picks; `flags` go to socket().
struct Listener {
  int fd = -1;
  uint16_t port = 0;
};
inline Listener listen_loopback(int flags = 0) {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l.fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

using kovra::testing::free_port;

inline std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool send_msg(int fd, const kovra::stor_wire::Message& m) {
  auto frame = kovra::stor_wire::framing::encode(m);
  if (!frame) return false;
  auto bytes = frame->contiguous();
  return send_all(fd, bytes.data(), bytes.size());
}

// The next whole message from `fd`, or nothing at the end of the stream or on a bad frame.
inline std::optional<kovra::stor_wire::Message> recv_msg(int fd, kovra::stor_wire::InputBuffer& in) {
  while (true) {
    auto decoded = kovra::stor_wire::framing::decode(in);
    if (!decoded) return std::nullopt;
    if (*decoded) return std::move(**decoded);
    uint8_t* space = in.prepare(65536);
    ssize_t r = ::recv(fd, space, 65536, 0);
    if (r <= 0) return std::nullopt;
    in.commit(static_cast<size_t>(r));
  }
}

// True once the replica port greets a Hello.
inline bool node_answers(uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  kovra::stor_wire::InputBuffer in;
  bool ok =
      send_msg(fd, kovra::stor_wire::Hello{kovra::stor_wire::kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()});
  auto reply = ok ? recv_msg(fd, in) : std::nullopt;
  ::close(fd);
  return reply && reply->is<kovra::stor_wire::HelloAck>();
}

// Whether node `p` listens on its control port `port` (false once it logged that it could not).
inline bool control_listens(const Proc& p, uint16_t port) {
  for (int poll = 0; poll < 1200; ++poll) {
    if (p.out().find("control gRPC server exited") != std::string::npos) return false;
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return p.out().find("control gRPC server exited") == std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

#ifdef KOVRA_STOR_NODED
inline constexpr const char* kNoded = KOVRA_STOR_NODED;
#else
inline constexpr const char* kNoded = nullptr;
#endif

// The storage node binary the cluster starts: KOVRA_NODED when set (benchmarks compare builds
// that way), else the one built in this tree.
inline const char* noded_binary() {
  const char* env = std::getenv("KOVRA_NODED");
  return env != nullptr && *env != '\0' ? env : kNoded;
}

struct NodeClusterOptions {
  // Nodes whose store gets a small reflink XFS of its own (`own_file_system_bytes`), which a
  // test can fill up; without XFS mounts these nodes share the scratch directory like the rest.
  std::set<size_t> own_file_system;
  uint64_t own_file_system_bytes = uint64_t{320} << 20;  // about the smallest XFS there is
  // The nodes' log filter (SPDLOG_LEVEL); empty: this process's environment decides.
  std::string log_filter;
};

// N storage node daemons on free loopback ports, their stores under one scratch directory (on
// a loop-mounted reflink XFS when the machine allows it, a plain directory otherwise). Every
// daemon still running is killed on destruction.
class NodeCluster {
 public:
  explicit NodeCluster(size_t n, const NodeClusterOptions& options = {}) : log_filter_(options.log_filter) {
    if (auto xfs = kovra::testing::XfsMount::create(uint64_t{256} << 30)) xfs_ = std::move(*xfs);
    fs::path root = xfs_ ? xfs_->path() : dir_.path();
    // Ports are picked free but may be taken by a parallel test before the daemon binds them:
    // a node that exits at start-up is started again on fresh ports.
    for (size_t i = 0; i < n; ++i) {
      fs::path node_root = root;
      if (options.own_file_system.contains(i)) {
        if (auto own = kovra::testing::XfsMount::create(options.own_file_system_bytes)) {
          node_root = (*own)->path();
          own_.push_back(std::move(*own));
        }
      }
      stores_.push_back(node_root / ("node" + std::to_string(i)));
      ports_.push_back(0);
      holds_.emplace_back();
      controls_.push_back(0);
      repairs_.push_back(0);
      nodes_.emplace_back();
      if (!start(i, false)) ADD_FAILURE() << "storage node " << i << " did not come up:\n" << nodes_[i]->err() << nodes_[i]->out();
    }
  }

  // Kills node i if it still runs and starts it again on its store and its replica port (the
  // port its peers know it by; the other ports are fresh). False if it did not come up.
  bool restart(size_t i) {
    kill(i);
    return start(i, true);
  }
  std::string addr(size_t i) const { return loopback(ports_[i]); }
  // Every node's replica address, in node order (a placement's replica list).
  std::vector<kovra::stor_wire::SocketAddr> addrs() const {
    std::vector<kovra::stor_wire::SocketAddr> out;
    for (size_t i = 0; i < size(); ++i) out.push_back(*kovra::stor_wire::SocketAddr::parse(addr(i)));
    return out;
  }
  uint16_t port(size_t i) const { return ports_[i]; }
  size_t size() const { return ports_.size(); }
  // "a,b,c"
  std::string list() const {
    std::string out;
    for (size_t i = 0; i < size(); ++i) out += (i ? "," : "") + addr(i);
    return out;
  }
  // Kills node i; its replica port stays held for it (no other test's free_port() hands it out)
  // until it is started again.
  void kill(size_t i) {
    nodes_[i]->kill();
    if (!holds_[i]) holds_[i] = std::make_unique<kovra::testing::PortHold>(ports_[i]);
  }
  // The node's control service (kovra.storage.StorNodeService) address.
  std::string control_addr(size_t i) const { return loopback(controls_[i]); }
  // The node's repair side channel address.
  std::string repair_addr(size_t i) const { return loopback(repairs_[i]); }
  // Sends a signal to node i (SIGSTOP freezes it with its connections open; SIGCONT thaws it).
  void signal(size_t i, int sig) { nodes_[i]->signal(sig); }
  // Node i's store directory and process id.
  const fs::path& store(size_t i) const { return stores_[i]; }
  pid_t pid(size_t i) const { return nodes_[i]->pid(); }
  // The directory that holds the stores (the XFS mount when there is one).
  fs::path root() const { return xfs_ ? xfs_->path() : dir_.path(); }
  bool on_xfs() const { return xfs_ != nullptr; }
  // Everything node i wrote (its log goes to standard output).
  std::string log(size_t i) const { return nodes_[i]->out() + nodes_[i]->err(); }
  std::string logs() const {
    std::string out;
    for (size_t i = 0; i < nodes_.size(); ++i) out += "--- node " + std::to_string(i) + "\n" + nodes_[i]->err();
    return out;
  }

 private:
  // Starts node i, on its known replica port when `same_port` and on fresh ports otherwise;
  // keeps the last attempt in nodes_[i] either way.
  bool start(size_t i, bool same_port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint16_t port = same_port ? ports_[i] : free_port();
      uint16_t control = free_port();
      uint16_t repair = free_port();
      nodes_[i] = std::make_unique<Proc>(
          noded_binary(),
          std::vector<std::string>{stores_[i].string(), loopback(port), loopback(repair), loopback(control),
                                   loopback(free_port())},
          dir_.path(),
          log_filter_.empty() ? std::vector<std::pair<std::string, std::string>>{}
                              : std::vector<std::pair<std::string, std::string>>{{"SPDLOG_LEVEL", log_filter_}});
      for (int poll = 0; poll < 400; ++poll) {
        if (node_answers(port)) {
          // The node serves on without its control service when another process took that port
          // between our look and its bind: then it is started again on fresh ports.
          if (!control_listens(*nodes_[i], control)) {
            nodes_[i]->kill();
            break;
          }
          ports_[i] = port;
          controls_[i] = control;
          repairs_[i] = repair;
          holds_[i].reset();
          return true;
        }
        if (nodes_[i]->wait(25ms)) break;  // exited: its ports were taken meanwhile
      }
      if (same_port) std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string log_filter_;
  TempDir dir_;
  std::unique_ptr<kovra::testing::XfsMount> xfs_;
  std::vector<std::unique_ptr<kovra::testing::XfsMount>> own_;
  std::vector<fs::path> stores_;
  std::vector<uint16_t> ports_;
  std::vector<uint16_t> controls_;
  std::vector<uint16_t> repairs_;
  std::vector<std::unique_ptr<Proc>> nodes_;
  std::vector<std::unique_ptr<kovra::testing::PortHold>> holds_;  // replica ports of killed nodes
};

// Skips the test loudly when this build has no storage node daemon to run.
#define KOVRA_NODED_OR_SKIP()                                                                         \
  if (::kovra::stor_agent::testing::kNoded == nullptr) {                                                        \
    std::fprintf(stderr, "\n*** SKIPPED: kovra-stor-noded is not built in this tree; the volume "     \
                         "tools cannot be run against storage nodes ***\n\n");                       \
    GTEST_SKIP() << "kovra-stor-noded is not built in this tree";                                    \
  }

// A TCP proxy in front of one storage node. Every frame passes both ways unchanged, except the
// Write frames that `pick` chooses: those the proxy acknowledges itself with a successful
// WriteAck and never passes on, like a node that acknowledges a write and then loses it. Frames
// towards the node that the `hold_when` filter matches are held: never passed on and never
// answered, like a node that stops responding to them (its connection stays open).
class LyingProxy {
 public:
  using Pick = std::function<bool(const kovra::stor_wire::Write&)>;
  using Hold = std::function<bool(const kovra::stor_wire::Message&)>;

  LyingProxy(uint16_t upstream, Pick pick) : upstream_(upstream), pick_(std::move(pick)) {
    auto l = listen_loopback();
    listen_fd_ = l.fd;
    port_ = l.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  LyingProxy(const LyingProxy&) = delete;
  LyingProxy& operator=(const LyingProxy&) = delete;
  ~LyingProxy() {
    stop_ = true;
    resume();
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) {
        ::shutdown(c->client, SHUT_RDWR);
        ::shutdown(c->node, SHUT_RDWR);
      }
    }
    for (auto& c : conns_) {
      c->up.join();
      c->down.join();
      ::close(c->client);
      ::close(c->node);
    }
    ::close(listen_fd_);
  }

  std::string addr() const { return loopback(port_); }
  int swallowed() const { return swallowed_.load(); }
  // Holds the frames `hold` matches from now on (nothing: hold none).
  void hold_when(Hold hold) {
    std::lock_guard lock(pick_mu_);
    hold_ = std::move(hold);
  }
  int held() const { return held_.load(); }
  // Delays the frames `pause` matches from now on, and everything after them on their
  // connection, until `resume()`; other connections go on. `pause` sees every frame that reaches
  // the proxy meanwhile.
  void pause_when(Hold pause) {
    std::lock_guard lock(pick_mu_);
    pause_ = std::move(pause);
  }
  void resume() {
    {
      std::lock_guard lock(pick_mu_);
      pause_ = nullptr;
    }
    resumed_.notify_all();
  }

 private:
  struct Conn {
    int client = -1;
    int node = -1;
    std::mutex client_mu;  // one frame at a time towards the client
    std::thread up, down;
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int node = connect_loopback(upstream_);
      if (node < 0) {
        ::close(client);
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->client = client;
      c->node = node;
      Conn* raw = c.get();
      c->up = std::thread([this, raw] { pump_up(*raw); });
      c->down = std::thread([raw] { pump_down(*raw); });
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
    }
  }

  // Client to node: frame by frame, swallowing the picked writes.
  void pump_up(Conn& c) {
    kovra::stor_wire::InputBuffer in;
    while (auto m = recv_msg(c.client, in)) {
      bool hold = false;
      {
        std::unique_lock lock(pick_mu_);
        if (pause_ && pause_(*m)) resumed_.wait(lock, [&] { return !pause_; });
        hold = hold_ && hold_(*m);
      }
      if (hold) {
        held_ += 1;
        continue;
      }
      if (const auto* w = m->get_if<kovra::stor_wire::Write>()) {
        bool swallow = false;
        {
          std::lock_guard lock(pick_mu_);
          swallow = pick_(*w);
        }
        if (swallow) {
          swallowed_ += 1;
          std::lock_guard lock(c.client_mu);
          send_msg(c.client, kovra::stor_wire::WriteAck{w->session, w->job, {}});
          continue;
        }
      }
      if (!send_msg(c.node, *m)) break;
    }
    ::shutdown(c.node, SHUT_WR);
  }

  // Node to client: whole frames, so that a made-up acknowledgement never splits one.
  static void pump_down(Conn& c) {
    kovra::stor_wire::InputBuffer in;
    while (auto m = recv_msg(c.node, in)) {
      std::lock_guard lock(c.client_mu);
      if (!send_msg(c.client, *m)) break;
    }
    ::shutdown(c.client, SHUT_WR);
  }

  uint16_t upstream_;
  std::mutex pick_mu_;
  Pick pick_;
  Hold hold_;
  Hold pause_;
  std::condition_variable resumed_;
  std::atomic<int> held_{0};
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> swallowed_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace kovra::stor_agent::testing
