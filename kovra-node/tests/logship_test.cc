// The log shipper against a fake VM manager on its own socket: cycles driven one by
// one, and the shipper as a task of a served node whose Report stream carries its events.
#include "kovra/node_agent/logship/logship.h"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "kovra/node_agent/testing/fake_daemon.h"
#include "kovra/testing/eventually.h"
#include "node_fixture.h"

namespace kovra::node_agent {
namespace {

using testing::FakeDaemon;
using testing::MethodScript;
using testing::stream_script;

// Full gRPC method paths, used both to script the fake's answers and to pick its recorded calls.
const std::string kLogStream = "/kovra.PodService/PodLogStream";
const std::string kLogs = "/kovra.PodService/PodLogs";

// The tests use state 1 for a pod that must not be asked for logs, and 3, 4 and 5 for pods that
// must be.
kovra::node::PodObserved pod(const std::string& id, int32_t state, const std::vector<std::string>& containers = {}) {
  kovra::node::PodObserved p;
  p.set_pod_id(id);
  p.set_state(state);
  for (const auto& c : containers) p.add_containers()->set_container_id(c);
  return p;
}

kovra::PodLogRecord record(const std::string& message, uint64_t next_offset, const std::string& source = "kovra-one") {
  kovra::PodLogRecord r;
  r.set_message(message);
  r.set_next_offset(next_offset);
  r.set_source(source);
  r.set_level("info");
  // The time differs from the offset but derives from it, so a mix-up of the two shows: offset 5
  // gives 35.
  r.set_ts_ns(next_offset * 7);
  return r;
}

// The offsets grow by step, so the count of shipped records can be read from the stored offset:
// after three records it is 30.
std::vector<kovra::PodLogRecord> records(size_t n, uint64_t step = 10) {
  std::vector<kovra::PodLogRecord> out;
  for (size_t i = 1; i <= n; ++i) out.push_back(record("record " + std::to_string(i), i * step));
  return out;
}

// next_offset is the position just after data, so unshipped bytes at its end are subtracted from
// it to get the offset to resume from.
kovra::LogChunk chunk(const std::string& data, uint64_t next_offset) {
  kovra::LogChunk c;
  c.set_data(data);
  c.set_next_offset(next_offset);
  return c;
}

MethodScript unimplemented() {
  MethodScript s;
  s.code = grpc::StatusCode::UNIMPLEMENTED;
  s.message = "method not found";
  return s;
}

// A shipper on a fake VM manager, with one open "Report stream" (a receiver).
class Shipper : public ::testing::Test {
 protected:
  // events_ is declared before report_, so the sender exists when the receiver subscribes to it.
  Shipper() : events_(sync::broadcast::channel<LogEvent>(kEventCapacity).first), report_(events_.subscribe()) {}

  void SetUp() override {
    // By default every source answers an empty stream.
    vmm_.script(kLogStream, stream_script(std::vector<kovra::PodLogRecord>{}));
    // A script answers again and again, while a queued answer is used once and takes precedence; a
    // test queues only the calls it cares about.
    vmm_.script(kLogs, stream_script(std::vector<kovra::LogChunk>{}));
    make_shipper({});
  }

  // A new shipper has no offsets and begins with structured calls, so a test that changes settings
  // does it before leave_structured_mode().
  void make_shipper(LogShipSettings settings) {
    auto channel = grpc::CreateChannel(vmm_.address(), grpc::InsecureChannelCredentials());
    shipper_ = std::make_unique<LogShipper>(kovra::PodService::NewStub(channel), observed_, events_, settings);
  }

  void observe(std::vector<kovra::node::PodObserved> pods) {
    // The shipper reads the observed state under the same mutex, on another thread when it runs as
    // a task. The new list replaces the old one whole, so pods not named in it are gone.
    std::lock_guard lock(observed_->mu);
    observed_->state.pods = std::move(pods);
  }

  // Takes what is already there without waiting. This is enough because cycle() has published its
  // events by the time it returns.
  std::vector<LogEvent> drain() {
    std::vector<LogEvent> out;
    for (;;) {
      auto r = report_->try_recv();
      if (r.kind != sync::broadcast::Received<LogEvent>::Kind::Value) return out;
      out.push_back(std::move(*r.value));
    }
  }

