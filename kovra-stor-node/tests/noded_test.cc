// Runs the real kovra-stor-noded process and talks to it over its sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "kovra/testing/no_options.h"
#include "kovra/testing/ports.h"
#include "kovra/base/chunk_id.h"
#include "kovra/base/crc32c.h"
#include "kovra/base/unique_fd.h"
#include "kovra/base/uuid.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/obj_wire/client.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor/index.h"
#include "kovra/stor_node/repair/repair.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/testing/xfs.h"

namespace {

namespace fs = std::filesystem;
using namespace kovra::stor_wire;
using std::chrono::milliseconds;

using kovra::testing::free_port;

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One daemon process with its standard output and error captured to files.
class Daemon {
 public:
  // `cwd`, when given, is the process's working directory.
  Daemon(std::vector<std::string> args, const fs::path& log_dir, std::vector<std::string> env = {},
         const fs::path& cwd = {}) {
    out_ = log_dir / ("out-" + std::to_string(counter_));
    err_ = log_dir / ("err-" + std::to_string(counter_++));
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (auto& kv : env) ::putenv(kv.data());
      std::vector<char*> argv{const_cast<char*>(KOVRA_STOR_NODED)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KOVRA_STOR_NODED, argv.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or nullopt if still running after `wait`.
  std::optional<int> exit_status(milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return std::nullopt;
  }
  std::string out() const { return read(out_); }
  // Waits until standard output holds `text` (true), at most `wait`.
  bool logged(std::string_view text, milliseconds wait = milliseconds(5000)) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }
  std::string err() const { return read(err_); }
  void signal(int sig) const { ::kill(pid_, sig); }

 private:
  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  fs::path out_, err_;
};

// Connects, retrying while the daemon starts. A read or write on the connection gives up after
// 30 s, so a daemon that stops answering fails the test instead of hanging it.
std::optional<kovra::UniqueFd> dial(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    auto fd = kovra::stor_node::connect_tcp(SocketAddr::v4({127, 0, 0, 1}, port), milliseconds(500));
    if (fd) {
      kovra::stor_node::set_io_timeouts(fd->get(), milliseconds(30000));
      return std::move(*fd);
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
  return std::nullopt;
}

Message call(int fd, InputBuffer& in, const Message& m) {
  EXPECT_TRUE(kovra::stor_node::write_msg(fd, m).has_value());
  auto r = kovra::stor_node::read_msg(fd, in);
  EXPECT_TRUE(r.has_value());
  if (!r || !std::holds_alternative<Message>(*r)) return Pong{};
  return std::get<Message>(*r);
}

// Info from the control service once it listens. Plain connects come first, so that the
// channel never starts in its reconnect back-off.
std::optional<kovra::storage::StorNodeInfo> wait_for_info(uint16_t port, kovra::storage::StorNodeServiceClient& client) {
  if (!dial(port)) return std::nullopt;
  for (int i = 0; i < 200; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(500));
    if (auto r = client.info({}, &ctx)) return *r;
    std::this_thread::sleep_for(milliseconds(25));
  }
  return std::nullopt;
}

class NodedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kovra-noded-" + kovra::Uuid::v4().to_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(NodedTest, WithoutArgumentsPrintsUsageAndExits1) {
  Daemon d({}, dir_);
  EXPECT_EQ(d.exit_status(milliseconds(5000)), 1);
  EXPECT_EQ(d.err(), "Error: usage: kovra-stor-noded <store-dir> [listen-addr] [repair-addr] [control-addr]\n");
}

TEST_F(NodedTest, HelpPrintsTheUsageAndTheDefaultsAndExits0) {
  Daemon d({"--help"}, dir_);
  EXPECT_EQ(d.exit_status(milliseconds(5000)), 0);
  EXPECT_TRUE(d.out().starts_with(
      "usage: kovra-stor-noded <store-dir> [listen-addr] [repair-addr] [control-addr] [blob-addr]\n"))
      << d.out();
  for (const char* address : {"0.0.0.0:50056", "0.0.0.0:50057", "[::1]:50058", "[::1]:50059"})
    EXPECT_NE(d.out().find(std::string("(default ") + address), std::string::npos) << d.out();
  EXPECT_EQ(d.err(), "");
  EXPECT_FALSE(fs::exists("--help")) << "no store was made";
}

// An argument that begins with '-' is never taken for the store directory or an address, and the
// daemon makes nothing and serves nothing.
TEST_F(NodedTest, AnOptionIsNeverTakenForTheStoreDirectory) {
  const std::string usage =
      "usage: kovra-stor-noded <store-dir> [listen-addr] [repair-addr] [control-addr] [blob-addr]\n";
  const std::string store = (dir_ / "store").string();
  const fs::path cwd = dir_ / "cwd";
  for (const auto& c : kovra::testing::option_cases(store, loopback(free_port()))) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::create_directories(cwd);
    Daemon d(c.args, dir_, {}, cwd);
    auto status = d.exit_status(milliseconds(10000));
    kovra::testing::expect_option_outcome(c, status, d.out(), d.err(), usage);
    EXPECT_TRUE(fs::is_empty(cwd)) << "made in the working directory: " << fs::directory_iterator(cwd)->path();
    EXPECT_FALSE(fs::exists(store)) << "the store was made";
    fs::remove_all(cwd);
  }
}

