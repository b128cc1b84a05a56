// The system update step of the pass against the fake systemctl.
#include "kovra/node_agent/reconcile/system_step.h"

#include "systemupdate_fixture.h"

namespace kovra::node_agent::test {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using su::Phase;

class SystemStep : public SystemUpdateFixture {
 protected:
  kovra::node::SystemSpec spec(const std::string& version = "25.05") {
    kovra::node::SystemSpec s;
    s.set_version(version);
    s.set_artifact_url("http://artifacts/x");
    s.set_sha256("abc");
    (*s.mutable_files())["flake.nix"] = "{}";
    s.set_host_name("h1");
    return s;
  }
  std::optional<SystemObserved> step(const kovra::node::SystemSpec* system, const kovra::node::SystemAction* action,
                                     Clock::time_point now = Clock::now()) {
    return system_step(state(), system, action, {}, {now});
  }
  size_t starts() const {
    size_t n = 0;
    for (const auto& a : args_of("systemctl")) {
      EXPECT_EQ(a, "start --no-block kovra-system-update.service");
      ++n;
    }
    return n;
  }
  static int64_t secs(Clock::time_point t) {
    return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  }
};

TEST_F(SystemStep, TheSameSpecEveryPassStartsTheUnitOnce) {
  auto s = spec();
  auto first = step(&s, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->phase, static_cast<uint8_t>(Phase::Downloading));  // no status yet
  EXPECT_EQ(first->version, "");
  step(&s, nullptr);
  step(&s, nullptr);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(su::read_request(state())->host_name, "h1");
}

TEST_F(SystemStep, AFailedStagingIsRetriedAfterTenMinutes) {
  auto s = spec();
  step(&s, nullptr);
  const auto now = Clock::now();
  ASSERT_TRUE(su::write_status(state(), {"25.05", Phase::Failed, "boom", "", secs(now) - 599}));
  auto o = step(&s, nullptr, now);
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(o->phase, static_cast<uint8_t>(Phase::Failed));
  EXPECT_EQ(o->error, "boom");
  step(&s, nullptr, now + seconds(1));
  EXPECT_EQ(starts(), 2u);

  // A failure of another version never starts the unit by itself.
  ASSERT_TRUE(su::write_status(state(), {"24.11", Phase::Failed, "old", "", secs(now) - 10000}));
  o = step(&s, nullptr, now + seconds(1));
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(o->phase, static_cast<uint8_t>(Phase::Downloading));
  EXPECT_EQ(o->error, "");
}

TEST_F(SystemStep, Actions) {
  kovra::node::SystemAction a;
  a.set_id("act-1");
  a.set_kind(2);
  step(nullptr, &a);
  EXPECT_FALSE(fs::exists(state() / "system-action.json"));
  EXPECT_EQ(starts(), 0u);

  a.set_kind(1);
  a.set_generation("g");
  step(nullptr, &a);
  EXPECT_EQ(su::read_action(state()), (su::ActionRequest{"act-1", "rollback", "g"}));
  EXPECT_EQ(starts(), 1u);

  ASSERT_TRUE(su::write_action_done(state(), {"act-2", 7, "refused"}));
  a.set_id("act-2");
  a.set_kind(0);
  auto o = step(nullptr, &a);
  EXPECT_EQ(su::read_action(state())->id, "act-1");  // a done action is not requested again
  EXPECT_EQ(starts(), 1u);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->action_id, "act-2");
  EXPECT_EQ(o->action_error, "refused");
  EXPECT_EQ(o->phase, static_cast<uint8_t>(Phase::Idle));

  a.set_id("");
  step(nullptr, &a);  // an action without an id is ignored
  EXPECT_EQ(starts(), 1u);
}

TEST_F(SystemStep, WhatIsReportedWithoutASpec) {
  EXPECT_FALSE(step(nullptr, nullptr));  // nothing on disk, no running system

  link(current(), "/nix/store/running");
  auto o = step(nullptr, nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->current_system, "/nix/store/running");
  EXPECT_EQ(o->phase, static_cast<uint8_t>(Phase::Idle));

  ASSERT_TRUE(su::write_status(state(), {"25.05", Phase::Staged, "", "system-3", 100}));
  o = step(nullptr, nullptr);
  EXPECT_EQ(o->version, "25.05");
  EXPECT_EQ(o->generation, "system-3");
  EXPECT_EQ(o->phase, static_cast<uint8_t>(Phase::Staged));
  ASSERT_TRUE(su::write_status(state(), {"25.05", Phase::Failed, "e", "", 100}));
  o = step(nullptr, nullptr);
  EXPECT_EQ(o->version, "");
  EXPECT_EQ(o->error, "");
  EXPECT_EQ(o->phase, static_cast<uint8_t>(Phase::Idle));
  EXPECT_EQ(starts(), 0u);
}

// A request or an action that no run has answered a minute after it was written (the
// start was merged into a run going on, or an action took the run) starts the unit again.
TEST_F(SystemStep, UnansweredWorkStartsTheUnitAgain) {
  auto s = spec();
  step(&s, nullptr);
  ASSERT_EQ(starts(), 1u);
  const auto now = Clock::now();
  step(&s, nullptr, now + seconds(59));
  EXPECT_EQ(starts(), 1u);
  step(&s, nullptr, now + seconds(61));
  EXPECT_EQ(starts(), 2u);
  // A status written after the request answers it.
  ::usleep(20000);
  ASSERT_TRUE(su::write_status(state(), {"25.05", Phase::Downloading, "", "", 0}));
  step(&s, nullptr, now + seconds(120));
  EXPECT_EQ(starts(), 2u);

  kovra::node::SystemAction a;
  a.set_id("act-9");
  a.set_kind(0);
  step(&s, &a, now + seconds(120));
  EXPECT_EQ(starts(), 3u);  // written
  step(&s, &a, now + seconds(200));
  EXPECT_EQ(starts(), 4u);  // still not in the ledger
  ASSERT_TRUE(su::write_action_done(state(), {"act-9", 1, ""}));
  step(&s, &a, now + seconds(300));
  EXPECT_EQ(starts(), 4u);
}

TEST_F(SystemStep, AFailingSystemctlIsOnlyAWarning) {
  script("systemctl", {{"exit", 5}});
  auto s = spec();
  auto o = step(&s, nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(su::read_request(state()));
}

}  // namespace
}  // namespace kovra::node_agent::test
