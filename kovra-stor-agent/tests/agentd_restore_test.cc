// Restores and templates end to end, all real processes: kovra-stor-agentd, three kovra-stor-noded
// and a signature-checking S3 server (moto_server, whose log shows every request), with the test
// front end reading volumes back. Images are uploaded with the backup side's own functions;
// hostile manifests are plain uploads.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <zstd.h>

#include <fstream>
#include <future>
#include <thread>

#include "agentd_repo_fixture.h"
#include "kovra/base/chunk_id.h"
#include "kovra/stor_agent/data/attach.h"
#include "repo_image.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;
using kovra::repo::S3Client;

constexpr uint64_t kMiB = 1 << 20;

// Peak resident memory of a process (VmHWM), in bytes.
uint64_t peak_rss(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// One zstd frame of `bytes` zeros, compressed as it is produced.
std::vector<uint8_t> zstd_of_zeros(uint64_t bytes) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::vector<uint8_t> zeros(4 * kMiB, 0), out(ZSTD_CStreamOutSize()), frame;
  for (uint64_t done = 0; done < bytes; done += zeros.size()) {
    bool last = done + zeros.size() >= bytes;
    ZSTD_inBuffer in{zeros.data(), std::min<uint64_t>(zeros.size(), bytes - done), 0};
    size_t left;
    do {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      left = ZSTD_compressStream2(cctx.get(), &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      EXPECT_FALSE(ZSTD_isError(left));
      if (ZSTD_isError(left)) return frame;
      frame.insert(frame.end(), out.begin(), out.begin() + o.pos);
    } while (in.pos < in.size || (last && left != 0));
  }
  return frame;
}

// Where two byte strings first differ, for a readable failure on megabytes.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return fmt::format("{} bytes, want {}", got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) return fmt::format("byte {} is {:#04x}, want {:#04x}", i, got[i], want[i]);
  }
  return "equal";
}

class AgentdRestore : public AgentdRepoTest {
 protected:
  S3Client client(const std::string& scope = "") { return *S3Client::create(server().target(scope)); }
  // A fresh prefix per test: tests share the server, not their objects.
  std::string prefix() { return "images/" + kovra::Uuid::v4().to_simple() + "/"; }

  kovra::storage::EnsureVolumeRequest request(const kovra::Uuid& id, uint64_t size,
                                              std::vector<std::string> replicas = {}) const {
    return ensure_request(id, size, 1, replicas.empty() ? replica_list(*nodes_) : replicas);
  }
  // The test server as a request names it, under `scope`.
  void set_repository(kovra::storage::RepositoryRef& repo, const std::string& scope, std::string secret = "") {
    auto target = server().target();
    repo.set_endpoint(target.endpoint);
    repo.set_region(target.region);
    repo.set_bucket(target.bucket);
    repo.set_scope(scope);
    repo.set_access_key(target.access_key);
    repo.set_secret_key(secret.empty() ? target.secret_key : secret);
  }
  // A node's BackupVolume of the first `chunks` chunks of `volume` from checkpoint `freeze`, to the
  // test server under `scope`; and the DeleteCheckpoint that drops the freeze afterwards.
  kovra::storage::BackupVolumeRequest backup_request(const kovra::Uuid& volume, uint32_t chunks,
                                                     const kovra::Uuid& freeze, uint64_t size,
                                                     const std::string& backup_id, const std::string& scope) {
    kovra::storage::BackupVolumeRequest req;
    for (uint32_t i = 0; i < chunks; ++i) {
      auto* ref = req.add_chunks();
      ref->set_chunk_id(kovra::ChunkId::of(volume, i).to_string());
      ref->set_chunk_index(i);
    }
    req.set_checkpoint_id(freeze.to_string());
    req.set_logical_size(size);
    req.set_backup_id(backup_id);
    req.set_created_at("2026-12-14T06:00:00Z");
    set_repository(*req.mutable_repository(), scope);
    return req;
  }
  static kovra::storage::DeleteCheckpointRequest drop_request(const kovra::storage::BackupVolumeRequest& backup) {
    kovra::storage::DeleteCheckpointRequest drop;
    for (const auto& ref : backup.chunks()) drop.add_chunk_ids(ref.chunk_id());
    drop.set_checkpoint_id(backup.checkpoint_id());
    return drop;
  }
  // A clone source on the test server: `scope` as a request gives it, an optional manifest key.
  void set_source(kovra::storage::EnsureVolumeRequest& req, const std::string& scope,
                  std::optional<std::string> manifest_key = std::nullopt, std::string secret = "") {
    auto* src = req.mutable_clone_source();
    set_repository(*src->mutable_repository(), scope, std::move(secret));
    if (manifest_key) src->set_manifest_key(*manifest_key);
  }
  std::string token(const std::string& manifest_key) const {
    return fmt::format("repo:{}/{}", kovra::testing::S3TestServer::kBucket, manifest_key);
  }
  // EnsureVolume with a deadline, so that a call stuck on a held replica cannot hang the test.
  std::expected<kovra::storage::VolumeHandle, grpc::Status> ensure(const kovra::storage::EnsureVolumeRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return agent_->client().ensure_volume(req, &ctx);
  }
  // Ensures and connects the test front end to the volume.
  std::unique_ptr<VhostFrontend> serve(const kovra::storage::EnsureVolumeRequest& req) {
    auto r = ensure(req);
    EXPECT_TRUE(r.has_value()) << r.error().error_message() << "\n" << agent_->proc().out();
    if (!r) return nullptr;
    EXPECT_TRUE(wait_for_path(socket_of(r->path())));
    return ready_frontend(socket_of(r->path()));
  }
  // The first `length` bytes of a volume through a fresh front end.
  std::vector<uint8_t> read_volume(const kovra::storage::EnsureVolumeRequest& req, uint64_t length) {
    auto fe = serve(req);
    if (!fe) return {};
    auto got = fe_read_bytes(*fe, 0, length);
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::vector<uint8_t>());
  }

};

