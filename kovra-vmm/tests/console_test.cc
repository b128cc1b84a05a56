#include "kovra/vmm/hypervisor/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <atomic>
#include <thread>

#include "hv_fixture.h"

namespace kovra::vmm {
namespace {

using testing::HypervisorTest;
using testing::slurp;
using testing::spit;

// A client whose messages the test feeds through a channel; closing it ends the stream.
class ScriptedClient : public ConsoleClientStream {
 public:
  ScriptedClient() {
    auto [tx, rx] = sync::mpsc::channel<std::expected<ConsoleInput, std::string>>(16);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  void send(std::string vm_id, std::string data) {
    std::lock_guard l(mu_);
    tx_.send(ConsoleInput{std::move(vm_id), std::move(data)});
  }
  void fail(std::string why) {
    std::lock_guard l(mu_);
    tx_.send(std::unexpected(std::move(why)));
  }
  void end() {
    std::lock_guard l(mu_);
    tx_.reset();
  }
  std::expected<std::optional<ConsoleInput>, std::string> next() override {
    auto m = rx_.recv();
    if (!m) return std::optional<ConsoleInput>();
    if (!*m) return std::unexpected(m->error());
    return std::optional<ConsoleInput>(std::move(**m));
  }

 private:
  std::mutex mu_;
  sync::mpsc::Sender<std::expected<ConsoleInput, std::string>> tx_;
  sync::mpsc::Receiver<std::expected<ConsoleInput, std::string>> rx_;
};

// Reads output until `want` bytes arrived (or a status/the end came).
std::string read_output(sync::mpsc::Receiver<ConsoleOutput>& out, size_t want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < want) {
    auto item = out.recv_until(deadline);
    if (!item || !std::holds_alternative<std::string>(*item)) break;
    got += std::get<std::string>(*item);
  }
  return got;
}

std::string pattern(size_t n) {
  std::string s = "fake-ch: booting\r\n";
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class ConsoleTest : public HypervisorTest {
 protected:
  void TearDown() override {
    // As a call's handler does: end the client streams, then join the pumps.
    for (auto& c : clients_) c->end();
    calls_.stop_and_join();
    HypervisorTest::TearDown();
  }
  std::expected<sync::mpsc::Receiver<ConsoleOutput>, Status> open(std::shared_ptr<ScriptedClient> client) {
    clients_.push_back(client);
    return open_console(*hv_, *store_, client, calls_);
  }
  std::vector<std::shared_ptr<ScriptedClient>> clients_;
  sync::TaskGroup calls_;
};

TEST_F(ConsoleTest, RecordedConsoleReplaysTheLastQuarterMebibyteThenGoesLive) {
  const size_t printed = 300000;
  ::setenv("FAKE_CH_SERIAL_BYTES", std::to_string(printed).c_str(), 1);
  create_and_start("c1");
  const auto log = *hv_->vm_dir("c1") / "console.log";
  const std::string expected = pattern(printed);
  ASSERT_TRUE(testing::eventually([&] { return slurp(log).size() == expected.size(); }));

  auto client = std::make_shared<ScriptedClient>();
  client->send("c1", "not delivered");
  auto out = open(client);
  ASSERT_TRUE(out) << out.error().message;
  std::string replay = read_output(*out, kConsoleReplayBytes);
  ASSERT_EQ(replay.size(), 262144u);
  EXPECT_EQ(replay, expected.substr(expected.size() - 262144));

  client->send("c1", "");  // skipped
  client->send("c1", "hello guest");
  std::string live = read_output(*out, 11);
  EXPECT_EQ(live, "hello guest");  // the fake guest echoes its input
  EXPECT_EQ(slurp(log).find("not delivered"), std::string::npos);
}

TEST_F(ConsoleTest, ConsoleLogIsCutBackToItsTail) {
  const size_t printed = 2 * kConsoleLogCap;
  ::setenv("FAKE_CH_SERIAL_BYTES", std::to_string(printed).c_str(), 1);
  create_and_start("c2");
  const auto log = *hv_->vm_dir("c2") / "console.log";
  const std::string expected = pattern(printed);
  // Once all output is recorded the log is a tail of it, no longer than the cap.
  ASSERT_TRUE(testing::eventually([&] {
    std::string s = slurp(log);
    return s.size() >= kConsoleReplayBytes && s.size() <= kConsoleLogCap && expected.ends_with(s) &&
           s.ends_with(expected.substr(expected.size() - 100));
  }));
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A console opened now still starts with exactly the last 256 KiB.
  auto client = std::make_shared<ScriptedClient>();
  client->send("c2", "");
  auto out = open(client);
  ASSERT_TRUE(out);
  EXPECT_EQ(read_output(*out, kConsoleReplayBytes), expected.substr(expected.size() - kConsoleReplayBytes));
}

TEST_F(ConsoleTest, RefusalsBeforeTheCallIsSetUp) {
  ASSERT_TRUE(store_->create_internal("stopped", std::nullopt, to_wire(testing::firmware_config()), false));
  ASSERT_TRUE(store_->create_internal("norow", std::nullopt, to_wire(testing::firmware_config()), false));
  ASSERT_TRUE(store_->update_state("norow", VmState::Running));
  ASSERT_TRUE(store_->create_internal("nosock", std::nullopt, to_wire(testing::firmware_config()), false));
  ASSERT_TRUE(store_->update_state("nosock", VmState::Running));
  ASSERT_TRUE(store_->record_runtime("nosock", 1, "/x/api.sock", (dir_.path() / "absent" / "serial.sock").string()));
  // A socket file nobody listens on.
  auto dead = dir_.path() / "dead.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, dead.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_TRUE(store_->create_internal("deadsock", std::nullopt, to_wire(testing::firmware_config()), false));
  ASSERT_TRUE(store_->update_state("deadsock", VmState::Running));
  ASSERT_TRUE(store_->record_runtime("deadsock", 1, "/x/api.sock", dead.string()));

  struct Case {
    std::function<void(ScriptedClient&)> script;
    Status expected;
  };
  const std::vector<Case> cases = {
      {[](ScriptedClient& c) { c.end(); }, {StatusCode::InvalidArgument, "No input received"}},
      {[](ScriptedClient& c) { c.fail("stream reset"); }, {StatusCode::Internal, "stream reset"}},
      {[](ScriptedClient& c) { c.send("", "x"); }, {StatusCode::InvalidArgument, "vm_id is required in first message"}},
      {[](ScriptedClient& c) { c.send("ghost", ""); }, {StatusCode::NotFound, "VM ghost not found"}},
      {[](ScriptedClient& c) { c.send("stopped", ""); }, {StatusCode::FailedPrecondition, "VM is not running"}},
      {[](ScriptedClient& c) { c.send("norow", ""); }, {StatusCode::Unavailable, "Console not available"}},
      {[](ScriptedClient& c) { c.send("nosock", ""); }, {StatusCode::Unavailable, "Console not available"}},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<ScriptedClient>();
    c.script(*client);
    auto r = open(client);
    ASSERT_FALSE(r) << c.expected.message;
    EXPECT_EQ(r.error(), c.expected);
  }
  auto client = std::make_shared<ScriptedClient>();
  client->send("deadsock", "");
  auto r = open(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::Internal);
  EXPECT_TRUE(r.error().message.starts_with("Failed to connect to console: ")) << r.error().message;
}

TEST_F(ConsoleTest, DirectSocketCallWhenNoRecorderIsRegistered) {
  create_and_start("d1");
  ASSERT_TRUE(testing::eventually([&] { return slurp(*hv_->vm_dir("d1") / "console.log").size() > 0; }));
  // As for a VM taken over after a restart: nothing registered.
  hv_->console_inputs()->remove_if_same("d1", *hv_->console_inputs()->find("d1"));
  auto client = std::make_shared<ScriptedClient>();
  client->send("d1", "");
  auto out = open(client);
  ASSERT_TRUE(out) << out.error().message;
  client->send("d1", "ping");
  EXPECT_EQ(read_output(*out, 4), "ping");
}

TEST_F(ConsoleTest, KernelBootConsoleFollowsTheLogFileOnly) {
  ProtoConfig c = testing::firmware_config();
  c.boot_mode = 2;
  c.kernel = "/boot/vmlinuz";
  create_and_start("kb", c);
  auto log = *hv_->vm_dir("kb") / "console.log";
  ASSERT_TRUE(testing::eventually([&] { return slurp(log).size() > 0; }));
  auto client = std::make_shared<ScriptedClient>();
  client->send("kb", "");
  auto out = open(client);
  ASSERT_TRUE(out) << out.error().message;
  client->send("kb", "discarded");
  {
    std::ofstream append(log, std::ios::app | std::ios::binary);
    append << "later line\n";
  }
  EXPECT_EQ(read_output(*out, 11), "later line\n");
}

// A listening socket standing in for a hypervisor's serial socket.
class SerialListener {
 public:
  explicit SerialListener(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ::unlink(path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~SerialListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The recorder's connection, or -1 when none comes within 30 s.
  int accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Runs the recorder of `sock` as a task of `tasks`; `done` is raised when it returns.
void start_recorder(sync::TaskGroup& tasks, const std::filesystem::path& sock, const std::filesystem::path& log,
                    std::shared_ptr<ConsoleInputs> inputs, ConsoleSender own, ConsoleReceiver input,
                    std::atomic<bool>& done) {
  ASSERT_TRUE(tasks.spawn("recorder", [&tasks, &done, sock, log, inputs, own = std::move(own),
                                       rx = std::move(input)](std::stop_token stop) mutable {
    record_serial(stop, tasks, "vm", sock, log, inputs, std::move(own), std::move(rx));
    done = true;
  }));
}

TEST(SerialRecorder, RemovesOnlyItsOwnRegistration) {
  testing::TempDir dir;
  auto sock_path = dir.path() / "serial.sock";
  for (bool replaced : {false, true}) {
    SerialListener listener(sock_path);
    ASSERT_TRUE(listener.ok());
    auto inputs = std::make_shared<ConsoleInputs>();
    auto [tx, rx] = sync::mpsc::channel<ConsoleBytes>(64);
    inputs->insert("vm", tx);
    sync::TaskGroup tasks;
    std::atomic<bool> recorder_done{false};
    start_recorder(tasks, sock_path, dir.path() / "console.log", inputs, tx, std::move(rx), recorder_done);
    int conn = listener.accept();
    ASSERT_GE(conn, 0);
    auto [newer, newer_rx] = sync::mpsc::channel<ConsoleBytes>(64);
    if (replaced) inputs->insert("vm", newer);
    ::send(conn, "bye", 3, MSG_NOSIGNAL);
    ::close(conn);
    ASSERT_TRUE(testing::eventually([&] { return recorder_done.load(); }));
    auto left = inputs->find("vm");
    if (replaced) {
      ASSERT_TRUE(left);
      EXPECT_TRUE(left->same_channel(newer));
    } else {
      EXPECT_FALSE(left);
    }
    EXPECT_TRUE(slurp(dir.path() / "console.log").ends_with("bye"));
    tx.reset();
    newer.reset();
    tasks.stop_and_join();
  }
}

TEST(SerialRecorder, StopEndsARecorderWhoseHypervisorStaysSilent) {
  testing::TempDir dir;
  auto sock_path = dir.path() / "serial.sock";
  SerialListener listener(sock_path);
  ASSERT_TRUE(listener.ok());
  auto inputs = std::make_shared<ConsoleInputs>();
  auto [tx, rx] = sync::mpsc::channel<ConsoleBytes>(64);
  inputs->insert("vm", tx);
  std::atomic<bool> recorder_done{false};
  {
    sync::TaskGroup tasks;
    start_recorder(tasks, sock_path, dir.path() / "console.log", inputs, tx, std::move(rx), recorder_done);
    int conn = listener.accept();
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(testing::eventually([&] { return tasks.running() == 2; }));  // recorder and input writer
    tasks.stop_and_join();  // neither the socket nor the input channel ever moves again
    ::close(conn);
  }
  EXPECT_TRUE(recorder_done);
  EXPECT_FALSE(inputs->find("vm"));
}

}  // namespace
}  // namespace kovra::vmm
