// kovra-stor-agentd stopped (SIGINT) or killed (SIGKILL) under a front end, then started again and
// the volume ensured anew, the test front end reconnecting with the same memory and rings as a
// hypervisor does:
//   - every request outstanding at the kill completes exactly once, with the right data, however
//     far the old agent had got and in whatever order its requests were finishing;
//   - a write the front end saw complete is never lost under a flush that then succeeds: every
//     flush fails instead (a disk that lost its volatile cache) until the guest has started over
//     (its front end hangs up and a new connection sets up fresh rings, or a new front-end process
//     does), unless nothing can have been lost (a clean stop, a kill with every completed write
//     flushed, a new front-end process); no reset that is not a start-over (a suspend or reboot on
//     the same connection, fresh rings from the same front end after the agent's restart) brings
//     the flushes back, nor does a return to this agent after the rings were served elsewhere;
//   - a repair swap waits while the guest's writes since a loss are held, and a checkpoint asked
//     meanwhile is refused as a precondition;
//   - the same holds inside one agent when a majority of a chunk's replica sessions die between a
//     completed write and the next flush;
//   - a guest that writes on after such a failed flush never makes a write of its own durable over
//     the writes the kill lost, however its serving ends;
//   - a ring whose used index wrapped to zero is not taken for a reset;
//   - a clean stop with many front ends attached is quick, and one while storage nodes hang ends
//     within its bound and loses nothing;
//   - EnsureVolume never answers with the socket of a serving that is ending.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "kovra/base/chunk_id.h"
#include "kovra/stor_agent/serve/vhost_blk.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;
using kovra::testing::VhostFrontend;

constexpr uint64_t kVolumeBytes = 16 << 20;
constexpr uint32_t kBlkGetId = 8;
constexpr uint8_t kOk = 0, kIoErr = 1;

// The bytes of block `block` as written in round `round` (round 0: the block's first content).
std::vector<uint8_t> content(uint64_t round, uint64_t block, uint64_t blocks = 1) {
  std::vector<uint8_t> v(blocks * 4096);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((round * 131 + (block + i / 4096) * 17 + i % 4096) % 251);
  return v;
}

class AgentRestart : public AgentdOnNodes {
 protected:
  // SIGKILL, then a new agent on the same store and runtime directories.
  void kill_and_restart() {
    agent_->proc().kill();
    start_agent();
  }
  fs::path ensure(const kovra::Uuid& id) {
    auto r = agent_->client().ensure_volume(ensure_request(id, kVolumeBytes, 1, replica_list(*nodes_)));
    EXPECT_TRUE(r.has_value()) << r.error().error_message() << "\n" << agent_->proc().out() << nodes_->logs();
    if (!r) return {};
    return socket_of(r->path());
  }
  // A flush as a careful guest makes it: when it fails, the guest starts over, everything written
  // since the last flush that succeeded is written again and flushed once more, which must
  // succeed. Whether the first one failed.
  bool careful_flush(std::unique_ptr<VhostFrontend>& fe, const kovra::Uuid& id, const fs::path& sock,
                     const std::map<uint64_t, std::vector<uint8_t>>& since_flush) {
    auto f = fe->run({.type = kBlkFlush});
    EXPECT_TRUE(f) << f.error();
    if (f && f->status == kOk) return false;
    start_over(fe, id, sock, since_flush);
    EXPECT_TRUE(fe_flush(*fe)) << "a flush after the guest started over and wrote the lost writes again";
    return true;
  }
  // What a guest does once a flush has failed: it starts over and writes again what it wrote
  // since its last flush that succeeded.
  void start_over(std::unique_ptr<VhostFrontend>& fe, const kovra::Uuid& id, const fs::path& sock,
                  const std::map<uint64_t, std::vector<uint8_t>>& since_flush) {
    restart_guest(fe, id, sock);
    for (const auto& [offset, bytes] : since_flush) EXPECT_TRUE(fe_write_bytes(*fe, offset, bytes)) << offset;
  }
  // The guest starts over as a VM powered off and on (or rebooted under a hypervisor that connects
  // its devices anew) does: its front end hangs up, the volume is served anew (`serve`, else
  // ensure) and the front end connects again on fresh rings.
  void restart_guest(std::unique_ptr<VhostFrontend>& fe, const kovra::Uuid& id, const fs::path& sock,
                     const std::function<fs::path()>& serve = {}) {
    fe->close();
    ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 20s)) << agent_->proc().out();
    ASSERT_EQ(serve ? serve() : ensure(id), sock);
    fe = ready_frontend(sock);
    ASSERT_TRUE(fe);
  }
};

