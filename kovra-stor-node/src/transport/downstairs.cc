/*
 * Answers a peer's storage messages from the local chunk store: a message enters handle, or
 * begin_writes and finish_writes when writes are batched, and leaves as replies. Jobs pass
 * job_head, which checks session, fence and dependencies; ensure_handle then opens the chunk on
 * first need, and map_err turns store errors into wire errors. SessionState keeps the open
 * sessions and the outcomes of their jobs. The registry, shared with other users of the store,
 * decides which session may work and hands out turns on chunks. A session must be opened before
 * its jobs, and a begun batch must be finished before its turns are given back.
 */
#include "kovra/stor_node/transport/downstairs.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kovra/base/crc32c.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor_node/net/log_limit.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/registry/cold_restore_marker.h"
#include "kovra/stor_wire/block_ctx.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using namespace kovra::stor_wire;
using kovra::stor::StorError;
using kovra::stor::StorErrorKind;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node";

kovra::ChunkId chunk_id_of(const kovra::Uuid& volume, uint32_t index) { return kovra::ChunkId::of(volume, index); }

// The error carries the registry's current generation and epoch, not the pair that was refused, so
// the peer can see which pair it lost to.
WireError fenced_error(const ChunkRegistry::Refused& r) {
  return WireError::fenced(r.reason, r.current.generation, r.current.epoch);
}

// The refusal of an open while the control service holds the chunk, naming what for.
WireError claimed_error(const kovra::ChunkId& chunk, ClaimKind claim) {
  switch (claim) {
    case ClaimKind::Checkpoint:
      return WireError::bad_request(fmt::format(
          "chunk {} is being checkpointed on this node — refusing to open it until the checkpoint is taken",
          chunk.to_string()));
    case ClaimKind::Reclaim:
      return WireError::bad_request(fmt::format(
          "chunk {} is being reclaimed on this node (the keep-set no longer names it) — refusing to open it until "
          "the reclaim completes",
          chunk.to_string()));
    // Rollback leaves the switch for the return below, which also covers a value outside the
    // enumerators, so the function returns on every path.
    case ClaimKind::Rollback: break;
  }
  return WireError::bad_request(fmt::format(
      "chunk {} is being rolled back to a checkpoint on this node — refusing to open it until the rollback "
      "completes",
      chunk.to_string()));
}

// The chunk whose files a request may work on: that of its session, for the requests that
// reach the store.
std::optional<kovra::ChunkId> store_chunk_of(const SessionState& state, const Message& message) {
  std::optional<SessionId> session;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // A message outside this list leaves the session empty, and handle then takes no turn for
        // it. A new request that works on a chunk's files has to be added here, or it would run
        // beside other work on the same chunk.
        if constexpr (std::is_same_v<T, Write> || std::is_same_v<T, WriteUnwritten> ||
                      std::is_same_v<T, kovra::stor_wire::Flush> || std::is_same_v<T, Read> ||
                      std::is_same_v<T, ExtentVersionsPlease> || std::is_same_v<T, ExtentRepair>)
          session = m.session;
      },
      message.body());
  if (!session) return std::nullopt;
  // An unknown session yields no chunk and so no turn. That is enough, because the handlers of the
  // listed requests answer "not open" before they reach the store.
  auto it = state.sessions.find(session->value);
  if (it == state.sessions.end()) return std::nullopt;
  return it->second.chunk;
}

