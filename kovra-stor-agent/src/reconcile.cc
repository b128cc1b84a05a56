/*
 * Brings a set of replicas to the newest version of each extent found among them. It reads the
 * versions of every replica, refuses differing extent counts, and then, extent by extent, picks a
 * source and asks each replica behind it to pull from there. Repairs go out one at a time and the
 * first error ends the run, with earlier repairs left in place. At the end the repaired replicas
 * are read again to check that they caught up.
 */
#include "kovra/stor_agent/reconcile.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kovra::stor_agent {

using kovra::stor_wire::Message;

std::string ReconcileError::to_string() const {
  switch (kind) {
    case ReconcileErrorKind::Client: return client.to_string();
    case ReconcileErrorKind::Divergent:
      return fmt::format("extent {}: divergent replicas at gen={} flush={} (fingerprints differ) — data loss", extent,
                         gen, flush);
    case ReconcileErrorKind::ExtentCountMismatch:
      return fmt::format("replicas report different extent counts: [{}]", fmt::join(counts, ", "));
    case ReconcileErrorKind::NoReplicas: return "reconcile needs at least one replica";
    case ReconcileErrorKind::StillBehind:
      return fmt::format("extent {}: replica {} still behind after repair (gen={} flush={}, source gen={} flush={})",
                         extent, replica, replica_gen, replica_flush, gen, flush);
  }
  return "reconcile error";
}

namespace {

struct Version {
  uint64_t gen = 0;
  uint64_t flush = 0;
  uint64_t fingerprint = 0;
  // The generation decides and the flush number breaks ties: {3, 9} sorts before {4, 1}. The
  // fingerprint takes no part, so level versions with different content are caught separately in
  // reconcile().
  bool operator<(const Version& o) const { return gen < o.gen || (gen == o.gen && flush < o.flush); }
  bool level_with(const Version& o) const { return gen == o.gen && flush == o.flush; }
};

std::unexpected<ReconcileError> client_failure(ClientError e) {
  ReconcileError r;
  r.kind = ReconcileErrorKind::Client;
  r.client = std::move(e);
  return std::unexpected(std::move(r));
}

std::expected<std::vector<Version>, ClientError> versions_of(const ReconcileReplica& replica) {
  auto lists = replica.client->extent_versions(replica.session);
  if (!lists) return std::unexpected(lists.error());
  std::vector<Version> out(lists->gens.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].gen = lists->gens[i];
    out[i].flush = lists->flushes[i];  // the client refuses replies with fewer flush numbers
    // A fingerprint absent from a shorter list counts as 0, so two replicas that both lack it
    // compare equal.
    out[i].fingerprint = i < lists->fingerprints.size() ? lists->fingerprints[i] : 0;
  }
  return out;
}

}  // namespace

std::expected<ReconcileOutcome, ReconcileError> reconcile(const std::vector<ReconcileReplica>& replicas) {
  // versions.front() below needs at least one replica.
  if (replicas.empty()) return std::unexpected(ReconcileError{});
  std::vector<std::vector<Version>> versions;
  for (const auto& r : replicas) {
    auto v = versions_of(r);
    if (!v) return client_failure(std::move(v.error()));
    versions.push_back(std::move(*v));
  }
  size_t extents = versions.front().size();
  for (const auto& v : versions) {
    if (v.size() != extents) {
      ReconcileError e;
      e.kind = ReconcileErrorKind::ExtentCountMismatch;
      for (const auto& w : versions) e.counts.push_back(w.size());
      return std::unexpected(std::move(e));
    }
  }
  ReconcileOutcome out;
  // Taken over all replicas as they stood before any repair, not just over the chosen sources.
  for (const auto& v : versions) {
    for (const auto& x : v) out.max_flush = std::max(out.max_flush, x.flush);
  }

  // Counts across all extents and replicas of this call, so no two of its repairs share an id; the
  // first is 1.
  uint64_t recon = 0;
  // (replica, extent, source version) of every repair sent, checked once all are done.
  struct Repaired {
    size_t replica;
    uint32_t extent;
    Version source;
  };
  std::vector<Repaired> repaired;
  for (uint32_t e = 0; e < extents; ++e) {
    size_t best = 0;
    for (size_t r = 1; r < versions.size(); ++r) {
      // The strict comparison keeps the lowest index on a tie: with (2,5), (3,1), (3,1) replica 1
      // becomes the source and only replica 0 is repaired.
      if (versions[best][e] < versions[r][e]) best = r;
    }
    const Version& source = versions[best][e];
    // Checked before any repair of this extent is sent, though earlier extents may already be
    // repaired. Only replicas level with the source matter here: an older one is expected to
    // differ.
    for (size_t r = 0; r < versions.size(); ++r) {
      if (r != best && versions[r][e].level_with(source) && versions[r][e].fingerprint != source.fingerprint) {
        ReconcileError err;
        err.kind = ReconcileErrorKind::Divergent;
        err.gen = source.gen;
        err.flush = source.flush;
        err.extent = e;
        return std::unexpected(std::move(err));
      }
    }
    bool any = false;
    for (size_t r = 0; r < versions.size(); ++r) {
      if (r == best || !(versions[r][e] < source)) continue;
      any = true;
      kovra::stor_wire::ExtentRepair repair;
      repair.session = replicas[r].session;
      repair.recon = kovra::stor_wire::ReconId{++recon};
      repair.extent = e;
      // The request goes to the lagging replica under its own session, while the address names the
      // replica it pulls from.
      repair.source_repair_addr = replicas[best].repair_addr;
      auto reply = replicas[r].client->request(repair);
      if (!reply) return client_failure(std::move(reply.error()));
      auto* ack = reply->get_if<kovra::stor_wire::ReconAck>();
      if (!ack) return client_failure(ClientError::unexpected(std::move(*reply)));
      if (!ack->result) return client_failure(ClientError::from_wire(ack->result.error()));
      ++out.repaired;
      repaired.push_back({r, e, source});
    }
    // Counts extents, whereas out.repaired counts single repairs: one extent with two replicas
    // behind adds 2 there and nothing here.
    if (!any) ++out.in_step;
  }

  // A repair that "succeeded" without the replica catching up (for instance one that pulled
  // from itself) must not let stale data be served: read the repaired replicas again.
  std::vector<std::optional<std::vector<Version>>> after(replicas.size());
  for (const auto& rep : repaired) {
    // One read per replica serves all its repairs, since every repair was acknowledged before this
    // loop began.
    if (!after[rep.replica]) {
      auto v = versions_of(replicas[rep.replica]);
      if (!v) return client_failure(std::move(v.error()));
      after[rep.replica] = std::move(*v);
    }
    const auto& now = *after[rep.replica];
    // An extent missing from the new reply counts as version 0/0. A repaired extent's source was
    // newer than some other version, hence above 0/0, so this ends as StillBehind.
    Version got = rep.extent < now.size() ? now[rep.extent] : Version{};
    if (got < rep.source) {
      ReconcileError err;
      err.kind = ReconcileErrorKind::StillBehind;
      err.extent = rep.extent;
      err.gen = rep.source.gen;
      err.flush = rep.source.flush;
      err.replica = replicas[rep.replica].repair_addr.to_string();
      err.replica_gen = got.gen;
      err.replica_flush = got.flush;
      return std::unexpected(std::move(err));
    }
  }
  return out;
}

}  // namespace kovra::stor_agent
