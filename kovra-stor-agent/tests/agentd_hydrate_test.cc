// Background hydration end to end, all real processes: kovra-stor-agentd, three kovra-stor-noded
// and a signature-checking S3 server (moto_server) behind a fault proxy that counts GETs per
// object and can answer 500, cut bodies short or hold requests back. The test front end plays
// the guest.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <fstream>
#include <thread>

#include "agentd_repo_fixture.h"
#include "kovra/testing/s3_fault_proxy.h"
#include "repo_image.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;
using kovra::repo::S3Client;
using kovra::testing::S3FaultProxy;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBlocksPerMiB = kMiB / 4096;

// Whether every thread of `pid` has stopped (a stop signal takes effect thread by thread).
bool stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any && !ec;
}

std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return fmt::format("{} bytes, want {}", got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) return fmt::format("byte {} (block {}) is {:#04x}, want {:#04x}", i, i / 4096, got[i], want[i]);
  }
  return "equal";
}

class AgentdHydrate : public AgentdRepoTest {
 protected:
  void SetUp() override {
    AgentdRepoTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto proxy = S3FaultProxy::start(server().port());
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    proxy_ = std::move(*proxy);
  }

  // An image of `chunks` (idx -> bytes) with 1 MiB chunks under a fresh prefix, uploaded
  // straight to the server.
  RepoImage upload(uint64_t logical, const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& chunks) {
    prefix_ = "images/" + kovra::Uuid::v4().to_simple() + "/";
    auto client = *S3Client::create(server().target(""));
    return upload_image(client, "", prefix_ + "manifest.json", kMiB, logical, chunks);
  }
  static std::string key_of(const kovra::repo::ChunkEntry& e) { return "chunks/" + e.digest; }
  std::string gets_text() const {
    std::string out = "GETs:";
    for (const auto& [k, n] : proxy_->all_gets()) out += fmt::format(" {}={}", k, n);
    return out;
  }
  // Ensures and connects the test front end to the served volume.
  std::unique_ptr<VhostFrontend> frontend(const kovra::storage::VolumeHandle& handle) {
    EXPECT_TRUE(wait_for_path(socket_of(handle.path())));
    return ready_frontend(socket_of(handle.path()));
  }

  // An EnsureVolume request whose clone source reaches the server through the proxy.
  kovra::storage::EnsureVolumeRequest request(const kovra::Uuid& id, uint64_t size, bool background = true) const {
    auto req = ensure_request(id, size, 1, replica_list(*nodes_));
    auto target = server().target();
    auto* src = req.mutable_clone_source();
    auto* repo = src->mutable_repository();
    repo->set_endpoint(proxy_->endpoint());
    repo->set_region(target.region);
    repo->set_bucket(target.bucket);
    repo->set_scope(prefix_);
    repo->set_access_key(target.access_key);
    repo->set_secret_key(target.secret_key);
    src->set_background(background);
    return req;
  }
  std::expected<kovra::storage::VolumeHandle, grpc::Status> ensure(const kovra::storage::EnsureVolumeRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return agent_->client().ensure_volume(req, &ctx);
  }
  std::string token() const {
    return fmt::format("repo:{}/{}manifest.json", kovra::testing::S3TestServer::kBucket, prefix_);
  }
  // The hydration progress ReportVolumes shows for the volume, if any.
  std::optional<kovra::storage::HydrationProgress> progress(const kovra::Uuid& id) {
    auto h = reported(*agent_, id);
    if (!h || !h->has_hydration()) return std::nullopt;
    return h->hydration();
  }
  bool completes(const kovra::Uuid& id, milliseconds limit = 60s) {
    return eventually([&] { return reported(*agent_, id) && !progress(id); }, limit);
  }

  std::unique_ptr<S3FaultProxy> proxy_;
  std::string prefix_;
};

