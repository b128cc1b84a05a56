// The vhost-user framework against the test front end: negotiation, the memory table, chains
// (direct, indirect, across regions) and every kind of malformed message and hostile chain, with a
// back end that echoes each chain's readable bytes into its writable ones.
#include <gtest/gtest.h>

#define VIRTIO_RING_NO_LEGACY  // its legacy helpers are C only
#include <linux/virtio_ring.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>

#include <fmt/format.h>

#include "kovra/stor_agent/vhost_user/daemon.h"
#include "kovra/testing/eventually.h"
#include "kovra/testing/vhost_frontend.h"

namespace vu = kovra::stor_agent::vhost_user;
using kovra::UniqueFd;
using kovra::testing::VhostFrontend;
using namespace std::chrono_literals;

namespace {

// Copies every chain's readable bytes into its writable bytes (as far as they fit); used length =
// bytes written. Records each chain and any reader/writer failure.
class EchoBackend : public vu::Backend {
 public:
  // `error` comes either from the queue's own walk of the chain or, prefixed "reader: " or
  // "writer: ", from turning its buffers into host memory. `descs` counts the chain's buffers, so
  // a chain sent through an indirect table gives the same number as a direct one.
  struct Seen {
    uint16_t head;
    std::optional<std::string> error;
    size_t descs;
  };

  size_t num_queues() const override { return 1; }
  // Sizes up to 256 that are powers of two are accepted; the malformed-message cases try 100 and
  // 512 against this limit.
  uint16_t max_queue_size() const override { return 256; }
  // Exactly these bits may be acknowledged. The "features not offered" case sets bit 40, which is
  // not among them.
  uint64_t features() const override {
    return vu::kFeatureVersion1 | vu::kFeatureProtocolFeatures | vu::kFeatureRingIndirectDesc;
  }
  uint64_t protocol_features() const override { return vu::kProtocolFeatureConfig; }
  std::vector<uint64_t> queues_per_thread() const override { return {1}; }
  // Byte i of the window is the low 8 bits of its own offset, so a shifted or truncated window
  // shows up: 8 bytes from offset 4 read 4, 5, ... 11.
  std::vector<uint8_t> get_config(uint32_t offset, uint32_t size) override {
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(offset + i);
    return out;
  }
  vu::Result<void> set_config(uint32_t, std::span<const uint8_t>) override { return {}; }
  void set_event_idx(bool) override {}
  vu::Result<void> update_memory(std::shared_ptr<const vu::GuestMemory>) override { return {}; }
  // Both descriptors refer to one eventfd counter, so a write to either wakes a reader of the
  // other, and each `UniqueFd` closes its own number. The argument 3 keeps the duplicate off the
  // standard streams' numbers.
  std::optional<std::pair<UniqueFd, UniqueFd>> exit_event(size_t) override {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    return std::make_pair(UniqueFd(fd), UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)));
  }
  vu::Result<void> handle_event(uint16_t, uint32_t, std::span<vu::Vring> queues, size_t) override {
    // Checked before the queue is touched, so a pass told to fail leaves its chains unpopped in
    // the ring.
    if (fail) {
      ++failed;
      return vu::other("told to fail");
    }
    auto& q = queues[0];
    // Held for the whole pass, from the first pop to the signal.
    std::lock_guard lock(q.mutex());
    // A chain that could not be walked is still returned, with `error` set; the loop ends once
    // nothing is left to pop. That is how a good chain behind a bad one gets served in the same
    // pass.
    while (auto c = q.pop()) {
      Seen s{c->head, c->error, c->descs.size()};
      uint32_t written = 0;
      if (!c->error) {
        // Reader and writer translate the guest addresses, which the walk does not: a chain may
        // pop without error and still fail here because a buffer lies outside guest memory. The
        // reader's failure is reported first if both fail.
        auto r = vu::Reader::over(*c);
        auto w = vu::Writer::over(*c);
        if (!r) s.error = "reader: " + r.error().message();
        else if (!w) s.error = "writer: " + w.error().message();
        else {
          // Sized to the smaller side so that neither call runs short: 3000 readable and 100
          // writable bytes would copy 100. `written` stays 0 unless both calls succeed.
          std::vector<uint8_t> buf(std::min(r->remaining(), w->available()));
          if (r->read(buf.data(), buf.size()) && w->write(buf.data(), buf.size())) written = buf.size();
        }
      }
      {
        // Recorded before the used entry is published, so a test that has seen the chain come back
        // through the used ring finds its record in `take()`.
        std::lock_guard l(mu);
        seen.push_back(s);
      }
      // Refused chains are given back too, with length 0; otherwise the guest would never get
      // those descriptors back, and tests waiting for two used entries would time out.
      if (auto u = q.add_used(c->head, written); !u) return u;
    }
    // One notification covers all chains completed in this pass.
    return q.signal();
  }

  // Empties the list as it returns it, so a test looping over cases sees just the chains since its
  // last call.
  std::vector<Seen> take() {
    std::lock_guard l(mu);
    return std::exchange(seen, {});
  }

  // Set by the test thread while the serving thread reads it, hence atomic.
  std::atomic<bool> fail{false};
  std::atomic<int> failed{0};  // passes that failed as told
  std::mutex mu;
  // Guarded by `mu`, not by the queue's lock, which the test thread does not hold.
  std::vector<Seen> seen;
};

