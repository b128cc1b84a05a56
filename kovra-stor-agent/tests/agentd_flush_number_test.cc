// kovra-stor-agentd killed again and again while storage nodes stop, die and come back: a flush
// number is never sent twice for different contents, whichever replicas an activation reaches and
// whichever agent makes it (one that lost its reservations, or another one the volume moved to),
// so the volume stays servable and nothing a successful flush covered is lost. A clean restart
// with the store directory's file system full still answers the guest's flushes.
//
// The randomized test runs KOVRA_KILL_ROUNDS rounds (default 12) from seed KOVRA_KILL_SEED
// (default: a random one, printed, so a failing run can be repeated).
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "kovra/testing/xfs.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;
using kovra::testing::VhostFrontend;

constexpr uint8_t kOk = 0;

class FlushNumbers : public AgentdOnNodes {
 protected:
  kovra::storage::EnsureVolumeRequest request(const kovra::Uuid& id, uint64_t bytes) const {
    return ensure_request(id, bytes, 1, replica_list(*nodes_));
  }
  fs::path ensure(const kovra::Uuid& id, uint64_t bytes) {
    auto r = agent_->client().ensure_volume(request(id, bytes));
    EXPECT_TRUE(r.has_value()) << r.error().error_message() << "\n" << agent_->proc().out();
    if (!r) return {};
    return socket_of(r->path());
  }
  // A new agent over store_ and run_; the one before it, if still running, is killed first.
  void start_agent_here() {
    agent_.reset();
    agent_ = Agentd::start(store_, dir_.path(), run_);
    ASSERT_TRUE(agent_);
  }

  fs::path store_ = dir_.path() / "store";
  fs::path run_ = dir_.path() / "run";
};

enum class NextActivation { SameAgent, ReservationLost, SecondAgent };
struct ActivationCase {
  const char* name;
  NextActivation next;
};
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }
class FlushNumbersAcrossActivations : public FlushNumbers, public ::testing::WithParamInterface<ActivationCase> {};