// Served at once; unfilled blocks the guest reads come from the image (one GET for eight
// concurrent readers of one chunk), unlisted ones read zeros, the guest's own writes survive the
// sweep, and completion is logged, recorded and dropped from the report.
TEST_F(AgentdHydrate, ReadThroughWhileTheSweepRunsThenCompletion) {
  const uint64_t size = 16 * kMiB;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks;
  for (uint64_t i = 0; i < 12; ++i) {
    if (i == 3) continue;  // not listed: zeros
    chunks.emplace_back(i, image_bytes(i == 11 ? kMiB - 5000 : kMiB, static_cast<uint32_t>(100 + i), i % 2 == 0));
  }
  RepoImage image = upload(size, chunks);
  const auto& entries = image.manifest.chunks;
  // The sweep starts at chunk 0: holding its download back keeps the sweep away from the rest
  // while the guest reads.
  proxy_->set_fault(key_of(entries[0]), {S3FaultProxy::Fault::Delay, 3000ms});

  auto id = kovra::Uuid::v4();
  auto r = ensure(request(id, size));
  ASSERT_TRUE(r.has_value()) << "status " << r.error().error_code() << ": " << r.error().error_message() << agent_->proc().out();
  ASSERT_TRUE(r->has_hydration());
  EXPECT_TRUE(r->hydration().hydrating());
  EXPECT_EQ(r->hydration().hydrated_chunks(), 0u);
  EXPECT_EQ(r->hydration().total_chunks(), 11u);
  EXPECT_EQ(r->hydration().error(), "");
  auto fe = frontend(*r);
  ASSERT_TRUE(fe);

  // Eight readers of chunk 5 at once.
  std::vector<VhostFrontend::Submitted> subs;
  for (uint64_t i = 0; i < 8; ++i) {
    auto s = fe->submit({.type = kBlkIn, .sector = (5 * kBlocksPerMiB + 16 * i) * 8, .in_len = 4096});
    ASSERT_TRUE(s.has_value());
    subs.push_back(*s);
  }
  fe->kick();
  auto used = fe->wait_used(8, 30s);
  ASSERT_EQ(used.size(), 8u);
  for (const auto& u : used) {
    auto s = std::find_if(subs.begin(), subs.end(), [&](const auto& x) { return x.head == u.id; });
    ASSERT_NE(s, subs.end());
    auto done = fe->result(*s, u);
    uint64_t index = static_cast<uint64_t>(s - subs.begin());
    uint64_t off = 5 * kMiB + 16 * 4096 * index;
    EXPECT_EQ(done.status, 0) << "reader " << index;
    EXPECT_TRUE(done.data == std::vector<uint8_t>(image.bytes.begin() + off, image.bytes.begin() + off + 4096))
        << "reader " << index;
  }
  auto chunk5 = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.idx == 5; });
  EXPECT_EQ(proxy_->gets(key_of(*chunk5)), 1) << gets_text();
  // Unlisted chunk 3 and the tail past the image read zeros.
  EXPECT_EQ(*fe_read(*fe, 3 * kBlocksPerMiB + 7), block_of(0));
  EXPECT_EQ(*fe_read(*fe, 13 * kBlocksPerMiB), block_of(0));
  auto last = fe_read_bytes(*fe, 11 * kMiB + kMiB - 8192, 8192);
  ASSERT_TRUE(last);
  std::vector<uint8_t> want_last(8192, 0);
  std::copy(image.bytes.begin() + 11 * kMiB + kMiB - 8192, image.bytes.begin() + 11 * kMiB + kMiB - 5000,
            want_last.begin());
  EXPECT_TRUE(*last == want_last);

  // The guest writes into chunks the sweep has not reached (one listed, one not) and flushes.
  std::vector<uint8_t> expected = image.bytes;
  expected.resize(size, 0);
  for (uint64_t b : {7 * kBlocksPerMiB + 10, 7 * kBlocksPerMiB + 11, 3 * kBlocksPerMiB + 1, 9 * kBlocksPerMiB}) {
    ASSERT_TRUE(fe_write(*fe, b, 0xab));
    std::fill(expected.begin() + b * 4096, expected.begin() + (b + 1) * 4096, 0xab);
  }
  ASSERT_TRUE(fe_flush(*fe));

  ASSERT_TRUE(completes(id)) << agent_->proc().out();
  EXPECT_TRUE(agent_->proc().wait_for_out("stor-agent: background hydration complete — the volume no longer depends on the repository", 5s));
  auto rec = record_on_disk(store(), id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->copy_state, CopyState::Complete);
  EXPECT_TRUE(rec->hydrated);
  EXPECT_EQ(rec->hydrated_from, token());
  EXPECT_TRUE(rec->background);

  auto all = fe_read_bytes(*fe, 0, size);
  ASSERT_TRUE(all);
  EXPECT_EQ(first_difference(*all, expected), "equal");
  // Every listed chunk was downloaded exactly once: the read-through's content served the sweep.
  for (const auto& e : entries) EXPECT_EQ(proxy_->gets(key_of(e)), 1) << "chunk " << e.idx;
}