// True when `addr` is an address of this host: binding a socket to it succeeds.
bool is_local_address(const SocketAddr& addr) {
  kovra::UniqueFd fd(::socket(addr.domain(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // Port 0 lets the kernel choose a free port, so the bind tests the address alone. With the real
  // port it could fail merely because a listener already holds that port, and a local address
  // would look foreign.
  SocketAddr probe = addr;
  probe.port = 0;
  sockaddr_storage ss;
  socklen_t len = probe.to_sockaddr(ss);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

// One rate limit per kind of fault, shared by every connection.
struct FaultLogs {
  LogLimit checksum, open, space, io, repair, fence;
};
// The limits are a function-local static: they are built on first use, and the language makes that
// initialisation happen once even when several threads arrive together.
FaultLogs& fault_logs() {
  static FaultLogs logs;
  return logs;
}

// A full disk can also arrive as a plain I/O error, so the errno is looked at as well. A used-up
// quota (EDQUOT) counts as full like ENOSPC.
bool out_of_space(const StorError& e) {
  if (e.kind() == StorErrorKind::OutOfSpace) return true;
  int err = e.io_error().value();
  return e.kind() == StorErrorKind::Io && (err == ENOSPC || err == EDQUOT);
}

// Largest read whose reply fits one frame even when every block carries an encryption
// context: T = 4 + header (28 + 32 per block) + 4096 per block.
constexpr uint64_t kMaxReadBlocks = (framing::kMaxFrame - 4 - 28) / (32 + kBlockSize);

}  // namespace

// ---- job table ------------------------------------------------------------------------

void record_job(SessionState& state, SessionId session, JobId job, bool ok) {
  // The outcome of a session that is no longer open is dropped. Recording a job number again
  // overwrites the earlier outcome, so the last one counts.
  auto it = state.sessions.find(session.value);
  if (it != state.sessions.end()) it->second.jobs[job.value] = ok;
}

// A dependency is satisfied when its job is recorded as successful; one that failed and one that
// is unknown both block. With jobs {5: true, 6: false}, deps {5, 6} give 6, deps {5, 7} give 7,
// and deps {5} give nothing. An empty list passes even when the session is unknown.
std::optional<JobId> first_unsatisfied_dep(const SessionState& state, SessionId session,
                                           const std::vector<JobId>& deps) {
  auto it = state.sessions.find(session.value);
  for (JobId dep : deps) {
    if (it == state.sessions.end()) return dep;
    auto job = it->second.jobs.find(dep.value);
    if (job == it->second.jobs.end() || !job->second) return dep;
  }
  return std::nullopt;
}

// Drops the outcomes of jobs numbered below the flush and keeps the flush itself: with jobs {3, 4,
// 7} and flush 7, {7} remains. A later job that still names 4 would be gated, since an unknown job
// counts as unsatisfied; it has to name the flush or something after it. This relies on the map
// being ordered by job number.
void prune_jobs_before_flush(SessionState& state, SessionId session, JobId flush_job) {
  auto it = state.sessions.find(session.value);
  if (it == state.sessions.end()) return;
  auto& jobs = it->second.jobs;
  jobs.erase(jobs.begin(), jobs.lower_bound(flush_job.value));
}

// ---- blocks and errors ----------------------------------------------------------------

std::expected<std::vector<uint32_t>, WireError> check_blocks(const std::vector<BlockCtx>& ctxs, const Bytes& data) {
  // Equal sizes keep each offset in the loop inside the payload: two contexts need exactly 8192
  // bytes. The same test lets split_blocks and begin_writes use the data without checking its
  // length again.
  if (data.size() != ctxs.size() * kBlockSize)
    return std::unexpected(WireError::bad_request(
        fmt::format("payload {} bytes != {} blocks × {}", data.size(), ctxs.size(), kBlockSize)));
  std::vector<uint32_t> crcs(ctxs.size());
  for (size_t i = 0; i < ctxs.size(); ++i) {
    crcs[i] = kovra::crc32c(data.data() + i * kBlockSize, kBlockSize);
    // A hash of 0 means the sender gave none, and the comparison is skipped. The computed checksum
    // is returned in either case, and begin_writes hands it to the store together with the data.
    if (ctxs[i].hash != 0 && ctxs[i].hash != crcs[i])
      return std::unexpected(
          WireError::corruption(fmt::format("block {} failed the end-to-end wire hash (in-transit corruption)", i)));
  }
  return crcs;
}

std::expected<std::vector<kovra::stor::BlockWithCtx>, WireError> split_blocks(const std::vector<BlockCtx>& ctxs,
                                                                            const Bytes& data) {
  // Check every hash before building anything, so a bad block costs no copies.
  if (auto checked = check_blocks(ctxs, data); !checked) return std::unexpected(checked.error());
  std::vector<kovra::stor::BlockWithCtx> blocks;
  blocks.reserve(ctxs.size());
  for (size_t i = 0; i < ctxs.size(); ++i) {
    const uint8_t* block = data.data() + i * kBlockSize;
    auto made =
        kovra::stor::BlockWithCtx::make(std::vector<uint8_t>(block, block + kBlockSize), enc_from_wire(ctxs[i].enc));
    // One block that cannot be built fails the whole request; the blocks already built go with the
    // vector.
    if (!made) return std::unexpected(map_err(made.error()));
    blocks.push_back(std::move(*made));
  }
  return blocks;
}

// The switch has no default, so a compiler that checks enumerators can point out a new kind; until
// it gets a case, the last return answers it as an I/O error. Errors that concern the request
// itself become bad_request, and troubles of the store become io.
WireError map_err(const StorError& e) {
  switch (e.kind()) {
    case StorErrorKind::Corruption: return WireError::corruption(e.message());
    case StorErrorKind::ChunkNotFound:
    case StorErrorKind::SnapshotNotFound: return WireError::bad_request(e.message());
    case StorErrorKind::InvalidArgument: return WireError::bad_request(e.text());
    case StorErrorKind::OutOfSpace: return WireError::io(fmt::format("out of space: {}", e.text()));
    // A fence raised by the store is reported as a stale generation whatever lay behind it.
    // Refusals by the registry take the other way, through fenced_error, and keep their own
    // reason.
    case StorErrorKind::Fenced: return WireError::fenced(FenceReason::StaleGeneration, e.generation(), e.epoch());
    case StorErrorKind::ChunkExists:
    case StorErrorKind::SnapshotFlushMismatch:
    case StorErrorKind::Io:
    case StorErrorKind::Poisoned:
    case StorErrorKind::Unsupported: return WireError::io(e.message());
  }
  return WireError::io(e.message());
}

// ---- checkpoint at a flush ------------------------------------------------------------

kovra::stor::Result<void> take_checkpoint_at(kovra::stor::ChunkStore& store, const std::filesystem::path& store_dir,
                                            const kovra::stor::ChunkHandle& handle, const kovra::ChunkId& chunk,
                                            const kovra::Uuid& checkpoint, uint64_t at_flush, const TakeId& take) {
  // The caller must hold the chunk's turn. The steps below read the state on disk, decide on it
  // and then write, which is right only while nobody else works in this directory; for a flush,
  // handle has taken the turn.
  auto dir = checkpoint_dir(store_dir, chunk, checkpoint);
  // What a take that a crash interrupted left goes now: no take writes it while we hold the turn.
  remove_witness_leftover(dir);
  CheckpointState on_disk = checkpoint_on_disk(dir);
  // The witness, with the record of this take (registry/checkpoint.h) and what the copy refused.
  auto witness = [&]() -> kovra::stor::Result<void> {
    const TakeRecord record{take, host_now()};
    // The refused takes read from disk are passed on, because writing the witness replaces the old
    // one: without them a rewrite would forget the re-takes refused so far.
    if (auto w = write_checkpoint_witness(dir, at_flush, record, on_disk.refused); !w)
      return kovra::stor::fail(StorError::io(
          w.error().value(), fmt::format("checkpoint {} on chunk {}: witness write failed: {}",
                                         checkpoint.to_simple(), chunk.to_string(), w.error().message())));
    return {};
  };
  switch (on_disk.kind) {
    case CheckpointState::Kind::Absent: {
      // The copy comes first and the witness second. A crash between the two leaves a copy without
      // a witness, which the next take sees as Torn and refuses; the other order could leave a
      // witness that vouches for a copy that was never completed.
      if (auto r = store.snapshot(handle, kovra::stor::SnapId(checkpoint), at_flush); !r) return r;
      return witness();
    }
    case CheckpointState::Kind::Witnessed:
      // A copy frozen at flush 12 that is asked for again at flush 12 succeeds here without a new
      // snapshot. Asked for at flush 13, it goes on to the refusal below, and the copy stays as it
      // is.
      if (on_disk.at_flush == at_flush) {
        kovra::tracing::debug(kTarget, "checkpoint already frozen at this boundary — idempotent no-op",
                             {{"chunk", chunk.to_string()}, {"checkpoint", checkpoint.to_simple()}, {"at_flush", at_flush}});
        // The same flush again is the same take: nothing changes.
        if (on_disk.take && on_disk.take->id == take) return {};
        // The chunk is not touched, but the copy is answered "taken" for another request: a new
        // take that a drop decided before it must not remove. Its record says so before the
        // answer does.
        return witness();
      }
      // A checkpointing flush's take refused while this copy stands: a delete of the copy decided
      // here comes after it, and covers it on the replicas it reaches (control/checkpoints.cc).
      if (take.kind == TakeId::Kind::Flush && std::ranges::find(on_disk.refused, take) == on_disk.refused.end()) {
        // A flush take that is already listed does not come here, so a peer that repeats the same
        // refused flush uses up one entry and not several.
        std::vector<TakeId> refused = on_disk.refused;
        if (refused.size() >= kMaxRefused) {
          kovra::tracing::warn(kTarget,
                               "a checkpoint's witness keeps the latest re-takes it refused and forgets the oldest; a "
                               "delete of the checkpoint decided here does not cover that one, which may leave a copy "
                               "on a replica that flush reaches late: list the checkpoint on the chunk's replicas "
                               "after deleting it, and delete it again where it is listed",
                               {{"chunk", chunk.to_string()}, {"checkpoint", checkpoint.to_simple()},
                                {"take", to_text(refused.front())}, {"max", static_cast<uint64_t>(kMaxRefused)}});
          // New entries are appended, so the front is the oldest. It is erased after the warning,
          // which still reads it to name the take that is being forgotten.
          refused.erase(refused.begin());
        }
        refused.push_back(take);
        // The standing copy keeps its own flush and take; the list of refused takes is all that
        // changes. A witness without a take record cannot be rewritten this way, since the writer
        // needs one, so an error is put in its place and the warning words that cause itself.
        auto recorded = on_disk.take ? write_checkpoint_witness(dir, on_disk.at_flush, *on_disk.take, refused)
                                     : std::expected<void, std::error_code>(std::unexpected(
                                           std::make_error_code(std::errc::operation_not_supported)));
        // A failure to record does not change the answer: the re-take is refused below either way,
        // and the warning is what remains of it.
        if (!recorded) {
          kovra::tracing::warn(kTarget,
                               "cannot record in the checkpoint's witness that this node refused to take it again at "
                               "another flush; a delete of the checkpoint decided here does not cover that take, "
                               "which may leave a copy on a replica that flush reaches late: list the checkpoint on "
                               "the chunk's replicas after deleting it, and delete it again where it is listed",
                               {{"chunk", chunk.to_string()}, {"checkpoint", checkpoint.to_simple()},
                                {"take", to_text(take)},
                                {"error", on_disk.take ? recorded.error().message()
                                                       : std::string("its witness is from before takes were kept")}});
        }
      }
      return kovra::stor::fail(StorError::invalid_argument(fmt::format(
          "checkpoint {} on chunk {} is frozen at flush {}; refusing to re-take it at flush {} — a checkpoint is "
          "immutable (ADR-0058 D3). Delete it first if it is no longer wanted.",
          checkpoint.to_simple(), chunk.to_string(), on_disk.at_flush, at_flush)));
    // Without a witness nothing says at which flush the copy was frozen, so it cannot be matched
    // against at_flush, and even a repeat of the same take is refused.
    case CheckpointState::Kind::Torn:
      return kovra::stor::fail(StorError::invalid_argument(fmt::format(
          "checkpoint {} on chunk {} already has a reflink dir with no boundary witness (an interrupted take, or one "
          "from before the witness existed); refusing to re-take over it. Delete it and take again.",
          checkpoint.to_simple(), chunk.to_string())));
  }
  return {};
}

// ---- Downstairs -----------------------------------------------------------------------

Downstairs::Downstairs(std::filesystem::path store_dir, SocketAddr repair_addr,
                       std::shared_ptr<kovra::stor::ChunkStore> store, std::shared_ptr<ChunkRegistry> registry,
                       RepairLimits repair_limits, std::string peer)
    : store_dir_(std::move(store_dir)),
      repair_addr_(repair_addr),
      store_(std::move(store)),
      registry_(std::move(registry)),
      repair_limits_(repair_limits),
      peer_(std::move(peer)) {}

// Chooses a log class for the error, logs it under that class's limit and returns the wire error.
// The order of the tests matters: a full disk may come as an I/O error or during an open, and is
// tested first so that it is logged as a full store. An error that fits no class, such as a
// missing chunk or an invalid argument, is answered without a log line.
WireError Downstairs::store_failed(std::string_view op, const kovra::ChunkId& chunk, std::optional<uint64_t> extent,
                                   const StorError& e) const {
  LogLimit* limit = nullptr;
  std::string_view what;
  if (e.kind() == StorErrorKind::Corruption) {
    limit = &fault_logs().checksum;
    what = "stored data failed its checksum";
    // The error knows which extent is damaged, while the caller passes at best the extent of the
    // request's first block, so the error's value replaces the caller's.
    extent = e.extent();
  } else if (out_of_space(e)) {
    limit = &fault_logs().space;
    what = "store is full";
  } else if (op == "open" && e.kind() != StorErrorKind::ChunkNotFound) {
    limit = &fault_logs().open;
    // The cause is recognised by words in the store's message. If the store words it differently,
    // the log falls back to the general text.
    what = e.message().find("extent floor") != std::string::npos
               ? "chunk cannot be opened (its extent floor \"floor\" cannot be used)"
               : "chunk cannot be opened (broken superblock or index)";
  } else if (e.kind() == StorErrorKind::Io || e.kind() == StorErrorKind::Poisoned) {
    limit = &fault_logs().io;
    what = "store I/O failed";
  }
  if (limit != nullptr) {
    // An empty result means this line is to be held back. Otherwise the value is the count logged
    // as "suppressed"; a count of 0 still logs, because the test is on the presence of the value
    // and not on the number.
    if (auto held = limit->admit()) {
      kovra::tracing::error(kTarget, what,
                           {{"chunk", chunk.to_string()}, {"extent", extent ? fmt::format("{}", *extent) : "-"},
                            {"op", op}, {"error", e.message()}, {"peer", peer_}, {"suppressed", *held}});
    }
  }
  return map_err(e);
}

// A stat that fails for whatever reason reads as "no copy here". For extent_repair this errs
// towards writing the levelling marker.
bool Downstairs::has_super(const kovra::ChunkId& chunk) const {
  struct stat st {};
  return ::stat((store_dir_ / chunk.to_string() / "super").c_str(), &st) == 0;
}

// Returns true when no marker is left after the call, and false when one could not be removed. The
// flush keeps the result in the session, so after a failure the next successful flush tries again,
// and after a success the disk is not asked any more.
bool Downstairs::levelled(const kovra::ChunkId& chunk) const {
  if (!has_levelling_marker(store_dir_, chunk)) return true;
  auto cleared = clear_levelling_marker(store_dir_, chunk);
  if (!cleared) {
    if (auto held = fault_logs().io.admit()) {
      kovra::tracing::error(kTarget, "store I/O failed",
                            {{"chunk", chunk.to_string()}, {"extent", "-"}, {"op", "remove levelling marker"},
                             {"error", cleared.error().message()}, {"peer", peer_}, {"suppressed", *held}});
    }
  }
  return cleared.has_value();
}

// Both ensure_handle and flush refuse with this text, so a session hears the same reason whichever
// of the two finds the marker first.
std::string Downstairs::restoring(const kovra::ChunkId& chunk) const {
  auto status = registry_->restore_status(chunk);
  return fmt::format("chunk {} is being restored from its peers on this node and is not a full replica yet: {}",
                     chunk.to_string(),
                     status ? *status : "its restore resumes at the node agent's next keep-set push");
}

void Downstairs::fence_refused(std::string_view op, const kovra::ChunkId& chunk, const WireError& error) const {
  if (auto held = fault_logs().fence.admit()) {
    kovra::tracing::warn(kTarget, "request refused: the chunk was opened by a newer coordinator or is claimed",
                         {{"chunk", chunk.to_string()}, {"extent", "-"}, {"op", op}, {"error", error.to_string()},
                          {"peer", peer_}, {"suppressed", *held}});
  }
}

std::vector<Message> Downstairs::handle(SessionState& state, Message message) {
  // Writes take their turn in handle_writes.
  ChunkRegistry::Turns turns;
  // The turn lives in a local and so lasts until the handler has built its reply. Writes are left
  // out because begin_writes takes turns itself, for the chunks of a whole batch, and may keep
  // them beyond a single call.
  if (!message.is<Write>() && !message.is<WriteUnwritten>()) {
    if (auto chunk = store_chunk_of(state, message))
      turns = registry_->take_turns({*chunk}, fmt::format("{} from {}", message.name(), peer_));
  }
  std::vector<Message> out;
  auto reply = [&](Message m) { out.push_back(std::move(m)); };
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          // The version has to match exactly. An accepted peer learns this node's repair address,
          // and a refused one learns the version this node speaks.
          if (m.version == kProtocolVersion) reply(HelloAck{kProtocolVersion, repair_addr_});
          else reply(VersionMismatch{kProtocolVersion});
        } else if constexpr (std::is_same_v<T, Ping>) {
          reply(Pong{});
        } else if constexpr (std::is_same_v<T, OpenChunk>) {
          reply(open_chunk(state, m));
        } else if constexpr (std::is_same_v<T, CloseChunk>) {
          reply(close_chunk(state, m));
        } else if constexpr (std::is_same_v<T, ExtentVersionsPlease>) {
          reply(extent_versions(state, m));
        } else if constexpr (std::is_same_v<T, Write>) {
          reply(write(state, m, false));
        } else if constexpr (std::is_same_v<T, WriteUnwritten>) {
          reply(write(state, m, true));
        } else if constexpr (std::is_same_v<T, kovra::stor_wire::Flush>) {
          reply(flush(state, m));
        } else if constexpr (std::is_same_v<T, Barrier>) {
          reply(barrier(state, m));
        } else if constexpr (std::is_same_v<T, Read>) {
          reply(read(state, m));
        } else if constexpr (std::is_same_v<T, ExtentRepair>) {
          reply(extent_repair(state, m));
        } else {
          // Such a message gets no reply: the returned vector stays empty. The level is tested
          // first so that the debug text is not built when nobody will log it.
          if (kovra::tracing::enabled(kovra::tracing::Level::Debug, kTarget))
            kovra::tracing::debug(kTarget, "downstairs: unhandled message (phase 2a)",
                                  {{"other", message.debug_string()}});
        }
      },
      message.body());
  return out;
}

