// The guest-agent channel: context ids, the connect handshake, the agent client's redial through
// the fake hypervisor's relay, and the ready-signal listener.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "hv_fixture.h"
#include "kovra/testing/fake_guest_agent.h"
#include "kovra/vmm/hypervisor/unix_socket.h"
#include "kovra/vmm/pod_service/ready_listener.h"
#include "kovra/vmm/pod_service/vsock_client.h"

namespace kovra::vmm::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The table pins exact results, so a change to the hash or to how it is reduced to 32 bits fails
// here.
TEST(VsockCid, KnownIdsAndRange) {
  struct Row {
    std::string id;
    uint32_t cid;
  };
  // The lengths sit around an 8-byte block: seven characters plus the closing 0xFF make 8 bytes,
  // eight characters make 9 and spill into a second block.
  const Row rows[] = {
      {"abc", 1166125312},   // 61 62 63 FF: h = 0xEF09E0F4895A251D
      {"", 3838244998},
      {"pod-1", 2208021423},
      {"0123456", 1329274221},   // with the 0xFF, one whole block
      {"01234567", 1292552032},  // a whole block and a final one
      {"9f8e7d6c-5b4a-4321-8fed-cba987654321", 3275910996},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(vm_id_to_cid(row.id), row.cid);
    // The same text in another buffer has to give the same cid: the mapping may depend on the
    // characters alone.
    EXPECT_EQ(vm_id_to_cid(row.id), vm_id_to_cid(std::string(row.id)));
  }
  // Cids 0 to 2 are reserved in vsock and 4294967295 is the wildcard, which leaves 3 to 4294967294
  // for guests.
  for (int i = 0; i < 2000; ++i) {
    const uint32_t cid = vm_id_to_cid("vm-" + std::to_string(i));
    ASSERT_GE(cid, 3u);
    ASSERT_LE(cid, 4294967294u);
  }
}

TEST(VsockPaths, SocketUnderTheVmDirectory) {
  // The id becomes a directory of its own below "vm"; RelayTest builds the same layout by hand in
  // its scratch directory.
  EXPECT_EQ(vsock_socket_path("/var/lib/kovra/vmm", "p1"), std::filesystem::path("/var/lib/kovra/vmm/vm/p1/vsock.sock"));
}

