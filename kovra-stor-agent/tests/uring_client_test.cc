#include "kovra/stor_agent/data/uring_client.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "kovra/stor_wire/framing.h"
#include "kovra/testing/eventually.h"
#include "log_capture.h"

namespace kovra::stor_agent {
namespace {

using kovra::stor_wire::Message;
using kovra::testing::eventually;
using kovra::stor_wire::OpenChunk;
namespace framing = kovra::stor_wire::framing;

// A request (or reply) told apart by its number.
std::vector<uint8_t> frame(uint64_t n) { return framing::encode(Message(OpenChunk{.req = n})).value().contiguous(); }
uint64_t number(const RingReply& r) { return r.value().get_if<OpenChunk>()->req; }
// A Write of job `job` whose blocks are `payload`, encoded with the payload as its tail.
framing::EncodedFrame write_frame(uint64_t job, const std::shared_ptr<std::vector<uint8_t>>& payload) {
  return framing::encode(Message(kovra::stor_wire::Write{
                             .session = {1}, .job = {job}, .deps = {}, .start_block = 0,
                             .ctxs = std::vector<kovra::stor_wire::BlockCtx>(payload->size() / 4096),
                             .data = kovra::stor_wire::Bytes(payload, payload->data(), payload->size())}))
      .value();
}

// How long a peer waits for the ring to send something it expects, or for a reply to be taken:
// far more than a loaded machine needs, so that a ring that stops sending fails the test rather
// than hanging it.
constexpr auto kPeerWait = std::chrono::seconds(10);

// The state letter (R, S, D, ...) of every thread of this process named `name`.
std::vector<char> thread_states(const std::string& name) {
  std::vector<char> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name.substr(0, 15)) continue;  // names are cut to 15 bytes
    std::ifstream stat(task.path() / "stat");
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) out.push_back(line[close + 2]);
  }
  return out;
}

// The far end of one connection, driven by the test. Every read waits at most kPeerWait for the
// ring to send something, and fails the test when it does not.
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
  // Reads `n` request frames and returns their numbers (fewer when the ring stops sending).
  std::vector<uint64_t> read_requests(size_t n) {
    std::vector<uint64_t> out;
    while (out.size() < n) {
      auto m = framing::decode(in_);
      if (m && m->has_value()) {
        out.push_back((*m)->get_if<OpenChunk>()->req);
        continue;
      }
      uint8_t buf[4096];
      ssize_t got = read_some(buf, sizeof buf);
      if (got <= 0) break;
      in_.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Reads one whole frame; nothing when the ring stops sending before its end.
  std::optional<Message> read_frame() {
    for (;;) {
      auto m = framing::decode(in_);
      if (m && m->has_value()) return std::move(**m);
      if (!m) return std::nullopt;
      uint8_t buf[65536];
      ssize_t got = read_some(buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(got));
    }
  }
  // Waits until the ring has taken everything this peer sent off its socket and its thread has
  // gone back to waiting, so whatever that was has been handled.
  bool wait_taken() {
    return eventually(
        [&] {
          int unread = 0;
          if (::ioctl(fd_, SIOCOUTQ, &unread) != 0 || unread != 0) return false;
          auto states = thread_states("kovra-stor-uring");
          return std::all_of(states.begin(), states.end(), [](char st) { return st == 'S'; });
        },
        kPeerWait);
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
  // True once the ring has closed its end, within `limit`.
  bool sees_eof(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }

  int ring_end = -1;

 private:
  // One read of what the ring sent, once there is something; -1 (and a failure) when nothing
  // comes within kPeerWait.
  ssize_t read_some(uint8_t* buf, size_t len) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPeerWait).count())) <= 0) {
      ADD_FAILURE() << "the ring sent nothing for " << kPeerWait.count() << " s";
      return -1;
    }
    return ::read(fd_, buf, len);
  }

  int fd_ = -1;
  kovra::stor_wire::InputBuffer in_;
};

// Each peer received job `job`'s whole write of `payload`; each then answers with frame(`reply`).
void expect_write_everywhere(std::span<Peer> peers, uint64_t job, const std::vector<uint8_t>& payload, uint64_t reply) {
  for (auto& p : peers) {
    auto m = p.read_frame();
    ASSERT_TRUE(m.has_value());
    const auto* w = m->get_if<kovra::stor_wire::Write>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->job.value, job);
    ASSERT_EQ(w->data.size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), w->data.data()));
    p.send(frame(reply));
  }
}

