// Activation reconcile of one chunk: compares the replicas' extent versions, levels each lagging
// extent from the most advanced replica with ExtentRepair, then checks that the repaired replicas
// really caught up. Last, the extents a replica is known to have returned corrupt (which its
// versions cannot show) are rewritten the same way from a replica that did not, and read back
// from that replica alone.
//
// Replicas at an extent's most advanced version whose fingerprints differ are compared by what
// they hold (`same_contents`): a fingerprint also covers the numbers a node gives its block
// writes, and a node that stored more writes than its peers before it was repaired from one of
// them numbers its later writes differently, so equal contents can show different fingerprints.
// Only replicas whose contents differ count as differing.
//
// A replica that cannot take part is left out ("dropped") with the reason, and the chunk goes on
// with the others: one whose versions cannot be read; one that reports another extent count than
// a quorum of the others; one whose extent differs (same generation and flush, other contents)
// from a quorum that agrees; one that cannot be repaired (its own store refuses the repair, or no
// source serves the pull); one still behind after its repair; one whose corrupt extent cannot be
// rewritten or still reads corrupt after its rewrite. When no replica can pull an
// extent's most advanced version from its holders and a quorum of the placement is behind it,
// that version was never committed by a quorum (a flush that failed); its holders are the ones
// left out, and the others are levelled among themselves. The caller marks dropped replicas as
// needing repair. The reconcile fails, repairing nothing, when no quorum agrees on the extent count
// or on an extent's content (ExtentCountMismatch, Divergent), and fails when fewer than a quorum
// of the chunk's replicas are left (NoQuorum): whatever majority serves the chunk then holds every
// flush a majority acknowledged, because two majorities of one placement always share a replica.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovra/stor_agent/data/client.h"

namespace kovra::stor_agent {

enum class ReconcileErrorKind { Client, Divergent, ExtentCountMismatch, NoReplicas, StillBehind, NoQuorum, TooFewHolders };

// A replica left out of the reconcile, and why.
struct DroppedReplica {
  kovra::stor_wire::SocketAddr addr;
  std::string reason;
};

struct ReconcileError {
  ReconcileErrorKind kind = ReconcileErrorKind::NoReplicas;
  ClientError client;                // Client
  uint64_t gen = 0;                  // Divergent, StillBehind (the source's)
  uint64_t flush = 0;                // Divergent, StillBehind (the source's)
  uint32_t extent = 0;               // Divergent, StillBehind
  std::vector<size_t> counts;        // ExtentCountMismatch
  std::string replica;               // StillBehind: the lagging replica's repair address
  uint64_t replica_gen = 0;          // StillBehind
  uint64_t replica_flush = 0;        // StillBehind
  size_t usable = 0;                 // NoQuorum: replicas left; TooFewHolders: those holding the chunk
  size_t placement = 0;              // NoQuorum, TooFewHolders: replicas of the chunk's placement
  size_t quorum = 0;                 // NoQuorum, TooFewHolders
  std::vector<DroppedReplica> dropped;  // NoQuorum, TooFewHolders: every replica left out, in order
  std::vector<DroppedReplica> lacking;  // TooFewHolders: replicas reached that hold no copy, and why
  bool no_copy_reached = false;      // TooFewHolders: none reached holds a copy, with one not reached

  std::string to_string() const;
};

// One replica taking part in a reconcile.
struct ReconcileReplica {
  kovra::stor_wire::SocketAddr repair_addr;  // where peers pull its extents from
  DownstairsClient* client;
  kovra::stor_wire::SessionId session;
  kovra::stor_wire::SocketAddr addr{};  // its replica address, for reports
  // Extents this replica returned corrupt: rewritten from another replica and read back.
  std::vector<uint32_t> corrupt_extents{};
};

// Reads `extent` of `replica` back, from that replica alone: nothing when every block is whole,
// what was wrong otherwise.
using ReadBack = std::function<std::optional<std::string>(const ReconcileReplica& replica, uint32_t extent)>;

// Whether `a` and `b` hold the same contents in `extent`: every block unwritten on both, or
// written on both with the same bytes and context. An error says why they could not be compared
// (they then count as differing).
using SameContents = std::function<std::expected<bool, std::string>(const ReconcileReplica& a,
                                                                     const ReconcileReplica& b, uint32_t extent)>;

struct ReconcileOutcome {
  uint64_t repaired = 0;  // extents levelled or rewritten
  uint64_t in_step = 0;
  // The highest flush number any replica reported, dropped ones included: flushes that follow
  // must not reuse a number some replica already holds.
  uint64_t max_flush = 0;
  // Some extent of the levelled replicas holds committed state.
  bool holds_data = false;
  // Positions in the replica list of the replicas left out, with the reason, in the order they
  // were dropped.
  std::vector<std::pair<size_t, std::string>> dropped;
  uint64_t with_data = 0;  // extents whose authoritative replica holds committed blocks
  // With `level_equal_by_stamp`: (replica, extent) pairs behind the most advanced version whose
  // fingerprint equals that version's, left as they are for the caller's stamp.
  uint64_t left_for_stamp = 0;
  // Replicas kept that answered that they hold no copy of the chunk (or one not yet whole) while
  // another replica reached holds it: a stamp makes the chunk on them (or marks the copy whole),
  // so that a later activation can count them.
  uint64_t lacking = 0;
  // Positions of replicas kept that hold no copy and count for nothing, where no replica reached
  // holds the chunk: a stamp must not make the chunk on them, or it would stand there for a
  // history that the replicas holding the chunk (not reached) do not share.
  std::vector<size_t> unstamped;
};

// Reconciles `replicas`, the reachable replicas of a chunk whose placement lists
// `placement_size` (the quorum is placement_size / 2 + 1). `read_back` checks each rewritten
// corrupt extent; without it a replica with corrupt extents is left out. Without `same_contents`,
// replicas at one version with different fingerprints count as differing.
//
// With `level_equal_by_stamp`, a replica behind the most advanced version of an extent whose
// fingerprint equals that version's (the same blocks: a commit that changed nothing, a stamp,
// raised the other's version) is not repaired: its extent holds what the other holds, and the
// caller levels its version with a stamp of the chunk (netstore.h), which costs an index write
// where a repair moves every block of the extent (ReconcileOutcome::left_for_stamp).
std::expected<ReconcileOutcome, ReconcileError> reconcile(const std::vector<ReconcileReplica>& replicas,
                                                          size_t placement_size, const ReadBack& read_back = {},
                                                          const SameContents& same_contents = {},
                                                          bool level_equal_by_stamp = false);

}  // namespace kovra::stor_agent
