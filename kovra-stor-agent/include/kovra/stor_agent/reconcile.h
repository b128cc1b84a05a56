// Activation reconcile of one chunk: compares every replica's extent versions and levels each
// lagging extent from the most advanced replica with ExtentRepair, then checks that the repaired
// replicas really caught up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovra/stor_agent/client.h"

namespace kovra::stor_agent {

enum class ReconcileErrorKind { Client, Divergent, ExtentCountMismatch, NoReplicas, StillBehind };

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

  std::string to_string() const;
};

// One replica taking part in a reconcile.
struct ReconcileReplica {
  kovra::stor_wire::SocketAddr repair_addr;  // where peers pull its extents from
  DownstairsClient* client;
  kovra::stor_wire::SessionId session;
};

struct ReconcileOutcome {
  uint64_t repaired = 0;
  uint64_t in_step = 0;
  uint64_t max_flush = 0;
};

std::expected<ReconcileOutcome, ReconcileError> reconcile(const std::vector<ReconcileReplica>& replicas);

}  // namespace kovra::stor_agent