// What one sink saw: its reply and the thread it was called on.
struct Answer {
  std::mutex mu;
  std::optional<RingReply> reply;
  std::thread::id thread;
  int calls = 0;
  std::shared_ptr<Wakeup> waiter;

  ReplySink sink() {
    return ReplySink([this](RingReply r) {
      std::shared_ptr<Wakeup> to_wake;
      {
        std::lock_guard lock(mu);
        reply = std::move(r);
        thread = std::this_thread::get_id();
        ++calls;
        to_wake = waiter;
      }
      if (to_wake && !to_wake->is_mine()) to_wake->notify();
    });
  }
  bool answered() {
    std::lock_guard lock(mu);
    return calls > 0;
  }
};

// With nobody waiting on the ring, request `n` (already submitted on `peer`'s connection to
// `answer`) is answered by the ring thread: `peer` replies with frame(n + 1000) and the reply
// reaches `answer` on a thread of the ring's own.
void expect_ring_takes(Peer& peer, Answer& answer, uint64_t n) {
  EXPECT_EQ(peer.read_requests(1), std::vector<uint64_t>{n});
  peer.send(frame(n + 1000));
  ASSERT_TRUE(eventually([&] { return answer.answered(); }, kPeerWait));
  EXPECT_EQ(number(*answer.reply), n + 1000);
  EXPECT_NE(answer.thread, std::this_thread::get_id());
}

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
  expect_write_everywhere(peers, 7, *payload, 5);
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
  auto big = ring->submit(0, write_frame(9, payload));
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

// A caller waiting on the ring receives the replies of connections nobody else receives from on
// its own thread, in request order, each once, its own and other callers' alike; a reply that
// arrives once it has stopped waiting is taken by the ring thread.
TEST(VolumeRing, AWaitingCallerTakesTheRepliesItselfInOrder) {
  Peer peers[2];
  auto ring = VolumeRing::spawn({peers[0].ring_end, peers[1].ring_end});
  Answer mine[2], other, later;
  ring->submit(0, frame(1), mine[0].sink());
  ring->submit(0, frame(2), other.sink());  // someone else's request, answered by the same peer
  ring->submit(1, frame(3), mine[1].sink());
  EXPECT_EQ(peers[0].read_requests(2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(peers[1].read_requests(1), std::vector<uint64_t>{3});

  std::promise<void> holding;
  std::thread::id waiter_id;
  std::thread waiter([&] {
    waiter_id = std::this_thread::get_id();
    auto me = Wakeup::mine();
    for (auto* a : {&mine[0], &mine[1]}) {
      std::lock_guard lock(a->mu);
      a->waiter = me;
    }
    bool first = true;
    ring->wait_until(
        [&] {
          // Asked after the turns are taken: only now do the peers answer.
          if (std::exchange(first, false)) holding.set_value();
          return mine[0].answered() && mine[1].answered();
        },
        *me);
  });
  holding.get_future().wait();
  peers[1].send(frame(103));
  // Two replies in one send, the second split across two.
  auto a = frame(101), b = frame(102);
  std::vector<uint8_t> both(a);
  both.insert(both.end(), b.begin(), b.begin() + 3);
  peers[0].send(both);
  peers[0].send(std::vector<uint8_t>(b.begin() + 3, b.end()));
  waiter.join();
  // The other caller's reply came with the waiter's first one; unless the waiter had seen only
  // the first part of the send by then, it took that one too.
  ASSERT_TRUE(eventually([&] { return other.answered(); }, kPeerWait));

  EXPECT_EQ(number(*mine[0].reply), 101u);
  EXPECT_EQ(number(*mine[1].reply), 103u);
  EXPECT_EQ(number(*other.reply), 102u);
  EXPECT_EQ(mine[0].thread, waiter_id);
  EXPECT_EQ(mine[1].thread, waiter_id);
  for (auto* x : {&mine[0], &mine[1], &other}) EXPECT_EQ(x->calls, 1);

  // With nobody waiting on the ring, the ring thread takes the next reply.
  ring->submit(0, frame(4), later.sink());
  expect_ring_takes(peers[0], later, 4);
  EXPECT_NE(later.thread, waiter_id);
}

// Callers on several threads each wait on the ring for their own requests while a peer answers
// in order in pieces of odd sizes: the receive turn passes between callers and the ring thread
// all the time, and every request is answered exactly once with its own reply.
TEST(VolumeRing, RepliesTakenByCallersAndTheRingAnswerEveryRequestOnce) {
  constexpr uint64_t kThreads = 6, kEach = 300;
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    // Answers each request, in the order received, with its number plus 100000, in sends of
    // 1 to 97 bytes so replies arrive split and several at once.
    std::vector<uint8_t> out;
    size_t step = 1;
    for (uint64_t answered = 0; answered < kThreads * kEach && !stop;) {
      auto got = peer.read_requests(1);
      if (got.empty()) return;
      auto f = frame(got[0] + 100000);
      out.insert(out.end(), f.begin(), f.end());
      ++answered;
      while (out.size() >= 97 || (!out.empty() && !peer.readable(0))) {
        size_t n = std::min(out.size(), step);
        peer.send(std::vector<uint8_t>(out.begin(), out.begin() + n));
        out.erase(out.begin(), out.begin() + n);
        step = step % 97 + 13;
      }
    }
  });
  std::atomic<uint64_t> wrong{0}, twice{0};
  std::vector<std::thread> callers;
  for (uint64_t t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      auto me = Wakeup::mine();
      for (uint64_t i = 0; i < kEach; ++i) {
        const uint64_t n = t * 1000 + i;
        auto answer = std::make_shared<Answer>();
        answer->waiter = me;
        ring->submit(0, frame(n), answer->sink());
        ring->wait_until([&] { return answer->answered(); }, *me);
        std::lock_guard lock(answer->mu);
        if (!answer->reply || !answer->reply->has_value() || number(*answer->reply) != n + 100000) ++wrong;
        if (answer->calls != 1) ++twice;
      }
    });
  }
  for (auto& t : callers) t.join();
  stop = true;
  echo.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(twice.load(), 0u);
  EXPECT_TRUE(ring->alive(0));
}

