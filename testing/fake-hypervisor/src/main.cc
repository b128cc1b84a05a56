// A stand-in for cloud-hypervisor in tests. It accepts the hypervisor command line the VM manager
// builds, serves the REST calls the manager makes on the API socket, appends lifecycle events to
// the event-monitor file, offers the serial socket (echoing input back as guest output) or writes
// the serial file, and serves the hybrid vsock socket when one is given (below).
//
// Behaviour is chosen by words in the environment variable FAKE_CH_MODE, or in the control file
// "fake-ch.mode" next to the API socket (re-read while running; when present it replaces the
// variable):
//   exit-now          print an error to stderr and exit 1 before doing anything
//   ignore-shutdown   answer the shutdown calls but keep running
//   hang-api          accept API connections and never answer
//   api-error         answer every API call with 500 and a body
//   crash-after-boot  exit with status 70 shortly after booting
//   crash             exit with status 70 now
//   poweroff          the guest powers itself off: shutdown events, the process stays
//   reject-hotplug    answer vm.add-disk and vm.remove-device with 400 and a body
//   guest             run a real guest (read at start only; below)
// FAKE_CH_SERIAL_BYTES=N makes the guest print N bytes of output after its boot banner: when the
// serial socket is first connected, or at once into the serial file. Every request line is appended to "fake-ch.requests" next to the API socket, and
// every request body, exactly as received, as one line of "fake-ch.bodies" after its path. The
// network devices it was given are written one per line, in order, to "fake-ch.nets".
// The process ends by itself after FAKE_CH_MAX_LIFETIME_S seconds (default 300), and, when
// FAKE_CH_END_WITH_PID names a process, as soon as that process has ended (a harness that is
// killed outright takes the VMs of the manager it ran with it, though they outlive the manager).
//
// Hybrid vsock: a connection to the vsock socket that sends "CONNECT 1024\n" is answered
// "OK <n>\n" and from then on relayed byte for byte to the in-guest agent's Unix socket, named by
// FAKE_CH_AGENT_SOCKET ("{id}" in it stands for the VM id, the VM directory's name); other ports,
// or no agent socket, close the connection. Every connect line is appended to "fake-ch.vsock".
// Once booted, the guest signals readiness: it connects to "<vsock socket>_1025", writes a line
// and closes (retried for a few seconds until the socket is there). Mode words for the channel:
//   no-ready          the guest never signals readiness
//   garble-vsock      connect lines are answered with a line that does not start with "OK"
//   drop-relay        (control file only) every relayed connection open now is closed; the word
//                     is then removed from the control file, so writing it again drops again
//
// Guest mode (the word "guest"): for every vhost-user disk ("--disk vhost_user=true,socket=<path>")
// the fake runs one QEMU guest (software emulation) as that socket's front end, with the VM's
// vCPU count and memory size (a shared memfd), the disk as a vhost-user-blk-pci device, and the
// kernel and initramfs named by the environment, since the VM's own kernel is not ours to boot:
//   FAKE_CH_GUEST_KERNEL     the guest kernel (required; missing or unreadable: exit 1 at start)
//   FAKE_CH_GUEST_INITRAMFS  its initramfs (the same)
//   FAKE_CH_GUEST_QEMU       the QEMU program (default qemu-system-x86_64 on PATH)
//   FAKE_CH_GUEST_ARGS       words appended to the kernel command line, which starts
//                            "console=ttyS0 panic=-1 quiet"
// The guest's serial console takes the place of the fake's own output: what it prints goes to
// the serial file, or to the serial socket's clients (held for the first client until one
// connects), and what the clients send goes to its console instead of being echoed. A QEMU that
// ends by itself with status 0 (the guest powered off) is reported as the "poweroff" mode does;
// one that fails or is killed makes the fake exit 1 with a message. vm.shutdown, vm.power-button,
// vm.delete and vmm.shutdown stop QEMU first; so do SIGTERM, SIGINT and the end of the lifetime,
// and QEMU gets SIGKILL should the fake die without doing so. Each guest started is appended to
// "fake-ch.guests" as "<pid> <socket>". No vhost-user disk: no guest. A guest's disk survives its
// back end going away: when the socket's server ends, QEMU tries again every second until one
// listens there again, then sets the disk up anew, and the guest's requests still outstanding are
// served by the new back end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// The stop signal that guest mode caught, 0 while none.
volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signo) { g_stop_signal = signo; }

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "fake cloud-hypervisor: %s\n", msg.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct Options {
  std::string api_socket, events, kernel, serial, console, cpus, memory, cmdline, initramfs, vsock;
  std::vector<std::string> disks, nets;
};

