// Downstairs: the replica server of one connection. `handle` answers one request of the
// replica protocol with zero or one replies: greeting, chunk sessions with fencing, and
// the jobs inside a session (writes, flushes with an optional checkpoint, barriers,
// reads, extent versions, extent repair) in dependency order.
//
// A Downstairs and its SessionState belong to their connection's thread, which hands
// them one message at a time, or begins batches of writes and finishes them later in the
// same order (begin_writes); only the ChunkRegistry is shared with other threads.
//
// Faults of the store or of a peer that an operator must hear about are each logged as one
// event (target kovra_stor_node) with the chunk, the extent where one is known, the operation,
// the error and the peer, rate-limited per kind of fault (net/log_limit.h). Data found corrupt
// (stored blocks that fail their checksum, writes that fail their wire hash, chunks that cannot
// be opened for a broken superblock or index), a full store and other failed disk operations
// are ERROR events, shown by the default filter; refused repairs and fencing refusals (normal
// when a coordinator changes) are WARN events.
//
// A write, repair or flush through a session makes the chunk a full replica: a cold-restore
// marker that a stopped restore left on it is removed then (registry/cold_restore_marker.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/stor/store.h"
#include "kovra/stor_node/registry/chunk_registry.h"
#include "kovra/stor_node/repair/repair.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_node {

struct ChunkSession {
  kovra::ChunkId chunk;
  uint64_t size_bytes = kovra::stor_wire::kChunkBytes;
  uint64_t generation = 0;
  uint64_t epoch = 0;
  bool read_only = false;
  std::optional<kovra::stor::ChunkHandle> handle;  // opened on first need, kept until the session ends
  std::map<uint64_t, bool> jobs;                  // job -> completed successfully
  uint64_t serial = 0;                            // the order of opens (ChunkRegistry::next_serial)
  uint64_t loaded_at = 0;                         // writable uses of the chunk when `handle` was opened
  bool no_levelling_marker = false;               // a flush of this session found none or removed it
};

// Per-connection state: the connection's open sessions, numbered from 0.
struct SessionState {
  std::map<uint32_t, ChunkSession> sessions;
  uint32_t next_session = 0;
};

class Downstairs {
 public:
  // `peer` names the connection's client in log events.
  Downstairs(std::filesystem::path store_dir, kovra::stor_wire::SocketAddr repair_addr,
             std::shared_ptr<kovra::stor::ChunkStore> store, std::shared_ptr<ChunkRegistry> registry,
             RepairLimits repair_limits = {}, std::string peer = {});

  // Answers one request: an empty list for messages this server does not serve.
  std::vector<kovra::stor_wire::Message> handle(SessionState& state, kovra::stor_wire::Message message);
  // Answers several Write and WriteUnwritten requests received in a row, one reply each in
  // their order, exactly as handling them one after another would, while their data goes to
  // the store in one batch (several disk writes in flight). The caller sends only writes none of
  // which depends on another of them (batchable).
  std::vector<kovra::stor_wire::Message> handle_writes(SessionState& state,
                                                       std::vector<kovra::stor_wire::Message> writes);
  // Whether `message` may join a batch of writes whose jobs are `batch_jobs`: a write that
  // names none of them.
  static bool batchable(const kovra::stor_wire::Message& message, const std::vector<uint64_t>& batch_jobs);

  // handle_writes in two steps: begin_writes answers what needs no disk and puts the data of
  // the rest on its way to the store; finish_writes waits for the store where need be and gives
  // the replies, one per write in order, exactly as handle_writes would have. Batches are
  // finished in the order they were begun. While one is unfinished, the connection hands this
  // Downstairs nothing but further begin_writes of writes that may_begin allows and that name no
  // job of an unfinished batch (batchable).
  class WritesInFlight;
  std::shared_ptr<WritesInFlight> begin_writes(SessionState& state, std::vector<kovra::stor_wire::Message> writes);
  // Whether finish_writes would give the replies without waiting.
  static bool writes_done(WritesInFlight& writes);
  std::vector<kovra::stor_wire::Message> finish_writes(SessionState& state, WritesInFlight& writes);
  // Whether a write may be begun now: no batch is unfinished, or the turn of its chunk is held
  // by them already (the turns of a connection's unfinished batches are taken once, together).
  bool may_begin(const SessionState& state, const kovra::stor_wire::Message& write) const;
  size_t batches_unfinished() const { return unfinished_; }

  // Connection teardown: releases every remaining session in the registry, then closes its
  // store handle (result ignored), session by session.
  void release_all(SessionState& state);

  const kovra::stor_wire::SocketAddr& repair_addr() const { return repair_addr_; }
  kovra::stor::ChunkStore& store() { return *store_; }

  // The steps of Downstairs::handle, public for the tests.
  kovra::stor_wire::Message open_chunk(SessionState& state, const kovra::stor_wire::OpenChunk& req);
  std::optional<kovra::stor_wire::WireError> fence_check(const SessionState& state,
                                                         kovra::stor_wire::SessionId session) const;
  // The session's handle on its chunk, opened on first need. With `create`, a chunk this node
  // lacks is made. It is recorded held in the store's history only just before its first commit
  // (a flush, a repair or a restore): files that writes made and no flush committed hold nothing
  // a quorum could need, and should they go, the store has lost nothing.
  kovra::stor::Result<kovra::stor::ChunkHandle> ensure_handle(SessionState& state, kovra::stor_wire::SessionId session,
                                                              bool create);
  // Before a flush of the session's chunk commits: the chunk recorded held, durably.
  kovra::stor::Result<void> note_committing(const ChunkSession& s);

