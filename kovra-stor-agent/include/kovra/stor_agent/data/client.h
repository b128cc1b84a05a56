// DownstairsClient: the storage agent's client of one storage node over the replica protocol.
// Each operation is one request and one reply on the node's connection in the volume's
// VolumeRing; the client encodes, queues and interprets, while its callers choose job numbers,
// dependencies, flush numbers and fencing values.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/stor_agent/data/uring_client.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/message.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::stor_agent {

enum class ClientErrorKind { Frame, Io, Closed, VersionMismatch, Fenced, DepGated, Downstairs, Unexpected };

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Closed;
  std::optional<kovra::stor_wire::FrameError> frame;    // Frame
  std::optional<RingError> io;                          // Io
  uint32_t version = 0;                                 // VersionMismatch: the node's version
  std::optional<kovra::stor_wire::WireError> wire;       // Fenced, Downstairs
  kovra::stor_wire::JobId job;                           // DepGated
  std::shared_ptr<const kovra::stor_wire::Message> reply;  // Unexpected

  static ClientError from_frame(kovra::stor_wire::FrameError e);
  static ClientError from_io(RingError e);
  static ClientError version_mismatch(uint32_t version);
  // Fenced, DepGated or Downstairs, by the kind of the node's error.
  static ClientError from_wire(kovra::stor_wire::WireError e);
  static ClientError unexpected(kovra::stor_wire::Message reply);

  std::string to_string() const;
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

// A flush's reply as its outcome: a FlushAck's result, or the transport's error, or any other
// reply as unexpected.
ClientResult<void> flush_ack(ClientResult<kovra::stor_wire::Message> reply);

struct OpenedChunk {
  kovra::stor_wire::SessionId session;
  kovra::stor_wire::ChunkGeom geom;
};

struct ExtentVersionLists {
  std::vector<uint64_t> gens;
  std::vector<uint64_t> flushes;
  std::vector<uint64_t> fingerprints;
  // Why the replica cannot show the chunk's history (it holds no copy); its versions are zeros.
  std::optional<std::string> lacks;
  // With `lacks`: the replica never held the chunk since its keep-set named it at this placement
  // epoch (an empty replica for writes of that epoch on).
  std::optional<uint64_t> member_since;
  // Without `lacks`: the lowest placement epoch the copy's data may have been written under.
  std::optional<uint64_t> data_since;
  // With `member_since`: the epoch at which no flush of the chunk anywhere was shown; every write
  // flushed since is of that epoch or later.
  std::optional<uint64_t> shown_since;
  // With `lacks`: whether the replica's store held a copy and no longer does; none from a node of
  // an earlier release, which says nothing of it.
  std::optional<bool> lost;
};

// A queued write or unwritten write; wait() interprets its WriteAck.
class PendingWrite {
 public:
  explicit PendingWrite(PendingReply reply) : reply_(std::move(reply)) {}
  ClientResult<void> wait();

 private:
  PendingReply reply_;
};

// A queued flush; wait() gives the raw reply (normally FlushAck) for the caller to interpret.
class PendingFlush {
 public:
  explicit PendingFlush(PendingReply reply) : reply_(std::move(reply)) {}
  ClientResult<kovra::stor_wire::Message> wait();

 private:
  PendingReply reply_;
};

// Completion callbacks of queued requests; called once, on the thread that takes the reply off
// the connection (the ring thread or a caller waiting on the ring, see VolumeRing), and must not
// block.
using WriteDone = std::move_only_function<void(ClientResult<void>)>;
using ReplyDone = std::move_only_function<void(ClientResult<kovra::stor_wire::Message>)>;

class DownstairsClient {
 public:
  static constexpr int kConnectTimeoutMs = 5000;

  // One greeted client per address, in address order, all on one new ring; or the first error
  // (every socket opened so far is closed).
  static ClientResult<std::vector<DownstairsClient>> connect_set(const std::vector<kovra::stor_wire::SocketAddr>& addrs,
                                                                 const kovra::Uuid& agent_id);
  static ClientResult<DownstairsClient> connect(const kovra::stor_wire::SocketAddr& addr, const kovra::Uuid& agent_id);

