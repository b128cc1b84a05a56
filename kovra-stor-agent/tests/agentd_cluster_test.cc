// kovra-stor-agentd against three real kovra-stor-noded processes, driven as the node agent drives
// it, with the test front end in the hypervisor's place: ensure, report, remove, checkpoints, the
// registry's materialization rows after a restart, the repair loop, a request that waits on a
// stopped node beside the others and the SIGINT shutdown.
#include <linux/virtio_blk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "agentd_fixture.h"
#include "kovra/base/chunk_id.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/control/registry.h"
#include "kovra/stor_agent/serve/vhost_blk.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;
using kovra::storage::CheckpointVolumeRequest;
using kovra::storage::RemoveVolumeRequest;
using kovra::storage::ReportVolumesRequest;
using kovra::testing::VhostFrontend;

constexpr uint64_t kVolumeBytes = 16 << 20;
// Reads `blocks` of volume `id` from storage node `node` alone, by committed state (a fresh
// session at a higher generation, so it fences every earlier writer).
std::vector<std::vector<uint8_t>> read_from_node(const NodeCluster& nodes, size_t node, const kovra::Uuid& id,
                                                 uint64_t generation, const std::vector<uint64_t>& blocks) {
  auto addr = *kovra::stor_wire::SocketAddr::parse(nodes.addr(node));
  auto store = NetworkChunkStore::from_placement(id, generation, {ChunkReplicas{{addr}, 1}});
  EXPECT_TRUE(store.has_value()) << store.error().message();
  std::vector<std::vector<uint8_t>> out;
  if (!store) return out;
  auto handle = (*store)->open(kovra::ChunkId::of(id, 0));
  EXPECT_TRUE(handle.has_value()) << handle.error().message();
  if (!handle) return out;
  for (uint64_t b : blocks) {
    auto got = (*store)->read(*handle, b, 1);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    out.push_back(got ? got->front().data : std::vector<uint8_t>());
  }
  return out;
}

class AgentdCluster : public AgentdOnNodes {
 protected:
  kovra::storage::EnsureVolumeRequest request(const kovra::Uuid& id, uint64_t generation = 1) const {
    return ensure_request(id, kVolumeBytes, generation, replica_list(*nodes_));
  }
  // Ensures the volume and returns its socket path.
  fs::path ensure(const kovra::Uuid& id, uint64_t generation = 1) {
    auto r = agent_->client().ensure_volume(request(id, generation));
    EXPECT_TRUE(r.has_value()) << r.error().error_message() << "\n" << agent_->proc().out() << nodes_->logs();
    if (!r) return {};
    EXPECT_TRUE(wait_for_path(socket_of(r->path())));
    return socket_of(r->path());
  }
};

// The volume was served once with every replica reached, which showed each node (none has a node
// agent) that it never held the volume's chunk; served again with one replica down, the other two
// count.
TEST_F(AgentdCluster, ServedWithOneReplicaDownRefusedWithTwo) {
  auto id = kovra::Uuid::v4();
  ASSERT_FALSE(ensure(id).empty());
  kovra::storage::RemoveVolumeRequest remove;
  remove.set_volume_id(id.to_string());
  ASSERT_TRUE(agent_->client().remove_volume(remove).has_value());
  nodes_->kill(2);
  auto req = request(id, 1);
  std::string asked = "{" + id.to_string() + "}";
  std::transform(asked.begin(), asked.end(), asked.begin(), ::toupper);
  req.set_volume_id(asked);
  auto r = agent_->client().ensure_volume(req);
  ASSERT_TRUE(r.has_value()) << r.error().error_message();
  EXPECT_EQ(r->volume_id(), asked) << "the reply echoes the id as sent";
  EXPECT_TRUE(r->ready());
  fs::path sock = socket_of(r->path());
  EXPECT_TRUE(sock.is_absolute());
  EXPECT_EQ(sock, dir_.path() / "run" / (id.to_simple() + ".sock"));
  ASSERT_TRUE(wait_for_path(sock));
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto h = reported(*agent_, id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->path(), r->path());
  EXPECT_EQ(h->reachable_replicas(), 2u);
  EXPECT_EQ(h->expected_replicas(), 3u);
  EXPECT_GE(h->needs_repair(), 1u);
  EXPECT_TRUE(h->has_write_quorum());

  // Served already: answered at once, whatever the request now says.
  auto again = agent_->client().ensure_volume(request(id, 9));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->path(), r->path());
  auto rec = record_on_disk(dir_.path() / "store", id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "vol-" + id.to_string());
  EXPECT_EQ(rec->size_bytes, kVolumeBytes);

  nodes_->kill(1);
  auto refused = agent_->client().ensure_volume(request(kovra::Uuid::v4()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.error().error_message(), "io: io: chunk 0: 1/3 replicas reachable, need quorum 2 — cannot serve");
}