// Opens a session, not the chunk's files: the store is first touched in ensure_handle. An open
// therefore succeeds for a chunk this node does not hold, and the first write creates it.
Message Downstairs::open_chunk(SessionState& state, const OpenChunk& req) {
  kovra::ChunkId chunk = chunk_id_of(req.volume_id, req.chunk_idx);
  // When the registry does not refuse, it counts this session on the chunk. Each such open has to
  // be matched by exactly one release, in close_chunk or release_all.
  if (auto refused = registry_->open_session(chunk, FencePair{req.generation, req.epoch})) {
    WireError error = refused->why == ChunkRegistry::OpenRefusal::Claimed ? claimed_error(chunk, refused->claim)
                                                                          : fenced_error(*refused);
    fence_refused("open", chunk, error);
    return ChunkFenced{req.req, std::move(error)};
  }
  // Session numbers grow and wrap; skip a number still in use after a wrap so that the
  // registry's counts stay exact.
  while (state.sessions.contains(state.next_session)) ++state.next_session;
  uint32_t id = state.next_session++;
  ChunkSession session;
  session.chunk = chunk;
  session.generation = req.generation;
  session.epoch = req.epoch;
  // The serial orders sessions that have the same generation and epoch, which the fence cannot
  // tell apart. The registry uses it to say whether a later session has taken the chunk over.
  session.serial = registry_->next_serial();
  session.read_only = req.read_only;
  state.sessions.emplace(id, std::move(session));
  return ChunkOpened{req.req, SessionId{id}, ChunkGeom::standard()};
}