  template <typename Req>
  std::vector<Req> requests(const std::string& method) {
    std::vector<Req> out;
    for (const auto& c : vmm_.calls()) {
      if (c.method != method) continue;
      Req r;
      EXPECT_TRUE(r.ParseFromString(c.request));
      out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& c : vmm_.calls()) out.push_back(c.method);
    return out;
  }

  // Switches the shipper to the console/container path with one unimplemented answer.
  void leave_structured_mode() {
    // The cycle that meets this answer goes on to the console path at once and asks kLogs for pod
    // "switch". A test must queue its own kLogs answers after this helper, or that call would use
    // up the first one.
    vmm_.queue(kLogStream, unimplemented());
    observe({pod("switch", 3)});
    shipper_->cycle();
    ASSERT_FALSE(shipper_->structured());
    // Discards whatever was waiting, so a test that fills the channel does it after this helper.
    drain();
  }

  FakeDaemon vmm_;
  std::shared_ptr<ObservedSlot> observed_ = std::make_shared<ObservedSlot>();
  sync::broadcast::Sender<LogEvent> events_;
  // Optional, so that a test can drop the receiver and leave the sender without any listener.
  std::optional<sync::broadcast::Receiver<LogEvent>> report_;
  std::unique_ptr<LogShipper> shipper_;
};

TEST_F(Shipper, NoReportStreamNoCallAndOffsetsStay) {
  observe({pod("p1", 3)});
  vmm_.queue(kLogStream, stream_script(records(3)));
  // Without a receiver the shipper must not even make the call: a record fetched now would be lost
  // if its offset moved on. The queued answer therefore stays for the second cycle.
  report_.reset();
  shipper_->cycle();
  EXPECT_EQ(vmm_.calls().size(), 0u);
  EXPECT_FALSE(shipper_->offset("p1", "kovra-one||"));

  report_.emplace(events_.subscribe());
  shipper_->cycle();
  EXPECT_EQ(drain().size(), 3u);
  // The key joins source, container and stream with "|"; a source without a container leaves the
  // last two empty.
  EXPECT_EQ(shipper_->offset("p1", "kovra-one||"), 30u);
}

TEST_F(Shipper, StructuredSourcesInOrderWithTheirKeysAndEventLayout) {
  observe({pod("p1", 3, {"c1"}), pod("pending", 1), pod("p2", 4)});
  kovra::PodLogRecord container = record("from c1", 5, "container");
  container.set_container_id("c1");
  container.set_stream("stdout");
  container.set_target("app::main");
  container.set_level("warn");
  // Its source says container but it names none, so the event falls back to the pod as its
  // resource.
  kovra::PodLogRecord orphan = record("no container id", 9, "container");  // kind pod
  vmm_.queue(kLogStream, stream_script(std::vector{record("agent up", 11)}));   // p1 kovra-one
  vmm_.queue(kLogStream, stream_script(std::vector<kovra::PodLogRecord>{}));   // p1 kernel
  vmm_.queue(kLogStream, stream_script(std::vector{container, orphan}));        // p1 c1 stdout
  shipper_->cycle();

  auto reqs = requests<kovra::PodLogStreamRequest>(kLogStream);
  ASSERT_EQ(reqs.size(), 6u);  // p1: 4 sources; p2: 2 sources; the pending pod none
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
      {"p1", "kovra-one", "", ""}, {"p1", "kernel", "", ""},   {"p1", "container", "c1", "stdout"},
      {"p1", "container", "c1", "stderr"}, {"p2", "kovra-one", "", ""}, {"p2", "kernel", "", ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    // The queued answers above match these requests by position only, so this order also decides
    // which source got which records.
    EXPECT_EQ(std::tuple(reqs[i].pod_id(), reqs[i].source(), reqs[i].container_id(), reqs[i].stream()), want[i]) << i;
    EXPECT_EQ(reqs[i].since_bytes(), 0u);
  }

  auto ev = drain();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind(), "pod");
  EXPECT_EQ(ev[0].resource_id(), "p1");
  EXPECT_EQ(ev[0].labels_json(), R"({"pod":"p1"})");
  EXPECT_EQ(ev[0].offset(), 11u);
  EXPECT_EQ(ev[1].kind(), "container");
  EXPECT_EQ(ev[1].resource_id(), "c1");
  EXPECT_EQ(ev[1].level(), "warn");
  EXPECT_EQ(ev[1].stream(), "stdout");
  EXPECT_EQ(ev[1].ts_ns(), 35u);
  EXPECT_EQ(ev[1].labels_json(), R"({"pod":"p1","target":"app::main"})");
  EXPECT_EQ(ev[1].unit(), "");
  EXPECT_EQ(ev[2].kind(), "pod");
  EXPECT_EQ(ev[2].resource_id(), "p1");
  EXPECT_EQ(shipper_->offset("p1", "kovra-one||"), 11u);
  // The offset comes from the last record of the answer, the one without a container id, not from
  // the last event of kind container.
  EXPECT_EQ(shipper_->offset("p1", "container|c1|stdout"), 9u);
  EXPECT_FALSE(shipper_->offset("p1", "kernel||"));  // nothing published, nothing stored

