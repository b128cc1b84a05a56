// TakeCheckpoint, ListCheckpoints, DeleteCheckpoint and the in-place rollback RestoreCheckpoint.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor_node/repair/repair.h"
#include "kovra/testing/xfs.h"
#include "node_data_util.h"

namespace kovra::stor_node {
namespace {

using grpc::StatusCode;
using kovra::ChunkId;
using namespace kovra::stor_node::testing;
namespace storage = kovra::storage;
namespace fs = std::filesystem;

// Builds the take, delete and rollback requests alike, since all three carry chunk ids and one
// checkpoint id. The strings go in as given, in order, with duplicates and malformed ids kept, so
// a test can send exactly what it wants refused.
template <typename Req>
Req ids_request(const std::vector<std::string>& ids, const std::string& checkpoint) {
  Req req;
  for (const auto& id : ids) req.add_chunk_ids(id);
  req.set_checkpoint_id(checkpoint);
  return req;
}

// A second spelling of a chunk: the bare uuid text instead of to_string(). The tests use it for
// chunk_of(0) only, and expect the service to take both spellings for the same chunk.
std::string hyphenated(const ChunkId& id) { return id.uuid().to_string(); }

// The repair port of the tests' chunks' other replica: a node whose store holds none of them
// (chunks 0 to 31), so it drops no copy and answers every drop of this node's (from 127.0.0.1)
// as done.
class EmptyReplica {
 public:
  // The peers and the deleted-takes store are set on the registry before the serving task starts,
  // so no drop can arrive at a half-prepared replica.
  explicit EmptyReplica(const fs::path& store) : registry_(std::make_shared<ChunkRegistry>()) {
    std::unordered_map<ChunkId, std::vector<kovra::stor_wire::SocketAddr>> peers;
    // This is the second address the fixture gives its own control, so the replica knows that node
    // as the peer of these chunks. The range reaches 31 because the delete table uses chunks 20
    // and 21, beyond the fixture's keep-set.
    for (uint32_t i = 0; i < 32; ++i) peers[chunk_of(i)] = {*kovra::stor_wire::SocketAddr::parse("127.0.0.1:50057")};
    registry_->set_repair_peers(peers);
    fs::create_directories(store);
    registry_->set_deleted_takes(std::make_shared<DeletedFlushTakes>(store));
    // Port 0 lets the kernel pick a free port. The real number exists only once the socket is
    // bound, which is why addr is read back from the listener and not written down here.
    auto l = bind_listener(*kovra::stor_wire::SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(l);
    addr = local_addr(l->get())->to_string();
    // The task owns the listener and a copy of the path, but reaches the registry and the task
    // group through this, so the object must outlive the task.
    EXPECT_TRUE(tasks_.spawn("empty-replica", [this, l = std::move(*l), store](std::stop_token) mutable {
      (void)serve_repair(std::move(l), store, tasks_, {}, registry_);
    }));
  }
  // The bound address as text, in the form a keep-set takes for a repair peer.
  std::string addr;

 private:
  std::shared_ptr<ChunkRegistry> registry_;
  kovra::sync::TaskGroup tasks_;  // declared last: stopped before the rest goes
};

// Calls the control's methods directly, without a gRPC channel, on a node directory inside an XFS
// mount. The registry is shared with the control, so a test can open sessions in it and see
// whether a call left a claim behind.
class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declares mount or skips the test. On a skip the members below stay null, and the test body
    // does not run.
    KOVRA_XFS_OR_SKIP(mount);
    xfs_ = std::move(mount);
    dir_ = xfs_->path() / "node";
    fs::create_directories(dir_);
    registry_ = std::make_shared<ChunkRegistry>();
    control_ = StorNodeControl::with_registry(dir_, "127.0.0.1:50056", "127.0.0.1:50057", registry_);
    // The keep-set names the tests' chunks as this node's alone (one replica, no repair peer), so
    // a delete here accounts for every copy of them; the delete table below has a real peer.
    peer_ = std::make_unique<EmptyReplica>(xfs_->path() / "peer");
    storage::OwnChunksRequest keep;
    keep.set_no_reclaim(true);
    for (uint32_t i = 0; i < 16; ++i) {
      auto* entry = keep.add_chunks();
      entry->set_chunk_id(chunk_of(i).to_string());
      entry->set_replica_count(1);
    }
    grpc::ServerContext ctx;
    storage::OwnChunksResponse resp;
    ASSERT_TRUE(control_->own_chunks(ctx, keep, resp).ok());
  }