// Twenty rounds: a kick of 24 requests (writes, small and large reads, flushes, GET_ID), one
// storage node stopped so that they finish out of order, the agent killed after 0 to 300 ms,
// started again, the volume ensured and the front end reconnected. No head completes twice, every
// outstanding one completes, reads and GET_ID carry the right bytes, writes succeed, and after a
// careful flush every write of the round reads back.
TEST_F(AgentRestart, EveryRequestOutstandingAtAKillCompletesExactlyOnce) {
  constexpr int kRounds = 20;
  constexpr uint64_t kStable = 256;   // blocks 0..255 hold round-0 content throughout
  constexpr uint64_t kWritten = 512;  // each round writes its own blocks from here on
  const auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write_bytes(*fe, 0, content(0, 0, kStable)));
  ASSERT_TRUE(fe_flush(*fe));
  const auto serial = volume_serial(id);
  int double_completions = 0, never_completed = 0, lost_flushes = 0;

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const size_t stopped = static_cast<size_t>(round) % nodes_->size();
    const auto kill_after = std::chrono::milliseconds((round * 53) % 300);
    const uint64_t mark = fe->mem().mark();

    struct Want {
      VhostFrontend::Submitted sub;
      uint32_t type;
      std::vector<uint8_t> data;  // a read's or GET_ID's answer
    };
    std::map<uint16_t, Want> outstanding;
    std::map<uint64_t, std::vector<uint8_t>> written;  // offset -> bytes, this round
    nodes_->signal(stopped, SIGSTOP);
    for (uint64_t i = 0; i < 24; ++i) {
      VhostFrontend::BlkReq req;
      Want want;
      switch (i % 6) {
        case 0:
        case 3: {
          const uint64_t block = kWritten + static_cast<uint64_t>(round) * 8 + i / 3;
          req = {.type = kBlkOut, .sector = block * 8, .out = content(round, block)};
          written[block * 4096] = req.out;
          break;
        }
        case 1: {
          const uint64_t block = (static_cast<uint64_t>(round) * 7 + i) % kStable;
          req = {.type = kBlkIn, .sector = block * 8, .in_len = 4096};
          want.data = content(0, block);
          break;
        }
        case 2:
          req = {.type = kBlkIn, .sector = 0, .in_len = 1 << 20, .segments = 4};
          want.data = content(0, 0, 256);
          break;
        case 4:
          req = {.type = kBlkFlush};
          break;
        case 5:
          req = {.type = kBlkGetId, .in_len = 20};
          want.data = serial;
          break;
      }
      auto sub = fe->submit(req);
      ASSERT_TRUE(sub) << sub.error();
      want.sub = *sub;
      want.type = req.type;
      outstanding.emplace(sub->head, std::move(want));
    }
    fe->kick();
    std::this_thread::sleep_for(kill_after);
    agent_->proc().kill();
    nodes_->signal(stopped, SIGCONT);
    start_agent();
    ASSERT_EQ(ensure(id), sock);
    auto resumed = fe->reconnect(sock.string());
    ASSERT_TRUE(resumed) << resumed.error();

    // Whatever the old agent completed and whatever the new one does, each head once.
    bool flush_failed = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!outstanding.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& u : fe->wait_used(outstanding.size(), 1s)) {
        auto it = outstanding.find(static_cast<uint16_t>(u.id));
        if (it == outstanding.end()) {
          ++double_completions;
          ADD_FAILURE() << "head " << u.id << " completed a second time (or was never submitted)";
          continue;
        }
        const Want& w = it->second;
        auto done = fe->result(w.sub, u);
        switch (w.type) {
          case kBlkOut:
            EXPECT_EQ(done.status, kOk) << "write, head " << u.id;
            break;
          case kBlkFlush:
            // A flush may fail once the front end resumed on a new agent: its cache is gone.
            EXPECT_TRUE(done.status == kOk || done.status == kIoErr) << "flush status " << int(done.status);
            flush_failed |= done.status == kIoErr;
            break;
          default:
            EXPECT_EQ(done.status, kOk) << "type " << w.type << ", head " << u.id;
            EXPECT_TRUE(done.data == w.data) << "type " << w.type << ", head " << u.id << ": wrong bytes";
        }
        outstanding.erase(it);
      }
    }
    never_completed += static_cast<int>(outstanding.size());
    EXPECT_TRUE(outstanding.empty()) << outstanding.size() << " requests never completed";
    if (!outstanding.empty()) break;

    if (flush_failed) {
      // The guest heard that its cache is gone: it starts over, writes again what it wrote since
      // its last flush that succeeded, and flushes.
      start_over(fe, id, sock, written);
    }
    if (careful_flush(fe, id, sock, written) || flush_failed) ++lost_flushes;
    // Nothing is lost under the flush that succeeded.
    for (const auto& [offset, bytes] : written) EXPECT_EQ(fe_read_bytes(*fe, offset, bytes.size()), bytes) << offset;
    fe->reset_descs();
    fe->mem().release(mark);
  }
  std::printf("%d double completions, %d requests never completed, %d rounds where the cache was lost\n",
              double_completions, never_completed, lost_flushes);
  for (uint64_t b = 0; b < kStable; b += 64) EXPECT_EQ(fe_read_bytes(*fe, b * 4096, 64 * 4096), content(0, b, 64));
}