// A template onto a fresh volume whose block 0 is zero: copied, the record complete, the bytes
// those of the image (unlisted chunks zero, the short last chunk merged), each object fetched by
// exactly one signed GET. A volume that already holds data is skipped and nothing is written.
TEST_F(AgentdRestore, TemplateCopiedOntoAFreshVolumeAndSkippedOverData) {
  const uint64_t cs = kMiB, size = 16 * kMiB;
  auto c = client();
  auto p = prefix();
  auto image = upload_image(c, "", p + "manifest.json", cs, 7 * cs + 5000,
                            {{0, image_bytes(cs, 1, true)},
                             {2, image_bytes(cs, 2, false)},
                             {5, image_bytes(cs / 2, 3, true)},
                             {7, image_bytes(5000, 4, false)}});
  auto id = kovra::Uuid::v4();
  auto req = request(id, size);
  set_source(req, p);
  auto fe = serve(req);
  ASSERT_TRUE(fe);
  auto rec = record_on_disk(store(), id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->hydrated_from, token(p + "manifest.json"));
  EXPECT_EQ(rec->copy_state, CopyState::Complete);
  EXPECT_TRUE(rec->hydrated);
  EXPECT_FALSE(rec->background);
  auto got = fe_read_bytes(*fe, 0, size);
  ASSERT_TRUE(got);
  auto want = image.bytes;
  want.resize(size, 0);
  EXPECT_TRUE(*got == want) << first_difference(*got, want);
  EXPECT_NE(agent_->proc().out().find("volume materialized from repository"), std::string::npos);

  std::string log = server().log();
  auto manifest_gets = logged(log, "GET", p + "manifest.json");
  EXPECT_EQ(manifest_gets.total, 1);
  EXPECT_EQ(manifest_gets.ok, 1);
  for (const auto& e : image.manifest.chunks) {
    auto gets = logged(log, "GET", "chunks/" + e.digest);
    EXPECT_EQ(gets.total, 1) << "chunk " << e.idx;
    EXPECT_EQ(gets.ok, 1) << "chunk " << e.idx << ": every GET is signed and answered";
  }

  // Data away from block 0 on a volume the agent has no record of: skipped.
  auto written = kovra::Uuid::v4();
  {
    auto attached = attach_volume({written, size, 1, {ChunkReplicas{nodes_->addrs(), 1}}});
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    ASSERT_TRUE(attached->volume->write(3, split_blocks(block_of(0x77).data(), 4096)).has_value());
    ASSERT_TRUE(attached->volume->flush().has_value());
  }
  auto skip = request(written, size);
  set_source(skip, p);
  auto skipped = read_volume(skip, 4 * 4096);
  std::vector<uint8_t> before(4 * 4096, 0);
  std::fill_n(before.begin() + 3 * 4096, 4096, 0x77);
  EXPECT_TRUE(skipped == before) << first_difference(skipped, before);
  rec = record_on_disk(store(), written);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->hydrated_from) << "a skipped source is not recorded";
  EXPECT_EQ(logged(server().log(), "GET", p + "manifest.json").total, 1) << "nothing was read for the skip";
}

// A guest flush on the served volume never reuses the flush number of the copy's barrier. With
// node 2 down for the guest's first flush, node 2 must come back as lagging and be levelled;
// were the number reused, it would hold the same version with other contents, be left out as
// divergent, and once node 0 failed too, the volume could not be served at all.
TEST_F(AgentdRestore, TheGuestsFirstFlushAfterACopyLevelsANodeThatMissedIt) {
  const uint64_t cs = kMiB, size = 8 * kMiB;
  auto p = prefix();
  upload_image(client(), "", p + "manifest.json", cs, cs, {{0, image_bytes(cs, 40, true)}});
  auto id = kovra::Uuid::v4();
  auto req = request(id, size);
  set_source(req, p);
  auto reserve = [&](std::unique_ptr<VhostFrontend>& fe) {
    fe.reset();
    ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 10s));
    fe = serve(req);
    ASSERT_TRUE(fe) << agent_->proc().out();
  };
  auto fe = serve(req);
  ASSERT_TRUE(fe);
  nodes_->kill(2);
  ASSERT_TRUE(fe_write(*fe, 0, 0x5c));
  ASSERT_TRUE(fe_flush(*fe));
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  reserve(fe);
  if (HasFatalFailure()) return;
  auto h = reported(*agent_, id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->reachable_replicas(), 3u);
  EXPECT_EQ(h->needs_repair(), 0u) << "node 2 was levelled at activation";
  nodes_->kill(0);
  reserve(fe);
  if (HasFatalFailure()) return;
  EXPECT_EQ(fe_read(*fe, 0), block_of(0x5c));
}

