// The shared channels: watch, broadcast (with its pending counts), the MPSC channel,
// Notify and Waker, and how each blocking wait ends on a stop request.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/sync/broadcast.h"
#include "kovra/base/sync/mpsc.h"
#include "kovra/base/sync/notify.h"
#include "kovra/base/sync/waker.h"
#include "kovra/base/sync/watch.h"

namespace kovra::sync {
namespace {

using Kind = broadcast::Received<int>::Kind;
using std::chrono::steady_clock;

TEST(Watch, ReceiverWakesOnChangeAndReadsOnlyTheNewestValue) {
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_FALSE(rx.has_changed());
  // Two sends before any read collapse into one change: a single changed() marks both as seen, and
  // only the 2 can still be read.
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed());

  // The send may come before or after the thread starts waiting. Both orders pass, because an
  // unseen change makes changed() return at once.
  std::thread waiter([&rx] {
    EXPECT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow(), 3);
  });
  tx.send(3);
  waiter.join();
}

TEST(Watch, BorrowDoesNotMarkSeenAndClosureEndsWaits) {
  auto [tx, rx] = watch::channel<int>(7);
  // Each receiver keeps its own record of what it has seen, so the waits on `sub` below leave `rx`
  // unaffected.
  auto sub = tx.subscribe();
  tx.send(8);
  EXPECT_EQ(rx.borrow(), 8);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);

  std::thread waiter([&sub] {
    EXPECT_TRUE(sub.changed());   // the value sent before closing still counts
    EXPECT_FALSE(sub.changed());  // then closure ends the wait
  });
  { auto gone = std::move(tx); }
  // The sender was moved into a block-local variable and destroyed there; that closure is what
  // lets the waiter's second changed() return.
  waiter.join();
  EXPECT_TRUE(rx.closed());
}