// Stopping the ring's owner while a caller waits on a socket it receives from: the caller is
// answered "volume ring thread dropped the request", lets go, and the socket is closed.
TEST(VolumeRing, StoppingTheOwnerReleasesACallerWaitingOnTheSocket) {
  kovra::sync::TaskGroup owner;
  Peer silent;
  auto ring = VolumeRing::spawn({silent.ring_end}, std::chrono::hours(1), owner);
  Answer answer;
  ring->submit(0, frame(1), answer.sink());
  EXPECT_EQ(silent.read_requests(1), std::vector<uint64_t>{1});
  std::promise<void> holding;
  std::thread waiter([&] {
    auto me = Wakeup::mine();
    {
      std::lock_guard lock(answer.mu);
      answer.waiter = me;
    }
    bool first = true;
    ring->wait_until(
        [&] {
          if (std::exchange(first, false)) holding.set_value();
          return answer.answered();
        },
        *me);
  });
  holding.get_future().wait();
  owner.stop_and_join();
  waiter.join();
  ASSERT_TRUE(answer.reply.has_value());
  ASSERT_FALSE(answer.reply->has_value());
  EXPECT_EQ(answer.reply->error().text, "volume ring thread dropped the request");
  EXPECT_TRUE(silent.sees_eof(kPeerWait));
}