// A flush reaches one replica only (the other two have died), the agent is killed, and the
// volume is activated without that replica: the replicas it reaches hold lower flush numbers
// than the one the lone replica got. A write and a flush follow; then the lone replica is back
// while another is away, and the volume is activated anew over the two. Had the flush reused the
// lone replica's number, the two would hold one (generation, flush number) with different
// contents and no majority to tell which is right: the activation would refuse the volume for
// good. Instead it levels the lone replica from the other. A write and a flush on those two, and
// every replica is back for one more activation: the two hold the same contents at the same
// version (though the lone replica, having stored more writes before, numbers its blocks
// differently from then on), and the volume is served again. Every write a flush covered reads
// back throughout.
//
// The activation without the lone replica is made by the agent that sent the lone flush, by that
// agent after its reservation of flush numbers was lost, or by a second agent with a store of its
// own that has never seen the volume (the volume moved to another host at the same generation).
TEST_P(FlushNumbersAcrossActivations, AFlushNumberIsNeverReusedWhateverReplicasTheNextActivationReaches) {
  constexpr uint64_t kBytes = 16 << 20;
  constexpr uint64_t kA = 3, kB = 700, kC = 1500, kD = 2000;
  const auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id, kBytes);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, kC, 0xC1));
  ASSERT_TRUE(fe_write(*fe, kA, 0xA1));
  ASSERT_TRUE(fe_flush(*fe));
  // Completed on all three, flushed on none.
  for (uint8_t fill = 0xA2; fill < 0xA6; ++fill) ASSERT_TRUE(fe_write(*fe, kA, fill));

  nodes_->kill(1);
  nodes_->kill(2);
  auto lone = fe->run({.type = kBlkFlush});
  ASSERT_TRUE(lone) << lone.error();
  EXPECT_NE(lone->status, kOk) << "a flush only one replica of three took cannot succeed";
  agent_->proc().kill();
  fe.reset();

  // Without the replica that took the lone flush.
  nodes_->kill(0);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  switch (GetParam().next) {
    case NextActivation::SameAgent:
      break;
    case NextActivation::ReservationLost:
      ASSERT_TRUE(fs::remove(store_ / "flush-numbers" / id.to_simple())) << "the volume had no reservation";
      break;
    case NextActivation::SecondAgent:
      store_ = dir_.path() / "store-b";
      run_ = dir_.path() / "run-b";
      fs::create_directories(store_);
      break;
  }
  ASSERT_NO_FATAL_FAILURE(start_agent_here());
  sock = ensure(id, kBytes);
  ASSERT_FALSE(sock.empty());
  fe = new_guest_frontend(sock);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, kA, 0xA7));
  ASSERT_TRUE(fe_write(*fe, kB, 0xB7));
  ASSERT_TRUE(fe_flush(*fe));
  agent_->proc().kill();
  fe.reset();

  auto served = [&](const char* when, std::map<uint64_t, uint8_t> want) {
    SCOPED_TRACE(when);
    auto ensured = agent_->client().ensure_volume(request(id, kBytes));
    EXPECT_TRUE(ensured.has_value()) << "the volume can no longer be served: " << ensured.error().error_message();
    if (!ensured) return std::unique_ptr<VhostFrontend>();
    auto fe = new_guest_frontend(socket_of(ensured->path()));
    EXPECT_TRUE(fe);
    if (!fe) return fe;
    for (const auto& [block, fill] : want) EXPECT_EQ(fe_read(*fe, block), block_of(fill)) << "block " << block;
    return fe;
  };
  // The lone replica back, another one away.
  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  nodes_->kill(2);
  ASSERT_NO_FATAL_FAILURE(start_agent_here());
  fe = served("replica 2 away", {{kA, 0xA7}, {kB, 0xB7}, {kC, 0xC1}});
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, kD, 0xD8));
  ASSERT_TRUE(fe_flush(*fe));
  fe.reset();
  // Every replica back.
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  fe = served("every replica back", {{kA, 0xA7}, {kB, 0xB7}, {kC, 0xC1}, {kD, 0xD8}});
  ASSERT_TRUE(fe);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, FlushNumbersAcrossActivations,
    ::testing::Values(
        // The agent that sent the lone flush, with its reservation.
        ActivationCase{"SameAgent", NextActivation::SameAgent},
        // That agent after its reservation file was deleted.
        ActivationCase{"ReservationLost", NextActivation::ReservationLost},
        // A second agent with an empty store: the volume moved to another host at the same generation.
        ActivationCase{"SecondAgent", NextActivation::SecondAgent}),
    [](const ::testing::TestParamInfo<ActivationCase>& info) { return std::string(info.param.name); });

// The file system of the store directory is full (an XFS of its own, filled to its last block)
// when the agent is stopped cleanly and started again. The new process must reserve flush numbers
// before its first flush, and that takes no free block: the resumed front end's flushes succeed,
// as after any clean restart, and what they cover reads back.
TEST_F(FlushNumbers, ACleanRestartOnAFullStoreDiskAnswersTheGuestsFlushes) {
  auto xfs = kovra::testing::XfsMount::create(uint64_t{320} << 20);
  if (!xfs) {
    std::fprintf(stderr, "\n*** SKIPPED (no XFS mount to fill): %s ***\n\n", xfs.error().c_str());
    GTEST_SKIP() << "no XFS mount to fill: " << xfs.error();
  }
  // The agent keeps files open on the mount: it goes first, also when the test fails.
  struct StopAgent {
    std::unique_ptr<Agentd>& agent;
    ~StopAgent() { agent.reset(); }
  } stop_agent{agent_};
  store_ = (*xfs)->path() / "store";
  fs::create_directories(store_);
  ASSERT_NO_FATAL_FAILURE(start_agent_here());
  constexpr uint64_t kBytes = 16 << 20;
  constexpr uint64_t kA = 5, kB = 900;
  const auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id, kBytes);
  ASSERT_FALSE(sock.empty());
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, kA, 0x11));
  ASSERT_TRUE(fe_flush(*fe));
  ASSERT_TRUE(fe_write(*fe, kA, 0x22));

  auto fillers = fill_up((*xfs)->path());
  ASSERT_FALSE(fillers.empty());
  agent_->interrupt();
  ASSERT_EQ(agent_->proc().wait(30s), 0) << agent_->proc().out();
  ASSERT_NO_FATAL_FAILURE(start_agent_here());
  ASSERT_EQ(ensure(id, kBytes), sock);
  auto resumed = fe->reconnect(sock.string());
  ASSERT_TRUE(resumed) << resumed.error();
  for (int i = 0; i < 3; ++i) {
    auto flushed = fe->run({.type = kBlkFlush});
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(flushed->status, kOk) << "flush " << i << " after a clean restart on a full store disk\n"
                                    << agent_->proc().out();
  }
  ASSERT_TRUE(fe_write(*fe, kB, 0x33));
  EXPECT_TRUE(fe_flush(*fe)) << agent_->proc().out();
  EXPECT_EQ(fe_read(*fe, kA), block_of(0x22));
  EXPECT_EQ(fe_read(*fe, kB), block_of(0x33));

  // A volume that has no reservation on this host yet cannot get one on the full disk: it is not
  // served, and the answer names the file and the cause.
  const auto other = kovra::Uuid::v4();
  auto refused = agent_->client().ensure_volume(request(other, kBytes));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Agentd::code(refused), 9) << refused.error().error_message();
  EXPECT_NE(refused.error().error_message().find((store_ / "flush-numbers" / other.to_simple()).string()),
            std::string::npos)
      << refused.error().error_message();
  EXPECT_NE(refused.error().error_message().find("No space left on device"), std::string::npos)
      << refused.error().error_message();
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  uint64_t n = std::strtoull(v, &end, 10);
  return end != nullptr && *end == '\0' ? n : fallback;
}