TEST_F(AgentdCluster, GuestDisconnectAndRemoveVolume) {
  auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id);
  {
    auto fe = ready_frontend(sock);
    ASSERT_TRUE(fe);
    ASSERT_TRUE(fe_write(*fe, 3, 0x5a));
  }  // the front end leaves: the serving ends and the reaper drops it
  EXPECT_TRUE(eventually([&] { return !reported(*agent_, id); }, 5s)) << agent_->proc().out();
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_TRUE(record_on_disk(dir_.path() / "store", id)) << "the record stays";
  // So does the record of what a front end had in flight, which only the owner may read.
  const fs::path inflight = fs::path(sock).replace_extension(".inflight");
  struct stat st {};
  ASSERT_EQ(::lstat(inflight.c_str(), &st), 0) << inflight;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(agent_->proc().out().find("stor-agent: guest disconnected — tore down volume serving + reactor"),
            std::string::npos);

  // Served again; RemoveVolume with the front end still connected waits for the serve thread
  // (at most about 3 s), then the socket is gone.
  sock = ensure(id);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  auto back = fe_read(*fe, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, block_of(0x5a)) << "the teardown flush made the first guest's write durable";
  RemoveVolumeRequest remove;
  remove.set_volume_id(id.to_string());
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent_->client().remove_volume(remove).has_value());
  auto took = std::chrono::steady_clock::now() - began;
  std::printf("RemoveVolume with a connected front end took %.2f s\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 10s) << "RemoveVolume hung";
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(fs::exists(inflight)) << "the in-flight record goes with the volume";
  EXPECT_FALSE(record_on_disk(dir_.path() / "store", id));
  EXPECT_FALSE(reported(*agent_, id));

  // A new serving under the same path; the old thread, still attached to its front end, never
  // removes the new socket when it finally ends.
  fs::path sock2 = ensure(id);
  EXPECT_EQ(sock2, sock);
  fe.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(sock2));
  ASSERT_TRUE(reported(*agent_, id));
  auto fe2 = ready_frontend(sock2);
  ASSERT_TRUE(fe2);
  EXPECT_EQ(fe_read(*fe2, 3), block_of(0x5a));
}

// The threads the agent names itself: its main thread and tasks ("kovra-...") and its serving
// ("vhost-...").
std::map<std::string, size_t> own_threads(pid_t pid) { return threads_named(pid, {"kovra-", "vhost-"}); }

// A guest connection costs the agent no thread beyond those of its served volume: the connection
// and its queue run on the volume's serve thread, and so does a request that is alone.
TEST_F(AgentdCluster, AConnectedFrontEndCostsTheAgentNoFurtherThread) {
  const pid_t pid = agent_->proc().pid();
  fs::path sock = ensure(kovra::Uuid::v4());
  // The volume's serve and ring threads, and the repair loop's thread that the first volume
  // starts, bear the name of the thread that started them until they have named themselves.
  std::map<std::string, size_t> served;
  ASSERT_TRUE(eventually(
      [&] {
        served = own_threads(pid);
        return served.contains("vhost-blk") && served.contains("kovra-stor-urin") && served.contains("kovra-stor-repa");
      },
      10s))
      << describe(served);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  for (uint64_t block = 0; block < 8; ++block) {
    ASSERT_TRUE(fe_write(*fe, block, static_cast<uint8_t>(block + 1)));
    ASSERT_TRUE(fe_flush(*fe));
    EXPECT_EQ(fe_read(*fe, block), block_of(static_cast<uint8_t>(block + 1)));
  }
  std::map<std::string, size_t> now;
  EXPECT_TRUE(eventually([&] { return total(now = own_threads(pid)) <= total(served); }, 10s))
      << "with the front end connected: " << describe(now) << "; without: " << describe(served);
}

// Whether every thread of `pid` has stopped (SIGSTOP takes effect as each thread next runs).
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  size_t threads = 0;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T') return false;
    ++threads;
  }
  return !ec && threads > 0;
}