// Faults of the repository: a read of an unfilled block fails rather than read zeros while the
// repository answers 500, the progress carries the error (never a secret), the sweep retries
// after its pause and clears the error once the repository recovers. A body cut short fails the
// same way. A chunk whose content does not match its digest stalls the sweep there while later
// chunks still read through.
TEST_F(AgentdHydrate, RepositoryFaultsFailReadsAndStallTheSweepUntilRecovery) {
  const uint64_t size = 8 * kMiB;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks;
  for (uint64_t i = 0; i < 6; ++i) chunks.emplace_back(i, image_bytes(kMiB, static_cast<uint32_t>(200 + i), false));
  RepoImage image = upload(size, chunks);
  const auto& entries = image.manifest.chunks;
  proxy_->set_fault(key_of(entries[2]), {S3FaultProxy::Fault::Status500, {}});
  proxy_->set_fault(key_of(entries[4]), {S3FaultProxy::Fault::CutBody, {}});

  auto id = kovra::Uuid::v4();
  auto r = ensure(request(id, size));
  ASSERT_TRUE(r.has_value()) << "status " << r.error().error_code() << ": " << r.error().error_message();
  auto fe = frontend(*r);
  ASSERT_TRUE(fe);

  auto io_error = [&](uint64_t block) {
    auto done = fe->run({.type = kBlkIn, .sector = block * 8, .in_len = 4096});
    return done && done->status == 1;
  };
  EXPECT_TRUE(io_error(2 * kBlocksPerMiB + 3)) << "a block the repository cannot deliver read as data";
  EXPECT_TRUE(io_error(4 * kBlocksPerMiB));
  // The sweep stalls at chunk 2 with the repository's text; earlier chunks land.
  ASSERT_TRUE(eventually(
      [&] {
        auto p = progress(id);
        return p && p->hydrated_chunks() == 2 && p->error().find("HTTP 500") != std::string::npos;
      },
      20s))
      << (progress(id) ? progress(id)->error() : "no progress");
  auto p = progress(id);
  EXPECT_TRUE(p->hydrating());
  EXPECT_TRUE(p->error().starts_with("io error: hydration fetch: repository GET chunks/" + entries[2].digest +
                                     " failed: HTTP 500 InternalError: "))
      << p->error();
  EXPECT_EQ(p->error().find(server().secret_key()), std::string::npos);
  EXPECT_TRUE(agent_->proc().wait_for_out("stor-agent: background hydration stalled", 5s));
  int stalled_gets = proxy_->gets(key_of(entries[2]));
  // A later chunk still reads through while the sweep is stuck.
  auto later = fe_read(*fe, 5 * kBlocksPerMiB + 1);
  ASSERT_TRUE(later);
  EXPECT_TRUE(*later == std::vector<uint8_t>(image.bytes.begin() + 5 * kMiB + 4096, image.bytes.begin() + 5 * kMiB + 8192));

  // Recovery: the next pass (after the 5 s pause) lands everything and clears the error.
  proxy_->clear_faults();
  ASSERT_TRUE(completes(id, 30s)) << agent_->proc().out();
  EXPECT_GT(proxy_->gets(key_of(entries[2])), stalled_gets);
  EXPECT_EQ(proxy_->gets(key_of(entries[0])), 1) << "landed chunks are not downloaded again";
  auto all = fe_read_bytes(*fe, 0, size);
  ASSERT_TRUE(all);
  std::vector<uint8_t> expected = image.bytes;
  expected.resize(size, 0);
  EXPECT_EQ(first_difference(*all, expected), "equal");
  std::string logs = agent_->proc().out() + agent_->proc().err();
  EXPECT_EQ(logs.find(server().secret_key()), std::string::npos) << "a secret reached the log";

  // A chunk whose object does not hash to its digest: the sweep stalls there for good, later
  // chunks still read through.
  auto bad = image.manifest;
  auto client = *S3Client::create(server().target(""));
  auto put = client.put(key_of(bad.chunks[1]), image_bytes(kMiB, 999, false));
  ASSERT_TRUE(put.has_value());
  auto id2 = kovra::Uuid::v4();
  auto r2 = ensure(request(id2, size));
  ASSERT_TRUE(r2.has_value()) << r2.error().error_message();
  auto fe2 = frontend(*r2);
  ASSERT_TRUE(fe2);
  ASSERT_TRUE(eventually(
      [&] {
        auto q = progress(id2);
        return q && q->error().find("chunk digest mismatch: expected " + bad.chunks[1].digest) != std::string::npos;
      },
      20s));
  auto q = progress(id2);
  EXPECT_TRUE(q->hydrating());
  EXPECT_EQ(q->hydrated_chunks(), 1u);
  auto beyond = fe_read(*fe2, 4 * kBlocksPerMiB + 2);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(*beyond == std::vector<uint8_t>(image.bytes.begin() + 4 * kMiB + 8192, image.bytes.begin() + 4 * kMiB + 12288));
  EXPECT_FALSE(fe_read(*fe2, kBlocksPerMiB)) << "the mismatching chunk read as data";
}

