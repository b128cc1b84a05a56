// End to end through the daemon: EnsureVolume on three real storage nodes answers a path; a Linux
// guest under QEMU takes that path (without its "vhost-user:" prefix, as the VM manager does) as
// its virtio-blk disk, writes a pattern, reads it back, checks it and powers off. Its departure
// ends the serving: the reaper drops the volume, and the registry keeps its record. A guest with
// many requests in flight whose agent is killed and started again goes on. And a guest's ext4 file
// system sees nothing of two clean agent restarts.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/control/registry.h"
#include "kovra/testing/guest.h"
#include "kovra/testing/guest_plan.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

namespace plan = kovra::testing::guest_plan;
using namespace testing;

constexpr uint64_t kVolumeBytes = 64 << 20;
constexpr uint64_t kSeed = 4117;

// Three storage nodes and the agent, and the guest's tools and initramfs.
class AgentdGuest : public AgentdOnNodes {
 protected:
  void SetUp() override {
    AgentdOnNodes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto tools = kovra::testing::GuestTools::find();
    ASSERT_TRUE(tools) << tools.error();
    tools_ = *tools;
    auto initramfs = kovra::testing::build_initramfs(tools_, KOVRA_GUEST_PROGRAM, dir_.path());
    ASSERT_TRUE(initramfs) << initramfs.error();
    initramfs_ = *initramfs;
  }
  // The socket path EnsureVolume answers for volume `id`, without its "vhost-user:" prefix.
  std::string ensure(const kovra::Uuid& id) {
    auto h = agent_->client().ensure_volume(ensure_request(id, kVolumeBytes, 1, replica_list(*nodes_)));
    EXPECT_TRUE(h.has_value()) << h.error().error_message() << agent_->proc().out();
    if (!h) return {};
    EXPECT_TRUE(h->path().starts_with("vhost-user:/")) << h->path();
    return socket_of(h->path()).string();
  }

  kovra::testing::GuestTools tools_;
  fs::path initramfs_;
};

TEST_F(AgentdGuest, AGuestOnTheEnsuredPathWritesVerifiesAndPowersOff) {
  auto id = kovra::Uuid::v4();
  kovra::testing::GuestOptions o;
  o.vhost_socket = ensure(id);
  ASSERT_FALSE(o.vhost_socket.empty());
  o.args = fmt::format("kovra.mode=pattern kovra.seed={}", kSeed);
  o.deadline = std::chrono::seconds(120);
  o.log = dir_.path() / "serial.log";
  auto guest = kovra::testing::Guest::start(tools_, initramfs_, o);
  ASSERT_TRUE(guest) << guest.error();
  ASSERT_EQ((*guest)->wait_exit(), 0) << (*guest)->serial();
  auto lines = kovra::testing::guest_lines((*guest)->serial());
  ASSERT_NE(std::find(lines.begin(), lines.end(), "result ok"), lines.end()) << (*guest)->serial();

  // The guest is gone: the serving ended and the reaper dropped the volume; its record stays.
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    auto report = agent_->client().report_volumes(kovra::storage::ReportVolumesRequest());
    ASSERT_TRUE(report.has_value());
    dropped = report->volumes().empty();
    if (!dropped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dropped) << agent_->proc().out();
  EXPECT_FALSE(fs::exists(o.vhost_socket));
  auto reg = Registry::load(dir_.path() / "store" / "agent-registry.json");
  ASSERT_TRUE(reg.has_value());
  EXPECT_NE(reg->find(id), nullptr);

  // What the guest wrote is on the replicas.
  auto attached = attach_volume({id, kVolumeBytes, 2, {ChunkReplicas{nodes_->addrs(), 1}}});
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  BlockDev dev(attached->volume);
  auto got = dev.read_bytes(0, plan::kPatternSpan);
  ASSERT_TRUE(got.has_value());
  std::vector<uint8_t> want(plan::kPatternSpan);
  plan::expected(plan::pattern_writes(kSeed, kVolumeBytes), 0, want.data(), want.size());
  EXPECT_TRUE(*got == want);
}