// A read that waits on a stopped storage node holds up no other request of the queue: a volume
// whose chunk 0 lives on node 0 alone and chunk 1 on nodes 1 and 2, node 0 stopped (SIGSTOP), a
// read of chunk 0 taken alone, and then a GET_ID (which needs no storage) and four reads of chunk
// 1: these complete at once, while the first read still waits; it completes once node 0 goes on.
TEST_F(AgentdCluster, ARequestWaitingOnAStoppedNodeHoldsUpNoOther) {
  const auto id = kovra::Uuid::v4();
  auto req = ensure_request(id, 2 * kChunkSizeBytes, 1, {nodes_->addr(0)});
  auto* chunk1 = req.add_chunks();
  chunk1->set_epoch(1);
  chunk1->add_replicas(nodes_->addr(1));
  chunk1->add_replicas(nodes_->addr(2));
  auto r = agent_->client().ensure_volume(req);
  ASSERT_TRUE(r.has_value()) << r.error().error_message() << "\n" << agent_->proc().out() << nodes_->logs();
  auto fe = ready_frontend(socket_of(r->path()));
  ASSERT_TRUE(fe);
  constexpr uint64_t kFirstOfChunk1 = kChunkBlocks;
  ASSERT_TRUE(fe_write(*fe, 0, 0x10));
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(fe_write(*fe, kFirstOfChunk1 + i, static_cast<uint8_t>(0x20 + i)));

  struct Stopped {
    NodeCluster& nodes;
    ~Stopped() { nodes.signal(0, SIGCONT); }
  };
  nodes_->signal(0, SIGSTOP);
  Stopped stopped{*nodes_};
  // A busy machine can leave a node thread running for a while after the signal.
  ASSERT_TRUE(eventually([&] { return all_threads_stopped(nodes_->pid(0)); }, 10s));
  auto stalled = fe->submit({.type = kBlkIn, .sector = 0, .in_len = 4096});
  ASSERT_TRUE(stalled) << stalled.error();
  fe->kick();
  ASSERT_TRUE(fe->wait_used(1, 300ms).empty()) << "a read of a stopped node's only replica completed";

  std::map<uint16_t, std::pair<VhostFrontend::Submitted, std::vector<uint8_t>>> others;
  auto id_req = fe->submit({.type = VIRTIO_BLK_T_GET_ID, .in_len = 20});
  ASSERT_TRUE(id_req) << id_req.error();
  others[id_req->head] = {*id_req, volume_serial(id)};
  for (uint64_t i = 0; i < 4; ++i) {
    auto read = fe->submit({.type = kBlkIn, .sector = (kFirstOfChunk1 + i) * 8, .in_len = 4096});
    ASSERT_TRUE(read) << read.error();
    others[read->head] = {*read, block_of(static_cast<uint8_t>(0x20 + i))};
  }
  fe->kick();
  const auto used = fe->wait_used(others.size(), 1s);
  EXPECT_EQ(used.size(), others.size()) << "requests held up behind the read that waits on the stopped node";
  for (const auto& u : used) {
    auto it = others.find(static_cast<uint16_t>(u.id));
    ASSERT_NE(it, others.end()) << "head " << u.id << " completed before node 0 went on";
    const auto done = fe->result(it->second.first, u);
    EXPECT_EQ(done.status, 0) << "head " << u.id;
    EXPECT_EQ(done.data, it->second.second) << "head " << u.id;
  }

  nodes_->signal(0, SIGCONT);
  std::vector<VhostFrontend::Used> rest;
  const size_t missing = others.size() + 1 - used.size();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& u : fe->wait_used(missing - rest.size(), 100ms)) rest.push_back(u);
        return rest.size() == missing;
      },
      30s));
  auto first = std::find_if(rest.begin(), rest.end(), [&](const auto& u) { return u.id == stalled->head; });
  ASSERT_NE(first, rest.end());
  const auto read = fe->result(*stalled, *first);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.data, block_of(0x10));
}

TEST_F(AgentdCluster, CheckpointsTakeConsecutiveFlushNumbersOnEveryNode) {
  auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id);
  auto chunk = kovra::ChunkId::of(id, 0);
  auto checkpoint = [&](const kovra::Uuid& cp) {
    CheckpointVolumeRequest req;
    req.set_volume_id(id.to_string());
    req.set_checkpoint_id(cp.to_string());
    return agent_->client().checkpoint_volume(req);
  };
  auto listed_everywhere = [&](const kovra::Uuid& cp) {
    for (size_t i = 0; i < nodes_->size(); ++i) {
      kovra::storage::StorNodeServiceClient node(grpc::CreateChannel(nodes_->control_addr(i), grpc::InsecureChannelCredentials()));
      kovra::storage::ListCheckpointsRequest req;
      req.add_chunk_ids(chunk.to_string());
      auto r = node.list_checkpoints(req);
      if (!r || r->chunks_size() != 1) return false;
      const auto& ids = r->chunks(0).checkpoint_ids();
      if (std::find(ids.begin(), ids.end(), cp.to_simple()) == ids.end()) return false;
    }
    return true;
  };
  {
    auto fe = ready_frontend(sock);
    ASSERT_TRUE(fe);
    ASSERT_TRUE(fe_write(*fe, 0, 1));
    ASSERT_TRUE(fe_flush(*fe));
    auto c1 = kovra::Uuid::v4(), c2 = kovra::Uuid::v4();
    auto n1 = checkpoint(c1), n2 = checkpoint(c2);
    ASSERT_TRUE(n1.has_value()) << n1.error().error_message();
    ASSERT_TRUE(n2.has_value()) << n2.error().error_message();
    EXPECT_EQ(n2->flush_number(), n1->flush_number() + 1);
    // A checkpoint completes at a majority of the replicas; the last one may list it a little later.
    EXPECT_TRUE(eventually([&] { return listed_everywhere(c1) && listed_everywhere(c2); }, 10s));
  }
  // Served again after the guest left: the new serving has opened no chunk itself, and its
  // checkpoint still covers the chunk that holds data.
  ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 5s));
  ensure(id);
  auto c3 = kovra::Uuid::v4();
  auto n3 = checkpoint(c3);
  ASSERT_TRUE(n3.has_value()) << n3.error().error_message();
  EXPECT_TRUE(eventually([&] { return listed_everywhere(c3); }, 10s)) << "a checkpoint after a re-serve is never empty";

  // A newer generation elsewhere fences the served volume: aborted.
  auto attached = attach_volume({id, kVolumeBytes, 5, {ChunkReplicas{nodes_->addrs(), 1}}});
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  auto fenced = checkpoint(kovra::Uuid::v4());
  ASSERT_FALSE(fenced.has_value());
  EXPECT_EQ(fenced.error().error_code(), grpc::StatusCode::ABORTED);
  EXPECT_TRUE(fenced.error().error_message().starts_with("storage engine: ")) << fenced.error().error_message();
}