TEST(Watch, SendModifyAdvancesOnlyOnAcceptedChanges) {
  auto [tx, rx] = watch::channel<int>(5);
  // The callback's result decides whether receivers are told. With 5 it returns false and leaves
  // the value alone, so the accepted increment below yields 6.
  EXPECT_FALSE(tx.send_modify([](int& v) { return v > 10 ? (v = 0, true) : false; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_modify([](int& v) { return ++v, true; }));
  // Unlike borrow(), this marks the value as seen, which is why has_changed() is false afterwards.
  EXPECT_EQ(rx.borrow_and_update(), 6);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, AttachedWakerIsRaisedByASend) {
  auto [tx, rx] = watch::channel<int>(0);
  auto waker = std::make_shared<Waker>();
  rx.attach(waker);
  // A deadline of now turns the wait into a poll: it reports whether the waker has been raised
  // without blocking.
  EXPECT_FALSE(waker->wait_until(steady_clock::now()));
  tx.send(1);
  EXPECT_TRUE(waker->wait_until(steady_clock::now()));
}

TEST(Broadcast, ReceiversSeeOnlyValuesSentAfterSubscribing) {
  auto [tx, first] = broadcast::channel<int>(4);
  // send returns the number of receivers it reached. `late` joins after this value, so its first
  // read is 2.
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(first.try_recv().value, 1);
  EXPECT_EQ(first.try_recv().value, 2);
  EXPECT_EQ(late.try_recv().value, 2);
  EXPECT_EQ(late.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, SendWithoutReceiverIsDropped) {
  // Taking only `.first` destroys the receiver with the temporary pair, leaving a channel that has
  // a sender and nobody listening.
  auto tx = broadcast::channel<int>(4).first;
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.len(), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

// A producer that must not drop values waits for a receiver, then sends.
TEST(Broadcast, SenderWaitsForAReceiverToSubscribe) {
  auto tx = broadcast::channel<int>(4).first;
  std::optional<broadcast::Receiver<int>> rx;
  std::jthread producer([&tx] {
    // A receiver may leave between the wait and the send, so a send that reached nobody is tried
    // again.
    do {
      ASSERT_TRUE(tx.wait_for_receiver());
    } while (tx.send(7) == 0);
  });
  // Gives the producer time to block first; the test holds even if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx = tx.subscribe();
  EXPECT_EQ(rx->recv().value, 7);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLostAndResumesAtTheOldestHeld) {
  auto [tx, rx] = broadcast::channel<int>(4);
  for (int i = 0; i < 10; ++i) tx.send(i);  // never blocks, the backlog keeps 6..9
  auto r = rx.try_recv();
  ASSERT_EQ(r.kind, Kind::Lagged);
  // Ten values were sent and four are held, so 0 to 5 are lost. The report moves the receiver on
  // to 6.
  EXPECT_EQ(r.missed, 6u);
  for (int want = 6; want < 10; ++want) EXPECT_EQ(rx.try_recv().value, want);
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained) {
  auto [tx, rx] = broadcast::channel<int>(4);
  // The channel closes only when both senders are gone, so the copy can still send after the
  // original is destroyed.
  auto copy = tx;
  tx.send(5);
  { auto gone = std::move(tx); }
  copy.send(6);
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.recv().value, 5);
  EXPECT_EQ(rx.recv().value, 6);
  EXPECT_EQ(rx.recv().kind, Kind::Closed);
}

TEST(Broadcast, BlockingReceiveWakesOnSend) {
  auto [tx, rx] = broadcast::channel<std::string>(8);
  // The thread captures its own copy of the sender. The value may be sent before or after recv()
  // starts waiting, and both must deliver it.
  std::thread sender([tx = tx]() mutable { tx.send("x"); });
  auto r = rx.recv();
  EXPECT_EQ(r.value, "x");
  sender.join();
}

// pending(): what the channel holds that this receiver has not read; len(): the largest
// pending() of any receiver.
TEST(Broadcast, PendingCountsHeldUnreadValuesAndLenTheLargest) {
  auto [tx, a] = broadcast::channel<int>(4);
  auto b = tx.subscribe();
  auto expect = [&](size_t pa, size_t pb, size_t len) {
    EXPECT_EQ(a.pending(), pa);
    EXPECT_EQ(b.pending(), pb);
    EXPECT_EQ(tx.len(), len);
  };
  expect(0, 0, 0);
  for (int i = 0; i < 3; ++i) tx.send(i);
  expect(3, 3, 3);
  a.try_recv();
  a.try_recv();
  expect(1, 3, 3);
  while (b.try_recv().kind == Kind::Value) {
  }
  // `b` is drained, but `a` still has one value unread, so len() stays at 1.
  expect(1, 0, 1);
  for (int i = 3; i < 9; ++i) tx.send(i);  // holds 5..8; `a` lost 2..4
  expect(4, 4, 4);
  auto lag = a.try_recv();
  EXPECT_EQ(lag.kind, Kind::Lagged);
  // `a` had read 0 and 1 and was due 2; the oldest value held is 5, so it missed 2, 3 and 4.
  EXPECT_EQ(lag.missed, 3u);
  expect(4, 4, 4);  // reporting the loss reads nothing
  // The loop runs until Empty rather than while Value, because the first answer is Lagged and
  // would end it too soon.
  while (b.try_recv().kind != Kind::Empty) {  // `b` lost 3 and 4, then reads the rest
  }
  expect(4, 0, 4);
  { auto gone = std::move(a); }
  EXPECT_EQ(tx.len(), 0u);  // only `b` is left and it read everything
  auto late = tx.subscribe();
  EXPECT_EQ(late.pending(), 0u);
}

// A producer that publishes only while fewer than `threshold` values are held for a
// subscribed receiver never makes a stalled receiver lose a value.
TEST(Broadcast, ProducerHoldingBackBelowAThresholdNeverOverrunsASlowReceiver) {
  // The threshold lies 128 below the capacity, so a producer that stops there never overwrites an
  // unread value.
  constexpr size_t kCapacity = 1024, kThreshold = 896;
  auto [tx, slow] = broadcast::channel<int>(kCapacity);
  auto fast = tx.subscribe();
  int next = 0;
  auto publish = [&] {
    int sent = 0;
    while (tx.len() < kThreshold) {
      tx.send(next++);
      ++sent;
      // `fast` is emptied after each send, so len() follows `slow` alone.
      while (fast.try_recv().kind == Kind::Value) {
      }
    }
    return sent;
  };
  EXPECT_EQ(publish(), 896);
  EXPECT_EQ(publish(), 0);  // still full for `slow`
  for (int i = 0; i < 10; ++i) EXPECT_EQ(slow.try_recv().value, i);
  // Ten reads brought `slow` down to 886 pending, which leaves room for exactly ten more before
  // 896 is reached.
  EXPECT_EQ(publish(), 10);
  for (int want = 10; want < next; ++want) ASSERT_EQ(slow.try_recv().value, want);
  EXPECT_EQ(slow.try_recv().kind, Kind::Empty);
}

// Several senders and receivers at once: every receiver sees each sender's values in
// order, and what it read plus what it was told it lost adds up to all that was sent.
TEST(Broadcast, ConcurrentSendersAndReceiversAccountForEveryValue) {
  // The channel holds just 16 values against 15000 sent, so readers can fall behind and the Lagged
  // path can be taken.
  constexpr int kSenders = 3, kPerSender = 5000, kReceivers = 3;
  auto [tx, first] = broadcast::channel<std::pair<int, int>>(16);
  std::vector<broadcast::Receiver<std::pair<int, int>>> receivers;
  receivers.push_back(std::move(first));
  for (int i = 1; i < kReceivers; ++i) receivers.push_back(tx.subscribe());

  std::vector<std::thread> readers;
  std::vector<uint64_t> accounted(kReceivers, 0);
  for (int r = 0; r < kReceivers; ++r) {
    // The threads keep references into both vectors, so neither may grow from here on. Each thread
    // writes its own counter, which is read after the joins.
    readers.emplace_back([&rx = receivers[r], &count = accounted[r]] {
      std::map<int, int> last;
      for (;;) {
        auto got = rx.recv();
        if (got.kind == broadcast::Received<std::pair<int, int>>::Kind::Closed) return;
        if (got.kind == broadcast::Received<std::pair<int, int>>::Kind::Lagged) {
          count += got.missed;
          continue;
        }
        auto [sender, n] = *got.value;
        auto it = last.find(sender);
        if (it != last.end()) {
          // Greater, not next in line: a lagging receiver may skip values but must not see them
          // out of order.
          ASSERT_GT(n, it->second);
        }
        last[sender] = n;
        ++count;
      }
    });
  }
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([tx = tx, s] {
        for (int n = 0; n < kPerSender; ++n) tx.send({s, n});
      });
    }
    for (auto& t : senders) t.join();
    // The original sender has to go as well, or the readers would never get Closed and the joins
    // below would hang.
    auto gone = std::move(tx);
  }
  for (auto& t : readers) t.join();
  for (auto c : accounted) EXPECT_EQ(c, uint64_t{kSenders} * kPerSender);
}

TEST(Mpsc, ReceiverTakesWhatIsQueuedAfterTheLastSenderLeft) {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto copy = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(copy.send(2));
  tx.reset();
  // One sender remains, so the channel is not yet abandoned. Once the copy is gone too, the queued
  // items still come out before nullopt.
  EXPECT_FALSE(rx.senders_gone());
  copy.reset();
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Mpsc, ClosingTheReceiverDropsQueuedItemsAndReleasesABlockedSender) {
  auto [tx, rx] = mpsc::channel<std::shared_ptr<int>>(1);
  // A shared_ptr makes the queue's copy visible: its use count falls back to 1 once that copy is
  // destroyed.
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued));
  std::thread blocked([tx = tx] { EXPECT_FALSE(tx.send(std::make_shared<int>(2))); });  // no room: waits
  // The close may come before or during the blocked send; either way that send must return false.
  rx.close();
  blocked.join();
  EXPECT_EQ(queued.use_count(), 1);  // the queued copy was dropped
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(queued));
}