  // The next cycle asks from the stored offsets; a pod that left the observed state
  // loses its offsets and starts again from 0 when it comes back.
  vmm_.queue(kLogStream, stream_script(std::vector{record("again", 12)}));
  // This record goes to p2, the only pod of the next cycle; p1 must lose its offsets there because
  // it is absent.
  observe({pod("p2", 4)});
  shipper_->cycle();
  EXPECT_FALSE(shipper_->offset("p1", "kovra-one||"));
  observe({pod("p1", 5)});
  shipper_->cycle();
  auto later = requests<kovra::PodLogStreamRequest>(kLogStream);
  // The returning p1 has no containers, so the last cycle made two requests, kovra-one and then
  // kernel; the last but one is kovra-one.
  EXPECT_EQ(later[later.size() - 2].pod_id(), "p1");
  EXPECT_EQ(later[later.size() - 2].since_bytes(), 0u);
}

TEST_F(Shipper, AThousandRecordsGiveEightHundredEventsAndTheRestNextCycle) {
  observe({pod("p1", 3)});
  auto all = records(1000);
  vmm_.queue(kLogStream, stream_script(all));
  shipper_->cycle();
  // One source may ship 800 records a cycle. The offset stops at the 800th, 800 * 10 = 8000, and
  // not at the end of the answer.
  EXPECT_EQ(drain().size(), 800u);
  EXPECT_EQ(shipper_->offset("p1", "kovra-one||"), 8000u);

  vmm_.queue(kLogStream, stream_script(std::vector(all.begin() + 800, all.end())));
  shipper_->cycle();
  auto reqs = requests<kovra::PodLogStreamRequest>(kLogStream);
  // The first cycle made requests 0 and 1, for kovra-one and kernel, so number 2 is kovra-one
  // again, asking from where it stopped.
  EXPECT_EQ(reqs[2].since_bytes(), 8000u);
  EXPECT_EQ(drain().size(), 200u);
  EXPECT_EQ(shipper_->offset("p1", "kovra-one||"), 10000u);
}

TEST_F(Shipper, RoomRuleLeavesSpaceForOtherProducers) {
  observe({pod("p1", 3)});
  // The shipper fills the channel up to 896 events: 890 are there already, so 6 records go out and
  // the offset stops at 6 * 10 = 60.
  for (int i = 0; i < 890; ++i) events_.send(LogEvent());
  vmm_.queue(kLogStream, stream_script(records(10)));  // kovra-one: 6 fit
  vmm_.queue(kLogStream, stream_script(records(10)));  // kernel: none fit
  shipper_->cycle();
  EXPECT_EQ(events_.len(), 896u);
  EXPECT_EQ(shipper_->offset("p1", "kovra-one||"), 60u);
  EXPECT_FALSE(shipper_->offset("p1", "kernel||"));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 896u);
  EXPECT_EQ(ev.back().message(), "record 6");

