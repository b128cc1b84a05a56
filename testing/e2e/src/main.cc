// kovra-e2e: one host, driven by a control plane, from start to finish. Every component runs as
// its own process on loopback; the fake control plane stands in for the control plane. The story:
//
//   1. start three storage nodes, the storage agent, the VM manager (the fake hypervisor in guest
//      mode), the fake network daemon, the fake control plane, the S3 server, and the node agent,
//      onboarded with a token;
//   2. a network, a vNIC, a replicated volume V1 of two chunks (8 GiB) and VM1 booting from it: a
//      guest writes to its start only, so the second chunk is never written;
//   3. storage node 2 killed while the guest writes, then started again: repaired;
//   3b. the storage agent killed while the guest writes, then started again: the guest's disk
//      comes back by itself and nothing it flushed is lost (when the kill took a write the guest
//      had not flushed yet, its flushes fail and the report says so, until VM1 is powered off and
//      on: its new boot verifies the disk);
//   4. a checkpoint of V1 and a backup to the S3 server (the unwritten chunk as zeros, no object
//      for it); a backup with a wrong secret fails and changes nothing; a second backup under a
//      new job id, after which no storage node keeps a freeze;
//   5. V2 restored from that backup in the background, VM2 booting from it: its guest verifies,
//      and V2's second chunk is written on no storage node;
//   6. nothing assigned any more: both VMs and both volumes go away;
//   7. everything stopped, and a summary.
//
// It prints each step in plain words, stops everything on failure and on SIGINT/SIGTERM as
// well, and exits 0, or 1 naming the failed step (130 when interrupted).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <nlohmann/json.hpp>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/repo/chunker.h"
#include "kovra/repo/s3.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_wire/socket_addr.h"
#include "kovra/testing/fake_cplane.h"
#include "kovra/testing/guest.h"
#include "kovra/testing/guest_plan.h"
#include "kovra/testing/ports.h"
#include "kovra/testing/s3_server.h"
#include "kovra/testing/xfs.h"
#include "checks.h"
#include "console_wait.h"
#include "processes.h"
#include "work_dir.h"

namespace kovra::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::atomic<int> g_signal{0};

void on_signal(int sig) { g_signal.store(sig); }

// A step that did not show what it should; the message names the step and the component.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Interrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  fs::path work_dir;        // empty: a new directory under /tmp, removed after a good run
  seconds boot_limit{60};   // per guest boot
  bool keep = false;
};

constexpr const char* kUsage = R"(usage: kovra-e2e [--work-dir DIR] [--boot-timeout SECONDS] [--keep]

Runs one host as a control plane drives it, every component as a process on loopback, and
prints what each step showed. Needs root for the reflink XFS loop image (without root the
storage nodes keep their chunks in a plain directory).

  --work-dir DIR         where logs, stores and sockets go: a new or empty directory, or one
                         an earlier run made (marked by its .kovra-e2e-run file), which is
                         emptied first; any other directory is refused. Kept afterwards with
                         the logs only. Default: a new directory under /tmp, removed after a
                         good run and kept with its logs after a failed one.
  --boot-timeout SECONDS how long each guest may take to boot and report (default 60)
  --keep                 keep everything in the work directory but sockets and mounts

Programs come from this build; the environment variables KOVRA_E2E_<NAME> (NODE, VMM,
STOR_AGENTD, STOR_NODED, FAKE_CPLANE, FAKE_NET, FAKE_HYPERVISOR, GUEST_PROGRAM) override them.
The S3 server is moto_server when it is on PATH and the project's own otherwise
(KOVRA_S3_SERVER=moto_server or own chooses). Every process it starts dies with it, even when
it is killed outright; a run that finds what a killed run left (processes, the loop-mounted
file system, scratch) removes it and says so.
Exits 0 when every step showed what it should, 1 naming the failed step, 2 on bad usage or a
refused work directory and 130 when interrupted.)";

std::string program(const char* name, const char* built) {
  std::string key = std::string("KOVRA_E2E_") + name;
  const char* v = std::getenv(key.c_str());
  return v != nullptr && *v != '\0' ? v : built;
}

void say(const std::string& text) {
  std::cout << text << std::endl;
}

// What each step showed, for the summary.
struct StepRecord {
  std::string label;  // the story's number; "4b" is the bad input met on the way
  std::string title;
  std::vector<std::string> shown;
  bool passed = false;
  bool interrupted = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  double seconds = 0;  // set when the next step begins or the story ends
};

class Story {
 public:
  explicit Story(Options options) : options_(std::move(options)) {}
  ~Story() { teardown(); }

  int run();

 private:
  // -- steps --
  void start_components();
  void first_assignment();
  void storage_node_failure();
  void storage_agent_restart();
  void checkpoint_and_backup();
  void keep_on_other_nodes();
  void wrong_secret_backup();
  void second_backup();
  void restore_into_second_volume();
  void empty_assignment();
  void stop_everything();

  // -- plumbing --
  void begin(const std::string& label, const std::string& title);
  // Records how long the current step took.
  void close_step();
  void show(const std::string& line);
  void check_interrupt() const;
  // Polls `done` every 200 ms until it holds; fails the step naming `component` and `what`.
  // `detail`, when given, tells what was last seen.
  void wait_for(const std::string& component, const std::string& what, milliseconds limit,
                const std::function<bool()>& done, const std::function<std::string()>& detail = {});
  json cp(const json& command, milliseconds limit = 120s);
  json reports();
  json push(json assignment);
  std::string console_line(const std::string& vm, const std::string& prefix, milliseconds limit);
  // Waits for the guest's verdict line on the VM's console; fails the step unless it holds `want`.
  std::string guest_verdict(const std::string& vm, std::string_view want, std::string_view otherwise);
  std::optional<long> last_counter(const std::string& vm);
  // Whether VM1's console shows a line holding `text` (its replay of the recorded output).
  bool console_shows(const std::string& vm, std::string_view text);
  // VM1 powered off and on through the control plane (a new hypervisor process, so its guest has
  // started over); waits until it runs again and its guest has verified the disk, finding the
  // counter at `flushed` or above.
  void power_cycle_vm1(long flushed);
  // VM1's counter now, which must be past `previous`; `when` says when, for the failure and the log.
  long counter_went_on(long previous, std::string_view when);
  void show_replicas(const json& report);
  // Fetches a backup's manifest; fails the step unless it lists only slices of V1's first chunk
  // and the bucket holds no object of an all-zero slice.
  json sparse_manifest(const std::string& key);
  // Fails the step while a storage node keeps a checkpoint directory named `checkpoint`.
  void no_copy_left(const std::string& checkpoint);
  json base_assignment();
  json volume_entry(const std::string& id);
  json repository(const std::string& secret);
  std::map<std::string, std::string> bucket_listing(const std::string& component);
  std::optional<json> last_volume_report(const std::string& id, size_t from = 0);
  void teardown();
  void remove_work_dir();

  struct StorageNode {
    fs::path store;
    uint16_t data = 0, repair = 0, control = 0, blob = 0;
    std::unique_ptr<Process> process;
    std::string addr(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }
  };

  Options options_;
  fs::path work_, logs_;
  bool made_work_dir_ = false;
  std::vector<StepRecord> steps_;
  std::unique_ptr<kovra::testing::XfsMount> xfs_;
  std::unique_ptr<kovra::testing::S3TestServer> s3_;
  std::unique_ptr<kovra::testing::FakeCplaneProcess> cplane_;
  StorageNode nodes_[3];
  std::unique_ptr<Process> agent_, vmm_, net_, node_;
  std::string agent_addr_, net_addr_;
  uint16_t vmm_port_ = 0;
  fs::path runtime_dir_;
  // The vhost-user sockets the storage agent reported for the volumes.
  std::vector<fs::path> served_sockets_;
  void record_socket(const std::string& volume, const json& report);

  // The story's names.
  const std::string v1_ = kovra::Uuid::v4().to_string();
  const std::string v2_ = kovra::Uuid::v4().to_string();
  const std::string checkpoint_ = kovra::Uuid::v4().to_string();
  const std::string freeze_ = kovra::Uuid::v4().to_string();
  const std::string bad_freeze_ = kovra::Uuid::v4().to_string();
  const std::string second_freeze_ = kovra::Uuid::v4().to_string();
  std::string manifest_key_, watermarks_json_;
  uint64_t generation_ = 0;
  bool with_checkpoint_ = false;
  bool with_backup_source_ = false;
  bool torn_down_ = false;
  // False once VM1 was started over (step 3b): its guest then verifies the disk and idles, so its
  // counter no longer goes on.
  bool vm1_counting_ = true;
};