  struct Partial {
    std::vector<std::pair<kovra::stor_wire::SocketAddr, DownstairsClient>> clients;
    std::vector<kovra::stor_wire::SocketAddr> failed;
  };
  // Like connect_set, but an address that does not connect or greet is reported, not fatal.
  // The greetings go out together; `deadline` is the ring's request deadline (only tests
  // shorten it); the ring is a task of `ring_owner` (no ring when that is stopping: every address
  // is reported).
  static Partial connect_set_partial(const std::vector<kovra::stor_wire::SocketAddr>& addrs,
                                     const kovra::Uuid& agent_id,
                                     std::chrono::milliseconds deadline = VolumeRing::kDeadline,
                                     kovra::sync::TaskGroup& ring_owner = VolumeRing::process_threads());

  // Builds a client over connection `conn` of an existing ring (hello not yet sent).
  DownstairsClient(std::shared_ptr<VolumeRing> ring, size_t conn, const kovra::Uuid& agent_id)
      : ring_(std::move(ring)), req_counter_(std::make_shared<std::atomic<uint64_t>>(1)), conn_(conn), agent_id_(agent_id) {}

  ClientResult<void> hello();
  // hello() in two steps: queue the Hello, then take its reply.
  ClientResult<PendingReply> submit_hello();
  ClientResult<void> finish_hello(PendingReply& pending);
  ClientResult<OpenedChunk> open_chunk(const kovra::Uuid& volume_id, uint32_t chunk_idx, uint64_t generation,
                                       uint64_t epoch, bool read_only);
  // With `none_holds`, the coordinator tells the node that every replica of the placement was
  // reached and none holds anything of the chunk (ExtentVersionsPlease).
  ClientResult<ExtentVersionLists> extent_versions(kovra::stor_wire::SessionId session, bool none_holds = false);
  // Sends any message and returns the reply as received.
  ClientResult<kovra::stor_wire::Message> request(const kovra::stor_wire::Message& message);

  // Queued at call time, so calls on one client reach the node in call order.
  ClientResult<PendingWrite> submit_write(kovra::stor_wire::SessionId session, kovra::stor_wire::JobId job,
                                          std::vector<kovra::stor_wire::JobId> deps, uint64_t start_block,
                                          std::vector<kovra::stor_wire::BlockCtx> ctxs, kovra::stor_wire::Bytes data);
  ClientResult<PendingWrite> submit_write_unwritten(kovra::stor_wire::SessionId session, kovra::stor_wire::JobId job,
                                                    std::vector<kovra::stor_wire::JobId> deps, uint64_t start_block,
                                                    std::vector<kovra::stor_wire::BlockCtx> ctxs,
                                                    kovra::stor_wire::Bytes data);
  ClientResult<PendingFlush> submit_flush(kovra::stor_wire::SessionId session, kovra::stor_wire::JobId job,
                                          std::vector<kovra::stor_wire::JobId> deps, uint64_t flush_number,
                                          uint64_t generation, uint64_t epoch, std::optional<kovra::Uuid> snapshot);
  // Queues any message; the reply is awaited later.
  ClientResult<PendingReply> submit(const kovra::stor_wire::Message& message);

  // The same queued operations, delivering the interpreted reply to `done` instead. An encoding
  // failure is returned at once and `done` is never called.
  ClientResult<void> submit_write(kovra::stor_wire::Write write, WriteDone done);
  ClientResult<void> submit_write_unwritten(kovra::stor_wire::WriteUnwritten write, WriteDone done);
  ClientResult<void> submit_flush(kovra::stor_wire::Flush flush, ReplyDone done);
  // Any message, its reply as received (a ring failure as Io) delivered to `done`.
  ClientResult<void> submit(const kovra::stor_wire::Message& message, ReplyDone done);

  const std::optional<kovra::stor_wire::SocketAddr>& repair_addr() const { return repair_addr_; }
  size_t connection_index() const { return conn_; }
  const std::shared_ptr<VolumeRing>& ring() const { return ring_; }

 private:
  ClientResult<void> submit_to(const kovra::stor_wire::Message& message,
                               std::move_only_function<void(RingReply)> on_reply);

  std::optional<kovra::stor_wire::SocketAddr> repair_addr_;
  std::shared_ptr<VolumeRing> ring_;
  std::shared_ptr<std::atomic<uint64_t>> req_counter_;
  size_t conn_;
  kovra::Uuid agent_id_;
};

}  // namespace kovra::stor_agent