// A front end may connect the moment EnsureVolume has answered: the socket already listens. (Each
// front end here connects and leaves, which ends that serving.)
TEST_F(AgentdCluster, EnsureVolumeAnswersOnceTheSocketListens) {
  for (int i = 0; i < 30; ++i) {
    auto r = agent_->client().ensure_volume(request(kovra::Uuid::v4()));
    ASSERT_TRUE(r.has_value()) << r.error().error_message();
    auto fe = VhostFrontend::connect(socket_of(r->path()).string());
    ASSERT_TRUE(fe.has_value()) << "ensure " << i << " answered before its socket listened: " << fe.error();
  }
}

// A socket that cannot be bound fails the EnsureVolume, and nothing of the volume stays: not
// served, no socket, no record. Once the cause is gone the same volume is served.
TEST_F(AgentdCluster, ASocketThatCannotBeBoundFailsTheEnsureAndLeavesNothing) {
  const fs::path long_run = dir_.path() / std::string(100, 'r');
  auto long_agent = Agentd::start(dir_.path() / "store-long", dir_.path(), long_run);
  ASSERT_TRUE(long_agent);
  struct Case {
    const char* what;
    Agentd* agent;
    fs::path store, run;
    std::function<void()> break_it, mend_it;
  };
  const Case cases[] = {
      {"socket path too long", long_agent.get(), dir_.path() / "store-long", long_run, [] {}, [] {}},
      {"runtime directory removed", agent_.get(), dir_.path() / "store", dir_.path() / "run",
       [&] { fs::remove_all(dir_.path() / "run"); }, [&] { fs::create_directories(dir_.path() / "run"); }},
  };
  for (const auto& c : cases) {
    auto id = kovra::Uuid::v4();
    c.break_it();
    auto r = c.agent->client().ensure_volume(request(id));
    ASSERT_FALSE(r.has_value()) << c.what << ": answered " << r->path();
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL) << c.what;
    EXPECT_TRUE(r.error().error_message().starts_with("io: listener: ")) << c.what << ": " << r.error().error_message();
    EXPECT_FALSE(reported(*c.agent, id)) << c.what << ": still served";
    EXPECT_FALSE(record_on_disk(c.store, id)) << c.what << ": registered";
    EXPECT_FALSE(fs::exists(c.run / (id.to_simple() + ".sock"))) << c.what;
    if (c.agent != agent_.get()) continue;
    c.mend_it();
    auto again = c.agent->client().ensure_volume(request(id));
    ASSERT_TRUE(again.has_value()) << c.what << ": " << again.error().error_message();
    EXPECT_TRUE(fs::is_socket(socket_of(again->path()))) << c.what;
    EXPECT_TRUE(record_on_disk(c.store, id)) << c.what;
  }
}

// A store directory that does not exist is made at start-up. When it is gone later, a volume
// whose flush-number reservation it would hold is refused before anything is connected; when the
// registry cannot be saved, the EnsureVolume that needed the save fails. Either leaves the volume
// neither served nor registered, while what was served before stays served.
TEST_F(AgentdCluster, AMissingStoreDirectoryIsMadeAndAFailedSaveServesNothing) {
  const fs::path store = dir_.path() / "fresh" / "store";
  auto agent = Agentd::start(store, dir_.path(), dir_.path() / "run-fresh");
  ASSERT_TRUE(agent);
  EXPECT_TRUE(fs::is_directory(store));
  auto first = kovra::Uuid::v4();
  auto r = agent->client().ensure_volume(request(first));
  ASSERT_TRUE(r.has_value()) << r.error().error_message();
  EXPECT_TRUE(record_on_disk(store, first));

  auto serves_nothing = [&](const kovra::Uuid& id) {
    EXPECT_FALSE(reported(*agent, id)) << "a failed ensure left its volume served";
    EXPECT_FALSE(fs::exists(dir_.path() / "run-fresh" / (id.to_simple() + ".sock")));
    EXPECT_TRUE(reported(*agent, first));
  };
  fs::remove_all(store);
  auto second = kovra::Uuid::v4();
  auto refused = agent->client().ensure_volume(request(second));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(refused.error().error_message().find((store / "flush-numbers" / second.to_simple()).string()),
            std::string::npos)
      << refused.error().error_message();
  // One category: the refusal's, not the refusal's and the engine's ("io error: ").
  EXPECT_TRUE(refused.error().error_message().starts_with("failed precondition: cannot make flush-number reservation "))
      << refused.error().error_message();
  EXPECT_FALSE(fs::exists(store)) << "the store directory was made anew behind the operator's back";
  serves_nothing(second);

  // A directory where the registry is saved: the save's rename fails.
  fs::create_directories(store / "agent-registry.json");
  auto third = kovra::Uuid::v4();
  auto failed = agent->client().ensure_volume(request(third));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(failed.error().error_message().starts_with("io: ")) << failed.error().error_message();
  serves_nothing(third);
  // Nothing of the failed volumes reaches the registry with the next save.
  fs::remove(store / "agent-registry.json");
  RemoveVolumeRequest remove;
  remove.set_volume_id(kovra::Uuid::v4().to_string());
  ASSERT_TRUE(agent->client().remove_volume(remove).has_value());
  EXPECT_FALSE(record_on_disk(store, second)) << "a failed ensure left its volume registered";
  EXPECT_FALSE(record_on_disk(store, third)) << "a failed ensure left its volume registered";
}

