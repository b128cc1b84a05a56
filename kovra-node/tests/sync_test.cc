// Watch, broadcast and notify primitives, and the newest-wins publication rule over a
// plain key.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kovra/node_agent/sync/broadcast.h"
#include "kovra/node_agent/agent/desired.h"
#include "kovra/node_agent/sync/notify.h"
#include "kovra/node_agent/sync/watch.h"

namespace kovra::node_agent {
namespace {

using namespace std::chrono_literals;

// Both sends land before the receiver looks, so one changed() covers them and borrow() gives 2;
// the 1 is overwritten unseen.
TEST(Watch, ReceiverWakesOnChangeAndReadsOnlyTheNewestValue) {
  auto [tx, rx] = watch::channel<int>(0);
  // The initial 0 counts as already seen, so a fresh receiver has nothing pending.
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.changed());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed());

  // The send may come before or after the thread starts waiting, and both orders must pass. The
  // thread holds rx by reference, so the test leaves rx alone until the join.
  std::thread waiter([&rx] {
    EXPECT_TRUE(rx.changed());
    EXPECT_EQ(rx.borrow(), 3);
  });
  tx.send(3);
  waiter.join();
}

TEST(Watch, BorrowDoesNotMarkSeenAndClosureEndsWaits) {
  auto [tx, rx] = watch::channel<int>(7);
  // Subscribing before the send leaves the 8 unseen for sub, which the waiter relies on for its
  // first changed().
  auto sub = tx.subscribe();
  tx.send(8);
  EXPECT_EQ(rx.borrow(), 8);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);

  // The second changed() has no new value to return for. It ends when the sender, moved into the
  // inner block, is destroyed there; without that the join would hang.
  std::thread waiter([&sub] {
    EXPECT_TRUE(sub.changed());   // the value sent before closing still counts
    EXPECT_FALSE(sub.changed());  // then closure ends the wait
  });
  { auto gone = std::move(tx); }
  waiter.join();
  EXPECT_TRUE(rx.closed());
}

TEST(Watch, AttachedWakerIsRaisedByASend) {
  auto [tx, rx] = watch::channel<int>(0);
  auto waker = std::make_shared<Waker>();
  rx.attach(waker);
  // A deadline of now turns the wait into a poll. This first one shows that attaching does not
  // raise the waker by itself.
  EXPECT_FALSE(waker->wait_until(std::chrono::steady_clock::now()));
  tx.send(1);
  EXPECT_TRUE(waker->wait_until(std::chrono::steady_clock::now()));
}

TEST(Broadcast, ReceiversSeeOnlyValuesSentAfterSubscribing) {
  auto [tx, first] = broadcast::channel<int>(4);
  // The result is the number of receivers reached, here just first. The late one joins afterwards
  // and so starts at 2.
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(first.try_recv().value, 1);
  EXPECT_EQ(first.try_recv().value, 2);
  EXPECT_EQ(late.try_recv().value, 2);
  EXPECT_EQ(late.try_recv().kind, broadcast::Received<int>::Kind::Empty);
}

TEST(Broadcast, SendWithoutReceiverIsDropped) {
  // Taking .first from the temporary pair lets its receiver die at the end of the statement, so
  // the send reaches nobody and the value is not kept for a later subscriber.
  auto tx = broadcast::channel<int>(4).first;
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().kind, broadcast::Received<int>::Kind::Empty);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLostAndResumesAtTheOldestHeld) {
  using Kind = broadcast::Received<int>::Kind;
  auto [tx, rx] = broadcast::channel<int>(4);
  // Ten values into a capacity of 4 push out 0 to 5, hence the 6 missed. The Lagged result takes
  // one receive of its own, and the next one returns 6.
  for (int i = 0; i < 10; ++i) tx.send(i);  // never blocks, the backlog keeps 6..9
  auto r = rx.try_recv();
  ASSERT_EQ(r.kind, Kind::Lagged);
  EXPECT_EQ(r.missed, 6u);
  for (int want = 6; want < 10; ++want) EXPECT_EQ(rx.try_recv().value, want);
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained) {
  using Kind = broadcast::Received<int>::Kind;
  auto [tx, rx] = broadcast::channel<int>(4);
  tx.send(5);
  { auto gone = std::move(tx); }
  // The value still queued comes out before the closure is reported, although the sender is
  // already gone.
  EXPECT_EQ(rx.recv().value, 5);
  EXPECT_EQ(rx.recv().kind, Kind::Closed);
}

