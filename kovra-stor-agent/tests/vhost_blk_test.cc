// The vhost-user block back end through its serve thread, driven by the test front end over a
// volume on an in-memory chunk store: the configuration space, the per-chain limits, every request
// type, failed I/O inside a pass, passes that hold only rejected chains, requests completed as they
// finish beside a slow one, front-end messages beside requests in flight, and the request helpers
// (woken one per request, gone when idle).
#define VIRTIO_RING_NO_LEGACY  // its legacy helpers are C only
#include <linux/virtio_blk.h>
#include <linux/virtio_ring.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kovra/stor_agent/serve/serve.h"
#include "kovra/stor_agent/serve/vhost_blk.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using Req = VhostFrontend::BlkReq;

constexpr uint64_t kVolumeBytes = 16 << 20;
constexpr uint64_t kMiB = 1 << 20;

uint8_t byte_at(uint64_t off) { return static_cast<uint8_t>((off * 131 + 7) % 251); }

std::vector<uint8_t> bytes_at(uint64_t off, uint64_t len) {
  std::vector<uint8_t> v(len);
  for (uint64_t i = 0; i < len; ++i) v[i] = byte_at(off + i);
  return v;
}

// The chain of `sub` among `used`, or nothing.
std::optional<VhostFrontend::Used> used_of(const std::vector<VhostFrontend::Used>& used,
                                           const VhostFrontend::Submitted& sub) {
  for (const auto& u : used)
    if (u.id == sub.head) return u;
  return std::nullopt;
}

// The request helpers of this process: how many there are and how often they went to sleep.
struct Helpers {
  size_t threads = 0;
  uint64_t switches = 0;
};
Helpers request_helpers() {
  Helpers h;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "vhost-blk-io") continue;
    ++h.threads;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      const std::string key = "voluntary_ctxt_switches:";
      if (line.rfind(key, 0) == 0) h.switches += std::stoull(line.substr(key.size()));
    }
  }
  return h;
}

class VhostBlkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The volume holds a known pattern over its first 8 MiB and its last 8 KiB.
    ASSERT_TRUE(vol_.dev->write_bytes(0, bytes_at(0, 8 * kMiB)));
    ASSERT_TRUE(vol_.dev->write_bytes(kVolumeBytes - 8192, bytes_at(kVolumeBytes - 8192, 8192)));
    path_ = dir_.path() / "vol.sock";
    auto h = serve_volume(vol_.dev, path_, false, [] {});
    ASSERT_TRUE(h.has_value());
    handle_.emplace(std::move(*h));
    ASSERT_TRUE(testing::wait_for_path(path_));
    fe_ = testing::ready_frontend(path_);
    ASSERT_NE(fe_, nullptr);
  }
  void TearDown() override {
    fe_.reset();
    if (handle_) handle_->stop_and_join();
  }

  TempDir dir_;
  MemVolume vol_{kVolumeBytes};
  fs::path path_;
  std::optional<ServeHandle> handle_;
  std::unique_ptr<VhostFrontend> fe_;
};