// An empty result means the session may go on. An unknown session also gives an empty result, so
// callers have to look the session up first, as job_head, extent_versions and extent_repair do.
std::optional<WireError> Downstairs::fence_check(const SessionState& state, SessionId session) const {
  auto it = state.sessions.find(session.value);
  if (it == state.sessions.end()) return std::nullopt;
  const ChunkSession& s = it->second;
  auto refused = registry_->check_fence(s.chunk, FencePair{s.generation, s.epoch});
  if (refused) return fenced_error(*refused);
  // Sessions that only read are exempt: they may go on beside a later writer, and ensure_handle
  // reloads their handle when the chunk has changed.
  if (!s.read_only && registry_->superseded(s.chunk, s.serial))
    return WireError::bad_request(fmt::format(
        "session {} of chunk {} was superseded: a later session with the same generation and epoch works on the "
        "chunk now",
        session.value, s.chunk.to_string()));
  return std::nullopt;
}

// Gives the session's handle, opening the chunk the first time and keeping the handle in the
// session. With create false, a chunk not held here comes back as ChunkNotFound, which read and
// extent_versions answer with zeros; writes, flushes and repairs pass true and get a new chunk.
kovra::stor::Result<kovra::stor::ChunkHandle> Downstairs::ensure_handle(SessionState& state, SessionId session,
                                                                    bool create) {
  auto it = state.sessions.find(session.value);
  if (it == state.sessions.end()) return kovra::stor::fail(StorError::invalid_argument("session not open"));
  ChunkSession& s = it->second;
  // The registry is told of each use, even when a handle is already cached. For a reader the
  // number returned is compared with the one kept at load time: loaded at 3 and now 4 means the
  // handle is out of date and is opened anew.
  const uint64_t uses = registry_->use_store(s.chunk, s.serial, s.read_only);
  if (s.handle && s.read_only && s.loaded_at != uses) {
    // A writable session has changed the chunk since this copy of it was loaded.
    (void)store_->close(*s.handle);
    s.handle.reset();
  }
  if (s.handle) return *s.handle;
  // A chunk whose cold restore has not finished is no replica yet: nothing reads, writes or
  // repairs it but the restore, so no activation counts what it holds so far.
  if (has_cold_restore_marker(store_dir_, s.chunk))
    return kovra::stor::fail(StorError::invalid_argument(restoring(s.chunk)));
  auto opened = store_->open(s.chunk);
  if (!opened && opened.error().kind() == StorErrorKind::ChunkNotFound && create) {
    // Not held yet: the history records the chunk held just before its first commit.
    auto created = store_->create(s.chunk, s.size_bytes);
    // ChunkExists is no failure here: the chunk is there after all, and the open that follows
    // takes it.
    if (!created && created.error().kind() != StorErrorKind::ChunkExists) {
      (void)store_failed("create", s.chunk, std::nullopt, created.error());
      return std::unexpected(created.error());
    }
    opened = store_->open(s.chunk);
  }
  // store_failed is called for its log line alone, since the callers turn the store's error into a
  // wire error themselves. A ChunkNotFound passes through it unlogged, so reading a chunk that is
  // not held stays quiet.
  if (!opened) {
    (void)store_failed("open", s.chunk, std::nullopt, opened.error());
    return opened;
  }
  s.handle = *opened;
  // The number was taken before the open. Were the chunk to change in between, the stored number
  // would be too old, and the next use would reload once more instead of missing the change.
  s.loaded_at = uses;
  // The chunk's files are this session's now: no earlier session touches them again, so what
  // their writes left uncommitted (a data file without an index, from an attachment that ended
  // or a node killed before the flush) is never committed and goes. A session a later one has
  // superseded removes nothing: the later one may hold uncommitted writes in such a file.
  if (!s.read_only && !registry_->superseded(s.chunk, s.serial)) {
    // A failed clean-up is a warning only: the handle is good and the session goes on with it.
    if (auto removed = store_->remove_uncommitted(*opened); !removed) {
      kovra::tracing::warn(kTarget, "could not remove the files of writes never committed",
                           {{"chunk", s.chunk.to_string()}, {"error", removed.error().message()}, {"peer", peer_}});
    } else if (*removed > 0) {
      kovra::tracing::info(kTarget, "removed the files of writes never committed",
                           {{"chunk", s.chunk.to_string()}, {"files", fmt::format("{}", *removed)}, {"peer", peer_}});
    }
  }
  return *opened;
}

// An unknown session is acknowledged as well, so a close that is sent twice gets the same answer
// and releases the registry's count once.
Message Downstairs::close_chunk(SessionState& state, const CloseChunk& req) {
  auto it = state.sessions.find(req.session.value);
  if (it != state.sessions.end()) {
    // The session is moved out before its entry is erased, because its chunk and handle are still
    // needed for the release and the close.
    ChunkSession s = std::move(it->second);
    state.sessions.erase(it);
    registry_->release(s.chunk);
    if (s.handle) (void)store_->close(*s.handle);
  }
  return CloseChunkAck{req.session};
}