TEST(Mpsc, SendsWaitForRoomAndKeepEachSendersOrder) {
  // Room for 3 items against 8000 sent keeps the senders waiting for space.
  constexpr int kSenders = 4, kEach = 2000;
  auto [tx, rx] = mpsc::channel<std::pair<int, int>>(3);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx = tx, s] {
      for (int n = 0; n < kEach; ++n) ASSERT_TRUE(tx.send({s, n}));
    });
  }
  // The test's own sender must be dropped, or recv() would not return nullopt after the threads
  // finish and the loop would never end.
  tx.reset();
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    // Nothing may be lost here, so each sender's numbers must follow one another without a gap.
    ASSERT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Mpsc, DetachedEndsAnswerAtOnce) {
  // Default-constructed ends belong to no channel; their calls must answer rather than block.
  mpsc::Sender<int> tx;
  mpsc::Receiver<int> rx;
  EXPECT_FALSE(tx);
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.senders_gone());
  auto [a, r] = mpsc::channel<int>(1);
  auto b = a;
  EXPECT_TRUE(a.same_channel(b));
  EXPECT_FALSE(a.same_channel(tx));
}

TEST(Notify, PermitStoredWithoutWaiterCompletesTheNextWait) {
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  // The first wait uses up the one stored permit, so the second times out even though notify_one
  // was called twice.
  EXPECT_TRUE(n.wait_until(steady_clock::now()));
  EXPECT_FALSE(n.wait_until(steady_clock::now()));
  std::thread t([&n] { EXPECT_TRUE(n.wait()); });
  n.notify_one();
  t.join();
}

