// Downstairs: the replica server of one connection. `handle` answers one request of the
// replica protocol with zero or one replies: greeting, chunk sessions with fencing, and
// the jobs inside a session (writes, flushes with an optional checkpoint, barriers,
// reads, extent versions, extent repair) in dependency order.
//
// A Downstairs and its SessionState belong to their connection's thread, which hands
// them one message at a time; only the ChunkRegistry is shared with other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra_stor/store.h"
#include "kovra_stor_node/chunk_registry.h"
#include "kovra_stor_node/repair.h"
#include "kovra_stor_wire/message.h"

namespace kovra_stor_node {

struct ChunkSession {
  kovra::ChunkId chunk;
  uint64_t size_bytes = kovra_stor_wire::kChunkBytes;
  uint64_t generation = 0;
  uint64_t epoch = 0;
  bool read_only = false;
  std::optional<kovra_stor::ChunkHandle> handle;  // opened on first need, kept until the session ends
  std::map<uint64_t, bool> jobs;                  // job -> completed successfully
};

// Per-connection state: the connection's open sessions, numbered from 0.
struct SessionState {
  std::map<uint32_t, ChunkSession> sessions;
  uint32_t next_session = 0;
};

class Downstairs {
 public:
  Downstairs(std::filesystem::path store_dir, kovra_stor_wire::SocketAddr repair_addr,
             std::shared_ptr<kovra_stor::ChunkStore> store, std::shared_ptr<ChunkRegistry> registry,
             RepairLimits repair_limits = {});

  // Answers one request: an empty list for messages this server does not serve.
  std::vector<kovra_stor_wire::Message> handle(SessionState& state, kovra_stor_wire::Message message);

  // Connection teardown: releases every remaining session in the registry, then closes its
  // store handle (result ignored), session by session.
  void release_all(SessionState& state);

  const kovra_stor_wire::SocketAddr& repair_addr() const { return repair_addr_; }
  kovra_stor::ChunkStore& store() { return *store_; }

  // The steps of Downstairs::handle, public for the tests.
  kovra_stor_wire::Message open_chunk(SessionState& state, const kovra_stor_wire::OpenChunk& req);
  std::optional<kovra_stor_wire::WireError> fence_check(const SessionState& state, kovra_stor_wire::SessionId session) const;
  kovra_stor::Result<kovra_stor::ChunkHandle> ensure_handle(SessionState& state, kovra_stor_wire::SessionId session,
                                                          bool create);

 private:
  using Message = kovra_stor_wire::Message;

  Message close_chunk(SessionState& state, const kovra_stor_wire::CloseChunk& req);
  Message extent_versions(SessionState& state, const kovra_stor_wire::ExtentVersionsPlease& req);
  template <typename Req>
  Message write(SessionState& state, const Req& req, bool unwritten);
  Message flush(SessionState& state, const kovra_stor_wire::Flush& req);
  Message barrier(SessionState& state, const kovra_stor_wire::Barrier& req);
  Message read(SessionState& state, const kovra_stor_wire::Read& req);
  Message extent_repair(SessionState& state, const kovra_stor_wire::ExtentRepair& req);

  // The common head of job requests; an error means: reply with it.
  std::optional<kovra_stor_wire::WireError> job_head(SessionState& state, kovra_stor_wire::SessionId session,
                                                     kovra_stor_wire::JobId job,
                                                     const std::vector<kovra_stor_wire::JobId>& deps, bool is_write);
  // Refuses repair sources that would make this node repair from itself.
  std::optional<std::string> refuse_repair_source(const kovra_stor_wire::SocketAddr& source) const;

  std::filesystem::path store_dir_;
  kovra_stor_wire::SocketAddr repair_addr_;
  std::shared_ptr<kovra_stor::ChunkStore> store_;
  std::shared_ptr<ChunkRegistry> registry_;
  RepairLimits repair_limits_;
};

// The job table of a session.
void record_job(SessionState& state, kovra_stor_wire::SessionId session, kovra_stor_wire::JobId job, bool ok);
std::optional<kovra_stor_wire::JobId> first_unsatisfied_dep(const SessionState& state,
                                                            kovra_stor_wire::SessionId session,
                                                            const std::vector<kovra_stor_wire::JobId>& deps);
void prune_jobs_before_flush(SessionState& state, kovra_stor_wire::SessionId session, kovra_stor_wire::JobId flush_job);

// Cuts a write's data tail into blocks, checking each non-zero hash against the block's
// CRC-32C. BadRequest when the tail is not 4096 bytes per context; Corruption naming the
// first block whose hash differs.
std::expected<std::vector<kovra_stor::BlockWithCtx>, kovra_stor_wire::WireError> split_blocks(
    const std::vector<kovra_stor_wire::BlockCtx>& ctxs, const kovra_stor_wire::Bytes& data);

// The wire error a reply carries for a store error.
kovra_stor_wire::WireError map_err(const kovra_stor::StorError& error);

// Takes checkpoint `checkpoint` of the chunk at flush `at_flush` (which the caller has just
// committed): a reflinked copy plus its ".taken-at" witness. A checkpoint already witnessed
// at the same flush is a no-op; one witnessed at another flush, or a torn one, is refused.
kovra_stor::Result<void> take_checkpoint_at(kovra_stor::ChunkStore& store, const std::filesystem::path& store_dir,
                                            const kovra_stor::ChunkHandle& handle, const kovra::ChunkId& chunk,
                                            const kovra::Uuid& checkpoint, uint64_t at_flush);

}  // namespace kovra_stor_node