// Does for all sessions what close_chunk does for one, without replies. Clearing the map at the
// end means that a second call finds nothing to release again.
void Downstairs::release_all(SessionState& state) {
  for (auto& [id, s] : state.sessions) {
    registry_->release(s.chunk);
    if (s.handle) (void)store_->close(*s.handle);
  }
  state.sessions.clear();
}

// The checks that open each job, from the session to its dependencies; an empty result lets the
// job run. Callers may use sessions.at afterwards, because a job with an unknown session has been
// turned away here.
std::optional<WireError> Downstairs::job_head(SessionState& state, SessionId session, JobId job,
                                              const std::vector<JobId>& deps, bool is_write) {
  auto it = state.sessions.find(session.value);
  if (it == state.sessions.end()) return WireError::not_open();
  if (is_write && it->second.read_only) return WireError::bad_request("chunk is read-only");
  if (auto fenced = fence_check(state, session)) {
    fence_refused(is_write ? "write" : "job", it->second.chunk, *fenced);
    return fenced;
  }
  if (auto dep = first_unsatisfied_dep(state, session, deps)) {
    // A gated job is recorded as failed, so the refusal travels on: if 5 failed, 6 with dependency
    // 5 is answered with 5 and recorded as failed, and 7 with dependency 6 is answered with 6. The
    // refusals above record nothing, which blocks later jobs just the same, since an unknown job
    // does not satisfy a dependency.
    record_job(state, session, job, false);
    return WireError::dep_gated(*dep);
  }
  return std::nullopt;
}

// A single write runs as a batch of one, so both ways share the same checks and bookkeeping. The
// flag goes unused because begin_writes tells the two kinds of write apart by the message type.
template <typename Req>
Message Downstairs::write(SessionState& state, const Req& req, bool) {
  std::vector<Message> one;
  one.emplace_back(req);
  return std::move(handle_writes(state, std::move(one)).front());
}

// Tells whether a write may join a batch with the given job numbers. Outcomes are recorded in
// finish_writes, after the dependencies of the whole batch were checked, so a write that depends
// on a job in its own batch would be gated. With batch jobs {10, 11}, a write with dependency 9
// may join and one with dependency 11 has to wait. Numbers are compared without their session, so
// an equal number from another session also keeps a write out.
bool Downstairs::batchable(const Message& message, const std::vector<uint64_t>& batch_jobs) {
  const std::vector<JobId>* deps = nullptr;
  if (auto* w = message.get_if<Write>()) deps = &w->deps;
  else if (auto* u = message.get_if<WriteUnwritten>()) deps = &u->deps;
  else return false;
  for (JobId d : *deps)
    if (std::find(batch_jobs.begin(), batch_jobs.end(), d.value) != batch_jobs.end()) return false;
  return true;
}

// A batch of writes between begin_writes and finish_writes. The store's batch is declared last,
// so that it ends before the data and checksums it points into go.
class Downstairs::WritesInFlight {
 public:
  // There is one entry per write, at the same index as in `writes`. Either the error is set, or
  // `batch` is valid and says where the store's result will be found.
  struct Pending {
    SessionId session;
    JobId job;
    std::optional<WireError> error;  // answered without the store
    size_t batch = 0;                // index in `batch` otherwise
    std::vector<uint32_t> crcs;
  };
  std::vector<Message> writes;
  std::vector<Pending> items;
  std::vector<kovra::stor::BatchWrite> batch;
  // Stays null when no write of the batch passed the checks; writes_done and finish_writes both
  // test for that.
  std::unique_ptr<kovra::stor::WriteBatchInFlight> store;
  bool finished = false;
};

// Runs both halves back to back. The turns are given back before it returns, unless another batch
// on this connection is still unfinished.
std::vector<Message> Downstairs::handle_writes(SessionState& state, std::vector<Message> writes) {
  auto batch = begin_writes(state, std::move(writes));
  return finish_writes(state, *batch);
}

// While batches are unfinished, the turns held cover the chunks of the batch that took them and no
// others. With turns for chunks A and C, a write to A may begin and a write to B has to wait until
// all batches are finished. A write whose session is unknown may begin too, as it will be refused
// without reaching the store.
bool Downstairs::may_begin(const SessionState& state, const Message& write) const {
  if (unfinished_ == 0) return true;
  auto chunk = store_chunk_of(state, write);
  return !chunk || std::binary_search(turn_chunks_.begin(), turn_chunks_.end(), *chunk);
}

// A batch without a store part has nothing to wait for and counts as done, as does one already
// finished.
bool Downstairs::writes_done(WritesInFlight& writes) {
  return writes.finished || !writes.store || writes.store->done();
}

std::shared_ptr<Downstairs::WritesInFlight> Downstairs::begin_writes(SessionState& state,
                                                                   std::vector<Message> incoming) {
  // The first batch takes the turns, and batches that begin before it has finished share them.
  // Those later ones take none of their own, so each of their writes must have passed may_begin.
  if (unfinished_ == 0) {
    std::vector<kovra::ChunkId> chunks;
    for (const auto& w : incoming) {
      if (auto chunk = store_chunk_of(state, w)) chunks.push_back(*chunk);
    }
    // Sorted because may_begin searches the list by halves, and made unique so that two writes to
    // one chunk ask for a single turn.
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    write_turns_ = registry_->take_turns(chunks, fmt::format("{} write(s) from {}", incoming.size(), peer_));
    turn_chunks_ = std::move(chunks);
  }
  // Counts batches, not writes. finish_writes counts down and gives the turns back at zero, so a
  // batch that is begun and never finished would keep other work off these chunks.
  ++unfinished_;
  auto flight = std::make_shared<WritesInFlight>();
  flight->writes = std::move(incoming);
  using Pending = WritesInFlight::Pending;
  const std::vector<Message>& writes = flight->writes;
  std::vector<Pending>& items = flight->items;
  // Sized once, before the loop: the store's entries point at the checksums kept in these items,
  // so the list must not change until the store is done with them.
  items.resize(writes.size());
  std::vector<kovra::stor::BatchWrite>& batch = flight->batch;
  batch.reserve(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    const bool unwritten = writes[i].is<WriteUnwritten>();
    const auto& ctxs = unwritten ? writes[i].get_if<WriteUnwritten>()->ctxs : writes[i].get_if<Write>()->ctxs;
    const auto& deps = unwritten ? writes[i].get_if<WriteUnwritten>()->deps : writes[i].get_if<Write>()->deps;
    Pending& p = items[i];
    p.session = unwritten ? writes[i].get_if<WriteUnwritten>()->session : writes[i].get_if<Write>()->session;
    p.job = unwritten ? writes[i].get_if<WriteUnwritten>()->job : writes[i].get_if<Write>()->job;
    const uint64_t start = unwritten ? writes[i].get_if<WriteUnwritten>()->start_block
                                     : writes[i].get_if<Write>()->start_block;
    // A refused write keeps its place with its error, so its reply comes out at the right
    // position. Nothing is recorded here, unlike in the failures below, because job_head has
    // already recorded what it needs to.
    if (auto err = job_head(state, p.session, p.job, deps, true)) {
      p.error = *err;
      continue;
    }
    const kovra::ChunkId chunk = state.sessions.at(p.session.value).chunk;
    const Bytes& data = writes[i].data();
    auto checked = check_blocks(ctxs, data);
    if (!checked) {
      // Only a hash that does not match is logged, as data damaged on its way. A payload of the
      // wrong length is a malformed request and is just answered.
      if (checked.error().kind == WireError::Kind::Corruption) {
        if (auto held = fault_logs().checksum.admit()) {
          kovra::tracing::error(kTarget, "written data failed its checksum on the wire",
                               {{"chunk", chunk.to_string()}, {"extent", fmt::format("{}", start / kExtentSizeBlocks)},
                                {"op", "write"}, {"error", checked.error().to_string()}, {"peer", peer_},
                                {"suppressed", *held}});
        }
      }
      p.error = checked.error();
      record_job(state, p.session, p.job, false);
      continue;
    }
    // The handle is asked for after the data has been checked, so a damaged or malformed write
    // does not create a chunk.
    auto handle = ensure_handle(state, p.session, true);
    if (!handle) {
      p.error = map_err(handle.error());
      record_job(state, p.session, p.job, false);
      continue;
    }
    p.crcs = std::move(*checked);
    // Taken before the push, so it is the position the entry is about to get. Refused writes have
    // no entry, and the two indexes drift apart: if the second of three writes is refused, the
    // first and third have batch positions 0 and 1.
    p.batch = batch.size();
    kovra::stor::BatchWrite w;
    w.handle = *handle;
    w.start_block = start;
    // Points into the message, which was moved into the flight beforehand. The flight has to
    // outlive the store's work, and its messages must stay as they are until then.
    w.data = data.span();
    w.crcs = p.crcs;
    w.unwritten = unwritten;
    batch.push_back(std::move(w));
  }
  // The store leaves the result of each write in this same vector, where finish_writes reads it,
  // so the vector must not grow or shrink in between.
  if (!batch.empty()) flight->store = store_->begin_write_batch(batch);
  return flight;
}

