// The fake hypervisor's guest mode, as a process. The plumbing (command line, console both ways,
// every way out stopping the guest first) is checked with a stand-in for QEMU, a shell script that
// talks on its console; the whole road with a real guest under QEMU on a vhost-user disk that
// qemu-storage-daemon exports from a plain file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kovra/testing/guest.h"
#include "kovra/testing/guest_plan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace plan = kovra::testing::guest_plan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kovra::testing::fields;
using kovra::testing::guest_lines;

// A guest boot takes seconds under software emulation, a minute or more on a busy machine.
constexpr auto kBootDeadline = 240s;
constexpr auto kShortDeadline = 20s;
constexpr uint64_t kDiskBytes = 64 * plan::kMiB;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kovra-fakech-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

fs::path proc(pid_t pid, const char* name) { return fs::path("/proc") / std::to_string(pid) / name; }

// Gone: no such process, a zombie, or the number taken by a program that is not the guest's.
bool guest_gone(pid_t pid) {
  const std::string stat = slurp(proc(pid, "stat"));
  if (stat.empty()) return true;
  const auto paren = stat.rfind(')');
  if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
  return slurp(proc(pid, "cmdline")).find("qemu-system") == std::string::npos;
}

bool shutdown_reported(const fs::path& events) { return slurp(events).find("\"event\": \"shutdown\"") != std::string::npos; }

struct FakeOptions {
  bool serial_socket = false;
  std::vector<std::string> disks;
  std::string memory = "size=256M,shared=on";
  std::string cpus = "boot=2";
  std::map<std::string, std::string> env;  // FAKE_CH_* settings; every other FAKE_CH_* is unset
};