// Frames submitted while a send batch is open leave only when it closes, each connection's in
// submit order, and each is answered by its own reply.
TEST(VolumeRing, ABatchSendsItsFramesWhenItClosesInSubmitOrder) {
  Peer peers[2];
  auto ring = VolumeRing::spawn({peers[0].ring_end, peers[1].ring_end});
  std::vector<PendingReply> replies;
  {
    VolumeRing::SendBatch batch(*ring);
    replies.push_back(ring->submit(0, frame(1)));
    replies.push_back(ring->submit(1, frame(2)));
    replies.push_back(ring->submit(0, frame(3)));  // queued behind the first: the ring thread sends it
    EXPECT_FALSE(peers[0].readable(0));
    EXPECT_FALSE(peers[1].readable(0));
  }
  EXPECT_EQ(peers[0].read_requests(2), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(peers[1].read_requests(1), std::vector<uint64_t>{2});
  peers[1].send(frame(102));
  peers[0].send(frame(101));
  peers[0].send(frame(103));
  EXPECT_EQ(number(replies[0].wait()), 101u);
  EXPECT_EQ(number(replies[1].wait()), 102u);
  EXPECT_EQ(number(replies[2].wait()), 103u);
}

// A batch whose frames the sockets cannot take whole (peers that do not read) still closes at
// once: each socket takes what it can and the ring thread sends the rest.
TEST(VolumeRing, ABatchToSocketsThatCannotTakeItAllClosesAtOnce) {
  constexpr size_t kBlocks = 4096;  // 16 MiB: far more than a socket buffer takes at once
  auto payload = std::make_shared<std::vector<uint8_t>>(kBlocks * 4096, 0x3c);
  Peer peers[3];
  auto ring = VolumeRing::spawn({peers[0].ring_end, peers[1].ring_end, peers[2].ring_end});
  const auto encoded = write_frame(8, payload);
  std::vector<PendingReply> replies;
  auto closed = std::async(std::launch::async, [&] {
    VolumeRing::SendBatch batch(*ring);
    for (size_t c = 0; c < 3; ++c) replies.push_back(ring->submit(c, encoded));
  });
  // The bound only keeps a blocking send from hanging the test.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  expect_write_everywhere(peers, 8, *payload, 6);
  for (auto& r : replies) EXPECT_EQ(number(r.wait()), 6u);
}

TEST(VolumeRing, UnsolicitedReplyIsDroppedAndTheConnectionStaysLive) {
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  peer.send(frame(7));
  ASSERT_TRUE(peer.wait_taken()) << "the ring never took the unsolicited reply";
  auto r = ring->submit(0, frame(1));
  peer.read_requests(1);
  peer.send(frame(8));
  EXPECT_EQ(number(r.wait()), 8u);
  EXPECT_TRUE(ring->alive(0));
}

// Each failure both as the ring thread meets it and as a caller that holds the connection's
// receive turn meets it (the peer breaks the connection only once that caller is waiting).
TEST(VolumeRing, ConnectionFailuresFailOnlyThatConnection) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> break_it;
    RingErrorKind kind;
    std::string text;
    // The request deadline: short where the deadline is what fails the requests (and still long
    // enough for the healthy connection to answer on a loaded machine), the default otherwise.
    std::chrono::milliseconds deadline = VolumeRing::kDeadline;
  };
  const Case cases[] = {
      {"peer closes", [](Peer& p) { p.close(); }, RingErrorKind::Other, "downstairs closed the connection"},
      {"garbage frame", [](Peer& p) { p.send({2, 0, 0, 0, 0, 0}); }, RingErrorKind::Other, "frame decode: malformed frame"},
      {"no answer", [](Peer&) {}, RingErrorKind::TimedOut, "downstairs request deadline exceeded", std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    for (bool caller_receives : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (caller_receives ? ", a caller receives" : ", the ring receives"));
      Peer bad, good;
      auto ring = VolumeRing::spawn({bad.ring_end, good.ring_end}, c.deadline);
      std::vector<RingReply> replies;
      if (!caller_receives) {
        auto p1 = ring->submit(0, frame(1));
        auto p2 = ring->submit(0, frame(2));
        bad.read_requests(2);
        c.break_it(bad);
        replies.push_back(p1.wait());
        replies.push_back(p2.wait());
      } else {
        auto me = Wakeup::mine();
        Answer a1, a2;
        a1.waiter = a2.waiter = me;
        ring->submit(0, frame(1), a1.sink());
        ring->submit(0, frame(2), a2.sink());
        bad.read_requests(2);
        bool first = true;
        ring->wait_until(
            [&] {
              if (std::exchange(first, false)) c.break_it(bad);
              return a1.answered() && a2.answered();
            },
            *me);
        replies.push_back(std::move(*a1.reply));
        replies.push_back(std::move(*a2.reply));
      }
      for (auto& r : replies) {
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
}

// Whether /proc/self/task/<id> is a ring thread (names are cut to 15 bytes).
bool is_ring_thread(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name == std::string("kovra-stor-uring").substr(0, 15);
}

// Voluntary context switches of the thread /proc/self/task/<id>.
uint64_t switches_of(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);) {
    const std::string key = "voluntary_ctxt_switches:";
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

// A thread that submits inside a receive scope takes the replies to its requests itself, also
// those that arrive before it waits (a write's acknowledgements often come while it still sends to
// the other replicas): the ring thread takes none of them. When the scope closes, the ring thread
// watches the connection again and takes a reply nobody waits for.
TEST(VolumeRing, RepliesToAThreadInAReceiveScopeAreLeftForIt) {
  constexpr uint64_t kRounds = 100;
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end});
  auto me = Wakeup::mine();
  uint64_t wrong = 0, elsewhere = 0;
  for (uint64_t n = 1; n <= kRounds; ++n) {
    VolumeRing::ReceiveScope scope(ring.get());
    Answer answer;
    answer.waiter = me;
    ring->submit(0, frame(n), answer.sink());
    // Answered before the submitter waits, and a moment in which a watching ring thread would
    // take the reply.
    if (peer.read_requests(1) != std::vector<uint64_t>{n}) break;
    peer.send(frame(n + 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ring->wait_until([&] { return answer.answered(); }, *me);
    if (!answer.reply->has_value() || number(*answer.reply) != n + 1000) ++wrong;
    if (answer.thread != std::this_thread::get_id()) ++elsewhere;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(elsewhere, 0u) << "the ring thread took replies that the submitter was about to wait for";

  Answer later;
  {
    VolumeRing::ReceiveScope scope(ring.get());
    ring->submit(0, frame(7), later.sink());
  }
  expect_ring_takes(peer, later, 7);
}

// Voluntary context switches of this process's ring threads (there is one in the test below).
uint64_t ring_thread_switches() {
  uint64_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (is_ring_thread(task.path())) n += switches_of(task.path());
  }
  return n;
}

// Waits (at most `limit`) until this process's ring thread has not woken for `quiet`: true then.
bool ring_thread_sleeps_through(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  uint64_t seen = ring_thread_switches();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t now = ring_thread_switches();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// The ring threads of this process.
std::set<std::filesystem::path> ring_threads() {
  std::set<std::filesystem::path> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (is_ring_thread(task.path())) out.insert(task.path());
  }
  return out;
}

// A caller waiting on the ring takes its replies itself, and the ring thread sleeps through
// them: a reply wakes the thread that waits for it and no other. Between requests the ring thread
// watches the connection again (the last part, a reply nobody waits for).
TEST(VolumeRing, RepliesACallerTakesDoNotWakeTheRingThread) {
  constexpr uint64_t kRounds = 200;
  Peer peers[2];  // the second stays idle, watched by the ring thread throughout
  const auto before = ring_threads();
  auto ring = VolumeRing::spawn({peers[0].ring_end, peers[1].ring_end});
  std::optional<std::filesystem::path> mine;
  for (int i = 0; i < 400 && !mine; ++i) {
    for (const auto& t : ring_threads()) {
      if (!before.contains(t)) mine = t;
    }
    if (!mine) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(mine.has_value()) << "no ring thread appeared";

  // The peer answers each request only once its caller waits on the ring (it has taken the turn).
  std::mutex mu;
  std::condition_variable cv;
  uint64_t waiting = 0;  // rounds whose caller waits
  std::thread echo([&] {
    for (uint64_t n = 1; n <= kRounds; ++n) {
      if (peers[0].read_requests(1) != std::vector<uint64_t>{n}) return;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; })) return;
      lock.unlock();
      peers[0].send(frame(n + 1000));
    }
  });
  const uint64_t switches_before = switches_of(*mine);
  auto me = Wakeup::mine();
  uint64_t wrong = 0;
  for (uint64_t n = 1; n <= kRounds; ++n) {
    Answer answer;
    answer.waiter = me;
    ring->submit(0, frame(n), answer.sink());
    bool first = true;
    ring->wait_until(
        [&] {
          if (std::exchange(first, false)) {
            std::lock_guard lock(mu);
            waiting = n;
            cv.notify_all();
          }
          return answer.answered();
        },
        *me);
    if (!answer.reply->has_value() || number(*answer.reply) != n + 1000) ++wrong;
  }
  const uint64_t woken = switches_of(*mine) - switches_before;
  echo.join();
  EXPECT_EQ(wrong, 0u);
  // One wake-up per reply before; a few allow for whatever else the thread may meet.
  EXPECT_LT(woken, kRounds / 10) << "the ring thread woke for replies a caller took";

  // With nobody waiting, the ring thread takes the reply.
  Answer later;
  ring->submit(0, frame(7), later.sink());
  expect_ring_takes(peers[0], later, 7);
}