std::vector<Message> Downstairs::finish_writes(SessionState& state, WritesInFlight& flight) {
  // A second call returns no replies and leaves the count of unfinished batches alone; counting
  // down twice would give the turns back while another batch still works.
  if (flight.finished) return {};
  flight.finished = true;
  // The store's part ends before the turns are given back, so whoever gets a turn next does not
  // meet writes that are still running.
  if (flight.store) flight.store->finish();
  if (--unfinished_ == 0) {
    write_turns_ = ChunkRegistry::Turns();
    turn_chunks_.clear();
  }
  const std::vector<Message>& writes = flight.writes;
  std::vector<WritesInFlight::Pending>& items = flight.items;
  std::vector<kovra::stor::BatchWrite>& batch = flight.batch;
  std::vector<Message> replies;
  replies.reserve(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    WritesInFlight::Pending& p = items[i];
    Outcome outcome;
    if (p.error) {
      outcome = std::unexpected(std::move(*p.error));
    } else if (const auto& r = batch[p.batch].result; !r) {
      // The session has to be open still: a session must not be closed between begin_writes and
      // finish_writes of a batch that contains its writes.
      const kovra::ChunkId& chunk = state.sessions.at(p.session.value).chunk;
      outcome = std::unexpected(store_failed("write", chunk, batch[p.batch].start_block / kExtentSizeBlocks, r.error()));
      record_job(state, p.session, p.job, false);
    } else {
      // Outcomes become known to dependent jobs here and no earlier, which is why batchable keeps
      // a write apart from the jobs it depends on.
      record_job(state, p.session, p.job, true);
    }
    replies.emplace_back(WriteAck{p.session, p.job, std::move(outcome)});
  }
  return replies;
}

// flush calls this before the store commits. If the record fails, the flush is refused and nothing
// is committed that the history does not know of. A node that keeps no history passes straight
// through.
kovra::stor::Result<void> Downstairs::note_committing(const ChunkSession& s) {
  auto history = registry_->history();
  if (!history) return {};
  // Held from its first commit on, with this session's epoch: should the copy ever be lost, this
  // store says so. Once held, a flush costs no record.
  auto noted = history->note_held(s.chunk, s.epoch);
  if (noted) return {};
  kovra::tracing::error(kTarget, "cannot record a chunk's first commit in the store's history; the flush is refused",
                        {{"chunk", s.chunk.to_string()}, {"error", noted.error()}, {"peer", peer_}});
  return kovra::stor::fail(StorError::io(EIO, fmt::format("store history: {}", noted.error())));
}

Message Downstairs::flush(SessionState& state, const kovra::stor_wire::Flush& req) {
  auto ack = [&](Outcome r) { return FlushAck{req.session, req.job, std::move(r)}; };
  if (auto err = job_head(state, req.session, req.job, req.deps, false)) return ack(std::unexpected(*err));
  ChunkSession& s = state.sessions.at(req.session.value);
  // A flush with an extent limit also makes every extent below it that this session did not write
  // stand at its numbers, with what the node holds there (an extent it never held as empty): the
  // agent so stamps the contents it levelled at an activation that did not reach every replica, so
  // that no replica it did not reach can later pass them with an older flush of its own.
  const uint32_t every_below = req.extent_limit.value_or(0);
  // job_head was called with is_write false, so a session that only reads may send a plain flush.
  // One with an extent limit changes the chunk and is refused here. A limit of 0 is treated like
  // no limit.
  if (every_below > 0 && s.read_only) return ack(std::unexpected(WireError::bad_request("chunk is read-only")));
  kovra::stor::Result<void> result;
  auto flush = [&](const kovra::stor::ChunkHandle& handle) {
    return every_below > 0 ? store_->flush_every_extent(handle, req.flush_number, req.generation, every_below)
                           : store_->flush(handle, req.flush_number, req.generation);
  };
  // The branches are tried in order, and each step runs only if those before it succeeded: handle,
  // history, store flush, then checkpoint. The result starts out as success, so the empty branch
  // acknowledges a flush that has nothing to do without opening or creating the chunk.
  if (!s.handle && has_cold_restore_marker(store_dir_, s.chunk)) {
    // A half copy takes no flush: none may be counted as taken by this replica.
    result = kovra::stor::fail(StorError::invalid_argument(restoring(s.chunk)));
  } else if (!s.handle && !req.snapshot && every_below == 0) {
    // Nothing was written through this session: nothing to flush.
  } else if (auto handle = ensure_handle(state, req.session, true); !handle) {
    result = std::unexpected(handle.error());
  } else if (auto held = note_committing(s); !held) {
    result = held;
  } else if (auto flushed = flush(*handle); !flushed) {
    (void)store_failed("flush", s.chunk, std::nullopt, flushed.error());
    result = flushed;
  } else if (req.snapshot) {
    const TakeId take = TakeId::flush(req.generation, req.flush_number);
    // The take is identified by generation and flush number, which is what a recorded delete is
    // matched against. The check stands before the copy, so a covered take leaves nothing to clean
    // up.
    if (auto deleted = registry_->deleted_takes(); deleted && deleted->covers(s.chunk, *req.snapshot, take)) {
      // A delete of the checkpoint already covers this very take (the flush reached this node
      // late, or its numbers were used again): the flush is done, no copy is kept, and the
      // checkpoint is refused as a re-take, so that no caller is told it exists.
      kovra::tracing::info(kTarget,
                           "a checkpointing flush arrived after a delete that covers its take; flushed, and no copy "
                           "of the checkpoint kept",
                           {{"chunk", s.chunk.to_string()}, {"checkpoint", req.snapshot->to_simple()},
                            {"take", to_text(take)}, {"peer", peer_}});
      result = kovra::stor::fail(StorError::invalid_argument(fmt::format(
          "checkpoint {} on chunk {} was deleted at its take of generation {} flush {}; refusing to re-take it at "
          "flush {} — a deleted take is not taken again. Take the checkpoint at a later flush.",
          req.snapshot->to_simple(), s.chunk.to_string(), req.generation, req.flush_number, req.flush_number)));
    } else {
      result = take_checkpoint_at(*store_, store_dir_, *handle, s.chunk, *req.snapshot, req.flush_number, take);
      // A refused re-take is an invalid argument, for which store_failed has no log class, so only
      // real faults of the store are logged. Either way the job fails, although the data itself
      // has been flushed by now.
      if (!result) (void)store_failed("checkpoint", s.chunk, std::nullopt, result.error());
    }
  }
  record_job(state, req.session, req.job, result.has_value());
  // This return stands before the marker is removed and the jobs are pruned: after a failed flush
  // both stay as they were, and a repeated flush can still check its dependencies.
  if (!result) return ack(std::unexpected(map_err(result.error())));
  // Looked for once per session: only this session's own repairs make the marker again.
  if (s.handle && !s.no_levelling_marker) s.no_levelling_marker = levelled(s.chunk);
  prune_jobs_before_flush(state, req.session, req.job);
  return ack({});
}