// The listener and back end last for the whole test, while `connect()` makes a new front end,
// handler and daemon, so one test can hold several conversations in turn.
class VhostUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because `mkdtemp` replaces the X's in place.
    char tmpl[] = "/tmp/kovra-vu-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "dev.sock";
    auto l = vu::Listener::bind(path_, 0600);
    ASSERT_TRUE(l) << l.error().message();
    listener_.emplace(std::move(*l));
    backend_ = std::make_shared<EchoBackend>();
  }
  void TearDown() override {
    // The front end goes first, so the conversation is over by the time the daemon is destroyed;
    // the socket's directory goes last.
    fe_.reset();
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Connects the front end and starts serving it.
  void connect(size_t mem = 16 << 20, uint16_t qsize = 256) {
    // Connecting before the daemon starts works because `SetUp` has already bound the listener:
    // the connection waits there until `start` is given the listener.
    auto fe = VhostFrontend::connect(path_.string(), mem, qsize);
    ASSERT_TRUE(fe) << fe.error();
    fe_ = std::move(*fe);
    // A new handler carries no negotiated state over from an earlier conversation, but the back
    // end is shared, so its `seen` and `fail` persist.
    auto h = vu::Handler::create(backend_);
    ASSERT_TRUE(h) << h.error().message();
    daemon_ = std::make_unique<vu::Daemon>("test-vu", std::move(*h));
    auto s = daemon_->start(*listener_);
    ASSERT_TRUE(s) << s.error().message();
  }
  // For tests that need a working queue. Those that send their own set-up or malformed messages
  // call `connect()` alone.
  void ready() {
    connect();
    auto r = fe_->handshake();
    ASSERT_TRUE(r) << r.error();
  }
  // The conversation's end; "" for a plain disconnect.
  std::string ended() {
    // Blocks until the conversation is over, so the caller must first close the front end or send
    // something that ends it.
    auto r = daemon_->wait();
    return r ? "" : r.error().message();
  }

  std::filesystem::path dir_, path_;
  std::optional<vu::Listener> listener_;
  std::shared_ptr<EchoBackend> backend_;
  std::unique_ptr<VhostFrontend> fe_;
  std::unique_ptr<vu::Daemon> daemon_;
};