// Splits "a=1,b=2" into a map; refuses a field without "=".
std::map<std::string, std::string> fields(const std::string& value, const std::string& option) {
  std::map<std::string, std::string> out;
  std::stringstream ss(value);
  std::string part;
  while (std::getline(ss, part, ',')) {
    auto eq = part.find('=');
    if (eq == std::string::npos || eq == 0) die("invalid value '" + value + "' for " + option);
    if (!out.emplace(part.substr(0, eq), part.substr(eq + 1)).second) die("repeated field in '" + value + "'");
  }
  return out;
}

std::string required_path(const std::string& value, const std::string& key, const std::string& option) {
  auto f = fields(value, option);
  if (f.size() != 1 || !f.contains(key) || f[key].empty()) die(option + " expects " + key + "=<path>, got '" + value + "'");
  return f[key];
}

Options parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> single = {
      {"--api-socket", &o.api_socket}, {"--event-monitor", &o.events}, {"--kernel", &o.kernel},
      {"--serial", &o.serial},         {"--console", &o.console},      {"--cpus", &o.cpus},
      {"--memory", &o.memory},         {"--cmdline", &o.cmdline},      {"--initramfs", &o.initramfs},
      {"--vsock", &o.vsock}};
  std::set<std::string> seen;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--disk" and "--net" take one or more values and may be repeated (one "--net" per NIC).
    if (arg == "--disk" || arg == "--net") {
      seen.insert(arg);
      auto& list = arg == "--disk" ? o.disks : o.nets;
      const size_t before = list.size();
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) list.push_back(argv[++i]);
      if (list.size() == before) die(arg + " needs a value");
      continue;
    }
    if (!seen.insert(arg).second) die("argument '" + arg + "' given twice");
    auto it = single.find(arg);
    if (it == single.end()) die("unexpected argument '" + arg + "'");
    if (i + 1 >= argc) die(arg + " needs a value");
    *it->second = argv[++i];
  }
  for (const char* needed : {"--api-socket", "--event-monitor", "--kernel", "--serial", "--console", "--cpus", "--memory"}) {
    if (!seen.contains(needed)) die(std::string("missing ") + needed);
  }
  o.api_socket = required_path(o.api_socket, "path", "--api-socket");
  o.events = required_path(o.events, "path", "--event-monitor");
  if (o.console != "off") die("--console must be off");
  auto cpus = fields(o.cpus, "--cpus");
  if (!cpus.contains("boot") || cpus.size() > 2 || (cpus.size() == 2 && cpus["nested"] != "on")) die("bad --cpus " + o.cpus);
  auto mem = fields(o.memory, "--memory");
  if (!mem.contains("size") || mem["size"].empty() || mem["size"].back() != 'M') die("bad --memory " + o.memory);
  for (const auto& d : o.disks) {
    auto f = fields(d, "--disk");
    if (!(f.contains("path") || (f["vhost_user"] == "true" && f.contains("socket")))) die("bad --disk " + d);
  }
  for (const auto& n : o.nets) {
    auto f = fields(n, "--net");
    if (!(f.contains("tap") || (f["vhost_user"] == "true" && f.contains("socket")))) die("bad --net " + n);
  }
  if (!o.vsock.empty()) {
    auto f = fields(o.vsock, "--vsock");
    if (!f.contains("cid") || !f.contains("socket")) die("bad --vsock " + o.vsock);
    o.vsock = f["socket"];
  }
  return o;
}

int listen_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    die("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// A non-blocking connection attempt; -1 on failure.
int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// What guest mode needs from the environment; exits naming the variable when it is unusable.
struct GuestSetup {
  std::string qemu, kernel, initramfs, args;
};

std::string readable_file(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == 0) die(std::string(var) + " is not set; guest mode needs it");
  if (::access(v, R_OK) != 0) die(std::string(var) + "=" + v + " is not readable: " + std::strerror(errno));
  return v;
}

