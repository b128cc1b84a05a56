// tolvan and brakka against real kovra-stor-noded processes on loopback: the healthy verdicts,
// a node down, nodes lost during a run, and a node that acknowledges writes it never stores.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kovra/base/chunk_id.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent::testing {
namespace {

std::vector<std::string> cat(std::string id, std::vector<std::string> addrs, std::vector<std::string> more = {}) {
  std::vector<std::string> out{std::move(id)};
  out.insert(out.end(), addrs.begin(), addrs.end());
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

bool all_bytes(const kovra::stor_wire::Write& w, uint8_t v) {
  auto d = w.data.span();
  return !d.empty() && std::all_of(d.begin(), d.end(), [v](uint8_t b) { return b == v; });
}

TEST(Tolvan, ProvesThreeCopiesSurvivesOneNodeDownAndHealsWhenItReturns) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  std::string id = kovra::Uuid::v4().to_string();
  std::vector<std::string> addrs{nodes.addr(0), nodes.addr(1), nodes.addr(2)};

  auto proof = run_tool(TOLVAN, cat(id, addrs));
  ASSERT_EQ(proof.status, 0) << proof.err << nodes.logs();
  EXPECT_EQ(proof.out, "wrote + flushed 4 blocks to RF=3 [" + addrs[0] + ", " + addrs[1] + ", " + addrs[2] + "]\n" +
                           "read-any verified (4 blocks match the pattern)\n" +
                           "  replica 0 " + addrs[0] + ": independently holds all 4 blocks\n" +
                           "  replica 1 " + addrs[1] + ": independently holds all 4 blocks\n" +
                           "  replica 2 " + addrs[2] + ": independently holds all 4 blocks\n" +
                           "RF=3 PROVEN — write quorum reached all 3 physical nodes; read-any + per-replica verified\n");
  EXPECT_EQ(proof.err, "");

  const std::string survival = "read-any verified (4 blocks match the pattern)\n"
                               "SURVIVAL PROVEN — read-any succeeded with a replica down (2/3 quorum)\n";
  // With every node up the verdict says so.
  auto healthy = run_tool(TOLVAN, cat(id, addrs, {"--read-only"}));
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_EQ(healthy.out, "read-any verified (4 blocks match the pattern)\n"
                         "SURVIVAL PROVEN — read-any succeeded with all 3 replicas up\n");

  nodes.kill(1);
  auto degraded = run_tool(TOLVAN, cat("--read-only", {id, addrs[0], addrs[1], addrs[2]}));
  EXPECT_EQ(degraded.status, 0) << degraded.err;
  EXPECT_EQ(degraded.out, survival);

  // Write mode passes write, flush and read-any on the majority, then stops at the dead node.
  auto stopped = run_tool(TOLVAN, cat(id, addrs));
  EXPECT_NE(stopped.status, 0);
  EXPECT_NE(stopped.status, 2);
  EXPECT_NE(stopped.status, -1);
  EXPECT_EQ(stopped.out, "wrote + flushed 4 blocks to RF=3 [" + addrs[0] + ", " + addrs[1] + ", " + addrs[2] + "]\n" +
                             "read-any verified (4 blocks match the pattern)\n" +
                             "  replica 0 " + addrs[0] + ": independently holds all 4 blocks\n");
  EXPECT_NE(stopped.err.find("from_placement: "), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("chunk 0: 0/1 replicas reachable, need quorum 1 — cannot serve"), std::string::npos)
      << stopped.err;

  // That run committed above every flush the first run left, so the returning node is a plain
  // laggard that activation levels, not a replica that diverges at the same flush number.
  ASSERT_TRUE(nodes.restart(1)) << nodes.logs();
  auto healed = run_tool(TOLVAN, cat(id, addrs, {"--read-only"}));
  EXPECT_EQ(healed.status, 0) << healed.err << nodes.logs();
  EXPECT_EQ(healed.out, "read-any verified (4 blocks match the pattern)\n"
                        "SURVIVAL PROVEN — read-any succeeded with all 3 replicas up\n");
  EXPECT_EQ(healed.err, "");
}

// The write and the flush return at a majority while a slow node still has them on their way.
// The proof of each replica opens the chunk afresh on its node, so it must wait until that node
// has answered them: a fresh session that read the chunk before the queued write and flush
// landed would fail the proof of a node that holds the blocks a moment later.
TEST(Tolvan, ProvesAReplicaOnlyOnceItHasAnsweredTheWriteAndTheFlush) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  // Node 2 gets the write (and the flush behind it) only once the proxy resumes; meanwhile
  // any read reaching it comes on a connection of its own.
  LyingProxy slow(nodes.port(2), [](const kovra::stor_wire::Write&) { return false; });
  std::atomic<int> fresh_reads{0};
  slow.pause_when([&](const kovra::stor_wire::Message& m) {
    if (m.get_if<kovra::stor_wire::Read>()) fresh_reads += 1;
    return m.get_if<kovra::stor_wire::Write>() != nullptr;
  });
  std::vector<std::string> addrs{nodes.addr(0), nodes.addr(1), slow.addr()};
  TempDir logs;
  Proc run(TOLVAN, cat(kovra::Uuid::v4().to_string(), addrs), logs.path());
  // Replicas 0 and 1 take the write and the flush; the read goes to replica 0.
  const bool read = run.wait_for_out("read-any verified", 30s);
  // A proof that does not wait reads from node 2 now; give it the time to.
  for (int i = 0; i < 200 && fresh_reads.load() == 0 && run.wait(0ms) == std::nullopt; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  slow.resume();
  ASSERT_TRUE(read) << run.out() << run.err();
  auto status = run.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << run.err() << nodes.logs();
  EXPECT_NE(run.out().find("  replica 2 " + addrs[2] + ": independently holds all 4 blocks\n"), std::string::npos)
      << run.out();
  EXPECT_NE(run.out().find("RF=3 PROVEN"), std::string::npos) << run.out();
}

// A node whose copy of the volume cannot be opened counts as down, not as fatal.
TEST(Tolvan, ReadOnlySurvivesANodeWithABrokenSuperblock) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto id = kovra::Uuid::v4();
  std::vector<std::string> addrs{nodes.addr(0), nodes.addr(1), nodes.addr(2)};
  ASSERT_EQ(run_tool(TOLVAN, cat(id.to_string(), addrs)).status, 0);
  fs::path super = nodes.store(1) / kovra::ChunkId::of(id, 0).to_string() / "super";
  std::string bytes = slurp(super);
  ASSERT_GE(bytes.size(), 8u);
  bytes.replace(0, 8, "XXXXXXXX");
  std::ofstream(super, std::ios::binary | std::ios::trunc) << bytes;
  auto r = run_tool(TOLVAN, cat(id.to_string(), addrs, {"--read-only"}));
  EXPECT_EQ(r.status, 0) << r.err << nodes.logs();
  EXPECT_EQ(r.out, "read-any verified (4 blocks match the pattern)\n"
                   "SURVIVAL PROVEN — read-any succeeded with a replica down (2/3 quorum)\n");
}