// The agent killed in the middle of a sweep: ensuring again with the same source, even without
// asking for the background, resumes the hydration in the background, and chunks that had landed
// are not downloaded again.
TEST_F(AgentdHydrate, RestartResumesInTheBackgroundWithoutDownloadingLandedChunks) {
  const uint64_t size = 8 * kMiB;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks;
  for (uint64_t i = 0; i < 8; ++i) chunks.emplace_back(i, image_bytes(kMiB, static_cast<uint32_t>(300 + i), true));
  RepoImage image = upload(size, chunks);
  const auto& entries = image.manifest.chunks;
  proxy_->set_fault(key_of(entries[5]), {S3FaultProxy::Fault::Status500, {}});

  auto id = kovra::Uuid::v4();
  {
    auto r = ensure(request(id, size));
    ASSERT_TRUE(r.has_value()) << "status " << r.error().error_code() << ": " << r.error().error_message();
    ASSERT_TRUE(eventually(
        [&] {
          auto p = progress(id);
          return p && p->hydrated_chunks() == 5;
        },
        20s));
  }
  agent_->proc().kill();
  proxy_->clear_faults();
  auto before = proxy_->all_gets();
  start_agent();
  auto r = ensure(request(id, size, /*background=*/false));
  ASSERT_TRUE(r.has_value()) << "status " << r.error().error_code() << ": " << r.error().error_message();
  ASSERT_TRUE(r->has_hydration()) << "a background fill that never finished stays one";
  EXPECT_EQ(r->hydration().total_chunks(), 8u);
  ASSERT_TRUE(completes(id, 30s)) << agent_->proc().out();
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(proxy_->gets(key_of(entries[i])), before[key_of(entries[i])]) << "landed chunk " << i << " downloaded again";
  }
  for (uint64_t i = 5; i < 8; ++i) EXPECT_GE(proxy_->gets(key_of(entries[i])), 1);
  auto rec = record_on_disk(store(), id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->copy_state, CopyState::Complete);
  auto fe = frontend(*r);
  ASSERT_TRUE(fe);
  auto all = fe_read_bytes(*fe, 0, size);
  ASSERT_TRUE(all);
  EXPECT_EQ(first_difference(*all, image.bytes), "equal");
}

