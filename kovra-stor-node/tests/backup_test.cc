// BackupVolume against a real signature-checking S3 server: full and diff backups restored
// from the repository byte for byte, refusals, and the manifest assembly rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "kovra/repo/chunker.h"
#include "kovra/repo/manifest.h"
#include "kovra/stor_node/backup/backup.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor_node/repair/repair.h"
#include "kovra/testing/s3_server.h"
#include "kovra/testing/xfs.h"
#include "node_data_util.h"

namespace kovra::stor_node {
namespace {

using grpc::StatusCode;
using kovra::ChunkId;
using kovra::repo::ChunkEntry;
using kovra::repo::Codec;
using kovra::repo::Manifest;
using namespace kovra::stor_node::testing;
namespace storage = kovra::storage;
namespace fs = std::filesystem;

// The offsets below count in blocks: a slice is 4096 blocks, an extent four slices and a chunk 64
// extents, so a chunk spans 256 slices.
constexpr uint64_t kExtentBlocks = kovra::stor::kExtentBlocks;

// Both lengths are the same 10, since the assembly test only compares whole entries and never
// looks at a blob.
ChunkEntry entry(uint64_t idx, std::string digest) { return {idx, std::move(digest), 10, 10, Codec::Raw}; }

// Changes are laid over the prior by slice index. Here 4 goes away, 2 is new and 9 gets another
// digest, while 1 is carried over untouched. Removing 300, which the prior never had, has no
// effect. The changes arrive out of order (4, 2, 9, 300), yet the result must be sorted: 1, 2, 9.
TEST(AssembleManifest, ChangesReplaceInsertAndRemoveOverThePrior) {
  Manifest prior;
  prior.chunk_size = kovra::repo::kSliceSize;
  prior.chunks = {entry(1, "a"), entry(4, "b"), entry(9, "c")};
  std::vector<SliceChange> changes{{4, std::nullopt}, {2, entry(2, "d")}, {9, entry(9, "e")}, {300, std::nullopt}};
  Manifest m = assemble_manifest(prior, 1 << 30, "2024-01-01T00:00:00Z", changes);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.chunk_size, 16777216u);
  EXPECT_EQ(m.logical_size, 1u << 30);
  EXPECT_EQ(m.created_at, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(m.source.has_value());
  EXPECT_EQ(m.chunks, (std::vector<ChunkEntry>{entry(1, "a"), entry(2, "d"), entry(9, "e")}));
  // Without a prior the same changes start from nothing: the two removals drop out and the two
  // entries are left, again in index order.
  EXPECT_TRUE(assemble_manifest(std::nullopt, 0, "", changes).chunks ==
              (std::vector<ChunkEntry>{entry(2, "d"), entry(9, "e")}));
}

// The whole text is compared because it reaches callers: the wrong-secret case of
// RefusalsAndEmptyBackups expects the same "io error: repository: repository PUT" wording behind a
// "backup: " prefix.
TEST(ToStor, RepositoryErrorsTravelAsEngineIoErrors) {
  auto e = to_stor(kovra::repo::RepoError::status("PUT k (10 bytes)", 403, "AccessDenied: Access Denied"));
  EXPECT_EQ(e.kind(), kovra::stor::StorErrorKind::Io);
  EXPECT_EQ(e.message(),
            "io error: repository: repository PUT k (10 bytes) failed: HTTP 403 AccessDenied: Access Denied");
}

// Random (incompressible) and constant (compressible) blocks.
std::vector<kovra::stor::BlockWithCtx> blocks(uint32_t n, std::optional<uint8_t> fill, uint32_t seed = 1) {
  // The fixed seed makes the random data the same on each run. Callers pass different seeds to get
  // different data, and so blobs with different digests.
  std::mt19937 rng(seed);
  std::vector<kovra::stor::BlockWithCtx> out;
  for (uint32_t i = 0; i < n; ++i) {
    // Without a fill the zeros only size the buffer, and the loop below overwrites each byte with
    // the low eight bits of a draw.
    std::vector<uint8_t> data(kovra::stor::kBlockSize, fill.value_or(0));
    if (!fill) {
      for (auto& b : data) b = static_cast<uint8_t>(rng());
    }
    out.push_back(*kovra::stor::BlockWithCtx::make(std::move(data), kovra::stor::EncCtx{}));
  }
  return out;
}

// Each test gets an S3 server, a node directory on an XFS mount and a control service over that
// directory. The usual order is write, take, request, backup: write commits blocks through a store
// of its own, take puts them under a checkpoint, and backup ships that checkpoint. What arrived is
// then checked through client_, apart from the service's own answer. Helpers that use ASSERT
// return void, because a fatal assertion is a plain return; it leaves the helper, not the test.
class BackupTest : public kovra::testing::S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be looked for here before the server is used.
    if (HasFatalFailure()) return;
    // The macro declares mount in this scope; the fixture then takes it over so that the file
    // system outlives SetUp.
    KOVRA_XFS_OR_SKIP(mount);
    xfs_ = std::move(mount);
    dir_ = xfs_->path() / "node";
    fs::create_directories(dir_);
    // A registry of its own keeps sessions and chunk state of one test from reaching the next.
    control_ = StorNodeControl::with_registry(dir_, "127.0.0.1:50056", "127.0.0.1:50057",
                                              std::make_shared<ChunkRegistry>());
    client_ = std::make_unique<kovra::repo::S3Client>(*kovra::repo::S3Client::create(server().target()));
  }