// What the test knows of every block of the region it writes. A block's values are numbered in
// the order they were written (0: never written, zeros); writes to one block never overlap.
struct BlockModel {
  std::vector<uint32_t> serials{0};  // the value of every write, in write order
  size_t completed = 0;              // index of the latest write seen complete
  size_t floor = 0;                  // index of the latest write a successful flush covered
  size_t doubtful = 0;               // writes up to here may be lost whatever flush follows
  bool writing = false;
};

// A block's bytes for a value: its number and the value's serial up front, a pattern after.
std::vector<uint8_t> value_bytes(uint64_t block, uint32_t serial) {
  std::vector<uint8_t> v(4096, 0);
  if (serial == 0) return v;
  std::memcpy(v.data(), &block, 8);
  std::memcpy(v.data() + 8, &serial, 4);
  for (size_t i = 12; i < v.size(); ++i) v[i] = static_cast<uint8_t>((block * 31 + serial * 7 + i) % 251);
  return v;
}

// The serial of a block's bytes, or nothing when they are no value ever written to it.
std::optional<uint32_t> serial_of(uint64_t block, std::span<const uint8_t> bytes) {
  uint32_t serial = 0;
  std::memcpy(&serial, bytes.data() + 8, 4);
  auto want = value_bytes(block, serial);
  if (!std::equal(want.begin(), want.end(), bytes.begin())) return std::nullopt;
  return serial;
}