// Eight image chunks of 1 MiB; a background clone of them served until five have landed (chunk 5
// answers 500), with a guest block in chunk 6 written and flushed; then the agent is killed and
// the faults cleared. A second agent with a store (and registry) of its own is started.
struct MovedFill {
  RepoImage image;
  std::vector<uint8_t> want;  // the image, with the guest's block
  fs::path store;
};
static constexpr uint64_t kMovedSize = 8 * kMiB;
static constexpr uint64_t kGuestBlock = 6 * kBlocksPerMiB + 3;

// A background clone moved to another agent in the middle of its sweep: the first agent, which
// holds the fill's record, is killed with five of eight image chunks landed and a guest block
// written and flushed in an unlanded one; a second agent with a registry of its own is asked for
// the same volume and source. It resumes the fill: every block reads the image (the unlanded ones
// through the read-through at once, then from the sweep), the guest's block keeps the guest's
// bytes, and the fill is recorded complete in the second agent's registry. With the source gone,
// the second agent refuses the volume, naming the source, instead of serving unfilled blocks.
TEST_F(AgentdHydrate, AFillMovedToAnotherAgentMidSweepResumesThere) {
  int moves = 0;
  auto moved = [&](const kovra::Uuid& id) -> std::optional<MovedFill> {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks;
    for (uint64_t i = 0; i < 8; ++i) chunks.emplace_back(i, image_bytes(kMiB, static_cast<uint32_t>(500 + i), true));
    ++moves;
    MovedFill out{upload(kMovedSize, chunks), {}, dir_.path() / fmt::format("other-{}", moves)};
    out.want = out.image.bytes;
    std::fill_n(out.want.begin() + static_cast<std::ptrdiff_t>(kGuestBlock * 4096), 4096, 0x6b);
    proxy_->set_fault(key_of(out.image.manifest.chunks[5]), {S3FaultProxy::Fault::Status500, {}});
    start_agent();
    auto r = ensure(request(id, kMovedSize));
    EXPECT_TRUE(r.has_value()) << "status " << r.error().error_code() << ": " << r.error().error_message();
    if (!r) return std::nullopt;
    auto fe = frontend(*r);
    if (!fe || !fe_write(*fe, kGuestBlock, 0x6b) || !fe_flush(*fe)) {
      ADD_FAILURE() << "the guest's write failed";
      return std::nullopt;
    }
    const bool landed = eventually(
        [&] {
          auto p = progress(id);
          return p && p->hydrated_chunks() == 5;
        },
        20s);
    EXPECT_TRUE(landed) << agent_->proc().out();
    agent_->proc().kill();
    proxy_->clear_faults();
    fs::create_directories(out.store);
    agent_ = Agentd::start(out.store, dir_.path(), dir_.path() / fmt::format("run{}", moves));
    if (!landed || !agent_) return std::nullopt;
    return out;
  };

  auto id = kovra::Uuid::v4();
  auto fill = moved(id);
  ASSERT_TRUE(fill);
  auto r = ensure(request(id, kMovedSize));
  ASSERT_TRUE(r.has_value()) << "status " << r.error().error_code() << ": " << r.error().error_message();
  EXPECT_TRUE(r->has_hydration()) << "the moved fill is not resumed";
  auto fe = frontend(*r);
  ASSERT_TRUE(fe);
  auto all = fe_read_bytes(*fe, 0, kMovedSize);
  ASSERT_TRUE(all);
  EXPECT_EQ(first_difference(*all, fill->want), "equal") << "read at once after the move\n" << agent_->proc().out();
  ASSERT_TRUE(completes(id, 30s)) << agent_->proc().out();
  auto rec = record_on_disk(fill->store, id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->hydrated_from, token());
  EXPECT_EQ(rec->copy_state, CopyState::Complete);
  all = fe_read_bytes(*fe, 0, kMovedSize);
  ASSERT_TRUE(all);
  EXPECT_EQ(first_difference(*all, fill->want), "equal") << "read once the resumed sweep completed";
  fe.reset();

  // The source gone: refused, naming the volume and the source, and asked again the same.
  auto gone = kovra::Uuid::v4();
  ASSERT_TRUE(moved(gone));
  auto repo = *S3Client::create(server().target(""));
  auto deleted = repo.send("DELETE", repo.object_path(prefix_ + "manifest.json"), "", {}, {});
  ASSERT_TRUE(deleted && deleted->status / 100 == 2);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = ensure(request(gone, kMovedSize));
    ASSERT_FALSE(refused.has_value()) << "a fill that cannot be resumed was served";
    EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION) << refused.error().error_message();
    EXPECT_NE(refused.error().error_message().find(gone.to_string()), std::string::npos) << refused.error().error_message();
    EXPECT_NE(refused.error().error_message().find(token()), std::string::npos) << refused.error().error_message();
  }
}

