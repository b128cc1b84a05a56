// seq mode: one write at a time walking the window from block 0, a flush after every 16
// successful writes, then a final flush, a read-back of up to 48 recently written blocks, the
// replicas' extent-0 versions before and after a fresh activation, and a summary.
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "brakka.h"
#include "kovra/stor_agent/data/client.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::brakka {

namespace {

using Clock = std::chrono::steady_clock;
using kovra::stor_agent::activate_placement;
using kovra::stor_agent::AttachStep;
using kovra::stor_agent::DownstairsClient;
using kovra::stor_agent::NetworkChunkStore;

constexpr uint64_t kFlushEvery = 16;
// Write and flush failures feed the same count, so a mix of both can reach the limit.
constexpr uint64_t kAbortAfter = 200;  // consecutive quorum failures
constexpr size_t kSamples = 48;

// The run's counters, plus the record of what each block should hold, which the read-back checks
// against.
struct SeqState {
  // Counts successful writes only and also selects the next block, so a failed write is tried
  // again at the same index.
  uint64_t writes = 0;
  uint64_t flushes = 0;
  uint64_t errors = 0;
  // Set back to 0 by a successful write or a write that fails for another reason. Flushes never
  // reset it.
  uint64_t consecutive = 0;
  Clock::duration last_latency{};
  uint8_t gen = 1;
  // The fill of the last successful write of each block; a later lap over the window replaces the
  // earlier value.
  std::map<uint64_t, uint8_t> written;
  // One entry per successful write, in order and with repeats. The map above cannot tell which
  // blocks are the most recent.
  std::vector<uint64_t> written_list;
  bool aborted = false;
};

// (generation, flush number) of extent 0 of chunk 0, or nothing when the node cannot be read.
using Versions = std::optional<std::pair<uint64_t, uint64_t>>;

// Uses a new connection for each call, so it also works when an earlier probe failed. The
// read-only session names the same generation and epoch as the placement.
Versions probe_one(const kovra::stor_wire::SocketAddr& addr, const kovra::Uuid& volume_id) {
  auto client = DownstairsClient::connect(addr, kovra::Uuid::v4());
  if (!client) return std::nullopt;
  auto opened = client->open_chunk(volume_id, 0, kGeneration, kEpoch, /*read_only=*/true);
  if (!opened) return std::nullopt;
  auto lists = client->extent_versions(opened->session);
  if (!lists) return std::nullopt;
  // An empty list counts as 0, so a node that answers without extents stays distinct from one that
  // cannot be read.
  return std::pair{lists->gens.empty() ? 0 : lists->gens[0], lists->flushes.empty() ? 0 : lists->flushes[0]};
}

// One record per address, in order; the nodes are read one after another.
std::vector<Versions> replica_versions(const Addrs& addrs, const kovra::Uuid& volume_id) {
  std::vector<Versions> out;
  for (const auto& addr : addrs) {
    auto v = probe_one(addr, volume_id);
    if (!v) fmt::print(stderr, "  replica {}: unreachable\n", addr.to_string());
    // An unreachable node still gets an empty entry, which keeps the positions equal to those in
    // addrs.
    out.push_back(v);
  }
  return out;
}

// Needs one entry in versions for each address, in the same order, as replica_versions returns
// them.
void print_versions(const Addrs& addrs, const std::vector<Versions>& versions) {
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (versions[i]) {
      fmt::print("  replica {}: extent0 gen={} flush={}\n", addrs[i].to_string(), versions[i]->first,
                 versions[i]->second);
    } else {
      fmt::print("  replica {}: extent0 <unreachable>\n", addrs[i].to_string());
    }
  }
}

double millis(Clock::duration d) { return seconds(d) * 1000.0; }