TEST_F(VhostBlkTest, ConfigurationSpaceWindows) {
  auto all = fe_->get_config(0, 60);
  ASSERT_TRUE(all) << all.error();
  std::vector<uint8_t> want(60, 0);
  const uint64_t capacity = kVolumeBytes / 512;
  const uint32_t size_max = 8 << 20, seg_max = 126, blk_size = 4096;
  std::memcpy(&want[0], &capacity, 8);
  std::memcpy(&want[8], &size_max, 4);
  std::memcpy(&want[12], &seg_max, 4);
  std::memcpy(&want[20], &blk_size, 4);
  EXPECT_EQ(*all, want);
  auto tail = fe_->get_config(56, 8);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, (std::vector<uint8_t>{want[56], want[57], want[58], want[59], 0, 0, 0, 0}));
  EXPECT_EQ(*fe_->get_config(60, 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(*fe_->get_u64(vhost_user::Request::GetFeatures), 0x1'5000'0206u);
  EXPECT_EQ(*fe_->get_u64(vhost_user::Request::GetProtocolFeatures), 0x200u);
}

// One request per row, each alone in its pass.
TEST_F(VhostBlkTest, RequestTable) {
  const auto serial = volume_serial(vol_.volume->id());
  ASSERT_EQ(serial.size(), 20u);
  auto serial_padded = serial;
  serial_padded.resize(32, 0);
  const uint64_t last = kVolumeBytes - 4096;
  struct Case {
    const char* name;
    Req req;
    uint8_t status;
    uint32_t used_len;
    std::optional<std::vector<uint8_t>> data;
  };
  const std::vector<Case> cases = {
      {"512-byte read at sector 1", {.type = 0, .sector = 1, .in_len = 512}, 0, 513, bytes_at(512, 512)},
      {"the same through an indirect table", {.type = 0, .sector = 1, .in_len = 512, .indirect = true}, 0, 513,
       bytes_at(512, 512)},
      {"128 descriptors", {.type = 0, .sector = 0, .in_len = 126 * 512, .segments = 126}, 0, 126 * 512 + 1,
       bytes_at(0, 126 * 512)},
      {"129 descriptors", {.type = 0, .sector = 0, .in_len = 127 * 512, .segments = 127}, 1, 127 * 512 + 1,
       std::vector<uint8_t>(127 * 512, 0xa5)},
      {"8 MiB data area", {.type = 0, .sector = 0, .in_len = 8 * kMiB, .segments = 2}, 0, 8 * kMiB + 1,
       bytes_at(0, 8 * kMiB)},
      {"8 MiB + 1 data area", {.type = 0, .sector = 0, .in_len = 8 * kMiB + 1, .segments = 2}, 1, 8 * kMiB + 2,
       std::nullopt},
      {"read ending at the capacity", {.type = 0, .sector = last / 512, .in_len = 4096}, 0, 4097, bytes_at(last, 4096)},
      {"one byte past the capacity", {.type = 0, .sector = last / 512, .in_len = 4097}, 1, 4098, std::nullopt},
      {"GET_ID into 20 bytes", {.type = 8, .in_len = 20}, 0, 21, serial},
      {"GET_ID into 32 bytes", {.type = 8, .in_len = 32}, 0, 33, serial_padded},
      {"type 11 (discard)", {.type = 11, .in_len = 16}, 2, 17, std::vector<uint8_t>(16, 0)},
      {"flush", {.type = 4}, 0, 1, std::nullopt},
      {"flush at sector 2^55", {.type = 4, .sector = uint64_t{1} << 55}, 1, 1, std::nullopt},
      {"write past the capacity", {.type = 1, .sector = last / 512 + 1, .out = std::vector<uint8_t>(4096, 1)}, 1, 1,
       std::nullopt},
      {"write of 512 bytes at sector 1", {.type = 1, .sector = 1, .out = std::vector<uint8_t>(512, 0x5a)}, 0, 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = fe_->run(c.req);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status, c.status);
    EXPECT_EQ(done->used_len, c.used_len);
    if (c.data) {
      EXPECT_TRUE(done->data == *c.data);
    }
    fe_->reset_descs();
  }
  // The unaligned write changed exactly its 512 bytes of block 0.
  auto block = vol_.dev->read_bytes(0, 4096);
  ASSERT_TRUE(block);
  auto want = bytes_at(0, 4096);
  std::fill(want.begin() + 512, want.begin() + 1024, 0x5a);
  EXPECT_TRUE(*block == want);
}

TEST_F(VhostBlkTest, PassOfOnlyBadChainsStillSignals) {
  auto a = fe_->submit({.type = 4, .sector = uint64_t{1} << 60});
  auto b = fe_->submit({.type = 0, .in_len = 127 * 512, .segments = 127});
  ASSERT_TRUE(a && b);
  fe_->kick();
  EXPECT_TRUE(fe_->wait_call());
  auto used = fe_->wait_used(2);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(fe_->result(*a, used[0]).status, 1);
  EXPECT_EQ(fe_->result(*b, used[1]).status, 1);
}

TEST_F(VhostBlkTest, FailedReadCompletesWithIoerrAndZerosBesideTheRestOfItsPass) {
  vol_.store->fail_read.insert(100);  // block 100 of chunk 0
  auto bad = fe_->submit({.type = 0, .sector = 100 * 8, .in_len = 4096});
  auto good = fe_->submit({.type = 0, .sector = 8, .in_len = 4096});
  auto write = fe_->submit({.type = 1, .sector = 5 * 8, .out = std::vector<uint8_t>(4096, 0x77)});
  ASSERT_TRUE(bad && good && write);
  fe_->kick();
  auto used = fe_->wait_used(3);
  ASSERT_EQ(used.size(), 3u);
  auto bad_used = used_of(used, *bad), good_used = used_of(used, *good), write_used = used_of(used, *write);
  ASSERT_TRUE(bad_used && good_used && write_used);
  auto b = fe_->result(*bad, *bad_used);
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.used_len, 4097u);
  EXPECT_TRUE(b.data == std::vector<uint8_t>(4096, 0));
  auto g = fe_->result(*good, *good_used);
  EXPECT_EQ(g.status, 0);
  EXPECT_TRUE(g.data == bytes_at(4096, 4096));
  EXPECT_EQ(fe_->result(*write, *write_used).status, 0);
  vol_.store->fail_read.clear();
  EXPECT_TRUE(*vol_.dev->read_bytes(5 * 4096, 4096) == std::vector<uint8_t>(4096, 0x77));
}

