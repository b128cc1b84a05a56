// The adoption handlers and the control-plane facet of the metrics report, over a real
// loopback gRPC server, with the fake systemctl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kovra/base/fs.h"
#include "kovra/testing/fake_cplane.h"
#include "node_fixture.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;
using kovra::node::NodeReport;
using test::ServedNode;

// Gives each test its own directory tree and points the node at it through environment variables,
// which the served node reads because it runs in the test's own process. They must therefore be
// set before a test builds its ServedNode.
class AdoptionHandlers : public ::testing::Test {
 protected:
  // The pid and the test name keep processes that run side by side apart, and a tree left by an
  // earlier run under the same name is removed first. Only the "systemctl" directory is created;
  // "cp" stays absent, so a test can tell whether an installation wrote there.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("adoption-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "systemctl");
    ::setenv("KOVRA_SYSTEMCTL", KOVRA_FAKE_SYSTEMCTL_BIN, 1);
    ::setenv("KOVRA_FAKE_SYSTEMCTL_DIR", (dir_ / "systemctl").c_str(), 1);
    ::setenv("KOVRA_CPLANE_DATA_DIR", (dir_ / "cp").c_str(), 1);
    ::setenv("KOVRA_METRICS_INTERVAL_SECS", "3600", 1);
  }
  void TearDown() override {
    for (const char* v : {"KOVRA_SYSTEMCTL", "KOVRA_FAKE_SYSTEMCTL_DIR", "KOVRA_CPLANE_DATA_DIR",
                          "KOVRA_METRICS_INTERVAL_SECS"}) {
      ::unsetenv(v);
    }
    // A failed test keeps its directory for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  static grpc::Status begin(ServedNode& node, uint64_t raft_id, kovra::node::BeginControlPlaneAdoptionResponse& out) {
    grpc::ClientContext ctx;
    kovra::node::BeginControlPlaneAdoptionRequest req;
    req.set_raft_id(raft_id);
    return node.stub().BeginControlPlaneAdoption(&ctx, req, &out);
  }
  // Seals `kek` to the public key a begin call returned and sends it with its fingerprint. Passing
  // the key of an older begin is how a test gets a KEK that the node cannot unseal.
  static grpc::Status install(ServedNode& node, const std::string& seal_pubkey, const std::string& kek) {
    auto sealed = kovra::testing::seal_kek(seal_pubkey, kek);
    EXPECT_TRUE(sealed);
    kovra::node::InstallControlPlaneAdoptionRequest req;
    req.set_ca_cert_pem("ca");
    req.set_raft_cert_pem("cert");
    req.set_sealed_kek(sealed->sealed_kek);
    req.set_seal_ephemeral_pubkey(sealed->ephemeral_pubkey);
    req.set_seal_nonce(sealed->nonce);
    req.set_kek_fingerprint(kovra::testing::kek_fingerprint_of(kek));
    grpc::ClientContext ctx;
    kovra::node::InstallControlPlaneAdoptionResponse resp;
    return node.stub().InstallControlPlaneAdoption(&ctx, req, &resp);
  }
  // Opens a new Report stream and skips messages of other kinds until the first metrics.
  // Cancelling then ends the stream from this side; nullopt means that the server ended it without
  // sending any.
  static std::optional<kovra::node::NodeMetrics> first_metrics(ServedNode& node) {
    grpc::ClientContext ctx;
    auto stream = node.stub().Report(&ctx, {});
    NodeReport r;
    while (stream->Read(&r)) {
      if (r.has_metrics()) {
        ctx.TryCancel();
        return r.metrics();
      }
    }
    return std::nullopt;
  }
  // An absent log reads as an empty string, so "" means that the fake systemctl was not called.
  std::string calls() const { return kovra::read_file(dir_ / "systemctl" / "calls.jsonl").value_or(""); }

  fs::path dir_;
};