// Every blocking wait returns once stop is requested, whichever thread requests it, and
// answers "nothing happened".
TEST(StopToken, EndsEveryBlockingWait) {
  auto [wtx, wrx] = watch::channel<int>(0);
  auto [btx, brx] = broadcast::channel<int>(4);
  auto unheard = broadcast::channel<int>(4).first;  // no receiver
  auto [mtx, mrx] = mpsc::channel<int>(1);
  ASSERT_TRUE(mtx.send(0));  // full: the next send waits
  Notify notify;
  Waker waker;
  // A deadline that never arrives leaves the stop request as the only thing that can end the timed
  // waits.
  const auto never = steady_clock::time_point::max();

  struct Case {
    const char* name;
    std::function<bool(std::stop_token)> wait;  // true when the wait saw something
  };
  // Each row turns its wait into a bool. For broadcast only Empty counts as nothing happened, so a
  // Closed or Lagged answer would fail the row.
  const Case cases[] = {
      {"watch changed", [&](std::stop_token st) { return wrx.changed(st); }},
      {"watch changed_until", [&](std::stop_token st) { return wrx.changed_until(never, st); }},
      {"broadcast recv", [&](std::stop_token st) { return brx.recv(st).kind != Kind::Empty; }},
      {"broadcast recv_until", [&](std::stop_token st) { return brx.recv_until(never, st).kind != Kind::Empty; }},
      {"broadcast wait_for_receiver", [&](std::stop_token st) { return unheard.wait_for_receiver(st); }},
      {"mpsc send", [&](std::stop_token st) { return mtx.send(1, st); }},
      {"notify wait", [&](std::stop_token st) { return notify.wait(st); }},
      {"notify wait_until", [&](std::stop_token st) { return notify.wait_until(never, st); }},
      {"waker wait", [&](std::stop_token st) { return waker.wait(st); }},
      {"waker wait_until", [&](std::stop_token st) { return waker.wait_until(never, st); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stop may arrive before the wait begins or while it blocks, and both must end it.
    std::jthread t([&c](std::stop_token st) { EXPECT_FALSE(c.wait(st)); });
    t.request_stop();
    t.join();
    // A token already stopped on entry fixes the order that the thread above leaves to chance.
    std::stop_source already;
    already.request_stop();
    EXPECT_FALSE(c.wait(already.get_token()));
  }
  EXPECT_EQ(mrx.recv(), 0);  // the stopped send queued nothing
  // Receiving needs a channel of its own: `mrx` had an item queued, which would have been returned
  // at once. Keeping `etx` alive means that nullopt comes from the stop, not from closure.
  auto [etx, erx] = mpsc::channel<int>(1);
  std::jthread t([&erx](std::stop_token st) { EXPECT_EQ(erx.recv(st), std::nullopt); });
  // No explicit join: the jthread is destroyed before the channel ends it uses, since it was
  // declared after them, and its destructor joins.
  t.request_stop();
}

}  // namespace
}  // namespace kovra::sync
