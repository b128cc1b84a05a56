// hammer mode: rounds in the rotation rmw race, ww race, read-your-write, each on its own block.
// After each race the volume is flushed, the store's late acknowledgements are awaited and the
// raw block is read from every node through a private connection, so a lost update, a torn
// block or nodes holding different bytes are seen as they are stored. The first failure ends
// the run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "brakka.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/data/client.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::brakka {

namespace {

using Clock = std::chrono::steady_clock;
using kovra::stor_agent::BlockDev;
using kovra::stor_agent::DownstairsClient;
using kovra::stor_agent::NetworkChunkStore;
using kovra::stor_agent::Volume;
using Bytes = std::vector<uint8_t>;
using WriteResult = kovra::stor::Result<void>;

// Each fill marks the write that last set a byte. kReset is in no legal outcome, so a leftover
// from before the race shows up as a failure.
constexpr uint8_t kReset = 0x11, kAA = 0xAA, kBB = 0xBB, kCC = 0xCC;

// A direct connection to one node, beside the volume's own store, so that a check sees that node's
// copy and not an answer the store chose.
struct Probe {
  kovra::stor_wire::SocketAddr addr;
  DownstairsClient client;
};

// rounds counts only rounds that passed and also selects the next scenario and block. The three
// scenario counters add up to it.
struct HammerState {
  uint64_t rounds = 0;
  uint64_t rmw = 0;
  uint64_t ww = 0;
  uint64_t ryw = 0;
  uint64_t failures = 0;
};

// Microseconds of jitter below 900: the gap between two clock readings mixed with the pid.
uint64_t fastrand_micros() {
  auto a = Clock::now();
  auto b = Clock::now();
  auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
  // A gap of 40 ns with pid 1000 gives 40 ^ 1000 = 960, and 960 % 900 = 60 microseconds.
  return (ns ^ static_cast<uint64_t>(::getpid())) % 900;
}

// The flush after the fill puts both racers on a known, committed starting content. A failure here
// fails the round before any race starts.
bool reset_block(BlockDev& dev, Volume& volume, uint64_t offset) {
  if (auto w = dev.write_bytes(offset, Bytes(kovra::stor::kBlockSize, kReset)); !w) {
    fmt::print(stderr, "  reset write err: {}\n", w.error().message());
    return false;
  }
  if (auto f = volume.flush(); !f) {
    fmt::print(stderr, "  reset flush err: {}\n", f.error().message());
    return false;
  }
  return true;
}

// The block as `probe`'s node stores it, read through a read-only session of its own.
std::optional<Bytes> probe_block_bytes(Probe& probe, const kovra::Uuid& volume_id, uint64_t block) {
  auto opened = probe.client.open_chunk(volume_id, 0, kGeneration, kEpoch, /*read_only=*/true);
  if (!opened) return std::nullopt;
  // The session is closed before the reply is examined, so a failed read does not skip the close.
  auto reply = probe.client.request(kovra::stor_wire::Read{opened->session, kovra::stor_wire::JobId{1}, {}, block, 1});
  (void)probe.client.request(kovra::stor_wire::CloseChunk{opened->session});
  if (!reply) return std::nullopt;
  const auto* ack = reply->get_if<kovra::stor_wire::ReadAck>();
  // A reply can arrive and still carry a failed read in its result; the caller gets nothing in
  // both cases.
  if (!ack || !ack->result) return std::nullopt;
  auto data = ack->data.span();
  return Bytes(data.begin(), data.end());
}

// One racing write on a worker thread; get() rethrows what ended it early.
std::future<WriteResult> spawn(std::function<WriteResult()> task) {
  // The async policy forces a separate thread. A deferred task would run only inside wait(), one
  // after the other, and there would be no race.
  return std::async(std::launch::async, std::move(task));
}

bool op_ok(const char* name, std::future<WriteResult>& task) {
  try {
    // get() empties the future, so op_ok can be called only once per task.
    auto result = task.get();
    if (result) return true;
    fmt::print(stderr, "  {} err: {}\n", name, result.error().message());
  } catch (const std::exception& e) {
    fmt::print(stderr, "  {} join err: task ended by an exception: {}\n", name, e.what());
  } catch (...) {
    fmt::print(stderr, "  {} join err: task ended by an unknown exception\n", name);
  }
  return false;
}

// Checks the half-open range from..to-1. A block too short for the range is a mismatch and is not
// read past its end.
bool all_of(const Bytes& b, size_t from, size_t to, uint8_t v) {
  if (b.size() < to) return false;
  for (size_t i = from; i < to; ++i) {
    if (b[i] != v) return false;
  }
  return true;
}

// rmw race: AA everywhere, or AA with BB in bytes 1024..2047.
bool rmw_legal(const Bytes& b) {
  // If the partial write comes last, it merges BB into AA; if the full write comes last,
  // everything is AA. A lost full write looks different: the partial write read 0x11, the full
  // write landed, then the old bytes were written back, leaving 0x11 in bytes 0..1023.
  size_t n = kovra::stor::kBlockSize;
  return b.size() == n && all_of(b, 0, 1024, kAA) && all_of(b, 2048, n, kAA) &&
         (all_of(b, 1024, 2048, kAA) || all_of(b, 1024, 2048, kBB));
}

// ww race: all AA or all CC.
bool ww_legal(const Bytes& b) {
  // Either write may win, but a mix of AA and CC means a torn block.
  size_t n = kovra::stor::kBlockSize;
  return b.size() == n && (all_of(b, 0, n, kAA) || all_of(b, 0, n, kCC));
}

std::string byte_at(const Bytes& b, size_t i) { return i < b.size() ? fmt::format("{:#04x}", b[i]) : "none"; }

// Flush, await late acknowledgements, then check every node's copy of the block.
bool settle(Volume& volume, NetworkChunkStore& store, std::vector<Probe>& probes, const kovra::Uuid& volume_id,
            uint64_t block, bool (*legal)(const Bytes&)) {
  if (auto f = volume.flush(); !f) {
    fmt::print(stderr, "  settle flush err: {}\n", f.error().message());
    return false;
  }
  // Without this wait a node that is merely slower than the others could still hold the earlier
  // content and be reported as divergent.
  store.quiesce_background();
  std::optional<Bytes> reference;
  for (auto& probe : probes) {
    auto bytes = probe_block_bytes(probe, volume_id, block);
    if (!bytes) {
      fmt::print(stderr, "  probe {} failed\n", probe.addr.to_string());
      return false;
    }
    if (!legal(*bytes)) {
      fmt::print(stderr, "  ILLEGAL BLOCK on {} off={}: b[0]={} b[1024]={} b[2048]={}\n", probe.addr.to_string(), block,
                 byte_at(*bytes, 0), byte_at(*bytes, 1024), byte_at(*bytes, 2048));
      return false;
    }
    // Legality alone is not enough: one node with all AA and another with all CC are both legal in
    // a ww race. The first node's bytes therefore become the reference for the rest.
    if (!reference) {
      reference = std::move(*bytes);
    } else if (*reference != *bytes) {
      fmt::print(stderr, "  REPLICA DIVERGENCE on {} off={}\n", probe.addr.to_string(), block);
      return false;
    }
  }
  return true;
}

}  // namespace

