// NodeAgentServer over a real loopback gRPC server: dispatch by exact path, unknown paths,
// the 4 MiB request limit on the ApplyAssignment stream and decode failures.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/node_protos/node_agent.h"
#include "kovra/rpc/testing/loopback.h"

namespace kovra::node {
namespace {

using kovra::rpc::Inbound;
using kovra::rpc::Outbound;

// Answers every method simply and records who called Identify.
class FakeAgent : public node_agent_server::NodeAgent {
 public:
  grpc::Status identify(grpc::ServerContext& ctx, const IdentifyRequest&, IdentifyResponse& resp) override {
    // The handler runs on a server thread while the test reads `peers` from its own, so both sides
    // take `mu`.
    std::lock_guard lock(mu);
    // The peer string contains the client's address and port, so equal strings mean that the calls
    // shared a connection.
    peers.push_back(ctx.peer());
    resp.set_node_id("node-1");
    // Makes the sub-message present although it is empty.
    resp.mutable_resources();
    return grpc::Status::OK;
  }
  grpc::Status health_check(grpc::ServerContext&, const HealthCheckRequest&, HealthCheckResponse& resp) override {
    resp.set_applied_generation(9);
    return grpc::Status::OK;
  }
  grpc::Status report(grpc::ServerContext&, const ReportRequest&, Outbound<NodeReport>& out) override {
    // Sends generations 10 and 11; the OK after the loop then reaches the client as a clean end of
    // stream.
    for (int i = 0; i < 2; ++i) {
      NodeReport r;
      r.set_generation(10 + i);
      r.mutable_vm()->set_vm_id("vm");
      out.write(r);
    }
    return grpc::Status::OK;
  }
  grpc::Status apply_assignment(grpc::ServerContext&, Inbound<NodeAssignment>& in,
                                Outbound<AssignmentAck>& out) override {
    for (;;) {
      // Three outcomes: an error becomes the status of the call, an empty value means that the
      // client finished sending and ends the call with OK, and a message is acknowledged with its
      // own generation.
      auto next = in.next();
      if (!next) return next.error();
      if (!next->has_value()) return grpc::Status::OK;
      AssignmentAck ack;
      ack.set_generation((*next)->generation());
      out.write(ack);
    }
  }
  grpc::Status console(grpc::ServerContext&, Inbound<ConsoleFrame>& in, Outbound<ConsoleFrame>& out) override {
    for (;;) {
      auto next = in.next();
      if (!next) return next.error();
      if (!next->has_value()) return grpc::Status::OK;
      // Echoes the frame whole, so the test can compare the data byte for byte. The loop ends in
      // the same ways as in apply_assignment.
      out.write(**next);
    }
  }
  grpc::Status install_cert(grpc::ServerContext&, const InstallCertRequest&, InstallCertResponse&) override {
    // A distinctive code and text, so a test can tell that this handler ran and that its status
    // arrived unchanged.
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "nothing pending");
  }
  grpc::Status renew_cert(grpc::ServerContext&, const RenewCertRequest&, RenewCertResponse& resp) override {
    resp.set_csr_pem("csr");
    return grpc::Status::OK;
  }
  grpc::Status begin_control_plane_adoption(grpc::ServerContext&, const BeginControlPlaneAdoptionRequest& req,
                                            BeginControlPlaneAdoptionResponse& resp) override {
    // Puts the request's number into the answer, which proves that the request got through:
    // raft_id 42 comes back as "42".
    resp.set_raft_csr_pem(std::to_string(req.raft_id()));
    return grpc::Status::OK;
  }
  grpc::Status install_control_plane_adoption(grpc::ServerContext&, const InstallControlPlaneAdoptionRequest&,
                                              InstallControlPlaneAdoptionResponse&) override {
    return grpc::Status::OK;
  }

  // Guards `peers`; public so that a test can lock it too.
  std::mutex mu;
  std::vector<std::string> peers;
};

class NodeRouterTest : public ::testing::Test {
 protected:
  NodeRouterTest()
      : agent_(std::make_shared<FakeAgent>()),
        router_(agent_),
        server_({&router_}),
        client_(server_.channel()) {}