TEST(Broadcast, BlockingReceiveWakesOnSend) {
  auto [tx, rx] = broadcast::channel<std::string>(8);
  // The thread sends through its own copy, so the outer tx keeps the channel open and recv()
  // cannot end with Closed, whichever thread runs first.
  std::thread sender([tx = tx]() mutable { tx.send("x"); });
  auto r = rx.recv();
  EXPECT_EQ(r.value, "x");
  sender.join();
}

TEST(Notify, PermitStoredWithoutWaiterCompletesTheNextWait) {
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  // Two notifications left one permit. This wait consumes it, so the poll after it times out.
  EXPECT_TRUE(n.wait_until(std::chrono::steady_clock::now()));
  EXPECT_FALSE(n.wait_until(std::chrono::steady_clock::now()));
  // If notify_one() runs before the thread waits, the stored permit completes the wait; otherwise
  // it wakes the thread. The join returns in both orders.
  std::thread t([&n] { n.wait(); });
  n.notify_one();
  t.join();
}

// A plain assignment: the key and some contents.
struct Plain {
  // The field order matters: the tests publish brace lists such as {2, 5, "held"}, read as term,
  // generation, contents.
  uint64_t term, gen;
  std::string contents;
  uint64_t leader_term() const { return term; }
  uint64_t generation() const { return gen; }
};

TEST(Publication, NewestKeyWinsTermFirst) {
  struct Case {
    uint64_t term, gen;
    Publication outcome;
    uint64_t held_term, held_gen;
  };
  const Case cases[] = {
      {2, 6, Publication::Stored, 2, 6},    // greater generation, same term
      {3, 1, Publication::Stored, 3, 1},    // greater term wins with a smaller generation
      {1, 99, Publication::Dropped, 2, 5},  // smaller term
      {2, 4, Publication::Dropped, 2, 5},   // smaller generation
      {2, 5, Publication::Kept, 2, 5},      // equal
      {1ull << 63, 0, Publication::Stored, 1ull << 63, 0},  // unsigned comparison
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offer (" << c.term << "," << c.gen << ")");
    BasicDesiredSlice<Plain> slice;
    // Each case starts from a new slice holding (2,5), so no outcome depends on the cases before
    // it.
    EXPECT_EQ(slice.publish({2, 5, "held"}), Publication::Stored);
    // Subscribing after the first publication marks it as seen, so has_changed() below speaks for
    // the offer alone.
    auto rx = slice.subscribe();
    EXPECT_EQ(slice.publish({c.term, c.gen, "offered"}), c.outcome);
    EXPECT_EQ(rx.has_changed(), takes_effect(c.outcome));
    auto held = slice.current();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->term, c.held_term);
    EXPECT_EQ(held->gen, c.held_gen);
    // For the equal key (2,5) the term and generation look the same either way; the contents show
    // that the held assignment was not replaced.
    EXPECT_EQ(held->contents, c.outcome == Publication::Stored ? "offered" : "held");
  }
}

TEST(Publication, FirstAssignmentIsStoredWhateverItsKey) {
  BasicDesiredSlice<Plain> slice;
  EXPECT_FALSE(slice.current());
  auto rx = slice.subscribe();
  // (0,0) is the smallest key. Were an empty slice compared as if it held zeros, this would come
  // out as Kept and wake nobody.
  EXPECT_EQ(slice.publish({0, 0, "zero"}), Publication::Stored);
  EXPECT_TRUE(rx.has_changed());
  auto copy = slice.current();
  slice.publish({1, 1, "later"});
  EXPECT_EQ(copy->contents, "zero");  // a copy is not changed by later publications
}

TEST(Publication, ConcurrentOfferersLeaveTheGreatestKey) {
  BasicDesiredSlice<Plain> slice;
  std::vector<std::thread> offerers;
  for (uint64_t t = 0; t < 8; ++t) {
    // The slice is captured by value and the result is read from the original, so copies must
    // share one state.
    offerers.emplace_back([slice, t]() mutable {
      // For t from 0 to 7, (t * 7) % 8 gives 0, 7, 6, 5, 4, 3, 2, 1: each term has one thread, and
      // the greatest does not belong to the last one started. Every interleaving must end at
      // (7,199).
      for (uint64_t g = 0; g < 200; ++g) slice.publish({(t * 7) % 8, g, "x"});
    });
  }
  for (auto& o : offerers) o.join();
  auto held = slice.current();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->term, 7u);
  EXPECT_EQ(held->gen, 199u);
}

}  // namespace
}  // namespace kovra::node_agent