// A malformed address is a usage error (exit 2), refused at start-up before the daemon makes or
// serves anything, naming the argument and its value: a missing port or one outside 0-65535, a
// host name where only a numeric address will do, a host of digits and dots that is no IPv4
// address (the resolver would take it for a host name). Well-formed addresses that cannot be
// bound are another matter (below).
TEST_F(NodedTest, MalformedAddressesAreRefusedBeforeAnythingIsMade) {
  const std::string usage =
      "usage: kovra-stor-noded <store-dir> [listen-addr] [repair-addr] [control-addr] [blob-addr]\n";
  const std::string port_range = ": the port must be a number from 0 to 65535";
  const std::string no_port = ": the port is missing; it must be a number from 0 to 65535";
  const std::string numeric = ": want a numeric address, IPv4:port or [IPv6]:port (no host name)";
  const std::string split = ": want host:port or [IPv6]:port";
  const std::string not_ipv4 = " is not an IPv4 address (four numbers from 0 to 255)";
  const std::vector<std::string> names{"", "listen-addr", "repair-addr", "control-addr", "blob-addr"};
  struct Case {
    size_t position;  // 1 listen-addr .. 4 blob-addr
    std::string value;
    std::string why;
  };
  std::vector<Case> cases = {
      {1, "localhost:http", port_range},
      {1, "127.0.0.1", split},
      {1, "256.0.0.1:50056", ": 256.0.0.1" + not_ipv4},
      {1, "127.1:50056", ": 127.1" + not_ipv4},
      {2, "localhost:50057", numeric},
      {2, "256.0.0.1:50057", ": 256.0.0.1" + not_ipv4},
      {3, "localhost:50058", numeric},
      {3, "::1:50058", numeric},
      {3, "1.2.3.4.5:50058", ": 1.2.3.4.5" + not_ipv4},
      {4, "256.0.0.1:50059", ": 256.0.0.1" + not_ipv4},
      {4, "[::1]", split},
      {4, ":50059", split},
      {4, "[localhost]:50059", split},
      {4, "127.0.0.1:0050059", port_range},
      {4, "localhost:-1", port_range},
  };
  // Every address: a port out of range, and none.
  for (size_t position = 1; position <= 4; ++position) {
    cases.push_back({position, "127.0.0.1:99999", port_range});
    cases.push_back({position, "127.0.0.1:65536", port_range});
    cases.push_back({position, "127.0.0.1:", no_port});
    cases.push_back({position, "[::1]:", no_port});
  }
  for (const auto& c : cases) {
    const std::string says = "Error: " + names[c.position] + " " + c.value + c.why + "\n" + usage;
    SCOPED_TRACE(says);
    const fs::path store = dir_ / "store";
    std::vector<std::string> args{store.string(), loopback(free_port()), loopback(free_port()), loopback(free_port()),
                                  loopback(free_port())};
    args[c.position] = c.value;
    Daemon d(args, dir_);
    EXPECT_EQ(d.exit_status(milliseconds(10000)), 2);
    EXPECT_EQ(d.err(), says);
    EXPECT_EQ(d.out(), "") << "nothing logged: nothing was started";
    EXPECT_FALSE(fs::exists(store)) << "the store was made";
    fs::remove_all(store);  // the next case starts without one either way
  }
}

// A listen or blob address whose host resolves to nothing ends the start-up before anything is
// made: no store directory, no blob directory, no service that would run without its port.
TEST_F(NodedTest, AnAddressThatResolvesToNothingLeavesNothingBehind) {
  for (size_t position : {1, 4}) {
    const std::string value = "no-such-host.invalid:" + std::to_string(free_port());
    SCOPED_TRACE(value);
    const fs::path store = dir_ / "store";
    std::vector<std::string> args{store.string(), loopback(free_port()), loopback(free_port()), loopback(free_port()),
                                  loopback(free_port())};
    args[position] = value;
    Daemon d(args, dir_);
    EXPECT_EQ(d.exit_status(milliseconds(30000)), 1);
    const std::string first = position == 1 ? "Error: binding " + value : "Error: binding blob-addr " + value;
    EXPECT_TRUE(d.err().starts_with(first + "\n\nCaused by:\n    ")) << d.err();
    EXPECT_EQ(d.out(), "");
    EXPECT_FALSE(fs::exists(store)) << "the store was made";
    fs::remove_all(store);
  }
}

