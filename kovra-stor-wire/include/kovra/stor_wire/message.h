// The replica protocol's messages: the one `Message` type with its 43 variants and
// the companion types. Variant numbers are wire indices and never change. The last eight
// (CheckpointDrop, CheckpointDropAck, CheckpointDropIf, CheckpointDropIfAck, CheckpointDropIfTake,
// CheckpointDropIfTakeAck, RepairVersionsRequest, RepairVersionsResponse) travel only on the
// repair side channel between nodes. Block data
// of `Write`, `WriteUnwritten`, `ReadAck` and `RepairReadResponse` lives in `data`,
// which the frame carries as a tail behind the serialized header.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/stor_wire/bytes.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::stor_wire {

inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kExtentSizeBlocks = 16384;
inline constexpr uint32_t kExtentCount = 64;
inline constexpr uint64_t kChunkBlocks = 1048576;
inline constexpr uint64_t kChunkBytes = 4294967296;

// Newtypes: each encodes as exactly its integer.
struct SessionId {
  uint32_t value = 0;
  friend auto operator<=>(const SessionId&, const SessionId&) = default;
};
struct JobId {
  uint64_t value = 0;
  friend auto operator<=>(const JobId&, const JobId&) = default;
};
struct ReconId {
  uint64_t value = 0;
  friend auto operator<=>(const ReconId&, const ReconId&) = default;
};

// Encryption context of one block: stored and returned unchanged, never interpreted.
struct EncCtx {
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  friend bool operator==(const EncCtx&, const EncCtx&) = default;
};

// Per-block context of a write: CRC-32C of the block (0 = no hash given) and its
// optional encryption context.
struct BlockCtx {
  uint64_t hash = 0;
  std::optional<EncCtx> enc;
  friend bool operator==(const BlockCtx&, const BlockCtx&) = default;
};

// Per-block context of a read reply.
struct ReadCtx {
  enum class Kind : uint32_t { Empty = 0, Plain = 1, Encrypted = 2 };
  Kind kind = Kind::Empty;
  uint64_t hash = 0;  // Plain only
  EncCtx enc;         // Encrypted only

  static ReadCtx empty() { return {}; }
  static ReadCtx plain(uint64_t hash) { return {Kind::Plain, hash, {}}; }
  static ReadCtx encrypted(const EncCtx& enc) { return {Kind::Encrypted, 0, enc}; }
  friend bool operator==(const ReadCtx&, const ReadCtx&) = default;
};

struct ChunkGeom {
  uint32_t block_size = 0;
  uint32_t extent_size_blocks = 0;
  uint32_t extent_count = 0;
  uint64_t block_count = 0;
  // What a node always announces: 4 GiB in 64 extents of 64 MiB.
  static ChunkGeom standard() { return {kBlockSize, kExtentSizeBlocks, kExtentCount, kChunkBlocks}; }
  friend bool operator==(const ChunkGeom&, const ChunkGeom&) = default;
};

// Which take made a node's copy of a checkpoint of a chunk: the request that made it. A
// checkpointing flush is one take on every replica that took it, named by the flush's generation
// and number (no agent sends one twice for a volume); a take of one node (TakeCheckpoint, or a
// flush that finds the copy frozen by another take) is that node's own, named by a random number
// it drew.
struct TakeId {
  enum class Kind : uint32_t {
    Unfinished = 0,  // a copy without a witness: a take that never completed
    Node = 1,        // `first`: the random number of one node's take
    Flush = 2,       // `first`, `second`: the flush's generation and number
    Witness = 3,     // a witness from before takes were named: `first` names its file on that node
  };
  Kind kind = Kind::Unfinished;
  uint64_t first = 0;
  uint64_t second = 0;
  static TakeId unfinished() { return {}; }
  static TakeId node(uint64_t number) { return {Kind::Node, number, 0}; }
  static TakeId flush(uint64_t generation, uint64_t flush_number) { return {Kind::Flush, generation, flush_number}; }
  static TakeId witness(uint64_t file) { return {Kind::Witness, file, 0}; }
  friend auto operator<=>(const TakeId&, const TakeId&) = default;
};

