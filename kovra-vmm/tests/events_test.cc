// The VM event channel and the rule on the hypervisor's events file.
#include <gtest/gtest.h>

#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/vm/events.h"

namespace kovra::vmm {
namespace {

// An absolute deadline, so it is computed anew for each receive; it bounds the wait when the
// channel is empty.
auto soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); }

// The channel's own rules (order, backlog, lag) are kovra-base's; here what the VM manager adds.
TEST(VmEvents, OnlyLaterSubscribersSeeAnEventWithItsTimeAndVm) {
  EventSender ch = make_event_channel();
  EXPECT_EQ(ch.capacity(), 64u);
  publish_vm_event(ch, "early", kEventCreated, std::nullopt);  // nobody listens: dropped
  auto sub = ch.subscribe();
  Vm vm;
  vm.set_id("x");
  publish_vm_event(ch, "x", kEventCreated, vm);
  publish_vm_event(ch, "x", kEventDeleted, std::nullopt);
  auto created = sub.recv_until(soon());
  auto deleted = sub.recv_until(soon());
  ASSERT_TRUE(created.value && deleted.value);
  EXPECT_EQ(created.value->vm_id(), "x");
  // The literals 1 and 4 pin the numbers behind kEventCreated and kEventDeleted, which comparing
  // with the constants would not.
  EXPECT_EQ(created.value->event_type(), 1);
  EXPECT_TRUE(created.value->has_vm());
  EXPECT_GT(created.value->timestamp(), 1600000000);
  EXPECT_EQ(deleted.value->event_type(), 4);
  EXPECT_FALSE(deleted.value->has_vm());
  // Two receives have emptied the channel, so the early event was not kept for this subscriber.
  EXPECT_EQ(sub.recv_until(soon()).kind, sync::broadcast::Received<VmEvent>::Kind::Empty);
}

// shutdown and shutting-down set the verdict, a later booting or resumed clears it, and unrelated
// names leave it as it was. Reading stops at the first text that is not JSON: in shutdown, xyz,
// booted the last event is not reached, so the answer stays true. Objects need no separator
// between them, and valid JSON that is not an object is skipped.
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