// A loopback port that this test listens on, for as long as the value lives.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = loopback(ntohs(a.sin_port));
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  const std::string& addr() const { return addr_; }

 private:
  int fd_;
  std::string addr_;
};

TEST_F(NodedTest, TakenReplicaPortExits1WithTheAddress) {
  HeldPort held;
  const std::string& taken = held.addr();
  Daemon d({(dir_ / "store").string(), taken, loopback(free_port()), loopback(free_port()), loopback(free_port())},
           dir_);
  EXPECT_EQ(d.exit_status(milliseconds(5000)), 1);
  EXPECT_NE(d.err().find("Error: binding " + taken), std::string::npos) << d.err();
}

// A start-up failure names the argument, the value or the path to fix, and is the one error:
// no service starts before an unusable store directory is found that would log one of its own
// about it (a race let that through or not: the store cases run a few times).
TEST_F(NodedTest, StartUpErrorsNameWhatToFix) {
  HeldPort held;
  const std::string& taken = held.addr();
  const std::string file = (dir_ / "a-file").string();
  std::ofstream(file) << "x";
  struct Case {
    std::string store, repair;
    std::string says;
    int runs;
  };
  auto unusable = [](const std::string& store) {
    return "Error: store directory " + store + ": cannot create it: Not a directory\n";
  };
  const Case cases[] = {
      {file + "/store", loopback(free_port()), unusable(file + "/store"), 5},
      {file, loopback(free_port()), unusable(file), 5},
      {(dir_ / "s3").string(), taken, "Error: repair-addr " + taken + ": cannot listen: Address already in use\n", 1},
  };
  for (const auto& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      Daemon d({c.store, loopback(free_port()), c.repair, loopback(free_port()), loopback(free_port())}, dir_);
      EXPECT_EQ(d.exit_status(milliseconds(5000)), 1) << c.says;
      EXPECT_EQ(d.err(), c.says);
      EXPECT_EQ(d.out(), "") << c.says;
    }
  }
}

// What the start's error calls each saved file.
std::string saved_file(const std::string& name) {
  if (name == ".keep-set") return "keep-set";
  if (name == ".checkpoint-drops") return "checkpoint drops";
  return "deleted flush takes";
}

// The files the node saves in its store are read as its own: a FIFO in the keep-set's or the
// checkpoint drops' place makes the start fail at once with an error naming the file, instead of
// waiting for a writer (with SIGTERM blocked meanwhile); a socket there is named as a socket.
TEST_F(NodedTest, AFifoInPlaceOfASavedFileEndsTheStartWithAClearError) {
  for (const std::string kind : {"a FIFO", "a socket"})
  for (const std::string name : {".keep-set", ".checkpoint-drops", ".deleted-flush-takes"}) {
    SCOPED_TRACE(kind + " at " + name);
    const fs::path store = dir_ / ((kind == "a FIFO" ? "fifo" : "socket") + name);
    fs::create_directories(store);
    kovra::UniqueFd sock;
    if (kind == "a FIFO") {
      ASSERT_EQ(::mkfifo((store / name).c_str(), 0600), 0);
    } else {
      sock = kovra::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      const std::string path = (store / name).string();
      ASSERT_LT(path.size(), sizeof sun.sun_path);
      std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    }
    Daemon d({store.string(), loopback(free_port()), loopback(free_port()), loopback(free_port()),
              loopback(free_port())},
             dir_);
    auto status = d.exit_status(milliseconds(5000));
    if (!status) {
      d.signal(SIGTERM);
      status = d.exit_status(milliseconds(5000));
      ADD_FAILURE() << "still starting 5 s later; after SIGTERM: "
                    << (status ? std::to_string(*status) : std::string("still running"));
      continue;
    }
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(d.err().starts_with(fmt::format("Error: {} file {}: {}, not a regular file; ", saved_file(name),
                                                (store / name).string(), kind)))
        << d.err();
    EXPECT_NE(d.err().find("Move it away and start again"), std::string::npos) << d.err();
  }
}