// Blocks A and B written X1 and flushed, written X2 (completed, read back), then the front end's
// connection or the whole agent goes, and flushes follow on the ensured volume. Where writes
// completed on the previous connection cannot have been kept (the agent killed before a flush
// covered them), every flush of the resumed front end fails, one at a time or several in one kick,
// and the blocks read X1: no flush answers success over the lost writes until the front end resets
// the device; then the guest writes again and its flushes hold. Where nothing was at stake (a clean
// stop flushed everything, the kill came after a flush, the front end left and resumes on the same
// agent, or the front end is a new one) the flush succeeds, and after a flush that succeeded the
// blocks never read X1.
TEST_F(AgentRestart, AWriteCompletedBeforeAKillIsNeverLostUnderAFlushThatSucceeds) {
  enum class Then { Kill, Interrupt, Leave };
  enum class Next { Resumed, FreshSameProcess, FreshNewProcess };
  struct Case {
    const char* what;
    Then then;
    bool flushed_before;  // a flush covered X2 before the agent or connection went
    Next next;            // how the front end comes back
    bool lost;            // its flushes must fail until the guest starts over
    bool x2_kept;         // the blocks read X2 (else X1)
  };
  const Case cases[] = {
      {"agent killed with X2 unflushed, front end resumes its rings", Then::Kill, false, Next::Resumed, true, false},
      {"agent killed after X2 was flushed, front end resumes", Then::Kill, true, Next::Resumed, false, true},
      {"agent stopped with SIGINT with X2 unflushed, front end resumes", Then::Interrupt, false, Next::Resumed, false,
       true},
      // The agent cannot show that rings resumed after their front end hung up were not served
      // elsewhere meanwhile (moved to another agent and back): the cache counts as lost.
      {"front end left with X2 unflushed and resumes on the same agent", Then::Leave, false, Next::Resumed, true, true},
      {"agent killed with X2 unflushed, a new front-end process on fresh rings", Then::Kill, false,
       Next::FreshNewProcess, false, false},
      // Fresh rings from the same front end after the agent's restart: a guest that reset its
      // device while the agent was away (a suspend, say), whose memory carries on.
      {"agent killed with X2 unflushed, the same front end on fresh rings", Then::Kill, false, Next::FreshSameProcess,
       true, false},
  };
  constexpr uint64_t kA = 9, kB = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = kovra::Uuid::v4();
    fs::path sock = ensure(id);
    auto fe = ready_frontend(sock);
    ASSERT_TRUE(fe);
    for (uint64_t b : {kA, kB}) ASSERT_TRUE(fe_write(*fe, b, 0x01));
    ASSERT_TRUE(fe_flush(*fe));
    for (uint64_t b : {kA, kB}) ASSERT_TRUE(fe_write(*fe, b, 0x02));
    for (uint64_t b : {kA, kB}) ASSERT_EQ(fe_read(*fe, b), block_of(0x02));
    if (c.flushed_before) {
      ASSERT_TRUE(fe_flush(*fe));
    }

    switch (c.then) {
      case Then::Kill:
        kill_and_restart();
        break;
      case Then::Interrupt:
        agent_->interrupt();
        ASSERT_EQ(agent_->proc().wait(30s), 0) << agent_->proc().out();
        start_agent();
        break;
      case Then::Leave:
        fe->close();
        break;
    }
    ASSERT_EQ(ensure(id), sock);
    switch (c.next) {
      case Next::Resumed: {
        auto resumed = fe->reconnect(sock.string());
        ASSERT_TRUE(resumed) << resumed.error();
        break;
      }
      case Next::FreshSameProcess: {
        auto fresh = fe->reconnect_fresh(sock.string());
        ASSERT_TRUE(fresh) << fresh.error();
        break;
      }
      case Next::FreshNewProcess: {
        auto fresh = VhostFrontend::connect_from_new_process(sock.string());
        ASSERT_TRUE(fresh) << fresh.error();
        fe = std::move(*fresh);
        auto set_up = fe->handshake();
        ASSERT_TRUE(set_up) << set_up.error();
        break;
      }
    }
    std::vector<uint8_t> statuses;
    for (int i = 0; i < 2; ++i) {
      auto flushed = fe->run({.type = kBlkFlush});
      ASSERT_TRUE(flushed) << flushed.error();
      statuses.push_back(flushed->status);
    }
    // Two more in one kick.
    {
      auto one = fe->submit({.type = kBlkFlush});
      auto two = fe->submit({.type = kBlkFlush});
      ASSERT_TRUE(one && two);
      fe->kick();
      auto used = fe->wait_used(2, 10s);
      ASSERT_EQ(used.size(), 2u);
      for (const auto& u : used) statuses.push_back(fe->result(u.id == one->head ? *one : *two, u).status);
    }
    // A flush that answers success to the resumed front end covers X2 on both blocks.
    if (c.next == Next::Resumed && std::find(statuses.begin(), statuses.end(), kOk) != statuses.end()) {
      for (uint64_t b : {kA, kB})
        EXPECT_EQ(fe_read(*fe, b), block_of(0x02)) << "a completed write was lost under a flush that succeeded";
    }
    for (uint8_t st : statuses) {
      if (c.lost) {
        EXPECT_EQ(st, kIoErr) << "a flush answered over writes the agent lost";
      } else {
        EXPECT_EQ(st, kOk) << "a flush failed where nothing was lost";
      }
    }
    if (c.next != Next::FreshNewProcess) {
      for (uint64_t b : {kA, kB}) EXPECT_EQ(fe_read(*fe, b), block_of(c.x2_kept ? 0x02 : 0x01)) << "after the kill";
    }
    if (c.lost) {
      // A reset on the same connection is no start-over: the flushes still fail.
      auto reset = fe->reset_device();
      ASSERT_TRUE(reset) << reset.error();
      auto flushed = fe->run({.type = kBlkFlush});
      ASSERT_TRUE(flushed) << flushed.error();
      EXPECT_EQ(flushed->status, kIoErr) << "a reset on the same connection brought the flushes back";
      // Once told, the guest starts over and writes again; its flushes then hold.
      restart_guest(fe, id, sock);
      for (uint64_t b : {kA, kB}) ASSERT_TRUE(fe_write(*fe, b, 0x02));
      EXPECT_TRUE(fe_flush(*fe));
      for (uint64_t b : {kA, kB}) EXPECT_EQ(fe_read(*fe, b), block_of(0x02));
    }
    EXPECT_TRUE(fe_flush(*fe));
    fe.reset();
  }
}