// Counts a failed write or flush; true when the run must stop for lost quorum.
bool count_failure(SeqState& s, const kovra::stor::StorError& e, bool on_flush, uint64_t index) {
  s.errors += 1;
  if (!is_quorum_fail(e)) {
    if (on_flush) {
      fmt::print(stderr, "  flush err (tolerated): {}\n", e.message());
    } else {
      fmt::print(stderr, "  write err (tolerated) off={}: {}\n", index, e.message());
      // The cluster answered with a different error, so the streak of quorum failures ends. A
      // flush that fails this way leaves the streak as it is.
      s.consecutive = 0;
    }
    return false;
  }
  s.consecutive += 1;
  if (on_flush) {
    fmt::print(stderr, "  flush err (quorum not met #{}): {}\n", s.consecutive, e.message());
  } else {
    fmt::print(stderr, "  write err (quorum not met #{}) off={}: {}\n", s.consecutive, index, e.message());
  }
  // Failures 1 to 199 in a row are tolerated and the load goes on; the 200th stops it.
  if (s.consecutive < kAbortAfter) return false;
  if (on_flush) {
    fmt::print("ABORT: quorum lost on flush — cluster below quorum\n");
  } else {
    fmt::print("ABORT: {} consecutive quorum-not-met writes — cluster below quorum\n", kAbortAfter);
  }
  s.aborted = true;
  return true;
}

}  // namespace

