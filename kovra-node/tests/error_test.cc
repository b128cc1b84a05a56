/*
 * Checks word for word how a failure reads as a message, a debug form and a printed chain. An
 * error made from a gRPC status keeps that status, and added context becomes the outermost layer.
 */
#include <gtest/gtest.h>

#include "kovra/node_agent/error.h"

namespace kovra::node_agent {
namespace {

TEST(NodeError, TextsCausesAndDebugForms) {
  auto rpc = NodeError::rpc(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(rpc.kind(), NodeErrorKind::Rpc);
  EXPECT_EQ(rpc.message(), "daemon RPC failed: Unavailable: connection refused");
  EXPECT_EQ(rpc.cause(), "Unavailable: connection refused");
  ASSERT_TRUE(rpc.status());
  EXPECT_EQ(rpc.status()->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(rpc.debug(), "Rpc(Unavailable: connection refused)");

  auto conn = NodeError::connect("dns error");
  EXPECT_EQ(conn.message(), "cannot reach a daemon: dns error");
  EXPECT_EQ(conn.debug(), "Connect(dns error)");

  // A plain text error has nothing beneath it, so it has no cause, and its debug form quotes the
  // text.
  auto other = NodeError::other("just this");
  EXPECT_EQ(other.message(), "just this");
  EXPECT_FALSE(other.cause());
  EXPECT_EQ(other.debug(), "Other(\"just this\")");
}

TEST(ErrorChain, ReportAndJoinedForms) {
  ErrorChain bare("not onboarded");
  EXPECT_EQ(bare.report(), "Error: not onboarded\n");

  // Three layers result: context, message and cause. The message already includes the status text,
  // so "Internal: boom" appears twice.
  auto chain = ErrorChain::from(NodeError::rpc(grpc::Status(grpc::StatusCode::INTERNAL, "boom")))
                   .context("connecting to the daemons");
  EXPECT_EQ(chain.report(),
            "Error: connecting to the daemons\n\nCaused by:\n    daemon RPC failed: Internal: boom\n"
            "    Internal: boom\n");
  EXPECT_EQ(chain.joined(), "connecting to the daemons: daemon RPC failed: Internal: boom: Internal: boom");
}

}  // namespace
}  // namespace kovra::node_agent
