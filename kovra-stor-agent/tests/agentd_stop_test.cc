// kovra-stor-agentd's SIGINT stop, against peers that do not answer and with nothing to wait for:
//   - a front end that never reads its replies, or that stopped halfway through a message, holds
//     the stop no longer than its bound, and the other volumes' guests see nothing of the stop;
//   - an EnsureVolume waiting on a repository that takes the connection and never answers is
//     ended at the stop's bound (UNAVAILABLE, saying that the agent is stopping) and holds the
//     stop no longer; one that comes during the stop is refused so; the next agent serves the
//     volume;
//   - with idle front ends attached, the node agent's connection open and nothing in flight, the
//     stop ends at once instead of waiting out its bound;
//   - a call that comes while the stop waits on storage nodes, with no call in progress, is
//     answered that the agent is stopping, not refused by a closed port.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "agentd_fixture.h"
#include "kovra/testing/silent_listener.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;
using kovra::testing::VhostFrontend;
namespace vu = kovra::stor_agent::vhost_user;

constexpr uint64_t kVolumeBytes = 16 << 20;
// The stop's bound: what still waits 5 s after SIGINT is ended and the process exits moments
// later; a loaded machine gets as much again.
constexpr auto kBound = 10s;

long long ms(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<milliseconds>(d).count());
}

class AgentStop : public AgentdOnNodes {
 protected:
  fs::path ensure(const kovra::Uuid& id) {
    auto r = agent_->client().ensure_volume(ensure_request(id, kVolumeBytes, 1, replica_list(*nodes_)));
    EXPECT_TRUE(r.has_value()) << r.error().error_message() << "\n" << agent_->proc().out();
    if (!r) return {};
    return socket_of(r->path());
  }
  struct Stopped {
    std::optional<int> status;  // none: still running 30 s after SIGINT
    std::chrono::steady_clock::duration took{};
  };
  // SIGINT, and the agent's end. With `keep_connection`, this test's client connection stays
  // open through the stop, as the node agent's does.
  Stopped interrupt(bool keep_connection = false) {
    const auto asked = std::chrono::steady_clock::now();
    if (keep_connection) {
      agent_->proc().signal(SIGINT);
    } else {
      agent_->interrupt();
    }
    Stopped s;
    s.status = agent_->proc().wait(30s);
    s.took = std::chrono::steady_clock::now() - asked;
    return s;
  }
};