  // The console path holds back the same way, keeping its offset.
  leave_structured_mode();
  // 900 events are already above the limit, so not even one line may follow.
  for (int i = 0; i < 900; ++i) events_.send(LogEvent());
  vmm_.queue(kLogs, stream_script(std::vector{chunk("line\n", 5)}));
  observe({pod("p1", 3)});
  shipper_->cycle();
  EXPECT_EQ(drain().size(), 900u);
  EXPECT_FALSE(shipper_->offset("p1", "__serial__"));
}

TEST_F(Shipper, UnimplementedStructuredLogsSwitchToTheConsolePathForGood) {
  observe({pod("p1", 3, {"c1"}), pod("p2", 3)});
  vmm_.queue(kLogStream, stream_script(std::vector{record("kept", 4)}));  // p1 kovra-one
  vmm_.queue(kLogStream, unimplemented());                               // p1 kernel
  vmm_.script(kLogs, stream_script(std::vector{chunk("[ERROR] boom\n", 13)}));
  shipper_->cycle();
  EXPECT_FALSE(shipper_->structured());
  // The refusal of the second structured call ends structured calls for p2 too, and the same cycle
  // then reads consoles and containers for both pods, starting again from p1.
  EXPECT_EQ(methods(), (std::vector<std::string>{kLogStream, kLogStream, kLogs, kLogs, kLogs}));

  // The console is asked for with the serial flag and no container id, a container with its id and
  // no flag.
  auto logs = requests<kovra::PodLogsRequest>(kLogs);
  EXPECT_TRUE(logs[0].serial());
  EXPECT_FALSE(logs[0].has_container_id());
  EXPECT_EQ(logs[1].container_id(), "c1");
  EXPECT_FALSE(logs[1].serial());
  EXPECT_EQ(logs[2].pod_id(), "p2");

  auto ev = drain();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].message(), "kept");  // what was published before the switch stays
  EXPECT_EQ(std::tuple(ev[1].kind(), ev[1].resource_id(), ev[1].source(), ev[1].stream(), ev[1].level()),
            std::tuple(std::string("pod"), std::string("p1"), std::string("console"), std::string(""), std::string("error")));
  // The container sent the same "[ERROR] boom" text, yet its level is info: the bracketed level is
  // read from console lines only.
  EXPECT_EQ(std::tuple(ev[2].kind(), ev[2].resource_id(), ev[2].source(), ev[2].stream(), ev[2].level()),
            std::tuple(std::string("container"), std::string("c1"), std::string("container"), std::string("stdout"),
                       std::string("info")));
  EXPECT_EQ(ev[2].labels_json(), R"({"pod":"p1"})");
  // "[ERROR] boom" and its newline are 13 bytes, all shipped, so both offsets stand at 13.
  EXPECT_EQ(shipper_->offset("p1", "__serial__"), 13u);
  EXPECT_EQ(shipper_->offset("p1", "c1"), 13u);

  shipper_->cycle();  // no structured call any more
  // The count stays at the two calls of the first cycle, while the three console and container
  // calls are repeated.
  EXPECT_EQ(vmm_.count(kLogStream), 2u);
  EXPECT_EQ(vmm_.count(kLogs), 6u);
}

TEST_F(Shipper, FailedCallsKeepTheirOffsets) {
  observe({pod("p1", 3)});
  // The record arrives before the error status, so the shipper has to hold it back until the call
  // has ended well.
  MethodScript failing = stream_script(std::vector{record("lost", 3)}, grpc::StatusCode::INTERNAL, "kovra-one LogStream: gone");
  vmm_.queue(kLogStream, failing);  // records of a failed call are discarded
  shipper_->cycle();
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(shipper_->offset("p1", "kovra-one||"));
  EXPECT_TRUE(shipper_->structured());

  leave_structured_mode();
  vmm_.queue(kLogs, stream_script(std::vector{chunk("a\n", 2)}));
  observe({pod("p1", 3)});
  shipper_->cycle();
  EXPECT_EQ(shipper_->offset("p1", "__serial__"), 2u);
  // The chunk would move the offset to 4, but the call fails: only "a" is shipped, and the offset
  // stays at 2 so that the same bytes are asked for again.
  vmm_.queue(kLogs, stream_script(std::vector{chunk("b\n", 4)}, grpc::StatusCode::UNAVAILABLE, "pod p1 is not running"));
  shipper_->cycle();
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_EQ(shipper_->offset("p1", "__serial__"), 2u);
}