// Runs the load, then checks in a fixed order: final flush, wait for late work, read-back,
// versions, fresh activation, versions again. Each check relies on the load having settled first.
bool run_seq(const Addrs& addrs, uint64_t duration_secs, uint64_t mib) {
  auto volume_id = kovra::Uuid::v4();
  uint64_t blocks = window_blocks(mib);
  fmt::print("brakka: volume={} RF={} replicas={} duration={}s window={}MiB ({} blocks)\n", volume_id.to_string(),
             addrs.size(), list_form(addrs), duration_secs, mib, blocks);

  auto tv = set_up(volume_id, addrs,
                   {"FATAL: from_placement failed (cluster unreachable?): {}\n", "FATAL: activate/reconcile failed: {}\n"},
                   [](NetworkChunkStore& store) {
                     // A store may report no health at all; the line then shows 0 replicas.
                     auto health = store.replica_health();
                     fmt::print("activated: gen={} flush_seed={} reachable_replicas={}\n", store.generation(),
                                store.flush_seed(), health ? health->reachable_replicas : 0);
                   });
  if (!tv) return false;
  auto& store = tv->store;
  auto& volume = tv->volume;

  SeqState s;
  auto start = Clock::now();
  auto last_progress = start;
  fmt::print("t=0s writes=0 flushes=0 errs=0 last_lat={:.2f}ms\n", 0.0);
  auto duration = std::chrono::seconds(duration_secs);
  while (Clock::now() - start < duration) {
    // With 16384 blocks, write 16384 (counted from 0) is back at block 0 and overwrites the first
    // lap.
    uint64_t index = s.writes % blocks;
    auto block = make_block(index, s.gen);
    auto t0 = Clock::now();
    auto w = volume->write(index, {block});
    // Taken for failed writes too, so the progress line also shows how long a failure took.
    s.last_latency = Clock::now() - t0;
    if (w) {
      s.writes += 1;
      s.consecutive = 0;
      // Recorded only after success, and together with the list below, so that every sampled index
      // has an expected fill.
      s.written[index] = s.gen;
      s.written_list.push_back(index);
    } else if (count_failure(s, w.error(), false, index)) {
      break;
    }
    // The test for 0 is needed because 0 % 16 is 0, which would flush before anything was written.
    if (s.writes != 0 && s.writes % kFlushEvery == 0) {
      if (auto f = volume->flush(); f) {
        s.flushes += 1;
      } else if (count_failure(s, f.error(), true, index)) {
        break;
      }
    }
    // Advances after failures as well, so a retried block carries a new fill. It wraps from 255 to
    // 0, which is a valid fill.
    s.gen = static_cast<uint8_t>(s.gen + 1);
    auto now = Clock::now();
    if (now - last_progress >= std::chrono::seconds(1)) {
      fmt::print("t={}s writes={} flushes={} errs={} last_lat={:.2f}ms\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - start).count(), s.writes, s.flushes, s.errors,
                 millis(s.last_latency));
      last_progress = now;
    }
  }
  // Commits the last writes, up to 15 of them, that the periodic flush did not reach. It is also
  // attempted after an abort.
  if (auto f = volume->flush(); f) {
    s.flushes += 1;
  } else {
    s.errors += 1;
    fmt::print(stderr, "  final flush err: {}\n", f.error().message());
  }
  // Background work must be over before the nodes are probed, or their versions could still be
  // changing.
  store->quiesce_background();
  fmt::print("\nload done: writes={} flushes={} errs={} elapsed={:.1f}s aborted={}\n", s.writes, s.flushes, s.errors,
             seconds(Clock::now() - start), s.aborted);

  // Read-back of up to 48 distinct blocks, most recently written first.
  std::vector<uint64_t> samples;
  std::set<uint64_t> seen;
  // Writes to blocks 0, 1, 2, 0 give the samples 0, 2, 1: walking backwards, set insertion drops
  // the older write of block 0.
  for (auto it = s.written_list.rbegin(); it != s.written_list.rend() && samples.size() < kSamples; ++it) {
    if (seen.insert(*it).second) samples.push_back(*it);
  }
  bool integrity = true;
  size_t verified = 0;
  for (uint64_t index : samples) {
    auto expected = s.written.find(index);
    if (expected == s.written.end()) fatal("sampled offset was written");
    // Only the newest fill is expected, since earlier laps were overwritten. A bad sample does not
    // stop the loop, so every sample is reported.
    auto got = volume->read(index, 1);
    if (!got) {
      integrity = false;
      fmt::print(stderr, "  VERIFY READ ERR off={}: {}\n", index, got.error().message());
    } else if (!got->empty() && (*got)[0].data == make_block(index, expected->second).data) {
      verified += 1;
    } else {
      integrity = false;
      fmt::print(stderr, "  VERIFY MISMATCH off={}: expected gen_byte={}\n", index, expected->second);
    }
  }
  if (samples.empty()) {
    fmt::print("read-back: nothing was written (no successful writes)\n");
  } else {
    fmt::print("read-back: verified {}/{} sampled offsets match (integrity {})\n", verified, samples.size(),
               integrity ? "OK" : "FAILED");
  }

  fmt::print("\nper-replica extent-0 versions (before final reconcile):\n");
  print_versions(addrs, replica_versions(addrs, volume_id));

  fmt::print("\nreconciling via a fresh activate() over all replicas ...\n");
  {
    // The inner scope releases this second store before the nodes are probed again. The volume
    // used for the load stays attached meanwhile.
    auto fresh = activate_placement(placement(volume_id, addrs));
    if (!fresh) {
      const char* step = fresh.error().step == AttachStep::Connect ? "from_placement" : "activate";
      // A failed activation is only printed; the versions are still read and compared afterwards.
      fmt::print(stderr, "reconcile {} error: {}\n", step, fresh.error().error.message());
    } else {
      fmt::print("reconcile activate OK (serving_seed gen={} flush={}, needs_repair={})\n", (*fresh)->generation(),
                 (*fresh)->flush_seed(), (*fresh)->needs_repair_count());
    }
  }

  fmt::print("\nper-replica extent-0 versions (after reconcile):\n");
  auto after = replica_versions(addrs, volume_id);
  print_versions(addrs, after);
  // The first readable node sets the pair that the others must match: (1, 5) and (1, 5) converge,
  // (1, 5) and (1, 4) do not. Unreadable nodes are left out of the comparison.
  std::optional<std::pair<uint64_t, uint64_t>> common;
  bool converged = true;
  for (const auto& v : after) {
    if (!v) continue;
    if (!common) common = *v;
    if (*common != *v) converged = false;
  }
  // With no readable node nothing was compared, so this must not count as converged.
  converged = converged && common.has_value();

  fmt::print("\n==== SUMMARY ====\n");
  fmt::print("volume            {}\n", volume_id.to_string());
  fmt::print("RF                {}\n", addrs.size());
  fmt::print("total writes      {}\n", s.writes);
  fmt::print("total flushes     {}\n", s.flushes);
  fmt::print("errors            {}\n", s.errors);
  fmt::print("aborted           {}\n", s.aborted);
  fmt::print("read-back verify  {}\n", samples.empty() ? "N/A" : integrity ? "OK" : "FAILED");
  fmt::print("replicas converged {}\n", converged ? "YES (all same gen/flush)" : "NO (laggard present)");

  // An abort fails the run even if the read-back matched. Otherwise the read-back decides, and a
  // run without samples passes; the error count and the convergence result appear only in the
  // summary.
  if (s.aborted) return false;
  return samples.empty() || integrity;
}

}  // namespace kovra::brakka