// A front end that hangs the conversation (it never reads the replies to the requests it keeps
// sending, or it stopped halfway through a message's header) beside a guest that has a write
// completed and not yet flushed: SIGINT ends the agent with status 0 within the stop's bound, and
// after a restart the other guest's flush succeeds over its write (the stop was clean for it),
// while the hanging front end's volume is served again with its flushed data.
TEST_F(AgentStop, ASigintEndsWithinItsBoundWhateverAFrontEndDoes) {
  struct Case {
    const char* what;
    std::function<void(VhostFrontend&)> hang;
  };
  const Case cases[] = {
      {"a front end that never reads its replies",
       [](VhostFrontend& fe) {
         auto sent = fe.flood(vu::Request::GetFeatures);
         ASSERT_TRUE(sent) << sent.error();
       }},
      {"a front end that stopped halfway through a header",
       [](VhostFrontend& fe) {
         const vu::Header header{static_cast<uint32_t>(vu::Request::GetFeatures), vu::kVersion, 0};
         std::vector<uint8_t> bytes(sizeof header);
         std::memcpy(bytes.data(), &header, sizeof header);
         auto sent = fe.send_bytes(std::span<const uint8_t>(bytes).first(8));
         ASSERT_TRUE(sent) << sent.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto hung_id = kovra::Uuid::v4(), fine_id = kovra::Uuid::v4();
    const fs::path hung_sock = ensure(hung_id), fine_sock = ensure(fine_id);
    auto hung = ready_frontend(hung_sock, 16 << 20);
    auto fine = ready_frontend(fine_sock, 16 << 20);
    ASSERT_TRUE(hung && fine);
    ASSERT_TRUE(fe_write(*hung, 2, 0x21));
    ASSERT_TRUE(fe_flush(*hung));
    ASSERT_TRUE(fe_write(*fine, 2, 0x22));  // completed, never flushed
    c.hang(*hung);
    if (HasFatalFailure()) return;

    const Stopped stopped = interrupt();
    std::printf("%s: the stop took %lld ms\n", c.what, ms(stopped.took));
    ASSERT_TRUE(stopped.status.has_value()) << "the agent still runs 30 s after SIGINT\n" << agent_->proc().out();
    EXPECT_EQ(*stopped.status, 0) << agent_->proc().err();
    EXPECT_LT(stopped.took, kBound) << "the stop took " << ms(stopped.took) << " ms";
    EXPECT_FALSE(fs::exists(hung_sock));
    EXPECT_FALSE(fs::exists(fine_sock));

    start_agent();
    ASSERT_EQ(ensure(fine_id), fine_sock);
    auto resumed = fine->reconnect(fine_sock.string());
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE(fe_flush(*fine)) << "the stop was visible to the other guest";
    EXPECT_EQ(fe_read(*fine, 2), block_of(0x22));
    ASSERT_EQ(ensure(hung_id), hung_sock);
    auto next = ready_frontend(hung_sock, 16 << 20);
    ASSERT_TRUE(next);
    EXPECT_EQ(fe_read(*next, 2), block_of(0x21));
  }
}

// EnsureVolume of a volume copied from a repository that takes the connection and never answers
// (its manifest's GET waits): SIGINT ends the agent with status 0 within the stop's bound, the
// call is answered UNAVAILABLE with a text that says the agent is stopping (not that replicas or
// the repository failed), an EnsureVolume that comes during the stop is refused with it, and the
// next agent serves the volume.
TEST_F(AgentStop, ASigintEndsAnEnsureVolumeThatWaitsOnARepositoryThatNeverAnswers) {
  kovra::testing::SilentListener repository;
  const auto id = kovra::Uuid::v4();
  auto req = ensure_request(id, kVolumeBytes, 1, replica_list(*nodes_));
  auto* repo = req.mutable_clone_source()->mutable_repository();
  repo->set_endpoint(repository.http_endpoint());
  repo->set_region("us-east-1");
  repo->set_bucket("images");
  repo->set_scope("base");
  repo->set_access_key("AKID");
  repo->set_secret_key("secret");

  std::optional<std::expected<kovra::storage::VolumeHandle, grpc::Status>> answer;
  std::jthread caller([&answer, &req, client = agent_->client()] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    answer = client.ensure_volume(req, &ctx);
  });
  ASSERT_TRUE(eventually([&] { return repository.connected(); }, 30s))
      << "the manifest's GET never reached the repository\n" << agent_->proc().out();

  const auto asked = std::chrono::steady_clock::now();
  agent_->interrupt();
  ASSERT_TRUE(agent_->proc().wait_for_out("kovra-stor-agentd: shutting down", 10s));
  auto late = agent_->client().ensure_volume(ensure_request(kovra::Uuid::v4(), kVolumeBytes, 1, replica_list(*nodes_)));
  ASSERT_FALSE(late.has_value()) << "an EnsureVolume that came during the stop was served";
  EXPECT_EQ(late.error().error_code(), grpc::StatusCode::UNAVAILABLE) << late.error().error_message();
  EXPECT_TRUE(late.error().error_message().starts_with("unavailable: the storage agent is stopping"))
      << late.error().error_message();
  const auto status = agent_->proc().wait(30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf("the stop took %lld ms\n", ms(took));
  ASSERT_TRUE(status.has_value()) << "the agent still runs 30 s after SIGINT\n" << agent_->proc().out();
  EXPECT_EQ(*status, 0) << agent_->proc().err();
  EXPECT_LT(took, kBound) << "the stop took " << ms(took) << " ms";
  caller.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value()) << "an EnsureVolume whose manifest never came was answered";
  EXPECT_EQ(answer->error().error_code(), grpc::StatusCode::UNAVAILABLE) << answer->error().error_message();
  EXPECT_TRUE(answer->error().error_message().starts_with("unavailable: the storage agent is stopping"))
      << answer->error().error_message();

  // The copy made nothing durable: asked without a source, the next agent serves the volume.
  start_agent();
  auto served = agent_->client().ensure_volume(ensure_request(id, kVolumeBytes, 1, replica_list(*nodes_)));
  ASSERT_TRUE(served.has_value()) << served.error().error_message() << "\n" << agent_->proc().out();
}

// Three volumes with idle front ends attached (their writes flushed), the client's connection open
// as the node agent keeps it, nothing in flight: SIGINT ends the agent at once, far inside the
// stop's bound, and the log says nothing of waiting.
TEST_F(AgentStop, ACleanStopWithIdleFrontEndsAndAnOpenConnectionEndsAtOnce) {
  std::vector<std::unique_ptr<VhostFrontend>> fes;
  for (int i = 0; i < 3; ++i) {
    fes.push_back(ready_frontend(ensure(kovra::Uuid::v4()), 16 << 20));
    ASSERT_TRUE(fes.back());
    ASSERT_TRUE(fe_write(*fes.back(), 1, static_cast<uint8_t>(0x30 + i)));
    ASSERT_TRUE(fe_flush(*fes.back()));
  }
  ASSERT_EQ(report(*agent_).size(), 3u);  // the connection is up and idle

  const Stopped stopped = interrupt(true);
  std::printf("the clean stop took %lld ms\n", ms(stopped.took));
  ASSERT_TRUE(stopped.status.has_value()) << "the agent still runs 30 s after SIGINT\n" << agent_->proc().out();
  EXPECT_EQ(*stopped.status, 0) << agent_->proc().err();
  // Nothing to wait for: it takes tens of milliseconds, while a stop that waits for an idle
  // client's connection to go takes seconds of its 5 s bound; the line between them leaves a
  // loaded machine room.
  EXPECT_LT(stopped.took, 2s) << "the stop waited with nothing to wait for (" << ms(stopped.took) << " ms)\n"
                              << agent_->proc().out();
  EXPECT_EQ(agent_->proc().out().find("at the shutdown deadline"), std::string::npos) << agent_->proc().out();
}

// A guest's write completed and not flushed, and every storage node paused: the stop's flush of
// the volume waits until its bound. Calls that come meanwhile, on the open connection and on a new
// one, with no call in progress, are answered UNAVAILABLE saying the agent is stopping.
TEST_F(AgentStop, ACallWhileTheStopWaitsOnStorageNodesIsToldTheAgentIsStopping) {
  auto fe = ready_frontend(ensure(kovra::Uuid::v4()), 16 << 20);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, 1, 0x41));
  ASSERT_EQ(report(*agent_).size(), 1u);
  for (size_t i = 0; i < nodes_->size(); ++i) nodes_->signal(i, SIGSTOP);
  agent_->proc().signal(SIGINT);
  ASSERT_TRUE(agent_->proc().wait_for_out("kovra-stor-agentd: shutting down", 5s)) << agent_->proc().out();
  std::this_thread::sleep_for(300ms);
  auto fresh = grpc::CreateChannel(agent_->listen(), grpc::InsecureChannelCredentials());
  for (const auto& client : {agent_->client(), kovra::storage::StorAgentServiceClient(fresh)}) {
    auto r = client.report_volumes(kovra::storage::ReportVolumesRequest());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_NE(r.error().error_message().find("the storage agent is stopping"), std::string::npos)
        << r.error().error_message();
  }
  for (size_t i = 0; i < nodes_->size(); ++i) nodes_->signal(i, SIGCONT);
  const auto status = agent_->proc().wait(30s);
  ASSERT_TRUE(status.has_value()) << agent_->proc().out();
  EXPECT_EQ(*status, 0) << agent_->proc().err();
}

}  // namespace
}  // namespace kovra::stor_agent