// A front end that shrinks the file behind its guest memory makes touching that memory fault
// (SIGBUS). Its connection ends, logged as an error naming its volume; the agent lives on and a
// second volume's front end keeps writing throughout.
TEST_F(AgentdCluster, AFrontEndThatShrinksItsMemoryLosesOnlyItsOwnConnection) {
  auto steady = kovra::Uuid::v4();
  fs::path steady_sock = ensure(steady);
  auto writer = ready_frontend(steady_sock);
  ASSERT_TRUE(writer);
  std::atomic<uint64_t> written{0};
  std::atomic<int> failures{0};
  std::jthread steady_writes([&](std::stop_token stop) {
    for (uint64_t n = 0; !stop.stop_requested(); ++n) {
      if (fe_write(*writer, n % 64, static_cast<uint8_t>(n)))
        ++written;
      else
        ++failures;
      std::this_thread::sleep_for(5ms);
    }
  });

  struct Case {
    const char* what;
    // Sets the front end up and makes the back end touch memory that is no longer backed.
    std::function<void(VhostFrontend&)> hostile;
  };
  // Messages without a reply are taken in order: once a request's reply is back, every message
  // before it has been handled, the memory table included.
  auto settled = [](VhostFrontend& fe) { ASSERT_TRUE(fe.get_u64(vhost_user::Request::GetQueueNum)); };
  const Case cases[] = {
      {"memory truncated after the memory table, then a request kicked",
       [&](VhostFrontend& fe) {
         ASSERT_TRUE(fe.handshake());
         settled(fe);
         ASSERT_TRUE(fe.submit({.type = kBlkOut, .sector = 0, .out = block_of(7)}));
         ASSERT_EQ(::ftruncate(fe.mem().fd(), 0), 0);
         fe.kick();
       }},
      {"memory truncated between the memory table and the ring addresses",
       [&](VhostFrontend& fe) {
         (void)fe.handshake([&] {
           settled(fe);
           ASSERT_EQ(::ftruncate(fe.mem().fd(), 0), 0);
         });
       }},
      {"memory truncated below a request's buffers, the rings kept",
       [&](VhostFrontend& fe) {
         ASSERT_TRUE(fe.handshake());
         settled(fe);
         ASSERT_TRUE(fe.submit({.type = kBlkOut, .sector = 8, .out = block_of(9)}));
         ASSERT_EQ(::ftruncate(fe.mem().fd(), VhostFrontend::kDataGpa), 0);
         fe.kick();
       }},
  };
  for (const auto& c : cases) {
    auto id = kovra::Uuid::v4();
    fs::path sock = ensure(id);
    auto fe = VhostFrontend::connect(sock.string());
    ASSERT_TRUE(fe.has_value()) << fe.error();
    c.hostile(**fe);
    // From here on the test does not touch that front end's memory either.
    EXPECT_TRUE((*fe)->closed_by_peer(10s)) << c.what << ": the connection stayed open";
    if (auto status = agent_->proc().wait(0ms)) FAIL() << c.what << ": the agent died with status " << *status;
    EXPECT_TRUE(eventually([&] { return !reported(*agent_, id); }, 5s)) << c.what;
    bool logged = false;
    std::istringstream lines(agent_->proc().out());
    for (std::string line; std::getline(lines, line);) {
      logged = logged || (line.find("ERROR") != std::string::npos &&
                          line.find("the front end's guest memory faulted") != std::string::npos &&
                          line.find(id.to_string()) != std::string::npos);
    }
    EXPECT_TRUE(logged) << c.what << ": no error naming the volume:\n" << agent_->proc().out();
    const uint64_t before = written;
    EXPECT_TRUE(eventually([&] { return written >= before + 5; }, 10s)) << c.what << ": the other volume stopped";
  }
  steady_writes.request_stop();
  steady_writes.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(reported(*agent_, steady));
  for (uint64_t b = 0; b < 4; ++b) EXPECT_TRUE(fe_read(*writer, b).has_value()) << b;
}

