// ApplyAssignment, Identify and HealthCheck over a real loopback gRPC server.
#include <gtest/gtest.h>

#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdlib>
#include <thread>

#include "kovra/testing/eventually.h"
#include "node_fixture.h"

namespace kovra::node_agent {
namespace {

using test::assignment;
using test::ServedNode;
using test::StubLoop;

// How long a call or a wait may take before the test fails rather than hangs.
constexpr std::chrono::seconds kWait{30};

// Sends the assignments on one ApplyAssignment stream and returns the acks.
std::vector<kovra::node::AssignmentAck> apply(ServedNode& node, const std::vector<kovra::node::NodeAssignment>& in,
                                              grpc::Status* status_out = nullptr) {
  // The one deadline covers the whole stream, so the blocking reads below cannot hang the test.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  auto stream = node.stub().ApplyAssignment(&ctx);
  std::vector<kovra::node::AssignmentAck> acks;
  for (const auto& a : in) {
    EXPECT_TRUE(stream->Write(a));
    kovra::node::AssignmentAck ack;
    EXPECT_TRUE(stream->Read(&ack));  // acknowledged at once, before any further message
    acks.push_back(ack);
  }
  stream->WritesDone();
  // With the writing side closed, a further read must fail: the server owes exactly one ack per
  // assignment and then ends the stream.
  kovra::node::AssignmentAck extra;
  EXPECT_FALSE(stream->Read(&extra));
  grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  if (status_out) *status_out = status;
  return acks;
}

// Keys compare by leader term first and generation second. Held (1,5) beats (1,4), and (2,1) beats
// (1,5) although its generation is smaller.
TEST(ApplyAssignment, NewestKeyIsHeldAndEveryAssignmentIsAcknowledged) {
  // Declared before the node because the effects callback, which runs on the server's side, refers
  // to it; it must outlive the node.
  std::vector<std::pair<uint64_t, uint64_t>> effects;
  AgentParts parts;
  parts.assignment_effects = [&](const kovra::node::NodeAssignment& held, const std::optional<std::filesystem::path>&) {
    effects.emplace_back(held.leader_term(), held.generation());
  };
  ServedNode node(std::move(parts));
  // Subscribed before the first assignment, so that one counts as a change for this receiver.
  auto rx = node.service().desired().subscribe();

  auto acks = apply(node, {assignment(1, 5, "first"), assignment(1, 4, "stale")});
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].generation(), 5u);
  EXPECT_EQ(acks[1].generation(), 4u);  // the received generation, not the held one
  EXPECT_EQ(acks[0].applied_generation(), 0u);  // no reconcile loop has published
  EXPECT_EQ(node.service().desired().current()->generation(), 5u);
  // Takes note of the change to (1,5), so the check after it can only see a later one.
  EXPECT_TRUE(rx.changed());
  EXPECT_FALSE(rx.has_changed());  // the stale one woke nobody

  apply(node, {assignment(2, 1, "newer-term"), assignment(2, 1, "same-key")});
  auto held = node.service().desired().current();
  EXPECT_EQ(held->leader_term(), 2u);
  EXPECT_EQ(held->vms(0).id(), "newer-term");  // an equal key keeps the first contents
  EXPECT_TRUE(rx.changed());

  // The stale assignment took no effect; the equal one re-applied the held contents.
  std::vector<std::pair<uint64_t, uint64_t>> want = {{1, 5}, {2, 1}, {2, 1}};
  EXPECT_EQ(effects, want);
}

// Sends raw bytes, since the generated stub can write only messages that encode properly. The
// first frame is a valid assignment, which shows that a later bad one does not undo it.
TEST(ApplyAssignment, UndecodableMessageEndsTheStreamAfterEarlierAcks) {
  ServedNode node;
  grpc::ClientContext ctx;
  // Names the method by its full path and gives it ByteBuffer messages on both sides, so the
  // client neither encodes nor decodes anything.
  grpc::internal::RpcMethod method("/kovra.node.NodeAgent/ApplyAssignment",
                                   grpc::internal::RpcMethod::BIDI_STREAMING, node.channel());
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(node.channel().get(),
                                                                                          method, &ctx));
  auto frame = [](const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
  };
  ASSERT_TRUE(stream->Write(frame(assignment(1, 3).SerializeAsString())));
  grpc::ByteBuffer ack;
  ASSERT_TRUE(stream->Read(&ack));
  // The byte 0x0a is (1 << 3) | 2, a length-delimited field 1. Both 0xff bytes have the
  // continuation bit set, so the length needs another byte and the message ends first.
  ASSERT_TRUE(stream->Write(frame("\x0a\xff\xff")));  // field 1 with a truncated length
  EXPECT_FALSE(stream->Read(&ack));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(status.error_message().find("decode"), std::string::npos);
  EXPECT_EQ(node.service().desired().current()->generation(), 3u);  // what was published stays
}