// A ring without requests stops waking once a deadline has passed quietly; a request its
// submitter then sends straight to a node that never answers still fails at its deadline.
TEST(VolumeRing, AnIdleRingSleepsAndARequestAfterwardsStillTimesOut) {
  constexpr auto kDeadline = std::chrono::milliseconds(50);
  Peer silent;
  auto ring = VolumeRing::spawn({silent.ring_end}, kDeadline);
  std::this_thread::sleep_for(10 * kDeadline);
  const uint64_t before = ring_thread_switches();
  std::this_thread::sleep_for(20 * kDeadline);
  // Waking at each deadline would be twenty times.
  EXPECT_LE(ring_thread_switches() - before, 2u);

  auto promise = std::make_shared<std::promise<RingReply>>();
  auto reply = promise->get_future();
  ring->submit(0, frame(1), ReplySink([promise](RingReply r) { promise->set_value(std::move(r)); }));
  EXPECT_EQ(silent.read_requests(1), std::vector<uint64_t>{1});
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the deadline went unwatched";
  auto r = reply.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RingErrorKind::TimedOut);
  EXPECT_EQ(r.error().text, "downstairs request deadline exceeded");
}

// A ring that has fallen asleep still does its whole share of a request: it sends what the
// socket did not take from the submitter and takes the reply when no caller waits on the socket.
TEST(VolumeRing, AnAsleepRingSendsTheRestOfALargeRequestAndTakesItsReply) {
  // The request deadline, which is also how long a ring stays awake without requests: long
  // enough for the exchange below on a loaded machine.
  constexpr auto kDeadline = std::chrono::seconds(2);
  constexpr size_t kBlocks = 1024;  // 4 MiB, more than the socket takes at once
  auto payload = std::make_shared<std::vector<uint8_t>>(kBlocks * 4096, 0x3c);
  Peer peer;
  auto ring = VolumeRing::spawn({peer.ring_end}, kDeadline);
  // Asleep: awake, the ring thread would wake (and sleep again) at least once per deadline.
  ASSERT_TRUE(ring_thread_sleeps_through(kDeadline + kDeadline / 2, 6 * kDeadline)) << "the ring never fell asleep";
  auto reply = ring->submit(0, write_frame(4, payload));
  expect_write_everywhere(std::span(&peer, 1), 4, *payload, 40);
  auto r = reply.wait();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(number(r), 40u);
}

