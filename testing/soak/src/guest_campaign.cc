/*
 * Boots a Linux guest once per cycle on a replicated volume, injects one fault while it writes,
 * and judges the result from its serial console. run() starts the nodes and the agent once, and
 * they live across the boots, each of which has its own QEMU. boot() checks the files that earlier
 * boots counted, runs inject(), then adds the newly fsync'd numbers to the shared record of
 * counted files. The next guest gets that record on its kernel command line, so a cycle's fault is
 * judged by the boot after it, and run() ends with one boot that has no fault.
 */
#include "guest_campaign.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "kovra/base/uuid.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/testing/guest.h"
#include "kovra/testing/ports.h"
#include "nodes.h"
#include "process.h"

namespace kovra::testing::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shell's convention of 128 plus the signal number, 128 + 2 for SIGINT. It is returned for
// SIGTERM and SIGHUP as well.
constexpr int kInterruptedStatus = 130;
// A boot under software emulation on a busy machine: making the file system, replaying its
// journal, checking it and reading every counted file back all come before the writing does.
constexpr auto kBootLimit = 600s;
// The whole of one QEMU's life (QEMU is killed at it).
constexpr auto kGuestDeadline = 1800s;
// Bounds a SIGINT stop only; past it Agent::end() kills the process and returns an error.
constexpr auto kAgentStopLimit = 60s;
// 1536 MiB (1.5 GiB) for a node's file system, three times the default 512 MiB volume.
constexpr uint64_t kNodeFsBytes = uint64_t{1536} << 20;
// The guest's kernel lines a failure report quotes.
constexpr std::string_view kKernelWords[] = {"EXT4-fs", "JBD2", "I/O error", "Buffer I/O", "blk_update_request",
                                             "virtio", "aborted journal", "read-only"};

// Read only by run(), between cycles and for the exit status, so a signal never cuts a boot short.
std::atomic<bool> g_interrupted{false};
void on_interrupt(int) { g_interrupted = true; }

std::string secs(Clock::duration d) { return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count()); }

// A fault's timing is the plan's: an interrupt ends the campaign after the cycle, not in it.
void pause_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// A file that cannot be opened reads as empty, so a serial log QEMU has not made yet looks like a
// guest that has said nothing.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Counted files of one file system: ranges of file numbers, one per boot that wrote.
struct Counted {
  // Both ends are inclusive. boot() appends each range from the number after the last one, so they
  // ascend and never overlap.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t count() const {
    // The ranges 1-40 and 41-95 give 40 + 55 = 95.
    uint64_t n = 0;
    for (const auto& [a, b] : ranges) n += b - a + 1;
    return n;
  }
  // The form handed to the guest as kovra.files, such as "1-40,41-95"; empty when nothing is
  // counted.
  std::string text() const {
    std::string out;
    for (const auto& [a, b] : ranges) out += fmt::format("{}{}-{}", out.empty() ? "" : ",", a, b);
    return out;
  }
};

// The storage agent daemon, on a store and runtime directory that outlive its processes.
class Agent {
 public:
  Agent(std::string exe, fs::path run_dir) : exe_(std::move(exe)), run_dir_(std::move(run_dir)) {
    fs::create_directories(run_dir_ / "agent-store");
  }
  // SIGKILL, so that tearing down never waits for a clean stop; when no agent runs, end() returns
  // at once.
  ~Agent() { end(SIGKILL); }

