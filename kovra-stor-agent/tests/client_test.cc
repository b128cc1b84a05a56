/*
 * Drives the downstairs client over real connections to scripted nodes, checking both what the
 * caller gets back and what each node received. A node's handler turns each incoming message into
 * its reply; `standard_reply` covers the ordinary exchange, and a test overrides just the message
 * it is about, so the handshake still completes where it should. Connecting comes first, then
 * requests on the connected client. Queued requests return a pending handle, and the node's
 * answer, good or bad, comes out of its `wait()`.
 */
#include "kovra/stor_agent/data/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_downstairs.h"

namespace kovra::stor_agent {
namespace {

using namespace kovra::stor_wire;
using testing::FakeDownstairs;
using testing::standard_reply;

const kovra::Uuid kAgent = kovra::Uuid::v4();

TEST(DownstairsClient, ConnectSetFailsWholeOnTheFirstRefusalAndClosesWhatItOpened) {
  FakeDownstairs first(standard_reply), third(standard_reply);
  auto r = DownstairsClient::connect_set({first.addr(), FakeDownstairs::refusing_addr(), third.addr()}, kAgent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::Io);
  EXPECT_TRUE(r.error().to_string().starts_with("io: ")) << r.error().to_string();
  // The node notices the close on its own time, so this polls for up to 200 × 5 ms, about a
  // second, before the count is checked.
  for (int i = 0; i < 200 && first.closed_connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(first.closed_connections(), 1);
  EXPECT_TRUE(first.received().empty());  // no ring, no hello
}

// One refusal does not fail the set here: the reachable nodes come back paired with their
// addresses, in the order given, and the refusing one is listed apart.
TEST(DownstairsClient, ConnectSetPartialReportsTheRefusingAddress) {
  FakeDownstairs a(standard_reply), c(standard_reply);
  auto refusing = FakeDownstairs::refusing_addr();
  auto partial = DownstairsClient::connect_set_partial({a.addr(), refusing, c.addr()}, kAgent);
  ASSERT_EQ(partial.clients.size(), 2u);
  EXPECT_EQ(partial.clients[0].first, a.addr());
  EXPECT_EQ(partial.clients[0].second.connection_index(), 0u);
  EXPECT_EQ(partial.clients[1].first, c.addr());
  // Indexes count the connections made, not the addresses passed: `c` is third in the list but
  // gets index 1.
  EXPECT_EQ(partial.clients[1].second.connection_index(), 1u);
  EXPECT_EQ(partial.failed, std::vector<SocketAddr>{refusing});
  EXPECT_EQ(partial.clients[0].second.repair_addr(), SocketAddr::v4({127, 0, 0, 1}, 50057));
}

TEST(DownstairsClient, VersionMismatchCarriesTheNodesVersion) {
  // Each message gets this answer, the opening hello included, so `connect` itself must fail.
  FakeDownstairs node([](const Message&) -> Message { return VersionMismatch{3}; });
  auto r = DownstairsClient::connect(node.addr(), kAgent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::VersionMismatch);
  EXPECT_EQ(r.error().version, 3u);
  EXPECT_EQ(r.error().to_string(), "downstairs speaks wire version 3, we speak 2");
}

TEST(DownstairsClient, OpenChunkNumbersRequestsAndChecksTheEcho) {
  bool lie = false;
  FakeDownstairs node([&](const Message& m) -> Message {
    Message reply = standard_reply(m);
    // Only ChunkOpened is altered, so the handshake passes. `lie` is captured by reference, which
    // lets the test switch it on between two requests to the same node.
    if (auto* ok = reply.get_if<ChunkOpened>(); ok && lie) ok->req += 100;
    return reply;
  });
  auto client = DownstairsClient::connect(node.addr(), kAgent).value();
  auto volume = kovra::Uuid::v4();
  EXPECT_EQ(client.open_chunk(volume, 0, 1, 1, false).value().session.value, 1u);
  EXPECT_EQ(client.open_chunk(volume, 1, 1, 1, true).value().session.value, 2u);
  lie = true;
  auto r = client.open_chunk(volume, 2, 1, 1, false);
  // The reply has the right type and reports success; the request number, off by 100, is enough to
  // reject it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientErrorKind::Unexpected);
  EXPECT_TRUE(r.error().to_string().starts_with("unexpected message from downstairs: ChunkOpened"))
      << r.error().to_string();
  auto sent = node.received();
  // One handshake message plus three opens, the rejected one included; index 2 is therefore the
  // second open, the one made with `read_only` true.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].get_if<OpenChunk>()->read_only, true);
  EXPECT_EQ(sent[2].get_if<OpenChunk>()->encrypted, false);
}

TEST(DownstairsClient, WriteAcksMapTheNodesErrors) {
  struct Case {
    WireError error;
    ClientErrorKind kind;
    std::string text;
  };
  // Dep-gated and fenced errors get kinds of their own, while out-of-bounds falls under the
  // general Downstairs kind with the node's text kept after a prefix.
  const Case cases[] = {
      {WireError::dep_gated(JobId{41}), ClientErrorKind::DepGated, "dep-gated: replica has not applied job 41"},
      {WireError::out_of_bounds(), ClientErrorKind::Downstairs, "downstairs error: " + WireError::out_of_bounds().to_string()},
      {WireError::fenced(FenceReason::StaleEpoch, 5, 2), ClientErrorKind::Fenced,
       "fenced: " + WireError::fenced(FenceReason::StaleEpoch, 5, 2).to_string()},
  };
  for (const auto& c : cases) {
    FakeDownstairs node([&](const Message& m) -> Message {
      if (m.is<Write>()) return WriteAck{SessionId{1}, JobId{1}, std::unexpected(c.error)};
      return standard_reply(m);
    });
    auto client = DownstairsClient::connect(node.addr(), kAgent).value();
    std::vector<uint8_t> block(4096, 7);
    auto pending = client.submit_write(SessionId{1}, JobId{1}, {}, 0, {BlockCtx{}}, Bytes::copy_of(block));
    // A successful submit says nothing about the node's verdict; the error arrives with the ack,
    // at `wait()`.
    ASSERT_TRUE(pending.has_value());
    auto r = pending->wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(DownstairsClient, QueuedRequestsKeepCallOrderAndFlushSendsNoExtentLimit) {
  FakeDownstairs node([](const Message& m) -> Message {
    if (auto* w = m.get_if<Write>()) return WriteAck{w->session, w->job, {}};
    if (auto* f = m.get_if<Flush>()) return FlushAck{f->session, f->job, {}};
    return standard_reply(m);
  });
  auto client = DownstairsClient::connect(node.addr(), kAgent).value();
  std::vector<uint8_t> block(4096, 1);
  auto w = client.submit_write(SessionId{1}, JobId{1}, {}, 8, {BlockCtx{}}, Bytes::copy_of(block)).value();
  // The flush is job 2 and names job 1, the write queued just before it.
  auto f = client.submit_flush(SessionId{1}, JobId{2}, {JobId{1}}, 1, 1, 1, std::nullopt).value();
  EXPECT_TRUE(f.wait().value().is<FlushAck>());  // awaited first, answered second
  EXPECT_TRUE(w.wait().has_value());
  auto sent = node.received();
  // Handshake, write, flush: the order of the submit calls, though the flush was awaited first.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[1].is<Write>());
  EXPECT_EQ(sent[1].data().size(), 4096u);
  ASSERT_TRUE(sent[2].is<Flush>());
  EXPECT_EQ(sent[2].get_if<Flush>()->extent_limit, std::nullopt);
}

}  // namespace
}  // namespace kovra::stor_agent
