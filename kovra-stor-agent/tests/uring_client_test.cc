#include "kovra/stor_agent/uring_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "kovra/stor_wire/framing.h"

namespace kovra::stor_agent {
namespace {

using kovra::stor_wire::Message;
using kovra::stor_wire::OpenChunk;
namespace framing = kovra::stor_wire::framing;

// A request (or reply) told apart by its number.
std::vector<uint8_t> frame(uint64_t n) { return framing::encode(Message(OpenChunk{.req = n})).value().contiguous(); }
uint64_t number(const RingReply& r) { return r.value().get_if<OpenChunk>()->req; }

// The far end of one connection, driven by the test.
class Peer {
 public:
  Peer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ring_end = fds[0];
    fd_ = fds[1];
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads `n` request frames and returns their numbers.
  std::vector<uint64_t> read_requests(size_t n) {
    std::vector<uint64_t> out;
    while (out.size() < n) {
      auto m = framing::decode(in_);
      if (m && m->has_value()) {
        out.push_back((*m)->get_if<OpenChunk>()->req);
        continue;
      }
      uint8_t buf[4096];
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      in_.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Reads one whole frame.
  std::optional<Message> read_frame() {
    for (;;) {
      auto m = framing::decode(in_);
      if (m && m->has_value()) return std::move(**m);
      if (!m) return std::nullopt;
      uint8_t buf[65536];
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(got));
    }
  }
  // Whether the ring has sent anything not yet read.
  bool readable(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  void send(const std::vector<uint8_t>& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // True once the ring has closed its end.
  bool sees_eof(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

  int ring_end = -1;

 private:
  int fd_ = -1;
  kovra::stor_wire::InputBuffer in_;
};

TEST(VolumeRing, RepliesMatchRequestsInSubmitOrderWhateverTheWaitOrder) {
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  auto first = ring->submit(0, frame(1));
  auto second = ring->submit(0, frame(2));
  EXPECT_EQ(peer.read_requests(2), (std::vector<uint64_t>{1, 2}));

  // Both replies in one write, the second split from the first mid-frame.
  auto a = frame(101), b = frame(102);
  std::vector<uint8_t> both(a);
  both.insert(both.end(), b.begin(), b.end());
  peer.send(std::vector<uint8_t>(both.begin(), both.begin() + 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  peer.send(std::vector<uint8_t>(both.begin() + 5, both.end()));

  EXPECT_EQ(number(second.wait()), 102u);
  EXPECT_EQ(number(first.wait()), 101u);
}

// Many frames queued at once leave in vectored sends of several frames each, a send that the
// socket takes only in part going on from where it stopped: every frame arrives whole, in order.
TEST(VolumeRing, QueuedFramesArriveWholeAndInOrder) {
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  std::vector<PendingReply> replies;
  for (uint64_t n = 0; n < 200; ++n) replies.push_back(ring->submit(0, frame(n)));
  std::vector<uint64_t> want(200);
  for (uint64_t n = 0; n < 200; ++n) want[n] = n;
  EXPECT_EQ(peer.read_requests(200), want);
  for (uint64_t n = 0; n < 200; ++n) peer.send(frame(1000 + n));
  for (uint64_t n = 0; n < 200; ++n) EXPECT_EQ(number(replies[n].wait()), 1000 + n);
}

// A write's payload goes to every connection from the one buffer the caller encoded it in: while
// the sends are under way the ring holds that buffer (not a copy) once per connection, and each
// peer receives the same whole frame.
TEST(VolumeRing, OnePayloadBufferIsSentToEveryConnection) {
  constexpr size_t kBlocks = 4096;  // 16 MiB: far more than a socket buffer takes at once
  auto payload = std::make_shared<std::vector<uint8_t>>(kBlocks * 4096);
  for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  const kovra::stor_wire::Bytes data(payload, payload->data(), payload->size());
  Peer peers[3];
  auto ring = VolumeRing::spawn({peers[0].ring_end, peers[1].ring_end, peers[2].ring_end});
  std::vector<PendingReply> replies;
  {
    auto encoded = framing::encode(Message(kovra::stor_wire::Write{
        .session = {1}, .job = {7}, .deps = {}, .start_block = 0, .ctxs = std::vector<kovra::stor_wire::BlockCtx>(kBlocks),
        .data = data}));
    ASSERT_TRUE(encoded.has_value());
    ASSERT_TRUE(encoded->data.shares_storage_with(data));
    for (size_t c = 0; c < 3; ++c) replies.push_back(ring->submit(c, *encoded));
  }
  for (auto& p : peers) ASSERT_TRUE(p.readable(10000));  // every send has begun
  EXPECT_EQ(payload.use_count(), 2 + 3);                  // `payload`, `data`, one per connection
  for (auto& p : peers) {
    auto m = p.read_frame();
    ASSERT_TRUE(m.has_value());
    const auto* w = m->get_if<kovra::stor_wire::Write>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->job.value, 7u);
    ASSERT_EQ(w->data.size(), payload->size());
    EXPECT_TRUE(std::equal(payload->begin(), payload->end(), w->data.data()));
    p.send(frame(5));
  }
  for (auto& r : replies) EXPECT_EQ(number(r.wait()), 5u);
}

// Submitting threads send their frames themselves while nothing of the connection waits to be
// sent. Many threads at once on one connection: every frame arrives whole, each thread's in its
// own order, and every reply answers exactly the request it was sent for.
TEST(VolumeRing, ConcurrentSubmittersEachGetTheReplyToTheirOwnRequest) {
  constexpr uint64_t kThreads = 4, kEach = 100;
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  std::vector<uint64_t> seen;
  std::thread echo([&] {
    // The peer answers each request, in the order received, with its number plus 100000.
    seen = peer.read_requests(kThreads * kEach);
    for (uint64_t n : seen) peer.send(frame(n + 100000));
  });
  std::vector<std::thread> submitters;
  std::atomic<uint64_t> answered{0}, wrong{0};
  for (uint64_t t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      std::vector<std::pair<uint64_t, PendingReply>> mine;
      for (uint64_t i = 0; i < kEach; ++i) mine.emplace_back(t * 1000 + i, ring->submit(0, frame(t * 1000 + i)));
      for (auto& [n, reply] : mine) {
        auto r = reply.wait();
        ++answered;
        if (!r || number(r) != n + 100000) ++wrong;
      }
    });
  }
  for (auto& t : submitters) t.join();
  echo.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(wrong.load(), 0u);
  ASSERT_EQ(seen.size(), kThreads * kEach);
  for (uint64_t t = 0; t < kThreads; ++t) {
    std::vector<uint64_t> order;
    for (uint64_t n : seen) {
      if (n / 1000 == t) order.push_back(n % 1000);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "thread " << t;
    EXPECT_EQ(order.size(), kEach);
  }
}

// A frame the socket takes only in part is finished by the ring thread; frames submitted
// meanwhile queue behind it rather than being sent into the middle of it, with a reply each.
TEST(VolumeRing, FramesSubmittedBehindAnUnfinishedSendFollowIt) {
  constexpr size_t kBlocks = 4096;  // 16 MiB
  auto payload = std::make_shared<std::vector<uint8_t>>(kBlocks * 4096, 0x5a);
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  auto big = ring->submit(0, framing::encode(Message(kovra::stor_wire::Write{
                                                 .session = {1}, .job = {9}, .deps = {}, .start_block = 0,
                                                 .ctxs = std::vector<kovra::stor_wire::BlockCtx>(kBlocks),
                                                 .data = kovra::stor_wire::Bytes(payload, payload->data(), payload->size())}))
                                 .value());
  std::vector<PendingReply> small;
  for (uint64_t n = 1; n <= 5; ++n) small.push_back(ring->submit(0, frame(n)));
  auto first = peer.read_frame();
  ASSERT_TRUE(first.has_value());
  const auto* w = first->get_if<kovra::stor_wire::Write>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->job.value, 9u);
  EXPECT_EQ(w->data.size(), payload->size());
  EXPECT_EQ(peer.read_requests(5), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  for (uint64_t n = 0; n <= 5; ++n) peer.send(frame(200 + n));
  EXPECT_EQ(number(big.wait()), 200u);
  for (uint64_t n = 1; n <= 5; ++n) EXPECT_EQ(number(small[n - 1].wait()), 200 + n);
}

TEST(VolumeRing, UnsolicitedReplyIsDroppedAndTheConnectionStaysLive) {
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  peer.send(frame(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = ring->submit(0, frame(1));
  peer.read_requests(1);
  peer.send(frame(8));
  EXPECT_EQ(number(r.wait()), 8u);
  EXPECT_TRUE(ring->alive(0));
}

TEST(VolumeRing, ConnectionFailuresFailOnlyThatConnection) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> break_it;
    RingErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"peer closes", [](Peer& p) { p.close(); }, RingErrorKind::Other, "downstairs closed the connection"},
      {"garbage frame", [](Peer& p) { p.send({2, 0, 0, 0, 0, 0}); }, RingErrorKind::Other, "frame decode: malformed frame"},
      {"no answer", [](Peer&) {}, RingErrorKind::TimedOut, "downstairs request deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer bad, good;
    auto ring = VolumeRing::spawn({bad.ring_end, good.ring_end}, std::chrono::milliseconds(300));
    auto p1 = ring->submit(0, frame(1));
    auto p2 = ring->submit(0, frame(2));
    bad.read_requests(2);
    c.break_it(bad);
    for (auto* p : {&p1, &p2}) {
      auto r = p->wait();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_FALSE(ring->alive(0));
    auto later = ring->submit(0, frame(3)).wait();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().text, "downstairs connection is dead");

    auto ok = ring->submit(1, frame(4));
    good.read_requests(1);
    good.send(frame(44));
    EXPECT_EQ(number(ok.wait()), 44u);
  }
}

TEST(VolumeRing, InvalidConnectionIndex) {
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  auto r = ring->submit(1, frame(1)).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "invalid connection index");
}

TEST(VolumeRing, LastHandleGoneAnswersOutstandingThenClosesSockets) {
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  auto pending = ring->submit(0, frame(1));
  std::weak_ptr<VolumeRing> weak = ring;
  ring.reset();
  EXPECT_EQ(peer.read_requests(1), std::vector<uint64_t>{1});
  EXPECT_FALSE(peer.sees_eof(50));  // still waiting for the reply
  peer.send(frame(9));
  EXPECT_EQ(number(pending.wait()), 9u);
  EXPECT_TRUE(peer.sees_eof(2000));
}

TEST(VolumeRing, ThreadEndsOnItsOwnAndStoppingItsOwnerEndsItAtOnce) {
  kovra::sync::TaskGroup owner;
  {
    Peer peer;
    auto ring = VolumeRing::spawn({peer.ring_end}, VolumeRing::kDeadline, owner);
    EXPECT_EQ(owner.running(), 1u);
    ring.reset();
    EXPECT_TRUE(peer.sees_eof(2000));
  }
  // The thread ends on its own, without a stop (the bound only keeps a fault from hanging).
  for (int i = 0; i < 400 && owner.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_FALSE(owner.stop_requested());

  // A request waits on a peer that never answers when the owner stops: the ring does not wait
  // out the deadline, and the request fails.
  kovra::sync::TaskGroup stopped;
  Peer silent;
  auto ring = VolumeRing::spawn({silent.ring_end}, std::chrono::hours(1), stopped);
  auto pending = ring->submit(0, frame(1));
  EXPECT_EQ(silent.read_requests(1), std::vector<uint64_t>{1});
  stopped.stop_and_join();
  auto r = pending.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "volume ring thread dropped the request");
  EXPECT_TRUE(silent.sees_eof(2000));
  EXPECT_EQ(ring->submit(0, frame(2)).wait().error().text, "volume ring thread is gone");
}

}  // namespace
}  // namespace kovra::stor_agent