// Since 7 is odd, the values repeat only after 256 bytes, so data copied to a wrong offset is
// noticed unless it is off by a multiple of 256. The 1000-byte pieces used below are not such a
// multiple.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST_F(VhostUserTest, NegotiatesReadsConfigAndServesDirectAndIndirectChains) {
  ready();
  auto cfg = fe_->get_config(4, 8);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(*cfg, (std::vector<uint8_t>{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(*fe_->get_u64(vu::Request::GetQueueNum), 1u);

  for (bool indirect : {false, true}) {
    auto& m = fe_->mem();
    const auto in = pattern(3000, indirect ? 1 : 2);
    uint64_t src = m.alloc(in.size());
    std::memcpy(m.host(src), in.data(), in.size());
    uint64_t dst = m.alloc(in.size());
    // Readable in three pieces, writable in two.
    auto head = fe_->add_chain({{src, 1000, false}, {src + 1000, 1000, false}, {src + 2000, 1000, false},
                                {dst, 100, true}, {dst + 100, 2900, true}},
                               indirect);
    ASSERT_TRUE(head);
    fe_->kick();
    auto used = fe_->wait_used(1);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].id, *head);
    // 3 x 1000 readable bytes against 100 + 2900 writable ones. The piece boundaries do not line
    // up, so the copy has to cross from one buffer to the next on both sides.
    EXPECT_EQ(used[0].len, 3000u);
    EXPECT_EQ(std::memcmp(m.host(dst), in.data(), in.size()), 0);
    auto seen = backend_->take();
    ASSERT_EQ(seen.size(), 1u);
    // Also 5 in the indirect round: the ring descriptor that points to the table is not counted.
    EXPECT_EQ(seen[0].descs, 5u);
    EXPECT_FALSE(seen[0].error);
  }
  // The next available index is where the front end is.
  EXPECT_EQ(*fe_->get_vring_base(0), 2u);
  fe_->close();
  EXPECT_EQ(ended(), "");
}

TEST_F(VhostUserTest, BufferAcrossTwoRegionsIsServedAsTwoSlices) {
  connect();
  ASSERT_TRUE(fe_->set_u64(vu::Request::SetFeatures, backend_->features()));
  const uint64_t half = fe_->mem().size() / 2;
  auto whole = fe_->own_region();
  // Guest address, size, user address and file offset are all split at the same point. The two
  // halves together describe the same memory as the single region, so the front end's own
  // addresses stay valid.
  vu::MemoryRegion regions[2] = {{0, half, whole.userspace_addr, 0},
                                 {half, half, whole.userspace_addr + half, half}};
  // The same file twice, because the table needs one descriptor per region; a count that differs
  // is refused.
  const int fds[2] = {fe_->mem().fd(), fe_->mem().fd()};
  ASSERT_TRUE(fe_->set_mem_table(regions, fds));
  // The rest of the set-up as the handshake does it (its own table replaces ours, so by hand).
  ASSERT_TRUE(fe_->set_state(vu::Request::SetVringNum, 0, 256));
  ASSERT_TRUE(fe_->set_vring_addr(0, fe_->mem().user_addr(VhostFrontend::kDescGpa),
                                  fe_->mem().user_addr(VhostFrontend::kAvailGpa),
                                  fe_->mem().user_addr(VhostFrontend::kUsedGpa)));
  UniqueFd call(::eventfd(0, EFD_CLOEXEC)), kick(::eventfd(0, EFD_CLOEXEC));
  int c = call.get(), k = kick.get();
  ASSERT_TRUE(fe_->set_u64(vu::Request::SetVringCall, 0, std::span(&c, 1)));
  ASSERT_TRUE(fe_->set_u64(vu::Request::SetVringKick, 0, std::span(&k, 1)));
  // With protocol features acknowledged, a vhost-user ring starts disabled and is not served until
  // this message.
  ASSERT_TRUE(fe_->set_state(vu::Request::SetVringEnable, 0, 1));

  const auto in = pattern(512, 9);
  uint64_t src = half - 200;  // 200 bytes in the first region, 312 in the second
  std::memcpy(fe_->mem().host(src), in.data(), in.size());
  uint64_t dst = fe_->mem().alloc(512);
  ASSERT_TRUE(fe_->add_chain({{src, 512, false}, {dst, 512, true}}));
  uint64_t one = 1;
  ASSERT_EQ(::write(k, &one, 8), 8);
  // Up to 500 x 10 ms, about 5 s, for the back end to publish the used entry.
  for (int i = 0; i < 500 && fe_->used_idx() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fe_->used_idx(), 1);
  EXPECT_EQ(std::memcmp(fe_->mem().host(dst), in.data(), 512), 0);
}