  // Makes up to five attempts, each with a new port and a new log file. Success means that the log
  // says the service is up and that a channel has really connected.
  std::expected<void, std::string> start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Raised before log() is called, since the log's name is built from it. A name of its own
      // keeps the ready line of an earlier process from being taken for this one's.
      ++starts_;
      // The port is only known to be free at this moment; another process can take it before the
      // daemon binds it, hence the retries.
      listen_ = fmt::format("127.0.0.1:{}", kovra::testing::free_port());
      SpawnOptions options;
      options.log = log();
      options.env = {{"NO_COLOR", "1"}};
      pid_ = spawn(exe_, {(run_dir_ / "agent-store").string(), listen_, (run_dir_ / "agent-run").string()}, options);
      if (pid_ < 0) return std::unexpected("fork failed");
      const auto deadline = Clock::now() + 30s;
      while (Clock::now() < deadline) {
        // The log is polled first and the connection tried after it, with up to 10 s to come up;
        // if it does not, this attempt is given up.
        if (read_all(log()).find("serving StorAgentService") != std::string::npos) {
          channel_ = grpc::CreateChannel(listen_, grpc::InsecureChannelCredentials());
          if (channel_->WaitForConnected(std::chrono::system_clock::now() + 10s)) return {};
          break;
        }
        // A daemon that has already ended cannot become ready, so the next attempt starts now and
        // not after the full 30 s.
        if (reap_if_ended(pid_)) break;  // its port was taken meanwhile
        std::this_thread::sleep_for(20ms);
      }
      if (!reap_if_ended(pid_)) end_process(pid_, SIGKILL);
      pid_ = -1;
    }
    return std::unexpected(fmt::format("the agent did not start; its last log:\n{}", tail(log(), 10)));
  }

  // SIGINT waits for the clean stop (a stop that does not end in time is a failure the caller
  // reports); SIGTERM and SIGKILL end it at once.
  std::expected<void, std::string> end(int sig) {
    // Nothing to stop counts as success, so end() may be called again after it or after a failed
    // start().
    if (pid_ <= 0) return {};
    // Dropped before the process goes, so ensure() answers that the agent is not running until
    // start() has made a new channel.
    channel_.reset();
    if (sig != SIGINT) {
      end_process(pid_, sig);
      pid_ = -1;
      return {};
    }
    ::kill(pid_, SIGINT);
    const auto deadline = Clock::now() + kAgentStopLimit;
    while (!reap_if_ended(pid_)) {
      if (Clock::now() > deadline) {
        // The process is killed even when the stop is reported as failed, so no agent outlives a
        // call to end().
        end_process(pid_, SIGKILL);
        pid_ = -1;
        return std::unexpected(fmt::format("the agent did not stop within {} s of SIGINT", kAgentStopLimit.count()));
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return {};
  }

  // EnsureVolume, tried again while the agent is still settling; the socket path it answers.
  std::expected<std::string, std::string> ensure(const kovra::storage::EnsureVolumeRequest& req) {
    std::string last;
    // Twenty tries with 0.5 s between them give a quickly failing agent about 10 s to settle; a
    // call that hangs is cut off by its own 60 s deadline.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!channel_) return std::unexpected("the agent is not running");
      kovra::storage::StorAgentServiceClient client(channel_);
      // gRPC allows a client context to serve one call only, so each try makes a new one.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 60s);
      auto r = client.ensure_volume(req, &ctx);
      if (r) {
        // The answer "vhost-user:/run/a.sock" yields "/run/a.sock". Any other form is an error at
        // once, as asking again is meant for failed calls.
        constexpr std::string_view kPrefix = "vhost-user:";
        if (!r->path().starts_with(kPrefix)) return std::unexpected("EnsureVolume answered the path " + r->path());
        return r->path().substr(kPrefix.size());
      }
      last = fmt::format("{} ({})", r.error().error_message(), static_cast<int>(r.error().error_code()));
      std::this_thread::sleep_for(500ms);
    }
    return std::unexpected("EnsureVolume failed: " + last);
  }

  // Names the log of the latest start: agent.1.log at first, agent.2.log after one restart. Older
  // logs stay beside it.
  fs::path log() const { return run_dir_ / fmt::format("agent.{}.log", starts_); }
  int starts() const { return starts_; }

 private:
  std::string exe_;
  fs::path run_dir_;
  std::string listen_;
  pid_t pid_ = -1;
  int starts_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
};