// Requests submitted at every moment around the ring falling asleep (just before it decides to,
// while it decides, once it sleeps) are all watched: each, to a node that never answers, fails at
// its deadline.
TEST(VolumeRing, NoDeadlineGoesUnwatchedAroundTheRingFallingAsleep) {
  constexpr auto kDeadline = std::chrono::milliseconds(5);
  constexpr size_t kPeers = 60;
  std::vector<Peer> peers(kPeers);
  std::vector<int> ends;
  for (auto& p : peers) ends.push_back(p.ring_end);
  auto ring = VolumeRing::spawn(ends, kDeadline);
  for (size_t i = 0; i < kPeers; ++i) {
    // The ring falls asleep one quiet deadline after the last request ended: submitted from at
    // once to twice that later.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 41)));
    auto promise = std::make_shared<std::promise<RingReply>>();
    auto reply = promise->get_future();
    ring->submit(i, frame(i), ReplySink([promise](RingReply r) { promise->set_value(std::move(r)); }));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "request " << i << ": its deadline went unwatched";
    auto r = reply.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RingErrorKind::TimedOut) << r.error().text;
  }
}

// A request that waits a third of its deadline is named once, before the deadline fails it: what
// it is, the node it waits on, and that it was sent and nothing earlier holds it up; a request
// behind it on the same connection is counted with it, not named again.
TEST(VolumeRing, ARequestThatWaitsLongIsNamedBeforeItsDeadline) {
  constexpr auto kDeadline = std::chrono::milliseconds(900);
  EXPECT_EQ(RequestLabel::of(Message(kovra::stor_wire::Flush{.session = {3}, .job = {7}})).to_string(),
            "Flush session 3 job 7");
  Peer silent;
  const std::string log = testing::logged([&] {
    auto ring = VolumeRing::spawn({silent.ring_end}, kDeadline);
    std::vector<std::future<RingReply>> replies;
    for (uint64_t n = 1; n <= 2; ++n) {
      auto promise = std::make_shared<std::promise<RingReply>>();
      replies.push_back(promise->get_future());
      ring->submit(0, frame(n), ReplySink([promise](RingReply r) { promise->set_value(std::move(r)); }),
                   RequestLabel{"Write", 3, 6 + n});
    }
    EXPECT_EQ(silent.read_requests(2), (std::vector<uint64_t>{1, 2}));
    for (auto& reply : replies) {
      ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(reply.get().error().kind, RingErrorKind::TimedOut);
    }
  });
  constexpr std::string_view kEvent = "a request to a storage node has waited long for its answer";
  const auto named = log.find(kEvent);
  ASSERT_NE(named, std::string::npos) << log;
  EXPECT_EQ(log.find(kEvent, named + 1), std::string::npos) << "named once: " << log;
  EXPECT_NE(log.find("\"request\":\"Write session 3 job 7\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"why\":\"sent; nothing earlier waits on this connection\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"behind\":1"), std::string::npos) << log;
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
  EXPECT_FALSE(peer.sees_eof(std::chrono::milliseconds(50)));  // still waiting for the reply
  peer.send(frame(9));
  EXPECT_EQ(number(pending.wait()), 9u);
  EXPECT_TRUE(peer.sees_eof(kPeerWait));
}

