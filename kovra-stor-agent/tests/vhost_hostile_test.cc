// A hostile front end: bounded rounds of random and half-valid messages, memory tables, rings and
// requests against one serve thread. Each round ends with a disconnect; every few rounds a
// well-behaved front end must still be served correctly, and at the end stop_and_join must join the
// thread (nothing stuck). Run under KOVRA_SANITIZE=1 as well. KOVRA_HOSTILE_SEED and
// KOVRA_HOSTILE_ROUNDS override the fixed seed and the round count.
#define VIRTIO_RING_NO_LEGACY  // its legacy helpers are C only
#include <linux/virtio_ring.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstdlib>
#include <random>

#include "kovra/stor_agent/serve/serve.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

namespace vu = vhost_user;

uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : dflt;
}

class Mutator {
 public:
  Mutator(VhostFrontend& fe, std::mt19937_64& rng) : fe_(fe), rng_(rng) {
    efd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      sock_a_.reset(sv[0]);
      sock_b_.reset(sv[1]);
    }
  }

  // What stays within the protocol: chains, requests, ring indices, configuration reads.
  void ring() {
    const uint64_t p = pick(24);
    if (p < 11) {
      random_chain();
    } else if (p < 22) {
      blk_request();
    } else if (p < 23) {
      (void)fe_.send_raw({24, vu::kVersion, 0}, config_payload());
    } else {
      // The available index moved by the guest alone: stale entries, or a ring that runs ahead
      // (after which this connection's queue is stuck, as it should be).
      const uint16_t by = static_cast<uint16_t>(pick(4) == 0 ? rng_() : 1 + pick(fe_.queue_size()));
      fe_.set_avail_idx(static_cast<uint16_t>(fe_.used_idx() + by));
      fe_.kick();
    }
  }
  // Messages, most of which end the conversation.
  void message() {
    switch (pick(3)) {
      case 0: random_message(); break;
      case 1: vring_message(); break;
      default: memory_table(); break;
    }
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }
  std::vector<int> some_fds() {
    std::vector<int> fds;
    const int all[] = {fe_.mem().fd(), efd_.get(), sock_a_.get()};
    for (uint64_t i = pick(4); i > 0; --i) fds.push_back(all[pick(3)]);
    return fds;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  template <typename T>
  std::vector<uint8_t> as_bytes(const T& t) {
    std::vector<uint8_t> b(sizeof t);
    std::memcpy(b.data(), &t, sizeof t);
    return b;
  }
  uint32_t flags() {
    const uint32_t choices[] = {vu::kVersion, vu::kVersion, vu::kVersion, 0, vu::kVersion | vu::kFlagReply,
                                vu::kVersion | vu::kFlagNeedReply, static_cast<uint32_t>(rng_())};
    return choices[pick(7)];
  }
  // An address: mostly inside guest memory, sometimes just outside it or anywhere.
  uint64_t addr() {
    switch (pick(6)) {
      case 0: return rng_();
      case 1: return fe_.mem().size() - pick(64);
      case 2: return ~uint64_t{0} - pick(4096);
      default: return pick(fe_.mem().size());
    }
  }
  uint32_t len() {
    switch (pick(24)) {
      case 0: case 1: case 2: return static_cast<uint32_t>(rng_());
      case 3: case 4: case 5: return 0;
      case 6: return static_cast<uint32_t>(pick(9 << 20));
      default: return static_cast<uint32_t>(pick(16384));
    }
  }

  void random_message() {
    const size_t sizes[] = {0, 8, 12, 40, 72, 264, static_cast<size_t>(pick(300))};
    (void)fe_.send_raw({static_cast<uint32_t>(pick(45)), flags(), 0}, bytes(sizes[pick(7)]), some_fds());
  }
  void vring_message() {
    const uint32_t index = pick(4) == 0 ? static_cast<uint32_t>(pick(300)) : 0;
    switch (pick(6)) {
      case 0: (void)fe_.send_raw({8, flags(), 0}, as_bytes(vu::VringState{index, static_cast<uint32_t>(1u << pick(10))})); break;
      case 1: (void)fe_.send_raw({10, flags(), 0}, as_bytes(vu::VringState{index, static_cast<uint32_t>(rng_())})); break;
      case 2: (void)fe_.send_raw({18, flags(), 0}, as_bytes(vu::VringState{index, static_cast<uint32_t>(pick(3))})); break;
      case 3: (void)fe_.send_raw({9, flags(), 0}, as_bytes(vu::VringAddr{index, 0, fe_.mem().user_addr(addr() % fe_.mem().size()),
                                                                         fe_.mem().user_addr(pick(fe_.mem().size())),
                                                                         rng_(), 0})); break;
      case 4: (void)fe_.send_raw({static_cast<uint32_t>(12 + pick(3)), flags(), 0},
                                 as_bytes(uint64_t{index} | (pick(3) == 0 ? 0x100 : 0)), some_fds()); break;
      default: (void)fe_.send_raw({11, flags(), 0}, as_bytes(vu::VringState{index, 0})); break;
    }
  }
  void memory_table() {
    const uint32_t n = static_cast<uint32_t>(pick(4));
    std::vector<uint8_t> p = as_bytes(vu::MemoryTableHeader{pick(5) == 0 ? static_cast<uint32_t>(rng_()) : n, 0});
    std::vector<int> fds;
    for (uint32_t i = 0; i < n; ++i) {
      vu::MemoryRegion r = fe_.own_region();
      switch (pick(5)) {
        case 0: r.memory_size = pick(fe_.mem().size() * 2); break;
        case 1: r.mmap_offset = pick(fe_.mem().size()); r.memory_size = fe_.mem().size() - r.mmap_offset; break;
        case 2: r.guest_phys_addr = rng_(); break;
        case 3: r.userspace_addr = rng_(); break;
        default: break;
      }
      auto b = as_bytes(r);
      p.insert(p.end(), b.begin(), b.end());
      fds.push_back(pick(6) == 0 ? efd_.get() : fe_.mem().fd());
    }
    if (pick(5) == 0) fds = some_fds();
    (void)fe_.send_raw({5, vu::kVersion, 0}, p, fds);
  }
  void random_chain() {
    const size_t n = 1 + pick(pick(4) == 0 ? 140 : 6);
    std::vector<std::pair<uint16_t, VhostFrontend::RawDesc>> descs;
    const uint16_t qs = fe_.queue_size();
    for (size_t i = 0; i < n; ++i) {
      const uint16_t flags = static_cast<uint16_t>(pick(8) == 0 ? rng_() : pick(8));  // NEXT | WRITE | INDIRECT
      descs.push_back({static_cast<uint16_t>(pick(qs)),
                       {addr(), len(), flags, static_cast<uint16_t>(pick(8) == 0 ? rng_() : pick(qs))}});
    }
    // Indirect tables point somewhere in guest memory, which holds whatever it holds.
    fe_.put_raw(descs);
    fe_.make_available(pick(10) == 0 ? static_cast<uint16_t>(rng_()) : descs[0].first);
    fe_.kick();
  }
  void blk_request() {
    VhostFrontend::BlkReq r;
    r.type = static_cast<uint32_t>(pick(13));
    r.sector = pick(3) == 0 ? rng_() : pick(40000);
    if (r.type == 1) r.out = bytes(512 * (1 + pick(16)));
    else r.in_len = pick(4) == 0 ? pick(70000) : 512 * (1 + pick(16));
    r.segments = 1 + pick(pick(6) == 0 ? 140 : 4);
    r.indirect = pick(2) == 0;
    r.status = pick(8) != 0;
    const uint64_t mark = fe_.mem().mark();
    try {
      (void)fe_.submit(r);
    } catch (const std::exception&) {
      // Out of test guest memory for the buffers: nothing was made available.
    }
    fe_.mem().release(mark);  // the back end may still write there: it is the guest's memory to lose
    fe_.kick();
  }
  std::vector<uint8_t> config_payload() {
    const uint32_t size = static_cast<uint32_t>(pick(3) == 0 ? pick(400) : pick(64));
    auto p = as_bytes(vu::ConfigHeader{static_cast<uint32_t>(pick(3) == 0 ? rng_() : pick(80)), size, 0});
    p.resize(p.size() + (pick(4) == 0 ? pick(300) : size));
    return p;
  }

  VhostFrontend& fe_;
  std::mt19937_64& rng_;
  kovra::UniqueFd efd_, sock_a_, sock_b_;
};