GuestSetup guest_setup() {
  GuestSetup g;
  g.kernel = readable_file("FAKE_CH_GUEST_KERNEL");
  g.initramfs = readable_file("FAKE_CH_GUEST_INITRAMFS");
  const char* args = std::getenv("FAKE_CH_GUEST_ARGS");
  g.args = args != nullptr ? args : "";
  const char* qemu = std::getenv("FAKE_CH_GUEST_QEMU");
  std::string name = qemu != nullptr && *qemu != 0 ? qemu : "qemu-system-x86_64";
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) != 0) die("FAKE_CH_GUEST_QEMU=" + name + " is not executable: " + std::strerror(errno));
    g.qemu = name;
    return g;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) {
      g.qemu = dir + "/" + name;
      return g;
    }
  }
  die(name + " not found on PATH; set FAKE_CH_GUEST_QEMU or install QEMU");
}

class Fake {
  // One QEMU guest and its serial console.
  struct Guest {
    pid_t pid = -1;
    int out = -1;  // what it prints (read end, non-blocking)
    int in = -1;   // what it reads (write end, non-blocking)
  };
  static constexpr size_t kHeldSerial = 1 << 20;

  // One connection to the vsock socket.
  struct Relay {
    int host = -1;   // the manager's connection to the vsock socket
    int guest = -1;  // the agent's socket, once the connect line was answered
    std::string line, to_host, to_guest;
  };
  static constexpr size_t kRelayBuffer = 1 << 20;