enum class FenceReason : uint32_t { StaleGeneration = 0, StaleEpoch = 1, NotActive = 2 };
std::string_view name_of(FenceReason reason);

// The error of one request as a node reports it; travels inside a well-formed reply.
struct WireError {
  enum class Kind : uint32_t { Fenced = 0, NotOpen = 1, OutOfBounds = 2, Corruption = 3, Io = 4, BadRequest = 5, DepGated = 6 };

  Kind kind = Kind::NotOpen;
  FenceReason reason = FenceReason::StaleGeneration;  // Fenced
  uint64_t current_generation = 0;                     // Fenced
  uint64_t current_epoch = 0;                          // Fenced
  std::string text;                                    // Corruption, Io, BadRequest
  JobId job;                                           // DepGated

  static WireError fenced(FenceReason reason, uint64_t generation, uint64_t epoch);
  static WireError not_open() { return {Kind::NotOpen}; }
  static WireError out_of_bounds() { return {Kind::OutOfBounds}; }
  static WireError corruption(std::string text);
  static WireError io(std::string text);
  static WireError bad_request(std::string text);
  static WireError dep_gated(JobId job);

  // "fenced (StaleEpoch): current generation=5, epoch=2", "session not open", ...
  std::string to_string() const;
  friend bool operator==(const WireError&, const WireError&) = default;
};

// Result of a request that answers nothing on success.
using Outcome = std::expected<void, WireError>;

// ---- the 35 variants, in wire order -------------------------------------------------