TEST(ApplyAssignment, ReconcileLoopWakesAndHealthCheckFollowsItsPublication) {
  // Declared before the node, which runs the loop's function, so that it is destroyed after the
  // node.
  StubLoop loop;
  AgentParts parts;
  parts.reconcile_loop = loop.function();
  ServedNode node(std::move(parts));

  grpc::ClientContext hc0;
  kovra::node::HealthCheckResponse health;
  ASSERT_TRUE(node.stub().HealthCheck(&hc0, {}, &health).ok());
  EXPECT_EQ(health.applied_generation(), 0u);

  apply(node, {assignment(1, 7, "vm-a")});
  // The ack does not wait for the loop, which publishes from elsewhere, so the test polls instead
  // of checking once.
  ASSERT_TRUE(kovra::testing::eventually([&] { return node.service().applied_generation() == 7; }, kWait));
  grpc::ClientContext hc1;
  ASSERT_TRUE(node.stub().HealthCheck(&hc1, {}, &health).ok());
  EXPECT_EQ(health.applied_generation(), 7u);
  // One tag byte and one byte for the value 7: the response carries the applied generation and no
  // other field.
  EXPECT_EQ(health.ByteSizeLong(), 2u);

  // A newer term with a smaller generation: applied generation goes down.
  apply(node, {assignment(2, 1, "vm-b")});
  ASSERT_TRUE(kovra::testing::eventually([&] { return node.service().applied_generation() == 1; }, kWait));
  EXPECT_EQ(node.service().observed_copy().vms.at(0).vm_id, "vm-b");
}

TEST(Identify, ReportsTheIdentityAndTheUnderlayAddressReadAtEachCall) {
  kovra::node::StorageFacet facet;
  facet.set_data_addr("10.0.0.5:50056");
  facet.set_free_mib(9);
  ServedNode node({}, facet);

  unsetenv("KOVRA_UNDERLAY_IP");
  kovra::node::IdentifyResponse r;
  grpc::ClientContext c1;
  auto before = node.service().activity().last_ms();
  // The activity clock counts milliseconds and the check below is strict, so the call must fall in
  // a later millisecond than `before`.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(node.stub().Identify(&c1, {}, &r).ok());
  EXPECT_GT(node.service().activity().last_ms(), before);  // the handler stamped the clock
  EXPECT_EQ(r.node_id(), "node-7");
  EXPECT_EQ(r.node_name(), "node-7");
  EXPECT_EQ(r.agent_version(), "0.14.17");
  EXPECT_EQ(r.hostname(), "host-7");
  EXPECT_EQ(r.underlay_ip(), "");
  EXPECT_EQ(r.resources().capacity_cpus(), 4u);
  EXPECT_EQ(r.resources().allocatable_cpus(), 4u);
  EXPECT_EQ(r.resources().capacity_memory_mib(), 8192u);
  EXPECT_EQ(r.resources().allocatable_memory_mib(), 8192u);
  EXPECT_EQ(r.resources().capacity_other(), 0u);
  EXPECT_EQ(r.storage().data_addr(), "10.0.0.5:50056");

  struct Case {
    const char* value;
    const char* want;
  };
  // The bytes 0xff and 0xfe never occur in UTF-8, which a protobuf string field requires; such a
  // value is reported as an empty address.
  for (const Case& c : {Case{"192.0.2.9", "192.0.2.9"}, Case{"\xff\xfe", ""}}) {
    // The server shares this process and its environment, so the change reaches the running node
    // without a restart.
    setenv("KOVRA_UNDERLAY_IP", c.value, 1);
    grpc::ClientContext ctx;
    ASSERT_TRUE(node.stub().Identify(&ctx, {}, &r).ok());
    EXPECT_EQ(r.underlay_ip(), c.want);
  }
  unsetenv("KOVRA_UNDERLAY_IP");
}

// Storage is a message field, so its absence can be told from an empty facet. Resources are
// reported either way.
TEST(Identify, NoStorageFacetMeansNoField) {
  ServedNode node;
  kovra::node::IdentifyResponse r;
  grpc::ClientContext ctx;
  ASSERT_TRUE(node.stub().Identify(&ctx, {}, &r).ok());
  EXPECT_FALSE(r.has_storage());
  EXPECT_TRUE(r.has_resources());
}

// Each handle has its own state directory, while the cell is set once: the second call changes the
// handle to "/second" but leaves "/first" in the cell.
TEST(NodeAgentService, StateDirCellKeepsTheFirstDirectory) {
  ServedNode node;
  auto svc = NodeAgentService(node.service()).with_state_dir("/first");
  svc = std::move(svc).with_state_dir("/second");
  EXPECT_EQ(svc.state_dir(), std::filesystem::path("/second"));
  EXPECT_EQ(svc.state_dir_cell()->get(), std::filesystem::path("/first"));
  EXPECT_FALSE(node.service().state_dir());  // the original handle has none
}

}  // namespace
}  // namespace kovra::node_agent