// A link in a saved file's place is not followed, so a link to /dev/zero cannot fill the node's
// memory: the start fails at once, naming the file.
TEST_F(NodedTest, ALinkInPlaceOfASavedFileIsNotFollowed) {
  for (const std::string name : {".keep-set", ".checkpoint-drops", ".deleted-flush-takes"}) {
    SCOPED_TRACE(name);
    const fs::path store = dir_ / ("link" + name);
    fs::create_directories(store);
    fs::create_symlink("/dev/zero", store / name);
    Daemon d({store.string(), loopback(free_port()), loopback(free_port()), loopback(free_port()),
              loopback(free_port())},
             dir_);
    EXPECT_EQ(d.exit_status(milliseconds(5000)), 1);
    EXPECT_TRUE(d.err().starts_with(fmt::format("Error: {} file {}: a symbolic link, which is not followed; ",
                                                saved_file(name), (store / name).string())))
        << d.err();
  }
}

// A crash in the middle of saving the keep-set, the checkpoint drops or a checkpoint's witness
// leaves a temporary file beside it: the next daemon on the store removes such files once it
// holds the store, and nothing else.
TEST_F(NodedTest, TemporaryFilesOfInterruptedSavesAreRemovedAtStart) {
  const fs::path store = dir_ / "store";
  const fs::path checkpoint = fs::path(kovra::ChunkId::of(kovra::Uuid::v4(), 0).to_string()) / ".snap" /
                              kovra::Uuid::v4().to_simple();
  fs::create_directories(store / checkpoint);
  const std::vector<fs::path> stale{"..keep-set.tmp.4242.0badf00d", "..checkpoint-drops.tmp.77.deadbeef",
                                    "..deleted-flush-takes.tmp.5.cafef00d", "..store-boot.tmp.6.beadfeed",
                                    checkpoint / ".taken-at.tmp"};
  for (const auto& name : stale) std::ofstream(store / name) << "half a save";
  std::ofstream(store / "keep-me.tmp") << "not a save";
  uint16_t replica = free_port();
  Daemon d({store.string(), loopback(replica), loopback(free_port()), loopback(free_port()), loopback(free_port())},
           dir_);
  ASSERT_TRUE(dial(replica).has_value()) << d.err();
  for (const auto& name : stale) {
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone = !fs::exists(store / name);
      if (!gone) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(gone) << name.string() << " stays";
  }
  EXPECT_TRUE(fs::exists(store / "keep-me.tmp"));
}