// A guest that suspends after a kill: A written to block 1000 and flushed, B written (completed),
// the agent killed and started again, the rings resumed (or laid out anew while the agent was
// away, as a guest that reset its device then does). C is written to block 2000 after the loss
// (completed, read back) and its flush fails. The guest suspends: its device is reset on the same
// connection (a ring stop and a new set-up), its memory carries on. Its flushes still fail, block
// 2000 still reads C and block 1000 A; only once it has started over does a flush succeed, and the
// volume is then what was flushed before the loss plus what was written since the start-over.
TEST_F(AgentRestart, ASuspendAfterAKillNeverBringsTheFlushesBackOverWritesTheKillTook) {
  struct Case {
    const char* what;
    bool fresh_after_kill;  // the front end comes back on zeroed rings (the guest reset meanwhile)
  };
  const Case cases[] = {
      {"rings resumed after the kill, then a suspend", false},
      {"rings laid out anew while the agent was away, then a suspend", true},
  };
  constexpr uint64_t kA = 1000, kC = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = kovra::Uuid::v4();
    fs::path sock = ensure(id);
    auto fe = ready_frontend(sock);
    ASSERT_TRUE(fe);
    ASSERT_TRUE(fe_write(*fe, kA, 0x0a));
    ASSERT_TRUE(fe_flush(*fe));
    ASSERT_TRUE(fe_write(*fe, kA, 0x0b));
    kill_and_restart();
    ASSERT_EQ(ensure(id), sock);
    auto back = c.fresh_after_kill ? fe->reconnect_fresh(sock.string()) : fe->reconnect(sock.string());
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(fe_write(*fe, kC, 0x0c));
    ASSERT_EQ(fe_read(*fe, kC), block_of(0x0c));
    auto flushed = fe->run({.type = kBlkFlush});
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(flushed->status, kIoErr) << "a flush answered over a write the kill took";
    // The node agent hears it, and what brings the flushes back.
    auto handle = reported(*agent_, id);
    ASSERT_TRUE(handle);
    EXPECT_NE(handle->guest_cache_lost().find("power the VM off and on"), std::string::npos)
        << handle->guest_cache_lost();
    for (int suspend = 0; suspend < 2; ++suspend) {
      auto reset = fe->reset_device();
      ASSERT_TRUE(reset) << reset.error();
      auto after = fe->run({.type = kBlkFlush});
      ASSERT_TRUE(after) << after.error();
      EXPECT_EQ(after->status, kIoErr) << "a flush after suspend " << suspend << " answered over a write the kill took";
      EXPECT_EQ(fe_read(*fe, kC), block_of(0x0c)) << "a completed write vanished under a running guest";
      EXPECT_EQ(fe_read(*fe, kA), block_of(0x0a));
    }
    restart_guest(fe, id, sock);
    EXPECT_EQ(fe_read(*fe, kA), block_of(0x0a));
    EXPECT_EQ(fe_read(*fe, kC), block_of(0x00)) << "what was written after the loss, never flushed, is gone";
    handle = reported(*agent_, id);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->guest_cache_lost(), "");
    ASSERT_TRUE(fe_write(*fe, kC, 0x0d));
    EXPECT_TRUE(fe_flush(*fe)) << "a flush after the guest started over";
    EXPECT_EQ(fe_read(*fe, kC), block_of(0x0d));
  }
}

// A running guest's rings move between agents and back. On agent A: P1 written and flushed, then
// the rings leave A: their front end hangs up (A keeps running), or A is stopped with SIGINT and
// the front end that comes back is another process (a migration's destination). On agent B (new
// to the volume) the rings are resumed: every flush fails, a reset included; P2 and P3 are written
// and complete; B is killed. Back on A with the rings resumed, A's record of its own serving says
// nothing was lost, but the rings were served elsewhere since: every flush fails.
TEST_F(AgentRestart, ARecordOfAnEarlierServingIsNotTrustedForRingsServedElsewhereSince) {
  enum class Leave { HangUp, Interrupt };
  struct Case {
    const char* what;
    Leave leave;
  };
  const Case cases[] = {
      {"the front end hangs up on A, which keeps running", Leave::HangUp},
      {"A is stopped with SIGINT, the rings come back from another process", Leave::Interrupt},
  };
  constexpr uint64_t kP = 100, kQ = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = kovra::Uuid::v4();
    fs::path sock_a = ensure(id);
    auto fe = ready_frontend(sock_a);
    ASSERT_TRUE(fe);
    ASSERT_TRUE(fe_write(*fe, kP, 0x01));
    ASSERT_TRUE(fe_flush(*fe));
    if (c.leave == Leave::HangUp) {
      fe->close();
      ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 20s)) << agent_->proc().out();
    } else {
      agent_->interrupt();
      ASSERT_EQ(agent_->proc().wait(30s), 0) << agent_->proc().out();
    }

    TempDir other;
    fs::create_directories(other.path() / "store");
    auto b = Agentd::start(other.path() / "store", other.path(), other.path() / "run");
    ASSERT_TRUE(b);
    auto on_b = b->client().ensure_volume(ensure_request(id, kVolumeBytes, 1, replica_list(*nodes_)));
    ASSERT_TRUE(on_b) << on_b.error().error_message();
    const fs::path sock_b = socket_of(on_b->path());
    auto moved = fe->reconnect(sock_b.string());
    ASSERT_TRUE(moved) << moved.error();
    auto reset = fe->reset_device();
    ASSERT_TRUE(reset) << reset.error();
    ASSERT_TRUE(fe_write(*fe, kP, 0x02));
    bool flushed_on_b = false;
    if (auto f = fe->run({.type = kBlkFlush}); f && f->status == kOk) flushed_on_b = true;
    ASSERT_TRUE(fe_write(*fe, kQ, 0x03));
    ASSERT_EQ(fe_read(*fe, kQ), block_of(0x03));
    b->proc().kill();

    if (c.leave == Leave::Interrupt) start_agent();
    ASSERT_EQ(ensure(id), sock_a);
    auto back = c.leave == Leave::Interrupt ? fe->reconnect_from_new_process(sock_a.string())
                                            : fe->reconnect(sock_a.string());
    ASSERT_TRUE(back) << back.error();
    for (int i = 0; i < 2; ++i) {
      auto f = fe->run({.type = kBlkFlush});
      ASSERT_TRUE(f) << f.error();
      if (f->status == kOk) {
        EXPECT_EQ(fe_read(*fe, kQ), block_of(0x03)) << "a completed write was lost under a flush that succeeded";
      }
      EXPECT_EQ(f->status, kIoErr) << "a flush on A trusted A's record over B's serving"
                                   << (flushed_on_b ? " (B flushed after a reset)" : "");
    }
    restart_guest(fe, id, sock_a);
    ASSERT_TRUE(fe_write(*fe, kQ, 0x04));
    EXPECT_TRUE(fe_flush(*fe));
  }
}