Message Downstairs::barrier(SessionState& state, const Barrier& req) {
  // A barrier does not touch the store. It succeeds once all its dependencies have, and its own
  // number then stands for them in the dependencies of later jobs.
  if (auto err = job_head(state, req.session, req.job, req.deps, false))
    return BarrierAck{req.session, req.job, std::unexpected(*err)};
  record_job(state, req.session, req.job, true);
  return BarrierAck{req.session, req.job, {}};
}

Message Downstairs::read(SessionState& state, const Read& req) {
  auto fail = [&](WireError e) {
    return ReadAck{req.session, req.job, std::unexpected(std::move(e)), {}};
  };
  if (auto err = job_head(state, req.session, req.job, req.deps, false)) return fail(*err);
  // The reply is sized from the request's count: check it before anything is allocated.
  const ChunkSession& s = state.sessions.at(req.session.value);
  uint64_t chunk_blocks = s.size_bytes / kBlockSize;
  // The second test subtracts instead of adding, so a huge count cannot wrap around; the first
  // test keeps the subtraction from going below zero. In a chunk of 100 blocks, 3 blocks at 98 are
  // refused (3 > 2), while 0 blocks at 100 pass.
  if (req.start_block > chunk_blocks || req.count > chunk_blocks - req.start_block) {
    record_job(state, req.session, req.job, false);
    return fail(WireError::bad_request(fmt::format("read of {} blocks at block {} passes the chunk's {} blocks",
                                                   req.count, req.start_block, chunk_blocks)));
  }
  // The limit holds for plain blocks too: whether any block has an encryption context is not known
  // until the store has been read.
  if (req.count > kMaxReadBlocks) {
    record_job(state, req.session, req.job, false);
    return fail(WireError::bad_request(
        fmt::format("read of {} blocks does not fit one reply frame (at most {})", req.count, kMaxReadBlocks)));
  }
  auto handle = ensure_handle(state, req.session, false);
  // A chunk not held here reads as never written, and the job counts as successful. A chunk still
  // being restored does not come this way: ensure_handle gives another kind of error for it, so
  // its missing data is not passed off as zeros.
  if (!handle && handle.error().kind() == StorErrorKind::ChunkNotFound) {
    record_job(state, req.session, req.job, true);
    // For a count of 2 this is two empty contexts and 8192 zero bytes, the same shape as a reply
    // from the store.
    return ReadAck{req.session, req.job, std::vector<ReadCtx>(req.count, ReadCtx::empty()),
                   Bytes::from_vector(std::vector<uint8_t>(size_t{req.count} * kBlockSize, 0))};
  }
  if (!handle) {
    record_job(state, req.session, req.job, false);
    return fail(map_err(handle.error()));
  }
  // The store's buffer becomes the reply's tail as it is, and the CRC-32C it took of each block
  // is the block's hash.
  auto runs = store_->read_runs(*handle, req.start_block, req.count);
  if (!runs) {
    record_job(state, req.session, req.job, false);
    return fail(store_failed("read", s.chunk, req.start_block / kExtentSizeBlocks, runs.error()));
  }
  const auto blocks = kovra::stor::joined(std::move(*runs));
  std::vector<ReadCtx> ctxs;
  ctxs.reserve(req.count);
  for (size_t i = 0; i < req.count; ++i) {
    // An unwritten block gets an empty context but keeps its place in the data, so block i still
    // begins at i * kBlockSize.
    if (!blocks.written[i]) {
      ctxs.push_back(ReadCtx::empty());
      continue;
    }
    // An encryption context takes precedence, then the checksum the store supplied, and last one
    // computed here. The lists of contexts and checksums may each be empty for the whole read, so
    // they are tested before they are indexed.
    auto enc = blocks.enc.empty() ? std::nullopt : enc_to_wire(blocks.enc[i]);
    if (enc) ctxs.push_back(ReadCtx::encrypted(*enc));
    else if (!blocks.crcs.empty()) ctxs.push_back(ReadCtx::plain(blocks.crcs[i]));
    else ctxs.push_back(ReadCtx::plain(kovra::crc32c(blocks.data.data() + i * kBlockSize, kBlockSize)));
  }
  record_job(state, req.session, req.job, true);
  // The buffer's owner goes into the reply, which keeps the memory alive after `blocks` is gone,
  // without copying the data.
  return ReadAck{req.session, req.job, std::move(ctxs), Bytes(blocks.owner, blocks.data.data(), blocks.data.size())};
}