// The fake as a child process, in a VM directory of its own, as the VM manager starts it.
class Fake {
 public:
  Fake(const fs::path& dir, const FakeOptions& o) : dir_(dir) {
    fs::create_directories(dir_);
    std::vector<std::string> argv = {KOVRA_FAKE_HYPERVISOR, "--api-socket", "path=" + api().string(),
                                     "--event-monitor", "path=" + events().string(), "--kernel", "/nonexistent/fw",
                                     "--serial",
                                     o.serial_socket ? "socket=" + serial_socket().string()
                                                     : "file=" + console().string(),
                                     "--console", "off", "--cpus", o.cpus, "--memory", o.memory};
    if (!o.disks.empty()) argv.push_back("--disk");
    for (const auto& d : o.disks) argv.push_back(d);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "FAKE_CH_", 8) != 0) env.emplace_back(*e);
    for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string out = (dir_ / "fake.stdout").string(), err = (dir_ / "fake.stderr").string();
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
  }
  ~Fake() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    wait_exit(kShortDeadline);
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  pid_t pid() const { return pid_; }
  fs::path api() const { return dir_ / "api.sock"; }
  fs::path events() const { return dir_ / "events.json"; }
  fs::path console() const { return dir_ / "console.log"; }
  fs::path serial_socket() const { return dir_ / "serial.sock"; }
  std::string stderr_text() const { return slurp(dir_ / "fake.stderr"); }

  // The guests the fake started: process id and disk socket, in order.
  std::vector<std::pair<pid_t, std::string>> guests() const {
    std::vector<std::pair<pid_t, std::string>> out;
    std::istringstream in(slurp(dir_ / "fake-ch.guests"));
    pid_t pid;
    std::string socket;
    while (in >> pid >> socket) out.emplace_back(pid, socket);
    return out;
  }
  // Waits for `n` guests to be started and returns the first's process id.
  pid_t wait_guests(size_t n = 1) const {
    wait_until([&] { return guests().size() >= n; }, kShortDeadline);
    auto g = guests();
    return g.size() >= n ? g[0].first : -1;
  }

  bool running() {
    if (status_) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = st;
    return false;
  }
  // The wait status once the fake has ended within `limit`.
  std::optional<int> wait_exit(Clock::duration limit) {
    wait_until([&] { return !running(); }, limit);
    return status_;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

int connect_unix(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One empty PUT on the API socket; the status line of the answer.
std::string put(const fs::path& api, const std::string& path) {
  int fd = -1;
  wait_until([&] { return (fd = connect_unix(api)) >= 0; }, kShortDeadline);
  if (fd < 0) return "no API socket";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "PUT " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  [[maybe_unused]] auto w = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp.substr(0, resp.find("\r\n"));
}

// A client of the serial socket, as the VM manager's recorder is.
class SerialClient {
 public:
  explicit SerialClient(const fs::path& socket) {
    wait_until([&] { return (fd_ = connect_unix(socket)) >= 0; }, kShortDeadline);
  }
  ~SerialClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  const std::string& text() const { return text_; }
  void send(const std::string& s) { [[maybe_unused]] auto w = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `done` holds, the fake closes the connection, or `limit` passes.
  bool read_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (fd_ < 0 || Clock::now() >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return done();
      }
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool wait_for(const std::string& needle, Clock::duration limit) {
    return read_until([&] { return text_.find(needle) != std::string::npos; }, limit);
  }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  std::string text_;
};

// A stand-in for QEMU: records its arguments next to itself, says it is up, answers every line on
// its console, and ends with status 0 on "off" (a guest powering off) or 3 on "fail"; like QEMU,
// it stays when its console input ends.
fs::path write_stand_in(const fs::path& dir) {
  const fs::path p = dir / "qemu-system-stand-in";
  std::ofstream(p) << "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > \"$0.args.$$.tmp\" && mv \"$0.args.$$.tmp\" \"$0.args.$$\"\n"
                      "echo \"stand-in up $$\"\n"
                      "while read -r line; do\n"
                      "  case \"$line\" in\n"
                      "    off) echo 'stand-in powers off'; exit 0 ;;\n"
                      "    fail) exit 3 ;;\n"
                      "    *) echo \"stand-in got $line\" ;;\n"
                      "  esac\n"
                      "done\n"
                      "while :; do sleep 1; done\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class GuestModePlumbing : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_ = write_stand_in(dir_.path());
    std::ofstream(dir_.path() / "kernel") << "k";
    std::ofstream(dir_.path() / "initramfs") << "i";
  }
  FakeOptions options(std::vector<std::string> disks) const {
    FakeOptions o;
    o.disks = std::move(disks);
    o.env = {{"FAKE_CH_MODE", "guest"},
             {"FAKE_CH_GUEST_KERNEL", (dir_.path() / "kernel").string()},
             {"FAKE_CH_GUEST_INITRAMFS", (dir_.path() / "initramfs").string()},
             {"FAKE_CH_GUEST_QEMU", stand_in_.string()},
             {"FAKE_CH_GUEST_ARGS", "kovra.seed=9 kovra.span=1M"}};
    return o;
  }
  std::vector<std::string> args_of(pid_t pid) const {
    std::vector<std::string> out;
    const fs::path file = stand_in_.string() + ".args." + std::to_string(pid);
    wait_until([&] { return fs::exists(file); }, kShortDeadline);
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  fs::path stand_in_;
};

TEST_F(GuestModePlumbing, UnusableSettingsEndTheFakeAtOnceNamingTheVariable) {
  struct Case {
    const char* what;
    const char* var;
    const char* value;  // nullptr: unset
  };
  const Case cases[] = {
      {"no kernel", "FAKE_CH_GUEST_KERNEL", nullptr},
      {"unreadable kernel", "FAKE_CH_GUEST_KERNEL", "/nonexistent/vmlinuz"},
      {"no initramfs", "FAKE_CH_GUEST_INITRAMFS", nullptr},
      {"unreadable initramfs", "FAKE_CH_GUEST_INITRAMFS", "/nonexistent/initramfs"},
      {"QEMU that is not there", "FAKE_CH_GUEST_QEMU", "/nonexistent/qemu-system-x86_64"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto o = options({"vhost_user=true,socket=/nonexistent/disk.sock"});
    if (c.value == nullptr) o.env.erase(c.var);
    else o.env[c.var] = c.value;
    Fake fake(dir_.path() / ("vm" + std::to_string(n++)), o);
    auto st = fake.wait_exit(kShortDeadline);
    ASSERT_TRUE(st.has_value()) << c.what;
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << c.what;
    EXPECT_NE(fake.stderr_text().find(c.var), std::string::npos) << c.what << ": " << fake.stderr_text();
    EXPECT_TRUE(fake.guests().empty()) << c.what;
  }
}

// One guest per vhost-user disk with the VM's vCPUs and memory and the settings' kernel, initramfs
// and arguments; their consoles reach the serial socket's client and what it types reaches them.
TEST_F(GuestModePlumbing, OneGuestPerVhostUserDiskWithItsConsoleBothWays) {
  auto o = options({"vhost_user=true,socket=/run/first.sock", "path=/var/disk.raw,image_type=raw",
                    "vhost_user=true,socket=/run/second.sock"});
  o.serial_socket = true;
  o.cpus = "boot=3";
  o.memory = "size=384M,shared=on";
  Fake fake(dir_.path() / "vm", o);
  ASSERT_NE(fake.wait_guests(2), -1) << fake.stderr_text();
  const auto guests = fake.guests();
  ASSERT_EQ(guests.size(), 2u);
  EXPECT_EQ(guests[0].second, "/run/first.sock");
  EXPECT_EQ(guests[1].second, "/run/second.sock");

  const auto args = args_of(guests[0].first);
  auto after = [&](const std::string& opt) {
    auto it = std::find(args.begin(), args.end(), opt);
    return it == args.end() || it + 1 == args.end() ? std::string("<missing>") : *(it + 1);
  };
  EXPECT_EQ(after("-machine"), "q35,accel=tcg");
  EXPECT_EQ(after("-smp"), "3");
  EXPECT_EQ(after("-m"), "384M");
  EXPECT_EQ(after("-object"), "memory-backend-memfd,id=mem,size=384M,share=on");
  EXPECT_EQ(after("-numa"), "node,memdev=mem");
  EXPECT_EQ(after("-kernel"), (dir_.path() / "kernel").string());
  EXPECT_EQ(after("-initrd"), (dir_.path() / "initramfs").string());
  EXPECT_EQ(after("-append"), "console=ttyS0 panic=-1 quiet kovra.seed=9 kovra.span=1M");
  EXPECT_EQ(after("-serial"), "stdio");
  EXPECT_EQ(after("-chardev"), "socket,id=disk0,path=/run/first.sock,reconnect=1");
  EXPECT_EQ(after("-device"), "vhost-user-blk-pci,chardev=disk0,num-queues=1");
  EXPECT_NE(std::find(args.begin(), args.end(), "-no-reboot"), args.end());
  EXPECT_EQ(args_of(guests[1].first).back(), "vhost-user-blk-pci,chardev=disk0,num-queues=1");

  // What the guests printed before anyone listened is held for the first client; after that,
  // typed lines reach both guests and their answers come back.
  ASSERT_TRUE(wait_until([&] { return !args_of(guests[1].first).empty(); }, kShortDeadline));
  std::this_thread::sleep_for(200ms);
  SerialClient client(fake.serial_socket());
  ASSERT_TRUE(client.connected());
  for (const auto& [pid, socket] : guests)
    EXPECT_TRUE(client.wait_for("stand-in up " + std::to_string(pid), kShortDeadline)) << client.text();
  client.send("hello guests\n");
  EXPECT_TRUE(client.read_until([&] { return client.count("stand-in got hello guests") == 2; }, kShortDeadline))
      << client.text();
  // The fake itself no longer echoes input in guest mode: the guests' answers are all there is.
  client.read_until([] { return false; }, 300ms);
  EXPECT_EQ(client.count("hello guests"), 2u) << client.text();
}

// Every way out of the fake stops its guest first; a guest that ends by itself is a power-off
// (status 0) or a failure of the fake (any other status).
TEST_F(GuestModePlumbing, EveryWayOutStopsTheGuestFirst) {
  enum class After { alive_with_shutdown, exit0, signal, exit1 };
  struct Case {
    const char* what;
    std::function<void(Fake&)> act;
    After after;
    int signo = 0;
  };
  auto call = [](const char* path) {
    return [path](Fake& f) {
      // The answer comes once the guest is gone.
      EXPECT_EQ(put(f.api(), path), "HTTP/1.1 204 No Content") << path;
      EXPECT_TRUE(guest_gone(f.guests().at(0).first)) << path << " answered before the guest was stopped";
    };
  };
  auto sig = [](int s) { return [s](Fake& f) { ::kill(f.pid(), s); }; };
  auto type = [](const char* line) {
    return [line](Fake& f) {
      SerialClient c(f.serial_socket());
      c.send(std::string(line) + "\n");
      c.read_until([] { return false; }, 300ms);
    };
  };
  const Case cases[] = {
      {"vm.shutdown", call("/api/v1/vm.shutdown"), After::alive_with_shutdown},
      {"vm.power-button", call("/api/v1/vm.power-button"), After::alive_with_shutdown},
      {"vm.delete", call("/api/v1/vm.delete"), After::alive_with_shutdown},
      {"vmm.shutdown", call("/api/v1/vmm.shutdown"), After::exit0},
      {"SIGTERM", sig(SIGTERM), After::signal, SIGTERM},
      {"SIGINT", sig(SIGINT), After::signal, SIGINT},
      {"SIGKILL", sig(SIGKILL), After::signal, SIGKILL},
      {"end of lifetime", [](Fake&) {}, After::exit0},
      {"guest powers off", type("off"), After::alive_with_shutdown},
      {"guest fails", type("fail"), After::exit1},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto o = options({"vhost_user=true,socket=/run/disk.sock"});
    o.serial_socket = true;
    if (std::string(c.what) == "end of lifetime") o.env["FAKE_CH_MAX_LIFETIME_S"] = "1";
    Fake fake(dir_.path() / ("vm" + std::to_string(n++)), o);
    const pid_t guest = fake.wait_guests();
    ASSERT_NE(guest, -1) << c.what << ": " << fake.stderr_text();
    ASSERT_FALSE(args_of(guest).empty()) << c.what;
    ASSERT_FALSE(guest_gone(guest)) << c.what;
    c.act(fake);
    EXPECT_TRUE(wait_until([&] { return guest_gone(guest); }, kShortDeadline)) << c.what;
    switch (c.after) {
      case After::alive_with_shutdown:
        EXPECT_TRUE(wait_until([&] { return shutdown_reported(fake.events()); }, kShortDeadline)) << c.what;
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(fake.running()) << c.what << ": " << fake.stderr_text();
        break;
      case After::exit0: {
        auto st = fake.wait_exit(kShortDeadline);
        ASSERT_TRUE(st.has_value()) << c.what;
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << c.what;
        break;
      }
      case After::signal: {
        auto st = fake.wait_exit(kShortDeadline);
        ASSERT_TRUE(st.has_value()) << c.what;
        EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.signo) << c.what;
        break;
      }
      case After::exit1: {
        auto st = fake.wait_exit(kShortDeadline);
        ASSERT_TRUE(st.has_value()) << c.what;
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << c.what;
        EXPECT_NE(fake.stderr_text().find("exited with status 3"), std::string::npos) << fake.stderr_text();
        break;
      }
    }
  }
}

// Without a vhost-user disk there is no guest, and the console stays empty.
TEST_F(GuestModePlumbing, NoVhostUserDiskNoGuest) {
  Fake fake(dir_.path() / "vm", options({"path=/var/disk.raw,image_type=raw"}));
  ASSERT_TRUE(wait_until([&] { return slurp(fake.events()).find("\"booted\"") != std::string::npos; }, kShortDeadline))
      << fake.stderr_text();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fake.running()) << fake.stderr_text();
  EXPECT_TRUE(fake.guests().empty());
  EXPECT_EQ(slurp(fake.console()), "");
}

// The real guest: QEMU, a kernel and busybox, on a disk that qemu-storage-daemon exports.
class RealGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tools = kovra::testing::GuestTools::find();
    if (!tools) GTEST_SKIP() << "NOT RUN: the guest tools are missing: " << tools.error();
    tools_ = *tools;
    auto img = kovra::testing::build_initramfs(tools_, KOVRA_GUEST_PROGRAM, dir_.path());
    ASSERT_TRUE(img) << img.error();
    initramfs_ = *img;
    disk_ = dir_.path() / "disk.raw";
    std::ofstream(disk_).close();
    fs::resize_file(disk_, kDiskBytes);
    socket_ = dir_.path() / "disk.sock";
    auto exp = kovra::testing::ReferenceExport::start(tools_, disk_, socket_, dir_.path() / "qsd.log");
    ASSERT_TRUE(exp) << exp.error();
    export_ = std::move(*exp);
  }
  FakeOptions options(const std::string& args) const {
    FakeOptions o;
    o.disks = {"vhost_user=true,socket=" + socket_.string()};
    o.env = {{"FAKE_CH_MODE", "guest"},
             {"FAKE_CH_GUEST_KERNEL", tools_.kernel.string()},
             {"FAKE_CH_GUEST_INITRAMFS", initramfs_.string()},
             {"FAKE_CH_GUEST_QEMU", tools_.qemu.string()},
             {"FAKE_CH_GUEST_ARGS", args}};
    return o;
  }
  // The fields of the last report that starts with `prefix`.
  static std::optional<std::map<std::string, std::string>> report(const std::string& serial, const std::string& prefix) {
    auto lines = guest_lines(serial);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->starts_with(prefix)) return fields(*it);
    return std::nullopt;
  }

  TempDir dir_;
  kovra::testing::GuestTools tools_;
  fs::path initramfs_, disk_, socket_;
  std::unique_ptr<kovra::testing::ReferenceExport> export_;
};