TEST_F(Shipper, ConsoleLinesAndOffsets) {
  leave_structured_mode();
  observe({pod("p1", 3)});
  struct Case {
    std::string name;
    std::vector<kovra::LogChunk> chunks;
    std::vector<std::string> lines;
    uint64_t offset;
  };
  // The long run that still waits for its newline is 262144 bytes, a quarter mebibyte; short_run
  // stays below it.
  const std::string big(262144, 'x'), short_run(200000, 'y');
  // The rows run in order on one shipper, and the offset is the chunk's end less the unshipped
  // tail. In the first, "def" waits: 111 - 3 = 108. The 200000 bytes without a newline stay
  // unshipped: 400000 - 200000 = 200000. The full quarter mebibyte goes out as one line without
  // its trailing blanks, which still count as consumed. In the last row the offset counts the 4
  // bytes received, not the longer replaced text.
  const Case cases[] = {
      {"CR CR LF LF", {chunk("abc\r\r\n\ndef", 111)}, {"abc"}, 108},
      {"chunks joined", {chunk("one\ntw", 150), chunk("o\n", 152)}, {"one", "two"}, 152},
      {"nothing new", {chunk("", 170)}, {}, 170},
      {"a quarter mebibyte without newline", {chunk(big + " \t", 262146)}, {big}, 262146},
      {"a long run still short of it", {chunk(short_run, 400000)}, {}, 200000},
      {"invalid bytes replaced", {chunk("a\xff" "b\n", 200004)}, {"a\xef\xbf\xbd" "b"}, 200004},
  };
  for (const auto& c : cases) {
    vmm_.queue(kLogs, stream_script(c.chunks));
    shipper_->cycle();
    auto ev = drain();
    std::vector<std::string> got;
    for (const auto& e : ev) got.push_back(e.message());
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(shipper_->offset("p1", "__serial__"), c.offset) << c.name;
  }
}

TEST_F(Shipper, TheLineCapLeavesTheRestForTheNextCycle) {
  leave_structured_mode();
  observe({pod("p1", 3)});
  std::string data;
  for (int i = 0; i < 1000; ++i) data += "l" + std::to_string(i) + "\n";
  vmm_.queue(kLogs, stream_script(std::vector{chunk(data, data.size())}));
  shipper_->cycle();
  auto ev = drain();
  ASSERT_EQ(ev.size(), 800u);
  EXPECT_EQ(ev.back().message(), "l799");
  // The offset is the start of the first line not shipped: 10 lines of 3 bytes, 90 of 4 and 700 of
  // 5 make 3890.
  EXPECT_EQ(shipper_->offset("p1", "__serial__"), data.find("l800"));
}