Message Downstairs::extent_versions(SessionState& state, const ExtentVersionsPlease& req) {
  // The request has no job number, so errors carry job 0 and nothing is entered in the job table.
  // For the same reason the handler checks the session and the fence itself instead of calling
  // job_head.
  auto report = [&](WireError e) { return ErrorReport{req.session, JobId{0}, std::move(e)}; };
  auto it = state.sessions.find(req.session.value);
  if (it == state.sessions.end()) return report(WireError::not_open());
  if (auto fenced = fence_check(state, req.session)) {
    fence_refused("extent versions", it->second.chunk, *fenced);
    return report(*fenced);
  }
  auto handle = ensure_handle(state, req.session, false);
  if (!handle && handle.error().kind() == StorErrorKind::ChunkNotFound) {
    // Zeros, as a chunk never written. A node whose keep-set names the chunk should hold it: it
    // says that these zeros show no history, so that a coordinator that reaches a replica holding
    // the chunk does not count this one as having seen its flushes.
    uint64_t blocks = (it->second.size_bytes + kBlockSize - 1) / kBlockSize;
    // Both divisions round up, so a chunk one block longer than an extent reports two extents. The
    // lower bound gives at least one entry, even for a size of 0.
    size_t extents = std::max<uint64_t>(1, (blocks + kExtentSizeBlocks - 1) / kExtentSizeBlocks);
    std::vector<uint64_t> zeros(extents, 0);
    const kovra::ChunkId& chunk = it->second.chunk;
    ExtentVersions out{req.session, zeros, zeros, zeros};
    if (auto history = registry_->history()) {
      // What its store can show: an empty replica only where it never held the chunk while a
      // flushed write could have reached it (store_history.h). A coordinator that reached every
      // replica and found none holding anything shows that no flush was ever acknowledged.
      if (req.none_holds.value.value_or(false)) {
        // Noted before the history is asked below, so this very answer can already rest on it. If
        // the note fails, that is logged and the answer is made from what the history held before.
        if (auto noted = history->note_shown_absent(chunk, it->second.epoch); !noted) {
          kovra::tracing::error(kTarget, "cannot record in the store's history that no replica holds the chunk",
                                {{"chunk", chunk.to_string()}, {"error", noted.error()}, {"peer", peer_}});
        }
      }
      Absence absent = history->absence(chunk);
      out.lacks.value = std::move(absent.text);
      // What its restore waits for, which is what an operator brings back.
      if (auto status = registry_->restore_status(chunk)) {
        *out.lacks.value += fmt::format("; it is being restored from its peers on this node and is not a full replica "
                                        "yet: {}",
                                        *status);
      }
      // These two fields are filled only for a replica that never held the chunk; in other cases
      // they stay unset, so a lost copy does not present itself as a new member.
      if (absent.kind == Absence::Kind::NeverHeld) {
        out.member_since.value = absent.member_since;
        out.shown_since.value = absent.shown_since;
      }
      // Always said, so that the coordinator tells this release's answers from earlier ones.
      out.lost.value = absent.kind == Absence::Kind::Lost;
    } else if (registry_->named_by_keep_set(chunk)) {
      // Without a history the keep-set is the only evidence that a copy is missing. A chunk it
      // does not name is answered with the zeros alone.
      out.lacks.value = fmt::format("holds no copy of chunk {}, which its keep-set names (a lost copy, or one not "
                                    "yet restored from its peers)",
                                    chunk.to_string());
    }
    return out;
  }
  // Any other failure, such as a restore still under way, is reported as an error. Zeros would
  // make this node look like a replica that holds nothing.
  if (!handle) return report(map_err(handle.error()));
  auto versions = store_->extent_versions(*handle);
  if (!versions) return report(store_failed("extent versions", it->second.chunk, std::nullopt, versions.error()));
  ExtentVersions out{req.session, {}, {}, {}};
  // The three lists grow together, so the same index in each describes the same extent.
  for (const auto& v : *versions) {
    out.gens.push_back(v.gen_number);
    out.flushes.push_back(v.flush_number);
    out.fingerprints.push_back(v.fingerprint);
  }
  // The marker is asked for first: while it stands, the answer says that the copy is not whole and
  // leaves out the history's data_since.
  if (has_levelling_marker(store_dir_, it->second.chunk)) {
    out.lacks.value = fmt::format("holds a copy of chunk {} that a coordinator's repair made and has not flushed since: "
                                  "not whole until it has levelled every extent",
                                  it->second.chunk.to_string());
  } else if (auto history = registry_->history()) {
    out.data_since.value = history->data_since(it->second.chunk);
  }
  return out;
}

std::optional<std::string> Downstairs::refuse_repair_source(const SocketAddr& source) const {
  if (source.is_unspecified())
    return fmt::format("source {} is an unspecified address, not a peer", source.to_string());
  // The source is this node if it equals the advertised repair address. When that address is
  // unspecified, a local source address with the same port also leads back here, and the socket
  // probe runs only once the port matches: listening on port 7000, a source with port 7001 passes
  // without it. Pulling from itself would hand the node its own data as a peer's.
  bool ours = source == repair_addr_ ||
              (source.port == repair_addr_.port && repair_addr_.is_unspecified() && is_local_address(source));
  if (ours) return fmt::format("source {} is this node's own repair listener", source.to_string());
  return std::nullopt;
}

Message Downstairs::extent_repair(SessionState& state, const ExtentRepair& req) {
  auto ack = [&](Outcome r) { return ReconAck{req.session, req.recon, std::move(r)}; };
  auto it = state.sessions.find(req.session.value);
  if (it == state.sessions.end()) return ack(std::unexpected(WireError::not_open()));
  if (auto fenced = fence_check(state, req.session)) {
    fence_refused("repair", it->second.chunk, *fenced);
    return ack(std::unexpected(*fenced));
  }
  if (auto why = refuse_repair_source(req.source_repair_addr))
    return ack(std::unexpected(WireError::bad_request(fmt::format("repair pull: {}", *why))));
  // A loaded handle or a superblock shows that a copy exists, and a chunk under cold restore has a
  // marker of its own and is refused by ensure_handle. The marker is written before the chunk is
  // created, so a crash in between cannot leave a new copy without it.
  if (!it->second.handle && !has_super(it->second.chunk) && !has_cold_restore_marker(store_dir_, it->second.chunk)) {
    // The repair makes a chunk this node held no copy of: until the coordinator has levelled
    // every extent (its next flush), the copy shows no history of its own.
    if (auto marked = write_levelling_marker(store_dir_, it->second.chunk); !marked)
      return ack(std::unexpected(WireError::io(fmt::format("write levelling marker: {}", marked.error().message()))));
    // Makes the next successful flush look for the marker again, even if an earlier flush of this
    // session had found none.
    it->second.no_levelling_marker = false;
  }
  // The extent is pulled first: a chunk this node lacks is made only with a peer's data in hand,
  // as old as the peer says its data may be.
  std::optional<uint64_t> source_since;
  auto image = pull_extent(req.source_repair_addr, it->second.chunk, req.extent, repair_limits_, &source_since);
  if (!image) {
    if (auto held = fault_logs().repair.admit()) {
      kovra::tracing::warn(kTarget, "extent repair could not pull from its source",
                           {{"chunk", it->second.chunk.to_string()}, {"extent", fmt::format("{}", req.extent)},
                            {"op", "repair"}, {"error", image.error().message()},
                            {"source", req.source_repair_addr.to_string()}, {"peer", peer_}, {"suppressed", *held}});
    }
    // Reported as a bad request and not as an I/O error, because the pull failed and not this
    // node's store; no extent has been written at this point.
    return ack(std::unexpected(WireError::bad_request(fmt::format("repair pull: {}", image.error().message()))));
  }
  auto handle = ensure_handle(state, req.session, true);
  if (!handle) return ack(std::unexpected(map_err(handle.error())));
  if (auto history = registry_->history()) {
    // The age of the data is noted before the data is written. A failure between the two steps
    // then cannot leave a peer's extent in the chunk without the history knowing how old it may
    // be.
    if (auto noted = history->note_data_from(it->second.chunk, source_since); !noted) {
      return ack(std::unexpected(WireError::io(fmt::format("store history: {}", noted.error()))));
    }
  }
  auto written = store_->write_repair(*handle, req.extent, std::move(*image));
  if (!written) return ack(std::unexpected(store_failed("repair", it->second.chunk, req.extent, written.error())));
  return ack({});
}

}  // namespace kovra::stor_node