// Every failure of a materialization answers its status and leaves nothing served; hostile
// manifests are refused as protocol faults while the agent serves its other volumes and its
// memory stays bounded.
TEST_F(AgentdRestore, FailuresAndHostileManifestsLeaveNothingServed) {
  const uint64_t cs = kMiB, size = 16 * kMiB;
  auto c = client();
  auto p = prefix();

  // A volume being served all along.
  auto served = kovra::Uuid::v4();
  auto fe = serve(request(served, size));
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, 0, 0x42));
  ASSERT_TRUE(fe_flush(*fe));

  auto chunk = image_bytes(cs, 10, true);
  auto blob = *kovra::repo::encode_blob(chunk);
  ASSERT_TRUE(kovra::repo::put_content_blob(c, "", blob.digest, blob.stored));
  auto manifest_with = [&](uint64_t chunk_size, uint64_t logical_size, std::vector<kovra::repo::ChunkEntry> entries) {
    kovra::repo::Manifest m;
    m.chunk_size = chunk_size;
    m.logical_size = logical_size;
    m.created_at = "2026-01-01T00:00:00Z";
    m.chunks = std::move(entries);
    return m.to_json();
  };
  auto entry = [&](uint64_t idx) { return blob.entry(idx); };

  std::string missing = kovra::repo::hex_digest(image_bytes(10, 11, false));
  auto zeros = std::vector<uint8_t>(4096, 0);
  auto liar = kovra::repo::ChunkEntry{0, kovra::repo::hex_digest(image_bytes(4096, 12, false)), 4096, 4096,
                                      kovra::repo::Codec::Raw};
  ASSERT_TRUE(kovra::repo::put_content_blob(c, "", liar.digest, zeros));
  auto short_entry = entry(0);
  short_entry.raw_len += 1;
  auto bomb = zstd_of_zeros(uint64_t{1} << 30);
  auto bomb_entry = kovra::repo::ChunkEntry{0, kovra::repo::hex_digest(std::vector<uint8_t>(cs, 0)),
                                            static_cast<uint32_t>(cs), static_cast<uint32_t>(bomb.size()),
                                            kovra::repo::Codec::Zstd};
  ASSERT_TRUE(kovra::repo::put_content_blob(c, "", bomb_entry.digest, bomb));
  auto hostile = [&](std::string_view field, std::string_view value) {
    auto e = entry(0);
    std::string json = manifest_with(cs, cs, {e});
    std::string from = fmt::format("\"{}\": ", field);
    size_t at = json.find(from, json.find("\"chunks\"")) + from.size();
    return json.replace(at, json.find_first_of(",\n", at) - at, value);
  };

  const struct {
    std::string name;
    std::string manifest;  // empty: none uploaded
    std::string secret;    // empty: the right one
    int code;
    std::string message;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"none", "", "", 5, fmt::format("repository manifest {}none/manifest.json not found", p)},
      {"secret", manifest_with(cs, cs, {entry(0)}), server().secret_key() + "x", 14,
       fmt::format("repository: repository GET {}secret/manifest.json failed: HTTP 403 SignatureDoesNotMatch: …", p)},
      {"chunk-missing", manifest_with(cs, cs, {kovra::repo::ChunkEntry{0, missing, 10, 10, kovra::repo::Codec::Raw}}),
       "", 13, fmt::format("repository: repository integrity: chunk {} referenced by the manifest is missing", missing)},
      {"mismatch", manifest_with(cs, cs, {liar}), "", 13,
       fmt::format("repository: repository integrity: chunk digest mismatch: expected {}, got {}", liar.digest,
                   kovra::repo::hex_digest(zeros))},
      {"short", manifest_with(2 * cs, 2 * cs, {short_entry}), "", 13,
       fmt::format("repository: repository integrity: chunk {} decoded to {} bytes, manifest says {}", blob.digest,
                   cs, cs + 1)},
      {"too-big", manifest_with(cs, size + 4096, {entry(0)}), "", 3,
       fmt::format("invalid argument: manifest {}too-big/manifest.json describes a {}-byte image, which does not fit "
                   "the {}-byte volume",
                   p, size + 4096, size)},
      {"odd", manifest_with(6144, 6144, {}), "", 3,
       fmt::format("invalid argument: manifest {}odd/manifest.json declares chunk_size 6144, which is not a multiple "
                   "of the 4096-byte block; …",
                   p)},
      {"idx", hostile("idx", "1152921504606846976"), "", 13,
       "repository: repository protocol: manifest chunk 1152921504606846976 ends beyond the 64-bit byte range "
       "(chunk_size 1048576, raw_len 1048576)"},
      {"raw-len", hostile("raw_len", "1048577"), "", 13,
       "repository: repository protocol: manifest chunk 0 has raw_len 1048577, more than its chunk_size 1048576"},
      {"huge", manifest_with(uint64_t{1} << 62, cs, {entry(0)}), "", 13,
       "repository: repository protocol: manifest declares chunk_size 4611686018427387904, more than the 4294967296 "
       "bytes a reader accepts"},
      {"path", hostile("digest", "\"../x\""), "", 13,
       "repository: repository protocol: manifest chunk 0 names digest \"../x\", which is not 64 lower-case "
       "hexadecimal characters"},
      {"bomb", manifest_with(cs, cs, {bomb_entry}), "", 13,
       fmt::format("repository: repository integrity: chunk {} decoded to {} bytes, manifest says {}",
                   bomb_entry.digest, cs + 1, cs)},
  };
  for (const auto& tc : cases) {
    if (!tc.manifest.empty()) put_text(c, p + tc.name + "/manifest.json", tc.manifest);
    auto id = kovra::Uuid::v4();
    auto req = request(id, size);
    set_source(req, p + tc.name, std::nullopt, tc.secret);
    auto r = ensure(req);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(static_cast<int>(r.error().error_code()), tc.code) << tc.name << ": " << r.error().error_message();
    if (tc.message.ends_with("…")) {
      std::string head = tc.message.substr(0, tc.message.size() - std::string("…").size());
      EXPECT_TRUE(r.error().error_message().starts_with(head)) << tc.name << ": " << r.error().error_message();
    } else {
      EXPECT_EQ(r.error().error_message(), tc.message) << tc.name;
    }
    EXPECT_FALSE(reported(*agent_, id)) << tc.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "run" / (id.to_simple() + ".sock"))) << tc.name;
  }

  // The agent kept serving the other volume, and the bomb cost it no more than its chunk.
  EXPECT_FALSE(agent_->proc().wait(0ms)) << "the agent exited";
  ASSERT_TRUE(fe_write(*fe, 1, 0x43));
  ASSERT_TRUE(fe_flush(*fe));
  EXPECT_EQ(fe_read(*fe, 0), block_of(0x42));
  EXPECT_EQ(fe_read(*fe, 1), block_of(0x43));
  uint64_t peak = peak_rss(agent_->proc().pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, uint64_t{256} << 20) << "a 1 GiB decompression bomb against a 1 MiB chunk";
}