std::string step_name(const StepRecord& step) { return "step " + step.label; }

// What a console call waits for when it should take in all the output of its time.
constexpr const char* kNeverPrinted = "\x01never";

// Two chunks of 4 GiB; the guest writes only within the first.
constexpr uint64_t kChunkBytes = 4ull << 30;
constexpr uint64_t kVolumeBytes = 2 * kChunkBytes;
constexpr const char* kVm1 = "vm-1";
constexpr const char* kVm2 = "vm-2";
constexpr const char* kBackup = "bk-1";
constexpr const char* kBadBackup = "bk-wrong-secret";
constexpr const char* kSecondBackup = "bk-2";

void Story::begin(const std::string& label, const std::string& title) {
  check_interrupt();
  close_step();
  steps_.push_back({label, title, {}, false});
  say("");
  say(fmt::format("==> Step {}: {}", label, title));
}

void Story::close_step() {
  if (steps_.empty() || steps_.back().seconds > 0) return;
  steps_.back().seconds = std::chrono::duration<double>(Clock::now() - steps_.back().started).count();
}

void Story::show(const std::string& line) {
  say("    " + line);
  if (!steps_.empty()) steps_.back().shown.push_back(line);
}

void Story::check_interrupt() const {
  if (int sig = g_signal.load(); sig != 0) throw Interrupted(sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM");
}

void Story::wait_for(const std::string& component, const std::string& what, milliseconds limit,
                     const std::function<bool()>& done, const std::function<std::string()>& detail) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    check_interrupt();
    if (done()) return;
    if (Clock::now() >= deadline) {
      throw StepFailed(fmt::format("{}: {} did not happen within {} s{}", component, what,
                                   std::chrono::duration_cast<seconds>(limit).count(),
                                   detail ? "; last seen: " + detail() : std::string()));
    }
    std::this_thread::sleep_for(200ms);
  }
}

json Story::cp(const json& command, milliseconds limit) {
  check_interrupt();
  auto answer = cplane_->command(command, limit);
  if (answer.is_discarded() || answer.contains("error")) {
    throw StepFailed(fmt::format("fake control plane: {} failed: {}", command.value("op", "?"),
                                 answer.is_discarded() ? std::string("no answer") : answer.dump()));
  }
  return answer;
}

json Story::reports() {
  auto answer = cplane_->command({{"op", "reports"}, {"min", 1}, {"timeout_ms", 1000}}, 30s);
  if (!answer.contains("reports")) return json::array();
  return answer["reports"];
}

json Story::push(json assignment) {
  assignment["generation"] = std::to_string(++generation_);
  assignment["leader_term"] = "1";
  auto ack = cp({{"op", "push"}, {"assignment", assignment}});
  if (ack.value("generation", "") != std::to_string(generation_)) {
    throw StepFailed("kovra-node: the assignment's acknowledgement names another generation: " + ack.dump());
  }
  return ack;
}

// The whole line of `vm`'s console that holds `prefix`, through the control plane's Console call.
// Each call is cut short after a second (so that a signal is acted on soon) and replays what the
// guest has printed; how a call ends says nothing of the guest, so the wait goes on until `limit`
// has passed or the VM is gone. The calls ask for a text that never comes and so take in all the
// output of their second: a call that stopped as soon as the prefix arrived would leave the rest
// of the line out, and the replay, read in the same pieces each time, would cut it at the same
// place on every call.
std::string Story::console_line(const std::string& vm, const std::string& prefix, milliseconds limit) {
  kovra::VmServiceClient vms(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(vmm_port_), grpc::InsecureChannelCredentials()));
  ConsoleWaitHooks hooks;
  hooks.call = [&](milliseconds slice) {
    json r = cplane_->command(
        {{"op", "console"}, {"vm_id", vm}, {"data", ""}, {"expect", kNeverPrinted}, {"timeout_ms", slice.count()}},
        slice + 30s);
    ConsoleAnswer answer;
    if (r.is_discarded()) {
      answer.code = -1;
      answer.message = "no answer from the fake control plane";
    } else if (r.contains("error")) {
      answer.code = r.value("code", -1);
      answer.message = r["error"].is_string() ? r["error"].get<std::string>() : r["error"].dump();
    } else {
      answer.output = r.value("output", "");
      answer.code = r.value("code", 0);
      answer.message = r.value("message", "");
    }
    return answer;
  };
  hooks.vm_gone = [&]() -> std::optional<std::string> {
    kovra::GetVmRequest req;
    req.set_id(vm);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto got = vms.get_vm(req, &ctx);
    if (!got) {
      if (got.error().error_code() == grpc::StatusCode::NOT_FOUND) return std::string("kovra-vmm no longer knows it");
      return std::nullopt;  // the VM manager did not answer: that says nothing of the VM
    }
    if (got->state() == kovra::VM_STATE_STOPPED) return std::string("kovra-vmm reports it stopped");
    return std::nullopt;
  };
  hooks.check_interrupt = [this] { check_interrupt(); };
  ConsoleWait w = wait_for_console_line(prefix, limit, 1000ms, 200ms, hooks);
  if (w.line) return *w.line;
  throw StepFailed(fmt::format(
      "console of {} (through kovra-node and kovra-vmm): no whole \"{}\" line after {:.1f} s of waiting{} ({} calls, "
      "the limit {} s); the last call ended with status {} {}; its last output:\n{}",
      vm, prefix, std::chrono::duration<double>(w.waited).count(), w.gone ? "; the VM is gone: " + *w.gone : "",
      w.calls, std::chrono::duration_cast<seconds>(limit).count(), w.last.code, w.last.message,
      tail(w.last.output, 10)));
}

std::string Story::guest_verdict(const std::string& vm, std::string_view want, std::string_view otherwise) {
  const std::string line = console_line(vm, "KOVRA-GUEST verdict", options_.boot_limit);
  const std::string wanted = "KOVRA-GUEST " + std::string(want);
  if (!(line == wanted || line.starts_with(wanted + " "))) {
    throw StepFailed(fmt::format("console of {}: {}: {}", vm, otherwise, line));
  }
  return line;
}

// The highest counter the guest has printed so far, read through the console (its replay of the
// recorded output and two more seconds).
std::optional<long> Story::last_counter(const std::string& vm) {
  // A call the control plane cannot make (no tunnel session for a moment, while the node agent
  // dials again) is made again, for up to half a minute.
  json r;
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    check_interrupt();
    r = cplane_->command({{"op", "console"}, {"vm_id", vm}, {"data", ""}, {"expect", kNeverPrinted}, {"timeout_ms", 2000}},
                         40s);
    if (!r.is_discarded() && !r.contains("error")) break;
    if (Clock::now() >= deadline) {
      throw StepFailed(fmt::format("fake control plane: console of {} failed: {}", vm,
                                   r.is_discarded() ? std::string("no answer") : r.dump()));
    }
    std::this_thread::sleep_for(500ms);
  }
  std::optional<long> best;
  // Whole lines only: a line cut where the call ended would read as a smaller count.
  static const std::regex counter("KOVRA-GUEST counter n=([0-9]+)$");
  const std::string out = r.value("output", "");
  for (std::string_view line : whole_lines(out)) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, counter)) continue;
    long n = std::stol(m[1].str());
    if (!best || n > *best) best = n;
  }
  return best;
}

bool Story::console_shows(const std::string& vm, std::string_view text) {
  json r = cplane_->command(
      {{"op", "console"}, {"vm_id", vm}, {"data", ""}, {"expect", kNeverPrinted}, {"timeout_ms", 2000}}, 40s);
  if (r.is_discarded() || r.contains("error")) return false;
  return r.value("output", "").find(text) != std::string::npos;
}

json Story::repository(const std::string& secret) {
  return {{"endpoint", s3_->endpoint()},
          {"region", std::string(kovra::testing::S3TestServer::kRegion)},
          {"bucket", std::string(kovra::testing::S3TestServer::kBucket)},
          {"scope", "host-1"},
          {"access_key", s3_->access_key()},
          {"secret_key", secret}};
}