// A connected pair: the manager's end and the hypervisor's.
struct Pair {
  UniqueFd ours, theirs;
  Pair() {
    int fds[2];
    // A constructor cannot use the ASSERT macros, which return from the function, hence EXPECT.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
};

// One thread plays both ends: the answer is already queued in the socket when the handshake
// starts, so nothing has to run beside it.
TEST(VsockHandshake, AnswerTable) {
  struct Row {
    std::string answer;  // sent, then the hypervisor's end is closed
    bool ok;
    std::string text;  // response when ok, error text otherwise
  };
  // A pass needs the first two bytes to be "OK" in capitals, whatever follows, so "OKAY" passes
  // and "ok" does not. A refusal is quoted with the white space around it trimmed. The 300-byte
  // row has no line feed and runs into the 256-byte limit.
  const Row rows[] = {
      {"OK\n", true, "OK"},
      {"OK 1073741824\n", true, "OK 1073741824"},
      {"OK", true, "OK"},  // end of stream instead of a line feed
      {"OKAY\n", true, "OKAY"},
      {"ok\n", false, "vsock handshake failed: ok"},
      {"Ok 12\n", false, "vsock handshake failed: Ok 12"},
      {"O", false, "vsock handshake failed: O"},
      {"", false, "vsock handshake failed: "},
      {"  refused by guest \r\n", false, "vsock handshake failed: refused by guest"},
      {"\xff\xfe\n", false, "stream did not contain valid UTF-8"},
      {std::string(300, 'O'), false, "vsock handshake failed: answer longer than 256 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.substr(0, 20));
    Pair p;
    // After this just the write half is shut: the handshake meets the end of the stream behind the
    // answer, while the connect line it sends can still be received here.
    ASSERT_TRUE(send_all(p.theirs.get(), row.answer));
    ::shutdown(p.theirs.get(), SHUT_WR);
    auto r = vsock_connect_handshake(p.ours.get(), kAgentPort, Clock::now() + 5s);
    ASSERT_EQ(r.has_value(), row.ok) << (r ? *r : r.error().message());
    EXPECT_EQ(r ? *r : r.error().message(), row.text);
    // The connect line is the 13 bytes "CONNECT 1024\n".
    char buf[64] = {};
    // The handshake has returned, so its line must be waiting already; without blocking, a line
    // that was not sent fails the test instead of hanging it.
    EXPECT_EQ(::recv(p.theirs.get(), buf, sizeof buf, MSG_DONTWAIT), 13);
    EXPECT_EQ(std::string(buf), "CONNECT 1024\n");
  }
}

// The channel goes on using the descriptor after the handshake, so reading past the line feed
// would swallow the first bytes of the peer's next protocol.
TEST(VsockHandshake, BytesAfterTheLineStayInTheStream) {
  Pair p;
  ASSERT_TRUE(send_all(p.theirs.get(), "OK 7\nPRI * HTTP/2.0"));
  auto r = vsock_connect_handshake(p.ours.get(), 1025, Clock::now() + 5s);
  ASSERT_TRUE(r) << r.error().message();
  char buf[64] = {};
  // Of the 19 bytes sent, the handshake takes the 5 of "OK 7\n" and leaves these 14.
  ASSERT_EQ(::recv(p.ours.get(), buf, sizeof buf, 0), 14);
  EXPECT_EQ(std::string(buf), "PRI * HTTP/2.0");
}

// A hypervisor that accepts and never answers: the dial gives up after the 5 s bound.
TEST(VsockHandshake, SilentHypervisorTimesOut) {
  TempDir dir;
  const auto path = dir.path() / "vsock.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path comes to 27 characters and a NUL, within the 108 bytes of sun_path on Linux.
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing here calls accept: the kernel completes the connect from the backlog, so the dial
  // succeeds and the time runs out while waiting for the answer.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto ch = create_vsock_channel(path, kAgentPort, kVsockConnectTimeout);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().kind(), VsockErrorKind::TimedOut);
  EXPECT_TRUE(ch.error().message().starts_with("Failed to connect via vsock: ")) << ch.error().message();
}

TEST(VsockHandshake, NothingListening) {
  TempDir dir;
  // The directory exists but the socket file does not, so the system's text for ENOENT follows the
  // same prefix that the timeout carries.
  auto ch = create_vsock_channel(dir.path() / "vsock.sock", kAgentPort, 1s);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "Failed to connect via vsock: No such file or directory");
}

// The fake hypervisor relaying a vsock socket to a fake agent process.
class RelayTest : public ::testing::Test {
 protected:
  // The fake hypervisor takes its settings from environment variables, so they have to be set
  // before launch() spawns it. The agent starts first because its socket path is one of them.
  void SetUp() override {
    dir_ = tmp_.path() / "vm" / "p1";
    std::filesystem::create_directories(dir_);
    auto agent = kovra::testing::FakeGuestAgent::start(tmp_.path() / "agent.sock");
    ASSERT_TRUE(agent) << agent.error();
    agent_ = std::move(*agent);
    ::setenv("FAKE_CH_MAX_LIFETIME_S", "60", 1);
    ::setenv("FAKE_CH_AGENT_SOCKET", agent_->socket().c_str(), 1);
  }
  // The environment outlives the fixture, so the agent socket and the mode are cleared for later
  // tests. hv_ is null when the test failed before the spawn; otherwise the process is killed and
  // waited for before the scratch directory goes.
  void TearDown() override {
    ::unsetenv("FAKE_CH_AGENT_SOCKET");
    ::unsetenv("FAKE_CH_MODE");
    if (hv_) {
      (void)hv_->kill();
      (void)hv_->wait_until(Clock::now() + 2s);
    }
  }
  void launch(const std::string& mode = "") {
    // An empty mode unsets the variable, so a value set earlier in the process cannot reach this
    // child.
    if (mode.empty()) {
      ::unsetenv("FAKE_CH_MODE");
    } else {
      ::setenv("FAKE_CH_MODE", mode.c_str(), 1);
    }
    auto child = ChildProcess::spawn(
        {KOVRA_FAKE_HYPERVISOR, "--api-socket", "path=" + (dir_ / "api.sock").string(), "--event-monitor",
         "path=" + (dir_ / "events.json").string(), "--kernel", "/img/bzImage", "--serial",
         "file=" + (dir_ / "console.log").string(), "--console", "off", "--cpus", "boot=1", "--memory", "size=64M",
         "--vsock", "cid=3,socket=" + vsock().string()},
        {});
    ASSERT_TRUE(child);
    hv_ = *child;
    // The child creates its socket some time after the spawn; a test that connected sooner would
    // fail with "No such file or directory".
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(vsock()); }));
  }
  std::filesystem::path vsock() const { return dir_ / "vsock.sock"; }
  // Reads the dials as the hypervisor's side logged them, which checks the client's own dials()
  // count independently. Other log lines are skipped.
  std::vector<std::string> connect_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_ / "fake-ch.vsock"));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("CONNECT")) lines.push_back(l);
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the directory is removed after the agent whose
  // socket lies in it.
  TempDir tmp_;
  std::filesystem::path dir_;
  std::unique_ptr<kovra::testing::FakeGuestAgent> agent_;
  std::shared_ptr<ChildProcess> hv_;
};