// A report's number; none for a line the guest's kernel cut into, or one not yet ended.
std::optional<uint64_t> number(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Passes each writer of the churn mode reported flushed so far.
std::map<int, uint64_t> churned(const std::string& serial) {
  std::map<int, uint64_t> out;
  for (const auto& line : kovra::testing::guest_lines(serial)) {
    if (!line.starts_with("churn w=")) continue;
    auto f = kovra::testing::fields(line);
    auto w = number(f["w"]), pass = number(f["pass"]);
    if (w && pass) out[static_cast<int>(*w)] = *pass;
  }
  return out;
}

// A guest with four O_DIRECT writers and four readers in flight (the churn mode), its disk's QEMU
// connection set to reconnect. Twice: a storage node stopped for 3 s, so that requests finish out
// of order, the agent killed while it is stopped, started again and the volume ensured anew. The
// guest's disk comes back by itself and its I/O goes on, its kernel reports no virtio fault, and
// no reader ever finds a write lost under a flush that succeeded. Where the kill took a completed
// write, every flush fails from then on, and the writers stop; the guest is then powered off and
// booted again (a new QEMU: it has started over), and the new boot's writers go on over the same
// blocks, their flushes holding again.
TEST_F(AgentdGuest, AGuestWithManyRequestsInFlightGoesOnAcrossAgentRestarts) {
  const auto id = kovra::Uuid::v4();
  kovra::testing::GuestOptions o;
  o.vhost_socket = ensure(id);
  ASSERT_FALSE(o.vhost_socket.empty());
  o.reconnect = true;
  o.smp = 2;
  // The kernel's error-level lines on the console.
  o.args = "kovra.mode=churn loglevel=4";
  o.deadline = std::chrono::seconds(300);
  int boots = 0;
  std::string serials;  // every boot's console
  auto boot = [&]() -> std::unique_ptr<kovra::testing::Guest> {
    o.log = dir_.path() / fmt::format("serial-{}.log", ++boots);
    auto guest = kovra::testing::Guest::start(tools_, initramfs_, o);
    EXPECT_TRUE(guest) << guest.error();
    return guest ? std::move(*guest) : nullptr;
  };
  // Powers the guest off once its writers have stopped or it was told to; true when it said
  // "result ok".
  auto power_off = [&](kovra::testing::Guest& g) {
    g.send_line("stop");
    EXPECT_EQ(g.wait_exit(), 0) << g.serial();
    serials += g.serial();
    auto lines = kovra::testing::guest_lines(g.serial());
    return std::find(lines.begin(), lines.end(), "result ok") != lines.end();
  };
  auto guest = boot();
  ASSERT_TRUE(guest);
  // Every writer at least `passes` beyond where `from` left it; or the guest's flushes failed.
  auto went_on = [&](kovra::testing::Guest& g, const std::map<int, uint64_t>& from, uint64_t passes) {
    return eventually(
        [&] {
          if (!g.alive() || g.serial().find("churn flush failed") != std::string::npos) return true;
          auto now = churned(g.serial());
          if (now.size() < 4) return false;
          for (const auto& [w, pass] : now)
            if (pass < (from.contains(w) ? from.at(w) : 0) + passes) return false;
          return true;
        },
        120s);
  };
  ASSERT_TRUE(went_on(*guest, {}, 2)) << guest->serial();
  ASSERT_TRUE(guest->alive()) << guest->serial();

  size_t restarted_guests = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("restart {}", round + 1));
    const size_t stopped = static_cast<size_t>(round);
    nodes_->signal(stopped, SIGSTOP);
    std::this_thread::sleep_for(1s);
    agent_->proc().kill();
    std::this_thread::sleep_for(2s);
    nodes_->signal(stopped, SIGCONT);
    const auto before = churned(guest->serial());
    start_agent();
    ASSERT_EQ(ensure(id), o.vhost_socket);
    ASSERT_TRUE(went_on(*guest, before, 3)) << "the guest's I/O did not go on after the restart:\n" << guest->serial();
    ASSERT_TRUE(guest->alive()) << guest->serial();
    if (guest->serial().find("churn flush failed") == std::string::npos) continue;
    // The kill took a completed write: the guest starts over, and its flushes hold again.
    ASSERT_TRUE(power_off(*guest)) << guest->serial();
    ++restarted_guests;
    ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 20s)) << agent_->proc().out();
    ASSERT_EQ(ensure(id), o.vhost_socket);
    guest = boot();
    ASSERT_TRUE(guest);
    ASSERT_TRUE(went_on(*guest, {}, 2)) << guest->serial();
    EXPECT_EQ(guest->serial().find("churn flush failed"), std::string::npos)
        << "the guest's flushes failed after it started over:\n" << guest->serial();
  }
  EXPECT_TRUE(power_off(*guest)) << guest->serial();
  const auto lines = kovra::testing::guest_lines(serials);
  // The guests' own lines (QEMU's, about its lost back end, start with its name).
  std::istringstream in(serials);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("qemu-system")) continue;
    for (const char* fault : {"is not a head", "out of range", "virtio"})
      EXPECT_EQ(line.find(fault), std::string::npos) << "the guest's kernel reports: " << line;
  }
  size_t refused = 0;
  for (const auto& l : lines) refused += l.starts_with("churn flush failed") ? 1 : 0;
  std::printf("flushes that failed (the cache lost with the agent): %zu; guests that started over: %zu\n", refused,
              restarted_guests);
}