json Story::volume_entry(const std::string& id) {
  json replicas = json::array(), repair = json::array();
  for (const auto& n : nodes_) {
    replicas.push_back(n.addr(n.data));
    repair.push_back(n.addr(n.repair));
  }
  json chunk = {{"replicas", replicas}, {"repair_addrs", repair}, {"epoch", "1"}};
  return {{"volume_id", id},
          {"size_bytes", std::to_string(kVolumeBytes)},
          {"generation", "1"},
          {"local", true},
          {"chunks", json::array({chunk, chunk})}};
}

// A1: the network, the vNIC, V1 and VM1 (and from the checkpoint on, V1's desired checkpoint;
// from the restore on, V2 and VM2).
json Story::base_assignment() {
  json v1 = volume_entry(v1_);
  json a = {
      {"networks", {{{"id", "net-1"}, {"name", "one"}, {"ipv4_enabled", true}, {"ipv4_subnet", "10.1.0.0/24"}}}},
      {"vnics", {{{"id", "nic-1"}, {"name", "eth0"}, {"network_id", "net-1"}, {"mac_address", "02:00:00:00:01:01"}}}},
      {"dhcp_ra_meta", {{{"nic_id", "nic-1"}, {"ipv4_addresses", {"10.1.0.5/32"}}, {"hostname", "vm-1"}}}},
      {"volumes", json::array()},
      {"vms",
       {{{"id", kVm1}, {"name", kVm1}, {"vcpus", 1}, {"memory_mb", "256"}, {"running", true}, {"vnics", {"nic-1"}},
         {"disks", {{{"volume_id", v1_}, {"boot", true}}}}}}}};
  if (with_checkpoint_) {
    v1["desired_checkpoint_ids"] = {checkpoint_};
    v1["pending_checkpoint_ids"] = {checkpoint_};
  }
  a["volumes"].push_back(v1);
  if (with_backup_source_) {
    json v2 = volume_entry(v2_);
    v2["restore_from"] = {{"backup_id", kBackup},
                          {"manifest_key", manifest_key_},
                          {"logical_size", std::to_string(kVolumeBytes)},
                          {"repository", repository(s3_->secret_key())},
                          {"background", true}};
    a["volumes"].push_back(v2);
    a["vms"].push_back({{"id", kVm2}, {"name", kVm2}, {"vcpus", 1}, {"memory_mb", "256"}, {"running", true},
                        {"disks", {{{"volume_id", v2_}, {"boot", true}}}}});
  }
  return a;
}

// The newest report of volume `id` among the reports from index `from` on.
std::optional<json> Story::last_volume_report(const std::string& id, size_t from) {
  json all = reports();
  std::optional<json> last;
  for (size_t i = from; i < all.size(); ++i) {
    const auto& r = all[i];
    if (r.contains("volume") && r["volume"].value("volume_id", "") == id) last = r["volume"];
  }
  return last;
}

// Keys and ETags of every object in the bucket.
std::map<std::string, std::string> Story::bucket_listing(const std::string& component) {
  auto client = kovra::repo::S3Client::create(s3_->target());
  if (!client) throw StepFailed(component + ": cannot make an S3 client");
  std::map<std::string, std::string> out;
  std::string token;
  for (;;) {
    std::string query = "list-type=2";
    if (!token.empty()) {
      std::string enc;
      for (unsigned char c : token) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
          enc.push_back(static_cast<char>(c));
        } else {
          enc += fmt::format("%{:02X}", c);
        }
      }
      query = "continuation-token=" + enc + "&list-type=2";
    }
    auto got = client->send("GET", "/" + std::string(kovra::testing::S3TestServer::kBucket), query, {}, {});
    if (!got || got->status != 200) throw StepFailed(component + ": listing the bucket failed");
    std::string body(got->body.begin(), got->body.end());
    static const std::regex item("<Contents>[\\s\\S]*?<Key>([^<]*)</Key>[\\s\\S]*?<ETag>([^<]*)</ETag>[\\s\\S]*?</Contents>");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), item); it != std::sregex_iterator(); ++it) {
      out[(*it)[1].str()] = (*it)[2].str();
    }
    static const std::regex next("<NextContinuationToken>([^<]*)</NextContinuationToken>");
    std::smatch m;
    if (body.find("<IsTruncated>true</IsTruncated>") == std::string::npos || !std::regex_search(body, m, next)) break;
    token = m[1].str();
  }
  return out;
}

// -- Step 1 --