// Two of three nodes stopped in the middle of a sweep: a guest write fails for want of a quorum,
// the nodes are continued and the repair loop swaps a fresh replica set in without the old set's
// flush, which may drop the sweep's unflushed fills. The sweep's barrier then comes after the
// swap, so it fills those chunks again instead of counting them as landed: once hydration reports
// complete, every block the image covers reads the image.
TEST_F(AgentdHydrate, SwapWithoutWriteQuorumMidSweepNeverCompletesWithUnfilledBlocks) {
  const uint64_t size = 8 * kMiB;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks;
  for (uint64_t i = 0; i < 8; ++i) chunks.emplace_back(i, image_bytes(kMiB, static_cast<uint32_t>(400 + i), i % 2 == 1));
  RepoImage image = upload(size, chunks);
  const auto& entries = image.manifest.chunks;
  // The sweep fills chunks 0..3 and then waits for chunk 4 until the swap is over.
  proxy_->set_fault(key_of(entries[4]), {S3FaultProxy::Fault::Delay, 120000ms});

  auto id = kovra::Uuid::v4();
  auto r = ensure(request(id, size));
  ASSERT_TRUE(r.has_value()) << "status " << r.error().error_code() << ": " << r.error().error_message();
  auto fe = frontend(*r);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(eventually([&] { return proxy_->gets(key_of(entries[4])) == 1; }, 20s));
  // The sweep writes chunk 3 while chunk 4 downloads: that fill (a 1 MiB write, milliseconds) is
  // given ample time to land before the replicas stop, so that it waits for its barrier too.
  std::this_thread::sleep_for(2s);

  nodes_->signal(1, SIGSTOP);
  nodes_->signal(2, SIGSTOP);
  ASSERT_TRUE(eventually([&] { return stopped(nodes_->pid(1)) && stopped(nodes_->pid(2)); }, 10s));
  // A guest write in a chunk the sweep has not reached fails once the replicas' deadline passes.
  auto w = fe->submit({.type = kBlkOut, .sector = 6 * kBlocksPerMiB * 8, .out = block_of(0x5c)});
  ASSERT_TRUE(w.has_value());
  fe->kick();
  auto used = fe->wait_used(1, 60s);
  nodes_->signal(1, SIGCONT);
  nodes_->signal(2, SIGCONT);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(fe->result(*w, used[0]).status, 1) << "a write without a quorum of replicas succeeded";
  ASSERT_TRUE(agent_->proc().wait_for_out("stor-agent: current replica set is below write-quorum", 30s))
      << agent_->proc().out();
  ASSERT_TRUE(agent_->proc().wait_for_out("stor-agent: replica set healed", 30s)) << agent_->proc().out();

  proxy_->clear_faults();
  ASSERT_TRUE(completes(id, 60s)) << agent_->proc().out();
  EXPECT_TRUE(agent_->proc().wait_for_out("the replica set was swapped between a hydration fill and its barrier", 1s));
  auto all = fe_read_bytes(*fe, 0, size);
  ASSERT_TRUE(all);
  EXPECT_EQ(first_difference(*all, image.bytes), "equal");
}