// An empty disk is written and then counted on until the fake is killed, which takes QEMU with it;
// the next guest on the same disk finds and verifies what the first one left.
TEST_F(RealGuest, WritesAnEmptyDiskThenVerifiesItAndDiesWithTheFake) {
  std::string seed, span;
  uint64_t counted = 0;
  {
    Fake fake(dir_.path() / "vm1", options("kovra.span=6M"));
    ASSERT_TRUE(wait_until([&] { return slurp(fake.console()).find("KOVRA-GUEST counter n=20") != std::string::npos; },
                           kBootDeadline))
        << slurp(fake.console()) << fake.stderr_text();
    const std::string serial = slurp(fake.console());
    auto written = report(serial, "verdict written");
    ASSERT_TRUE(written) << serial;
    seed = (*written)["seed"];
    span = (*written)["span"];
    EXPECT_EQ(span, std::to_string(6 * plan::kMiB));
    EXPECT_FALSE(report(serial, "verdict fail").has_value()) << serial;
    counted = std::stoull((*report(serial, "counter"))["n"]);

    const pid_t qemu = fake.guests().at(0).first;
    ASSERT_FALSE(guest_gone(qemu));
    ::kill(fake.pid(), SIGKILL);
    ASSERT_TRUE(fake.wait_exit(kShortDeadline).has_value());
    EXPECT_TRUE(wait_until([&] { return guest_gone(qemu); }, kShortDeadline)) << "QEMU outlived a killed fake";
  }

  // On the file: the header naming the reported seed and span, the pattern, the counter block.
  {
    std::ifstream f(disk_, std::ios::binary);
    std::vector<uint8_t> disk(kDiskBytes);
    f.read(reinterpret_cast<char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    auto h = plan::decode_header(disk.data());
    ASSERT_EQ(h.state, plan::BlockState::valid) << h.why;
    EXPECT_EQ(std::to_string(h.header.seed), seed);
    EXPECT_EQ(std::to_string(h.header.span), span);
    std::vector<uint8_t> want(h.header.span);
    plan::fill(h.header.seed, plan::pattern_offset(), want.data(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), disk.begin() + plan::pattern_offset()));
    auto c = plan::decode_counter(disk.data() + plan::counter_offset(h.header.span), h.header.seed);
    ASSERT_EQ(c.state, plan::BlockState::valid) << c.why;
    EXPECT_GE(c.count, counted);
  }

  // The second guest, its console on the serial socket, verifies, then idles and takes input;
  // SIGTERM to the fake stops it.
  auto second = options("");
  second.serial_socket = true;
  Fake fake(dir_.path() / "vm2", second);
  SerialClient client(fake.serial_socket());
  ASSERT_TRUE(client.connected()) << fake.stderr_text();
  const std::string verified = "KOVRA-GUEST verdict verified seed=" + seed + " span=" + span;
  ASSERT_TRUE(client.wait_for(verified, kBootDeadline)) << client.text() << fake.stderr_text();
  EXPECT_FALSE(report(client.text(), "verdict fail").has_value()) << client.text();
  auto found = report(client.text(), "counter found");
  ASSERT_TRUE(found) << client.text();
  EXPECT_GE(std::stoull((*found)["n"]), counted);
  // A line typed on the serial socket reaches the guest's console, whose terminal echoes it.
  client.send("typed-by-the-host\n");
  EXPECT_TRUE(client.wait_for("typed-by-the-host", kShortDeadline)) << client.text();
  const pid_t qemu = fake.guests().at(0).first;
  ::kill(fake.pid(), SIGTERM);
  auto st = fake.wait_exit(kShortDeadline);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);
  EXPECT_TRUE(guest_gone(qemu));
}