void Story::start_components() {
  begin("1", "start every component as a process on loopback");
  fs::create_directories(work_ / "tmp");
  // Scratch files of the fixtures (the XFS image, the S3 server's files) stay in the work directory.
  ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);

  auto tools = kovra::testing::GuestTools::find();
  if (!tools) throw StepFailed("guest tools: " + tools.error());
  auto initramfs = kovra::testing::build_initramfs(*tools, program("GUEST_PROGRAM", KOVRA_GUEST_PROGRAM), work_ / "guest");
  if (!initramfs) {
    fs::create_directories(work_ / "guest");
    initramfs = kovra::testing::build_initramfs(*tools, program("GUEST_PROGRAM", KOVRA_GUEST_PROGRAM), work_ / "guest");
  }
  if (!initramfs) throw StepFailed("guest initramfs: " + initramfs.error());
  show(fmt::format("guest: kernel {}, initramfs {} with the guest program", tools->kernel.string(), initramfs->string()));

  fs::path stores;
  if (auto xfs = kovra::testing::XfsMount::create(64ull << 30)) {
    xfs_ = std::move(*xfs);
    stores = xfs_->path();
    show("storage: a loop-mounted reflink XFS at " + stores.string());
  } else {
    stores = work_ / "stores";
    fs::create_directories(stores);
    show("storage: the plain directory " + stores.string() + " (" + xfs.error() + ")");
  }

  // The S3 server, as the tests start it: signatures checked, bucket "kovra-test".
  auto s3 = kovra::testing::S3TestServer::start();
  if (!s3) throw StepFailed("S3 server: " + s3.error());
  s3_ = std::move(*s3);
  show(fmt::format("S3 server: {} on {}, bucket {}", s3_->implementation(), s3_->endpoint(),
                   kovra::testing::S3TestServer::kBucket));

  // Three storage nodes.
  for (int i = 0; i < 3; ++i) {
    auto& n = nodes_[i];
    n.store = stores / fmt::format("node{}", i + 1);
    for (int attempt = 0;; ++attempt) {
      n.data = kovra::testing::free_port();
      n.repair = kovra::testing::free_port();
      n.control = kovra::testing::free_port();
      n.blob = kovra::testing::free_port();
      n.process = std::make_unique<Process>(
          fmt::format("storage node {}", i + 1),
          std::vector<std::string>{program("STOR_NODED", KOVRA_STOR_NODED), n.store.string(), n.addr(n.data),
                                   n.addr(n.repair), n.addr(n.control), n.addr(n.blob)},
          std::map<std::string, std::string>{}, logs_ / fmt::format("stor-node-{}.log", i + 1));
      wait_for(n.process->name(), "listening on its replica and control ports", 30s, [&] {
        return !n.process->running() || (kovra::testing::port_open(n.data) && kovra::testing::port_open(n.control));
      });
      if (n.process->running()) break;
      // A port taken between our check and its bind: again on fresh ports.
      if (attempt < 4 && n.process->output().find("in use") != std::string::npos) continue;
      throw StepFailed(fmt::format("{}: ended ({}):\n{}", n.process->name(), n.process->ended(), tail(n.process->output(), 10)));
    }
    show(fmt::format("kovra-stor-noded {}: replica {}, repair {}, control {}", i + 1, n.addr(n.data), n.addr(n.repair),
                     n.addr(n.control)));
  }

  // The storage agent.
  runtime_dir_ = work_ / "run";
  fs::create_directories(work_ / "agent");
  fs::create_directories(runtime_dir_);
  for (int attempt = 0;; ++attempt) {
    agent_addr_ = "127.0.0.1:" + std::to_string(kovra::testing::free_port());
    agent_ = std::make_unique<Process>(
        "kovra-stor-agentd",
        std::vector<std::string>{program("STOR_AGENTD", KOVRA_STOR_AGENTD), (work_ / "agent").string(), agent_addr_,
                                 runtime_dir_.string()},
        std::map<std::string, std::string>{}, logs_ / "stor-agentd.log");
    wait_for("kovra-stor-agentd", "serving StorAgentService", 30s, [&] {
      return !agent_->running() || (agent_->output().find("serving StorAgentService") != std::string::npos &&
                                    kovra::testing::port_open(std::stoi(agent_addr_.substr(10))));
    });
    if (agent_->running()) break;
    if (attempt < 4 && agent_->output().find("in use") != std::string::npos) continue;
    throw StepFailed(fmt::format("kovra-stor-agentd: ended ({}):\n{}", agent_->ended(), tail(agent_->output(), 10)));
  }
  show("kovra-stor-agentd on " + agent_addr_ + ", vhost-user sockets in " + runtime_dir_.string());

  // The fake network daemon.
  net_ = std::make_unique<Process>(
      "kovra-fake-net",
      std::vector<std::string>{program("FAKE_NET", KOVRA_FAKE_NET), "--listen", "127.0.0.1:0", "--state",
                               (work_ / "net-state.json").string(), "--socket-dir", (work_ / "net").string()},
      std::map<std::string, std::string>{}, logs_ / "fake-net.log");
  wait_for("kovra-fake-net", "listening", 30s, [&] {
    std::istringstream lines(net_->output());
    for (std::string line; std::getline(lines, line) && !lines.eof();) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.contains("listening")) {
        net_addr_ = event["listening"].get<std::string>();
        return true;
      }
    }
    return !net_->running();
  });
  if (!net_->running()) throw StepFailed("kovra-fake-net: ended:\n" + tail(net_->output(), 10));
  show("fake network daemon on " + net_addr_);

  // The VM manager, launching the fake hypervisor in guest mode: one QEMU guest per disk.
  for (int attempt = 0;; ++attempt) {
    vmm_port_ = kovra::testing::free_port();
    vmm_ = std::make_unique<Process>(
        "kovra-vmm", std::vector<std::string>{program("VMM", KOVRA_VMM)},
        std::map<std::string, std::string>{{"DATA_DIR", (work_ / "vmm").string()},
                                           {"LISTEN", "127.0.0.1:" + std::to_string(vmm_port_)},
                                           {"KOVRA_VMM_CLOUD_HYPERVISOR", program("FAKE_HYPERVISOR", KOVRA_FAKE_HYPERVISOR)},
                                           {"KOVRA_VMM_POD_SCRATCH_ROOT", (work_ / "pod-scratch").string()},
                                           {"KOVRA_VMM_FREE_HUGEPAGES_FILE", (work_ / "no-hugepages").string()},
                                           {"FAKE_CH_MODE", "guest"},
                                           // The guests end with this driver, even killed outright.
                                           {"FAKE_CH_END_WITH_PID", std::to_string(::getpid())},
                                           {"FAKE_CH_GUEST_KERNEL", tools->kernel.string()},
                                           {"FAKE_CH_GUEST_INITRAMFS", initramfs->string()},
                                           {"FAKE_CH_GUEST_QEMU", tools->qemu.string()},
                                           {"FAKE_CH_MAX_LIFETIME_S", "3600"}},
        logs_ / "vmm.log");
    wait_for("kovra-vmm", "listening", 30s, [&] { return !vmm_->running() || kovra::testing::port_open(vmm_port_); });
    if (vmm_->running()) break;
    if (attempt < 4 && vmm_->output().find("in use") != std::string::npos) continue;
    throw StepFailed(fmt::format("kovra-vmm: ended ({}):\n{}", vmm_->ended(), tail(vmm_->output(), 10)));
  }
  show(fmt::format("kovra-vmm on 127.0.0.1:{}, hypervisor: the fake in guest mode", vmm_port_));

  // The fake control plane, with a mutual-TLS tunnel listener, and the node agent onboarded
  // with one of its tokens.
  auto started = kovra::testing::FakeCplaneProcess::start(program("FAKE_CPLANE", KOVRA_FAKE_CPLANE));
  if (!started) throw StepFailed("kovra-fake-cplane: " + started.error());
  cplane_ = std::move(*started);
  cp({{"op", "script"}, {"identify", true}, {"report", true}, {"health_ms", 5000}});
  const int tunnel_port = cp({{"op", "listen"}, {"mode", "mtls"}})["port"].get<int>();
  const std::string token = cp({{"op", "token"}})["token"].get<std::string>();
  std::ofstream(work_ / "token") << token << "\n";
  fs::permissions(work_ / "token", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(work_ / "node-state");
  const int bootstrap_port = cplane_->hello()["bootstrap_port"].get<int>();
  show(fmt::format("fake control plane: onboarding on 127.0.0.1:{}, tunnel (mutual TLS) on 127.0.0.1:{}", bootstrap_port,
                   tunnel_port));
  node_ = std::make_unique<Process>(
      "kovra-node",
      std::vector<std::string>{program("NODE", KOVRA_NODE), "--bootstrap", "127.0.0.1:" + std::to_string(bootstrap_port),
                               "--token-file", (work_ / "token").string(), "--state-dir", (work_ / "node-state").string(),
                               "--vmm", "http://127.0.0.1:" + std::to_string(vmm_port_), "--storage",
                               "http://" + agent_addr_, "--net", "http://" + net_addr_, "--stor-node",
                               "http://" + nodes_[0].addr(nodes_[0].control)},
      std::map<std::string, std::string>{{"KOVRA_RESYNC_INTERVAL_SECS", "2"}, {"KOVRA_JOURNALD_UNITS", ""}},
      logs_ / "node.log");
  wait_for("kovra-node", "onboarding and its tunnel session", 60s, [&] {
    if (!node_->running()) throw StepFailed(fmt::format("kovra-node: ended ({}):\n{}", node_->ended(), tail(node_->output(), 10)));
    auto r = cplane_->command({{"op", "wait_sessions"}, {"count", 1}, {"timeout_ms", 500}}, 10s);
    return r.contains("id");
  });
  auto stats = cp({{"op", "stats"}});
  std::string peer;
  for (const auto& s : stats["sessions"]) peer = s.value("peer", "");
  show(fmt::format("kovra-node onboarded with a token ({} redeemed), tunnel session up, client certificate CN \"{}\"",
                   stats.value("redeem_requests", 0), peer));
  steps_.back().passed = true;
}

// -- Step 2 --

void Story::first_assignment() {
  begin("2", "assignment A1: a network, a vNIC, volume V1 of two chunks on three storage nodes, VM1 booting from V1");
  show("V1 = " + v1_);
  push(base_assignment());
  show(fmt::format("pushed generation {}", generation_));
  wait_for("kovra-node report stream", "VM1 reported running", 60s, [&] {
    for (const auto& r : reports()) {
      if (r.contains("vm") && r["vm"].value("vm_id", "") == kVm1 && r["vm"].value("state", 0) == 3) return true;
    }
    return false;
  });
  show("VM1 reached Running (report stream)");
  show("VM1's console: " + guest_verdict(kVm1, "verdict written", "the guest's verdict is not a write"));
  json seen;
  wait_for("kovra-node report stream", "V1 reported with 3 reachable replicas and nothing to repair", 60s, [&] {
    auto v = last_volume_report(v1_);
    if (!v) return false;
    seen = *v;
    return v->value("reachable_replicas", 0) == 3 && v->value("needs_repair", 0) == 0;
  }, [&] { return seen.dump(); });
  show(fmt::format("report: V1 reachable {}, needs_repair {}, write quorum {}", seen.value("reachable_replicas", 0),
                   seen.value("needs_repair", 0), seen.value("has_write_quorum", false)));
  record_socket("V1", seen);
  steps_.back().passed = true;
}

// The socket the agent serves `volume` on, as its report names it; it must exist.
void Story::record_socket(const std::string& volume, const json& report) {
  const fs::path socket = served_socket(report.value("path", ""));
  std::error_code ec;
  if (socket.empty() || !fs::is_socket(socket, ec)) {
    throw StepFailed(fmt::format("kovra-stor-agentd: {}'s reported disk path \"{}\" names no socket", volume,
                                 report.value("path", "")));
  }
  served_sockets_.push_back(socket);
  show(fmt::format("{} served on {}", volume, socket.string()));
}