// The registry decides what a clone source may do; seeded on disk and read by a restarted agent.
TEST_F(AgentdCluster, MaterializationRowsFromTheRegistry) {
  const std::string s = "repo:b/images/s/manifest.json", t_scope = "images/t";
  const std::string secret = "wJalrXUtnFEMI-K7MDENG-secret";
  auto begun = kovra::Uuid::v4(), writing = kovra::Uuid::v4(), complete = kovra::Uuid::v4(), plain = kovra::Uuid::v4(),
       written = kovra::Uuid::v4(), empty = kovra::Uuid::v4();
  Registry seeded;
  auto rec = [&](const kovra::Uuid& id, std::optional<std::string> from, std::optional<CopyState> state) {
    auto r = VolumeRecord::fresh(id, kVolumeBytes);
    r.hydrated_from = std::move(from);
    r.copy_state = state;
    r.hydrated = state == CopyState::Complete;
    seeded.volumes.push_back(r);
  };
  rec(begun, s, CopyState::Begun);
  rec(writing, s, CopyState::Writing);
  rec(complete, s, CopyState::Complete);
  rec(plain, std::nullopt, std::nullopt);
  ASSERT_TRUE(seeded.save(dir_.path() / "store" / "agent-registry.json"));
  // Guest data away from block 0 on a volume the registry does not know.
  {
    auto attached = attach_volume({written, kVolumeBytes, 1, {ChunkReplicas{nodes_->addrs(), 1}}});
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    ASSERT_TRUE(attached->volume->write(2048, split_blocks(block_of(7).data(), 4096)).has_value());
    ASSERT_TRUE(attached->volume->flush().has_value());
  }
  agent_->interrupt();
  ASSERT_EQ(agent_->proc().wait(10s), 0) << agent_->proc().err() << agent_->proc().out();
  start_agent();

  auto with_source = [&](const kovra::Uuid& id, const std::string& scope) {
    auto req = request(id, 2);
    auto* repo = req.mutable_clone_source()->mutable_repository();
    repo->set_endpoint("http://127.0.0.1:9");
    repo->set_region("r");
    repo->set_bucket("b");
    repo->set_scope(scope);
    repo->set_access_key("AKID");
    repo->set_secret_key(secret);
    return req;
  };
  auto client = agent_->client();
  auto disk = [&](const kovra::Uuid& id) { return record_on_disk(dir_.path() / "store", id); };

  // "begun", no source: the record is cleared and the empty disk served.
  ASSERT_TRUE(client.ensure_volume(request(begun, 2)).has_value());
  ASSERT_TRUE(disk(begun));
  EXPECT_FALSE(disk(begun)->hydrated_from);
  EXPECT_FALSE(disk(begun)->copy_state);

  // "writing": refused without a source and with another one, each with its clause.
  auto refused = client.ensure_volume(request(writing, 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  std::string head = fmt::format(
      "failed precondition: volume {} holds an unfinished materialization from {}: the copy reached its durability "
      "barrier on this agent and never recorded completion, so the volume may hold any prefix of that image and no "
      "read can tell how much of it is there. Serving it would hand the guest a possibly half-written disk, and ",
      writing.to_string(), s);
  std::string tail = fmt::format(". Re-assert {} to finish the copy, or delete and recreate the disk.", s);
  EXPECT_EQ(refused.error().error_message(),
            head + "no materialization source is asserted for this volume any more, so nothing in this pass can finish it" +
                tail);
  refused = client.ensure_volume(with_source(writing, t_scope));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_message(),
            head + "materializing repo:b/images/t/manifest.json over it would leave the two images mixed — a chunk "
                   "absent from a manifest is not written, so the unfinished copy's blocks show through its holes" +
                tail);
  EXPECT_EQ(disk(writing)->copy_state, CopyState::Writing);

  // Skipped, served as they are, nothing recorded: a complete copy from another source, a
  // volume this agent served without a source, and guest data the registry knows nothing of.
  auto before = Registry::load(dir_.path() / "store" / "agent-registry.json");
  for (const auto& id : {complete, plain}) {
    auto r = client.ensure_volume(with_source(id, t_scope));
    ASSERT_TRUE(r.has_value()) << r.error().error_message();
  }
  EXPECT_EQ(disk(complete), *before->find(complete));
  EXPECT_EQ(disk(plain), *before->find(plain));
  auto r = client.ensure_volume(with_source(written, t_scope));
  ASSERT_TRUE(r.has_value()) << r.error().error_message();
  ASSERT_TRUE(disk(written));
  EXPECT_FALSE(disk(written)->hydrated_from) << "the default record of a served volume";

  // An empty volume with a source is materialized: "begun" is recorded before the manifest is
  // read, and a repository nobody answers for fails the call and serves nothing.
  auto unreachable = client.ensure_volume(with_source(empty, t_scope));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(unreachable.error().error_message().starts_with("repository: repository transport: "))
      << unreachable.error().error_message();
  ASSERT_TRUE(disk(empty));
  EXPECT_EQ(disk(empty)->copy_state, CopyState::Begun);
  EXPECT_EQ(disk(empty)->hydrated_from, "repo:b/images/t/manifest.json");
  EXPECT_FALSE(reported(*agent_, empty));
  // A background source reads its manifest before serving too: "begun" (background) is recorded,
  // the unreachable repository fails the call and nothing is served.
  auto later = kovra::Uuid::v4();
  auto background = with_source(later, t_scope);
  background.mutable_clone_source()->set_background(true);
  auto unreachable_bg = client.ensure_volume(background);
  ASSERT_FALSE(unreachable_bg.has_value());
  EXPECT_EQ(unreachable_bg.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(disk(later));
  EXPECT_EQ(disk(later)->copy_state, CopyState::Begun);
  EXPECT_TRUE(disk(later)->background);
  EXPECT_FALSE(reported(*agent_, later));

  std::string logs = agent_->proc().out() + agent_->proc().err();
  EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret reached the log";
  EXPECT_NE(logs.find("never_materialized"), std::string::npos);
  EXPECT_NE(logs.find("refusing to serve a volume whose materialization never completed"), std::string::npos);
}

// A node killed and restarted while the guest writes and flushes: the repair loop swaps a fresh
// replica set in, the returned node is levelled, and every flushed write reads back.
TEST_F(AgentdCluster, RepairLoopHealsAReturnedNodeUnderGuestWrites) {
  auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  uint64_t next = 0;
  auto write_some = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) ASSERT_TRUE(fe_write(*fe, next, static_cast<uint8_t>(next + 1))) << next;
    ASSERT_TRUE(fe_flush(*fe));
  };
  write_some(8);
  nodes_->kill(1);
  ASSERT_TRUE(eventually(
      [&] {
        auto h = reported(*agent_, id);
        return h && h->reachable_replicas() == 2;
      },
      20s));
  write_some(8);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  // Healed within the period plus the reconnect, the guest writing all along.
  bool healed = eventually(
      [&] {
        write_some(1);
        auto h = reported(*agent_, id);
        return h && h->reachable_replicas() == 3 && h->needs_repair() == 0;
      },
      30s);
  ASSERT_TRUE(healed) << agent_->proc().out();
  EXPECT_NE(agent_->proc().out().find("replica set healed"), std::string::npos);
  write_some(4);
  for (uint64_t b = 0; b < next; ++b) EXPECT_EQ(fe_read(*fe, b), block_of(static_cast<uint8_t>(b + 1))) << b;
  // The returned node alone holds every flushed write.
  fe.reset();
  ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 5s));
  std::vector<uint64_t> blocks(next);
  for (uint64_t b = 0; b < next; ++b) blocks[b] = b;
  auto got = read_from_node(*nodes_, 1, id, 9, blocks);
  ASSERT_EQ(got.size(), next);
  for (uint64_t b = 0; b < next; ++b) EXPECT_EQ(got[b], block_of(static_cast<uint8_t>(b + 1))) << b;
}

