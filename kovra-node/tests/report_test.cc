// The Report stream against a stub reconcile loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "node_fixture.h"

namespace kovra::node_agent {
namespace {

using kovra::node::NodeReport;
using test::assignment;
using test::ServedNode;
using test::StubLoop;

// Kind and level are the same for each event, so the tests tell events apart by message alone.
LogEvent event(const std::string& message) {
  LogEvent e;
  e.set_kind("vm");
  e.set_level("info");
  e.set_message(message);
  return e;
}

class ReportTest : public ::testing::Test {
 protected:
  // One hour between samples leaves just the first metrics report within a test's run, which the
  // exact counts below rely on. SetUp runs before the test body builds its node, so the value is
  // in place by then.
  void SetUp() override { setenv("KOVRA_METRICS_INTERVAL_SECS", "3600", 1); }
  void TearDown() override { unsetenv("KOVRA_METRICS_INTERVAL_SECS"); }

  // Reads until a report satisfies `done`, returning everything read.
  static std::vector<NodeReport> read_until(grpc::ClientReader<NodeReport>& stream,
                                            const std::function<bool(const NodeReport&)>& done) {
    std::vector<NodeReport> got;
    NodeReport r;
    // Read gives false once the stream has ended, for whatever reason, so the result may lack a
    // match or be empty. Callers therefore check the last element again. On a match, that report
    // is the last one in the result.
    while (stream.Read(&r)) {
      got.push_back(r);
      if (done(r)) break;
    }
    return got;
  }
};

TEST_F(ReportTest, HistoryFirstThenSnapshotThenMetrics) {
  ServedNode node;
  node.service().history().push(event("one"));
  node.service().history().push(event("two"));

  // The context is declared before its reader and so outlives it, as gRPC requires; each call
  // needs a context of its own.
  grpc::ClientContext ctx;
  auto stream = node.stub().Report(&ctx, {});
  auto got = read_until(*stream, [](const NodeReport& r) { return r.has_metrics(); });
  // Three is the two pushed events plus the first metrics report, which ends the reading.
  ASSERT_EQ(got.size(), 3u);  // the empty state's snapshot has no reports
  EXPECT_EQ(got[0].log().message(), "one");
  EXPECT_EQ(got[1].log().message(), "two");
  EXPECT_EQ(got[0].generation(), 0u);
  EXPECT_EQ(got[0].applied_generation(), 0u);
  EXPECT_EQ(got[2].metrics().cpu_busy_percent(), 0u);  // first sample of the stream's sampler
  EXPECT_GT(got[2].metrics().cpus(), 0u);
  // Checked after the metrics report has arrived, which follows both events, so the draining is
  // already over.
  EXPECT_EQ(node.service().history().size(), 0u);  // drained by this stream
  ctx.TryCancel();

  // A second stream starts directly with its snapshot.
  node.service().history().push(event("three"));
  grpc::ClientContext ctx2;
  auto again = node.stub().Report(&ctx2, {});
  auto second = read_until(*again, [](const NodeReport& r) { return r.has_metrics(); });
  // Two is "three" plus the metrics: "one" and "two" went to the first stream and are not sent
  // again.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].log().message(), "three");
  ctx2.TryCancel();
}

TEST_F(ReportTest, PublicationSendsAFullSnapshotInKindOrder) {
  StubLoop loop;
  AgentParts parts;
  parts.reconcile_loop = loop.function();
  ServedNode node(std::move(parts));

  grpc::ClientContext ctx;
  auto stream = node.stub().Report(&ctx, {});

  grpc::ClientContext actx;
  auto apply = node.stub().ApplyAssignment(&actx);
  auto a = assignment(1, 42, "vm-a");
  a.add_vms()->set_id("vm-b");
  // The 42 given here is the generation that both checks on the last report expect.
  ASSERT_TRUE(apply->Write(a));
  kovra::node::AssignmentAck ack;
  ASSERT_TRUE(apply->Read(&ack));

  auto got = read_until(*stream, [](const NodeReport& r) { return r.has_vm() && r.vm().vm_id() == "vm-b"; });
  // Other reports, such as metrics, may come before the VMs, so the checks count back from vm-b:
  // vm-a has to be directly in front of it.
  ASSERT_GE(got.size(), 2u);
  const auto& a_report = got[got.size() - 2];
  const auto& b_report = got.back();
  EXPECT_EQ(a_report.vm().vm_id(), "vm-a");
  EXPECT_EQ(a_report.vm().state(), 3);
  EXPECT_TRUE(a_report.vm().running());
  EXPECT_EQ(b_report.generation(), 42u);
  EXPECT_EQ(b_report.applied_generation(), 42u);

  // The loop ends: the stream ends normally.
  ASSERT_TRUE(apply->Write(assignment(999, 1)));
  ASSERT_TRUE(apply->Read(&ack));
  apply->WritesDone();
  NodeReport r;
  // Without a deadline on this call, the loop gets past here only if the server ends the stream.
  // Finish then gives the final status.
  while (stream->Read(&r)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(apply->Finish().ok());
}

// A pass that publishes its vNICs while it still runs: every open stream sends them at once,
// although the loop has published nothing whole yet.
TEST_F(ReportTest, MidPassPublicationReachesEveryOpenStream) {
  AgentParts parts;
  parts.reconcile_loop = [](ReconcileLoopContext ctx) {
    while (!ctx.stop.stop_requested()) {
      // The wait is limited to 20 ms so that the loop keeps coming back to its stop check even
      // when no assignment arrives.
      if (!ctx.desired_changes.changed_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) continue;
      {
        // The state is filled in before the count is raised below, so a stream woken by the count
        // finds nic-1. The lock ends with this block and is not held during the signal.
        std::lock_guard lock(ctx.observed->mu);
        ctx.observed->state.nics.push_back({"nic-1", "vhost-user:/run/nic-1.sock", 7});
      }
      ctx.progress.send_modify([](uint64_t& n) { return ++n > 0; });
    }
  };
  ServedNode node(std::move(parts));
  // Declared before the streams, so that the contexts are destroyed after the readers that use
  // them.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<NodeReport>>> streams;
  for (int i = 0; i < 2; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    // If the vNIC report does not come, Read fails after 20 seconds and the checks below report
    // it, where the test would otherwise hang.
    contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    streams.push_back(node.stub().Report(contexts.back().get(), {}));
    NodeReport first;
    ASSERT_TRUE(streams.back()->Read(&first));  // open and subscribed
  }

  grpc::ClientContext actx;
  auto apply = node.stub().ApplyAssignment(&actx);
  ASSERT_TRUE(apply->Write(assignment(1, 3)));
  kovra::node::AssignmentAck ack;
  ASSERT_TRUE(apply->Read(&ack));

  for (auto& stream : streams) {
    auto got = read_until(*stream, [](const NodeReport& r) { return r.has_nic(); });
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(got.back().has_nic());
    EXPECT_EQ(got.back().nic().nic_id(), "nic-1");
    EXPECT_EQ(got.back().nic().socket_path(), "vhost-user:/run/nic-1.sock");
    EXPECT_EQ(got.back().applied_generation(), 0u);  // nothing of the pass published whole
  }
  for (auto& c : contexts) c->TryCancel();
  actx.TryCancel();
}

TEST_F(ReportTest, MetricsArriveEveryConfiguredInterval) {
  // Replaces the hour set in SetUp, and has to come before the node is built.
  setenv("KOVRA_METRICS_INTERVAL_SECS", "1", 1);
  ServedNode node;
  grpc::ClientContext ctx;
  auto stream = node.stub().Report(&ctx, {});
  int metrics = 0;
  // The count goes up only on metrics reports, because && skips the increment for others; reading
  // stops at the second.
  auto got = read_until(*stream, [&](const NodeReport& r) { return r.has_metrics() && ++metrics == 2; });
  EXPECT_EQ(metrics, 2);
  ctx.TryCancel();
}

TEST_F(ReportTest, StalledStreamNeverBlocksThePublisherAndResumes) {
  ServedNode node;
  grpc::ClientContext ctx;
  auto stream = node.stub().Report(&ctx, {});
  NodeReport first;
  ASSERT_TRUE(stream->Read(&first));  // the stream is open and subscribed
  ASSERT_TRUE(first.has_metrics());

  // The client reads nothing while 5000 large events go out; the sender never waits.
  const std::string padding(2048, 'x');
  // About 10 MB goes out from the same thread that reads afterwards. If send waited for the
  // client, this loop would not finish.
  for (int i = 0; i < 5000; ++i) node.service().events().send(event(padding + std::to_string(i)));

  // A report without a log gives an empty message here, so it cannot match. Only the arrival of
  // the last event is required; how many came before it is not checked.
  auto got = read_until(*stream, [&](const NodeReport& r) { return r.log().message() == padding + "4999"; });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().log().message(), padding + "4999");
  ctx.TryCancel();
  stream->Finish();
}

}  // namespace
}  // namespace kovra::node_agent