TEST_F(RelayTest, DroppedConnectionIsDialledAgainOnTheNextCall) {
  launch();
  auto client = OneClient::connect(vsock());
  ASSERT_TRUE(client) << client.error().message();
  one::CreatePodRequest create;
  create.set_id("p1");
  create.set_name("web");
  // The pod created here is what the second call looks up, which shows that the redial reached the
  // same agent with its state.
  auto created = (*client)->call(one::one_service::create_pod, create, 5s, nullptr);
  ASSERT_TRUE(created) << created.error().error_message();
  EXPECT_EQ(created->name(), "web");

  spit(dir_ / "fake-ch.mode", "drop-relay");
  // The fake clears the word once it has acted; a call made before that could still travel over
  // the old connection.
  ASSERT_TRUE(eventually([&] { return slurp(dir_ / "fake-ch.mode").find("drop-relay") == std::string::npos; }));
  one::GetPodRequest get;
  get.set_id("p1");
  // The fake closed its end before it cleared the word: the very next call dials again.
  auto pod = (*client)->call(one::one_service::get_pod, get, 5s, nullptr);
  ASSERT_TRUE(pod) << pod.error().error_message();
  EXPECT_EQ(pod->name(), "web");
  // One dial from connect() and one for the redial; a higher count would mean a needless extra
  // attempt.
  EXPECT_EQ((*client)->dials(), 2u);
  EXPECT_EQ(connect_lines(), (std::vector<std::string>{"CONNECT 1024", "CONNECT 1024"}));
}

TEST_F(RelayTest, GarbledAnswerFailsTheConnect) {
  launch("garble-vsock");
  auto client = OneClient::connect(vsock());
  ASSERT_FALSE(client);
  // The same refusal as in the answer table, here through a whole connect, which puts its own
  // prefix before the handshake's text.
  EXPECT_EQ(client.error().message(), "Failed to connect via vsock: vsock handshake failed: garbled");
}

TEST_F(RelayTest, UnreachableAgentAnswersServiceNotReady) {
  launch();
  auto client = OneClient::connect(vsock());
  ASSERT_TRUE(client) << client.error().message();
  agent_.reset();  // the guest's agent is gone: the relay closes, and so does every new one
  one::GetPodRequest get;
  get.set_id("p1");
  std::expected<one::Pod, grpc::Status> pod;
  // The status can differ while the relay is still closing, so calls are repeated until one
  // answers UNKNOWN. pod is declared outside the lambda so that the last status can be checked
  // afterwards.
  ASSERT_TRUE(eventually([&] {
    pod = (*client)->call(one::one_service::get_pod, get, 2s, nullptr);
    return !pod && pod.error().error_code() == grpc::StatusCode::UNKNOWN;
  }));
  EXPECT_TRUE(pod.error().error_message().starts_with("Service was not ready: ")) << pod.error().error_message();
}

// ---------------------------------------------------------------- ready listener

class ReadyTest : public ::testing::Test {
 protected:
  std::filesystem::path vsock() const { return dir_.path() / "vsock.sock"; }
  // bind() is given the vsock path and the port and derives this name itself: "vsock.sock" and
  // 1025 give "vsock.sock_1025".
  std::filesystem::path ready() const { return dir_.path() / "vsock.sock_1025"; }
  TempDir dir_;
};

TEST_F(ReadyTest, StaleFileIsReplacedAndAGuestThatSendsAnythingIsReady) {
  // Binding a Unix socket to a path that exists fails with EADDRINUSE, so bind() has to clear the
  // leftover first, even though it is a plain file.
  spit(ready(), "left over from an earlier run");
  auto listener = ReadySignalListener::bind(vsock(), kReadyPort);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(listener->path(), ready());
  // wait() blocks, so the guest needs a thread of its own. The socket is bound by now, so it does
  // not matter whether the guest connects before or after wait() begins.
  std::jthread guest([&] {
    UniqueFd fd = connect_unix(ready());
    if (fd) send_all(fd.get(), std::string(100, 'r'));
  });
  // wait() is called on an rvalue: it uses the listener up, and a second wait needs a new bind().
  auto r = std::move(*listener).wait(5s, nullptr);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(ready()));
  // Only one connection is ever taken: the listener is closed and its file gone.
  EXPECT_FALSE(connect_unix(ready()));
}

TEST_F(ReadyTest, NoGuestTimesOutAndRemovesTheFile) {
  auto listener = ReadySignalListener::bind(vsock(), kReadyPort);
  ASSERT_TRUE(listener);
  auto r = std::move(*listener).wait(200ms, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ReadyErrorKind::TimedOut);
  EXPECT_EQ(r.error().message(), "Timeout waiting for ready signal");
  EXPECT_FALSE(std::filesystem::exists(ready()));
}

TEST_F(ReadyTest, CancelledWaitAndDroppedListenerLeaveNoFile) {
  {
    // Leaving this block destroys a listener that was never waited on, so its destructor has to
    // remove the file.
    auto listener = ReadySignalListener::bind(vsock(), kReadyPort);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(std::filesystem::exists(ready()));
  }
  EXPECT_FALSE(std::filesystem::exists(ready()));
  auto listener = ReadySignalListener::bind(vsock(), kReadyPort);
  ASSERT_TRUE(listener);
  // The callback asks for cancellation from its first call, so the wait ends as Cancelled and not
  // at its 10 s limit.
  auto r = std::move(*listener).wait(10s, [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ReadyErrorKind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(ready()));
}

TEST_F(ReadyTest, UnbindablePathIsAnError) {
  // The parent directory is missing, so the failure comes from bind() itself, before there is
  // anything to wait on.
  auto r = ReadySignalListener::bind(dir_.path() / "missing" / "vsock.sock", kReadyPort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace kovra::vmm::testing