long Story::counter_went_on(long previous, std::string_view when) {
  if (!vm1_counting_) {
    show(fmt::format("the guest's counter {}: not counting (VM1 was started over and its guest idles)", when));
    return previous;
  }
  auto now = last_counter(kVm1);
  if (!now || *now <= previous) {
    throw StepFailed(fmt::format("console of VM1: the guest's counter did not go on {} ({} then {})", when, previous,
                                 now.value_or(-1)));
  }
  show(fmt::format("the guest's counter {}: {}", when, *now));
  return *now;
}

void Story::show_replicas(const json& report) {
  show(fmt::format("report: V1 reachable {}, needs_repair {}", report.value("reachable_replicas", 0),
                   report.value("needs_repair", 0)));
}

// -- Step 3 --

void Story::storage_node_failure() {
  begin("3", "storage node 2 killed (SIGKILL) while the guest writes, then started again");
  auto before = last_counter(kVm1);
  if (!before) throw StepFailed("console of VM1: the guest prints no counter");
  show(fmt::format("the guest's counter before: {}", *before));
  const size_t mark = reports().size();
  auto& n2 = nodes_[1];
  n2.process->kill_now();
  show("killed kovra-stor-noded 2 with SIGKILL");
  json seen;
  wait_for("kovra-node report stream", "V1's needs_repair rising after the kill", 60s, [&] {
    auto v = last_volume_report(v1_, mark);
    if (!v) return false;
    seen = *v;
    return v->value("needs_repair", 0) > 0;
  }, [&] { return seen.dump(); });
  show_replicas(seen);
  const long during = counter_went_on(*before, "with node 2 down");

  for (int attempt = 0;; ++attempt) {
    n2.process->restart();
    wait_for("storage node 2", "listening again on its ports", 30s, [&] {
      return !n2.process->running() || (kovra::testing::port_open(n2.data) && kovra::testing::port_open(n2.control));
    });
    if (n2.process->running()) break;
    if (attempt >= 20) throw StepFailed("storage node 2: did not start again:\n" + tail(n2.process->output(), 10));
    std::this_thread::sleep_for(500ms);  // its ports are still held
  }
  show("started kovra-stor-noded 2 again on the same ports");
  const size_t restarted = reports().size();
  wait_for("kovra-node report stream", "V1's needs_repair back to 0 with 3 reachable replicas (repair loop)", 120s, [&] {
    auto v = last_volume_report(v1_, restarted);
    if (!v) v = last_volume_report(v1_, mark);
    if (!v) return false;
    seen = *v;
    return v->value("needs_repair", 0) == 0 && v->value("reachable_replicas", 0) == 3;
  }, [&] { return seen.dump(); });
  show_replicas(seen);
  counter_went_on(during, "after the repair");
  steps_.back().passed = true;
}

// -- Step 3b --

// The storage agent is killed (SIGKILL) under the running guest and started again. The node agent
// serves V1 anew, the guest's QEMU reconnects its disk, and the requests it still had outstanding
// are served by the new agent: the counter goes on within 10 s. While the agent is down, the
// storage nodes hold at least the last count the guest reported (it reports a count only after
// its flush has completed, and none completes once the agent is gone).
void Story::storage_agent_restart() {
  begin("3b", "the storage agent killed (SIGKILL) while the guest writes, then started again");
  agent_->kill_now();
  show("killed kovra-stor-agentd with SIGKILL");
  // Read after the kill: no flush completes from then on, so this is the last count the guest
  // saw flushed.
  auto before = last_counter(kVm1);
  if (!before) throw StepFailed("console of VM1: the guest prints no counter");
  show(fmt::format("the guest's counter with the agent down: {}", *before));

  // What V1's replicas hold with no agent in front of them, read at V1's own generation.
  long held = 0;
  {
    std::vector<kovra::stor_wire::SocketAddr> replicas;
    for (const auto& n : nodes_) replicas.push_back(*kovra::stor_wire::SocketAddr::parse(n.addr(n.data)));
    auto id = *kovra::Uuid::parse(v1_);
    auto attached = kovra::stor_agent::attach_volume({id, kVolumeBytes, 1, {{replicas, 1}}});
    if (!attached) throw StepFailed("storage nodes: V1 cannot be read without the agent: " + attached.error().message());
    kovra::stor_agent::BlockDev disk(attached->volume);
    namespace plan = kovra::testing::guest_plan;
    auto block0 = disk.read_bytes(0, plan::kBlock);
    if (!block0) throw StepFailed("storage nodes: V1's block 0 cannot be read: " + block0.error().message());
    auto header = plan::decode_header(block0->data());
    if (header.state != plan::BlockState::valid) throw StepFailed(std::string("storage nodes: V1's header: ") + header.why);
    auto block = disk.read_bytes(plan::counter_offset(header.header.span), plan::kBlock);
    if (!block) throw StepFailed("storage nodes: V1's counter block cannot be read: " + block.error().message());
    auto counter = plan::decode_counter(block->data(), header.header.seed);
    if (counter.state != plan::BlockState::valid || counter.count < static_cast<uint64_t>(*before)) {
      throw StepFailed(fmt::format("storage nodes: V1's counter block holds {} ({}), below the flushed count {}",
                                   counter.count, counter.why, *before));
    }
    held = static_cast<long>(counter.count);
    show(fmt::format("with the agent down, the storage nodes hold the counter at {} (nothing flushed is lost)", held));
  }

  for (int attempt = 0;; ++attempt) {
    agent_->restart();
    wait_for("kovra-stor-agentd", "serving StorAgentService again", 30s, [&] {
      return !agent_->running() || kovra::testing::port_open(std::stoi(agent_addr_.substr(10)));
    });
    if (agent_->running()) break;
    if (attempt >= 20) throw StepFailed("kovra-stor-agentd: did not start again:\n" + tail(agent_->output(), 10));
    std::this_thread::sleep_for(500ms);  // its port is still held
  }
  const auto restarted = Clock::now();
  show("started kovra-stor-agentd again on the same port and directories");
  // A count above what the replicas held was flushed through the new agent. Unless the kill came
  // between a counter write's completion and its flush: that write may be gone, so the new agent
  // counts the guest's volatile cache as lost, every flush of the guest fails (the guest says so
  // and stops counting), and the report says what brings its flushes back: starting it over.
  std::optional<long> now;
  bool cache_lost = false;
  std::string lost_text;
  wait_for("console of VM1", "the guest's counter going on (or its flush failing) within 10 s of the restart", 10s, [&] {
    now = last_counter(kVm1);
    if (now && *now > std::max(*before, held)) return true;
    cache_lost = console_shows(kVm1, "KOVRA-GUEST counter flush failed");
    return cache_lost;
  }, [&] { return fmt::format("counter {} (on the storage nodes before the restart: {})", now.value_or(-1), held); });
  if (cache_lost) {
    show("the guest's flush failed: the kill came between a completed counter write and its flush, so the new agent "
         "counts the guest's cache as lost");
    // What the agent tells the node agent of V1's guest (its ReportVolumes).
    kovra::storage::StorAgentServiceClient agent(grpc::CreateChannel(agent_addr_, grpc::InsecureChannelCredentials()));
    auto guest_cache = [&]() -> std::optional<std::string> {
      auto listed = agent.report_volumes(kovra::storage::ReportVolumesRequest());
      if (!listed) return std::nullopt;
      for (const auto& v : listed->volumes()) {
        if (v.volume_id() == v1_) return v.guest_cache_lost();
      }
      return std::nullopt;
    };
    wait_for("kovra-stor-agentd", "ReportVolumes saying that V1's guest cannot flush", 60s, [&] {
      lost_text = guest_cache().value_or("");
      return !lost_text.empty();
    });
    show("kovra-stor-agentd's ReportVolumes: " + lost_text);
    power_cycle_vm1(std::max(*before, held));
    wait_for("kovra-stor-agentd", "ReportVolumes saying that V1's guest flushes again", 60s,
             [&] { return guest_cache() == std::string(); });
    show("kovra-stor-agentd's ReportVolumes: V1's guest flushes again");
  } else {
    show(fmt::format("the guest's counter went on to {} within {:.1f} s of the restart", *now,
                     std::chrono::duration<double>(Clock::now() - restarted).count()));
  }
  json seen;
  wait_for("kovra-node report stream", "V1 reported served again with 3 reachable replicas", 60s, [&] {
    auto v = last_volume_report(v1_);
    if (!v) return false;
    seen = *v;
    return v->value("reachable_replicas", 0) == 3 && v->value("needs_repair", 0) == 0;
  }, [&] { return seen.dump(); });
  show_replicas(seen);
  if (!cache_lost) counter_went_on(*now, "after the agent's restart");
  steps_.back().passed = true;
}