// A well-behaved front end still gets correct answers.
void check_alive(const fs::path& path, uint64_t round) {
  SCOPED_TRACE(fmt::format("liveness after round {}", round));
  auto fe = testing::ready_frontend(path, 16 << 20);
  ASSERT_NE(fe, nullptr);
  const std::vector<uint8_t> data(4096, static_cast<uint8_t>(round));
  auto w = fe->run({.type = 1, .sector = 4096, .out = data});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->status, 0);
  auto r = fe->run({.type = 0, .sector = 4096, .in_len = 4096});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 0);
  EXPECT_TRUE(r->data == data);
}

TEST(VhostHostile, BoundedMutationsNeitherCrashNorWedgeTheBackEnd) {
  const uint64_t seed = env_or("KOVRA_HOSTILE_SEED", 20250117);
  const uint64_t rounds = env_or("KOVRA_HOSTILE_ROUNDS", 200);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  TempDir dir;
  MemVolume vol(32 << 20);
  const fs::path path = dir.path() / "v.sock";
  auto exits = std::make_shared<std::atomic<int>>(0);
  auto handle = serve_volume(vol.dev, path, false, [exits] { ++*exits; });
  ASSERT_TRUE(handle);
  ASSERT_TRUE(testing::wait_for_path(path));
  std::mt19937_64 rng(seed);
  uint64_t completed = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    {
      auto fe = VhostFrontend::connect(path.string(), 16 << 20, 1u << (4 + rng() % 5));
      ASSERT_TRUE(fe) << fe.error();
      if (rng() % 4 != 0) (void)(*fe)->handshake();
      Mutator m(**fe, rng);
      const uint64_t burst = rng() % 24;
      for (uint64_t k = burst; k > 0; --k) m.ring();
      // Time for the passes to run before the conversation may end.
      if (burst > 0) completed += (*fe)->wait_used(1, 20ms).size();
      for (uint64_t k = rng() % 4; k > 0; --k) m.message();
      for (uint64_t k = rng() % 8; k > 0; --k) m.ring();
      completed += (*fe)->wait_used(0, 0ms).size();
    }
    if (round % 10 == 9 || round + 1 == rounds) {
      check_alive(path, round);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::printf("hostile: %llu rounds, %llu chains completed\n", static_cast<unsigned long long>(rounds),
              static_cast<unsigned long long>(completed));
  handle->stop_and_join();
  // Joined rather than detached: the thread had ended when stop_and_join returned.
  EXPECT_EQ(*exits, 1);
}

}  // namespace
}  // namespace kovra::stor_agent