// SIGINT while an EnsureVolume waits on a paused node and a guest is connected to another volume:
// the call completes, both volumes are flushed and their sockets removed, and the agent exits 0.
TEST_F(AgentdCluster, SigintLetsTheCallFinishAndFlushesEveryVolume) {
  auto a = kovra::Uuid::v4(), b = kovra::Uuid::v4();
  fs::path sock_a = ensure(a);
  auto fe = ready_frontend(sock_a);
  ASSERT_TRUE(fe);
  for (uint64_t blk = 0; blk < 4; ++blk) ASSERT_TRUE(fe_write(*fe, blk, static_cast<uint8_t>(0x40 + blk)));

  nodes_->signal(2, SIGSTOP);
  auto slow = std::async(std::launch::async, [&] { return agent_->client().ensure_volume(request(b)); });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the ensure should wait on the paused node";
  agent_->proc().signal(SIGINT);
  ASSERT_TRUE(agent_->proc().wait_for_out("kovra-stor-agentd: shutting down", 5s));
  std::this_thread::sleep_for(300ms);
  nodes_->signal(2, SIGCONT);
  auto done = slow.get();
  ASSERT_TRUE(done.has_value()) << done.error().error_message();
  EXPECT_EQ(agent_->proc().wait(30s), 0) << agent_->proc().err();
  EXPECT_FALSE(fs::exists(sock_a));
  EXPECT_FALSE(fs::exists(socket_of(done->path())));

  // Durable: every node, restarted from its store, holds the guest's unflushed-by-the-guest writes.
  fe.reset();
  for (size_t i = 0; i < nodes_->size(); ++i) ASSERT_TRUE(nodes_->restart(i)) << nodes_->logs();
  for (size_t i = 0; i < nodes_->size(); ++i) {
    auto got = read_from_node(*nodes_, i, a, 9, {0, 1, 2, 3});
    ASSERT_EQ(got.size(), 4u);
    for (uint64_t blk = 0; blk < 4; ++blk) EXPECT_EQ(got[blk], block_of(static_cast<uint8_t>(0x40 + blk))) << i;
  }
}