TEST(VolumeRing, ThreadEndsOnItsOwnAndStoppingItsOwnerEndsItAtOnce) {
  kovra::sync::TaskGroup owner;
  {
    Peer peer;
    auto ring = VolumeRing::spawn({peer.ring_end}, VolumeRing::kDeadline, owner);
    EXPECT_EQ(owner.running(), 1u);
    ring.reset();
    EXPECT_TRUE(peer.sees_eof(kPeerWait));
  }
  // The thread ends on its own, without a stop (the bound only keeps a fault from hanging).
  eventually([&] { return owner.running() == 0; }, kPeerWait);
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
  EXPECT_TRUE(silent.sees_eof(kPeerWait));
  EXPECT_EQ(ring->submit(0, frame(2)).wait().error().text, "volume ring thread is gone");
}

// Aborting one ring ends it as stopping its owner would, whatever its deadline, and leaves the
// owner's other rings serving.
TEST(VolumeRing, AbortEndsOneRingAtOnceAndNoOther) {
  kovra::sync::TaskGroup owner;
  Peer silent, other;
  auto aborted = VolumeRing::spawn({silent.ring_end}, std::chrono::hours(1), owner);
  auto serving = VolumeRing::spawn({other.ring_end}, std::chrono::hours(1), owner);
  auto pending = aborted->submit(0, frame(1));
  EXPECT_EQ(silent.read_requests(1), std::vector<uint64_t>{1});
  aborted->abort();
  auto r = pending.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "volume ring thread dropped the request");
  EXPECT_TRUE(silent.sees_eof(kPeerWait));
  EXPECT_FALSE(aborted->submit(0, frame(2)).wait().has_value());
  EXPECT_FALSE(owner.stop_requested());

  auto answered = serving->submit(0, frame(3));
  EXPECT_EQ(other.read_requests(1), std::vector<uint64_t>{3});
  other.send(frame(1003));
  EXPECT_EQ(number(answered.wait()), 1003u);
}

}  // namespace
}  // namespace kovra::stor_agent