void Story::power_cycle_vm1(long flushed) {
  json off = base_assignment();
  off["vms"][0]["running"] = false;
  push(off);
  show(fmt::format("pushed generation {}: VM1 powered off", generation_));
  wait_for("kovra-node report stream", "VM1 reported stopped", 60s, [&] {
    std::optional<int> state;
    for (const auto& r : reports()) {
      if (r.contains("vm") && r["vm"].value("vm_id", "") == kVm1) state = r["vm"].value("state", 0);
    }
    return state == 4;  // the report's stopped
  });
  push(base_assignment());
  show(fmt::format("pushed generation {}: VM1 powered on", generation_));
  wait_for("kovra-node report stream", "VM1 reported running again", 60s, [&] {
    std::optional<int> state;
    for (const auto& r : reports()) {
      if (r.contains("vm") && r["vm"].value("vm_id", "") == kVm1) state = r["vm"].value("state", 0);
    }
    return state == 3;
  });
  // The new boot finds the header the first one wrote: it reads the counter back and verifies the
  // pattern, then idles.
  const std::string found = console_line(kVm1, "KOVRA-GUEST counter found", options_.boot_limit);
  show("VM1's console after its new start: " + found);
  static const std::regex count("counter found n=([0-9]+)");
  std::smatch m;
  if (!std::regex_search(found, m, count) || std::stol(m[1].str()) < flushed) {
    throw StepFailed(fmt::format("console of VM1: the new boot found the counter below the flushed count {}: {}",
                                 flushed, found));
  }
  const std::string verified = console_line(kVm1, "KOVRA-GUEST verdict verified", options_.boot_limit);
  show("VM1's console after its new start: " + verified);
  vm1_counting_ = false;
}

// -- Step 4 --