// A whole number in `text`, or nothing.
std::optional<uint64_t> number(std::string_view text) {
  uint64_t v = 0;
  // The whole text must be digits: "12" reads as 12, while "12a", "-3", an empty text and a value
  // beyond 64 bits give nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// What one boot's serial log says (the guest program's lines, kovra-guest-disk's fs-soak mode).
// The guest's kernel writes to the same console and may cut into a line of the program's: a line
// whose numbers do not read is passed over (so a file reported in one is not counted, never the
// other way round), and so is the last line while it has no end yet.
struct BootReport {
  // Empty means the line was never seen, which differs from exit status 0; boot() treats a missing
  // status as a failure.
  std::optional<int> mkfs_exit, fsck_exit;
  std::vector<std::string> fsck_words;
  std::optional<uint64_t> checked, lost;
  std::vector<std::string> lost_lines;
  bool writing = false;
  // boot() counts files by this highest number, while the number of reports below only feeds the
  // printed line. If the reports for 41 and 43 read and the one for 42 is garbled, this is 43 and
  // fsynced is 2, yet 41 to 43 are counted.
  std::optional<uint64_t> last_fsynced;  // the highest file reported fsync'd
  uint64_t fsynced = 0;                  // reports of fsync'd files
  std::optional<std::string> failed;     // the write that failed, and why
  bool paused = false, stopped = false;
  std::optional<std::string> result_fail;
  std::vector<std::string> kernel;  // the kernel's lines worth quoting

  static BootReport of(std::string serial) {
    // Drops all after the last newline, or everything when there is none. Otherwise a half-written
    // "n=123" could be read as a valid "n=12".
    serial.erase(serial.find_last_of('\n') == std::string::npos ? 0 : serial.find_last_of('\n') + 1);
    BootReport r;
    for (const auto& line : kovra::testing::guest_lines(serial)) {
      auto f = kovra::testing::fields(line);
      auto num = [&](const char* key) { return number(f[key]); };
      if (line.starts_with("fs-soak mkfs exit=")) {
        if (auto v = num("exit")) r.mkfs_exit = static_cast<int>(*v);
      } else if (line.starts_with("fs-soak fsck exit=")) {
        if (auto v = num("exit")) r.fsck_exit = static_cast<int>(*v);
      } else if (line.starts_with("fsck| ")) {
        r.fsck_words.push_back(line.substr(6));
      } else if (line.starts_with("fs-soak lost ")) {
        // Cuts off "fs-soak " (8 characters) and keeps the word "lost", as the report prints the
        // line as it is.
        r.lost_lines.push_back(line.substr(8));
      } else if (line.starts_with("fs-soak checked ")) {
        auto files = num("files"), lost = num("lost");
        // Both numbers or neither: with one garbled, both stay empty and boot() does not accept
        // the check.
        if (files && lost) {
          r.checked = files;
          r.lost = lost;
        }
      } else if (line.starts_with("fs-soak writing ")) {
        r.writing = true;
      } else if (line.starts_with("fs-soak fsynced ")) {
        if (auto n = num("n")) {
          // The maximum makes repeated or unordered reports harmless to the range that boot()
          // derives.
          r.last_fsynced = std::max(r.last_fsynced.value_or(0), *n);
          ++r.fsynced;
        }
      } else if (line.starts_with("fs-soak failed ")) {
        r.failed = line.substr(15);
      } else if (line.starts_with("fs-soak paused ")) {
        r.paused = true;
      } else if (line.starts_with("fs-soak stopped ")) {
        r.stopped = true;
      } else if (line.starts_with("result fail")) {
        r.result_fail = line;
      }
    }
    // A second pass over the raw console, since the kernel's own words do not come as lines of the
    // guest program.
    std::istringstream in(serial);
    for (std::string line; std::getline(in, line);) {
      // The program's and QEMU's own lines may hold words like "I/O error" too, and must not be
      // quoted as the kernel's.
      if (line.find("KOVRA-GUEST") != std::string::npos || line.starts_with("qemu-system")) continue;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      for (auto word : kKernelWords) {
        if (line.find(word) != std::string::npos) {
          r.kernel.push_back(line);
          // A line that holds several of the words, such as "EXT4-fs" and "I/O error", is quoted
          // once.
          break;
        }
      }
    }
    return r;
  }
};

struct Tally {
  std::map<std::string, uint64_t> faults;
  // files_read_back counts a file again at every boot that reads it, so 40 files checked at two
  // boots add 80. fsck_clean grows only when a boot has passed all its checks, not e2fsck's alone.
  uint64_t boots = 0, file_systems = 0, files_fsynced = 0, files_read_back = 0, fsck_clean = 0;
  uint64_t writes_failed = 0;  // boots whose writing ended with a failed step (a lost cache)
};

class GuestCampaign {
 public:
  explicit GuestCampaign(const GuestSoakOptions& o) : opts_(o) {}
  int run();

 private:
  std::expected<void, std::string> set_up();
  // One boot: makes a new file system first when `mkfs`, checks the counted files, then runs the
  // plan's fault while the guest writes (no fault: `plan` empty); what the boot showed.
  bool boot(uint64_t cycle, bool mkfs, const GuestPlan* plan);
  std::expected<void, std::string> inject(const GuestPlan& plan, kovra::testing::Guest& guest, const fs::path& serial);
  std::expected<void, std::string> restart_agent();
  void fail(uint64_t cycle, const std::string& why, const fs::path& serial);
  void summary(uint64_t cycles_run, Clock::time_point began);

  GuestSoakOptions opts_;
  fs::path run_dir_;
  std::unique_ptr<Nodes> nodes_;
  std::unique_ptr<Agent> agent_;
  kovra::testing::GuestTools tools_;
  fs::path initramfs_;
  // One volume serves the whole run; a new file system is made over the old one on the same
  // volume.
  kovra::Uuid volume_ = kovra::Uuid::v4();
  Counted counted_;
  // Always one past the last counted number, and reset together with counted_ when a file system
  // is made.
  uint64_t next_file_ = 1;
  // Set at the end of a boot, so that a failed check in the next one names the fault that came
  // before it.
  std::string last_fault_ = "none (a new file system)";
  Tally tally_;
  // Set by fail(); run() then keeps the run directory whatever the options say.
  bool failed_ = false;
};

std::expected<void, std::string> GuestCampaign::set_up() {
  const fs::path base = opts_.work_dir.empty() ? fs::temp_directory_path() : opts_.work_dir;
  // The process id keeps two runs under the same base directory apart; leftovers of an earlier
  // process with the same id are removed first.
  run_dir_ = base / fmt::format("kovra-guest-soak-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(run_dir_, ec);
  fs::create_directories(run_dir_);
  auto tools = kovra::testing::GuestTools::find();
  if (!tools) return std::unexpected(tools.error());
  tools_ = *tools;
  // ext4 comes last, after the modules it builds on (crc16, mbcache and jbd2). The two programs
  // make and check the file system in the guest.
  auto initramfs = kovra::testing::build_initramfs(tools_, opts_.guest_program, run_dir_,
                                                   {"crc32c_generic", "crc16", "mbcache", "jbd2", "ext4"},
                                                   {"/sbin/mke2fs", "/sbin/e2fsck"}, {"/etc/mke2fs.conf"});
  if (!initramfs) return std::unexpected("initramfs: " + initramfs.error());
  initramfs_ = *initramfs;
  // The nodes come before the agent, since their addresses go into every EnsureVolume request.
  auto nodes = Nodes::start(opts_.noded, run_dir_, 3, kNodeFsBytes);
  if (!nodes) return std::unexpected("storage nodes: " + nodes.error());
  nodes_ = std::move(*nodes);
  agent_ = std::make_unique<Agent>(opts_.agentd, run_dir_);
  return agent_->start();
}

std::expected<void, std::string> GuestCampaign::restart_agent() { return agent_->start(); }

// Returns only when the fault is over and healed, or with an error when it could not be run or
// healed. Agent faults still need boot() to ask for the volume again afterwards.
std::expected<void, std::string> GuestCampaign::inject(const GuestPlan& plan, kovra::testing::Guest& guest,
                                                       const fs::path& serial) {
  const auto hold = std::chrono::milliseconds(plan.hold_ms);
  switch (plan.fault) {
    case GuestFault::AgentStop:
    case GuestFault::AgentTerm:
    case GuestFault::AgentKill:
    case GuestFault::AgentKillIdle: {
      if (plan.fault == GuestFault::AgentKillIdle) {
        // The idle kill must hit with no write in flight, so the guest is asked to pause and its
        // log is polled for the answer. A failed write ends the wait too, as do the end of QEMU
        // and the 120 s limit.
        guest.send_line("pause");
        const auto deadline = Clock::now() + 120s;
        while (Clock::now() < deadline && guest.alive()) {
          auto r = BootReport::of(read_all(serial));
          if (r.paused || r.failed) break;
          std::this_thread::sleep_for(20ms);
        }
      }
      const int sig = plan.fault == GuestFault::AgentStop   ? SIGINT
                      : plan.fault == GuestFault::AgentTerm ? SIGTERM
                                                            : SIGKILL;
      // Only SIGINT can return an error here, when the stop took too long; the agent is then dead
      // and is not started again.
      if (auto ended = agent_->end(sig); !ended) return ended;
      pause_for(hold);
      if (auto started = restart_agent(); !started) return started;
      // Sent before boot() has asked the new agent for the volume, so the guest may resume while
      // its disk is still away.
      if (plan.fault == GuestFault::AgentKillIdle) guest.send_line("resume");
      return {};
    }
    case GuestFault::NodeKill:
      nodes_->end(plan.node, SIGKILL);
      pause_for(hold);
      return nodes_->restart(plan.node);
    case GuestFault::NodeStop:
      nodes_->freeze(plan.node);
      pause_for(hold);
      nodes_->thaw(plan.node);
      return {};
    case GuestFault::NodeFull: {
      // The result is kept until the space is freed, so the node gets its room back even when
      // filling it failed.
      auto filled = nodes_->fill(plan.node);
      pause_for(hold);
      nodes_->free_space(plan.node);
      return filled;
    }
  }
  return {};
}

// Returns false once fail() has reported the reason. A guest whose writing failed still returns
// true: losing writes that were never fsync'd is allowed, losing counted files is not.
bool GuestCampaign::boot(uint64_t cycle, bool mkfs, const GuestPlan* plan) {
  ++tally_.boots;
  // One log per cycle number; the last check boot uses the number after the last cycle and so
  // overwrites nothing.
  const fs::path serial = run_dir_ / fmt::format("serial.{}.log", cycle);
  kovra::storage::EnsureVolumeRequest req;
  req.set_volume_id(volume_.to_string());
  req.set_size_bytes(opts_.volume_mib << 20);
  // The same for all boots and agent restarts, as this request is sent again unchanged after an
  // agent fault.
  req.set_generation(1);
  auto* chunk = req.add_chunks();
  chunk->set_epoch(1);
  for (size_t i = 0; i < nodes_->size(); ++i) chunk->add_replicas(nodes_->addr(i));
  auto sock = agent_->ensure(req);
  if (!sock) {
    fail(cycle, sock.error(), serial);
    return false;
  }
  // Must come before the guest's arguments are built: a new file system has no counted files and
  // numbers them from 1 again.
  if (mkfs) {
    counted_ = {};
    next_file_ = 1;
    ++tally_.file_systems;
  }
  kovra::testing::GuestOptions o;
  o.vhost_socket = *sock;
  // QEMU has to outlive the agent: an agent fault takes away the far end of this socket while the
  // guest runs on.
  o.reconnect = true;
  o.smp = opts_.smp;
  o.mem_mib = opts_.mem_mib;
  o.deadline = kGuestDeadline;
  o.log = serial;
  // With 1-40 and 41-95 counted, the guest gets kovra.files=1-40,41-95 kovra.next=96.
  o.args = fmt::format("kovra.mode=fs-soak kovra.mkfs={} kovra.files={} kovra.next={} loglevel=4", mkfs ? 1 : 0,
                       counted_.text(), next_file_);
  if (opts_.journal_mib > 0) o.args += fmt::format(" kovra.journal={}", opts_.journal_mib);
  auto started = kovra::testing::Guest::start(tools_, initramfs_, o);
  if (!started) {
    fail(cycle, "QEMU: " + started.error(), serial);
    return false;
  }
  auto& guest = **started;
  // Until the guest writes (or says why it cannot).
  const auto boot_deadline = Clock::now() + kBootLimit;
  BootReport r;
  for (;;) {
    r = BootReport::of(read_all(serial));
    if (r.writing || r.result_fail || !guest.alive() || Clock::now() > boot_deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  const uint64_t expected = counted_.count();
  // The conditions follow the order of a boot, and the first that fails is the one reported. An
  // empty value never passes: a missing mke2fs status differs from 0, and a missing count of lost
  // files is taken as 1. After a new file system exactly 0 files must be read back.
  std::string wrong;
  if (guest.alive() && Clock::now() > boot_deadline && read_all(serial).empty())
    wrong = fmt::format("the guest said nothing on its console in {} s: it hung before its program ran (the guest's "
                        "kernel or QEMU), and read nothing of the file system",
                        std::chrono::duration_cast<std::chrono::seconds>(kBootLimit).count());
  else if (mkfs && r.mkfs_exit != 0) wrong = fmt::format("mke2fs exit {}", r.mkfs_exit ? std::to_string(*r.mkfs_exit) : "none");
  else if (!r.fsck_exit) wrong = "the file system was not checked (no mount, or no e2fsck)";
  else if (*r.fsck_exit != 0) wrong = fmt::format("e2fsck -fn exit {}", *r.fsck_exit);
  else if (!r.checked || *r.checked != expected) wrong = fmt::format("{} of {} counted files read back", r.checked.value_or(0), expected);
  else if (r.lost.value_or(1) != 0) wrong = fmt::format("{} of {} counted files lost", *r.lost, expected);
  else if (!r.writing) wrong = r.result_fail ? *r.result_fail : "the guest did not come to writing";
  if (!wrong.empty()) {
    fail(cycle, wrong, serial);
    return false;
  }
  ++tally_.fsck_clean;
  tally_.files_read_back += *r.checked;
  const std::string checked_line = fmt::format("boot: {}e2fsck clean, {} files read back", mkfs ? "new file system, " : "",
                                               *r.checked);
  if (plan == nullptr) {
    // The last boot checks the last cycle and ends cleanly.
    guest.send_line("stop");
    (void)guest.wait_exit();
    fmt::print("check boot: {}\n", checked_line);
    return true;
  }
  const auto fault_at = Clock::now();
  pause_for(std::chrono::milliseconds(plan->write_ms));
  // Read just before the fault. The log only grows, so the final number of reports is never below
  // this and the subtraction when printing cannot wrap.
  const uint64_t before = BootReport::of(read_all(serial)).fsynced;
  if (auto injected = inject(*plan, guest, serial); !injected) {
    fail(cycle, fmt::format("the fault could not be run or healed: {}", injected.error()), serial);
    return false;
  }
  // The agent that came back serves the volume again once asked (as a node agent does), and QEMU
  // connects again by itself.
  if (is_agent_fault(plan->fault)) {
    // The path must be the same one, because the running QEMU reconnects to the socket it was
    // started with.
    if (auto again = agent_->ensure(req); !again || *again != *sock) {
      fail(cycle, again ? fmt::format("EnsureVolume answered {} after the restart, not {}", *again, *sock) : again.error(),
           serial);
      return false;
    }
  }
  pause_for(std::chrono::milliseconds(plan->after_ms));
  // Without a clean end QEMU is killed in mid-write, like a power cut: the guest's page cache is
  // gone and only fsync'd files have to survive.
  if (plan->clean_end) {
    guest.send_line("stop");
    const auto deadline = Clock::now() + 120s;
    while (guest.alive() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
  // Comes before the last reading of the log, so that no report can be added after the files have
  // been counted.
  started->reset();  // QEMU killed, if it still runs
  r = BootReport::of(read_all(serial));
  // The guest writes its files one after another from next_file_ on and stops at the first that
  // fails: every number up to the highest it reported was fsync'd.
  if (r.last_fsynced && *r.last_fsynced >= next_file_) {
    counted_.ranges.emplace_back(next_file_, *r.last_fsynced);
    tally_.files_fsynced += *r.last_fsynced - next_file_ + 1;
    next_file_ = *r.last_fsynced + 1;
  }
  tally_.faults[name_of(plan->fault)] += 1;
  if (r.failed) ++tally_.writes_failed;
  last_fault_ = fmt::format("cycle {}: {}", cycle, plan->describe());
  fmt::print("cycle {}/{}: {} | {}; fsynced {} before the fault, {} after{} ({})\n", cycle, opts_.cycles,
             plan->describe(), checked_line, before, r.fsynced - before,
             r.failed ? fmt::format("; writing ended: {}", *r.failed) : "", secs(Clock::now() - fault_at));
  return true;
}

// Only reports and sets failed_; boot() returns false after it, which makes run() stop. The serial
// log may not exist yet, in which case the parts drawn from it are left out.
void GuestCampaign::fail(uint64_t cycle, const std::string& why, const fs::path& serial) {
  failed_ = true;
  const std::string text = read_all(serial);
  const BootReport r = BootReport::of(text);
  fmt::print("\nFAILED at the boot of cycle {}: {}\n", cycle, why);
  fmt::print("  the fault before it: {}\n", last_fault_);
  fmt::print("  seed {}: scripts/guest-soak.sh {} {} reruns these faults (with the same options)\n", opts_.seed,
             opts_.cycles, opts_.seed);
  fmt::print("  files counted on this file system: {} ({})\n", counted_.count(), counted_.text());
  if (!r.lost_lines.empty()) {
    // Prefers the guest's own total and falls back on the number of lines when the total did not
    // read.
    fmt::print("  files lost ({}):\n", r.lost.value_or(r.lost_lines.size()));
    for (const auto& l : r.lost_lines) fmt::print("    {}\n", l);
  }
  if (r.fsck_exit) fmt::print("  e2fsck -fn exit {}:\n", *r.fsck_exit);
  for (const auto& l : r.fsck_words) fmt::print("    | {}\n", l);
  if (!r.kernel.empty()) {
    fmt::print("  the guest's kernel said:\n");
    for (size_t i = 0; i < r.kernel.size() && i < 40; ++i) fmt::print("    | {}\n", r.kernel[i]);
  }
  // The boot before it (the one the fault hit).
  const fs::path before = run_dir_ / fmt::format("serial.{}.log", cycle - 1);
  // The first cycle has no boot before it; that boot's log shows how the guest itself met the
  // fault.
  if (cycle > 1 && fs::exists(before)) {
    const BootReport b = BootReport::of(read_all(before));
    if (b.failed) fmt::print("  the boot of cycle {} stopped writing: {}\n", cycle - 1, *b.failed);
    if (!b.kernel.empty()) {
      fmt::print("  its kernel said:\n");
      for (size_t i = 0; i < b.kernel.size() && i < 40; ++i) fmt::print("    | {}\n", b.kernel[i]);
    }
  }
  fmt::print("  the agent's last log lines:\n{}", tail(agent_->log(), 12));
  for (size_t i = 0; i < nodes_->size(); ++i) fmt::print("  node {}'s last log lines:\n{}", i, tail(nodes_->log(i), 6));
  fmt::print("  logs kept in {}\n", run_dir_.string());
}

// Faults are counted at the end of a cycle, so a cycle that failed is in cycles_run but not among
// the faults.
void GuestCampaign::summary(uint64_t cycles_run, Clock::time_point began) {
  std::string faults;
  for (const auto& [name, n] : tally_.faults) faults += fmt::format("{}{} {}", faults.empty() ? "" : ", ", name, n);
  fmt::print("\n{} cycles in {} (seed {}): faults {}; {} boots, {} file systems made, {} files fsync'd and counted, "
             "{} read back, e2fsck clean at {} boots; writing ended by a failed step in {} cycles (a lost cache)\n",
             cycles_run, secs(Clock::now() - began), opts_.seed, faults.empty() ? "none" : faults, tally_.boots,
             tally_.file_systems, tally_.files_fsynced, tally_.files_read_back, tally_.fsck_clean, tally_.writes_failed);
}

int GuestCampaign::run() {
  const auto began = Clock::now();
  fmt::print("guest soak: seed {} ({} cycles; scripts/guest-soak.sh {} {} replays it)\n", opts_.seed, opts_.cycles,
             opts_.cycles, opts_.seed);
  // Returns before the summary and leaves the run directory in place; the destructors stop
  // whatever had started.
  if (auto s = set_up(); !s) {
    fmt::print("set-up failed: {}\n", s.error());
    return 1;
  }
  fmt::print("run directory {}; three storage nodes, the agent, a {} MiB volume; a new file system every {} cycles{}\n",
             run_dir_.string(), opts_.volume_mib, opts_.mkfs_every,
             opts_.journal_mib > 0 ? fmt::format(", its journal {} MiB", opts_.journal_mib) : std::string());
  uint64_t n = 0;
  bool ok = true;
  while (n < opts_.cycles && !g_interrupted) {
    ++n;
    // With mkfs_every at 4, cycles 1, 5 and 9 make a file system. It must not be 0, which the
    // command line refuses.
    const bool mkfs = n == 1 || (n - 1) % opts_.mkfs_every == 0;
    // The plan also depends on whether the nodes have file systems of their own, not on the seed
    // and cycle alone.
    const GuestPlan plan = plan_guest_cycle(opts_.seed, n, nodes_->own_file_systems(), opts_.faults);
    if (!boot(n, mkfs, &plan)) {
      ok = false;
      break;
    }
  }
  // One more boot checks what the last cycle did.
  if (ok && n > 0) ok = boot(n + 1, false, nullptr);
  summary(n, began);
  const bool keep = failed_ || opts_.keep_run_dir;
  // Nodes and agent must be gone before the directory is removed, since their stores and logs lie
  // in it.
  nodes_.reset();
  agent_.reset();
  if (!keep) {
    std::error_code ec;
    fs::remove_all(run_dir_, ec);
  }
  // A failed check outranks an interrupt: a run that was interrupted and then failed its last boot
  // returns 1.
  if (!ok) return 1;
  if (g_interrupted) {
    fmt::print("interrupted after {} cycles\n", n);
    return kInterruptedStatus;
  }
  return 0;
}

}  // namespace

int run_guest_campaign(const GuestSoakOptions& options) {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  ::sigemptyset(&sa.sa_mask);
  // Installed before anything starts, so that even a signal during set-up ends in an orderly way:
  // no cycle runs and the status is 130.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  GuestCampaign c(options);
  return c.run();
}

}  // namespace kovra::testing::soak