 private:
  using Message = kovra::stor_wire::Message;

  Message close_chunk(SessionState& state, const kovra::stor_wire::CloseChunk& req);
  Message extent_versions(SessionState& state, const kovra::stor_wire::ExtentVersionsPlease& req);
  template <typename Req>
  Message write(SessionState& state, const Req& req, bool unwritten);
  Message flush(SessionState& state, const kovra::stor_wire::Flush& req);
  Message barrier(SessionState& state, const kovra::stor_wire::Barrier& req);
  Message read(SessionState& state, const kovra::stor_wire::Read& req);
  Message extent_repair(SessionState& state, const kovra::stor_wire::ExtentRepair& req);

  // The common head of job requests; an error means: reply with it.
  std::optional<kovra::stor_wire::WireError> job_head(SessionState& state, kovra::stor_wire::SessionId session,
                                                     kovra::stor_wire::JobId job,
                                                     const std::vector<kovra::stor_wire::JobId>& deps, bool is_write);
  // Refuses repair sources that would make this node repair from itself.
  std::optional<std::string> refuse_repair_source(const kovra::stor_wire::SocketAddr& source) const;
  // The wire error for a failed store operation, after the warning it deserves (see above).
  kovra::stor_wire::WireError store_failed(std::string_view op, const kovra::ChunkId& chunk,
                                           std::optional<uint64_t> extent, const kovra::stor::StorError& error) const;
  void fence_refused(std::string_view op, const kovra::ChunkId& chunk, const kovra::stor_wire::WireError& error) const;
  // The refusal of a request on a chunk whose cold restore has not finished: what it waits for.
  std::string restoring(const kovra::ChunkId& chunk) const;
  bool has_super(const kovra::ChunkId& chunk) const;
  // A session flushed the chunk: a copy its coordinator's repair made is whole now. False when
  // the marker that says otherwise is still there.
  bool levelled(const kovra::ChunkId& chunk) const;

  std::filesystem::path store_dir_;
  kovra::stor_wire::SocketAddr repair_addr_;
  std::shared_ptr<kovra::stor::ChunkStore> store_;
  std::shared_ptr<ChunkRegistry> registry_;
  RepairLimits repair_limits_;
  std::string peer_;
  // The chunk turns of the unfinished write batches, held until the last of them is finished.
  ChunkRegistry::Turns write_turns_;
  std::vector<kovra::ChunkId> turn_chunks_;  // sorted
  size_t unfinished_ = 0;
};

// The job table of a session.
void record_job(SessionState& state, kovra::stor_wire::SessionId session, kovra::stor_wire::JobId job, bool ok);
std::optional<kovra::stor_wire::JobId> first_unsatisfied_dep(const SessionState& state,
                                                            kovra::stor_wire::SessionId session,
                                                            const std::vector<kovra::stor_wire::JobId>& deps);
void prune_jobs_before_flush(SessionState& state, kovra::stor_wire::SessionId session,
                             kovra::stor_wire::JobId flush_job);

// Checks a write's data tail: BadRequest when it is not 4096 bytes per context, Corruption
// naming the first block whose non-zero hash differs from its CRC-32C. Gives each block's CRC-32C.
std::expected<std::vector<uint32_t>, kovra::stor_wire::WireError> check_blocks(
    const std::vector<kovra::stor_wire::BlockCtx>& ctxs, const kovra::stor_wire::Bytes& data);

// Cuts a write's data tail into blocks, checking each non-zero hash against the block's
// CRC-32C. BadRequest when the tail is not 4096 bytes per context; Corruption naming the
// first block whose hash differs.
std::expected<std::vector<kovra::stor::BlockWithCtx>, kovra::stor_wire::WireError> split_blocks(
    const std::vector<kovra::stor_wire::BlockCtx>& ctxs, const kovra::stor_wire::Bytes& data);

// The wire error a reply carries for a store error.
kovra::stor_wire::WireError map_err(const kovra::stor::StorError& error);

// Takes checkpoint `checkpoint` of the chunk at flush `at_flush` (which the caller has just
// committed) for the request `take` names (a checkpointing flush, or this node's own take): a
// reflinked copy plus its ".taken-at" witness recording that take. A checkpoint already witnessed
// at the same flush keeps its files: the same take again (a flush answered once more) changes
// nothing, any other gets the witness rewritten for it, durable before return (it is answered
// "taken" again); one witnessed at another flush, or a torn one, is refused. The caller holds the
// chunk's turn (ChunkRegistry::take_turns), so that a peer's drop never sees the record change
// under it; a temporary witness a crash left is removed first.
kovra::stor::Result<void> take_checkpoint_at(kovra::stor::ChunkStore& store, const std::filesystem::path& store_dir,
                                            const kovra::stor::ChunkHandle& handle, const kovra::ChunkId& chunk,
                                            const kovra::Uuid& checkpoint, uint64_t at_flush, const TakeId& take);

}  // namespace kovra::stor_node