// A temporary file of an interrupted save that cannot be removed (here: a file mounted over it)
// is named in the warning, so the operator knows which file to look at.
TEST_F(NodedTest, ATemporaryFileThatCannotBeRemovedIsNamedInTheWarning) {
  const fs::path store = dir_ / "busy";
  fs::create_directories(store);
  std::ofstream(dir_ / "busy-source") << "x";
  for (const std::string name : {"..keep-set.tmp.4242.0badf00d", "..checkpoint-drops.tmp.77.deadbeef"}) {
    std::ofstream(store / name) << "half a save";
    if (::mount((dir_ / "busy-source").c_str(), (store / name).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
    }
  }
  uint16_t replica = free_port();
  {
    Daemon d({store.string(), loopback(replica), loopback(free_port()), loopback(free_port()), loopback(free_port())},
             dir_, {"SPDLOG_LEVEL=warn"});
    ASSERT_TRUE(dial(replica).has_value()) << d.err();
    for (const std::string name : {"..keep-set.tmp.4242.0badf00d", "..checkpoint-drops.tmp.77.deadbeef"}) {
      EXPECT_TRUE(d.logged((store / name).string())) << name << " is not named:\n" << d.out();
    }
  }
  for (const std::string name : {"..keep-set.tmp.4242.0badf00d", "..checkpoint-drops.tmp.77.deadbeef"}) {
    ::umount2((store / name).c_str(), MNT_DETACH);
  }
}

TEST_F(NodedTest, ServesReplicasWithoutControlWhenItsPortIsTakenAndHoldsTheStoreLock) {
  KOVRA_XFS_OR_SKIP(xfs);
  auto store = (xfs->path() / "store").string();
  uint16_t replica = free_port(), control_port = free_port();
  // Something else holds the control port: the daemon logs it and serves replicas anyway.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(control_port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);

  Daemon d({store, loopback(replica), loopback(free_port()), loopback(control_port), loopback(free_port())}, dir_);
  auto conn = dial(replica);
  ASSERT_TRUE(conn.has_value()) << d.err();
  int fd = conn->get();
  InputBuffer in;

  auto hello = call(fd, in, Hello{kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()});
  ASSERT_TRUE(hello.is<HelloAck>()) << hello.debug_string();
  auto volume = kovra::Uuid::v4();
  auto opened = call(fd, in, OpenChunk{.req = 1, .volume_id = volume, .chunk_idx = 0, .generation = 1, .epoch = 1});
  ASSERT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string();
  SessionId session = opened.get_if<ChunkOpened>()->session;

  std::vector<uint8_t> block(4096);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
  Write w{.session = session, .job = JobId{1}, .deps = {}, .start_block = 5,
          .ctxs = {BlockCtx{kovra::crc32c(block.data(), block.size()), std::nullopt}}, .data = Bytes::copy_of(block)};
  auto ack = call(fd, in, w);
  ASSERT_TRUE(ack.is<WriteAck>()) << ack.debug_string();
  EXPECT_TRUE(ack.get_if<WriteAck>()->result.has_value()) << ack.debug_string();
  auto flushed = call(fd, in, Flush{.session = session, .job = JobId{2}, .deps = {JobId{1}}, .flush_number = 1,
                                    .generation = 1, .epoch = 1});
  ASSERT_TRUE(flushed.is<FlushAck>()) << flushed.debug_string();
  auto read = call(fd, in, Read{.session = session, .job = JobId{3}, .deps = {}, .start_block = 5, .count = 1});
  ASSERT_TRUE(read.is<ReadAck>()) << read.debug_string();
  EXPECT_EQ(std::vector<uint8_t>(read.data().span().begin(), read.data().span().end()), block);

  // A second daemon on the same store fails at the store lock.
  Daemon second({store, loopback(free_port()), loopback(free_port()), loopback(free_port()), loopback(free_port())},
                dir_);
  EXPECT_EQ(second.exit_status(milliseconds(5000)), 1);
  EXPECT_NE(second.err().find("already holds the store lock"), std::string::npos) << second.err();

  // The first one is still serving, with one ERROR for its control service.
  EXPECT_TRUE(call(fd, in, Ping{}).is<Pong>());
  EXPECT_NE(d.out().find("control gRPC server exited"), std::string::npos) << d.out();
  ::close(holder);
}

TEST_F(NodedTest, ControlServiceAnswersInfoWithTheArgumentsAsGiven) {
  uint16_t replica = free_port(), control_port = free_port();
  std::string repair = "0.0.0.0:" + std::to_string(free_port());
  Daemon d({(dir_ / "store").string(), loopback(replica), repair, loopback(control_port),
            loopback(free_port())},
           dir_);
  kovra::storage::StorNodeServiceClient client(
      grpc::CreateChannel(loopback(control_port), grpc::InsecureChannelCredentials()));
  auto info = wait_for_info(control_port, client);
  ASSERT_TRUE(info.has_value()) << d.err();
  EXPECT_EQ(info->data_addr(), loopback(replica));
  EXPECT_EQ(info->repair_addr(), repair);
}

std::optional<kovra::obj_wire::BlobClient> dial_blob(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (auto c = kovra::obj_wire::BlobClient::connect(loopback(port))) return std::move(*c);
    std::this_thread::sleep_for(milliseconds(25));
  }
  return std::nullopt;
}

// The daemon's clients of every kind, connected and served.
struct Clients {
  kovra::UniqueFd replica;
  InputBuffer replica_in;
  std::optional<kovra::stor_node::RepairConn> repair;
  std::optional<kovra::obj_wire::BlobClient> blob;
  std::unique_ptr<kovra::storage::StorNodeServiceClient> control;
};