// The agent SIGKILLed in a copy: before its flush barrier the record stays "begun", after it
// "writing". A restarted agent then answers as the registry rules say, and the same source
// completes the copy. Two proxies in front of the nodes hold the writes (before the barrier) or
// the flushes (after it), so the copies stop where the kill must find them.
TEST_F(AgentdRestore, KilledMidCopyLeavesBegunOrWritingAndReEnsureAnswersByTheRecord) {
  const uint64_t cs = kMiB, size = 8 * kMiB;
  auto c = client();
  auto ps = prefix(), pt = prefix();
  auto s_image = upload_image(c, "", ps + "manifest.json", cs, 3 * cs,
                              {{0, image_bytes(cs, 20, true)}, {2, image_bytes(cs, 21, false)}});
  auto t_image = upload_image(c, "", pt + "manifest.json", cs, 2 * cs, {{1, image_bytes(cs, 22, true)}});
  std::vector<std::unique_ptr<LyingProxy>> proxies;
  for (size_t i = 0; i < 3; ++i) {
    proxies.push_back(std::make_unique<LyingProxy>(nodes_->port(i), [](const auto&) { return false; }));
  }
  std::vector<std::string> via_proxies;
  for (auto& px : proxies) via_proxies.push_back(px->addr());

  // Starts copies of S onto `ids` through the proxies, waits until each has recorded `state`
  // and the first two proxies hold a frame of each copy, then kills the agent.
  auto crash = [&](const std::vector<kovra::Uuid>& ids, CopyState state) {
    std::vector<std::future<std::expected<kovra::storage::VolumeHandle, grpc::Status>>> calls;
    // The proxies count every frame they ever held: this round's are those above these.
    const int held0 = proxies[0]->held(), held1 = proxies[1]->held();
    for (const auto& id : ids) {
      auto req = request(id, size, via_proxies);
      set_source(req, ps);
      calls.push_back(std::async(std::launch::async, [this, req] { return ensure(req); }));
    }
    bool stopped = eventually(
        [&] {
          for (const auto& id : ids) {
            auto rec = record_on_disk(store(), id);
            if (!rec || rec->copy_state != state) return false;
          }
          return proxies[0]->held() - held0 >= static_cast<int>(ids.size()) &&
                 proxies[1]->held() - held1 >= static_cast<int>(ids.size());
        },
        30s);
    ASSERT_TRUE(stopped) << agent_->proc().out() << nodes_->logs();
    agent_->proc().kill();
    for (auto& call : calls) EXPECT_FALSE(call.get().has_value()) << "the call died with the agent";
    for (const auto& id : ids) {
      auto rec = record_on_disk(store(), id);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->copy_state, state);
      EXPECT_EQ(rec->hydrated_from, token(ps + "manifest.json"));
    }
    for (auto& px : proxies) px->hold_when(nullptr);
    start_agent();
  };
  auto holding = [&](auto pred) {
    for (size_t i = 0; i < 2; ++i) proxies[i]->hold_when(pred);
  };

  std::vector<kovra::Uuid> begun = {kovra::Uuid::v4(), kovra::Uuid::v4(), kovra::Uuid::v4()};
  holding([](const kovra::stor_wire::Message& m) { return m.is<kovra::stor_wire::Write>(); });
  crash(begun, CopyState::Begun);
  if (HasFatalFailure()) return;
  std::vector<kovra::Uuid> writing = {kovra::Uuid::v4(), kovra::Uuid::v4(), kovra::Uuid::v4()};
  int held_before = proxies[0]->held();
  holding([](const kovra::stor_wire::Message& m) { return m.is<kovra::stor_wire::Flush>(); });
  crash(writing, CopyState::Writing);
  if (HasFatalFailure()) return;
  EXPECT_GE(proxies[0]->held() - held_before, 3);

  // The restarted agent, straight to the nodes.
  auto with = [&](const kovra::Uuid& id, std::optional<std::string> scope) {
    auto req = request(id, size);
    if (scope) set_source(req, *scope);
    return req;
  };
  auto bytes_of = [&](const RepoImage& image) {
    auto b = image.bytes;
    b.resize(3 * cs, 0);
    return b;
  };
  const std::vector<uint8_t> zeros(3 * cs, 0);

  // "begun": no source drops the record and serves the untouched disk; another source or the
  // same one copies afresh.
  auto got = read_volume(with(begun[0], std::nullopt), 3 * cs);
  EXPECT_TRUE(got == zeros) << first_difference(got, zeros);
  EXPECT_FALSE(record_on_disk(store(), begun[0])->hydrated_from);
  got = read_volume(with(begun[1], pt), 3 * cs);
  EXPECT_TRUE(got == bytes_of(t_image)) << first_difference(got, bytes_of(t_image));
  EXPECT_EQ(record_on_disk(store(), begun[1])->hydrated_from, token(pt + "manifest.json"));
  EXPECT_EQ(record_on_disk(store(), begun[1])->copy_state, CopyState::Complete);
  got = read_volume(with(begun[2], ps), 3 * cs);
  EXPECT_TRUE(got == bytes_of(s_image)) << first_difference(got, bytes_of(s_image));
  EXPECT_EQ(record_on_disk(store(), begun[2])->copy_state, CopyState::Complete);

  // "writing": no source and another source are refused; the same source completes the copy.
  auto refused = ensure(with(writing[0], std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(refused.error().error_message().find("no materialization source is asserted for this volume any more"),
            std::string::npos)
      << refused.error().error_message();
  refused = ensure(with(writing[1], pt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(refused.error().error_message().find("materializing " + token(pt + "manifest.json") +
                                                 " over it would leave the two images mixed"),
            std::string::npos)
      << refused.error().error_message();
  for (const auto& id : {writing[0], writing[1]}) {
    EXPECT_FALSE(reported(*agent_, id));
    EXPECT_EQ(record_on_disk(store(), id)->copy_state, CopyState::Writing);
  }
  got = read_volume(with(writing[2], ps), 3 * cs);
  EXPECT_TRUE(got == bytes_of(s_image)) << first_difference(got, bytes_of(s_image));
  EXPECT_EQ(record_on_disk(store(), writing[2])->copy_state, CopyState::Complete);
  EXPECT_TRUE(record_on_disk(store(), writing[2])->hydrated);
}

// Backup -> restore: a volume written through the agent, checkpointed, backed up by one storage
// node under scope "tenant-a" and restored into a new volume by its manifest key reads back byte
// for byte, with exactly one signed GET per chunk; again after a differential backup.
TEST_F(AgentdRestore, BackupRestoreRoundTripFullThenDifferential) {
  const uint64_t slice = 16 * kMiB, size = 4 * slice;
  auto source = kovra::Uuid::v4();
  auto fe = serve(request(source, size));
  ASSERT_TRUE(fe);
  std::vector<uint8_t> expected(size, 0);
  auto put = [&](uint64_t offset, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
    ASSERT_TRUE(fe_write_bytes(*fe, offset, std::move(bytes)));
  };
  put(0, image_bytes(kMiB, 30, true));
  put(2 * slice + 10 * 4096, image_bytes(256 * 1024, 31, false));
  put(size - 4096, image_bytes(4096, 32, false));
  ASSERT_TRUE(fe_flush(*fe));

  auto channel = grpc::CreateChannel(nodes_->control_addr(0), grpc::InsecureChannelCredentials());
  kovra::storage::StorNodeServiceClient node(channel);
  auto backup = [&](const std::string& backup_id, std::optional<kovra::storage::BackupVolumeResponse> prior) {
    auto cp = kovra::Uuid::v4();
    kovra::storage::CheckpointVolumeRequest creq;
    creq.set_volume_id(source.to_string());
    creq.set_checkpoint_id(cp.to_string());
    auto taken = agent_->client().checkpoint_volume(creq);
    EXPECT_TRUE(taken.has_value()) << taken.error().error_message();
    kovra::storage::BackupVolumeRequest req;
    auto* ref = req.add_chunks();
    ref->set_chunk_id(kovra::ChunkId::of(source, 0).to_string());
    ref->set_chunk_index(0);
    if (prior) {
      for (uint64_t seq : prior->watermarks(0).commit_seq()) ref->add_since(seq);
      req.set_prior_manifest_key(prior->manifest_key());
    }
    req.set_checkpoint_id(cp.to_string());
    req.set_logical_size(size);
    req.set_backup_id(backup_id);
    req.set_created_at("2026-02-03T04:05:06Z");
    set_repository(*req.mutable_repository(), "tenant-a");
    auto done = node.backup_volume(req);
    EXPECT_TRUE(done.has_value()) << done.error().error_message() << nodes_->logs();
    return done;
  };
  // Restores the manifest into a new volume and checks its bytes and the GETs it made.
  auto restore = [&](const std::string& manifest_key) {
    std::string log_before = server().log();
    auto id = kovra::Uuid::v4();
    auto req = request(id, size);
    set_source(req, "tenant-a", manifest_key);
    auto got = read_volume(req, size);
    EXPECT_TRUE(got == expected) << first_difference(got, expected);
    EXPECT_EQ(record_on_disk(store(), id)->copy_state, CopyState::Complete);
    std::string log = server().log().substr(log_before.size());
    auto json = client().get_object(manifest_key);
    ASSERT_TRUE(json && *json);
    auto manifest = kovra::repo::Manifest::from_json(**json);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_FALSE(manifest->chunks.empty());
    EXPECT_EQ(logged(log, "GET", manifest_key).total, 1);
    for (const auto& e : manifest->chunks) {
      auto gets = logged(log, "GET", "tenant-a/chunks/" + e.digest);
      EXPECT_EQ(gets.total, 1) << "slice " << e.idx;
      EXPECT_EQ(gets.ok, 1) << "slice " << e.idx;
    }
  };

  auto full = backup("rt-full", std::nullopt);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->manifest_key(), "tenant-a/manifests/rt-full.json");
  restore(full->manifest_key());

  put(slice + 8192, image_bytes(512 * 1024, 33, true));
  put(3 * slice, image_bytes(4096, 34, false));
  ASSERT_TRUE(fe_flush(*fe));
  auto diff = backup("rt-diff", *full);
  ASSERT_TRUE(diff.has_value());
  restore(diff->manifest_key());
}

// A disk nobody serves, backed up from a replica that missed a flush: P10 flushed on all three
// nodes, node 1 down, P11 flushed on nodes 0 and 2, node 1 back, nothing serving the disk. Node 1
// freezes and backs the disk up as the node agent of its host does (its keep-set pushed first):
// the freeze is refused, saying the copy is behind and what to do, or the backup restores P11.
// After a serving levels node 1, a second pass from node 1 backs P11 up.
TEST_F(AgentdRestore, AnUnservedDiskIsNotBackedUpFromAReplicaThatMissedAFlush) {
  const uint64_t size = 16 * kMiB, block = 5;
  const std::string scope = "stale-" + kovra::Uuid::v4().to_simple();
  auto source = kovra::Uuid::v4();
  const std::string chunk = kovra::ChunkId::of(source, 0).to_string();
  // Serves the disk, writes `fill` over the block, flushes and stops serving it.
  auto write_and_stop = [&](std::optional<uint8_t> fill) {
    auto fe = serve(request(source, size));
    ASSERT_TRUE(fe);
    if (fill) {
      ASSERT_TRUE(fe_write(*fe, block, *fill));
    }
    ASSERT_TRUE(fe_flush(*fe));
    fe.reset();
    kovra::storage::RemoveVolumeRequest remove;
    remove.set_volume_id(source.to_string());
    auto removed = agent_->client().remove_volume(remove);
    ASSERT_TRUE(removed.has_value()) << removed.error().error_message();
  };
  ASSERT_NO_FATAL_FAILURE(write_and_stop(0x10));
  nodes_->kill(1);
  ASSERT_NO_FATAL_FAILURE(write_and_stop(0x11));
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();

  kovra::storage::StorNodeServiceClient node(
      grpc::CreateChannel(nodes_->control_addr(1), grpc::InsecureChannelCredentials()));
  {
    kovra::storage::OwnChunksRequest keep;
    keep.set_no_reclaim(true);
    auto* entry = keep.add_chunks();
    entry->set_chunk_id(chunk);
    entry->set_epoch(1);
    entry->set_generation(1);
    entry->set_replica_count(3);
    for (size_t peer : {0, 2}) entry->add_repair_peers(nodes_->repair_addr(peer));
    ASSERT_TRUE(node.own_chunks(keep).has_value());
  }
  // One pass of the node agent's backup step on node 1's host: freeze, ship, drop the freeze.
  auto pass = [&](const std::string& backup_id) -> std::expected<std::string, grpc::Status> {
    const auto freeze = kovra::Uuid::v4();
    kovra::storage::TakeCheckpointRequest take;
    take.add_chunk_ids(chunk);
    take.set_checkpoint_id(freeze.to_string());
    auto taken = node.take_checkpoint(take);
    // The storage node lets go of the stopped serving's session a moment after RemoveVolume answers.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !taken && taken.error().error_message().find("has a live serving session") != std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      taken = node.take_checkpoint(take);
    }
    if (!taken) return std::unexpected(taken.error());
    const auto req = backup_request(source, 1, freeze, size, backup_id, scope);
    auto shipped = node.backup_volume(req);
    (void)node.delete_checkpoint(drop_request(req));
    if (!shipped) return std::unexpected(shipped.error());
    return shipped->manifest_key();
  };
  // The block as a foreground restore and a background clone of the backup read it.
  auto restored = [&](const std::string& manifest_key) {
    std::vector<std::string> out;
    for (bool background : {false, true}) {
      auto req = request(kovra::Uuid::v4(), size);
      set_source(req, scope, manifest_key);
      req.mutable_clone_source()->set_background(background);
      auto fe = serve(req);
      if (!fe) return out;
      auto got = fe_read(*fe, block);
      out.push_back(got ? fmt::format("{:#04x}", got->front()) : std::string("a failed read"));
    }
    return out;
  };
  const std::vector<std::string> p11{"0x11", "0x11"};

  auto first = pass("stale-1");
  if (first) {
    EXPECT_EQ(restored(*first), p11) << "the backup of the replica that missed P11 ships P10";
  } else {
    EXPECT_EQ(first.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION) << first.error().error_message();
    EXPECT_NE(first.error().error_message().find("is ahead of this node's"), std::string::npos)
        << first.error().error_message();
    EXPECT_NE(first.error().error_message().find("Serve the disk"), std::string::npos) << first.error().error_message();
  }
  // A serving levels node 1; the next pass backs P11 up from it.
  ASSERT_NO_FATAL_FAILURE(write_and_stop(std::nullopt));
  auto second = pass("stale-2");
  ASSERT_TRUE(second) << second.error().error_message() << nodes_->logs();
  EXPECT_EQ(restored(*second), p11);
}

// A volume of two chunks whose guest wrote only its first MiB, backed up the way the node
// agent's backup step does it (the keep-set pushed, the disk frozen through the agent, shipped
// from this host's node, the freeze removed there): the never-written chunk is zeros in the
// backup, with no object for it; the freeze leaves no copy on any replica, so the same freeze id
// works again for the next backup; restored in the foreground and in the background, the first
// MiB comes back, everything from 4 GiB reads zeros and the second chunk is created nowhere.
TEST_F(AgentdRestore, SparseVolumeBacksUpAsZerosAndRestoresUnwritten) {
  constexpr uint64_t kChunk = uint64_t{4} << 30, size = 2 * kChunk;
  const std::string scope = "sparse-" + kovra::Uuid::v4().to_simple();
  auto two_chunks = [&](const kovra::Uuid& id) {
    auto req = request(id, size);
    *req.add_chunks() = req.chunks(0);
    return req;
  };
  auto source = kovra::Uuid::v4();
  auto fe = serve(two_chunks(source));
  ASSERT_TRUE(fe);
  const auto written = image_bytes(kMiB, 40, false);
  ASSERT_TRUE(fe_write_bytes(*fe, 0, written));
  ASSERT_TRUE(fe_flush(*fe));

  // Every node keeps both chunks, the other two nodes being their repair peers (each host's node
  // agent pushes its node's keep-set; a node honours checkpoint drops from its peers only).
  kovra::storage::StorNodeServiceClient node(
      grpc::CreateChannel(nodes_->control_addr(0), grpc::InsecureChannelCredentials()));
  for (size_t n = 0; n < nodes_->size(); ++n) {
    kovra::storage::OwnChunksRequest keep;
    for (uint32_t i = 0; i < 2; ++i) {
      auto* chunk = keep.add_chunks();
      chunk->set_chunk_id(kovra::ChunkId::of(source, i).to_string());
      chunk->set_epoch(1);
      chunk->set_generation(1);
      for (size_t peer = 0; peer < nodes_->size(); ++peer) {
        if (peer != n) chunk->add_repair_peers(nodes_->repair_addr(peer));
      }
    }
    kovra::storage::StorNodeServiceClient control(
        grpc::CreateChannel(nodes_->control_addr(n), grpc::InsecureChannelCredentials()));
    ASSERT_TRUE(control.own_chunks(keep).has_value()) << n;
  }

  const auto freeze = kovra::Uuid::v4();
  auto copies = [&] {
    size_t n = 0;
    for (size_t i = 0; i < nodes_->size(); ++i) {
      for (uint32_t c = 0; c < 2; ++c) {
        n += fs::exists(nodes_->store(i) / kovra::ChunkId::of(source, c).to_string() / ".snap" / freeze.to_simple());
      }
    }
    return n;
  };
  auto back_up = [&](const std::string& backup_id) -> std::expected<kovra::storage::BackupVolumeResponse, std::string> {
    kovra::storage::CheckpointVolumeRequest creq;
    creq.set_volume_id(source.to_string());
    creq.set_checkpoint_id(freeze.to_string());
    auto frozen = agent_->client().checkpoint_volume(creq);
    if (!frozen) return std::unexpected("freeze: " + frozen.error().error_message());
    EXPECT_EQ(copies(), 3u) << "the written chunk on every replica, the other on none";
    const auto req = backup_request(source, 2, freeze, size, backup_id, scope);
    auto shipped = node.backup_volume(req);
    EXPECT_TRUE(node.delete_checkpoint(drop_request(req)).has_value());
    if (!shipped) return std::unexpected("ship: " + shipped.error().error_message());
    return *shipped;
  };

  auto first = back_up("sparse-1");
  EXPECT_TRUE(first) << first.error() << nodes_->logs();
  EXPECT_EQ(copies(), 0u) << nodes_->logs();
  // The job stays until the control plane withdraws it: the same freeze again, a new backup id.
  auto second = back_up("sparse-2");
  ASSERT_TRUE(second) << second.error() << nodes_->logs();
  EXPECT_EQ(copies(), 0u) << nodes_->logs();

  ASSERT_EQ(second->watermarks_size(), 2);
  EXPECT_EQ(second->watermarks(1).chunk_index(), 1u);
  EXPECT_EQ(std::vector<uint64_t>(second->watermarks(1).commit_seq().begin(), second->watermarks(1).commit_seq().end()),
            std::vector<uint64_t>(64, 0));
  auto json = client().get_object(second->manifest_key());
  ASSERT_TRUE(json && *json);
  auto manifest = kovra::repo::Manifest::from_json(**json);
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->chunks.size(), 1u);  // the written MiB's slice; nothing for the zeros
  EXPECT_EQ(manifest->chunks[0].idx, 0u);
  // The scope's objects: that slice's blob and the two manifests, no object of zeros.
  auto listed = client().send("GET", "/" + std::string(kovra::testing::S3TestServer::kBucket),
                              "list-type=2&prefix=" + scope, {}, {});
  ASSERT_TRUE(listed);
  const std::string keys(listed->body.begin(), listed->body.end());
  ASSERT_EQ(listed->status, 200) << keys;
  size_t objects = 0;
  for (size_t at = keys.find("<Key>"); at != std::string::npos; at = keys.find("<Key>", at + 1)) ++objects;
  EXPECT_EQ(objects, 3u) << keys;
  EXPECT_EQ(keys.find(kovra::repo::hex_digest(std::vector<uint8_t>(16 * kMiB, 0))), std::string::npos) << keys;

  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    auto id = kovra::Uuid::v4();
    auto req = two_chunks(id);
    set_source(req, scope, second->manifest_key());
    req.mutable_clone_source()->set_background(background);
    auto restored = serve(req);
    ASSERT_TRUE(restored);
    if (background) {
      EXPECT_TRUE(eventually([&] {
        auto h = reported(*agent_, id);
        return h && !h->has_hydration();
      }, 60s));
    }
    auto head = fe_read_bytes(*restored, 0, kMiB);
    ASSERT_TRUE(head);
    EXPECT_TRUE(*head == written) << first_difference(*head, written);
    const std::vector<uint8_t> zeros(kMiB, 0);
    for (uint64_t at : {kChunk - kMiB, kChunk, size - kMiB}) {
      auto got = fe_read_bytes(*restored, at, kMiB);
      ASSERT_TRUE(got) << at;
      EXPECT_TRUE(*got == zeros) << at << ": " << first_difference(*got, zeros);
    }
    for (size_t i = 0; i < nodes_->size(); ++i) {
      EXPECT_FALSE(fs::exists(nodes_->store(i) / kovra::ChunkId::of(id, 1).to_string())) << "node " << i;
    }
  }
}

}  // namespace
}  // namespace kovra::stor_agent