// What a journalling guest does around a kill, as ext4's journal does it: a transaction (J) is
// committed under a flush that succeeds, its block is then written home (H) and the write
// completes, and the agent is killed before a flush covers it. The resumed front end's flush
// fails; the guest goes on as if it had not (the journal moves its tail past J after a flush
// whose failure it ignores) and writes the tail (T). However its serving ends (the guest powers
// off, resets the device, the agent is stopped, a checkpoint is asked for, a storage node comes
// back and the replica set is rebuilt), what the volume holds afterwards never has the tail past
// J with H lost: a replay that trusts the tail would never restore H.
TEST_F(AgentRestart, AWriteAfterAFailedFlushNeverMakesTheWritesTheKillLostLookDurable) {
  enum class End { PowerOff, Reset, Interrupt, Checkpoint, RebuiltReplicas };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"the guest powers off and boots again", End::PowerOff},
      {"the guest resets the device (a suspend, a reboot on the same connection)", End::Reset},
      {"the agent is stopped and started again, and the guest boots again", End::Interrupt},
      {"a checkpoint is asked for, then the guest resets the device", End::Checkpoint},
      {"a storage node is killed and back: the replica set is rebuilt under the guest", End::RebuiltReplicas},
  };
  constexpr uint64_t kTail = 1, kJournal = 40, kHome = 900;
  const auto tail = [](uint64_t at) {
    std::vector<uint8_t> b(4096, 0);
    for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(at >> (8 * i));
    b[8] = 0x7a;
    return b;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = kovra::Uuid::v4();
    fs::path sock = ensure(id);
    auto fe = ready_frontend(sock);
    ASSERT_TRUE(fe);
    // Committed: the journal holds H's new contents, the tail names it.
    ASSERT_TRUE(fe_write_bytes(*fe, kTail * 4096, tail(kJournal)));
    ASSERT_TRUE(fe_write_bytes(*fe, kJournal * 4096, content(1, kHome)));
    ASSERT_TRUE(fe_flush(*fe));
    // The checkpoint writes H home; no flush covers it before the kill.
    ASSERT_TRUE(fe_write_bytes(*fe, kHome * 4096, content(1, kHome)));
    kill_and_restart();
    ASSERT_EQ(ensure(id), sock);
    auto resumed = fe->reconnect(sock.string());
    ASSERT_TRUE(resumed) << resumed.error();
    auto flushed = fe->run({.type = kBlkFlush});
    ASSERT_TRUE(flushed) << flushed.error();
    ASSERT_EQ(flushed->status, kIoErr) << "the kill lost H's write: the flush cannot succeed";
    // The guest ignores that and moves the tail past J (whether this write is taken or refused,
    // it must never stand over a lost H).
    (void)fe->run({.type = kBlkOut, .sector = kTail * 4096 / 512, .out = tail(kJournal + 1)});

    switch (c.end) {
      case End::PowerOff:
        fe->close();
        ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 20s)) << agent_->proc().out();
        ASSERT_EQ(ensure(id), sock);
        fe = ready_frontend(sock);
        break;
      case End::Reset: {
        auto reset = fe->reset_device();
        ASSERT_TRUE(reset) << reset.error();
        break;
      }
      case End::Interrupt:
        fe->close();
        // The guest is gone (its front end hung up) before the agent stops.
        ASSERT_TRUE(eventually([&] { return !reported(*agent_, id); }, 20s)) << agent_->proc().out();
        agent_->interrupt();
        ASSERT_EQ(agent_->proc().wait(30s), 0) << agent_->proc().out();
        start_agent();
        ASSERT_EQ(ensure(id), sock);
        fe = ready_frontend(sock);
        break;
      case End::Checkpoint: {
        kovra::storage::CheckpointVolumeRequest req;
        req.set_volume_id(id.to_string());
        req.set_checkpoint_id(kovra::Uuid::v4().to_string());
        auto taken = agent_->client().checkpoint_volume(req);
        ASSERT_FALSE(taken.has_value()) << "a checkpoint made the writes after the loss durable";
        EXPECT_EQ(taken.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION) << taken.error().error_message();
        EXPECT_NE(taken.error().error_message().find("started over"), std::string::npos)
            << taken.error().error_message();
        auto reset = fe->reset_device();
        ASSERT_TRUE(reset) << reset.error();
        break;
      }
      case End::RebuiltReplicas: {
        nodes_->kill(2);
        ASSERT_TRUE(nodes_->restart(2));
        // The repair loop sees the dead connection and would rebuild the replica set once the
        // node is back; while the guest's writes since the loss are held, the swap waits.
        ASSERT_TRUE(eventually(
            [&] { return agent_->proc().out().find("rebuilt once the guest has started over") != std::string::npos; },
            60s))
            << agent_->proc().out();
        break;
      }
    }
    ASSERT_TRUE(fe);
    if (c.end == End::Reset || c.end == End::Checkpoint || c.end == End::RebuiltReplicas) {
      // Still the guest that went on after the failed flush: it reads back what it wrote, and
      // its flushes still fail, until it starts over.
      EXPECT_EQ(fe_read(*fe, kTail), tail(kJournal + 1)) << "a completed write read back older";
      auto again = fe->run({.type = kBlkFlush});
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->status, kIoErr) << "a flush succeeded before the guest started over";
      restart_guest(fe, id, sock);
    }
    // What the guest finds once it has started over is what the volume holds durably.
    auto t = fe_read(*fe, kTail);
    auto h = fe_read(*fe, kHome);
    ASSERT_TRUE(t && h);
    if (*t == tail(kJournal + 1)) {
      EXPECT_TRUE(*h == content(1, kHome)) << "the tail stands past the journal, and the home block it names is lost";
    }
    // The guest starts over: its writes and flushes hold again.
    ASSERT_TRUE(fe_write_bytes(*fe, kHome * 4096, content(1, kHome)));
    ASSERT_TRUE(fe_write_bytes(*fe, kTail * 4096, tail(kJournal + 1)));
    EXPECT_TRUE(fe_flush(*fe));
    EXPECT_TRUE(fe_read(*fe, kHome) == content(1, kHome));
    fe.reset();
  }
}