TEST_F(NodedTest, StopSignalsEndEveryThreadAndExit0WithClientsConnected) {
  auto store = (dir_ / "store").string();
  auto volume = kovra::Uuid::v4();
  std::vector<uint8_t> block(4096, 0x3c);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    uint16_t replica = free_port(), repair = free_port(), control = free_port(), blob = free_port();
    Daemon d({store, loopback(replica), loopback(repair), loopback(control), loopback(blob)}, dir_,
             {"SPDLOG_LEVEL=info"});
    Clients c;
    auto fd = dial(replica);
    ASSERT_TRUE(fd.has_value()) << d.err();
    c.replica = std::move(*fd);
    // Served by a connection thread: the repair listener is bound by then.
    ASSERT_TRUE(call(c.replica.get(), c.replica_in, Hello{kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()})
                    .is<HelloAck>());
    auto opened = call(c.replica.get(), c.replica_in,
                       OpenChunk{.req = 1, .volume_id = volume, .chunk_idx = 0, .generation = 1, .epoch = 1});
    ASSERT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string();
    SessionId session = opened.get_if<ChunkOpened>()->session;
    if (sig == SIGINT) {
      Write w{.session = session, .job = JobId{1}, .deps = {}, .start_block = 9,
              .ctxs = {BlockCtx{kovra::crc32c(block.data(), block.size()), std::nullopt}},
              .data = Bytes::copy_of(block)};
      ASSERT_TRUE(call(c.replica.get(), c.replica_in, w).is<WriteAck>());
      ASSERT_TRUE(call(c.replica.get(), c.replica_in,
                       Flush{.session = session, .job = JobId{2}, .deps = {JobId{1}}, .flush_number = 1,
                             .generation = 1, .epoch = 1})
                      .is<FlushAck>());
    }
    auto pulled = kovra::stor_node::RepairConn::connect(SocketAddr::v4({127, 0, 0, 1}, repair));
    ASSERT_TRUE(pulled.has_value()) << pulled.error();
    c.repair = std::move(*pulled);
    ASSERT_TRUE(c.repair->pull(kovra::ChunkId::of(volume, 0), 0).has_value());
    c.blob = dial_blob(blob);
    ASSERT_TRUE(c.blob.has_value()) << d.err();
    ASSERT_TRUE(c.blob->fence(1, 4).has_value());
    c.control = std::make_unique<kovra::storage::StorNodeServiceClient>(
        grpc::CreateChannel(loopback(control), grpc::InsecureChannelCredentials()));
    ASSERT_TRUE(wait_for_info(control, *c.control).has_value()) << d.err();

    d.signal(sig);
    // The bound only keeps a broken daemon from hanging the test.
    EXPECT_EQ(d.exit_status(milliseconds(20000)), 0) << d.err();
    EXPECT_NE(d.out().find("kovra-stor-noded: shutting down"), std::string::npos) << d.out();
    EXPECT_NE(d.out().find(sig == SIGINT ? "\"signal\":\"SIGINT\"" : "\"signal\":\"SIGTERM\""), std::string::npos)
        << d.out();
    EXPECT_EQ(d.err(), "");
    auto end = kovra::stor_node::read_msg(c.replica.get(), c.replica_in);
    EXPECT_TRUE(end && std::holds_alternative<kovra::stor_node::EndOfStream>(*end));
    EXPECT_FALSE(c.repair->pull(kovra::ChunkId::of(volume, 0), 0).has_value());
    uint8_t b;
    EXPECT_LE(::recv(c.blob->socket(), &b, 1, 0), 0);
  }

  // The next daemon on the store takes its lock and finds what was flushed before the stop.
  uint16_t replica = free_port();
  Daemon next({store, loopback(replica), loopback(free_port()), loopback(free_port()), loopback(free_port())}, dir_);
  auto fd = dial(replica);
  ASSERT_TRUE(fd.has_value()) << next.err();
  InputBuffer in;
  auto opened = call(fd->get(), in, OpenChunk{.req = 1, .volume_id = volume, .chunk_idx = 0, .generation = 1, .epoch = 1});
  ASSERT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string() << next.err();
  auto read = call(fd->get(), in, Read{.session = opened.get_if<ChunkOpened>()->session, .job = JobId{1}, .deps = {},
                                       .start_block = 9, .count = 1});
  ASSERT_TRUE(read.is<ReadAck>()) << read.debug_string();
  EXPECT_EQ(std::vector<uint8_t>(read.data().span().begin(), read.data().span().end()), block);
}

// Faults the node meets are errors, written with the default log filter: a write whose block
// fails its wire hash, and a stored block found corrupt on a read.
TEST_F(NodedTest, CorruptDataIsAnErrorShownByTheDefaultLogFilter) {
  auto store = dir_ / "store";
  uint16_t replica = free_port();
  Daemon d({store.string(), loopback(replica), loopback(free_port()), loopback(free_port()), loopback(free_port())},
           dir_);
  auto fd = dial(replica);
  ASSERT_TRUE(fd.has_value()) << d.err();
  InputBuffer in;
  auto volume = kovra::Uuid::v4();
  auto opened = call(fd->get(), in, OpenChunk{.req = 1, .volume_id = volume, .chunk_idx = 0, .generation = 1, .epoch = 1});
  ASSERT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string();
  SessionId session = opened.get_if<ChunkOpened>()->session;
  std::vector<uint8_t> block(4096, 0x6d);
  const uint32_t crc = kovra::crc32c(block.data(), block.size());
  auto write = [&](uint64_t job, uint32_t hash) {
    return call(fd->get(), in, Write{.session = session, .job = JobId{job}, .deps = {}, .start_block = 0,
                                     .ctxs = {BlockCtx{hash, std::nullopt}}, .data = Bytes::copy_of(block)});
  };

  auto bad = write(1, crc ^ 1);
  ASSERT_TRUE(bad.is<WriteAck>()) << bad.debug_string();
  EXPECT_FALSE(bad.get_if<WriteAck>()->result.has_value());
  EXPECT_TRUE(d.logged("written data failed its checksum on the wire")) << d.out();

  ASSERT_TRUE(write(2, crc).get_if<WriteAck>()->result.has_value());
  ASSERT_TRUE(call(fd->get(), in, Flush{.session = session, .job = JobId{3}, .deps = {JobId{2}}, .flush_number = 1,
                                        .generation = 1, .epoch = 1})
                  .get_if<FlushAck>()
                  ->result.has_value());
  {
    std::fstream data(store / kovra::ChunkId::of(volume, 0).to_string() / kovra::stor::data_file_name(0),
                      std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(100);
    data.put('\x01');
  }
  auto read = call(fd->get(), in, Read{.session = session, .job = JobId{4}, .deps = {}, .start_block = 0, .count = 1});
  ASSERT_TRUE(read.is<ReadAck>()) << read.debug_string();
  EXPECT_FALSE(read.get_if<ReadAck>()->result.has_value());
  EXPECT_TRUE(d.logged("stored data failed its checksum")) << d.out();
  const std::string out = d.out();
  for (std::string_view message : {"written data failed its checksum", "stored data failed its checksum"}) {
    auto at = out.find(message);
    ASSERT_NE(at, std::string::npos);
    auto start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string line = out.substr(start, out.find('\n', at) - start);
    EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos) << line;
  }
}