TEST_F(VhostBlkTest, ChainWithoutWritableByteDoesNotStopTheQueue) {
  auto headerless = fe_->submit({.type = 0, .sector = 1, .status = false});  // header only, nothing writable
  auto good = fe_->submit({.type = 0, .sector = 1, .in_len = 512});
  ASSERT_TRUE(headerless && good);
  fe_->kick();
  auto used = fe_->wait_used(2);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].id, headerless->head);
  EXPECT_EQ(used[0].len, 0u);
  EXPECT_EQ(fe_->result(*good, used[1]).status, 0);
  // The queue is still served on the next kick.
  auto later = fe_->run({.type = 0, .sector = 2, .in_len = 512});
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->data == bytes_at(1024, 512));
}

// The requests of one pass are in flight together: eight writes meet inside the store.
TEST_F(VhostBlkTest, RequestsOfAPassRunConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool all_met = false;
  vol_.store->before_write = [&](uint64_t) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    if (cv.wait_for(lock, 10s, [&] { return inside >= 8; })) all_met = true;
  };
  std::vector<VhostFrontend::Submitted> subs;
  for (uint64_t i = 0; i < 8; ++i) {
    auto s = fe_->submit({.type = 1, .sector = 64 + i * 8, .out = std::vector<uint8_t>(4096, static_cast<uint8_t>(i))});
    ASSERT_TRUE(s);
    subs.push_back(*s);
  }
  fe_->kick();
  auto used = fe_->wait_used(8, 20s);
  ASSERT_EQ(used.size(), 8u);
  for (const auto& sub : subs) {
    auto u = used_of(used, sub);
    ASSERT_TRUE(u);
    EXPECT_EQ(fe_->result(sub, *u).status, 0);
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(all_met);
  vol_.store->before_write = nullptr;
}

// A request is completed as soon as it has finished (a rejected chain at once), and chains the
// guest adds meanwhile are taken at once: neither waits for a slow request popped before them,
// whether that one was taken alone (it then runs on the thread that serves the connection) or
// with others, and also once the slow request has run for longer than a pass takes chains (100 ms)
// before it winds down.
TEST_F(VhostBlkTest, RequestsCompleteAsTheyFinishWhileASlowOneRuns) {
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "the slow request taken alone" : "the slow request taken with others");
    testing::WriteGate gate(*vol_.store);
    auto slow = fe_->submit({.type = 1, .sector = 64, .out = std::vector<uint8_t>(4096, 0x11)});
    ASSERT_TRUE(slow);
    if (alone) {
      fe_->kick();
      ASSERT_TRUE(gate.wait_inside());
    }
    auto bad = fe_->submit({.type = 4, .sector = uint64_t{1} << 60});
    auto quick = fe_->submit({.type = 0, .sector = 8, .in_len = 4096});
    ASSERT_TRUE(bad && quick);
    fe_->kick();
    auto first = fe_->wait_used(2, 10s);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].id, bad->head);
    EXPECT_EQ(first[0].len, 1u);
    EXPECT_EQ(fe_->result(*bad, first[0]).status, 1);
    EXPECT_EQ(first[1].id, quick->head);
    EXPECT_TRUE(fe_->result(*quick, first[1]).data == bytes_at(4096, 4096));
    // A chain added while the write is still held, well after its pass began: taken and completed
    // without it.
    std::this_thread::sleep_for(300ms);
    auto later = fe_->submit({.type = 0, .sector = 16, .in_len = 4096});
    ASSERT_TRUE(later);
    fe_->kick();
    auto second = fe_->wait_used(1, 10s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, later->head);
    EXPECT_TRUE(fe_->result(*later, second[0]).data == bytes_at(8192, 4096));
    gate.release();
    auto last = fe_->wait_used(1, 10s);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].id, slow->head);
    EXPECT_EQ(fe_->result(*slow, last[0]).status, 0);
    fe_->reset_descs();
  }
}