// A placement that names one node twice in two spellings of its address (an IPv4-mapped IPv6
// address is the IPv4 node), a replica on port 0 or a chunk without replicas is refused as an
// invalid argument that names what is wrong, and nothing is served.
TEST_F(AgentdCluster, PlacementsThatCannotServeAreRefusedAsInvalid) {
  const std::string node0 = nodes_->addr(0), port0 = std::to_string(nodes_->port(0));
  const std::string twice = "invalid argument: chunk 0 names replica " + node0 +
                            " twice (also as [::ffff:127.0.0.1]:" + port0 +
                            "): each replica of a chunk must be a different storage node";
  struct Case {
    const char* what;
    std::vector<std::string> replicas;
    std::string text;
  };
  const Case cases[] = {
      {"node 0 again as an IPv4-mapped address", {node0, "[::ffff:127.0.0.1]:" + port0, nodes_->addr(1)}, twice},
      {"node 0 again in hexadecimal", {node0, nodes_->addr(1), "[::ffff:7f00:1]:" + port0}, twice},
      {"a replica on port 0", {node0, nodes_->addr(1), "127.0.0.1:0"},
       "replica addr '127.0.0.1:0': port 0 names no listener of a storage node"},
      {"a chunk without replicas", {},
       "invalid argument: chunk 0 names no replicas: each chunk needs the storage nodes that hold it"},
  };
  for (const auto& c : cases) {
    auto r = agent_->client().ensure_volume(ensure_request(kovra::Uuid::v4(), kVolumeBytes, 1, c.replicas));
    if (r) {
      ADD_FAILURE() << c.what << ": served at " << r->path();
      continue;
    }
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what;
    EXPECT_EQ(r.error().error_message(), c.text) << c.what;
  }
  EXPECT_TRUE(report(*agent_).empty()) << "nothing is served";
}

// Blocks [0, count) of volume `id` as node `node` alone holds them (a fresh session at a higher
// generation, so it fences every earlier writer), or why they cannot be read.
std::expected<std::vector<uint8_t>, std::string> read_alone(const NodeCluster& nodes, size_t node, const kovra::Uuid& id,
                                                            uint64_t generation, uint64_t count) {
  auto addr = *kovra::stor_wire::SocketAddr::parse(nodes.addr(node));
  auto attached = attach_volume({id, kVolumeBytes, generation, {ChunkReplicas{{addr}, 1}}});
  if (!attached) return std::unexpected(attached.error().message());
  auto got = attached->volume->read(0, count);
  if (!got) return std::unexpected(got.error().message());
  std::vector<uint8_t> out;
  for (const auto& b : *got) out.insert(out.end(), b.data.begin(), b.data.end());
  return out;
}

// One byte flipped in every block of one node's extent data, under 8 MiB the guest wrote and
// flushed. The guest reads every block whole, read around that node; the volume is reported
// healthy only once the repair loop has rewritten the node's extent from a good replica and read
// it back, and the node alone then serves every block whole.
TEST_F(AgentdCluster, ACorruptReplicaIsRepairedBeforeItIsReportedHealthy) {
  constexpr uint64_t kBlocks = 2048;
  std::vector<uint8_t> written(kBlocks * 4096);
  for (uint64_t b = 0; b < kBlocks; ++b) {
    std::memset(written.data() + b * 4096, static_cast<int>(b * 7 + 1), 4096);
    std::memcpy(written.data() + b * 4096, &b, sizeof b);
  }
  auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  for (uint64_t at = 0; at < written.size(); at += 1 << 20) {
    ASSERT_TRUE(fe_write_bytes(*fe, at, {written.begin() + at, written.begin() + at + (1 << 20)}));
  }
  ASSERT_TRUE(fe_flush(*fe));
  testing::flip_a_byte_in_every_block(nodes_->store(2) / kovra::ChunkId::of(id, 0).to_string() / "ext.0000");
  ASSERT_FALSE(HasFatalFailure());

  // Each guest read is spread over the three replicas, so the first meets node 2's copy.
  auto read = fe_read_bytes(*fe, 0, written.size());
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == written) << "the guest read the flipped bytes";
  EXPECT_NE(agent_->proc().out().find("replica returned corruption"), std::string::npos) << agent_->proc().out();

  // Never reported healthy while node 2 holds the flipped bytes: the first healthy report comes
  // after its repair, which node 2 alone shows below.
  bool healthy = eventually(
      [&] {
        auto h = reported(*agent_, id);
        return h && h->reachable_replicas() == 3 && h->needs_repair() == 0 && h->has_write_quorum();
      },
      60s);
  ASSERT_TRUE(healthy) << agent_->proc().out() << nodes_->logs();
  EXPECT_NE(agent_->proc().out().find("replica's corrupt extents rewritten from a good replica and read back whole"),
            std::string::npos)
      << agent_->proc().out();
  read = fe_read_bytes(*fe, 0, written.size());
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == written);
  fe.reset();
  ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 5s));
  for (size_t node = 0; node < nodes_->size(); ++node) {
    auto alone = read_alone(*nodes_, node, id, 2, kBlocks);
    ASSERT_TRUE(alone) << "node " << node << " alone: " << alone.error();
    EXPECT_TRUE(*alone == written) << "node " << node << " alone holds other bytes";
  }
}

}  // namespace
}  // namespace kovra::stor_agent