// One storage node on loopback ports of its own, stopped and started again on its store.
struct Node {
  fs::path store;
  uint16_t replica = free_port(), repair = free_port(), control = free_port(), blob = free_port();
  std::unique_ptr<Daemon> daemon;

  void start(const fs::path& log_dir) {
    daemon = std::make_unique<Daemon>(std::vector<std::string>{store.string(), loopback(replica), loopback(repair),
                                                               loopback(control), loopback(blob)},
                                      log_dir, std::vector<std::string>{"SPDLOG_LEVEL=info"});
  }
  void stop() {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->exit_status(milliseconds(20000)), 0);
    daemon.reset();
  }
};

// A session on chunk 0 of `volume` on a node, as a storage agent opens it.
class Session {
 public:
  Session(const Node& node, const kovra::Uuid& volume) {
    auto fd = dial(node.replica);
    EXPECT_TRUE(fd.has_value());
    if (!fd) return;
    fd_ = std::move(*fd);
    auto opened = call(fd_.get(), in_, OpenChunk{.req = 1, .volume_id = volume, .chunk_idx = 0, .generation = 1,
                                                 .epoch = 1});
    EXPECT_TRUE(opened.is<ChunkOpened>()) << opened.debug_string();
    if (opened.is<ChunkOpened>()) session_ = opened.get_if<ChunkOpened>()->session;
  }
  // Writes block 0 and flushes it at `flush`.
  void write_flushed(const std::vector<uint8_t>& block, uint64_t flush) {
    auto w = call(fd_.get(), in_, Write{.session = session_, .job = JobId{++job_}, .deps = {}, .start_block = 0,
                                        .ctxs = {BlockCtx{kovra::crc32c(block.data(), block.size()), std::nullopt}},
                                        .data = Bytes::copy_of(block)});
    ASSERT_TRUE(w.is<WriteAck>() && w.get_if<WriteAck>()->result.has_value()) << w.debug_string();
    auto f = call(fd_.get(), in_, Flush{.session = session_, .job = JobId{++job_}, .deps = {JobId{job_ - 1}},
                                        .flush_number = flush, .generation = 1, .epoch = 1});
    ASSERT_TRUE(f.is<FlushAck>() && f.get_if<FlushAck>()->result.has_value()) << f.debug_string();
  }
  std::vector<uint8_t> block0() {
    auto r = call(fd_.get(), in_, Read{.session = session_, .job = JobId{++job_}, .deps = {}, .start_block = 0,
                                       .count = 1});
    EXPECT_TRUE(r.is<ReadAck>()) << r.debug_string();
    return std::vector<uint8_t>(r.data().span().begin(), r.data().span().end());
  }
  uint64_t flush_of_extent0() {
    auto v = call(fd_.get(), in_, ExtentVersionsPlease{session_});
    const auto* versions = v.get_if<ExtentVersions>();
    EXPECT_TRUE(versions) << v.debug_string();
    return versions ? versions->flushes.at(0) : 0;
  }

 private:
  kovra::UniqueFd fd_;
  InputBuffer in_;
  SessionId session_{};
  uint64_t job_ = 0;
};