// A real guest suspends after a kill of its agent: A written to block 1000 and flushed, B written
// (completed, not flushed), the agent killed and started again while the guest waits, its disk
// coming back by itself (QEMU reconnects). C is written to block 2000 and read back; the flush
// fails. The guest suspends to idle (its disk frozen, which resets the device, and restored on new
// rings, all on the same connection; its memory carries on): the flush after it still fails, and
// block 2000 still reads C.
TEST_F(AgentdGuest, ASuspendAfterAKillNeverMakesAFlushSucceedOverTheWritesTheKillTook) {
  const auto id = kovra::Uuid::v4();
  kovra::testing::GuestOptions o;
  o.vhost_socket = ensure(id);
  ASSERT_FALSE(o.vhost_socket.empty());
  o.reconnect = true;
  o.args = "kovra.mode=suspend loglevel=4";
  o.deadline = std::chrono::seconds(300);
  o.log = dir_.path() / "serial.log";
  auto guest = kovra::testing::Guest::start(tools_, initramfs_, o);
  ASSERT_TRUE(guest) << guest.error();
  auto& g = **guest;
  auto said = [&](std::string_view what) {
    auto lines = kovra::testing::guest_lines(g.serial());
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(what); });
  };
  ASSERT_TRUE(eventually([&] { return said("suspend ready") || !g.alive(); }, 240s)) << g.serial();
  ASSERT_TRUE(g.alive()) << g.serial();
  agent_->proc().kill();
  start_agent();
  ASSERT_EQ(ensure(id), o.vhost_socket);
  g.send_line("go");
  EXPECT_EQ(g.wait_exit(), 0) << g.serial();
  const auto lines = kovra::testing::guest_lines(g.serial());
  ASSERT_NE(std::find(lines.begin(), lines.end(), "result ok"), lines.end()) << g.serial();
  auto report = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("suspend flush="); });
  ASSERT_NE(report, lines.end()) << g.serial();
  auto f = kovra::testing::fields(*report);
  EXPECT_NE(f["flush"], "0") << "a flush answered over a write the kill took: " << *report;
  EXPECT_NE(f["after"], "0") << "a flush after the suspend answered over a write the kill took: " << *report;
  EXPECT_EQ(f["c"], "1") << "a completed write vanished under a running guest: " << *report;
  EXPECT_EQ(f["a"], "1") << *report;
  std::printf("%s\n", report->c_str());
}

// The highest n of the guest's "fs fsynced n=<n>" reports (0 before the first).
uint64_t fsynced(const std::string& serial) {
  uint64_t n = 0;
  for (const auto& line : kovra::testing::guest_lines(serial)) {
    if (!line.starts_with("fs fsynced n=")) continue;
    if (auto got = number(kovra::testing::fields(line)["n"])) n = std::max(n, *got);
  }
  return n;
}

// What a guest's kernel says when its file system meets a failed write or flush.
void expect_no_fs_fault(const std::string& serial) {
  std::istringstream in(serial);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("qemu-system")) continue;
    for (const char* fault : {"I/O error", "EXT4-fs error", "JBD2", "aborted journal", "read-only"})
      EXPECT_EQ(line.find(fault), std::string::npos) << "the guest's kernel reports: " << line;
  }
}