// A ring whose used index wrapped to zero is no device reset. X1 written and flushed, GET_IDs
// until X2's write brings the used index to 65536 (0), the agent killed with X2 unflushed: the
// resumed rings start at used index 0, yet every flush fails and the block reads X1. The guest's
// start-over after that (a new connection on zeroed rings) clears the mark.
TEST_F(AgentRestart, ARingWhoseUsedIndexWrappedToZeroIsNoReset) {
  const auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  constexpr uint64_t kBlock = 11;
  ASSERT_TRUE(fe_write(*fe, kBlock, 0x01));
  ASSERT_TRUE(fe_flush(*fe));
  const uint64_t mark = fe->mem().mark();
  for (auto left = static_cast<uint16_t>(0 - fe->used_idx() - 1); left > 0;) {
    const uint16_t batch = std::min<uint16_t>(left, 64);
    for (uint16_t i = 0; i < batch; ++i) ASSERT_TRUE(fe->submit({.type = kBlkGetId, .in_len = 20}));
    fe->kick();
    ASSERT_EQ(fe->wait_used(batch, 10s).size(), batch);
    fe->reset_descs();
    fe->mem().release(mark);
    left = static_cast<uint16_t>(left - batch);
  }
  ASSERT_TRUE(fe_write(*fe, kBlock, 0x02));
  ASSERT_EQ(fe->used_idx(), 0);

  kill_and_restart();
  ASSERT_EQ(ensure(id), sock);
  auto resumed = fe->reconnect(sock.string());
  ASSERT_TRUE(resumed) << resumed.error();
  for (int i = 0; i < 3; ++i) {
    auto flushed = fe->run({.type = kBlkFlush});
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(flushed->status, kIoErr) << "flush " << i << " answered over a write the kill lost";
  }
  EXPECT_EQ(fe_read(*fe, kBlock), block_of(0x01)) << "the kill should have lost X2";

  restart_guest(fe, id, sock);
  ASSERT_TRUE(fe_write(*fe, kBlock, 0x02));
  EXPECT_TRUE(fe_flush(*fe)) << "a flush after the guest started over";
  EXPECT_EQ(fe_read(*fe, kBlock), block_of(0x02));
}

// Whatever stood at a volume's cache record path before its first serving (nothing, as for a new
// volume; a directory; a hard link to another file), a clean restart stays invisible to the guest:
// the serving makes a record of its own in that place, touching nothing the thing named or shared,
// and its resumed flush succeeds. Only a record that said so is reported as having lost writes.
TEST_F(AgentRestart, ACleanRestartIsInvisibleWhateverStoodAtTheCacheRecordPath) {
  const fs::path shared = dir_.path() / "shared-file";
  const std::string kept(64, 'k');
  std::ofstream(shared) << kept;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> leave;
  };
  const Case cases[] = {
      {"nothing (a new volume)", nullptr},
      {"an empty directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a hard link to another file", [&](const fs::path& p) { fs::create_hard_link(shared, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = kovra::Uuid::v4();
    const fs::path record = dir_.path() / "run" / (id.to_simple() + ".cache");
    if (c.leave) c.leave(record);
    fs::path sock = ensure(id);
    auto fe = ready_frontend(sock);
    ASSERT_TRUE(fe);
    ASSERT_TRUE(fe_write(*fe, 4, 0x04));
    agent_->interrupt();
    ASSERT_EQ(agent_->proc().wait(30s), 0) << agent_->proc().out();
    EXPECT_EQ(agent_->proc().out().find("may have lost completed writes"), std::string::npos)
        << "a first serving was said to follow one that lost writes\n" << agent_->proc().out();
    start_agent();
    ASSERT_EQ(ensure(id), sock);
    auto resumed = fe->reconnect(sock.string());
    ASSERT_TRUE(resumed) << resumed.error();
    auto flushed = fe->run({.type = kBlkFlush});
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(flushed->status, kOk) << "a guest saw a failed flush after a clean restart";
    EXPECT_EQ(fe_read(*fe, 4), block_of(0x04));
    std::ifstream in(shared);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, kept) << "the file the record path shared was written";
  }
}

// Inside one agent: P2 completed on all three replicas, then two of the three storage nodes die
// and come back; the repair loop finds the old replica set without a write quorum, so it cannot
// flush before it swaps a fresh one in, and P2 is gone. The guest's next flush must not succeed as
// if nothing happened, nor any later one (a write again, or a reset of the device, included) until
// the guest has started over.
TEST_F(AgentRestart, AFlushAfterAMajorityOfSessionsDiedAndCameBackFailsRatherThanLoseAWrite) {
  const auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  constexpr uint64_t kBlock = 5;
  ASSERT_TRUE(fe_write(*fe, kBlock, 0x01));
  ASSERT_TRUE(fe_flush(*fe));
  ASSERT_TRUE(fe_write(*fe, kBlock, 0x02));
  nodes_->kill(0);
  nodes_->kill(1);
  ASSERT_TRUE(eventually(
      [&] {
        auto h = reported(*agent_, id);
        return h && h->reachable_replicas() == 1;
      },
      20s));
  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  // Healed: the repair loop swapped a full replica set in.
  ASSERT_TRUE(eventually(
      [&] {
        auto h = reported(*agent_, id);
        return h && h->reachable_replicas() == 3 && h->needs_repair() == 0 && h->has_write_quorum();
      },
      40s))
      << agent_->proc().out();
  auto flushed = fe->run({.type = kBlkFlush});
  ASSERT_TRUE(flushed) << flushed.error();
  if (flushed->status == kOk) {
    EXPECT_EQ(fe_read(*fe, kBlock), block_of(0x02)) << "a completed write was lost under a flush that succeeded";
  } else {
    // Every flush fails until the device is reset, the guest's writes again included.
    ASSERT_TRUE(fe_write(*fe, kBlock, 0x02));
    auto again = fe->run({.type = kBlkFlush});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, kIoErr) << "a flush succeeded after a loss before the guest started over";
    auto reset = fe->reset_device();
    ASSERT_TRUE(reset) << reset.error();
    auto after_reset = fe->run({.type = kBlkFlush});
    ASSERT_TRUE(after_reset) << after_reset.error();
    EXPECT_EQ(after_reset->status, kIoErr) << "a reset on the same connection brought the flushes back";
    restart_guest(fe, id, sock);
    ASSERT_TRUE(fe_write(*fe, kBlock, 0x02));
    EXPECT_TRUE(fe_flush(*fe));
    EXPECT_EQ(fe_read(*fe, kBlock), block_of(0x02));
  }
}