struct Hello {  // 0
  uint32_t version = kProtocolVersion;
  kovra::Uuid agent_id;
  kovra::Uuid session_uuid;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct HelloAck {  // 1
  uint32_t version = kProtocolVersion;
  SocketAddr repair_addr;
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};
struct VersionMismatch {  // 2
  uint32_t expected = kProtocolVersion;
  friend bool operator==(const VersionMismatch&, const VersionMismatch&) = default;
};
struct Ping {  // 3
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {  // 4
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct OpenChunk {  // 5
  uint64_t req = 0;
  kovra::Uuid volume_id;
  uint32_t chunk_idx = 0;
  uint64_t generation = 0;
  uint64_t epoch = 0;
  bool encrypted = false;
  bool read_only = false;
  friend bool operator==(const OpenChunk&, const OpenChunk&) = default;
};
struct ChunkOpened {  // 6
  uint64_t req = 0;
  SessionId session;
  ChunkGeom geom;
  friend bool operator==(const ChunkOpened&, const ChunkOpened&) = default;
};
struct ChunkFenced {  // 7
  uint64_t req = 0;
  WireError error;
  friend bool operator==(const ChunkFenced&, const ChunkFenced&) = default;
};
struct CloseChunk {  // 8
  SessionId session;
  friend bool operator==(const CloseChunk&, const CloseChunk&) = default;
};
struct CloseChunkAck {  // 9
  SessionId session;
  friend bool operator==(const CloseChunkAck&, const CloseChunkAck&) = default;
};
// A field that nodes of an earlier release do not send: it comes last in its message, and a
// header that ends before it reads as the field left out.
template <typename T>
struct Trailing {
  std::optional<T> value;
  friend bool operator==(const Trailing&, const Trailing&) = default;
};
struct ExtentVersionsPlease {  // 10
  SessionId session;
  // Set by a coordinator whose activation reached every replica of the chunk's placement and found
  // that none holds anything of it: no flush of the chunk was ever acknowledged. A node that holds
  // no copy records that it never held one from the session's epoch on (an empty replica from then
  // on), and answers as such. Nodes of an earlier release ignore it.
  Trailing<bool> none_holds;
  friend bool operator==(const ExtentVersionsPlease&, const ExtentVersionsPlease&) = default;
};
struct ExtentVersions {  // 11
  SessionId session;
  std::vector<uint64_t> gens;
  std::vector<uint64_t> flushes;
  std::vector<uint64_t> fingerprints;
  // Set when this replica cannot show the chunk's history: it holds no copy of the chunk (or a
  // copy not yet whole), and says why. Its versions are then all zero. Left out by a node that
  // holds the chunk, and by nodes of an earlier release.
  Trailing<std::string> lacks;
  // With `lacks`: this replica never held the chunk, and its keep-set has named it, with the
  // store there throughout, since this placement epoch. An empty replica, for every write made
  // under that epoch or a later one.
  Trailing<uint64_t> member_since;
  // Without `lacks`: the lowest placement epoch under which anything this copy holds may have been
  // written. Left out when the node cannot tell (a copy older than its history, or one a node of
  // an earlier release made).
  Trailing<uint64_t> data_since;
  // With `member_since`: it was shown at this placement epoch that no quorum had ever flushed the
  // chunk (every replica reached held nothing), so every write flushed since is of this epoch or
  // a later one.
  Trailing<uint64_t> shown_since;
  // With `lacks`: whether this replica's store held a copy of the chunk and no longer does (a
  // replaced disk, a removed chunk directory). A lost copy is evidence that the chunk held data: an
  // activation never takes "no replica holds anything" for "never flushed" beside it. Left out by
  // nodes of earlier releases.
  Trailing<bool> lost;
  friend bool operator==(const ExtentVersions&, const ExtentVersions&) = default;
};
struct Write {  // 12
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  uint64_t start_block = 0;
  std::vector<BlockCtx> ctxs;
  Bytes data;  // 4096 bytes per context
  friend bool operator==(const Write&, const Write&) = default;
};
struct WriteUnwritten {  // 13
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  uint64_t start_block = 0;
  std::vector<BlockCtx> ctxs;
  Bytes data;
  friend bool operator==(const WriteUnwritten&, const WriteUnwritten&) = default;
};
struct WriteAck {  // 14
  SessionId session;
  JobId job;
  Outcome result;
  friend bool operator==(const WriteAck&, const WriteAck&) = default;
};
struct Flush {  // 15
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  uint64_t flush_number = 0;
  uint64_t generation = 0;
  uint64_t epoch = 0;
  std::optional<kovra::Uuid> snapshot;
  std::optional<uint32_t> extent_limit;
  friend bool operator==(const Flush&, const Flush&) = default;
};
struct FlushAck {  // 16
  SessionId session;
  JobId job;
  Outcome result;
  friend bool operator==(const FlushAck&, const FlushAck&) = default;
};
struct Barrier {  // 17
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  friend bool operator==(const Barrier&, const Barrier&) = default;
};
struct BarrierAck {  // 18
  SessionId session;
  JobId job;
  Outcome result;
  friend bool operator==(const BarrierAck&, const BarrierAck&) = default;
};
struct Read {  // 19
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  uint64_t start_block = 0;
  uint32_t count = 0;
  friend bool operator==(const Read&, const Read&) = default;
};
struct ReadAck {  // 20
  SessionId session;
  JobId job;
  std::expected<std::vector<ReadCtx>, WireError> result;
  Bytes data;  // 4096 bytes per context on success
  friend bool operator==(const ReadAck&, const ReadAck&) = default;
};
struct ExtentClose {  // 21
  SessionId session;
  ReconId recon;
  uint32_t extent = 0;
  friend bool operator==(const ExtentClose&, const ExtentClose&) = default;
};
struct ExtentFlush {  // 22
  SessionId session;
  ReconId recon;
  uint32_t extent = 0;
  uint64_t flush_number = 0;
  uint64_t gen_number = 0;
  friend bool operator==(const ExtentFlush&, const ExtentFlush&) = default;
};
struct ExtentRepair {  // 23
  SessionId session;
  ReconId recon;
  uint32_t extent = 0;
  SocketAddr source_repair_addr;
  friend bool operator==(const ExtentRepair&, const ExtentRepair&) = default;
};
struct ExtentReopen {  // 24
  SessionId session;
  ReconId recon;
  uint32_t extent = 0;
  friend bool operator==(const ExtentReopen&, const ExtentReopen&) = default;
};
struct ReconAck {  // 25
  SessionId session;
  ReconId recon;
  Outcome result;
  friend bool operator==(const ReconAck&, const ReconAck&) = default;
};
struct RepairReadRequest {  // 26
  kovra::Uuid chunk;
  uint32_t extent = 0;
  friend bool operator==(const RepairReadRequest&, const RepairReadRequest&) = default;
};
struct RepairReadResponse {  // 27
  Outcome result;
  uint32_t extent = 0;
  uint64_t gen_number = 0;
  uint64_t flush_number = 0;
  std::vector<uint32_t> blocks;
  std::vector<uint64_t> births;
  std::vector<BlockCtx> ctxs;
  Bytes data;  // 4096 bytes per entry of `blocks`
  // The lowest placement epoch under which anything the answering node's copy holds may have
  // been written; left out when it cannot tell, and by nodes of an earlier release.
  Trailing<uint64_t> data_since;
  friend bool operator==(const RepairReadResponse&, const RepairReadResponse&) = default;
};
struct ExtentLiveClose {  // 28
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  uint32_t extent = 0;
  friend bool operator==(const ExtentLiveClose&, const ExtentLiveClose&) = default;
};
struct ExtentLiveFlushClose {  // 29
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  uint32_t extent = 0;
  uint64_t flush_number = 0;
  uint64_t gen_number = 0;
  friend bool operator==(const ExtentLiveFlushClose&, const ExtentLiveFlushClose&) = default;
};
struct ExtentLiveRepair {  // 30
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  uint32_t extent = 0;
  SocketAddr source_repair_addr;
  friend bool operator==(const ExtentLiveRepair&, const ExtentLiveRepair&) = default;
};
struct ExtentLiveReopen {  // 31
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  uint32_t extent = 0;
  friend bool operator==(const ExtentLiveReopen&, const ExtentLiveReopen&) = default;
};
struct ExtentLiveNoOp {  // 32
  SessionId session;
  JobId job;
  std::vector<JobId> deps;
  friend bool operator==(const ExtentLiveNoOp&, const ExtentLiveNoOp&) = default;
};
struct ExtentLiveAck {  // 33
  SessionId session;
  JobId job;
  Outcome result;
  friend bool operator==(const ExtentLiveAck&, const ExtentLiveAck&) = default;
};
struct ErrorReport {  // 34
  SessionId session;
  JobId job;
  WireError error;
  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};
// Repair side channel: a peer asks this node to drop its copy of a checkpoint of one chunk
// (the checkpoint was taken on every replica through the serving path and is no longer wanted).
struct CheckpointDrop {  // 35
  kovra::Uuid chunk;
  kovra::Uuid checkpoint;
  friend bool operator==(const CheckpointDrop&, const CheckpointDrop&) = default;
};
struct CheckpointDropAck {  // 36
  Outcome result;
  friend bool operator==(const CheckpointDropAck&, const CheckpointDropAck&) = default;
};
// Repair side channel: a peer asks this node about its copy of a checkpoint of one chunk, and to
// drop it only if it is still the take the peer was told of. `take` 0 asks which take the copy
// is; any other value drops the copy if it is still that take. A copy that was never answered
// "taken" (an interrupted take) is dropped whatever `take` says.
struct CheckpointDropIf {  // 37
  kovra::Uuid chunk;
  kovra::Uuid checkpoint;
  uint64_t take = 0;
  friend bool operator==(const CheckpointDropIf&, const CheckpointDropIf&) = default;
};
// The answer: on success `take` 0 when this node holds no copy (any more); otherwise the copy's
// take and how long ago, by this node's clock, it was last answered "taken" (microseconds).
struct CheckpointDropIfAck {  // 38
  Outcome result;
  uint64_t take = 0;
  uint64_t taken_us_ago = 0;
  friend bool operator==(const CheckpointDropIfAck&, const CheckpointDropIfAck&) = default;
};
// Repair side channel: a peer asks which take this node's copy of a checkpoint of one chunk is,
// and with `drop` has the copy dropped if it is still that take.
struct CheckpointDropIfTake {  // 39
  kovra::Uuid chunk;
  kovra::Uuid checkpoint;
  std::optional<TakeId> drop;
  friend bool operator==(const CheckpointDropIfTake&, const CheckpointDropIfTake&) = default;
};
// The answer: `copy` is the take this node's copy is now (none: it holds no copy, any more). The
// age fields were how long ago, by the node's clock, the copy was taken; nodes now send 0 and none
// (nothing known), which no reader takes for proof that a copy is older than a delete.
struct CheckpointDropIfTakeAck {  // 40
  Outcome result;
  std::optional<TakeId> copy;
  uint64_t taken_us_ago_min = 0;
  std::optional<uint64_t> taken_us_ago_max;
  friend bool operator==(const CheckpointDropIfTakeAck&, const CheckpointDropIfTakeAck&) = default;
};

// Repair side channel: a peer asks at which versions this node's replica of a chunk stands, extent
// by extent, to learn whether its own replica is behind (a checkpoint of a disk nobody serves, a
// rollback that must stand above every replica), and with `checkpoint` at which flush this node's
// copy of that checkpoint was frozen.
struct RepairVersionsRequest {  // 41
  kovra::Uuid chunk;
  std::optional<kovra::Uuid> checkpoint;
  friend bool operator==(const RepairVersionsRequest&, const RepairVersionsRequest&) = default;
};
// The answer: the generation and flush number of every extent, in extent order, as extent
// versions give them (its own commit or the floor, whichever is higher), and the flush at which
// the asked checkpoint's copy was frozen (none: no witnessed copy, or none asked); an error when
// this node holds no such chunk or cannot tell (a chunk being cold-restored, a failing store).
struct RepairVersionsResponse {  // 42
  Outcome result;
  std::vector<uint64_t> gens;
  std::vector<uint64_t> flushes;
  std::optional<uint64_t> copy_flush;
  friend bool operator==(const RepairVersionsResponse&, const RepairVersionsResponse&) = default;
};

// The variant order is the wire order: index() is the variant's wire number.
using MessageBody =
    std::variant<Hello, HelloAck, VersionMismatch, Ping, Pong, OpenChunk, ChunkOpened, ChunkFenced, CloseChunk,
                 CloseChunkAck, ExtentVersionsPlease, ExtentVersions, Write, WriteUnwritten, WriteAck, Flush, FlushAck,
                 Barrier, BarrierAck, Read, ReadAck, ExtentClose, ExtentFlush, ExtentRepair, ExtentReopen, ReconAck,
                 RepairReadRequest, RepairReadResponse, ExtentLiveClose, ExtentLiveFlushClose, ExtentLiveRepair,
                 ExtentLiveReopen, ExtentLiveNoOp, ExtentLiveAck, ErrorReport, CheckpointDrop, CheckpointDropAck,
                 CheckpointDropIf, CheckpointDropIfAck, CheckpointDropIfTake, CheckpointDropIfTakeAck,
                 RepairVersionsRequest, RepairVersionsResponse>;

inline constexpr uint32_t kMessageVariants = std::variant_size_v<MessageBody>;
static_assert(kMessageVariants == 43);

class Message {
 public:
  Message() = default;
  template <typename T>
    requires std::is_constructible_v<MessageBody, T&&>
  Message(T&& body) : body_(std::forward<T>(body)) {}  // NOLINT: a variant converts implicitly

  uint32_t index() const { return static_cast<uint32_t>(body_.index()); }
  // The variant's name, "Hello" .. "ErrorReport".
  std::string_view name() const;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(body_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&body_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&body_);
  }
  const MessageBody& body() const { return body_; }
  MessageBody& body() { return body_; }

  // Stores `buffer` as the data of Write, WriteUnwritten, ReadAck and RepairReadResponse;
  // any other variant drops it and stays unchanged.
  void set_data(Bytes buffer);
  // The data tail of the four variants that carry one; empty for every other variant.
  Bytes data() const;

  // Debug rendering: the variant's name and fields, e.g. "CloseChunk { session: SessionId(3) }".
  // Data tails are shown by their length only.
  std::string debug_string() const;

  friend bool operator==(const Message&, const Message&) = default;

 private:
  MessageBody body_;
};

}  // namespace kovra::stor_wire