  // Each call gets a fresh context and response. The response is copied out whatever the status,
  // so a caller that passes out must look at the status first.
  grpc::Status take(const std::vector<std::string>& ids, const std::string& cp,
                    storage::TakeCheckpointResponse* out = nullptr) {
    grpc::ServerContext ctx;
    storage::TakeCheckpointResponse resp;
    auto st = control_->take_checkpoint(ctx, ids_request<storage::TakeCheckpointRequest>(ids, cp), resp);
    if (out) *out = resp;
    return st;
  }
  // Expects OK by itself: an id that is junk or not on disk is answered with exists() false and
  // does not fail the call, so no test needs the status.
  storage::ListCheckpointsResponse list(const std::vector<std::string>& ids) {
    grpc::ServerContext ctx;
    storage::ListCheckpointsRequest req;
    for (const auto& id : ids) req.add_chunk_ids(id);
    storage::ListCheckpointsResponse resp;
    EXPECT_TRUE(control_->list_checkpoints(ctx, req, resp).ok());
    return resp;
  }
  grpc::Status remove(const std::vector<std::string>& ids, const std::string& cp) {
    grpc::ServerContext ctx;
    storage::DeleteCheckpointResponse resp;
    return control_->delete_checkpoint(ctx, ids_request<storage::DeleteCheckpointRequest>(ids, cp), resp);
  }
  grpc::Status rollback(const std::vector<std::string>& ids, const std::string& cp,
                        storage::RestoreCheckpointResponse* out = nullptr) {
    grpc::ServerContext ctx;
    storage::RestoreCheckpointResponse resp;
    auto st = control_->restore_checkpoint(ctx, ids_request<storage::RestoreCheckpointRequest>(ids, cp), resp);
    if (out) *out = resp;
    return st;
  }