// Eight volumes, each with a front end attached and a write it has not flushed: SIGINT stops the
// agent within 5 s (every serving stopped at once, no serve thread left behind), and after a
// restart every resumed front end's flush succeeds and its write reads back: the clean stop was
// invisible to the guests.
TEST_F(AgentRestart, ACleanStopWithEightFrontEndsIsQuickAndInvisibleToThem) {
  constexpr int kVolumes = 8;
  std::vector<kovra::Uuid> ids;
  std::vector<fs::path> socks;
  std::vector<std::unique_ptr<VhostFrontend>> fes;
  for (int i = 0; i < kVolumes; ++i) {
    ids.push_back(kovra::Uuid::v4());
    socks.push_back(ensure(ids.back()));
    fes.push_back(ready_frontend(socks.back(), 16 << 20));
    ASSERT_TRUE(fes.back());
    ASSERT_TRUE(fe_write(*fes.back(), 3, static_cast<uint8_t>(0x10 + i)));
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  agent_->interrupt();
  auto status = agent_->proc().wait(60s);
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ASSERT_EQ(status, 0) << agent_->proc().out();
  std::printf("the clean stop with %d front ends took %lld ms\n", kVolumes,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 5s) << "the clean stop took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(agent_->proc().out().find("did not stop in time"), std::string::npos) << agent_->proc().out();
  for (const auto& sock : socks) EXPECT_FALSE(fs::exists(sock)) << sock;

  start_agent();
  for (int i = 0; i < kVolumes; ++i) {
    SCOPED_TRACE(fmt::format("volume {}", i));
    ASSERT_EQ(ensure(ids[i]), socks[i]);
    auto resumed = fes[i]->reconnect(socks[i].string());
    ASSERT_TRUE(resumed) << resumed.error();
    auto flushed = fes[i]->run({.type = kBlkFlush});
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(flushed->status, kOk) << "a guest saw a failed flush after a clean stop";
    EXPECT_EQ(fe_read(*fes[i], 3), block_of(static_cast<uint8_t>(0x10 + i)));
  }
}

// SIGINT while two of a volume's three storage nodes hang (SIGSTOP) with a guest write waiting on
// them: the agent ends with status 0 within the stop's bound (5 s before what still waits on
// storage is failed, then moments), also beside volumes on other nodes that stop cleanly. After
// a restart every front end resumes its rings: the write that hung is served again and completes;
// its volume had a completed write left unflushed (its teardown flush could not run), so every
// flush fails until the guest has started over, and then holds; the other volumes see nothing.
TEST_F(AgentRestart, ASigintWhileStorageNodesHangEndsInTimeAndLosesNothing) {
  NodeCluster others(3);
  struct Case {
    const char* what;
    int hung;  // volumes on the nodes that hang
    int fine;  // volumes on the other nodes
  };
  const Case cases[] = {{"one front end, its write hung", 1, 0}, {"eight front ends, four of them hung", 4, 4}};
  constexpr uint64_t kX = 3, kY = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Served {
      kovra::Uuid id;
      bool hung;
      fs::path sock;
      std::unique_ptr<VhostFrontend> fe;
      std::optional<VhostFrontend::Submitted> stuck;
    };
    std::vector<Served> vols;
    auto ensure_on = [&](const kovra::Uuid& id, bool hung) -> fs::path {
      auto r = agent_->client().ensure_volume(
          ensure_request(id, kVolumeBytes, 1, replica_list(hung ? *nodes_ : others)));
      EXPECT_TRUE(r.has_value()) << r.error().error_message() << "\n" << agent_->proc().out();
      return r ? socket_of(r->path()) : fs::path();
    };
    for (int i = 0; i < c.hung + c.fine; ++i) {
      Served v{kovra::Uuid::v4(), i < c.hung, {}, nullptr, std::nullopt};
      v.sock = ensure_on(v.id, v.hung);
      v.fe = ready_frontend(v.sock, 16 << 20);
      ASSERT_TRUE(v.fe);
      ASSERT_TRUE(fe_write(*v.fe, kX, 0x0a));  // completed, never flushed
      vols.push_back(std::move(v));
    }
    nodes_->signal(0, SIGSTOP);
    nodes_->signal(1, SIGSTOP);
    for (auto& v : vols) {
      if (!v.hung) continue;
      auto sub = v.fe->submit({.type = kBlkOut, .sector = kY * 8, .out = block_of(0x0b)});
      ASSERT_TRUE(sub) << sub.error();
      v.stuck = *sub;
      v.fe->kick();
    }
    std::this_thread::sleep_for(300ms);  // the writes wait on the stopped nodes
    const auto asked = std::chrono::steady_clock::now();
    agent_->interrupt();
    auto status = agent_->proc().wait(60s);
    const auto took = std::chrono::steady_clock::now() - asked;
    nodes_->signal(0, SIGCONT);
    nodes_->signal(1, SIGCONT);
    ASSERT_TRUE(status.has_value()) << "the agent did not end\n" << agent_->proc().out();
    EXPECT_EQ(*status, 0) << agent_->proc().out() << agent_->proc().err();
    std::printf("the stop took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 10s) << "the stop's bound was not kept";
    for (const auto& v : vols) EXPECT_FALSE(fs::exists(v.sock)) << v.sock;

    start_agent();
    for (auto& v : vols) {
      SCOPED_TRACE(v.hung ? "a hung volume" : "a volume on other nodes");
      ASSERT_EQ(ensure_on(v.id, v.hung), v.sock);
      auto resumed = v.fe->reconnect(v.sock.string());
      ASSERT_TRUE(resumed) << resumed.error();
      if (v.hung) {
        auto used = v.fe->wait_used(1, 20s);
        ASSERT_EQ(used.size(), 1u) << "the write that hung was not served again";
        EXPECT_EQ(used[0].id, v.stuck->head);
        EXPECT_EQ(v.fe->result(*v.stuck, used[0]).status, kOk);
        for (int i = 0; i < 2; ++i) {
          auto flushed = v.fe->run({.type = kBlkFlush});
          ASSERT_TRUE(flushed) << flushed.error();
          EXPECT_EQ(flushed->status, kIoErr) << "a flush answered over a write the stop could not keep";
        }
        restart_guest(v.fe, v.id, v.sock, [&] { return ensure_on(v.id, v.hung); });
        ASSERT_TRUE(fe_write(*v.fe, kX, 0x0a));
        ASSERT_TRUE(fe_write(*v.fe, kY, 0x0b));
        EXPECT_TRUE(fe_flush(*v.fe)) << "a flush after the guest started over";
        EXPECT_EQ(fe_read(*v.fe, kY), block_of(0x0b));
      } else {
        EXPECT_TRUE(fe_flush(*v.fe)) << "a clean stop was visible to a guest";
      }
      EXPECT_EQ(fe_read(*v.fe, kX), block_of(0x0a));
      v.fe.reset();
    }
  }
}

// A front end leaves and EnsureVolume is asked at once, twenty times: the answer always names a
// socket that takes the next front end and serves it.
TEST_F(AgentRestart, EnsureVolumeNeverAnswersWithAServingThatIsEnding) {
  const auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(fmt::format("try {}", i));
    // A write makes the leaving serving's teardown flush do some work.
    ASSERT_TRUE(fe_write(*fe, static_cast<uint64_t>(i), static_cast<uint8_t>(i + 1)));
    fe.reset();
    auto answered = ensure(id);
    ASSERT_EQ(answered, sock);
    auto next = VhostFrontend::connect(answered.string());
    ASSERT_TRUE(next) << "the answered socket did not take a front end: " << next.error();
    auto set_up = (*next)->handshake();
    ASSERT_TRUE(set_up) << set_up.error();
    fe = std::move(*next);
    EXPECT_EQ(fe_read(*fe, static_cast<uint64_t>(i)), block_of(static_cast<uint8_t>(i + 1)));
  }
}