// An ext4 file system (made on the host with mkfs.ext4 and written onto the volume through the
// agent) in a guest under QEMU that writes files with fsync while the agent is stopped with SIGINT
// and started again, twice. The guest's disk comes back by itself each time; its kernel reports no
// I/O error and its file system stays writable (files are created and fsync'd after each restart).
// After the guest has powered off, a second boot finds every file whose fsync succeeded, whole.
TEST_F(AgentdGuest, AnExt4FileSystemSeesNothingOfCleanAgentRestarts) {
  std::optional<fs::path> mkfs;
  for (const char* p : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4", "/usr/bin/mkfs.ext4"})
    if (::access(p, X_OK) == 0) mkfs = p;
  ASSERT_TRUE(mkfs) << "mkfs.ext4 not found: install the Debian package e2fsprogs";
  const fs::path image = dir_.path() / "ext4.img";
  {
    std::ofstream f(image, std::ios::binary);
    f.close();
    fs::resize_file(image, kVolumeBytes);
  }
  Proc made(mkfs->string(), {"-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()},
            dir_.path());
  ASSERT_EQ(made.wait(60s), 0) << made.err();
  fs::create_directories(dir_.path() / "ext4-initramfs");
  auto initramfs = kovra::testing::build_initramfs(tools_, KOVRA_GUEST_PROGRAM, dir_.path() / "ext4-initramfs",
                                                   {"crc32c_generic", "crc16", "mbcache", "jbd2", "ext4"});
  ASSERT_TRUE(initramfs) << initramfs.error();

  const auto id = kovra::Uuid::v4();
  // The image onto the volume: every block that is not zeros, through a front end of the agent.
  {
    auto fe = ready_frontend(ensure(id));
    ASSERT_TRUE(fe);
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> block(4096);
    size_t written = 0;
    for (uint64_t off = 0; off < kVolumeBytes; off += block.size()) {
      in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
      ASSERT_TRUE(in) << "short image";
      if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) continue;
      ASSERT_TRUE(fe_write_bytes(*fe, off, block)) << off;
      ++written;
    }
    ASSERT_GT(written, 0u);
    ASSERT_TRUE(fe_flush(*fe));
  }
  // That serving ends with its front end; the guest gets a serving of its own.
  ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 20s)) << agent_->proc().out();

  std::string sock;
  auto boot = [&](const std::string& args, const fs::path& log) {
    kovra::testing::GuestOptions o;
    sock = ensure(id);
    o.vhost_socket = sock;
    o.reconnect = true;
    // The kernel's error-level lines on the console.
    o.args = args + " loglevel=4";
    o.deadline = std::chrono::seconds(300);
    o.log = log;
    return kovra::testing::Guest::start(tools_, *initramfs, o);
  };
  auto guest = boot("kovra.mode=ext4", dir_.path() / "serial-ext4.log");
  ASSERT_TRUE(guest) << guest.error();
  auto& g = **guest;
  // The guest's files go on: `more` beyond `from` fsync'd.
  auto went_on = [&](uint64_t from, uint64_t more) {
    return eventually([&] { return fsynced(g.serial()) >= from + more || !g.alive(); }, 120s) && g.alive();
  };
  ASSERT_TRUE(went_on(0, 5)) << g.serial();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("clean restart {}", round + 1));
    agent_->interrupt();
    ASSERT_EQ(agent_->proc().wait(30s), 0) << agent_->proc().out();
    const uint64_t before = fsynced(g.serial());
    start_agent();
    ASSERT_EQ(ensure(id), sock);
    ASSERT_TRUE(went_on(before, 5)) << "the guest's files did not go on after the restart:\n" << g.serial();
  }
  g.send_line("stop");
  ASSERT_EQ(g.wait_exit(), 0) << g.serial();
  const std::string serial = g.serial();
  auto lines = kovra::testing::guest_lines(serial);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "result ok"), lines.end()) << serial;
  expect_no_fs_fault(serial);
  const uint64_t files = fsynced(serial);
  ASSERT_GT(files, 0u);
  std::printf("files written with fsync across two clean agent restarts: %llu\n", static_cast<unsigned long long>(files));

  // After a reboot every fsync'd file reads back.
  ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 20s)) << agent_->proc().out();
  auto again = boot(fmt::format("kovra.mode=ext4-verify kovra.files={}", files), dir_.path() / "serial-verify.log");
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ((*again)->wait_exit(), 0) << (*again)->serial();
  const std::string verified = (*again)->serial();
  auto vlines = kovra::testing::guest_lines(verified);
  EXPECT_NE(std::find(vlines.begin(), vlines.end(), fmt::format("fs verified files={}", files)), vlines.end())
      << verified;
  EXPECT_NE(std::find(vlines.begin(), vlines.end(), "result ok"), vlines.end()) << verified;
  expect_no_fs_fault(verified);
}

}  // namespace
}  // namespace kovra::stor_agent