// A front-end message that arrives while requests are in flight is answered only once they have
// completed: a change of memory or rings never pulls the ground from under a running request.
// Alone, a request runs on the thread that serves the connection; with others, on helpers.
TEST_F(VhostBlkTest, AFrontEndMessageWaitsForTheRequestsInFlight) {
  for (size_t n : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} requests", n));
    testing::WriteGate gate(*vol_.store);
    const uint16_t used_before = fe_->used_idx();
    std::vector<VhostFrontend::Submitted> held;
    for (size_t i = 0; i < n; ++i) {
      auto s = fe_->submit({.type = 1, .sector = 64 + i * 8, .out = std::vector<uint8_t>(4096, 0x33)});
      ASSERT_TRUE(s);
      held.push_back(*s);
    }
    fe_->kick();
    ASSERT_TRUE(gate.wait_inside());
    const vhost_user::ConfigHeader window{0, 8, 0};
    std::vector<uint8_t> payload(sizeof window + window.size, 0);
    std::memcpy(payload.data(), &window, sizeof window);
    ASSERT_TRUE(fe_->send_raw({static_cast<uint32_t>(vhost_user::Request::GetConfig), vhost_user::kVersion, 0}, payload));
    EXPECT_FALSE(fe_->recv(300ms)) << "answered while requests were in flight";
    gate.release();
    auto reply = fe_->recv(10s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->header.request, static_cast<uint32_t>(vhost_user::Request::GetConfig));
    EXPECT_EQ(static_cast<uint16_t>(fe_->used_idx() - used_before), n)
        << "the message was answered before every request completed";
    auto used = fe_->wait_used(n, 10s);
    ASSERT_EQ(used.size(), n);
    for (const auto& sub : held) {
      auto u = used_of(used, sub);
      ASSERT_TRUE(u);
      EXPECT_EQ(fe_->result(sub, *u).status, 0);
    }
    fe_->reset_descs();
  }
}

// A guest that keeps its queue busy does not keep a front-end message waiting: past its first
// 100 ms a pass takes chains only while a request it took in them still runs, then ends once its
// requests have finished, and the message is answered before the next pass, while the guest goes
// on resubmitting every chain the moment it completes. The reads take 20 to 160 ms each, so that
// some are always in flight.
TEST_F(VhostBlkTest, AFrontEndMessageIsAnsweredWhileTheGuestKeepsItsQueueBusy) {
  constexpr int kDepth = 8;
  vol_.store->before_read = [](uint64_t start) { std::this_thread::sleep_for(20ms * (1 + start % kDepth)); };
  auto& mem = fe_->mem();
  struct Slot {
    uint64_t hdr, data, status;
  };
  std::vector<Slot> slots(kDepth);
  std::vector<int> slot_of(fe_->queue_size(), -1);
  for (int i = 0; i < kDepth; ++i) {
    slots[i] = {mem.alloc(sizeof(virtio_blk_outhdr)), mem.alloc(4096, 4096), mem.alloc(1)};
    const virtio_blk_outhdr h{VIRTIO_BLK_T_IN, 0, static_cast<uint64_t>(kDepth + i) * 8};
    std::memcpy(mem.host(slots[i].hdr), &h, sizeof h);
  }
  auto submit = [&](int i) {
    auto head = fe_->add_chain(
        {{slots[i].hdr, sizeof(virtio_blk_outhdr), false}, {slots[i].data, 4096, true}, {slots[i].status, 1, true}});
    ASSERT_TRUE(head) << head.error();
    slot_of[*head] = i;
  };
  for (int i = 0; i < kDepth; ++i) submit(i);
  fe_->kick();
  const vhost_user::ConfigHeader window{0, 8, 0};
  std::vector<uint8_t> payload(sizeof window + window.size, 0);
  std::memcpy(payload.data(), &window, sizeof window);

  // The message goes once a pass is under way (a request has completed), so that it meets a busy
  // queue rather than one whose first pass has not begun.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool sent = false;
  uint64_t completed = 0, completed_meanwhile = 0;
  std::optional<vhost_user::Message> reply;
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    for (const auto& u : fe_->wait_used(1, 100ms)) {
      const int i = slot_of[u.id];
      ASSERT_GE(i, 0);
      EXPECT_EQ(*mem.host(slots[i].status), 0);
      ++completed;
      if (sent) ++completed_meanwhile;
      submit(i);
    }
    fe_->kick();
    if (!sent && completed > 0) {
      ASSERT_TRUE(
          fe_->send_raw({static_cast<uint32_t>(vhost_user::Request::GetConfig), vhost_user::kVersion, 0}, payload));
      sent = true;
    }
    if (sent) {
      if (auto m = fe_->recv(0ms)) reply = std::move(*m);
    }
  }
  ASSERT_TRUE(sent) << "no request completed in 20 s";
  ASSERT_TRUE(reply) << "no answer in 20 s while the guest kept its queue busy (" << completed_meanwhile
                     << " requests completed meanwhile)";
  EXPECT_EQ(reply->header.request, static_cast<uint32_t>(vhost_user::Request::GetConfig));
  EXPECT_GT(completed_meanwhile, 0u) << "the guest kept resubmitting while the message waited";
  EXPECT_EQ(fe_->wait_used(kDepth, 10s).size(), size_t{kDepth});
  vol_.store->before_read = nullptr;
  fe_->reset_descs();
}