// The refusal and the missing facet go together: a node without a state directory neither accepts
// an adoption nor reports a control plane.
TEST_F(AdoptionHandlers, WithoutAStateDirectoryNothingIsHosted) {
  ServedNode node;
  kovra::node::BeginControlPlaneAdoptionResponse resp;
  auto st = begin(node, 1, resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "node has no state dir; it cannot host a control plane");
  auto metrics = first_metrics(node);
  ASSERT_TRUE(metrics);
  EXPECT_FALSE(metrics->has_control_plane());
}

TEST_F(AdoptionHandlers, OnlyTheLatestBeginCanUnsealAndEachBeginIsInstalledOnce) {
  ServedNode node({}, std::nullopt, "", dir_ / "state");
  kovra::node::BeginControlPlaneAdoptionResponse first, second;
  ASSERT_TRUE(begin(node, 3, first).ok());
  ASSERT_TRUE(begin(node, 3, second).ok());
  // The KEK is sealed to the first key, but the second begin replaced that key, so authentication
  // fails although the KEK and its fingerprint agree.
  auto st = install(node, first.seal_pubkey(), "kek");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "the sealed KEK did not authenticate");
  // The failed installation consumed the adoption in flight.
  st = install(node, second.seal_pubkey(), "kek");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "no adoption in flight — call BeginControlPlaneAdoption first");
  // Neither refused installation left anything in the control plane's data directory.
  EXPECT_FALSE(fs::exists(dir_ / "cp"));
}

TEST_F(AdoptionHandlers, InstallAppliesThePlacementInForceAndTheFacetShowsTheReplica) {
  ServedNode node({}, std::nullopt, "", dir_ / "state");
  auto metrics = first_metrics(node);
  ASSERT_TRUE(metrics && metrics->has_control_plane());
  EXPECT_EQ(metrics->control_plane().state(), 4);  // Inactive
  EXPECT_FALSE(metrics->control_plane().adopted());
  // The field is present even before adoption, when nothing is hosted yet; the end of the test
  // shows that it may be present and empty.
  EXPECT_TRUE(metrics->control_plane().has_rest_url());

  // The placement is held before the adoption begins, with the same raft id 3 that the begin call
  // passes below.
  auto held = test::assignment(1, 1);
  held.mutable_control_plane()->set_raft_id(3);
  held.mutable_control_plane()->set_raft_bind("127.0.0.1:7003");
  node.service().take_assignment(held, dir_ / "state");  // no effects: nothing applied yet
  EXPECT_EQ(calls(), "");

  kovra::node::BeginControlPlaneAdoptionResponse offer;
  ASSERT_TRUE(begin(node, 3, offer).ok());
  auto st = install(node, offer.seal_pubkey(), "the kek");
  ASSERT_TRUE(st.ok()) << st.error_message();
  // No new assignment was sent after the installation, so this restart comes from the placement
  // already held.
  EXPECT_NE(calls().find(R"("args":["restart","--no-block","kovra-cplane.service"])"), std::string::npos) << calls();
  EXPECT_TRUE(fs::exists(dir_ / "state" / "control-plane.enabled"));

  // Stands in for the status file a running replica would write. The temporary stream is closed at
  // the end of the statement, so the contents are on file before the metrics are read. A stream
  // creates no directories: "cp" must exist by now.
  std::ofstream(dir_ / "cp" / "replica-status.json")
      << R"({"state":"Active","raftId":3,"appliedIndex":17,"version":"9.9","isLeader":true})";
  metrics = first_metrics(node);
  ASSERT_TRUE(metrics && metrics->has_control_plane());
  const auto& facet = metrics->control_plane();
  // The state named "Active" in the file is reported as 1, where the node reported 4 before the
  // adoption.
  EXPECT_EQ(facet.state(), 1);
  EXPECT_EQ(facet.raft_id(), 3u);
  EXPECT_EQ(facet.applied_index(), 17u);
  EXPECT_EQ(facet.version(), "9.9");
  EXPECT_TRUE(facet.is_leader());
  EXPECT_TRUE(facet.adopted());
  EXPECT_TRUE(facet.has_rest_url());
  EXPECT_EQ(facet.rest_url(), "");
}

}  // namespace
}  // namespace kovra::node_agent