TEST(Tolvan, ReadOnlyOnAVolumeNoWriteFilledReachesNoVerdict) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto r = run_tool(TOLVAN, {kovra::Uuid::v4().to_string(), nodes.addr(0), nodes.addr(1), nodes.addr(2), "--read-only"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 2);
  EXPECT_EQ(r.out.find("PROVEN"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("block 0 round-trips"), std::string::npos) << r.err;
}

TEST(Tolvan, NamesTheNodeThatDoesNotHoldTheBlocks) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  // Node 1 sits behind a proxy that acknowledges every write and drops it.
  LyingProxy liar(nodes.port(1), [](const kovra::stor_wire::Write&) { return true; });
  std::vector<std::string> addrs{nodes.addr(0), liar.addr(), nodes.addr(2)};
  auto r = run_tool(TOLVAN, cat(kovra::Uuid::v4().to_string(), addrs));
  EXPECT_GE(liar.swallowed(), 1);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 2);
  EXPECT_NE(r.out.find("  replica 0 " + addrs[0] + ": independently holds all 4 blocks\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("replica 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PROVEN"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("replica 1 (" + addrs[1] + ") block 0"), std::string::npos) << r.err;
}

TEST(BrakkaSeq, HealthyRunConvergesAndVerifies) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto r = run_tool(BRAKKA, {nodes.list(), "2", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << nodes.logs();
  EXPECT_NE(r.out.find("window=1MiB (256 blocks)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("activated: gen=1 flush_seed=0 reachable_replicas=3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read-back: verified 48/48 sampled offsets match (integrity OK)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("needs_repair=0)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("aborted           false\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read-back verify  OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("replicas converged YES (all same gen/flush)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("<unreachable>"), std::string::npos) << r.out;
}

TEST(BrakkaSeq, ZeroDurationWritesNothingAndIsGood) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto r = run_tool(BRAKKA, {nodes.list(), "0", "--mode", "seq"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("load done: writes=0 flushes=1 errs=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read-back: nothing was written (no successful writes)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read-back verify  N/A\n"), std::string::npos) << r.out;
}

TEST(BrakkaSeq, LosingTwoOfThreeNodesAbortsButStillReports) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  TempDir logs;
  Proc run(BRAKKA, {nodes.list(), "120", "1"}, logs.path());
  ASSERT_TRUE(run.wait_for_out("t=1s writes=", 30s)) << run.out() << run.err();
  nodes.kill(1);
  nodes.kill(2);
  auto status = run.wait(60s);
  ASSERT_TRUE(status.has_value()) << "brakka did not give up:\n" << run.out() << run.err().substr(0, 4000);
  EXPECT_EQ(*status, 1);
  std::string out = run.out(), err = run.err();
  EXPECT_NE(err.find("quorum not met #1)"), std::string::npos) << err.substr(0, 4000);
  bool write_abort = out.find("ABORT: 200 consecutive quorum-not-met writes — cluster below quorum\n") != std::string::npos;
  bool flush_abort = out.find("ABORT: quorum lost on flush — cluster below quorum\n") != std::string::npos;
  EXPECT_TRUE(write_abort || flush_abort) << out;
  EXPECT_NE(err.find("#200)"), std::string::npos);
  EXPECT_EQ(err.find("#201)"), std::string::npos);
  // The final flush, read-back and listings still run.
  EXPECT_NE(err.find("  final flush err: "), std::string::npos) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  EXPECT_NE(out.find("aborted=true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("read-back: "), std::string::npos) << out;
  EXPECT_NE(out.find("  replica " + nodes.addr(1) + ": extent0 <unreachable>\n"), std::string::npos) << out;
  EXPECT_NE(err.find("reconcile from_placement error: "), std::string::npos);
  EXPECT_NE(out.find("(after reconcile):\n  replica " + nodes.addr(0) + ": extent0 gen="), std::string::npos) << out;
  EXPECT_NE(out.find("aborted           true\n"), std::string::npos) << out;
}

TEST(BrakkaHammer, HealthyClusterIsOk) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto r = run_tool(BRAKKA, {"--mode", "hammer", nodes.list(), "2", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << nodes.logs();
  EXPECT_NE(r.out.find("failures    0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("verdict     OK — no lost update, no divergence, no stale read\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(BrakkaHammer, ANodeThatLosesAnAcknowledgedWriteIsCaught) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  // After round 0's reset write (all 0x11), the two racing writes follow; the proxy swallows
  // the second, which decides the block's final content, so node 1 ends up holding the other.
  int after_reset = -1;
  LyingProxy liar(nodes.port(1), [&after_reset](const kovra::stor_wire::Write& w) {
    if (after_reset < 0) {
      if (all_bytes(w, 0x11)) after_reset = 0;
      return false;
    }
    return ++after_reset == 2;
  });
  std::string list = nodes.addr(0) + "," + liar.addr() + "," + nodes.addr(2);
  auto r = run_tool(BRAKKA, {list, "20", "1", "--mode", "hammer"});
  EXPECT_EQ(liar.swallowed(), 1);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  bool illegal = r.err.find("  ILLEGAL BLOCK on ") != std::string::npos;
  bool divergent = r.err.find("  REPLICA DIVERGENCE on ") != std::string::npos;
  EXPECT_TRUE(illegal || divergent) << r.err;
  EXPECT_NE(r.err.find(" off=0"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("rounds      0 (rmw=0 ww=0 ryw=0)\nfailures    1\nverdict     FAILED\n"), std::string::npos)
      << r.out;
}

// The hammer's volume is new. Nodes without a node agent cannot show that they never held its
// chunk, so with one of them down nothing is served: the tool fails before its first round, and
// says which node was not reached.
TEST(BrakkaHammer, AnUnreachableNodeIsNamedAndNothingRuns) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  nodes.kill(2);
  auto r = run_tool(BRAKKA, {nodes.list(), "2", "1", "--mode", "hammer"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("FATAL: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(nodes.addr(2)), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("HAMMER SUMMARY"), std::string::npos) << r.out;
}

// What /proc says about a process: its threads and its resident memory in KiB.
struct ProcStat {
  size_t threads = 0;  // the node's own ("kovra-..."), not the RPC library's
  uint64_t rss_kib = 0;
};
ProcStat stat_of(pid_t pid) {
  ProcStat st;
  st.threads = total(threads_named(pid, {"kovra-"}));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) st.rss_kib = std::stoull(line.substr(6));
  }
  return st;
}

// 500 idle connections on one node's replica port cost it a thread each and little memory, stay
// under its cap, and do not keep it from serving a real client; what they held goes back when
// they close.
TEST(BrakkaSeq, ServedWhileHundredsOfIdleConnectionsHoldANode) {
  KOVRA_NODED_OR_SKIP();
  constexpr size_t kIdle = 500, kGreeted = 100, kCap = 256;  // the replica listener's
  NodeCluster nodes(3);
  pid_t pid = nodes.pid(0);
  ProcStat idle = stat_of(pid);
  std::vector<int> held;
  auto hello = kovra::stor_wire::Hello{kovra::stor_wire::kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()};
  for (size_t i = 0; i < kIdle; ++i) {
    int fd = connect_loopback(nodes.port(0));
    ASSERT_GE(fd, 0) << i;
    // Some of them say hello, so that the node builds their stores and buffers.
    if (i < kGreeted) {
      ASSERT_TRUE(send_msg(fd, hello));
    }
    held.push_back(fd);
  }
  for (size_t i = 0; i < kGreeted; ++i) {
    kovra::stor_wire::InputBuffer in;
    ASSERT_TRUE(recv_msg(held[i], in).has_value()) << i;
  }
  auto run = run_tool(BRAKKA, {nodes.list(), "2", "1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err << nodes.logs();
  ProcStat busy = stat_of(pid);
  EXPECT_LE(busy.threads, kCap + idle.threads) << "threads with " << kIdle << " idle connections";
  for (int fd : held) ::close(fd);
  // The threads end and their memory goes back to the system (bounded wait).
  ProcStat after = busy;
  for (int i = 0; i < 400; ++i) {
    after = stat_of(pid);
    if (after.threads <= idle.threads + 2 && after.rss_kib <= 3 * idle.rss_kib) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_LE(after.threads, idle.threads + 2);
  EXPECT_LE(after.rss_kib, 3 * idle.rss_kib) << "idle " << idle.rss_kib << " KiB, with the connections "
                                             << busy.rss_kib << " KiB, after " << after.rss_kib << " KiB";
}

}  // namespace
}  // namespace kovra::stor_agent::testing