// More request data than may be in flight at once (96 MiB of reads against 64 MiB): the chains
// beyond it wait in the ring and are served as earlier ones finish.
TEST_F(VhostBlkTest, ChainsBeyondTheDataCapAreServedAsRoomFrees) {
  fe_.reset();
  fe_ = testing::ready_frontend(path_, 128 << 20);
  ASSERT_NE(fe_, nullptr);
  std::vector<VhostFrontend::Submitted> subs;
  for (uint64_t i = 0; i < 24; ++i) {
    auto s = fe_->submit({.type = 0, .sector = (i % 2) * 4 * kMiB / 512, .in_len = 4 * kMiB, .segments = 2});
    ASSERT_TRUE(s) << s.error();
    subs.push_back(*s);
  }
  fe_->kick();
  auto used = fe_->wait_used(24, 30s);
  ASSERT_EQ(used.size(), 24u);
  for (uint64_t i = 0; i < 24; ++i) {
    auto u = used_of(used, subs[i]);
    ASSERT_TRUE(u);
    auto r = fe_->result(subs[i], *u);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data == bytes_at((i % 2) * 4 * kMiB, 4 * kMiB)) << "request " << i;
  }
}

// Once a load has started many helpers, a pass of two requests wakes about two of them, not all;
// and helpers without work end.
TEST_F(VhostBlkTest, HelpersWakeOnePerRequestAndEndWhenIdle) {
  auto burst = [&](size_t n, uint64_t at) {
    std::vector<VhostFrontend::Submitted> subs;
    for (uint64_t i = 0; i < n; ++i) {
      auto s = fe_->submit({.type = 1, .sector = (at + i) * 8, .out = std::vector<uint8_t>(4096, 0x22)});
      if (!s) return false;
      subs.push_back(*s);
    }
    fe_->kick();
    auto used = fe_->wait_used(n, 20s);
    fe_->reset_descs();
    return used.size() == n;
  };
  // Thirty-two writes held together in the store start thirty-two helpers.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  vol_.store->before_write = [&](uint64_t) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return inside >= 32; });
  };
  ASSERT_TRUE(burst(32, 256));
  vol_.store->before_write = nullptr;
  ASSERT_GE(request_helpers().threads, 31u);

  const Helpers before = request_helpers();
  constexpr int kPasses = 40;
  for (int i = 0; i < kPasses; ++i) ASSERT_TRUE(burst(2, 512 + 2 * i));
  const Helpers after = request_helpers();
  // Two requests a pass wake at most two helpers (each sleeping a few times over); waking every
  // idle helper would make at least thirty of them sleep again each pass.
  EXPECT_LT(after.switches - before.switches, uint64_t{kPasses} * 12) << "helpers: " << after.threads;

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (request_helpers().threads > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(request_helpers().threads, 0u);
  // The queue is still served afterwards.
  auto later = fe_->run({.type = 0, .sector = 2, .in_len = 512});
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->data == bytes_at(1024, 512));
}

}  // namespace
}  // namespace kovra::stor_agent