 public:
  explicit Fake(Options o) : o_(std::move(o)) {
    dir_ = o_.api_socket.substr(0, o_.api_socket.rfind('/'));
    const char* life = std::getenv("FAKE_CH_MAX_LIFETIME_S");
    end_of_life_ = Clock::now() + std::chrono::seconds(life ? std::atoi(life) : 300);
    if (const char* owner = std::getenv("FAKE_CH_END_WITH_PID"); owner && *owner) {
      owner_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(std::atoi(owner)), 0));
      // Already gone (or no such process): end at the first look.
      if (owner_fd_ < 0) end_of_life_ = Clock::now();
    }
    const char* bytes = std::getenv("FAKE_CH_SERIAL_BYTES");
    serial_bytes_ = bytes ? std::strtoull(bytes, nullptr, 10) : 0;
    if (const char* agent = std::getenv("FAKE_CH_AGENT_SOCKET"); agent && *agent) {
      agent_socket_ = agent;
      const std::string id = dir_.substr(dir_.rfind('/') + 1);
      for (auto at = agent_socket_.find("{id}"); at != std::string::npos; at = agent_socket_.find("{id}")) {
        agent_socket_.replace(at, 4, id);
      }
    }
  }

  int run() {
    refresh_mode();
    if (has("exit-now")) die("told to exit at once");
    guest_mode_ = has("guest");
    if (guest_mode_) {
      guest_ = guest_setup();
      struct sigaction sa{};
      sa.sa_handler = on_stop_signal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGTERM, &sa, nullptr);
      ::sigaction(SIGINT, &sa, nullptr);
    }
    event("vmm", "starting");
    std::string nets;
    for (const auto& n : o_.nets) nets += n + "\n";
    append_file(dir_ + "/fake-ch.nets", nets);
    api_fd_ = listen_unix(o_.api_socket);
    if (o_.serial.rfind("socket=", 0) == 0) {
      serial_fd_ = listen_unix(required_path(o_.serial, "socket", "--serial"));
    } else {
      serial_file_ = required_path(o_.serial, "file", "--serial");
      if (!guest_mode_) append_file(serial_file_, guest_output());
    }
    if (!o_.vsock.empty()) vsock_fd_ = listen_unix(o_.vsock);
    event("vm", "booting");
    if (guest_mode_) start_guests();
    event("vm", "booted");
    booted_at_ = Clock::now();
    ready_pending_ = !o_.vsock.empty();

    for (;;) {
      refresh_mode();
      if (const int signo = g_stop_signal; signo != 0) {
        stop_guests();
        ::signal(signo, SIG_DFL);
        ::raise(signo);
      }
      if (has("crash") || (has("crash-after-boot") && Clock::now() - booted_at_ > std::chrono::milliseconds(300))) {
        std::fprintf(stderr, "fake cloud-hypervisor: crashing as told\n");
        stop_guests();
        std::_Exit(70);
      }
      if (has("poweroff") && guest_on_) power_off();
      if (Clock::now() > end_of_life_ || owner_ended()) {
        stop_guests();
        std::_Exit(0);
      }
      check_guests();
      signal_ready();
      poll_once();
    }
  }

 private:
  bool has(const std::string& word) const { return mode_.contains(word); }

  // The process FAKE_CH_END_WITH_PID names has ended (its pidfd is readable).
  bool owner_ended() const {
    if (owner_fd_ < 0) return false;
    pollfd p{owner_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // What the guest prints on its serial port when it boots: a banner, then FAKE_CH_SERIAL_BYTES
  // letters a to z over and over.
  std::string guest_output() const {
    std::string out = "fake-ch: booting\r\n";
    for (unsigned long long i = 0; i < serial_bytes_; ++i) out.push_back(static_cast<char>('a' + i % 26));
    return out;
  }

  void refresh_mode() {
    std::string text;
    std::ifstream control(dir_ + "/fake-ch.mode");
    if (control) {
      std::stringstream ss;
      ss << control.rdbuf();
      text = ss.str();
    } else if (const char* env = std::getenv("FAKE_CH_MODE")) {
      text = env;
    }
    mode_.clear();
    std::string word;
    for (char c : text + ",") {
      if (c == ',' || c == ' ' || c == '\n') {
        if (!word.empty()) mode_.insert(word);
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (control && mode_.erase("drop-relay")) {
      for (auto& r : relays_) close_relay(r);
      std::erase_if(relays_, [](const Relay& r) { return r.host < 0; });
      std::string rest;
      for (const auto& w : mode_) rest += w + "\n";
      std::ofstream(dir_ + "/fake-ch.mode", std::ios::trunc) << rest;
    }
  }

  // The guest's readiness signal: one connection to the host's ready socket, once.
  void signal_ready() {
    if (!ready_pending_ || has("no-ready") || Clock::now() < next_ready_try_) return;
    int fd = connect_unix(o_.vsock + "_1025");
    if (fd < 0) {
      // The manager binds the socket before the boot; keep trying a little while.
      if (Clock::now() - booted_at_ > std::chrono::seconds(5)) ready_pending_ = false;
      next_ready_try_ = Clock::now() + std::chrono::milliseconds(50);
      return;
    }
    send_all(fd, "READY\n");
    ::close(fd);
    ready_pending_ = false;
    append_file(dir_ + "/fake-ch.vsock", "READY\n");
  }

  void event(const std::string& source, const std::string& name) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    nlohmann::json ev = {{"timestamp", {{"secs", ts.tv_sec}, {"nanos", ts.tv_nsec}}},
                         {"source", source},
                         {"event", name},
                         {"properties", nullptr}};
    append_file(o_.events, ev.dump(2) + "\n");
  }

  static void append_file(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, data.data(), data.size());
    (void)ignored;
    ::close(fd);
  }

  // Starts one QEMU guest per vhost-user disk.
  void start_guests() {
    const std::string cpus = fields(o_.cpus, "--cpus")["boot"];
    const std::string memory = fields(o_.memory, "--memory")["size"];
    for (const auto& d : o_.disks) {
      auto f = fields(d, "--disk");
      if (f["vhost_user"] != "true") continue;
      const std::string socket = f["socket"];
      std::vector<std::string> argv = {guest_.qemu, "-nodefaults", "-machine", "q35,accel=tcg", "-cpu", "max",
                                       "-smp", cpus, "-m", memory, "-object",
                                       "memory-backend-memfd,id=mem,size=" + memory + ",share=on", "-numa",
                                       "node,memdev=mem", "-kernel", guest_.kernel, "-initrd", guest_.initramfs,
                                       "-append", "console=ttyS0 panic=-1 quiet" + (guest_.args.empty() ? "" : " " + guest_.args),
                                       "-display", "none", "-serial", "stdio", "-no-reboot", "-chardev",
                                       "socket,id=disk0,path=" + socket + ",reconnect=1", "-device",
                                       "vhost-user-blk-pci,chardev=disk0,num-queues=1"};
      Guest g = spawn_guest(argv);
      guests_.push_back(g);
      append_file(dir_ + "/fake-ch.guests", std::to_string(g.pid) + " " + socket + "\n");
    }
  }

  // QEMU with its serial console on two pipes, its errors on ours, killed should this process die.
  static Guest spawn_guest(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(in, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    return Guest{pid, out[0], in[1]};
  }

  // Passes what a guest printed on: to the serial file, or to the serial socket's clients (held,
  // up to a bound, until the first one connects).
  void guest_said(const std::string& data) {
    if (!guest_on_ || data.empty()) return;
    if (!serial_file_.empty()) return append_file(serial_file_, data);
    if (serial_clients_.empty()) {
      held_serial_ += data;
      if (held_serial_.size() > kHeldSerial) held_serial_.erase(0, held_serial_.size() - kHeldSerial);
      return;
    }
    for (int c : serial_clients_) send_all(c, data);
  }

  // Reads what a guest printed; false once its output has ended.
  bool read_guest(Guest& g) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(g.out, buf, sizeof buf);
      if (n > 0) {
        guest_said(std::string(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  }

  static void close_guest(Guest& g) {
    if (g.out >= 0) ::close(g.out);
    if (g.in >= 0) ::close(g.in);
    g.out = g.in = -1;
    g.pid = -1;
  }

  static int reap(pid_t pid, bool block) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid ? st : -1;
  }

  // Kills and reaps every guest, passing on what they printed last.
  void stop_guests() {
    for (auto& g : guests_) {
      if (g.pid > 0) {
        ::kill(g.pid, SIGKILL);
        reap(g.pid, true);
      }
      if (g.out >= 0) read_guest(g);
      close_guest(g);
    }
    guests_.clear();
  }

  // A guest that ended by itself: status 0 is the guest powering off; anything else is a failure
  // of the guest's emulator, which ends this process too.
  void check_guests() {
    int st = -1;
    for (auto& g : guests_) {
      if (g.pid <= 0) continue;
      st = reap(g.pid, false);
      if (st < 0) continue;
      g.pid = -1;
      break;
    }
    if (st < 0) return;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
      if (guest_on_) power_off();
      stop_guests();
      return;
    }
    stop_guests();
    die("the guest's QEMU " + (WIFEXITED(st) ? "exited with status " + std::to_string(WEXITSTATUS(st))
                                             : "was killed by signal " + std::to_string(WTERMSIG(st))));
  }

  void power_off() {
    stop_guests();
    guest_on_ = false;
    event("vm", "shutdown");
    for (int fd : serial_clients_) ::close(fd);
    serial_clients_.clear();
  }

  void poll_once() {
    std::vector<pollfd> fds;
    fds.push_back({api_fd_, POLLIN, 0});
    size_t serial_at = fds.size();
    if (serial_fd_ >= 0) fds.push_back({serial_fd_, POLLIN, 0});
    size_t vsock_at = fds.size();
    if (vsock_fd_ >= 0) fds.push_back({vsock_fd_, POLLIN, 0});
    size_t first_client = fds.size();
    for (int c : serial_clients_) fds.push_back({c, POLLIN, 0});
    size_t first_api = fds.size();
    for (const auto& [c, buf] : api_clients_) fds.push_back({c, POLLIN, 0});
    size_t first_guest = fds.size();
    for (const auto& g : guests_) fds.push_back({g.out, POLLIN, 0});
    size_t first_relay = fds.size();
    for (const auto& r : relays_) {
      // Read a side only while what it sent before has mostly gone on.
      short host = r.to_guest.size() < kRelayBuffer ? POLLIN : 0;
      if (!r.to_host.empty()) host |= POLLOUT;
      fds.push_back({r.host, host, 0});
      short guest = r.guest >= 0 && r.to_host.size() < kRelayBuffer ? POLLIN : 0;
      if (!r.to_guest.empty()) guest |= POLLOUT;
      fds.push_back({r.guest, guest, 0});
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) return;

    for (size_t i = 0; i < guests_.size(); ++i) {
      Guest& g = guests_[i];
      if (fds[first_guest + i].revents == 0 || g.out < 0) continue;
      if (!read_guest(g)) {
        // Its output ended: QEMU is on its way out, and check_guests reaps it.
        ::close(g.out);
        g.out = -1;
      }
    }
    for (size_t i = 0; i < relays_.size(); ++i) pump(relays_[i], fds[first_relay + 2 * i], fds[first_relay + 2 * i + 1]);
    std::erase_if(relays_, [](const Relay& r) { return r.host < 0; });

    for (size_t i = first_api; i < first_guest; ++i) {
      if (fds[i].revents) read_api(fds[i].fd);
    }
    for (size_t i = first_client; i < first_api; ++i) {
      if (fds[i].revents) read_serial(fds[i].fd);
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(api_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) api_clients_[c] = "";
    }
    if (serial_fd_ >= 0 && (fds[serial_at].revents & POLLIN)) {
      int c = ::accept4(serial_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0 && guest_on_) {
        serial_clients_.push_back(c);
        if (guest_mode_) {
          send_all(c, held_serial_);
          held_serial_.clear();
        } else if (!banner_sent_) {
          banner_sent_ = true;
          send_all(c, guest_output());
        }
      } else if (c >= 0) {
        ::close(c);
      }
    }
    if (vsock_fd_ >= 0 && (fds[vsock_at].revents & POLLIN)) {
      int c = ::accept4(vsock_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) relays_.push_back(Relay{c, -1, {}, {}, {}});
    }
  }

  static void close_relay(Relay& r) {
    if (r.host >= 0) ::close(r.host);
    if (r.guest >= 0) ::close(r.guest);
    r.host = r.guest = -1;
  }

  // Moves bytes between the two sides of one vsock connection; before the guest side exists,
  // reads the connect line and answers it.
  void pump(Relay& r, const pollfd& host, const pollfd& guest) {
    if (r.host < 0) return;
    if (r.guest < 0) {
      if (host.revents & (POLLIN | POLLHUP | POLLERR)) handshake(r);
      return;
    }
    if (host.revents & POLLOUT) flush(r.host, r.to_host);
    if (guest.revents & POLLOUT) flush(r.guest, r.to_guest);
    bool gone = (host.revents | guest.revents) & POLLERR;
    if ((host.revents & (POLLIN | POLLHUP)) && !take(r.host, r.to_guest)) gone = true;
    if ((guest.revents & (POLLIN | POLLHUP)) && !take(r.guest, r.to_host)) gone = true;
    if (gone) close_relay(r);
  }

  void handshake(Relay& r) {
    char c = 0;
    for (;;) {
      ssize_t n = ::recv(r.host, &c, 1, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0 || r.line.size() > 64) return close_relay(r);
      if (c == '\n') break;
      r.line.push_back(c);
    }
    append_file(dir_ + "/fake-ch.vsock", r.line + "\n");
    if (has("garble-vsock")) {
      send_all(r.host, "garbled\n");
      return close_relay(r);
    }
    if (r.line != "CONNECT 1024" || agent_socket_.empty()) return close_relay(r);
    r.guest = connect_unix(agent_socket_);
    if (r.guest < 0) return close_relay(r);
    send_all(r.host, "OK " + std::to_string(1073741824 + relays_accepted_++) + "\n");
  }

  // Reads what `fd` has into `out`; false once it has closed or failed.
  static bool take(int fd, std::string& out) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  static void flush(int fd, std::string& out) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) out.erase(0, static_cast<size_t>(n));
  }

  void read_serial(int fd) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      std::erase(serial_clients_, fd);
      return;
    }
    std::string data(buf, static_cast<size_t>(n));
    if (guest_mode_) {
      // Typed into the guests' consoles; what does not fit their pipes now is dropped.
      for (const auto& g : guests_)
        if (g.in >= 0) [[maybe_unused]] auto w = ::write(g.in, data.data(), data.size());
      return;
    }
    // The guest echoes its input, to every connected client.
    for (int c : serial_clients_) send_all(c, data);
  }

  void read_api(int fd) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      api_clients_.erase(fd);
      return;
    }
    std::string& req = api_clients_[fd];
    req.append(buf, static_cast<size_t>(n));
    auto head_end = req.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    size_t length = 0;
    std::string head = req.substr(0, head_end);
    {
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto at = lower.find("content-length:");
      if (at != std::string::npos) length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    if (req.size() < head_end + 4 + length) return;
    std::string body = req.substr(head_end + 4, length);
    std::string line = head.substr(0, head.find("\r\n"));
    append_file(dir_ + "/fake-ch.requests", line + "\n");
    if (!body.empty()) {
      std::istringstream ls(line);
      std::string method, path;
      ls >> method >> path;
      append_file(dir_ + "/fake-ch.bodies", path + " " + body + "\n");
    }
    if (has("hang-api")) return;  // keep the connection open, never answer
    handle(fd, line, body);
  }

  void respond(int fd, int code, const std::string& reason, const std::string& body = "",
               const std::string& type = "application/json") {
    std::string resp = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    if (!body.empty()) resp += "Content-Type: " + type + "\r\n";
    resp += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    send_all(fd, resp);
    ::close(fd);
    api_clients_.erase(fd);
  }

  void handle(int fd, const std::string& line, const std::string& body) {
    std::istringstream ls(line);
    std::string method, path;
    ls >> method >> path;
    if (has("api-error")) return respond(fd, 500, "Internal Server Error", "fake failure on " + path, "text/plain");
    if (method != "PUT") return respond(fd, 405, "Method Not Allowed");
    if (path == "/api/v1/vm.shutdown") {
      if (!has("ignore-shutdown") && guest_on_) power_off();
      return respond(fd, 204, "No Content");
    }
    if (path == "/api/v1/vmm.shutdown") {
      if (!has("ignore-shutdown")) stop_guests();
      respond(fd, 204, "No Content");
      if (!has("ignore-shutdown")) {
        event("vmm", "shutdown");
        std::_Exit(0);
      }
      return;
    }
    if (guest_mode_ && (path == "/api/v1/vm.power-button" || path == "/api/v1/vm.delete")) {
      if ((path == "/api/v1/vm.delete" || !has("ignore-shutdown")) && guest_on_) power_off();
      return respond(fd, 204, "No Content");
    }
    if ((path == "/api/v1/vm.add-disk" || path == "/api/v1/vm.remove-device") && has("reject-hotplug")) {
      return respond(fd, 400, "Bad Request", "hot-plug refused by the fake", "text/plain");
    }
    if (path == "/api/v1/vm.add-disk") {
      auto j = nlohmann::json::parse(body, nullptr, false);
      const bool vhost = j.is_object() && j.value("vhost_user", false) && j.contains("vhost_socket");
      if (j.is_discarded() || !j.is_object() || !(j.contains("path") || vhost)) {
        return respond(fd, 400, "Bad Request", "invalid disk config", "text/plain");
      }
      std::string id = j.value("id", "_disk" + std::to_string(devices_.size()));
      if (devices_.contains(id)) return respond(fd, 500, "Internal Server Error", "device id in use", "text/plain");
      devices_.insert(id);
      nlohmann::json info = {{"id", id}, {"bdf", "0000:00:0" + std::to_string(devices_.size() + 5) + ".0"}};
      return respond(fd, 200, "OK", info.dump());
    }
    if (path == "/api/v1/vm.remove-device") {
      auto j = nlohmann::json::parse(body, nullptr, false);
      std::string id = j.is_object() ? j.value("id", "") : "";
      if (!devices_.erase(id)) return respond(fd, 500, "Internal Server Error", "no such device " + id, "text/plain");
      return respond(fd, 204, "No Content");
    }
    respond(fd, 404, "Not Found", "unknown endpoint " + path, "text/plain");
  }

  Options o_;
  std::string dir_;
  std::string agent_socket_;
  std::vector<Relay> relays_;
  unsigned relays_accepted_ = 0;
  bool ready_pending_ = false;
  Clock::time_point next_ready_try_{};
  std::set<std::string> mode_;
  Clock::time_point end_of_life_, booted_at_;
  unsigned long long serial_bytes_ = 0;
  int api_fd_ = -1, serial_fd_ = -1, vsock_fd_ = -1;
  int owner_fd_ = -1;  // pidfd of FAKE_CH_END_WITH_PID's process
  std::string serial_file_;
  std::vector<int> serial_clients_;
  std::map<int, std::string> api_clients_;
  std::set<std::string> devices_;
  bool guest_on_ = true;
  bool banner_sent_ = false;
  bool guest_mode_ = false;
  GuestSetup guest_;
  std::vector<Guest> guests_;
  std::string held_serial_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Fake fake(parse(argc, argv));
  return fake.run();
}