TEST_F(Shipper, EndlessStreamsAreCutAtTheBoundAndTheDeadlineWithoutStallingOtherPods) {
  LogShipSettings settings;
  settings.buffer_limit = 64 * 1024;
  // Only the silent pod's call waits it out; the others must be done within it, also on a
  // loaded machine.
  settings.call_deadline = std::chrono::seconds(2);
  make_shipper(settings);
  leave_structured_mode();
  // The fake hands out its queued answers in call order, so the pods must be listed in the order
  // in which the answers are queued below.
  observe({pod("bound", 3), pod("slow", 3), pod("fine", 3)});

  // "bound": 128-byte lines in 24 KiB chunks, never ending; the third chunk crosses
  // the bound and only its first 16 KiB are kept.
  const std::string line = std::string(127, 'b') + "\n";
  std::string piece;
  for (int i = 0; i < 192; ++i) piece += line;
  std::vector<kovra::LogChunk> chunks;
  for (uint64_t i = 1; i <= 8; ++i) chunks.push_back(chunk(piece, i * piece.size()));
  MethodScript endless = stream_script(chunks);
  // The stream stays open after its last chunk, so the call can end only at the bound or the
  // deadline.
  endless.hang = true;
  vmm_.queue(kLogs, endless);
  // "slow": a line, then silence: the deadline fails the call.
  MethodScript silent = stream_script(std::vector{chunk("never shipped\n", 14)});
  silent.hang = true;
  vmm_.queue(kLogs, silent);
  vmm_.queue(kLogs, stream_script(std::vector{chunk("fine\n", 5)}));
  shipper_->cycle();

  auto ev = drain();
  // 64 KiB of 128-byte lines make 512 events, and the pod after the silent one adds one more.
  // Reaching the bound is not a failure: what was read is shipped and the offset moves to 65536.
  ASSERT_EQ(ev.size(), 512u + 1u);
  EXPECT_EQ(shipper_->offset("bound", "__serial__"), 65536u);
  EXPECT_FALSE(shipper_->offset("slow", "__serial__"));
  EXPECT_EQ(ev.back().message(), "fine");
  EXPECT_EQ(shipper_->offset("fine", "__serial__"), 5u);
}

TEST_F(Shipper, StructuredRecordsAreBoundedByBytesToo) {
  LogShipSettings settings;
  settings.buffer_limit = 10 * 1024;
  make_shipper(settings);
  observe({pod("p1", 3)});
  std::vector<kovra::PodLogRecord> big;
  for (uint64_t i = 1; i <= 20; ++i) big.push_back(record(std::string(1000, 'r'), i * 1000));
  MethodScript endless = stream_script(big);
  endless.hang = true;
  vmm_.queue(kLogStream, endless);
  shipper_->cycle();
  auto ev = drain();
  // The texts alone allow ten records of 1000 bytes within 10240; whether the tenth fits depends
  // on how much the other fields count, so nine is accepted too.
  ASSERT_GE(ev.size(), 9u);
  ASSERT_LE(ev.size(), 10u);
  // The offset must belong to the last record published, whichever of the two counts it was.
  EXPECT_EQ(shipper_->offset("p1", "kovra-one||"), ev.size() * 1000);
}

TEST(ShipHelpers, BuildSources) {
  // The two pod sources come first, then stdout and stderr for each container; this order is also
  // the order of the calls in a cycle.
  auto sources = build_sources({"c1", "c2"});
  std::vector<std::string> keys;
  for (const auto& s : sources) keys.push_back(s.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kovra-one||", "kernel||", "container|c1|stdout", "container|c1|stderr",
                                            "container|c2|stdout", "container|c2|stderr"}));
}

TEST(ShipHelpers, SplitLinesCapped) {
  struct Case {
    std::string in;
    size_t cap;
    std::vector<std::string> lines;
    size_t consumed;
  };
  // consumed counts raw bytes, with line ends and skipped blank lines: "abc", two CR and two LF
  // make 7, and "def" is left for later. The cap counts lines, so two of "a", "b" and "c" consume
  // 4 bytes.
  const Case cases[] = {
      {"", 10, {}, 0},
      {"no newline", 10, {}, 0},
      {"abc\r\r\n\ndef", 10, {"abc"}, 7},
      {"\n\n\n", 10, {}, 3},
      {"a\nb\nc\n", 2, {"a", "b"}, 4},
      {"\r\n", 10, {}, 2},
  };
  for (const auto& c : cases) {
    auto split = split_lines_capped(c.in, c.cap);
    EXPECT_EQ(split.lines, c.lines) << c.in;
    EXPECT_EQ(split.consumed, c.consumed) << c.in;
  }
}