  // The declaration order matters: members are built from top to bottom, and the router needs the
  // agent, the server needs the router's address and the client needs the server's channel. They
  // are destroyed in reverse, so the server goes before the router it points to.
  std::shared_ptr<FakeAgent> agent_;
  node_agent_server::NodeAgentServer router_;
  kovra::rpc::testing::LoopbackServer server_;
  node_agent_client::NodeAgentClient client_;
};

// An assignment whose encoding is exactly `size` bytes.
NodeAssignment assignment_of_size(std::uint64_t generation, std::size_t size) {
  NodeAssignment a;
  a.set_generation(generation);
  auto* vm = a.add_vms();
  // A first guess that leaves 16 bytes for everything around the name, so `size` must be at least
  // 16.
  std::size_t name = size - 16;
  // Corrects the name by the amount the encoding missed. For generation 1 and size 4194304, a name
  // of 4194288 bytes encodes to 4194300: 2 bytes of generation, and a tag plus a 4-byte length for
  // both vm and name. Adding 4 to the name then hits the size exactly. A longer name can also
  // widen the length prefixes, hence several rounds, with a limit for sizes that cannot be
  // reached.
  for (int i = 0; i < 8; ++i) {
    vm->set_name(std::string(name, 'n'));
    std::size_t got = a.ByteSizeLong();
    if (got == size) return a;
    name = name + size - got;
  }
  ADD_FAILURE() << "no assignment of " << size << " bytes";
  return a;
}

TEST_F(NodeRouterTest, DispatchesEveryMethodByPath) {
  ASSERT_TRUE(server_.started());
  auto id = client_.identify(IdentifyRequest());
  ASSERT_TRUE(id.has_value()) << id.error().error_message();
  EXPECT_EQ(id->node_id(), "node-1");
  EXPECT_EQ(client_.health_check(HealthCheckRequest())->applied_generation(), 9u);
  EXPECT_EQ(client_.renew_cert(RenewCertRequest())->csr_pem(), "csr");
  BeginControlPlaneAdoptionRequest begin;
  begin.set_raft_id(42);
  EXPECT_EQ(client_.begin_control_plane_adoption(begin)->raft_csr_pem(), "42");
  EXPECT_TRUE(client_.install_control_plane_adoption(InstallControlPlaneAdoptionRequest()).has_value());
  auto cert = client_.install_cert(InstallCertRequest());
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(cert.error().error_message(), "nothing pending");

  auto reports = client_.report(ReportRequest());
  EXPECT_EQ((*reports.next())->generation(), 10u);
  EXPECT_EQ((*reports.next())->generation(), 11u);
  // The outer value says that no error occurred, the inner one that no message is left; a failed
  // stream would have no outer value.
  auto end = reports.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  auto console = client_.console();
  ConsoleFrame frame;
  frame.set_vm_id("vm-1");
  // The explicit length keeps the zero byte, where a plain literal would end. 0xff also shows that
  // the data need not be UTF-8.
  frame.set_data(std::string("\x00\xff", 2));
  ASSERT_TRUE(console.send(frame));
  auto echoed = console.next();
  ASSERT_TRUE(echoed.has_value() && echoed->has_value());
  EXPECT_EQ((*echoed)->data(), frame.data());
  // Without this the echo handler would go on waiting for frames, and the last `next()` would have
  // no end of stream to return.
  console.finish_sending();
  EXPECT_FALSE(console.next()->has_value());
}

TEST_F(NodeRouterTest, UnknownPathsAreUnimplementedAndTheConnectionStaysUsable) {
  ASSERT_TRUE(client_.identify(IdentifyRequest()).has_value());
  // Near misses: an unknown method, wrong case in method or service, a trailing slash, an extra
  // letter and a bare slash. Matching by prefix or ignoring case would let some of them through.
  for (const char* path : {"/kovra.node.NodeAgent/Nope", "/kovra.node.NodeAgent/identify",
                           "/kovra.node.NodeAgent/Identify/", "/kovra.node.nodeagent/Identify",
                           "/kovra.node.NodeAgent/IdentifyX", "/"}) {
    SCOPED_TRACE(path);
    // A method constant built on the spot lets the client call a path that the router does not
    // register.
    kovra::rpc::BidiMethod<IdentifyRequest, IdentifyResponse> bogus{path, "bogus"};
    auto call = client_.open(bogus);
    call.send(IdentifyRequest());
    call.finish_sending();
    auto first = call.next();
    ASSERT_FALSE(first.has_value()) << "no message is answered";
    EXPECT_EQ(first.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  ASSERT_TRUE(client_.identify(IdentifyRequest()).has_value());
  std::lock_guard lock(agent_->mu);
  // Only the two good calls reached `identify`, one before and one after the refused paths. The
  // equal peers below show that the refusals did not force a reconnect.
  ASSERT_EQ(agent_->peers.size(), 2u);
  EXPECT_EQ(agent_->peers[0], agent_->peers[1]) << "both good calls arrived on the same connection";
}

TEST_F(NodeRouterTest, AssignmentOfFourMebibytesIsAcceptedOneByteMoreIsNot) {
  auto stream = client_.apply_assignment();
  // 4194304 is 4 * 1024 * 1024, the largest size accepted; the message further down is one byte
  // longer.
  ASSERT_TRUE(stream.send(assignment_of_size(1, 4194304)));
  auto ack = stream.next();
  ASSERT_TRUE(ack.has_value() && ack->has_value()) << (ack ? "" : ack.error().error_message());
  EXPECT_EQ((*ack)->generation(), 1u);

  stream.send(assignment_of_size(2, 4194305));
  auto refused = stream.next();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.error().error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

TEST_F(NodeRouterTest, UndecodableAssignmentEndsTheStreamAfterEarlierAcks) {
  auto stream = client_.apply_assignment();
  NodeAssignment good;
  good.set_generation(3);
  stream.send(good);
  // 08 04 is the generation, 3a 04 opens a 4-byte vm and 12 02 a 2-byte name. c3 starts a two-byte
  // character, but 28 cannot continue one.
  std::string bad = "\x08\x04\x3a\x04\x12\x02\xc3\x28";  // generation 4, vms[0].name = invalid UTF-8
  stream.send_encoded(bad);
  // Both messages may already be on their way, yet the ack for generation 3 must arrive before the
  // error.
  auto ack = stream.next();
  ASSERT_TRUE(ack.has_value() && ack->has_value());
  EXPECT_EQ((*ack)->generation(), 3u);
  auto failed = stream.next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error().error_message(),
            "failed to decode Protobuf message: VmSpec.name: NodeAssignment.vms: invalid string value: data is not "
            "UTF-8 encoded");
}

TEST_F(NodeRouterTest, UnaryRequestsAreCheckedBeforeTheHandler) {
  // Sends `body` (or nothing) as the whole request of InstallCert and returns the call's status.
  auto install_cert_with = [this](const std::string* body) {
    // Opening the unary path as a bidi call makes it possible to send no message at all or raw
    // bytes, which the typed client cannot do. ConsoleFrame is only a placeholder, as the body is
    // sent already encoded.
    kovra::rpc::BidiMethod<ConsoleFrame, InstallCertResponse> raw{node_agent::install_cert.path, "raw"};
    auto call = client_.open(raw);
    if (body != nullptr) call.send_encoded(*body);
    call.finish_sending();
    auto r = call.next();
    return r.has_value() ? grpc::Status::OK : r.error();
  };
  // FakeAgent answers InstallCert with FAILED_PRECONDITION, so the other codes expected here show
  // that the handler's answer was not used.
  grpc::Status none = install_cert_with(nullptr);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(none.error_message(), "Missing request message.");

  // Field 1 with one byte, ff, which never occurs in UTF-8.
  const std::string not_utf8 = "\x0a\x01\xff";
  grpc::Status bad = install_cert_with(&not_utf8);
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error_message(),
            "failed to decode Protobuf message: InstallCertRequest.cert_pem: invalid string value: data is not "
            "UTF-8 encoded");

  // One byte over the limit. Zero bytes are no valid message either, since a tag of 0 is illegal,
  // so OUT_OF_RANGE rather than INTERNAL shows that the size is checked before decoding.
  const std::string too_big(4194305, '\0');
  EXPECT_EQ(install_cert_with(&too_big).error_code(), grpc::StatusCode::OUT_OF_RANGE);
}

}  // namespace
}  // namespace kovra::node
