// The reconcile loop with its waits and passes injected (no real time passes unless a
// test says so).
#include "kovra/base/sync/task_group.h"
#include "kovra/node_agent/reconcile/loop.h"
#include "reconcile_fixture.h"

namespace kovra::node_agent::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Result = std::expected<ObservedState, NodeError>;

// The loop's shared state, as NodeAgentService hands it over.
class LoopTest : public ReconcileTest {
 protected:
  LoopTest() {
    auto [tx, rx] = sync::watch::channel<uint64_t>(0);
    applied_rx_.emplace(std::move(rx));
    ctx_.emplace(ReconcileLoopContext{*daemons_, desired_, desired_.subscribe(), std::move(tx), slot_,
                                      sync::broadcast::channel<LogEvent>(kEventCapacity).first, history_,
                                      sync::watch::channel<uint64_t>(0).first, std::make_shared<PathCell>(),
                                      std::make_shared<PathCell>(), true, stop_.get_token()});
  }

  kovra::node::NodeAssignment slice(uint64_t generation) {
    kovra::node::NodeAssignment a;
    a.set_generation(generation);
    a.set_leader_term(1);
    return a;
  }

  // Runs the loop on this thread. `waits` answers each wait in turn (after recording
  // its delay); the loop ends after the last one.
  void run(LoopSettings settings, std::vector<std::function<Wake()>> waits) {
    size_t next = 0;
    settings.wait = [&](DesiredChanges& changes, milliseconds delay, std::stop_token) {
      delays_.push_back(delay);
      if (next >= waits.size()) return Wake::Ended;
      Wake w = waits[next++]();
      if (w == Wake::Changed) changes.mark_seen();
      return w;
    };
    reconcile_loop(std::move(*ctx_), std::move(settings));
  }

  static std::function<Wake()> elapse() {
    return [] { return Wake::Elapsed; };
  }

  DesiredSlice desired_;
  std::shared_ptr<ObservedSlot> slot_ = std::make_shared<ObservedSlot>();
  std::optional<sync::watch::Receiver<uint64_t>> applied_rx_;
  std::stop_source stop_;
  std::optional<ReconcileLoopContext> ctx_;
  std::vector<milliseconds> delays_;
};