  // Commits data to a chunk of the node and can be called again for the same one: an existing
  // chunk is accepted and simply opened. Callers hand in rising flush numbers per chunk, 1 to 6
  // for chunk a in the diff test.
  void write(const ChunkId& id, uint64_t start, const std::vector<kovra::stor::BlockWithCtx>& data, uint64_t flush) {
    auto store = open_store(dir_);
    // 1 << 32 bytes is 4 GiB, which is 256 slices of 16 MiB. This is where the factor 256 in the
    // slice indexes comes from.
    auto created = store->create(id, uint64_t{1} << 32);
    ASSERT_TRUE(created || created.error().kind() == kovra::stor::StorErrorKind::ChunkExists);
    auto h = store->open(id);
    ASSERT_TRUE(h);
    ASSERT_TRUE(store->write(*h, start, data));
    ASSERT_TRUE(store->flush(*h, flush, 1));
    (void)store->close(*h);
  }

  // Puts all the given chunks under one checkpoint id. It must run after the writes it should
  // cover and before a backup that names the same id.
  void take(const std::vector<ChunkId>& ids, const kovra::Uuid& cp) {
    grpc::ServerContext ctx;
    storage::TakeCheckpointRequest req;
    for (const auto& id : ids) req.add_chunk_ids(id.to_string());
    req.set_checkpoint_id(cp.to_string());
    storage::TakeCheckpointResponse resp;
    grpc::Status st = control_->take_checkpoint(ctx, req, resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  // Builds a full backup request. A test turns it into a diff by setting the prior manifest key
  // and adding each chunk's since values. The index paired with a chunk is its place in the volume
  // and decides its slice numbers: index 3 starts at slice 768.
  storage::BackupVolumeRequest request(const std::string& backup_id, const kovra::Uuid& cp,
                                       const std::vector<std::pair<ChunkId, uint32_t>>& chunks,
                                       std::string scope = "tenant-a") {
    storage::BackupVolumeRequest req;
    for (const auto& [id, index] : chunks) {
      auto* ref = req.add_chunks();
      ref->set_chunk_id(id.to_string());
      ref->set_chunk_index(index);
    }
    req.set_checkpoint_id(cp.to_string());
    req.set_logical_size(8ull << 30);
    req.set_backup_id(backup_id);
    req.set_created_at("2024-05-01T12:00:00Z");
    auto* repo = req.mutable_repository();
    auto target = server().target();
    repo->set_endpoint(target.endpoint);
    repo->set_region(target.region);
    repo->set_bucket(target.bucket);
    repo->set_scope(scope);
    repo->set_access_key(target.access_key);
    repo->set_secret_key(target.secret_key);
    return req;
  }

  // Calls the service method directly, without a gRPC connection, and turns a failed status into
  // the error side so that tests can check its code and text.
  std::expected<storage::BackupVolumeResponse, grpc::Status> backup(const storage::BackupVolumeRequest& req) {
    grpc::ServerContext ctx;
    storage::BackupVolumeResponse resp;
    grpc::Status st = control_->backup_volume(ctx, req, resp);
    if (!st.ok()) return std::unexpected(st);
    return resp;
  }

  // A status other than 200 fails the test but still returns the body, as the function has a value
  // to return and cannot use ASSERT.
  std::vector<uint8_t> get(const std::string& key) {
    auto resp = client_->send("GET", client_->object_path(key), "", {}, {});
    EXPECT_TRUE(resp && resp->status == 200) << key;
    return resp ? resp->body : std::vector<uint8_t>{};
  }

  // Counts the key elements in one page of the bucket listing. S3 puts up to 1000 keys on a page,
  // far more than a test here uploads.
  size_t object_count() {
    auto resp = client_->send("GET", "/" + std::string(kovra::testing::S3TestServer::kBucket), "list-type=2", {}, {});
    EXPECT_TRUE(resp && resp->status == 200);
    std::string body(resp->body.begin(), resp->body.end());
    return count(body, "<Key>");
  }

  // Rebuilds every listed slice from its blob and compares the volume with the chunks' live
  // data in the given extents; every slice of the manifest must lie in one of them.
  void expect_restores(const Manifest& m, const std::vector<std::pair<ChunkId, uint32_t>>& chunks,
                       const std::set<std::pair<uint32_t, uint32_t>>& extents) {
    // Decoded slices by volume-wide index. A slice that is missing here is one the manifest says
    // is zero.
    std::map<uint64_t, std::vector<uint8_t>> slices;
    for (const auto& e : m.chunks) {
      // The scope is fixed to the default of request(), with its slash, so manifests of another
      // scope cannot be checked with this helper.
      auto stored = get(kovra::repo::blob_key("tenant-a/", e.digest));
      auto raw = kovra::repo::decode_blob(e, stored);
      ASSERT_TRUE(raw) << raw.error().message();
      slices[e.idx] = std::move(*raw);
      // Splits the index back into chunk and extent. Slice 1279 gives chunk index 1279 / 256 = 4,
      // and the remainder 255 / 4 = extent 63.
      EXPECT_TRUE(extents.contains({uint32_t(e.idx / 256), uint32_t(e.idx % 256 / 4)})) << e.idx;
    }
    // The comparison is with the live chunks, not with the checkpoint. It therefore has to run
    // before anything is written after the checkpoint was taken, as the diff test does with its
    // first manifest.
    auto store = open_store(dir_);
    for (const auto& [id, index] : chunks) {
      for (const auto& [ci, extent] : extents) {
        if (ci != index) continue;
        auto live = read_chunk(*store, id, uint64_t{extent} * kExtentBlocks, kExtentBlocks);
        // Walks the four slices of the extent and rebuilds each one's volume-wide index: chunk
        // index 4, extent 63 and j = 3 give 1024 + 252 + 3 = 1279.
        for (uint32_t j = 0; j < 4; ++j) {
          std::span<const uint8_t> want(live.data() + j * kovra::repo::kSliceSize, kovra::repo::kSliceSize);
          uint64_t idx = uint64_t{index} * 256 + extent * 4 + j;
          // Zeros and entries must match both ways: an all-zero slice must have no entry, and one
          // with data must have one.
          if (kovra::repo::is_all_zero(want)) {
            EXPECT_FALSE(slices.contains(idx)) << idx;
          } else {
            // This must stay fatal: operator[] on the next line would otherwise add an empty slice
            // to the map.
            ASSERT_TRUE(slices.contains(idx)) << idx;
            EXPECT_TRUE(std::ranges::equal(slices[idx], want)) << idx;
          }
        }
      }
    }
  }

  // Declared first so that it is destroyed last: the control service still works in a directory on
  // this mount.
  std::unique_ptr<kovra::testing::XfsMount> xfs_;
  fs::path dir_;
  std::shared_ptr<StorNodeControl> control_;
  std::unique_ptr<kovra::repo::S3Client> client_;
};

// The full backup should list slices 768 and 770 (chunk a at index 3, extent 0), 788 (extent 5)
// and 1279 (the last slice of b at index 4). The diff is then sent with the full backup's
// watermarks, and its manifest must again describe the whole volume by itself, with unchanged
// slices taken over from the prior.
TEST_F(BackupTest, FullThenDiffRestoreByteForByte) {
  ChunkId a = chunk_of(0), b = chunk_of(1);
  write(a, 0, blocks(3, std::nullopt, 1), 1);              // extent 0 slice 0: incompressible
  write(a, 4096 * 2 + 7, blocks(5, 0x33), 2);              // extent 0 slice 2: compressible
  write(a, 5 * kExtentBlocks + 10, blocks(2, 0x44), 3);    // extent 5 slice 0
  write(a, 9 * kExtentBlocks, blocks(4, uint8_t(0)), 4);   // extent 9: written zeros only
  write(b, 63 * kExtentBlocks + 4096 * 3, blocks(4096, std::nullopt, 2), 1);  // last slice of b: random
  kovra::Uuid cp1 = kovra::Uuid::v4();
  take({a, b}, cp1);
  std::vector<std::pair<ChunkId, uint32_t>> chunks{{a, 3}, {b, 4}};

  // The secret never shows, even in the most verbose logs.
  std::optional<LogCapture> logs(std::in_place);
  auto full = backup(request("full-1", cp1, chunks));
  std::string out = logs->take();
  logs.reset();
  // Checked before the result is asserted, so the logs of a failed backup are searched for the
  // secret as well.
  EXPECT_EQ(out.find(server().secret_key()), std::string::npos);
  ASSERT_TRUE(full) << full.error().error_message();
  EXPECT_EQ(full->manifest_key(), "tenant-a/manifests/full-1.json");
  EXPECT_EQ(full->extents_shipped(), 3);  // a: 0 and 5, b: 63; a's extent 9 is all zero
  ASSERT_EQ(full->watermarks_size(), 2);
  // Watermarks come back in the order of the request's chunks, each with one number per extent. An
  // extent with a commit has a number above zero, one never written has 0.
  EXPECT_EQ(full->watermarks(0).chunk_index(), 3);
  ASSERT_EQ(full->watermarks(0).commit_seq_size(), 64);
  EXPECT_GT(full->watermarks(0).commit_seq(0), 0u);
  EXPECT_EQ(full->watermarks(0).commit_seq(1), 0u);
  Manifest m1 = *Manifest::from_json(get(full->manifest_key()));
  ASSERT_EQ(m1.chunks.size(), 4u);
  // Slice 768 holds three random blocks among 4096, so it still compresses well.
  EXPECT_EQ(m1.chunks[0].codec, Codec::Zstd);  // mostly zero
  EXPECT_LT(m1.chunks[0].stored_len, m1.chunks[0].raw_len);
  EXPECT_EQ(m1.chunks.back().codec, Codec::Raw);  // random bytes do not compress
  EXPECT_EQ(m1.chunks.back().stored_len, kovra::repo::kSliceSize);
  uint64_t stored = 0;
  for (const auto& e : m1.chunks) stored += e.stored_len;
  // The count is of bytes as stored, after compression, not of the raw 16 MiB per slice.
  EXPECT_EQ(uint64_t(full->bytes_shipped()), stored);
  EXPECT_EQ(m1.logical_size, 8ull << 30);
  expect_restores(m1, chunks, {{3, 0}, {3, 5}, {3, 9}, {4, 63}});

  // Diff: extent 0 changes, extent 5's slice becomes all zero, chunk b stays as it was.
  write(a, 1, blocks(1, 0x77), 5);
  // Zeros cover the whole slice, including blocks 10 and 11 that held 0x44. Entry 788 must
  // therefore vanish from the new manifest instead of being inherited, which leaves 768, 770 and
  // 1279.
  write(a, 5 * kExtentBlocks, blocks(4096, uint8_t(0)), 6);
  kovra::Uuid cp2 = kovra::Uuid::v4();
  take({a, b}, cp2);
  auto req = request("diff-2", cp2, chunks);
  req.set_prior_manifest_key(full->manifest_key());
  for (int i = 0; i < 2; ++i) {
    // Watermark i belongs to chunk i since both follow the request's order. All 64 numbers are
    // passed on, in extent order.
    for (uint64_t s : full->watermarks(i).commit_seq()) req.mutable_chunks(i)->add_since(s);
  }
  logs.emplace();
  auto diff = backup(req);
  out = logs->take();
  logs.reset();
  EXPECT_EQ(out.find(server().secret_key()), std::string::npos);
  ASSERT_TRUE(diff) << diff.error().error_message();
  EXPECT_EQ(diff->extents_shipped(), 1);  // only extent 0 still holds data among the changed ones
  Manifest m2 = *Manifest::from_json(get(diff->manifest_key()));
  EXPECT_EQ(m2.chunks.size(), 3u);
  expect_restores(m2, chunks, {{3, 0}, {3, 5}, {3, 9}, {4, 63}});
  EXPECT_EQ(m2.chunks.back(), m1.chunks.back());  // chunk b inherited from the prior

  // A prior manifest that is gone answers FAILED_PRECONDITION before anything is uploaded.
  size_t before = object_count();
  // The new id is needed for the object count below: a manifest stored again under diff-2 would
  // replace the old one and leave the count unchanged.
  req.set_backup_id("diff-3");
  req.set_prior_manifest_key("tenant-a/manifests/gone.json");
  auto missing = backup(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(missing.error().error_message(),
            "prior manifest tenant-a/manifests/gone.json is missing from the repository — refusing to ship a diff "
            "against a base that no longer exists");
  EXPECT_EQ(object_count(), before);
}

// A repair server over its own store directory, as a peer replica of this node.
class PeerReplica {
 public:
  // Port 0 lets the system choose a free port, so the address has to be read back before the
  // listener moves into the task. The listener is bound before the task starts, so addr can be
  // handed out as soon as the constructor returns.
  explicit PeerReplica(const fs::path& store) {
    auto l = bind_listener(*kovra::stor_wire::SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(l);
    addr = local_addr(l->get())->to_string();
    EXPECT_TRUE(tasks_.spawn("peer-repair", [this, l = std::move(*l), store](std::stop_token) mutable {
      (void)serve_repair(std::move(l), store, tasks_);
    }));
  }
  std::string addr;

 private:
  // The task reaches this group through the captured this pointer, so a PeerReplica must stay at
  // the address where it was built.
  kovra::sync::TaskGroup tasks_;
};

// An address where nothing listens.
std::string nobody() {
  // The listener is closed when the function returns, after its address was read. What remains is
  // an address that was just free and that nobody serves.
  auto l = bind_listener(*kovra::stor_wire::SocketAddr::parse("127.0.0.1:0"));
  return local_addr(l->get())->to_string();
}

// A listed chunk without a checkpoint that this node holds nothing of (no directory, only a
// superblock, or a superblock and the floor an activation's stamp left) was never written when a majority of its replicas holds nothing of it either:
// zeros in the backup (no entry, no object, a watermark of zeros). It stays an error when the
// chunk holds data here, when the caller's watermarks or the prior backup hold data of it, when
// this node does not keep it, when a replica holds data of it, or when too few replicas answer.
TEST_F(BackupTest, NeverWrittenChunksAreZerosUnlessSomethingSaysTheyHoldData) {
  // Five states of a chunk on this node: a has data and the checkpoint, never has no directory at
  // all, bare has data but no checkpoint, created has been created only, and stamped was flushed
  // without a write.
  ChunkId a = chunk_of(10), never = chunk_of(11), bare = chunk_of(12), created = chunk_of(13), stamped = chunk_of(14);
  write(a, 7, blocks(2, std::nullopt, 3), 1);
  write(bare, 0, blocks(1, 0x22), 1);
  ASSERT_TRUE(open_store(dir_)->create(created, uint64_t{1} << 32));
  {
    auto store = open_store(dir_);
    ASSERT_TRUE(store->create(stamped, uint64_t{1} << 32));
    auto h = store->open(stamped);
    ASSERT_TRUE(h);
    // No write comes before this flush, so the chunk gets its floor but holds no data.
    ASSERT_TRUE(store->flush_every_extent(*h, 3, 1, 64));
    (void)store->close(*h);
  }
  fs::path peer_with_data = xfs_->path() / "peer-with-data", peer_empty = xfs_->path() / "peer-empty";
  fs::create_directories(peer_empty);
  {
    // The peer gets data for the very chunk this node knows nothing of. The block closes the store
    // before the repair server starts on the same directory.
    auto store = open_store(peer_with_data);
    ASSERT_TRUE(store->create(never, uint64_t{1} << 32));
    auto h = store->open(never);
    ASSERT_TRUE(h);
    ASSERT_TRUE(store->write(*h, 5 * kExtentBlocks, blocks(1, 0x5a)));
    ASSERT_TRUE(store->flush(*h, 1, 1));
    (void)store->close(*h);
  }
  PeerReplica holding(peer_with_data), empty(peer_empty);
  const std::string gone = nobody(), gone_too = nobody();
  // Each call replaces the previous keep-set as a whole: the "kept elsewhere" case leaves out one
  // chunk to make the node stop keeping it. The peers listed are the other replicas, so two peers
  // mean three replicas.
  auto keep = [&](std::vector<std::pair<ChunkId, std::vector<std::string>>> chunks) {
    grpc::ServerContext ctx;
    storage::OwnChunksRequest req;
    for (const auto& [id, peers] : chunks) {
      auto* c = req.add_chunks();
      c->set_chunk_id(id.to_string());
      for (const auto& p : peers) c->add_repair_peers(p);
    }
    storage::OwnChunksResponse resp;
    ASSERT_TRUE(control_->own_chunks(ctx, req, resp).ok());
  };
  kovra::Uuid cp = kovra::Uuid::v4();
  // Only a is under the checkpoint; the other four are the chunks whose missing checkpoint has to
  // be judged.
  take({a}, cp);
  // Served, as a volume whose agent opened every chunk: no cold restore copies it in meanwhile.
  ASSERT_FALSE(control_->registry()->open_session(never, FencePair{1, 1}));
  const size_t objects = object_count();
  // Before any keep-set its other replicas are unknown.
  auto unknown = backup(request("sparse-unknown", cp, {{a, 0}, {never, 1}}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().error_message().ends_with(
      "no keep-set has reached this node yet, so its other replicas are not known — refusing to record it as zeros"))
      << unknown.error().error_message();
  // A chunk of one replica: this node is its majority.
  keep({{a, {}}, {never, {}}, {bare, {}}, {created, {}}, {stamped, {}}});
  auto full = backup(request("sparse-full", cp, {{a, 0}, {never, 1}}));
  ASSERT_TRUE(full) << full.error().error_message();
  ASSERT_EQ(full->watermarks_size(), 2);
  EXPECT_EQ(full->watermarks(1).chunk_index(), 1);
  EXPECT_EQ(std::vector<uint64_t>(full->watermarks(1).commit_seq().begin(), full->watermarks(1).commit_seq().end()),
            std::vector<uint64_t>(64, 0));
  EXPECT_EQ(full->extents_shipped(), 1);
  Manifest m = *Manifest::from_json(get(full->manifest_key()));
  // The single entry is slice 0 of the volume, from blocks 7 and 8 of chunk a. The never-written
  // chunk adds nothing.
  ASSERT_EQ(m.chunks.size(), 1u);
  EXPECT_EQ(m.chunks[0].idx, 0u);
  EXPECT_EQ(object_count(), objects + 2);  // the one blob and the manifest
  // A prior backup that holds data in slot 1 (chunk a recorded there).
  auto holder = backup(request("sparse-holder", cp, {{a, 1}}));
  // Chunk a at index 1 yields slice 256, so this manifest has data in the place the never-written
  // chunk takes in the cases below.
  ASSERT_TRUE(holder) << holder.error().error_message();

  // Shared start of the refusals that concern the never-written chunk. The bare chunk gets a
  // different error, because data without the checkpoint is found on this node.
  const std::string refused = fmt::format("backup: invalid argument: chunk {} (index 1) has no checkpoint and no data "
                                          "on this node, but ",
                                          never.to_string());
  struct Case {
    std::string name;
    std::function<void(storage::BackupVolumeRequest&)> mutate;
    std::string error;  // prefix of the message; empty: backed up as zeros
  };
  // The order matters: a keep-set sent by one case stays for the next. The first six rely on the
  // set with no peers sent above, and the last four send their own. Of three replicas, this node
  // and one empty peer make the majority of two; with both peers unreachable it is one of three. A
  // single replica that holds data decides against zeros even where two others hold nothing.
  std::vector<Case> cases{
      {"data here without the checkpoint", [&](auto& r) { r.mutable_chunks(1)->set_chunk_id(bare.to_string()); },
       fmt::format("backup: snapshot {} not found for chunk {}", cp.to_simple(), bare.to_string())},
      {"created here, never written", [&](auto& r) { r.mutable_chunks(1)->set_chunk_id(created.to_string()); }, ""},
      {"stamped here (a floor), never written", [&](auto& r) { r.mutable_chunks(1)->set_chunk_id(stamped.to_string()); },
       ""},
      {"watermarks hold data",
       [&](auto& r) {
         // This prior has no data at index 1, so the refusal can only come from the watermarks,
         // where the 4 says extent 1 had a commit. A prior must be named, as since values without
         // one are refused for that reason alone.
         r.set_prior_manifest_key(full->manifest_key());
         r.mutable_chunks(1)->add_since(0);
         r.mutable_chunks(1)->add_since(4);
       },
       refused + "the caller's watermarks say it held committed data at the prior backup"},
      {"the prior backup holds data", [&](auto& r) { r.set_prior_manifest_key(holder->manifest_key()); },
       refused + "the prior backup holds data of it"},
      {"a diff over a prior without it", [&](auto& r) { r.set_prior_manifest_key(full->manifest_key()); }, ""},
      {"kept elsewhere", [&](auto&) { keep({{a, {}}, {bare, {}}}); },
       refused + "this node does not keep it, so its data would be on other nodes"},
      {"a replica holds data", [&](auto&) { keep({{a, {}}, {never, {empty.addr, holding.addr}}}); },
       refused + fmt::format("its replica at {} holds data of it (this node's copy is behind)", holding.addr)},
      {"a majority holds nothing, one replica unreachable", [&](auto&) { keep({{a, {}}, {never, {gone, empty.addr}}}); },
       ""},
      {"too few replicas answer", [&](auto&) { keep({{a, {}}, {never, {gone, gone_too}}}); },
       refused + "only 1 of its 3 replicas could be shown to hold nothing of it, and a majority is needed; "},
  };
  for (const auto& c : cases) {
    auto req = request("sparse-case", cp, {{a, 0}, {never, 1}});
    c.mutate(req);
    auto got = backup(req);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().error_message();
      // All accepted cases store under the same id, so the manifest is read back before the next
      // case replaces it. Whatever stands at index 1, the entries must equal those of the first
      // full backup.
      EXPECT_EQ(Manifest::from_json(get(got->manifest_key()))->chunks, m.chunks) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name << ": backed up";
    EXPECT_EQ(got.error().error_code(), StatusCode::INTERNAL) << c.name;
    EXPECT_TRUE(got.error().error_message().starts_with(c.error)) << c.name << ": " << got.error().error_message();
  }
  // Judging the chunk, whether accepted or refused, must not create its directory here.
  EXPECT_FALSE(fs::exists(dir_ / never.to_string()));
}

// The refusals share one backup id, e2, so a single lookup at the end shows whether one of them
// left a manifest behind.
TEST_F(BackupTest, RefusalsAndEmptyBackups) {
  kovra::Uuid cp = kovra::Uuid::v4();
  write(chunk_of(4), 0, blocks(1, 0x11), 1);  // on this node, without the checkpoint
  // An empty volume with a scope given with its slash: a manifest with no entries.
  auto empty = backup(request("e1", cp, {}, "tenant-a/"));
  // The scope given with its slash leads to the same key as the one without: no second slash is
  // added.
  ASSERT_TRUE(empty) << empty.error().error_message();
  EXPECT_EQ(empty->manifest_key(), "tenant-a/manifests/e1.json");
  EXPECT_EQ(empty->watermarks_size(), 0);
  EXPECT_TRUE(Manifest::from_json(get(empty->manifest_key()))->chunks.empty());

  struct Case {
    std::string name;
    std::function<void(storage::BackupVolumeRequest&)> mutate;
    StatusCode code;
    std::string text;  // prefix of the message
  };
  // Each case starts from a valid request with no chunks, so an added chunk is the sole one and
  // the change made is the only reason to refuse. With nothing to upload before it, the manifest
  // is the first PUT that a wrong secret makes fail.
  std::vector<Case> cases{
      {"no repository", [](auto& r) { r.clear_repository(); }, StatusCode::INVALID_ARGUMENT,
       "backup needs a repository ref"},
      {"blank scope", [](auto& r) { r.mutable_repository()->set_scope(" \t"); }, StatusCode::INVALID_ARGUMENT,
       "repository ref needs an endpoint, a bucket and a scope"},
      {"bad endpoint", [](auto& r) { r.mutable_repository()->set_endpoint("not a url"); }, StatusCode::INTERNAL,
       "repo client: repository config: endpoint \"not a url\" is not a URL: "},
      {"bad checkpoint", [](auto& r) { r.set_checkpoint_id("cp"); }, StatusCode::INVALID_ARGUMENT, "checkpoint_id: "},
      {"bad chunk", [](auto& r) { r.add_chunks()->set_chunk_id("c"); }, StatusCode::INVALID_ARGUMENT, "chunk_id: "},
      {"unsafe backup id", [](auto& r) { r.set_backup_id("../x"); }, StatusCode::INVALID_ARGUMENT, "backup_id \"../x\""},
      {"since without prior",
       [](auto& r) {
         // This chunk has neither data nor a checkpoint here, yet the error is about the since
         // value: that check comes before the chunk itself is looked at.
         auto* c = r.add_chunks();
         c->set_chunk_id(chunk_of(3).to_string());
         c->set_chunk_index(2);
         c->add_since(1);
       },
       StatusCode::INTERNAL,
       "backup: invalid argument: backup e2: chunk 2 carries a since-watermark but no prior manifest resolved"},
      {"missing checkpoint", [](auto& r) { r.add_chunks()->set_chunk_id(chunk_of(4).to_string()); },
       StatusCode::INTERNAL, "backup: "},
      {"wrong secret", [](auto& r) { r.mutable_repository()->set_secret_key("not-the-secret"); }, StatusCode::INTERNAL,
       "backup: io error: repository: repository PUT tenant-a/manifests/e2.json"},
  };
  for (const auto& c : cases) {
    auto req = request("e2", cp, {});
    c.mutate(req);
    auto got = backup(req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().error_code(), c.code) << c.name << ": " << got.error().error_message();
    // Only the start is compared, since some messages end in details of the parser or the server.
    EXPECT_TRUE(got.error().error_message().starts_with(c.text)) << c.name << ": " << got.error().error_message();
  }
  // Sent directly because get() expects status 200, while here the object must be absent.
  auto resp = client_->send("GET", client_->object_path("tenant-a/manifests/e2.json"), "", {}, {});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
}

}  // namespace
}  // namespace kovra::stor_node
