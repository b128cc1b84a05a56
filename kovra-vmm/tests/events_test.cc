// The VM event channel and the events-file rule of the watcher.
#include <gtest/gtest.h>

#include "kovra/vmm/hypervisor/events.h"
#include "kovra/vmm/hypervisor/hypervisor.h"

namespace kovra::vmm {
namespace {

VmEvent numbered(int i) {
  VmEvent e;
  e.set_vm_id("vm" + std::to_string(i));
  return e;
}

auto soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); }

TEST(EventBroadcast, SubscribersSeeOnlyLaterEventsInOneOrder) {
  auto ch = std::make_shared<EventBroadcast>();
  ch->publish(numbered(0));  // nobody listens: dropped for everyone who comes later
  auto a = EventBroadcast::subscribe(ch);
  auto b = EventBroadcast::subscribe(ch);
  for (int i = 1; i <= 5; ++i) ch->publish(numbered(i));
  for (auto* sub : {&a, &b}) {
    for (int i = 1; i <= 5; ++i) {
      auto e = sub->recv_until(soon());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->vm_id(), "vm" + std::to_string(i));
    }
    EXPECT_FALSE(sub->recv_until(soon()));
  }
}

TEST(EventBroadcast, StalledSubscriberLosesOnlyDisplacedEvents) {
  auto ch = std::make_shared<EventBroadcast>();
  auto slow = EventBroadcast::subscribe(ch);
  auto fast = EventBroadcast::subscribe(ch);
  const int total = 200;
  for (int i = 0; i < total; ++i) {
    ch->publish(numbered(i));  // never waits for the stalled reader
    auto e = fast.recv_until(soon());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->vm_id(), "vm" + std::to_string(i));
  }
  // The stalled reader resumes with the oldest kept event and gets everything after it.
  for (int i = total - static_cast<int>(EventBroadcast::kCapacity); i < total; ++i) {
    auto e = slow.recv_until(soon());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->vm_id(), "vm" + std::to_string(i));
  }
  EXPECT_EQ(slow.lost(), total - EventBroadcast::kCapacity);
  EXPECT_EQ(fast.lost(), 0u);
  EXPECT_FALSE(slow.recv_until(soon()));
}

TEST(EventBroadcast, PublishedEventCarriesTimeAndVm) {
  auto ch = std::make_shared<EventBroadcast>();
  auto sub = EventBroadcast::subscribe(ch);
  Vm vm;
  vm.set_id("x");
  publish_vm_event(*ch, "x", kEventCreated, vm);
  publish_vm_event(*ch, "x", kEventDeleted, std::nullopt);
  auto created = sub.recv_until(soon());
  auto deleted = sub.recv_until(soon());
  ASSERT_TRUE(created && deleted);
  EXPECT_EQ(created->event_type(), 1);
  EXPECT_TRUE(created->has_vm());
  EXPECT_GT(created->timestamp(), 1600000000);
  EXPECT_EQ(deleted->event_type(), 4);
  EXPECT_FALSE(deleted->has_vm());
}

TEST(EventLog, LastLifecycleEventDecides) {
  struct Case {
    const char* name;
    std::string content;
    bool shut_down;
  };
  const std::string booted = R"({"source":"vm","event":"booted"})";
  const std::string shutdown = R"({"timestamp":{"secs":1},"source":"vm","event":"shutdown","properties":null})";
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"booted only", booted, false},
      {"shutdown after boot, pretty printed", "{\n  \"event\": \"booted\"\n}\n{\n  \"event\": \"shutdown\"\n}\n", true},
      {"shutting-down, back to back", booted + R"({"event":"shutting-down"})", true},
      {"shutdown then booting", shutdown + R"({"event":"booting"})", false},
      {"half-written object after shutdown", shutdown + "\n{\"event\": \"boo", true},
      {"garbage after shutdown", shutdown + " xyz " + booted, true},
      {"only other names", R"({"event":"device-added"}{"event":"paused"})", false},
      {"other names do not undo a shutdown", shutdown + R"({"event":"device-removed"})", true},
      {"non-string event and non-objects ignored", shutdown + R"({"event":1} [1,2] "booted" 7)", true},
      {"source does not matter", R"({"source":"vmm","event":"shutdown"})", true},
      {"resumed after shutdown", shutdown + R"({"event":"resumed"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(event_log_indicates_shutdown(c.content), c.shut_down) << c.name;
}

}  // namespace
}  // namespace kovra::vmm