// Hostile chains end with an error text for that chain only; the chain after them is served in the
// same pass.
TEST_F(VhostUserTest, HostileChainsAreRefusedOneByOneAndTheQueueGoesOn) {
  using RD = VhostFrontend::RawDesc;
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, RD>> descs;
    uint16_t head;
    const char* error;  // substring; nullptr: walks fine but cannot be read
  };
  // 1 TiB, far beyond the 16 MiB of guest memory that `ready()` sets up.
  const uint64_t far = uint64_t{1} << 40;
  // Indirect tables live at these guest addresses.
  const uint64_t t1 = 0x100000, t2 = 0x101000;
  // Bad chains use descriptors 10 to 21 and the good one 40 and 41, so neither overwrites the
  // other. Table entries are 16 bytes, which makes 17 bytes invalid and 32 bytes two entries. The
  // overflowing buffer starts at 2^64 - 5, so adding 16 wraps round to 11.
  const std::vector<Case> cases = {
      {"head out of range", {}, 300, "head index 300"},
      {"next out of range", {{10, RD{0x200000, 16, VRING_DESC_F_NEXT, 999}}}, 10, "next index 999"},
      {"loop", {{11, RD{0x200000, 16, VRING_DESC_F_NEXT, 12}}, {12, RD{0x200000, 16, VRING_DESC_F_NEXT, 11}}}, 11,
       "loop"},
      {"indirect with next", {{13, RD{t1, 32, VRING_DESC_F_INDIRECT | VRING_DESC_F_NEXT, 14}}}, 13, "also has NEXT"},
      {"indirect of 0 bytes", {{14, RD{t1, 0, VRING_DESC_F_INDIRECT, 0}}}, 14, "indirect table of 0 bytes"},
      {"indirect of 17 bytes", {{15, RD{t1, 17, VRING_DESC_F_INDIRECT, 0}}}, 15, "indirect table of 17 bytes"},
      {"indirect outside memory", {{16, RD{far, 32, VRING_DESC_F_INDIRECT, 0}}}, 16, "outside the memory table"},
      {"nested indirect", {{17, RD{t2, 16, VRING_DESC_F_INDIRECT, 0}}}, 17, "nested indirect"},
      {"indirect next out of range", {{18, RD{t1, 32, VRING_DESC_F_INDIRECT, 0}}}, 18, "indirect next 5"},
      {"indirect loop", {{19, RD{t1 + 64, 32, VRING_DESC_F_INDIRECT, 0}}}, 19, "loops"},
      {"buffer outside memory", {{20, RD{far, 16, 0, 0}}}, 20, "reader:"},
      {"writable buffer overflowing", {{21, RD{~uint64_t{0} - 4, 16, VRING_DESC_F_WRITE, 0}}}, 21, "writer:"},
  };
  ready();
  auto* host = fe_->mem().host(0);
  auto put_table = [&](uint64_t gpa, std::vector<RD> entries) {
    std::memcpy(host + gpa, entries.data(), entries.size() * sizeof(RD));
  };
  // Two entries, the first naming entry 5 as its next: out of range for the table, although 5
  // would be a valid index in the ring.
  put_table(t1, {RD{0x200000, 16, VRING_DESC_F_NEXT, 5}, RD{0x200000, 16, 0, 0}});
  // Entry 0 leads to 1 and 1 back to 0.
  put_table(t1 + 64, {RD{0x200000, 16, VRING_DESC_F_NEXT, 1}, RD{0x200000, 16, VRING_DESC_F_NEXT, 0}});
  // A table whose single entry is itself marked indirect.
  put_table(t2, {RD{t1, 32, VRING_DESC_F_INDIRECT, 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fe_->put_raw(c.descs);
    fe_->make_available(c.head);
    // A good chain right behind the bad one.
    fe_->put_raw({{40, RD{0x200000, 8, VRING_DESC_F_NEXT, 41}}, {41, RD{0x201000, 8, VRING_DESC_F_WRITE, 0}}});
    // Both chains are made available before the one kick, so a pass that stopped at the bad chain
    // would leave the good one unserved.
    fe_->make_available(40);
    fe_->kick();
    auto used = fe_->wait_used(2);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[1].id, 40u);
    EXPECT_EQ(used[1].len, 8u);

    auto seen = backend_->take();
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[0].error);
    EXPECT_NE(seen[0].error->find(c.error), std::string::npos) << *seen[0].error;
    EXPECT_FALSE(seen[1].error);
    EXPECT_EQ(seen[1].descs, 2u);
  }
}