// The agent killed after a write into an extent no flush had reached yet: each storage node holds
// that extent's data file and no index. The next serving's sessions take the chunk over, and the
// nodes remove those files: nothing is left that nothing would ever remove, and the block reads as
// never written.
TEST_F(AgentRestart, AWriteNoFlushReachedLeavesNoFileOnTheNodesOnceTheVolumeIsServedAgain) {
  constexpr uint64_t kExtentBlocks = 16384;
  const auto id = kovra::Uuid::v4();
  auto r = agent_->client().ensure_volume(ensure_request(id, 2 * kExtentBlocks * 4096, 1, replica_list(*nodes_)));
  ASSERT_TRUE(r) << r.error().error_message();
  auto fe = ready_frontend(socket_of(r->path()));
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, 3, 0x01));
  ASSERT_TRUE(fe_flush(*fe));
  ASSERT_TRUE(fe_write(*fe, kExtentBlocks + 5, 0x02));
  const std::string chunk = kovra::ChunkId::of(id, 0).to_string();
  auto uncommitted = [&](size_t node) {
    const fs::path dir = nodes_->store(node) / chunk;
    return fs::exists(dir / "ext.0001") && !fs::exists(dir / "ext.0001.idx");
  };
  size_t left = 0;
  for (size_t n = 0; n < 3; ++n) left += uncommitted(n);
  ASSERT_GE(left, 2u) << "the write reached a quorum of the nodes before it completed";

  agent_->proc().kill();  // before the front end goes: an agent that sees it go flushes
  fe.reset();
  start_agent();
  r = agent_->client().ensure_volume(ensure_request(id, 2 * kExtentBlocks * 4096, 1, replica_list(*nodes_)));
  ASSERT_TRUE(r) << r.error().error_message();
  // A new guest: a hypervisor started anew.
  auto fresh = VhostFrontend::connect_from_new_process(socket_of(r->path()).string());
  ASSERT_TRUE(fresh) << fresh.error();
  fe = std::move(*fresh);
  auto set_up = fe->handshake();
  ASSERT_TRUE(set_up) << set_up.error();
  EXPECT_EQ(fe_read(*fe, 3), block_of(0x01));
  EXPECT_EQ(fe_read(*fe, kExtentBlocks + 5), block_of(0x00));
  ASSERT_TRUE(fe_flush(*fe));
  for (size_t n = 0; n < 3; ++n) EXPECT_FALSE(uncommitted(n)) << "node " << n << "\n" << nodes_->logs();
  // The extent takes writes as any other.
  ASSERT_TRUE(fe_write(*fe, kExtentBlocks + 5, 0x03));
  ASSERT_TRUE(fe_flush(*fe));
  EXPECT_EQ(fe_read(*fe, kExtentBlocks + 5), block_of(0x03));
}

}  // namespace
}  // namespace kovra::stor_agent