TEST(ShipHelpers, SerialLevels) {
  struct Case {
    const char* line;
    const char* level;
  };
  // The level is an upper-case word inside a bracket that opens the line and is closed; a number
  // may precede it. TRACE is reported as debug and WARNING as warn, and whatever does not match is
  // info.
  const Case cases[] = {
      {"[1.23 ERROR foo] disk failed", "error"}, {"[INFO]more text", "info"}, {"[warn] lower case", "info"},
      {"x [ERROR] not first", "info"},           {"[   0.5 TRACE] t", "debug"}, {"[WARNING x]", "warn"},
      {"[DEBUG", "info"},                         {"", "info"},                  {"[a b c] none", "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_serial_level(c.line), c.level) << c.line;
}

TEST(ShipHelpers, LabelsAreJsonWhateverTheTexts) {
  EXPECT_EQ(labels_json("p1"), R"({"pod":"p1"})");
  // The text closes its own string and spells another "pod" key. Escaped properly it stays one
  // value: parsing gives two keys, and "pod" is still the one passed in.
  const std::string forged = R"(x","pod":"other)";
  auto labels = nlohmann::json::parse(labels_json("p\"1", forged));
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels["pod"], "p\"1");
  EXPECT_EQ(labels["target"], forged);
}

TEST(ShipHelpers, IntervalFromTheEnvironment) {
  struct Case {
    const char* value;
    int secs;
  };
  // Zero, a sign before a negative value, trailing letters and empty text all give the default of
  // 3 seconds; a leading plus is accepted.
  for (const Case& c : {Case{"0", 3}, Case{"-5", 3}, Case{"+7", 7}, Case{"7s", 3}, Case{"", 3}}) {
    ::setenv("KOVRA_LOG_SHIP_INTERVAL_SECS", c.value, 1);
    EXPECT_EQ(LogShipSettings::from_env().interval, std::chrono::seconds(c.secs)) << c.value;
  }
  ::unsetenv("KOVRA_LOG_SHIP_INTERVAL_SECS");
  EXPECT_EQ(LogShipSettings::from_env().interval, std::chrono::seconds(3));
}

// The shipper as the node's task: its events travel on the node's Report stream.
TEST(ShipperTask, PodLogsReachAnOpenReportStream) {
  std::shared_ptr<ObservedSlot> slot;
  std::mutex mu;
  AgentParts parts;
  parts.log_shipper = [&](LogShipperContext ctx) {
    {
      std::lock_guard lock(mu);
      // Copied out before ctx is moved into the loop below. The callback runs on the node's side
      // while the test polls slot, hence the mutex.
      slot = ctx.observed;
    }
    LogShipSettings settings;
    settings.interval = std::chrono::milliseconds(20);
    log_ship_loop(std::move(ctx), settings);
  };
  // Declared after slot and mu, so the node is destroyed before the variables its callback refers
  // to.
  test::ServedNode node(std::move(parts));
  // Scripted, not queued, so the record comes with every call and it does not matter which cycle
  // first finds the stream open.
  node.vmm().script(kLogStream, stream_script(std::vector{record("hello from the guest", 21)}));
  std::shared_ptr<ObservedSlot> observed;
  ASSERT_TRUE(kovra::testing::eventually(
      [&] {
        std::lock_guard lock(mu);
        observed = slot;
        return observed != nullptr;
      },
      std::chrono::seconds(30)))
      << "the shipper never started";
  {
    std::lock_guard lock(observed->mu);
    observed->state.pods = {pod("p1", 3)};
  }
  // No Report stream yet: several cycles pass without a call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // At an interval of 20 ms the pause covers about ten cycles, and none of them may call the VM
  // manager while nobody listens.
  EXPECT_EQ(node.vmm().count(kLogStream), 0u);

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));  // a failure, not a hang
  auto stream = node.stub().Report(&ctx, {});
  kovra::node::NodeReport report;
  bool found = false;
  while (!found && stream->Read(&report)) {
    // The stream carries other reports too; they are read and passed over until the log line comes
    // or the deadline ends the stream.
    found = report.has_log() && report.log().message() == "hello from the guest";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(report.log().labels_json(), R"({"pod":"p1"})");
  EXPECT_EQ(report.generation(), 0u);
  ctx.TryCancel();
  // After the cancellation the remaining messages are read until the stream ends, since Finish is
  // meant to follow the last read.
  while (stream->Read(&report)) {
  }
  (void)stream->Finish();
  EXPECT_EQ(node.service().history().size(), 0u);  // shipped logs never enter the history
}

}  // namespace
}  // namespace kovra::node_agent