// SIGINT while the repository holds requests back (it takes them and does not answer): the
// sweep's download of the first chunk, and in the second case also a guest's read through the
// repository of a chunk the sweep has not reached. The agent ends with status 0 within the stop's
// bound. The stopping agent does not answer the read it had to cut short: once the repository
// answers again, the next agent serves it, with the image's bytes, to the front end that resumes
// its rings.
TEST_F(AgentdHydrate, ASigintEndsWithinItsBoundWhileTheRepositoryHoldsRequestsBack) {
  const uint64_t size = 8 * kMiB;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks;
  for (uint64_t i = 0; i < 6; ++i) chunks.emplace_back(i, image_bytes(kMiB, static_cast<uint32_t>(300 + i), false));
  RepoImage image = upload(size, chunks);
  const auto& entries = image.manifest.chunks;
  for (bool guest_reads : {false, true}) {
    SCOPED_TRACE(guest_reads ? "the sweep and a guest's read wait on the repository" : "the sweep waits on the repository");
    for (const auto& e : entries) proxy_->set_fault(key_of(e), {S3FaultProxy::Fault::Delay, 120s});
    const auto id = kovra::Uuid::v4();
    auto r = ensure(request(id, size));
    ASSERT_TRUE(r.has_value()) << "status " << r.error().error_code() << ": " << r.error().error_message();
    ASSERT_TRUE(eventually([&] { return proxy_->gets(key_of(entries[0])) > 0; }, 20s)) << gets_text();
    std::unique_ptr<VhostFrontend> fe;
    std::optional<VhostFrontend::Submitted> read;
    const uint64_t block = 3 * kBlocksPerMiB + 5;
    if (guest_reads) {
      fe = frontend(*r);
      ASSERT_TRUE(fe);
      auto sub = fe->submit({.type = kBlkIn, .sector = block * 8, .in_len = 4096});
      ASSERT_TRUE(sub) << sub.error();
      read = *sub;
      fe->kick();
      ASSERT_TRUE(eventually([&] { return proxy_->gets(key_of(entries[3])) > 0; }, 20s)) << gets_text();
    }

    const auto asked = std::chrono::steady_clock::now();
    agent_->interrupt();
    auto status = agent_->proc().wait(30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("the stop took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
    ASSERT_TRUE(status.has_value()) << "the agent still runs 30 s after SIGINT\n" << agent_->proc().out();
    EXPECT_EQ(*status, 0) << agent_->proc().err();
    EXPECT_LT(took, 10s) << "the stop's bound was not kept";
    proxy_->clear_faults();

    start_agent();
    auto again = ensure(request(id, size));
    ASSERT_TRUE(again.has_value()) << again.error().error_message() << agent_->proc().out();
    if (guest_reads) {
      EXPECT_TRUE(fe->wait_used(1, 0ms).empty()) << "the stopping agent answered a read it cut short";
      auto resumed = fe->reconnect(socket_of(again->path()).string());
      ASSERT_TRUE(resumed) << resumed.error();
      auto used = fe->wait_used(1, 30s);
      ASSERT_EQ(used.size(), 1u) << "the read the stop cut short was not served again";
      EXPECT_EQ(used[0].id, read->head);
      auto done = fe->result(*read, used[0]);
      EXPECT_EQ(done.status, 0);
      EXPECT_TRUE(done.data == std::vector<uint8_t>(image.bytes.begin() + block * 4096,
                                                    image.bytes.begin() + (block + 1) * 4096));
    }
  }
}

}  // namespace
}  // namespace kovra::stor_agent