// Storage nodes 2 and 3 stand for other hosts, whose node agents push keep-sets of their own:
// V1's chunks with the other nodes' repair addresses as peers. A node deletes a checkpoint on its
// peers only through them (the peers honour drops from the hosts their keep-set names).
void Story::keep_on_other_nodes() {
  for (size_t i = 1; i < 3; ++i) {
    kovra::storage::OwnChunksRequest keep;
    for (uint32_t index = 0; index < kVolumeBytes / kChunkBytes; ++index) {
      auto* chunk = keep.add_chunks();
      chunk->set_chunk_id(kovra::ChunkId::of(*kovra::Uuid::parse(v1_), index).to_string());
      chunk->set_epoch(1);
      chunk->set_generation(1);
      for (size_t j = 0; j < 3; ++j) {
        if (j != i) chunk->add_repair_peers(nodes_[j].addr(nodes_[j].repair));
      }
    }
    kovra::storage::StorNodeServiceClient control(
        grpc::CreateChannel(nodes_[i].addr(nodes_[i].control), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto pushed = control.own_chunks(keep, &ctx);
    if (!pushed) {
      throw StepFailed(fmt::format("kovra-stor-noded {}: OwnChunks failed: {}", i + 1, pushed.error().error_message()));
    }
  }
  show("storage nodes 2 and 3 got V1's keep-set, as their hosts' node agents push it");
}

void Story::checkpoint_and_backup() {
  begin("4", "the control plane asks for a checkpoint of V1 and a backup to the S3 server");
  keep_on_other_nodes();
  with_checkpoint_ = true;
  json a = base_assignment();
  a["volumes"][0]["backup_job"] = {{"backup_id", kBackup},
                                   {"checkpoint_id", freeze_},
                                   {"logical_size", std::to_string(kVolumeBytes)},
                                   {"created_at", "2026-12-14T06:00:00Z"},
                                   {"prior_watermarks_json", "[]"},
                                   {"repository", repository(s3_->secret_key())}};
  push(a);
  show(fmt::format("pushed generation {}: checkpoint {}, backup {}", generation_, checkpoint_, kBackup));
  const std::string simple = kovra::Uuid::parse(checkpoint_)->to_simple();
  bool checkpoint_seen = false;
  json backup;
  std::string last_error;
  wait_for("kovra-node report stream", "the checkpoint and the backup reported", 180s, [&] {
    for (const auto& r : reports()) {
      if (r.contains("checkpoints")) {
        for (const auto& id : r["checkpoints"].value("checkpoint_ids", json::array())) {
          if (id == simple) checkpoint_seen = true;
        }
      }
      // A failed attempt is tried again on the next pass while the job stands.
      if (r.contains("backup") && r["backup"].value("backup_id", "") == kBackup) {
        if (!r["backup"].value("error", "").empty()) last_error = r["backup"].value("error", "");
        if (r["backup"].contains("manifest_key")) backup = r["backup"];
      }
    }
    return checkpoint_seen && !backup.is_null();
  }, [&] {
    return fmt::format("checkpoint reported: {}; backup: {}", checkpoint_seen ? "yes" : "no",
                       !backup.is_null()     ? std::string("shipped")
                       : last_error.empty() ? std::string("nothing reported")
                                            : "failed: " + last_error);
  });
  manifest_key_ = backup.value("manifest_key", "");
  watermarks_json_ = backup.value("watermarks_json", "[]");
  show("report: checkpoint " + simple + " of V1");
  show(fmt::format("report: backup {} shipped, {} bytes, manifest {}", kBackup, backup.value("bytes_shipped", "0"),
                   manifest_key_));
  sparse_manifest(manifest_key_);
  // The job is done: the next assignment no longer carries it.
  push(base_assignment());
  wait_for("kovra-node", "applying the assignment without the backup job", 60s,
           [&] { return cp({{"op", "health"}}).value("applied_generation", "0") == std::to_string(generation_); });
  steps_.back().passed = true;
}

json Story::sparse_manifest(const std::string& key) {
  auto client = kovra::repo::S3Client::create(s3_->target());
  if (!client) throw StepFailed("S3 server: cannot make an S3 client");
  auto got = client->get_object(key);
  if (!got || !*got) throw StepFailed("S3 server: the manifest " + key + " is not in the bucket");
  auto manifest = json::parse((*got)->begin(), (*got)->end(), nullptr, false);
  if (manifest.is_discarded()) throw StepFailed("S3 server: the manifest " + key + " is not JSON");
  const uint64_t slice = manifest.value("chunk_size", uint64_t{0});
  const auto entries = manifest.value("chunks", json::array());
  for (const auto& e : entries) {
    if (slice == 0 || e.value("idx", uint64_t{0}) >= kChunkBytes / slice) {
      throw StepFailed(fmt::format("S3 server: the manifest {} lists a slice past V1's written first chunk: {}", key,
                                   e.dump()));
    }
  }
  show(fmt::format("the bucket holds the manifest ({} bytes, {} slice entries, all within the first 4 GiB)",
                   (*got)->size(), entries.size()));
  const std::string zeros = kovra::repo::hex_digest(std::vector<uint8_t>(slice, 0));
  for (const auto& [object, etag] : bucket_listing("S3 server")) {
    if (object.ends_with(zeros)) throw StepFailed("S3 server: the bucket holds an object of zeros: " + object);
  }
  show("the never-written chunk is zeros in the backup: no entry and no object of zeros in the bucket");
  return manifest;
}

void Story::no_copy_left(const std::string& checkpoint) {
  const std::string name = kovra::Uuid::parse(checkpoint)->to_simple();
  std::string found;
  wait_for("storage nodes", "no copy of the freeze " + name + " left", 30s, [&] {
    found.clear();
    std::error_code ec;
    for (const auto& n : nodes_) {
      for (auto it = fs::recursive_directory_iterator(n.store, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename() == name) found = it->path().string();
      }
    }
    return found.empty();
  }, [&] { return found; });
}

// -- Bad input --

void Story::wrong_secret_backup() {
  begin("4b", "bad input: a backup asked with a wrong secret");
  const auto before = bucket_listing("S3 server");
  show(fmt::format("the bucket holds {} objects", before.size()));
  auto counter_before = last_counter(kVm1);
  json a = base_assignment();
  a["volumes"][0]["backup_job"] = {{"backup_id", kBadBackup},
                                   {"checkpoint_id", bad_freeze_},
                                   {"logical_size", std::to_string(kVolumeBytes)},
                                   {"created_at", "2026-12-14T06:10:00Z"},
                                   {"prior_watermarks_json", "[]"},
                                   {"repository", repository("not-the-secret-key")}};
  push(a);
  show(fmt::format("pushed generation {}: backup {} with a wrong secret key", generation_, kBadBackup));
  std::string error;
  wait_for("kovra-node report stream", "the failed backup reported", 120s, [&] {
    for (const auto& r : reports()) {
      if (r.contains("backup") && r["backup"].value("backup_id", "") == kBadBackup) {
        if (r["backup"].contains("manifest_key")) throw StepFailed("kovra-node: the backup with a wrong secret was shipped");
        error = r["backup"].value("error", "");
      }
    }
    return !error.empty();
  });
  show("report: backup failed: " + error);
  if (error.find("403") == std::string::npos) {
    throw StepFailed("kovra-node report stream: the failure does not carry the repository's 403: " + error);
  }
  push(base_assignment());
  wait_for("kovra-node", "applying the assignment without the failed job", 60s,
           [&] { return cp({{"op", "health"}}).value("applied_generation", "0") == std::to_string(generation_); });
  const auto after = bucket_listing("S3 server");
  if (after != before) {
    throw StepFailed(fmt::format("S3 server: the bucket changed ({} objects before, {} after)", before.size(), after.size()));
  }
  show(fmt::format("the bucket is unchanged: the same {} objects with the same ETags", after.size()));
  auto v = last_volume_report(v1_);
  if (!v || v->value("reachable_replicas", 0) != 3 || v->value("needs_repair", 0) != 0) {
    throw StepFailed("kovra-node report stream: V1 is not served with 3 replicas: " + (v ? v->dump() : std::string("none")));
  }
  if (!vm1_counting_) {
    show("V1 keeps serving: reachable 3, needs_repair 0 (VM1 was started over in step 3b and its guest idles)");
    steps_.back().passed = true;
    return;
  }
  auto counter_after = last_counter(kVm1);
  if (!counter_after || (counter_before && *counter_after <= *counter_before)) {
    throw StepFailed("console of VM1: the guest's counter stopped");
  }
  show(fmt::format("V1 keeps serving: reachable 3, needs_repair 0, the guest's counter went from {} to {}",
                   counter_before.value_or(0), *counter_after));
  steps_.back().passed = true;
}

// -- A second backup --

void Story::second_backup() {
  begin("4c", "a second backup of V1 under a new job id, a diff against the first");
  json a = base_assignment();
  a["volumes"][0]["backup_job"] = {{"backup_id", kSecondBackup},
                                   {"checkpoint_id", second_freeze_},
                                   {"logical_size", std::to_string(kVolumeBytes)},
                                   {"created_at", "2026-12-14T06:20:00Z"},
                                   {"prior_manifest_key", manifest_key_},
                                   {"prior_watermarks_json", watermarks_json_},
                                   {"repository", repository(s3_->secret_key())}};
  push(a);
  show(fmt::format("pushed generation {}: backup {} after {}", generation_, kSecondBackup, manifest_key_));
  json backup;
  std::string last_error;
  wait_for("kovra-node report stream", "the second backup reported", 120s, [&] {
    for (const auto& r : reports()) {
      if (!r.contains("backup") || r["backup"].value("backup_id", "") != kSecondBackup) continue;
      if (!r["backup"].value("error", "").empty()) last_error = r["backup"].value("error", "");
      if (r["backup"].contains("manifest_key")) backup = r["backup"];
    }
    return !backup.is_null();
  }, [&] { return last_error.empty() ? std::string("nothing reported") : "failed: " + last_error; });
  show(fmt::format("report: backup {} shipped, {} bytes, manifest {}", kSecondBackup,
                   backup.value("bytes_shipped", "0"), backup.value("manifest_key", "")));
  sparse_manifest(backup.value("manifest_key", ""));
  push(base_assignment());
  wait_for("kovra-node", "applying the assignment without the backup job", 60s,
           [&] { return cp({{"op", "health"}}).value("applied_generation", "0") == std::to_string(generation_); });
  for (const auto& freeze : {freeze_, bad_freeze_, second_freeze_}) no_copy_left(freeze);
  show("no storage node keeps a copy of any of the three freezes");
  steps_.back().passed = true;
}

// -- Step 5 --

void Story::restore_into_second_volume() {
  begin("5", "assignment A2: V2 restored from the backup in the background, VM2 booting from V2");
  show("V2 = " + v2_);
  const size_t mark = reports().size();
  with_backup_source_ = true;
  push(base_assignment());
  show(fmt::format("pushed generation {}", generation_));
  bool hydrating_seen = false;
  json hydrating;
  wait_for("kovra-node report stream", "VM2 reported running", 60s + options_.boot_limit, [&] {
    json all = reports();
    bool running = false;
    for (size_t i = mark; i < all.size(); ++i) {
      const auto& r = all[i];
      if (r.contains("volume") && r["volume"].value("volume_id", "") == v2_ && r["volume"].contains("hydration") &&
          !hydrating_seen) {
        hydrating_seen = true;
        hydrating = r["volume"]["hydration"];
      }
      if (r.contains("vm") && r["vm"].value("vm_id", "") == kVm2 && r["vm"].value("state", 0) == 3) running = true;
    }
    return running;
  });
  show("VM2 reached Running (report stream)");
  show("VM2's console: " + guest_verdict(kVm2, "verdict verified", "the guest did not verify the restored disk"));
  json done;
  wait_for("kovra-node report stream", "V2's hydration reported and then complete", 180s, [&] {
    json all = reports();
    std::optional<json> last;
    for (size_t i = mark; i < all.size(); ++i) {
      const auto& r = all[i];
      if (!r.contains("volume") || r["volume"].value("volume_id", "") != v2_) continue;
      if (r["volume"].contains("hydration") && !hydrating_seen) {
        hydrating_seen = true;
        hydrating = r["volume"]["hydration"];
      }
      last = r["volume"];
    }
    if (!hydrating_seen || !last) return false;
    if (last->contains("hydration")) {
      const auto& h = (*last)["hydration"];
      if (!h.value("error", "").empty()) throw StepFailed("kovra-stor-agentd: V2's hydration failed: " + h.value("error", ""));
      return false;
    }
    done = *last;
    return done.value("reachable_replicas", 0) == 3;
  });
  show(fmt::format("report: V2 hydrating ({} of {} chunks)", hydrating.value("hydrated_chunks", 0),
                   hydrating.value("total_chunks", 0)));
  show(fmt::format("report: V2's hydration complete, reachable {}, needs_repair {}", done.value("reachable_replicas", 0),
                   done.value("needs_repair", 0)));
  // A chunk's data lives in its extent files ("ext.*"); the directory may exist with only its
  // superblock (created, never written).
  const std::string second_chunk = kovra::ChunkId::of(*kovra::Uuid::parse(v2_), 1).to_string();
  for (const auto& n : nodes_) {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(n.store / second_chunk, ec)) {
      if (f.path().filename().string().starts_with("ext.")) {
        throw StepFailed(fmt::format("{}: holds data of V2's second chunk ({}), which the restore should not have "
                                     "written",
                                     n.process->name(), f.path().string()));
      }
    }
  }
  show("V2's second chunk (from 4 GiB on) holds nothing on any storage node: nothing was written for it, so it reads "
       "zeros");
  record_socket("V2", done);
  steps_.back().passed = true;
}

// -- Step 6 --

void Story::empty_assignment() {
  begin("6", "assignment A3: no VMs and no volumes");
  push(json::object());
  show(fmt::format("pushed generation {}", generation_));
  kovra::VmServiceClient vms(grpc::CreateChannel("127.0.0.1:" + std::to_string(vmm_port_), grpc::InsecureChannelCredentials()));
  kovra::storage::StorAgentServiceClient agent(grpc::CreateChannel(agent_addr_, grpc::InsecureChannelCredentials()));
  wait_for("kovra-vmm", "both VMs stopped and deleted", 60s, [&] {
    auto listed = vms.list_vms(kovra::ListVmsRequest());
    return listed && listed->vms_size() == 0;
  });
  show("kovra-vmm lists no VM");
  wait_for("kovra-stor-agentd", "both volumes leaving ReportVolumes", 60s, [&] {
    auto listed = agent.report_volumes(kovra::storage::ReportVolumesRequest());
    if (!listed) return false;
    for (const auto& v : listed->volumes()) {
      if (v.volume_id() == v1_ || v.volume_id() == v2_) return false;
    }
    return true;
  });
  show("kovra-stor-agentd's ReportVolumes holds neither V1 nor V2");
  // The sockets the agent reported serving the volumes on, and any other socket in its directory.
  wait_for("kovra-stor-agentd", "the volumes' sockets removed", 30s,
           [&] { return sockets_left(runtime_dir_, served_sockets_).empty(); },
           [&] {
             std::string left;
             for (const auto& p : sockets_left(runtime_dir_, served_sockets_)) left += " " + p.string();
             return "still there:" + left;
           });
  show(fmt::format("their vhost-user sockets ({}) are gone from {}", served_sockets_.size(), runtime_dir_.string()));
  wait_for("fake hypervisor", "the QEMU guests ending", 30s, [&] {
    for (pid_t pid : descendants()) {
      if (slurp(fmt::format("/proc/{}/comm", pid)).starts_with("qemu")) return false;
    }
    return true;
  });
  show("no QEMU guest runs any more");
  steps_.back().passed = true;
}

// -- Step 7 --

void Story::stop_everything() {
  begin("7", "stop everything");
  teardown();
  auto left = descendants();
  if (!left.empty()) throw StepFailed(fmt::format("cleanup: {} still running", processes(left.size())));
  show("every process stopped, the XFS image unmounted, no socket left in " + work_.string());
  steps_.back().passed = true;
}

void Story::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  // The node first (it drives the others), then the daemons and the doubles, all at once: each
  // stop waits for its own process, so that an interrupted run ends promptly.
  if (node_) node_->stop(10s);
  {
    std::vector<std::jthread> stops;
    if (vmm_) stops.emplace_back([this] { vmm_->stop(10s); });
    if (net_) stops.emplace_back([this] { net_->stop(5s); });
    if (agent_) {
      stops.emplace_back([this] {
        if (agent_->pid() > 0) ::kill(agent_->pid(), SIGINT);  // its clean stop
        agent_->stop(10s);
      });
    }
    for (auto& n : nodes_) {
      if (n.process) stops.emplace_back([&n] { n.process->stop(5s); });
    }
    stops.emplace_back([this] { cplane_.reset(); });
    stops.emplace_back([this] { s3_.reset(); });
  }
  auto killed = kill_descendants();
  if (!killed.empty()) say(fmt::format("    (ended {} left over)", processes(killed.size())));
  xfs_.reset();
  // Sockets the killed processes could not remove.
  std::error_code ec;
  if (!work_.empty() && fs::exists(work_)) {
    std::vector<fs::path> sockets;
    for (auto it = fs::recursive_directory_iterator(work_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_socket(ec)) sockets.push_back(it->path());
    }
    for (const auto& s : sockets) fs::remove(s, ec);
  }
}