// Attaches the volume, connects one probe per node, then runs rounds until the time is up or one
// fails. The result is true when no round failed.
bool run_hammer(const Addrs& addrs, uint64_t duration_secs, uint64_t mib) {
  auto volume_id = kovra::Uuid::v4();
  uint64_t blocks = window_blocks(mib);
  fmt::print("brakka HAMMER: volume={} RF={} replicas={} duration={}s window={}MiB\n", volume_id.to_string(),
             addrs.size(), list_form(addrs), duration_secs, mib);

  auto tv = set_up(volume_id, addrs, {"FATAL: from_placement failed: {}\n", "FATAL: activate failed: {}\n"},
                   [](NetworkChunkStore&) {});
  if (!tv) return false;
  auto& store = tv->store;
  auto& volume = tv->volume;
  // Shared ownership lets each racing task hold its own reference to the device through its
  // by-value capture.
  auto dev = std::make_shared<BlockDev>(volume);

  std::vector<Probe> probes;
  for (const auto& addr : addrs) {
    // One unreachable node ends the run here, because settle needs the copy of every node.
    auto client = DownstairsClient::connect(addr, kovra::Uuid::v4());
    if (!client) {
      fmt::print(stderr, "FATAL: probe connect {}: {}\n", addr.to_string(), client.error().to_string());
      return false;
    }
    probes.push_back({addr, std::move(*client)});
  }

  HammerState s;
  auto start = Clock::now();
  auto last_progress = start;
  auto duration = std::chrono::seconds(duration_secs);
  // The time is checked only between rounds, so a started round always finishes its checks, and
  // the run can last a little longer than asked.
  while (Clock::now() - start < duration && s.failures == 0) {
    // Steps of 7 blocks keep neighbouring rounds apart: round 5 uses block 35 in a window of
    // 16384. Since 7 shares no factor with 16384, that window is covered fully before a block
    // repeats.
    uint64_t block = (s.rounds * 7) % blocks;
    uint64_t offset = block * kovra::stor::kBlockSize;
    switch (s.rounds % 3) {
      case 0: {  // rmw race: a partial write (read-modify-write) against a full-block write
        if (!reset_block(*dev, *volume, offset)) {
          s.failures += 1;
          break;
        }
        // Bytes 1024..2047 are only part of a block, so the device has to read the block, merge
        // and write it back. The full write below aims at the time between that read and write.
        auto rmw = spawn([dev, offset] { return dev->write_bytes(offset + 1024, Bytes(1024, kBB)); });
        auto full = spawn([dev, offset] {
          // The varying delay moves the full write to different points of the partial write's read
          // and write.
          std::this_thread::sleep_for(std::chrono::microseconds(fastrand_micros()));
          return dev->write_bytes(offset, Bytes(kovra::stor::kBlockSize, kAA));
        });
        // Both tasks must have ended before the block is judged; a write still under way would
        // change what the probes read.
        rmw.wait();
        full.wait();
        if (!op_ok("rmw", rmw) || !op_ok("full", full) ||
            !settle(*volume, *store, probes, volume_id, block, rmw_legal)) {
          s.failures += 1;
          break;
        }
        s.rmw += 1;
        break;
      }
      case 1: {  // ww race: two full-block writes
        if (!reset_block(*dev, *volume, offset)) {
          s.failures += 1;
          break;
        }
        // No delay is added here: the scheduling of the two threads decides which write comes
        // first.
        auto w1 = spawn([dev, offset] { return dev->write_bytes(offset, Bytes(kovra::stor::kBlockSize, kAA)); });
        auto w2 = spawn([dev, offset] { return dev->write_bytes(offset, Bytes(kovra::stor::kBlockSize, kCC)); });
        w1.wait();
        w2.wait();
        if (!op_ok("w1", w1) || !op_ok("w2", w2) || !settle(*volume, *store, probes, volume_id, block, ww_legal)) {
          s.failures += 1;
          break;
        }
        s.ww += 1;
        break;
      }
      default: {  // read-your-write without a flush
        // The fill runs from 1 to 251 and is never 0, so a zeroed block cannot pass for the
        // written one. Round 2 uses 3, round 251 uses 1.
        auto fill = static_cast<uint8_t>(s.rounds % 251 + 1);
        auto written = make_block(block, fill);
        // This goes to the volume directly and is not flushed, so the reads below must return data
        // that no flush has committed yet.
        if (auto w = volume->write(block, {written}); !w) {
          fmt::print(stderr, "  ryw write err: {}\n", w.error().message());
          s.failures += 1;
          break;
        }
        // Three reads in a row give a stale answer that appears only now and then more chance to
        // show. The loop condition stops at the first failure.
        for (int attempt = 0; attempt < 3 && s.failures == 0; ++attempt) {
          auto got = volume->read(block, 1);
          if (!got) {
            fmt::print(stderr, "  ryw read err off={}: {}\n", block, got.error().message());
            s.failures += 1;
          } else if (got->empty() || (*got)[0].data != written.data) {
            fmt::print(stderr, "  RYW STALE READ off={} attempt={} (fill={:#04x})\n", block, attempt, fill);
            s.failures += 1;
          }
        }
        if (s.failures == 0) s.ryw += 1;
        break;
      }
    }
    // A break inside the switch leaves only the switch, so this check is what ends the run. It
    // stands before the increment to keep a failed round out of rounds.
    if (s.failures != 0) break;
    s.rounds += 1;
    auto now = Clock::now();
    if (now - last_progress >= std::chrono::seconds(5)) {
      fmt::print("t={}s rounds={} rmw_races={} ww_races={} ryw={} failures={}\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - start).count(), s.rounds, s.rmw, s.ww, s.ryw,
                 s.failures);
      last_progress = now;
    }
  }

  fmt::print("\n==== HAMMER SUMMARY ====\n");
  fmt::print("volume      {}\n", volume_id.to_string());
  fmt::print("rounds      {} (rmw={} ww={} ryw={})\n", s.rounds, s.rmw, s.ww, s.ryw);
  fmt::print("failures    {}\n", s.failures);
  fmt::print("verdict     {}\n", s.failures == 0 ? "OK — no lost update, no divergence, no stale read" : "FAILED");
  // main turns this result into exit status 0 or 1.
  return s.failures == 0;
}

}  // namespace kovra::brakka