  // Members go in reverse order: the control first, then the registry, then the peer with its
  // serving task, and the mount last. Both nodes keep their files on the mount, so it has to stay
  // declared before them.
  std::unique_ptr<kovra::testing::XfsMount> xfs_;
  fs::path dir_;
  std::unique_ptr<EmptyReplica> peer_;
  // The same object the control works with, not a copy: a session opened here is what makes a take
  // refuse the chunk.
  std::shared_ptr<ChunkRegistry> registry_;
  std::shared_ptr<StorNodeControl> control_;
};

TEST_F(CheckpointTest, TakeIsIdempotentAtOneBoundaryAndRefusesAnother) {
  ChunkId a = chunk_of(0);
  kovra::Uuid cp = kovra::Uuid::v4();
  {
    auto store = open_store(dir_);
    // The last argument is the flush the write ends at. It is the 3 that the witness below shows
    // as "v1 3", and the refusal further down as "frozen at flush 3".
    write_chunk(*store, a, 0, 4, 1, 3);
  }
  storage::TakeCheckpointResponse resp;
  // Duplicates are frozen twice (the second is a no-op) and answered twice; absent chunks are not.
  ASSERT_TRUE(take({hyphenated(a), a.to_string(), chunk_of(9).to_string()}, cp.to_string(), &resp).ok());
  // Both answers are in to_string() form although the first id was sent hyphenated. The rollback
  // differs: it gives back the request's own strings.
  EXPECT_EQ(std::vector<std::string>(resp.taken_chunk_ids().begin(), resp.taken_chunk_ids().end()),
            (std::vector<std::string>{a.to_string(), a.to_string()}));
  // Read before the second take, which replaces the witness; afterwards the first take's record
  // could no longer be compared.
  const auto first_take = checkpoint_on_disk(checkpoint_dir(dir_, a, cp)).take;
  ASSERT_TRUE(take({a.to_string()}, cp.to_simple()).ok());
  auto witness = kovra::read_file(checkpoint_dir(dir_, a, cp) / ".taken-at");
  ASSERT_TRUE(witness);
  EXPECT_TRUE(witness->starts_with("v1 3 take=")) << *witness;
  // The chunk is not touched, but the take answered again is a new one, recorded before the answer.
  const auto second_take = checkpoint_on_disk(checkpoint_dir(dir_, a, cp)).take;
  ASSERT_TRUE(first_take && second_take);
  EXPECT_NE(first_take->id, second_take->id);
  // Two takes with the id spelled in two ways still leave one checkpoint, listed in the simple
  // form.
  auto listed = list({a.to_string()});
  ASSERT_EQ(listed.chunks_size(), 1);
  EXPECT_EQ(listed.chunks(0).checkpoint_ids_size(), 1);
  EXPECT_EQ(listed.chunks(0).checkpoint_ids(0), cp.to_simple());
  EXPECT_FALSE(registry_->is_open(a));  // the claim is gone

  // After a later flush the same id is refused with the immutable-checkpoint text.
  {
    auto store = open_store(dir_);
    // Moves the chunk from flush 3 to flush 4, so the frozen copy no longer matches it and a take
    // under the same id cannot be answered as a repeat.
    write_chunk(*store, a, 0, 1, 2, 4);
  }
  // The whole witness is compared, not just its flush number: a refused take that still recorded
  // itself would keep "v1 3" and change only the take's id.
  const std::string before = *kovra::read_file(checkpoint_dir(dir_, a, cp) / ".taken-at");
  grpc::Status again = take({a.to_string()}, cp.to_string());
  EXPECT_EQ(again.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(again.error_message().starts_with(
      fmt::format("checkpoint {} on chunk {} is frozen at flush 3; refusing to re-take it at flush 4", cp.to_simple(),
                  a.to_string())))
      << again.error_message();
  EXPECT_EQ(*kovra::read_file(checkpoint_dir(dir_, a, cp) / ".taken-at"), before);
}

TEST_F(CheckpointTest, TakeRefusesServedChunksBadIdsAndTornCheckpoints) {
  ChunkId a = chunk_of(0), b = chunk_of(1);
  kovra::Uuid cp = kovra::Uuid::v4();
  {
    auto store = open_store(dir_);
    write_chunk(*store, a, 0, 1, 1, 1);
    write_chunk(*store, b, 0, 1, 1, 1);
  }
  EXPECT_EQ(take({a.to_string()}, "not-a-uuid").error_code(), StatusCode::INVALID_ARGUMENT);
  // One malformed id fails the whole call even after a good one. The quote and the newline must
  // come back escaped, so that the message stays on one line.
  grpc::Status bad = take({a.to_string(), "chunk\"7\n"}, cp.to_string());
  EXPECT_EQ(bad.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bad.error_message(), "chunk_id \"chunk\\\"7\\n\" is not a uuid");

  // open_session returns a value when it refuses, so an empty result means the session is now
  // live.
  ASSERT_FALSE(registry_->open_session(b, {1, 1}).has_value());
  // The chunk that can be frozen comes first and the served one second. A take that checked and
  // froze chunk by chunk would already have made a's checkpoint when it reached b.
  grpc::Status served = take({a.to_string(), b.to_string()}, cp.to_string());
  EXPECT_EQ(served.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(served.error_message().starts_with(fmt::format("chunk {} has a live serving session", b.to_string())))
      << served.error_message();
  EXPECT_FALSE(fs::exists(checkpoint_dir(dir_, a, cp)));  // nothing frozen before the refusal
  registry_->release(b);

  fs::create_directories(checkpoint_dir(dir_, a, cp));  // an interrupted take: no witness
  grpc::Status torn = take({a.to_string()}, cp.to_string());
  EXPECT_EQ(torn.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(torn.error_message().find("already has a reflink dir with no boundary witness"), std::string::npos);
  // A torn checkpoint is still listed, so a caller can find it. Deleting it is the way out: the
  // same id can then be taken afresh, as the last lines show.
  EXPECT_EQ(list({a.to_string()}).chunks(0).checkpoint_ids_size(), 1);
  ASSERT_TRUE(remove({a.to_string()}, cp.to_string()).ok());
  EXPECT_FALSE(fs::exists(checkpoint_dir(dir_, a, cp)));
  EXPECT_TRUE(take({a.to_string()}, cp.to_string()).ok());
}

TEST_F(CheckpointTest, ListAndDeleteMatchIdsAsUuids) {
  ChunkId a = chunk_of(0);
  kovra::Uuid cp = kovra::Uuid::v4(), other = kovra::Uuid::v4();
  {
    auto store = open_store(dir_);
    write_chunk(*store, a, 0, 1, 1, 1);
  }
  // Made by hand, without witnesses: listing and deleting go by the directory's name alone. One
  // name is hyphenated and the other simple, and both must be matched as uuids, not as text.
  fs::create_directories(dir_ / a.to_string() / ".snap" / cp.to_string());  // hyphenated name
  fs::create_directories(dir_ / a.to_string() / ".snap" / other.to_simple());
  // A plain file whose name is no uuid; it must not turn up among the checkpoint ids.
  ASSERT_TRUE(kovra::atomic_replace(dir_ / a.to_string() / ".snap" / "stray", "x"));

  // The answer has one entry for each requested id, in request order and with the id as it was
  // sent, including the junk one and the chunk that is not on disk.
  auto listed = list({hyphenated(a), "junk", chunk_of(5).to_string()});
  ASSERT_EQ(listed.chunks_size(), 3);
  EXPECT_EQ(listed.chunks(0).chunk_id(), hyphenated(a));
  EXPECT_TRUE(listed.chunks(0).exists());
  std::vector<std::string> ids(listed.chunks(0).checkpoint_ids().begin(), listed.chunks(0).checkpoint_ids().end());
  // Directory order is not fixed and the ids are random, so both lists are sorted before they are
  // compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{cp.to_simple(), other.to_simple()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(listed.chunks(1).chunk_id(), "junk");
  EXPECT_FALSE(listed.chunks(1).exists());
  EXPECT_EQ(listed.chunks(2).checkpoint_ids_size(), 0);
  EXPECT_FALSE(listed.chunks(2).exists());

  // The id in another text form still names the hyphenated directory; junk ids are skipped.
  ASSERT_TRUE(remove({"junk", a.to_string()}, "{" + cp.to_string() + "}").ok());
  listed = list({a.to_string()});
  ASSERT_EQ(listed.chunks(0).checkpoint_ids_size(), 1);
  EXPECT_EQ(listed.chunks(0).checkpoint_ids(0), other.to_simple());
  // Deleting a checkpoint that is not there is OK, so a delete can be repeated; a checkpoint id
  // that does not parse is still an error.
  EXPECT_TRUE(remove({a.to_string()}, kovra::Uuid::v4().to_string()).ok());  // absent: fine
  EXPECT_EQ(remove({a.to_string()}, "nope").error_code(), StatusCode::INVALID_ARGUMENT);

  // A chunk that a rollback or restore works on keeps its checkpoints, and the answer says so.
  {
    // The set is changed under its mutex, and the block releases it before the delete below, which
    // has to consult the same set.
    std::lock_guard lock(control_->in_restore()->mu);
    control_->in_restore()->ids.insert(a);
  }
  LogCapture logs;
  grpc::Status kept = remove({a.to_string()}, other.to_string());
  EXPECT_EQ(kept.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(kept.error_message().starts_with(fmt::format(
      "checkpoint {} is not gone from every replica: chunk {}: this node keeps its copy (a rollback, take or restore "
      "works on the chunk",
      other.to_simple(), a.to_string())))
      << kept.error_message();
  std::string out = logs.take();
  EXPECT_NE(out.find("checkpoint delete skipped"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir_ / a.to_string() / ".snap" / other.to_simple()));
}

// A delete answers OK only for the copies it can account for: those on the replicas the
// keep-set names for each chunk it names. A chunk this node holds whose other replicas it cannot
// name (no keep-set, a keep-set that leaves the chunk out or names no peer of it) or cannot ask
// (named by no address): never OK, and its own copy stays, to be deleted again once a keep-set
// names them. A chunk it holds nothing of is another node's.
TEST_F(CheckpointTest, ADeleteAnswersOKOnlyForTheCopiesItCanAccountFor) {
  using Keep = std::vector<std::pair<ChunkId, std::vector<std::string>>>;
  // Both lie outside the fixture's keep-set (0 to 15) but among the chunks the peer answers for (0
  // to 31). Chunk c is the one under test; no case ever writes other.
  const ChunkId c = chunk_of(20), other = chunk_of(21);
  struct Case {
    std::string name;
    // No value and an empty list are different cases: the first never calls own_chunks, the second
    // pushes a keep-set that names nothing, and the refusals give different reasons.
    std::optional<Keep> keep;  // none: never pushed
    bool held;
    // Only the part after "is not gone from every replica: ". The check puts the common start in
    // front and compares the whole message.
    std::string says;  // empty: OK
    bool kept_here;    // its own copy stays, to be deleted again
  };
  // Of the cases that hold a copy, only the last may answer OK: its keep-set names a peer by an
  // address that can be asked. The two that hold nothing are OK without any peer being known.
  const Case cases[] = {
      {"no-keep-set", std::nullopt, true,
       fmt::format("chunk {}: its other replicas are not known and may keep copies (no keep-set has reached this node "
                   "yet; this node keeps its copy until they are known); delete the checkpoint again later",
                   c.to_string()),
       true},
      {"no-keep-set-not-held", std::nullopt, false, "", false},
      {"empty-keep-set", Keep{}, true,
       fmt::format("chunk {}: its other replicas are not known and may keep copies (the last keep-set names no chunk; "
                   "this node keeps its copy until they are known); delete the checkpoint again later",
                   c.to_string()),
       true},
      {"keep-set-leaves-it-out", Keep{{other, {peer_->addr}}}, true,
       fmt::format("chunk {}: its other replicas are not known and may keep copies (the last keep-set does not name "
                   "this chunk; this node keeps its copy until they are known); delete the checkpoint again later",
                   c.to_string()),
       true},
      {"keep-set-leaves-it-out-not-held", Keep{{other, {peer_->addr}}}, false, "", false},
      {"no-peer-named", Keep{{c, {}}}, true,
       fmt::format("chunk {}: its other replicas are not known and may keep copies (the last keep-set names no "
                   "repair peer of this chunk; this node keeps its copy until they are known); delete the checkpoint "
                   "again later",
                   c.to_string()),
       true},
      {"peer-without-address", Keep{{c, {"junk"}}}, true,
       fmt::format("chunk {}: its replica \"junk\" may keep its copy (the keep-set names it by no socket address, so "
                   "this node cannot ask it; this node keeps its copy until the keep-set names it by its repair "
                   "address); delete the checkpoint again later",
                   c.to_string()),
       true},
      {"peer-named", Keep{{c, {peer_->addr}}}, true, "", false},
  };
  const kovra::Uuid cp = kovra::Uuid::v4();
  for (const auto& k : cases) {
    // Each case has its own directory, registry and control, so neither a keep-set nor a copy
    // carries over to the next, and the same checkpoint id can be used throughout.
    const fs::path dir = dir_ / k.name;
    fs::create_directories(dir);
    auto control = StorNodeControl::with_registry(dir, "127.0.0.1:50056", "127.0.0.1:50057",
                                                  std::make_shared<ChunkRegistry>());
    grpc::ServerContext ctx;
    // The copy is taken before the keep-set arrives: a take of a chunk a keep-set does not name
    // (one this node no longer holds for its placement) is refused.
    if (k.held) {
      {
        auto store = open_store(dir);
        write_chunk(*store, c, 0, 1, 1, 1);
      }
      storage::TakeCheckpointResponse taken;
      ASSERT_TRUE(
          control->take_checkpoint(ctx, ids_request<storage::TakeCheckpointRequest>({c.to_string()}, cp.to_string()), taken)
              .ok())
          << k.name;
    }
    if (k.keep) {
      storage::OwnChunksRequest keep;
      keep.set_no_reclaim(true);
      for (const auto& [id, peers] : *k.keep) {
        auto* entry = keep.add_chunks();
        // No replica count is set, unlike in the fixture. There a count of 1 declares the chunk
        // this node's alone and lets a delete succeed without a peer; here an entry with no peers
        // must leave the other replicas unknown.
        entry->set_chunk_id(id.to_string());
        for (const auto& p : peers) entry->add_repair_peers(p);
      }
      storage::OwnChunksResponse resp;
      ASSERT_TRUE(control->own_chunks(ctx, keep, resp).ok()) << k.name;
    }
    storage::DeleteCheckpointResponse resp;
    // The request also names other, which this node does not hold. It must neither turn the answer
    // into a refusal nor appear in the message, which the exact comparison below would show.
    grpc::Status st = control->delete_checkpoint(
        ctx, ids_request<storage::DeleteCheckpointRequest>({c.to_string(), other.to_string()}, cp.to_string()), resp);
    if (k.says.empty()) {
      EXPECT_TRUE(st.ok()) << k.name << ": " << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION) << k.name;
      EXPECT_EQ(st.error_message(), fmt::format("checkpoint {} is not gone from every replica: {}", cp.to_simple(), k.says))
          << k.name;
    }
    // A refused delete must leave the directory in place, since it is what a later delete works
    // on. With "peer-named" it has to be gone.
    EXPECT_EQ(fs::exists(checkpoint_dir(dir, c, cp)), k.kept_here && k.held) << k.name;
  }
}

// Adds chunks whose content tells which side of the checkpoint they are on: first byte 1 means
// rolled back, 2 means left as it was.
class RollbackTest : public CheckpointTest {
 protected:
  // Chunks 0..n-1, each with block 0 = 1 at the checkpoint and block 0 = 2 afterwards.
  std::vector<ChunkId> prepare(uint32_t n, const kovra::Uuid& cp) {
    std::vector<ChunkId> ids;
    // The store stays open during the take, which still succeeds: a live session in the registry
    // blocks a take, an open store does not.
    auto store = open_store(dir_);
    for (uint32_t i = 0; i < n; ++i) {
      ids.push_back(chunk_of(i));
      write_chunk(*store, ids.back(), 0, 1, 1, 1);
    }
    std::vector<std::string> texts;
    for (const auto& id : ids) texts.push_back(id.to_string());
    // The take has to sit between the two writes. It freezes value 1 at flush 1; the loop after it
    // moves every chunk to value 2 at flush 2. Taken later, the checkpoint would hold 2 as well
    // and a rollback could not be seen.
    EXPECT_TRUE(take(texts, cp.to_string()).ok());
    for (const auto& id : ids) write_chunk(*store, id, 0, 1, 2, 2);
    return ids;
  }
  // Opens the store anew each time, so it sees what is on disk, and the opening also finishes a
  // rollback that was marked but cut short. An empty read gives 0, which matches neither 1 nor 2
  // and fails the caller's check.
  uint8_t first_byte(const ChunkId& id) {
    auto store = open_store(dir_);
    auto data = read_chunk(*store, id, 0, 1);
    return data.empty() ? 0 : data[0];
  }
};

TEST_F(RollbackTest, OneChunkWithoutTheCheckpointRefusesTheWholeDisk) {
  kovra::Uuid cp = kovra::Uuid::v4();
  auto ids = prepare(3, cp);
  // Written only after the checkpoint was taken, so it has data but nothing to go back to.
  ChunkId late = chunk_of(3);
  {
    auto store = open_store(dir_);
    write_chunk(*store, late, 0, 1, 2, 2);
  }
  // The chunk without the checkpoint is third of four. A rollback that checked and moved one chunk
  // at a time would already have changed the first two.
  grpc::Status st = rollback({ids[0].to_string(), ids[1].to_string(), late.to_string(), ids[2].to_string()},
                             cp.to_string());
  EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(),
            fmt::format("refusing to roll back to checkpoint {}: 1 of 4 chunks cannot be rolled back to it — {} (no "
                        "checkpoint). Rolling back the rest would leave the disk half one point in time and half "
                        "another; the caller must resolve these chunks (they are either newer than the checkpoint or "
                        "the take was torn) and retry.",
                        cp.to_simple(), late.to_string()));
  for (const auto& id : ids) EXPECT_EQ(first_byte(id), 2);
  // A refusal must also give up its claims on the chunks, or they would still count as open after
  // the call.
  for (const auto& id : ids) EXPECT_FALSE(registry_->is_open(id));
}

TEST_F(RollbackTest, RollsBackPresentChunksAndEchoesRequestStrings) {
  kovra::Uuid cp = kovra::Uuid::v4();
  auto ids = prepare(2, cp);
  // Never written, so there is nothing to roll back. It counts as already empty and is still
  // reported as restored.
  ChunkId absent = chunk_of(7);
  storage::RestoreCheckpointResponse resp;
  // Four ids make the counts logged below: ids[0] twice and ids[1] once give rolled_back 3, the
  // absent chunk gives already_empty 1.
  std::vector<std::string> req{hyphenated(ids[0]), absent.to_string(), ids[1].to_string(), hyphenated(ids[0])};
  LogCapture logs;
  ASSERT_TRUE(rollback(req, cp.to_string(), &resp).ok());
  std::string out = logs.take();
  // The strings come back exactly as sent, in order, with the duplicate and the hyphenated
  // spelling, so a caller can match them against its own list.
  EXPECT_EQ(std::vector<std::string>(resp.restored_chunk_ids().begin(), resp.restored_chunk_ids().end()), req);
  EXPECT_EQ(first_byte(ids[0]), 1);
  EXPECT_EQ(first_byte(ids[1]), 1);
  EXPECT_NE(out.find("\"rolled_back\":3"), std::string::npos) << out;
  EXPECT_NE(out.find("\"already_empty\":1"), std::string::npos) << out;
  EXPECT_EQ(out.find("the rollback moved no bytes"), std::string::npos) << out;
}

TEST_F(RollbackTest, RefusalsBeforeAnythingMoves) {
  kovra::Uuid cp = kovra::Uuid::v4();
  auto ids = prepare(1, cp);
  // An empty list is an error, not a rollback that trivially succeeds.
  EXPECT_EQ(rollback({}, cp.to_string()).error_message(), "a rollback needs the disk's chunk ids");
  EXPECT_EQ(rollback({"x"}, cp.to_string()).error_message(), "chunk_id \"x\" is not a uuid");
  EXPECT_TRUE(rollback({ids[0].to_string()}, "").error_message().starts_with("checkpoint_id: "));

  // A chunk under cold restore refuses the call even though it is not on disk yet.
  ChunkId restoring = chunk_of(4);
  {
    std::lock_guard lock(control_->in_restore()->mu);
    control_->in_restore()->ids.insert(restoring);
  }
  // Chunk 4 is not on disk, so without the look at the restore set it would pass as already empty,
  // like chunk 7 in the test above, and ids[0] would be rolled back.
  grpc::Status st = rollback({ids[0].to_string(), restoring.to_string()}, cp.to_string());
  EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(st.error_message().starts_with(fmt::format("chunk {} is being cold-restored", restoring.to_string())));
  EXPECT_EQ(first_byte(ids[0]), 2);

  // The directory stays while its witness goes, which makes the checkpoint torn. The refusal names
  // this reason and not "no checkpoint". The next request leaves out the chunk still marked as
  // restoring, which would be refused first.
  fs::remove(checkpoint_dir(dir_, ids[0], cp) / ".taken-at");
  st = rollback({ids[0].to_string()}, cp.to_string());
  EXPECT_NE(st.error_message().find(fmt::format("{} (checkpoint has no boundary witness)", ids[0].to_string())),
            std::string::npos);

  LogCapture logs;
  storage::RestoreCheckpointResponse resp;
  // With only an absent chunk the call succeeds and reports it as restored, so the log line is
  // what tells this apart from a rollback that changed data.
  ASSERT_TRUE(rollback({chunk_of(8).to_string()}, cp.to_string(), &resp).ok());
  EXPECT_EQ(resp.restored_chunk_ids_size(), 1);
  EXPECT_NE(logs.take().find("the rollback moved no bytes"), std::string::npos);
}

// A store that kills its own process while the second rollback is under way.
class DyingStore : public kovra::stor::ChunkStore {
 public:
  // Everything but restore_snapshot goes straight to the wrapped store, so up to the kill the
  // rollback runs on real files.
  explicit DyingStore(std::shared_ptr<kovra::stor::ChunkStore> inner) : inner_(std::move(inner)) {}
  using R = kovra::stor::Result<void>;
  R create(const ChunkId& c, uint64_t s) override { return inner_->create(c, s); }
  R delete_chunk(const ChunkId& c) override { return inner_->delete_chunk(c); }
  R discard(const kovra::stor::ChunkHandle& h, uint64_t s, uint32_t n) override { return inner_->discard(h, s, n); }
  R checkpoint(const kovra::stor::ChunkHandle& h, uint64_t f, uint64_t g, const kovra::stor::SnapId& s) override {
    return inner_->checkpoint(h, f, g, s);
  }
  R delete_snapshot(const ChunkId& c, const kovra::stor::SnapId& s) override { return inner_->delete_snapshot(c, s); }
  R clone(const ChunkId& src, const kovra::stor::SnapId& s, const ChunkId& dst) override {
    return inner_->clone(src, s, dst);
  }
  kovra::stor::Result<kovra::stor::Usage> usage(const kovra::stor::ChunkHandle& h) override { return inner_->usage(h); }
  kovra::stor::Result<kovra::stor::ScrubReport> scrub(const kovra::stor::ChunkHandle& h) override {
    return inner_->scrub(h);
  }
  kovra::stor::Result<kovra::stor::ChunkHandle> open(const ChunkId& c) override { return inner_->open(c); }
  R close(const kovra::stor::ChunkHandle& h) override { return inner_->close(h); }
  kovra::stor::Result<std::vector<kovra::stor::BlockWithCtx>> read(const kovra::stor::ChunkHandle& h, uint64_t s,
                                                                 uint32_t n) override {
    return inner_->read(h, s, n);
  }
  R write(const kovra::stor::ChunkHandle& h, uint64_t s, const std::vector<kovra::stor::BlockWithCtx>& b) override {
    return inner_->write(h, s, b);
  }
  R write_unwritten(const kovra::stor::ChunkHandle& h, uint64_t s,
                    const std::vector<kovra::stor::BlockWithCtx>& b) override {
    return inner_->write_unwritten(h, s, b);
  }
  R flush(const kovra::stor::ChunkHandle& h, uint64_t f, uint64_t g) override { return inner_->flush(h, f, g); }
  R flush_every_extent(const kovra::stor::ChunkHandle& h, uint64_t f, uint64_t g, uint32_t limit) override {
    return inner_->flush_every_extent(h, f, g, limit);
  }
  kovra::stor::Result<std::vector<kovra::stor::ExtentVersion>> extent_versions(
      const kovra::stor::ChunkHandle& h) override {
    return inner_->extent_versions(h);
  }
  kovra::stor::Result<kovra::stor::ExtentImage> read_for_repair(const kovra::stor::ChunkHandle& h,
                                                                uint32_t e) override {
    return inner_->read_for_repair(h, e);
  }
  R write_repair(const kovra::stor::ChunkHandle& h, uint32_t e, kovra::stor::ExtentImage i) override {
    return inner_->write_repair(h, e, std::move(i));
  }
  R snapshot(const kovra::stor::ChunkHandle& h, const kovra::stor::SnapId& s, uint64_t f) override {
    return inner_->snapshot(h, s, f);
  }
  kovra::stor::Result<kovra::stor::ChunkHandle> open_snapshot(const ChunkId& c, const kovra::stor::SnapId& s) override {
    return inner_->open_snapshot(c, s);
  }
  kovra::stor::Result<std::vector<uint64_t>> extent_commit_seqs(const kovra::stor::ChunkHandle& h) override {
    return inner_->extent_commit_seqs(h);
  }
  R restore_snapshot(const ChunkId& c, const kovra::stor::SnapId& s) override {
    // The first call passes through and completes, so one chunk is fully rolled back before the
    // second call brings the process down. A third call is never reached.
    if (++calls_ == 2) {
      // The rollback runs on a thread of its own while the process dies under it.
      std::thread([this, c, s] { (void)inner_->restore_snapshot(c, s); }).detach();
      // A short head start for the thread, with no fixed stopping point: the kill may land before
      // its first step, in the middle or after its last. That is why the test accepts either value
      // for the second chunk.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ::kill(::getpid(), SIGKILL);
    }
    return inner_->restore_snapshot(c, s);
  }

 private:
  std::shared_ptr<kovra::stor::ChunkStore> inner_;
  // Counts without a lock, so it relies on the chunks being restored one after another.
  int calls_ = 0;
};

TEST_F(RollbackTest, KillDuringAMultiChunkRollbackLeavesEachChunkWholeOrUntouched) {
  kovra::Uuid cp = kovra::Uuid::v4();
  auto ids = prepare(3, cp);
  // The child has its own copy of memory and only the calling thread, so the peer's serving task
  // does not run there. The parent learns what happened from the exit status and the files alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto control = StorNodeControl::with_registry(dir_, "a", "b", std::make_shared<ChunkRegistry>());
    // Puts the wrapper around the real store and passes an opening error on unchanged, so the
    // control's own rollback code runs as usual.
    control->set_store_opener([](const fs::path& dir) -> kovra::stor::Result<std::shared_ptr<kovra::stor::ChunkStore>> {
      auto inner = xfs_store_opener()(dir);
      if (!inner) return std::unexpected(inner.error());
      return std::make_shared<DyingStore>(*inner);
    });
    grpc::ServerContext ctx;
    storage::RestoreCheckpointResponse resp;
    (void)control->restore_checkpoint(
        ctx, ids_request<storage::RestoreCheckpointRequest>({ids[0].to_string(), ids[1].to_string(), ids[2].to_string()},
                                                            cp.to_string()),
        resp);
    ::_exit(0);
  }
  // A child that gets through the rollback leaves with _exit(0), skipping exit handlers and the
  // test framework. The check below then fails, because a normal exit means the kill never
  // happened.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // Its restore had returned before the second began. SIGKILL ends the process but not the kernel,
  // so writes already handed over remain visible.
  EXPECT_EQ(first_byte(ids[0]), 1);  // rolled back
  uint8_t second = first_byte(ids[1]);  // opening completes a marked rollback
  EXPECT_TRUE(second == 1 || second == 2) << int(second);
  // Must come after first_byte has opened the store: before that, the marker of an interrupted
  // rollback may still be there.
  EXPECT_FALSE(fs::exists(dir_ / ids[1].to_string() / ".restore"));
  EXPECT_EQ(first_byte(ids[2]), 2);  // untouched
}

}  // namespace
}  // namespace kovra::stor_node