TEST_F(VhostUserTest, AvailableIndexRunningAheadPopsNothing) {
  ready();
  // More than the 256 entries the ring can hold, so the index cannot describe real chains.
  fe_->set_avail_idx(1000);
  fe_->kick();
  // Nothing is expected to happen, so there is no event to wait for; the sleep gives a wrong pass
  // time to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(backend_->take().empty());
  EXPECT_EQ(fe_->used_idx(), 0);
  // The connection itself is still answered.
  EXPECT_TRUE(fe_->get_u64(vu::Request::GetFeatures));
}

TEST_F(VhostUserTest, FailedPassStopsServingTheQueueButNotTheConversation) {
  ready();
  backend_->fail = true;
  ASSERT_TRUE(fe_->add_chain({{0x200000, 8, false}, {0x201000, 8, true}}));
  fe_->kick();
  // The flag may be cleared only after the pass has read it; cleared earlier, the pass could echo
  // the chain and the queue would go on.
  ASSERT_TRUE(kovra::testing::eventually([&] { return backend_->failed > 0; }, 10s)) << "the kick started no pass";
  // From here the back end would succeed, so the silence after the second kick shows that the
  // queue is no longer served, not that another pass failed.
  backend_->fail = false;
  ASSERT_TRUE(fe_->add_chain({{0x200000, 8, false}, {0x201000, 8, true}}));
  fe_->kick();
  EXPECT_TRUE(fe_->wait_used(1, 200ms).empty());
  EXPECT_TRUE(fe_->get_u64(vu::Request::GetFeatures));
  fe_->close();
  EXPECT_EQ(ended(), "");
}