// Rounds of mixed I/O at queue depth 16 over a region of one extent. In each, one storage node is
// stopped (SIGSTOP), in half of them a second one too (so that a flush then reaches the third
// node alone); the agent is killed; the nodes are killed or continued so that the next activation
// sometimes misses the node that took a flush the others did not; the agent is started again,
// the volume ensured, the front end resumes its rings and flushes once; the missing node comes
// back while in most rounds another one goes away; and the front end resets its device (a fresh
// connection and rings), which activates the volume anew over the nodes there are. Every
// EnsureVolume succeeds, every request completes exactly once, reads return a value written to
// their block, and no block loses what a successful flush covered. A failed flush covers nothing
// and casts doubt on every write completed before it, and so does a device reset: such writes
// may be lost whatever flush follows. The summary counts the kills that cost the guest some of its
// completed writes that no flush covered (allowed: a volatile cache), read back right after the
// next activation.
TEST_F(FlushNumbers, KillRoundsUnderLoadNeverLoseAFlushedBlockAndAlwaysServeTheVolume) {
  constexpr uint64_t kBytes = 64 << 20;
  constexpr uint64_t kBlocks = 768;  // the region written: part of extent 0
  constexpr size_t kDepth = 16;
  const uint64_t rounds = env_number("KOVRA_KILL_ROUNDS", 12);
  const uint64_t seed = env_number("KOVRA_KILL_SEED", std::random_device{}());
  std::printf("kill rounds: %llu, seed %llu (KOVRA_KILL_ROUNDS=%llu KOVRA_KILL_SEED=%llu repeats this run)\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  auto between = [&](uint64_t lo, uint64_t hi) { return std::chrono::milliseconds(lo + pick(hi - lo + 1)); };

  const auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id, kBytes);
  ASSERT_FALSE(sock.empty());
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);

  std::vector<BlockModel> model(kBlocks);
  std::vector<size_t> covered(kBlocks, 0);  // each block's latest write a successful flush covered
  uint32_t next_serial = 1;
  struct Outstanding {
    VhostFrontend::Submitted sub;
    uint32_t type = 0;
    uint64_t block = 0;
    uint64_t count = 0;
    std::vector<size_t> indices;  // a write's: the index of its value in each block's list
    std::vector<size_t> floors;   // a read's: each block's floor when it was sent
    std::vector<size_t> covers;   // a flush's: each block's latest completed write when it was sent
  };
  std::map<uint16_t, Outstanding> outstanding;
  bool flush_in_flight = false;
  uint16_t last_head = 0;
  int double_completions = 0, never_completed = 0, wrong_reads = 0, lost_blocks = 0, failed_flushes = 0,
      good_flushes = 0, lone_flush_rounds = 0, absent_rounds = 0, kills_losing_none = 0, kills_losing_some = 0;
  uint64_t requests = 0;

  // Whatever a failed flush or a device reset tells the guest: every write completed so far may
  // be gone, and no later flush covers it.
  auto doubt_everything = [&] {
    for (auto& b : model) b.doubtful = std::max(b.doubtful, b.completed);
  };
  auto check_block = [&](uint64_t block, std::span<const uint8_t> bytes, size_t floor, const char* what) {
    auto serial = serial_of(block, bytes);
    const auto& s = model[block].serials;
    auto at = serial ? std::find(s.begin(), s.end(), *serial) : s.end();
    if (at == s.end()) {
      ++wrong_reads;
      ADD_FAILURE() << what << ": block " << block << " holds bytes never written to it";
    } else if (static_cast<size_t>(at - s.begin()) < floor) {
      ++lost_blocks;
      ADD_FAILURE() << what << ": block " << block << " holds value " << *serial << " (write #" << (at - s.begin())
                    << ") below write #" << floor << ", which a successful flush covered";
    }
  };
  auto complete = [&](const VhostFrontend::Used& u) {
    auto it = outstanding.find(static_cast<uint16_t>(u.id));
    if (it == outstanding.end()) {
      ++double_completions;
      ADD_FAILURE() << "head " << u.id << " completed a second time (or was never submitted)";
      return;
    }
    Outstanding& o = it->second;
    auto done = fe->result(o.sub, u);
    switch (o.type) {
      case kBlkOut:
        EXPECT_EQ(done.status, kOk) << "write of block " << o.block;
        for (uint64_t i = 0; i < o.count; ++i) {
          BlockModel& b = model[o.block + i];
          b.writing = false;
          if (done.status == kOk) b.completed = o.indices[i];
        }
        break;
      case kBlkIn:
        EXPECT_EQ(done.status, kOk) << "read of block " << o.block;
        if (done.status == kOk) {
          for (uint64_t i = 0; i < o.count; ++i) {
            check_block(o.block + i, std::span(done.data).subspan(i * 4096, 4096), o.floors[i], "a read");
          }
        }
        break;
      case kBlkFlush:
        flush_in_flight = false;
        if (done.status == kOk) {
          ++good_flushes;
          for (uint64_t b = 0; b < kBlocks; ++b) covered[b] = std::max(covered[b], o.covers[b]);
          for (uint64_t b = 0; b < kBlocks; ++b) {
            if (o.covers[b] > model[b].doubtful) model[b].floor = std::max(model[b].floor, o.covers[b]);
          }
        } else {
          ++failed_flushes;
          doubt_everything();
        }
        break;
    }
    outstanding.erase(it);
  };
  // One request of the mix, unless the next descriptor slot is still taken or memory runs low.
  auto submit_one = [&](bool flush) -> bool {
    const uint16_t head = static_cast<uint16_t>((last_head + 1) % fe->queue_size());
    if (outstanding.contains(head) || fe->mem().mark() + (1 << 20) > fe->mem().size()) return false;
    Outstanding o;
    VhostFrontend::BlkReq req{.indirect = true};
    const uint64_t kind = flush ? 99 : pick(20);
    if (kind == 99 || (kind < 2 && !flush_in_flight)) {
      req.type = o.type = kBlkFlush;
      o.covers.resize(kBlocks);
      for (uint64_t b = 0; b < kBlocks; ++b) o.covers[b] = model[b].completed;
      flush_in_flight = true;
    } else if (kind < 11) {
      o.count = 1 + pick(4);
      o.block = pick(kBlocks - o.count + 1);
      for (uint64_t i = 0; i < o.count; ++i) {
        if (model[o.block + i].writing) return false;
      }
      req.type = o.type = kBlkOut;
      req.sector = o.block * 8;
      for (uint64_t i = 0; i < o.count; ++i) {
        BlockModel& b = model[o.block + i];
        b.writing = true;
        b.serials.push_back(next_serial);
        o.indices.push_back(b.serials.size() - 1);
        auto bytes = value_bytes(o.block + i, next_serial++);
        req.out.insert(req.out.end(), bytes.begin(), bytes.end());
      }
    } else {
      o.count = 1 + pick(8);
      o.block = pick(kBlocks - o.count + 1);
      req.type = o.type = kBlkIn;
      req.sector = o.block * 8;
      req.in_len = o.count * 4096;
      for (uint64_t i = 0; i < o.count; ++i) o.floors.push_back(model[o.block + i].floor);
    }
    auto sub = fe->submit(req);
    EXPECT_TRUE(sub) << sub.error();
    if (!sub) return false;
    last_head = sub->head;
    o.sub = *sub;
    outstanding.emplace(sub->head, std::move(o));
    ++requests;
    return true;
  };
  // Mixed I/O at queue depth 16 for `how_long`; with `flush_first`, a flush is sent as soon as
  // none is in flight.
  auto run_io = [&](std::chrono::milliseconds how_long, bool flush_first = false) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
      bool kicked = false;
      if (flush_first && !flush_in_flight && submit_one(true)) {
        flush_first = false;
        kicked = true;
      }
      while (outstanding.size() < kDepth && submit_one(false)) kicked = true;
      if (kicked) fe->kick();
      for (const auto& u : fe->wait_used(1, 10ms)) complete(u);
    }
  };
  // Waits for every outstanding request; false when some never complete.
  auto drain = [&](std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!outstanding.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& u : fe->wait_used(1, 1s)) complete(u);
    }
    never_completed += static_cast<int>(outstanding.size());
    return outstanding.empty();
  };
  // A flush with nothing else in flight.
  auto lone_flush = [&] {
    fe->reset_descs();
    last_head = static_cast<uint16_t>(fe->queue_size() - 1);
    EXPECT_TRUE(submit_one(true));
    fe->kick();
    EXPECT_TRUE(drain(30s)) << "a flush never completed";
  };

  for (uint64_t round = 1; round <= rounds && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {} of seed {}", round, seed));
    std::vector<size_t> completed_before(kBlocks);
    for (uint64_t b = 0; b < kBlocks; ++b) completed_before[b] = model[b].completed;
    fe->reset_descs();
    last_head = static_cast<uint16_t>(fe->queue_size() - 1);

    const size_t stopped = pick(3);
    const bool two_stopped = pick(2) == 0;
    const size_t second = (stopped + 1 + pick(2)) % 3;
    const size_t running = 3 - stopped - second;
    nodes_->signal(stopped, SIGSTOP);
    run_io(between(60, 300));
    if (two_stopped) {
      // Only `running` takes what follows: writes stall, and a flush reaches it alone.
      nodes_->signal(second, SIGSTOP);
      run_io(between(20, 150), true);
    }
    agent_->proc().kill();
    // The blocks whose latest write completed in this round and no successful flush covered:
    // the kill may cost the guest those (counted below, for the summary).
    std::vector<size_t> unflushed_at_kill(kBlocks, 0);
    for (uint64_t b = 0; b < kBlocks; ++b) {
      if (model[b].completed != completed_before[b] && model[b].completed > covered[b])
        unflushed_at_kill[b] = model[b].completed;
    }

    std::optional<size_t> absent;
    if (two_stopped) {
      // The stopped nodes lose what they had not taken yet, and the node that took the lone
      // flushes is away at the next activation.
      ++lone_flush_rounds;
      nodes_->kill(stopped);
      nodes_->kill(second);
      ASSERT_TRUE(nodes_->restart(stopped)) << nodes_->logs();
      ASSERT_TRUE(nodes_->restart(second)) << nodes_->logs();
      absent = running;
      nodes_->kill(running);
    } else {
      nodes_->signal(stopped, SIGCONT);
      if (pick(2) == 0) {
        absent = pick(3);
        nodes_->kill(*absent);
      }
    }
    if (absent) ++absent_rounds;
    start_agent();
    auto ensured = agent_->client().ensure_volume(request(id, kBytes));
    ASSERT_TRUE(ensured.has_value()) << "EnsureVolume failed: " << ensured.error().error_message() << "\n"
                                     << agent_->proc().out();
    ASSERT_EQ(socket_of(ensured->path()), sock);
    auto resumed = fe->reconnect(sock.string());
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE(drain(30s)) << outstanding.size() << " requests never completed";
    {
      auto now = fe_read_bytes(*fe, 0, kBlocks * 4096);
      ASSERT_TRUE(now) << "reading the region after the kill failed";
      bool lost_some = false;
      for (uint64_t b = 0; b < kBlocks && !lost_some; ++b) {
        if (unflushed_at_kill[b] == 0) continue;
        auto serial = serial_of(b, std::span(*now).subspan(b * 4096, 4096));
        const auto& s = model[b].serials;
        auto at = serial ? std::find(s.begin(), s.end(), *serial) : s.end();
        lost_some = at != s.end() && static_cast<size_t>(at - s.begin()) < unflushed_at_kill[b];
      }
      if (std::any_of(unflushed_at_kill.begin(), unflushed_at_kill.end(), [](size_t i) { return i != 0; }))
        ++(lost_some ? kills_losing_some : kills_losing_none);
    }
    // A flush of the volume as the activation left it; then the missing node is back, and in
    // most rounds another one is away for the next activation.
    lone_flush();
    std::optional<size_t> away;
    if (absent) {
      ASSERT_TRUE(nodes_->restart(*absent)) << nodes_->logs();
      if (pick(3) != 0) {
        away = (*absent + 1 + pick(2)) % 3;
        nodes_->kill(*away);
      }
    }

    // The guest resets its device: a fresh connection and rings on a fresh activation.
    fe.reset();
    doubt_everything();
    auto again = agent_->client().ensure_volume(request(id, kBytes));
    ASSERT_TRUE(again.has_value()) << "EnsureVolume after a device reset failed: " << again.error().error_message()
                                   << "\n" << agent_->proc().out();
    ASSERT_EQ(socket_of(again->path()), sock);
    if (away) {
      ASSERT_TRUE(nodes_->restart(*away)) << nodes_->logs();
    }
    fe = ready_frontend(sock);
    ASSERT_TRUE(fe);
    // Nothing a successful flush covered is lost.
    auto all = fe_read_bytes(*fe, 0, kBlocks * 4096);
    ASSERT_TRUE(all) << "reading the region back failed";
    for (uint64_t b = 0; b < kBlocks; ++b) {
      check_block(b, std::span(*all).subspan(b * 4096, 4096), model[b].floor, "read-back");
    }
  }
  std::printf("%llu requests; %d double completions, %d never completed, %d wrong reads, %d lost blocks; %d flushes "
              "succeeded, %d failed; %d rounds with a lone flush, %d with a node away at activation; of the kills "
              "that left completed writes no flush covered, %d lost none of them, %d some\n",
              static_cast<unsigned long long>(requests), double_completions, never_completed, wrong_reads, lost_blocks,
              good_flushes, failed_flushes, lone_flush_rounds, absent_rounds, kills_losing_none, kills_losing_some);
}

}  // namespace
}  // namespace kovra::stor_agent
