// The newest-wins publication rule of the desired slice, over a plain key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kovra/node_agent/agent/desired.h"

namespace kovra::node_agent {
namespace {

// A plain assignment: the key and some contents.
struct Plain {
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
    EXPECT_EQ(slice.publish({2, 5, "held"}), Publication::Stored);
    auto rx = slice.subscribe();
    EXPECT_EQ(slice.publish({c.term, c.gen, "offered"}), c.outcome);
    EXPECT_EQ(rx.has_changed(), takes_effect(c.outcome));
    auto held = slice.current();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->term, c.held_term);
    EXPECT_EQ(held->gen, c.held_gen);
    EXPECT_EQ(held->contents, c.outcome == Publication::Stored ? "offered" : "held");
  }
}

TEST(Publication, FirstAssignmentIsStoredWhateverItsKey) {
  BasicDesiredSlice<Plain> slice;
  EXPECT_FALSE(slice.current());
  auto rx = slice.subscribe();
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
    offerers.emplace_back([slice, t]() mutable {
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