// Every malformed message ends the conversation with an error; nothing crashes or hangs.
TEST_F(VhostUserTest, MalformedMessagesEndTheConversation) {
  struct Case {
    const char* name;
    std::function<void(VhostFrontend&)> send;
    const char* error;
  };
  // Captures by copy, since the returned function runs after these arguments are gone.
  auto raw = [](uint32_t req, std::vector<uint8_t> payload, uint32_t flags = vu::kVersion) {
    return [=](VhostFrontend& fe) { ASSERT_TRUE(fe.send_raw({req, flags, 0}, payload)); };
  };
  auto u64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  auto state = [](uint32_t index, uint32_t num) {
    std::vector<uint8_t> b(8);
    vu::VringState s{index, num};
    std::memcpy(b.data(), &s, 8);
    return b;
  };
  // Success here means the message was sent. The back end's refusal shows up in `ended()`.
  auto table = [](VhostFrontend& fe, std::vector<vu::MemoryRegion> regions, std::vector<int> fds) {
    ASSERT_TRUE(fe.set_mem_table(regions, fds));
  };
  // Requests are given by their vhost-user numbers so that invalid ones can be sent as well. In
  // the kick and call payloads the low 8 bits are the queue index and 0x100 says that no
  // descriptor comes along: 0x105 is queue 5 without one.
  const std::vector<Case> cases = {
      {"version 0", raw(1, {}, 0), "version must be 1"},
      {"marked as reply", raw(1, {}, vu::kVersion | vu::kFlagReply), "marked as a reply"},
      {"unknown request", raw(99, {}), "unknown request 99"},
      {"log base (not offered)", raw(6, u64(0)), "unknown request 6"},
      {"payload over the limit",
       [](VhostFrontend& fe) { ASSERT_TRUE(fe.send_raw({2, vu::kVersion, 1 << 20}, {}, {}, false)); }, "payload"},
      {"short payload", raw(2, {1, 2, 3}), "3-byte payload"},
      {"features not offered", raw(2, u64(uint64_t{1} << 40)), "acknowledged but"},
      {"protocol features not offered", raw(16, u64(1)), "acknowledged but"},
      {"queue size not a power of two", raw(8, state(0, 100)), "queue size 100"},
      {"queue size over the maximum", raw(8, state(0, 512)), "queue size 512"},
      {"queue index out of range", raw(8, state(3, 64)), "queue index 3"},
      {"vring base over 16 bits", raw(10, state(0, 70000)), "exceeds 16 bits"},
      {"enable with 2", raw(18, state(0, 2)), "0 or 1"},
      {"kick without a descriptor", raw(12, u64(0)), "0 descriptors"},
      {"kick polling", raw(12, u64(0x100)), "polling"},
      {"call index out of range", raw(13, u64(0x105)), "queue index 5"},
      {"config window too large", raw(24, std::vector<uint8_t>(12 + 300)), "window"},
      {"config size mismatch",
       [](VhostFrontend& fe) {
         // Announces a 60-byte window, but 10 bytes follow.
         vu::ConfigHeader h{0, 60, 0};
         std::vector<uint8_t> p(sizeof h + 10);
         std::memcpy(p.data(), &h, sizeof h);
         ASSERT_TRUE(fe.send_raw({24, vu::kVersion, 0}, p));
       },
       "window"},
      {"table without header", raw(5, {1, 2}), "without its header"},
      {"table count differs from descriptors",
       [&](VhostFrontend& fe) { table(fe, {fe.own_region(), fe.own_region()}, {fe.mem().fd()}); }, "2 regions but"},
      {"table of nine regions",
       [&](VhostFrontend& fe) {
         // The 8-byte vring state doubles as a table header here: a count of 9, then zero padding.
         // No regions or descriptors follow, as the count alone is refused.
         ASSERT_TRUE(fe.send_raw({5, vu::kVersion, 0}, state(9, 0)));
       },
       "for 9 regions"},
      {"region of size 0",
       [&](VhostFrontend& fe) {
         auto r = fe.own_region();
         r.memory_size = 0;
         table(fe, {r}, {fe.mem().fd()});
       },
       "empty or overflows"},
      {"region overflowing",
       [&](VhostFrontend& fe) {
         auto r = fe.own_region();
         // 11 below 2^64, so adding the region's size wraps past the end of the address space.
         r.guest_phys_addr = ~uint64_t{0} - 10;
         table(fe, {r}, {fe.mem().fd()});
       },
       "empty or overflows"},
      {"regions overlapping",
       [&](VhostFrontend& fe) { table(fe, {fe.own_region(), fe.own_region()}, {fe.mem().fd(), fe.mem().fd()}); },
       "overlap"},
      {"region larger than its file",
       [&](VhostFrontend& fe) {
         auto r = fe.own_region();
         // The size still covers the whole file, so the region would end 4096 bytes past it.
         r.mmap_offset = 4096;
         table(fe, {r}, {fe.mem().fd()});
       },
       "needs"},
      {"region backed by a socket",
       [&](VhostFrontend& fe) {
         int sv[2];
         ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
         // The message carries its own reference to the socket, so both ends can be closed here
         // once it is sent.
         table(fe, {fe.own_region()}, {sv[0]});
         ::close(sv[0]);
         ::close(sv[1]);
       },
       "no file"},
      {"rings outside the table",
       [&](VhostFrontend& fe) {
         // A valid table first, so that the ring addresses are what gets refused.
         table(fe, {fe.own_region()}, {fe.mem().fd()});
         ASSERT_TRUE(fe.set_state(vu::Request::SetVringNum, 0, 256));
         ASSERT_TRUE(fe.set_vring_addr(0, 0x1000, 0x2000, 0x3000));
       },
       "outside the memory table"},
      {"rings misaligned",
       [&](VhostFrontend& fe) {
         table(fe, {fe.own_region()}, {fe.mem().fd()});
         ASSERT_TRUE(fe.set_state(vu::Request::SetVringNum, 0, 256));
         // The descriptor table at offset 8 breaks its 16-byte alignment; the other two rings are
         // aligned.
         ASSERT_TRUE(fe.set_vring_addr(0, fe.mem().user_addr(8), fe.mem().user_addr(0x4000), fe.mem().user_addr(0x5000)));
       },
       "misaligned"},
      {"nine descriptors",
       [](VhostFrontend& fe) {
         std::vector<int> fds(9, fe.mem().fd());
         ASSERT_TRUE(fe.send_raw({13, vu::kVersion, 8}, std::vector<uint8_t>(8), fds, false));
       },
       "more than 8 descriptors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No handshake: each case starts from a fresh conversation and sends whatever set-up it needs
    // itself.
    connect();
    c.send(*fe_);
    // The front end is still open, so it is the back end that ends the conversation.
    std::string e = ended();
    EXPECT_NE(e.find(c.error), std::string::npos) << "got: " << e;
    // Same order as in `TearDown`, and done before the next case connects to the same listener.
    fe_.reset();
    daemon_.reset();
  }
}

}  // namespace