void Story::remove_work_dir() {
  std::error_code ec;
  if (options_.keep) return;
  // Only the logs and the marker stay.
  for (const auto& entry : fs::directory_iterator(work_, ec)) {
    if (entry.path() != logs_ && entry.path().filename() != kWorkDirMarker) fs::remove_all(entry.path(), ec);
  }
}

int Story::run() {
  std::vector<std::string> cleaned;
  if (options_.work_dir.empty()) {
    auto made = new_work_dir("/tmp", cleaned);  // short: sockets live below it
    if (!made) {
      std::cerr << "kovra-e2e: " << made.error() << "\n";
      return 1;
    }
    work_ = *made;
    made_work_dir_ = true;
  } else {
    auto claimed = claim_work_dir(options_.work_dir);
    if (!claimed) {
      std::cerr << "kovra-e2e: " << claimed.error() << "\n";
      return 2;
    }
    cleaned = std::move(*claimed);
    work_ = fs::absolute(options_.work_dir).lexically_normal();
  }
  for (const auto& note : cleaned) say("kovra-e2e: cleaned up: " + note);
  logs_ = work_ / "logs";
  fs::create_directories(logs_);
  say("kovra-e2e: one host driven by a control plane; logs in " + logs_.string());

  std::string failure;
  int status = 0;
  try {
    start_components();
    first_assignment();
    storage_node_failure();
    storage_agent_restart();
    checkpoint_and_backup();
    wrong_secret_backup();
    second_backup();
    restore_into_second_volume();
    empty_assignment();
    stop_everything();
  } catch (const Interrupted& e) {
    failure = e.what();
    status = 130;
    if (!steps_.empty()) steps_.back().interrupted = true;
  } catch (const std::exception& e) {
    failure = e.what();
    status = 1;
  }
  // A signal may have ended a child before the driver noticed it: the run was interrupted, not
  // failed.
  if (status == 1 && g_signal.load() != 0) {
    failure = fmt::format("interrupted by {} ({})", g_signal.load() == SIGINT ? "SIGINT" : "SIGTERM", failure);
    status = 130;
    if (!steps_.empty()) steps_.back().interrupted = true;
  }
  close_step();
  if (status != 0) {
    say("");
    const char* what = status == 130 ? "STOPPED" : "FAILED";
    say(steps_.empty() ? fmt::format("{}: {}", what, failure)
                       : fmt::format("{} at {} ({}): {}", what, step_name(steps_.back()), steps_.back().title, failure));
    for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
             {"kovra-node", "node.log"}, {"kovra-stor-agentd", "stor-agentd.log"}, {"kovra-vmm", "vmm.log"}}) {
      std::string text = slurp(logs_ / file);
      if (text.empty()) continue;
      say("last lines of " + name + "'s log:");
      std::istringstream in(tail(text, 8));
      for (std::string line; std::getline(in, line);) say("    | " + line.substr(0, 300));
    }
    teardown();
  }

  say("");
  say("==> What this showed");
  for (size_t i = 0; i < steps_.size(); ++i) {
    const char* outcome = steps_[i].passed ? "ok" : steps_[i].interrupted ? "interrupted" : "FAILED";
    say(fmt::format("  {}. {} [{}, {:.1f} s]", steps_[i].label, steps_[i].title, outcome, steps_[i].seconds));
    for (const auto& s : steps_[i].shown) say("       " + s);
  }
  if (status == 0) {
    say("");
    say("All steps passed.");
    if (made_work_dir_) {
      std::error_code ec;
      fs::remove_all(work_, ec);
    } else {
      remove_work_dir();
      mark_finished(work_);
    }
  } else {
    if (!options_.keep) remove_work_dir();
    mark_finished(work_);
    say("");
    say(fmt::format("kovra-e2e: {} at {}; logs in {}", status == 130 ? "interrupted" : "failed",
                    steps_.empty() ? std::string("the start") : step_name(steps_.back()), logs_.string()));
  }
  return status;
}

}  // namespace
}  // namespace kovra::e2e

int main(int argc, char** argv) {
  using namespace kovra::e2e;
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "\n";
      return 0;
    }
    if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--work-dir" && i + 1 < argc) {
      options.work_dir = argv[++i];
    } else if (arg == "--boot-timeout" && i + 1 < argc) {
      char* end = nullptr;
      long secs = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || secs <= 0) {
        std::cerr << "kovra-e2e: --boot-timeout wants a whole number of seconds above 0, not '" << argv[i] << "'\n";
        return 2;
      }
      options.boot_limit = std::chrono::seconds(secs);
    } else {
      std::cerr << "kovra-e2e: unknown argument '" << arg << "'\n" << kUsage << "\n";
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  become_subreaper();
  Story story(options);
  return story.run();
}