TEST_F(LoopTest, FailedPassesBackOffDoublingUpToTheResyncInterval) {
  LogCapture log;
  desired_.publish(slice(5));
  // Fail, fail, fail, succeed, fail, then five more failures.
  std::vector<bool> outcomes{false, false, false, true, false, false, false, false, false, false};
  size_t pass = 0;
  LoopSettings s;
  s.resync = seconds(5);
  s.pass = [&](const PassInputs& in) -> Result {
    if (!outcomes[pass++]) return std::unexpected(NodeError::other("boom"));
    ObservedState o;
    o.generation = in.slice.generation();
    return o;
  };
  run(std::move(s), std::vector<std::function<Wake()>>(outcomes.size(), elapse()));
  EXPECT_EQ(pass, outcomes.size());
  // The first wait is the resync; each later one follows the pass before it.
  const std::vector<milliseconds> expected{seconds(5), seconds(1), seconds(2), seconds(4), seconds(5),
                                           seconds(1), seconds(2), seconds(4), seconds(5), seconds(5), seconds(5)};
  EXPECT_EQ(delays_, expected);
  auto warnings = log.lines("reconcile failed at G=5 (retry in ");
  ASSERT_EQ(warnings.size(), 9u);
  EXPECT_NE(warnings[0].find("reconcile failed at G=5 (retry in 1s): boom"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[2].find("(retry in 4s)"), std::string::npos);
  EXPECT_NE(warnings[8].find("(retry in 5s)"), std::string::npos);
}

TEST_F(LoopTest, DefaultResyncGivesTheLongSequence) {
  desired_.publish(slice(1));
  LoopSettings s;  // 30 s resync
  s.pass = [](const PassInputs&) -> Result { return std::unexpected(NodeError::other("x")); };
  run(std::move(s), std::vector<std::function<Wake()>>(7, elapse()));
  const std::vector<milliseconds> expected{seconds(30), seconds(1), seconds(2), seconds(4),
                                           seconds(8),  seconds(16), seconds(30), seconds(30)};
  EXPECT_EQ(delays_, expected);
}

TEST_F(LoopTest, NoPassWithoutASliceAndPublishOnlyOnChange) {
  int passes = 0;
  std::vector<ObservedState> results;
  LoopSettings s;
  s.pass = [&](const PassInputs& in) -> Result {
    ++passes;
    ObservedState o;
    o.generation = in.slice.generation();
    o.leader_term = in.slice.leader_term();
    if (in.slice.generation() == 8) o.volumes.push_back({"v", "p", std::nullopt, 1, 3, 0, true});  // unsettled
    return o;
  };
  auto publish = [&](uint64_t g) {
    return [this, g] {
      desired_.publish(slice(g));
      return Wake::Changed;
    };
  };
  std::vector<uint64_t> applied;  // the applied generation after each wake
  auto check = [&](std::function<Wake()> wake) {
    return [&, wake] {
      applied.push_back(applied_rx_->borrow());
      return wake();
    };
  };
  run(std::move(s), {check(elapse()), check(publish(6)), check(elapse()), check(publish(7)), check(publish(8)),
                     check(elapse()), check(elapse())});
  // The first wake found no slice: no pass.
  EXPECT_EQ(passes, 6);
  // Generation 6 announced once (the identical second pass publishes nothing), 7, then
  // 8 on every pass while its volume is unsettled.
  EXPECT_EQ(applied, (std::vector<uint64_t>{0, 0, 6, 6, 7, 8, 8}));
  EXPECT_EQ(applied_rx_->borrow(), 8u);
  EXPECT_EQ(slot_->state.generation, 8u);
  EXPECT_EQ(slot_->state.volumes.size(), 1u);
}

TEST_F(LoopTest, EventsAndRollbackMemoryOutliveAPass) {
  desired_.publish(slice(2));
  const RollbackMemory* first_memory = nullptr;
  int passes = 0;
  LoopSettings s;
  s.pass = [&](const PassInputs& in) -> Result {
    if (passes++ == 0) {
      first_memory = &in.rollbacks;
      in.rollbacks.record("v1", {"c1", "", true});
    } else {
      EXPECT_EQ(&in.rollbacks, first_memory);
      EXPECT_NE(in.rollbacks.outcome("v1", "c1"), nullptr);
    }
    in.events.resource_deduped("vm", "info", "vm-1", "pending", "same");
    EXPECT_FALSE(in.state_dir);
    EXPECT_TRUE(in.publish);
    ObservedState o;
    return o;
  };
  run(std::move(s), {elapse(), elapse()});
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(history_->size(), 1u);  // deduplicated across passes
}

// With the real wait: a new assignment ends a long back-off at once, and the stop token
// ends the loop.
TEST_F(LoopTest, ANewAssignmentCutsTheBackOffShort) {
  std::atomic<int> passes{0};
  LoopSettings s;
  s.resync = seconds(300);
  s.first_retry = seconds(300);
  s.pass = [&](const PassInputs&) -> Result {
    ++passes;
    return std::unexpected(NodeError::other("down"));
  };
  sync::TaskGroup tasks;
  auto ctx = std::move(*ctx_);
  ASSERT_TRUE(tasks.spawn("reconcile", [&, ctx = std::move(ctx)](std::stop_token st) mutable {
    ctx.stop = st;
    reconcile_loop(std::move(ctx), std::move(s));
  }));
  auto wait_for = [&](int n) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (passes.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    return passes.load();
  };
  desired_.publish(slice(1));
  EXPECT_EQ(wait_for(1), 1);
  desired_.publish(slice(2));  // during the 300 s back-off
  EXPECT_EQ(wait_for(2), 2);
  tasks.stop_and_join();
}

}  // namespace
}  // namespace kovra::node_agent::test