// The disk's back end killed (SIGKILL) while the guest counts on it, and started again on the same
// socket: the guest's disk comes back by itself and the count goes on, without an I/O error; the
// file holds at least every count the guest reported, each reported only after its flush.
TEST_F(RealGuest, ADiskWhoseBackEndIsKilledAndStartedAgainGoesOn) {
  Fake fake(dir_.path() / "vm", options("kovra.span=1M"));
  auto counted = [&] {
    auto c = report(slurp(fake.console()), "counter n=");
    return c ? std::stoull((*c)["n"]) : 0;
  };
  ASSERT_TRUE(wait_until([&] { return counted() >= 20; }, kBootDeadline)) << slurp(fake.console()) << fake.stderr_text();
  export_.reset();
  const uint64_t before = counted();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(counted(), before + 10) << "the guest counted on without its disk";
  {
    std::ifstream f(disk_, std::ios::binary);
    std::vector<uint8_t> disk(kDiskBytes);
    f.read(reinterpret_cast<char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    auto h = plan::decode_header(disk.data());
    ASSERT_EQ(h.state, plan::BlockState::valid) << h.why;
    auto c = plan::decode_counter(disk.data() + plan::counter_offset(h.header.span), h.header.seed);
    ASSERT_EQ(c.state, plan::BlockState::valid) << c.why;
    EXPECT_GE(c.count, before) << "a count the guest reported flushed is not on the file";
  }
  auto again = kovra::testing::ReferenceExport::start(tools_, disk_, socket_, dir_.path() / "qsd-again.log");
  ASSERT_TRUE(again) << again.error();
  export_ = std::move(*again);
  const uint64_t stalled = counted();
  EXPECT_TRUE(wait_until([&] { return counted() >= stalled + 30; }, kBootDeadline))
      << "the count did not go on after the back end came back:\n"
      << slurp(fake.console()) << fake.stderr_text();
  EXPECT_FALSE(report(slurp(fake.console()), "result fail").has_value()) << slurp(fake.console());
  EXPECT_TRUE(fake.running()) << fake.stderr_text();
}

// A guest that powers off by itself (a named mode does) is reported as a shutdown; the fake stays.
TEST_F(RealGuest, AGuestThatPowersOffIsAShutdown) {
  Fake fake(dir_.path() / "vm", options("kovra.mode=pattern kovra.seed=5"));
  ASSERT_TRUE(wait_until([&] { return shutdown_reported(fake.events()); }, kBootDeadline))
      << slurp(fake.console()) << fake.stderr_text();
  EXPECT_NE(slurp(fake.console()).find("KOVRA-GUEST result ok"), std::string::npos) << slurp(fake.console());
  EXPECT_TRUE(guest_gone(fake.guests().at(0).first));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fake.running()) << fake.stderr_text();
}

}  // namespace