// A chunk that a stopped cold restore left marked takes no session's write: the volume's next
// write lands on B alone while C is down. A later keep-set push, naming the stale C first, resumes
// the restore, which takes each extent from the most advanced of both peers: B's write.
TEST_F(NodedTest, AKeepSetPushBringsTheNewestBackToAChunkLeftByAStoppedRestore) {
  Node a{dir_ / "a"}, b{dir_ / "b"}, c{dir_ / "c"};
  for (Node* n : {&a, &b, &c}) n->start(dir_);
  const kovra::Uuid volume = kovra::Uuid::v4();
  const kovra::ChunkId chunk = kovra::ChunkId::of(volume, 0);
  const std::vector<uint8_t> p1(4096, 0x01), p2(4096, 0x02);
  for (Node* n : {&a, &b, &c}) Session(*n, volume).write_flushed(p1, 1);

  // C goes down; A's copy carries the marker a cold restore stopped by a signal leaves; the
  // volume's next write reaches B alone.
  c.stop();
  std::ofstream(a.store / chunk.to_string() / ".cold-restore").flush();
  Session(b, volume).write_flushed(p2, 2);

  // C comes back with its stale copy, and A's keep-set arrives naming it first.
  c.start(dir_);
  kovra::storage::StorNodeServiceClient control(
      grpc::CreateChannel(loopback(a.control), grpc::InsecureChannelCredentials()));
  ASSERT_TRUE(wait_for_info(a.control, control).has_value()) << a.daemon->err();
  ASSERT_TRUE(dial(c.replica).has_value()) << c.daemon->err();
  kovra::storage::OwnChunksRequest keep;
  auto* entry = keep.add_chunks();
  entry->set_chunk_id(chunk.to_string());
  entry->set_epoch(1);
  entry->set_generation(1);
  entry->set_replica_count(3);
  entry->add_repair_peers(loopback(c.repair));
  entry->add_repair_peers(loopback(b.repair));
  grpc::ClientContext ctx;
  ASSERT_TRUE(control.own_chunks(keep, &ctx).has_value());

  // Whatever the push started has ended once A's chunk is present and unmarked.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const fs::path dir = a.store / chunk.to_string();
  while (!fs::exists(dir / "super") || fs::exists(dir / ".cold-restore")) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << a.daemon->out();
    std::this_thread::sleep_for(milliseconds(20));
  }
  Session on_a(a, volume);
  EXPECT_EQ(on_a.block0(), p2) << a.daemon->out();
  EXPECT_EQ(on_a.flush_of_extent0(), 2u);
  EXPECT_EQ(Session(c, volume).flush_of_extent0(), 1u) << "C still holds the older copy";
}


// A full listener makes room for one newcomer by ending exactly one connection. 256 replica
// connections that pinged and went quiet, or 128 repair connections that never sent a request,
// fill their listener; once they have been idle over a second (what the rule lets go), a newcomer
// is served, and all but one of them still answer.
TEST_F(NodedTest, AFullListenerEndsOneConnectionForEachNewcomer) {
  Node node{dir_ / "store"};
  node.start(dir_);
  const auto volume = kovra::Uuid::v4();
  const kovra::ChunkId chunk = kovra::ChunkId::of(volume, 0);
  struct Listener {
    const char* name;
    uint16_t port;
    size_t cap;
    Message request;  // what a held connection is asked to show that it is still served
    bool asked_first;  // whether each held connection is asked once before it goes quiet
    std::function<void()> newcomer;
  };
  const Listener listeners[] = {
      {"replica", node.replica, 256, Ping{}, true,
       [&] { Session(node, volume).write_flushed(std::vector<uint8_t>(4096, 0x5a), 1); }},
      {"repair", node.repair, 128, RepairReadRequest{chunk.uuid(), 0}, false,
       [&] {
         auto conn = kovra::stor_node::RepairConn::connect(SocketAddr::v4({127, 0, 0, 1}, node.repair));
         ASSERT_TRUE(conn.has_value()) << conn.error();
         auto held = conn->holds_data(chunk);
         EXPECT_TRUE(held.has_value()) << held.error();
       }},
  };
  // Whether the connection answers the request (a closed one ends the stream or fails).
  auto answers = [](int fd, const Message& request) {
    if (!kovra::stor_node::write_msg(fd, request)) return false;
    InputBuffer in;
    auto got = kovra::stor_node::read_msg(fd, in);
    return got && std::holds_alternative<Message>(*got);
  };
  for (const Listener& l : listeners) {
    SCOPED_TRACE(l.name);
    std::vector<kovra::UniqueFd> held;
    for (size_t i = 0; i < l.cap; ++i) {
      auto fd = dial(l.port);
      ASSERT_TRUE(fd.has_value()) << i << node.daemon->err();
      kovra::stor_node::set_io_timeouts(fd->get(), milliseconds(20000));
      if (l.asked_first) {
        ASSERT_TRUE(answers(fd->get(), l.request)) << i;
      }
      held.push_back(std::move(*fd));
    }
    std::this_thread::sleep_for(milliseconds(1200));
    l.newcomer();
    size_t answering = 0;
    for (auto& fd : held) answering += answers(fd.get(), l.request);
    EXPECT_EQ(answering, l.cap - 1) << node.daemon->out();
  }
}

}  // namespace
