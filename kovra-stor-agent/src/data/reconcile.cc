#include "kovra/stor_agent/data/reconcile.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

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
    case ReconcileErrorKind::NoQuorum: {
      std::string text =
          fmt::format("{}/{} replicas usable, need quorum {} — cannot serve", usable, placement, quorum);
      for (size_t i = 0; i < dropped.size(); ++i) {
        text += fmt::format("{}{}: {}", i == 0 ? " (" : "; ", dropped[i].addr.to_string(), dropped[i].reason);
      }
      return dropped.empty() ? text : text + ")";
    }
    case ReconcileErrorKind::TooFewHolders: {
      std::string text = fmt::format(
          "{}/{} replicas hold the chunk or can show they never held it, need quorum {} — refusing to serve what may "
          "be older than a flushed write; a replica without a copy counts only where it can show it never held one "
          "while a flushed write could have reached it",
          usable, placement, quorum);
      for (size_t i = 0; i < lacking.size(); ++i) {
        text += fmt::format("{}{} {}", i == 0 ? " (" : "; ", lacking[i].addr.to_string(), lacking[i].reason);
      }
      for (const auto& d : dropped) text += fmt::format("; {}: {}", d.addr.to_string(), d.reason);
      if (!lacking.empty() || !dropped.empty()) text += ")";
      if (no_copy_reached) {
        text += "; no replica reached holds a copy, which would show how old the chunk's data may be: a replica not "
                "reached may hold data written before the others were members (bring it back)";
      }
      return text;
    }
  }
  return "reconcile error";
}

namespace {

struct Version {
  uint64_t gen = 0;
  uint64_t flush = 0;
  uint64_t fingerprint = 0;
  bool operator<(const Version& o) const { return gen < o.gen || (gen == o.gen && flush < o.flush); }
  bool level_with(const Version& o) const { return gen == o.gen && flush == o.flush; }
  bool any() const { return gen != 0 || flush != 0 || fingerprint != 0; }
};

// A replica's extent versions, and what it says of the chunk when it holds no copy.
struct Versions {
  std::vector<Version> extents;
  std::optional<std::string> lacks;
  std::optional<uint64_t> member_since;
  std::optional<uint64_t> data_since;
  std::optional<uint64_t> shown_since;
  std::optional<bool> lost;  // none: a node of an earlier release
};

std::expected<Versions, ClientError> versions_of(const ReconcileReplica& replica) {
  auto lists = replica.client->extent_versions(replica.session);
  if (!lists) return std::unexpected(lists.error());
  Versions versions{std::vector<Version>(lists->gens.size()), lists->lacks, lists->member_since, lists->data_since,
                    lists->shown_since, lists->lost};
  auto& out = versions.extents;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].gen = lists->gens[i];
    out[i].flush = lists->flushes[i];  // the client refuses replies with fewer flush numbers
    out[i].fingerprint = i < lists->fingerprints.size() ? lists->fingerprints[i] : 0;
  }
  return versions;
}

// What one ExtentRepair came to.
enum class RepairResult {
  Done,
  SourceFailed,  // the target could not pull from the source: another source may serve it
  TargetFailed,  // the target's own store or connection failed
  Fenced,        // a newer coordinator owns the chunk
};

bool pull_failure(const ClientError& e) {
  return e.kind == ClientErrorKind::Downstairs && e.wire && e.wire->text.starts_with("repair pull: ");
}

// The state of one chunk's reconcile: the replicas still taking part and what was learnt.
class Reconcile {
 public:
  Reconcile(const std::vector<ReconcileReplica>& replicas, size_t placement_size, const ReadBack& read_back,
            const SameContents& same_contents, bool level_equal_by_stamp)
      : replicas_(replicas),
        read_back_(read_back),
        same_contents_(same_contents),
        level_equal_by_stamp_(level_equal_by_stamp),
        placement_(placement_size),
        quorum_(placement_size / 2 + 1),
        alive_(replicas.size(), true),
        versions_(replicas.size()),
        lacks_(replicas.size()),
        member_since_(replicas.size()),
        shown_at_(replicas.size(), false) {}

  std::expected<ReconcileOutcome, ReconcileError> run() {
    if (replicas_.empty()) return std::unexpected(ReconcileError{});
    if (auto r = read_versions(); !r) return std::unexpected(r.error());
    if (auto r = agree_on_extent_count(); !r) return std::unexpected(r.error());
    for (bool again = true; again;) {
      if (auto r = agree_on_contents(); !r) return std::unexpected(r.error());
      if (auto r = quorum_left(); !r) return std::unexpected(r.error());
      auto r = repair_lagging();
      if (!r) return std::unexpected(r.error());
      again = *r;
    }
    if (auto r = verify_repaired(); !r) return std::unexpected(r.error());
    if (auto r = rewrite_corrupt(); !r) return std::unexpected(r.error());
    if (auto r = quorum_left(); !r) return std::unexpected(r.error());
    for (size_t r = 0; r < replicas_.size(); ++r) {
      // Replicas without a copy that a stamp makes the chunk on: those levelled from a holder.
      out_.lacking += holder_reached_ && alive_[r] && lacks_[r] ? 1 : 0;
      if (alive_[r] && !counts(r) && !holder_reached_) out_.unstamped.push_back(r);
    }
    for (size_t e = 0; e < extents_; ++e) {
      auto best = best_of(e);
      if (!best) continue;
      if (versions_[*best][e].any()) out_.holds_data = true;
      if (versions_[*best][e].fingerprint != 0) ++out_.with_data;
    }
    return std::move(out_);
  }

 private:
  using Failed = std::expected<void, ReconcileError>;

  void drop(size_t r, std::string reason) {
    if (!alive_[r]) return;
    alive_[r] = false;
    out_.dropped.emplace_back(r, std::move(reason));
  }

  size_t alive_count() const { return static_cast<size_t>(std::count(alive_.begin(), alive_.end(), true)); }

  // Whether replica r counts toward the majority. A replica that holds the chunk does. One without
  // a copy counts only as what its store shows (the storage node's store history): one that never
  // held the chunk since its keep-set named it at epoch M is an empty replica for every write
  // made under M or later, so it counts when a replica reached holds a copy, none reached that
  // holds one has data written before M (their `data_since`) and none reached was a member before
  // it. Without a copy reached, what bounds the chunk's data is an epoch S at which a replica
  // reached was shown that no flush of the chunk had been made anywhere (`shown_since`: every
  // write flushed since is of S or later): then one that never held it since M <= S counts.
  // Without either, nothing shows how old the chunk's data may be: a replica not reached may hold
  // data written before M (two replicas a placement change brought in together look, to
  // themselves, like replicas of a chunk never written). One that lost its copy, or cannot show it
  // never held one, counts for nothing. Every replica counts where every replica of the placement
  // was reached, none holds anything and none lost a copy (then no flush of the chunk was ever
  // acknowledged), unless one of them was shown empty at S and another cannot show it never held
  // the chunk since. A replica that does not count may still be levelled.
  bool counts(size_t r) const {
    if (!alive_[r]) return false;
    if (!lacks_[r]) return true;
    if (nothing_anywhere_) return true;
    if (!member_since_[r]) return false;
    if (present_reached_) return *member_since_[r] <= reference_;
    return shown_ && *member_since_[r] <= *shown_;
  }
  size_t counted() const {
    size_t n = 0;
    for (size_t r = 0; r < replicas_.size(); ++r) n += counts(r) ? 1 : 0;
    return n;
  }

  Failed quorum_left() const {
    if (counted() >= quorum_) return {};
    if (counted() < alive_count()) {
      ReconcileError e;
      e.kind = ReconcileErrorKind::TooFewHolders;
      e.usable = counted();
      e.placement = placement_;
      e.quorum = quorum_;
      for (size_t r = 0; r < replicas_.size(); ++r) {
        if (alive_[r] && lacks_[r]) e.lacking.push_back({replicas_[r].addr, *lacks_[r]});
      }
      e.no_copy_reached = !present_reached_ && !shown_ && alive_count() < placement_;
      for (const auto& [r, reason] : out_.dropped) e.dropped.push_back({replicas_[r].addr, reason});
      return std::unexpected(std::move(e));
    }
    ReconcileError e;
    e.kind = ReconcileErrorKind::NoQuorum;
    e.usable = alive_count();
    e.placement = placement_;
    e.quorum = quorum_;
    for (const auto& [r, reason] : out_.dropped) e.dropped.push_back({replicas_[r].addr, reason});
    return std::unexpected(std::move(e));
  }

  static std::unexpected<ReconcileError> fenced(ClientError c) {
    ReconcileError e;
    e.kind = ReconcileErrorKind::Client;
    e.client = std::move(c);
    return std::unexpected(std::move(e));
  }

  Failed read_versions() {
    for (size_t r = 0; r < replicas_.size(); ++r) {
      auto v = versions_of(replicas_[r]);
      if (!v && v.error().kind == ClientErrorKind::Fenced) return fenced(std::move(v.error()));
      if (!v) {
        drop(r, fmt::format("extent versions: {}", v.error().to_string()));
        continue;
      }
      versions_[r] = std::move(v->extents);
      lacks_[r] = std::move(v->lacks);
      if (lacks_[r]) {
        lost_reached_ = lost_reached_ || v->lost.value_or(false);
        // A node of an earlier release shows nothing of this either way (the update notes).
        cannot_show_reached_ = cannot_show_reached_ || (v->lost && !v->member_since);
        member_since_[r] = v->member_since;
        if (member_since_[r]) reference_ = std::min(reference_, *member_since_[r]);
        shown_at_[r] = member_since_[r] && v->shown_since;
        if (shown_at_[r]) shown_ = std::max(shown_.value_or(0), *v->shown_since);
      } else {
        present_reached_ = true;
        if (std::ranges::any_of(versions_[r], &Version::any)) holder_reached_ = true;
        // A copy that cannot say how old its data may be (a node of an earlier release, a copy
        // older than its store's history) may hold data of any epoch.
        reference_ = std::min(reference_, v->data_since.value_or(0));
      }
      for (const auto& x : versions_[r]) out_.max_flush = std::max(out_.max_flush, x.flush);
    }
    // A copy with nothing committed in it (made by a write that no flush followed) shows the
    // chunk's history only where a replica the activation did not reach might hold what a
    // quorum flushed: with every replica of the placement reached and none holding anything
    // committed, no flush of the chunk was ever acknowledged, and the replicas without a copy
    // count like the rest.
    if (present_reached_ && alive_count() < placement_) holder_reached_ = true;
    // A lost copy is evidence that the chunk held data: a store that held it committed a flush of
    // it. And once a replica was shown that no flush was made before S, one that cannot show it
    // never held the chunk (a store replaced or emptied since) may have held what a quorum flushed
    // after S: only replicas that can show it count then, each as what it shows.
    nothing_anywhere_ = !holder_reached_ && alive_count() >= placement_ && !lost_reached_ &&
                        !(shown_ && cannot_show_reached_);
    if (nothing_anywhere_) tell_none_holds();
    return quorum_left();
  }

  // Every replica of the placement was reached and none holds anything of the chunk: no flush of
  // it was ever acknowledged. Each replica without a copy that has not recorded so is told, and
  // records it (an empty replica from this epoch on, which no flush anywhere precedes), so that a
  // later activation with one replica away counts it.
  void tell_none_holds() {
    for (size_t r = 0; r < replicas_.size(); ++r) {
      if (!alive_[r] || !lacks_[r] || shown_at_[r]) continue;
      auto lists = replicas_[r].client->extent_versions(replicas_[r].session, true);
      if (lists && lists->lacks && lists->member_since) member_since_[r] = lists->member_since;
    }
  }

  // Replicas that report another extent count than a quorum of them are left out; without such a
  // quorum nothing can be compared.
  Failed agree_on_extent_count() {
    std::map<size_t, size_t> replicas_with;
    for (size_t r = 0; r < replicas_.size(); ++r) {
      if (alive_[r]) ++replicas_with[versions_[r].size()];
    }
    if (replicas_with.size() > 1) {
      auto most = std::max_element(replicas_with.begin(), replicas_with.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most->second < quorum_) {
        ReconcileError e;
        e.kind = ReconcileErrorKind::ExtentCountMismatch;
        for (size_t r = 0; r < replicas_.size(); ++r) {
          if (alive_[r]) e.counts.push_back(versions_[r].size());
        }
        return std::unexpected(std::move(e));
      }
      for (size_t r = 0; r < replicas_.size(); ++r) {
        if (alive_[r] && versions_[r].size() != most->first)
          drop(r, fmt::format("reports {} extents where a quorum reports {}", versions_[r].size(), most->first));
      }
    }
    for (size_t r = 0; r < replicas_.size(); ++r) {
      if (alive_[r]) extents_ = versions_[r].size();
    }
    return {};
  }

  // The most advanced replica of extent e: the greatest (generation, flush), the earliest in the
  // list among equals.
  std::optional<size_t> best_of(size_t e) const {
    std::optional<size_t> best;
    for (size_t r = 0; r < replicas_.size(); ++r) {
      if (alive_[r] && (!best || versions_[*best][e] < versions_[r][e])) best = r;
    }
    return best;
  }

  // Whether replicas a and b hold the same contents in extent e, asked once per pair and extent.
  bool same_contents(uint32_t e, size_t a, size_t b) {
    if (!same_contents_) return false;
    auto key = std::make_tuple(e, std::min(a, b), std::max(a, b));
    if (auto it = compared_.find(key); it != compared_.end()) return it->second;
    auto same = same_contents_(replicas_[a], replicas_[b], e);
    return compared_[key] = same.value_or(false);
  }

  // Replicas that hold the most advanced version of an extent with other contents than a quorum
  // holding that version are left out. The holders are grouped by fingerprint first; groups whose
  // replicas read the same are one (their fingerprints differ only in how the nodes numbered their
  // block writes). Leaving one out can change which replica is most advanced elsewhere, so the
  // extents are looked at again until nothing changes.
  Failed agree_on_contents() {
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t e = 0; e < extents_ && !changed; ++e) {
        auto best = best_of(e);
        if (!best) return {};
        const Version top = versions_[*best][e];
        std::map<uint64_t, std::vector<size_t>> by_fingerprint;  // of the replicas at the top version
        for (size_t r = 0; r < replicas_.size(); ++r) {
          if (alive_[r] && versions_[r][e].level_with(top)) by_fingerprint[versions_[r][e].fingerprint].push_back(r);
        }
        if (by_fingerprint.size() < 2) continue;
        std::vector<std::vector<size_t>> groups;
        for (auto& [fingerprint, holders] : by_fingerprint) {
          auto same = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& g) { return same_contents(e, g.front(), holders.front()); });
          if (same == groups.end()) {
            groups.push_back(std::move(holders));
          } else {
            same->insert(same->end(), holders.begin(), holders.end());
          }
        }
        if (groups.size() < 2) continue;
        auto agreed = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.size() >= quorum_; });
        if (agreed == groups.end()) {
          ReconcileError err;
          err.kind = ReconcileErrorKind::Divergent;
          err.gen = top.gen;
          err.flush = top.flush;
          err.extent = e;
          return std::unexpected(std::move(err));
        }
        for (const auto& group : groups) {
          if (&group == &*agreed) continue;
          for (size_t r : group) {
            drop(r, fmt::format("extent {}: holds other contents than a quorum at gen={} flush={}", e, top.gen,
                                top.flush));
          }
          changed = true;
        }
      }
    }
    return {};
  }

  RepairResult repair_one(size_t target, size_t source, uint32_t extent, std::string& why) {
    kovra::stor_wire::ExtentRepair repair;
    repair.session = replicas_[target].session;
    repair.recon = kovra::stor_wire::ReconId{++recon_};
    repair.extent = extent;
    repair.source_repair_addr = replicas_[source].repair_addr;
    auto reply = replicas_[target].client->request(repair);
    ClientError error;
    if (!reply) {
      error = std::move(reply.error());
    } else if (auto* ack = reply->get_if<kovra::stor_wire::ReconAck>(); !ack) {
      error = ClientError::unexpected(std::move(*reply));
    } else if (!ack->result) {
      error = ClientError::from_wire(ack->result.error());
    } else {
      return RepairResult::Done;
    }
    if (error.kind == ClientErrorKind::Fenced) {
      fenced_ = std::move(error);
      return RepairResult::Fenced;
    }
    why = fmt::format("extent {} repair from {}: {}", extent, replicas_[source].repair_addr.to_string(),
                      error.to_string());
    return pull_failure(error) ? RepairResult::SourceFailed : RepairResult::TargetFailed;
  }

  // Every replica behind the most advanced one on an extent pulls it from there; when the pull
  // fails, from the next replica that holds the same version. A replica that no source serves,
  // or whose own store refuses the repair, is left out.
  //
  // When no holder of the most advanced version can serve it to any replica behind, and those
  // behind are a quorum of the placement, that version was never committed by a quorum (a
  // flush that failed): its holders are left out instead, and the repair starts over among the
  // others. Answers whether it has to start over.
  std::expected<bool, ReconcileError> repair_lagging() {
    out_.in_step = 0;
    out_.left_for_stamp = 0;
    for (uint32_t e = 0; e < extents_; ++e) {
      auto best = best_of(e);
      if (!best) break;
      const Version source = versions_[*best][e];
      std::vector<size_t> sources, behind, lacking_behind;
      size_t equal_behind = 0;
      for (size_t r = 0; r < replicas_.size(); ++r) {
        if (!alive_[r]) continue;
        if (versions_[r][e].level_with(source)) sources.push_back(r);
        if (!(versions_[r][e] < source)) continue;
        if (!counts(r)) {
          lacking_behind.push_back(r);  // levelled, but no witness of what a quorum committed
          continue;
        }
        if (level_equal_by_stamp_ && versions_[r][e].fingerprint == source.fingerprint) {
          ++equal_behind;
        } else {
          behind.push_back(r);
        }
      }
      out_.left_for_stamp += equal_behind;
      std::stable_partition(sources.begin(), sources.end(), [&](size_t r) { return r == *best; });
      std::vector<std::pair<size_t, std::string>> unserved;  // behind, and no source could serve it
      const size_t counted_behind = behind.size();
      behind.insert(behind.end(), lacking_behind.begin(), lacking_behind.end());
      for (size_t r : behind) {
        std::string why;
        RepairResult result = RepairResult::SourceFailed;
        for (size_t s : sources) {
          result = repair_one(r, s, e, why);
          if (result != RepairResult::SourceFailed) break;
        }
        switch (result) {
          case RepairResult::Done:
            ++out_.repaired;
            repaired_.push_back({r, e, source});
            break;
          case RepairResult::Fenced: return fenced(std::move(fenced_));
          case RepairResult::SourceFailed: unserved.emplace_back(r, std::move(why)); break;
          case RepairResult::TargetFailed: drop(r, std::move(why)); break;
        }
      }
      // Only replicas that count witness that a version was never committed by a quorum.
      if (!unserved.empty() && unserved.size() == behind.size() && counted_behind >= quorum_) {
        for (size_t s : sources) {
          drop(s, fmt::format("extent {}: holds gen={} flush={}, which no quorum committed, and cannot serve it ({})",
                              e, source.gen, source.flush, unserved.front().second));
        }
        return true;
      }
      for (auto& [r, why] : unserved) drop(r, std::move(why));
      if (behind.empty() && equal_behind == 0) ++out_.in_step;
    }
    return false;
  }

  // A repair that "succeeded" without the replica catching up (for instance one that pulled from
  // itself) must not let stale data be served: the repaired replicas are read again.
  Failed verify_repaired() {
    std::vector<std::optional<std::vector<Version>>> after(replicas_.size());
    for (const auto& rep : repaired_) {
      if (!alive_[rep.replica]) continue;
      if (!after[rep.replica]) {
        auto v = versions_of(replicas_[rep.replica]);
        if (!v && v.error().kind == ClientErrorKind::Fenced) return fenced(std::move(v.error()));
        if (!v) {
          drop(rep.replica, fmt::format("extent versions after repair: {}", v.error().to_string()));
          continue;
        }
        after[rep.replica] = std::move(v->extents);
      }
      const auto& now = *after[rep.replica];
      Version got = rep.extent < now.size() ? now[rep.extent] : Version{};
      if (got < rep.source) {
        ReconcileError err;
        err.kind = ReconcileErrorKind::StillBehind;
        err.extent = rep.extent;
        err.gen = rep.source.gen;
        err.flush = rep.source.flush;
        err.replica = replicas_[rep.replica].repair_addr.to_string();
        err.replica_gen = got.gen;
        err.replica_flush = got.flush;
        drop(rep.replica, err.to_string());
      }
    }
    return {};
  }

  // Each extent a replica returned corrupt is rewritten from the other replicas left, the most
  // advanced first, skipping any that returned that extent corrupt too, and read back from the
  // replica alone. A replica that no source rewrites, whose own store refuses the rewrite, or
  // that still reads corrupt is left out.
  Failed rewrite_corrupt() {
    for (size_t r = 0; r < replicas_.size(); ++r) {
      const auto& corrupt = replicas_[r].corrupt_extents;
      for (auto e = corrupt.begin(); e != corrupt.end() && alive_[r]; ++e) {
        if (*e >= extents_) {
          drop(r, fmt::format("extent {} returned corruption, but the chunk has {} extents", *e, extents_));
          break;
        }
        std::vector<size_t> sources;
        for (size_t s = 0; s < replicas_.size(); ++s) {
          const auto& other = replicas_[s].corrupt_extents;
          if (s != r && alive_[s] && std::find(other.begin(), other.end(), *e) == other.end()) sources.push_back(s);
        }
        auto best = best_of(*e);
        std::stable_partition(sources.begin(), sources.end(), [&](size_t s) { return best && s == *best; });
        std::string why = fmt::format("extent {} returned corruption and no other replica is left to rewrite it from", *e);
        RepairResult result = RepairResult::SourceFailed;
        for (size_t s : sources) {
          result = repair_one(r, s, *e, why);
          if (result != RepairResult::SourceFailed) break;
        }
        if (result == RepairResult::Fenced) return fenced(std::move(fenced_));
        if (result != RepairResult::Done) {
          drop(r, std::move(why));
          break;
        }
        ++out_.repaired;
        std::optional<std::string> bad = read_back_ ? read_back_(replicas_[r], *e) : "nothing reads it back";
        if (bad) drop(r, fmt::format("extent {} still corrupt after its rewrite: {}", *e, *bad));
      }
    }
    return {};
  }

  struct Repaired {
    size_t replica;
    uint32_t extent;
    Version source;
  };

  const std::vector<ReconcileReplica>& replicas_;
  const ReadBack& read_back_;
  const SameContents& same_contents_;
  const bool level_equal_by_stamp_;
  std::map<std::tuple<uint32_t, size_t, size_t>, bool> compared_;
  size_t placement_;
  size_t quorum_;
  std::vector<bool> alive_;
  std::vector<std::vector<Version>> versions_;
  std::vector<std::optional<std::string>> lacks_;  // why a replica holds no copy of the chunk
  std::vector<std::optional<uint64_t>> member_since_;
  std::vector<bool> shown_at_;  // it was shown no flush anywhere at some epoch  // since when one without a copy never held it
  // The earliest epoch a write of the chunk that a replica reached holds may be from, and the
  // earliest since which one reached without a copy never held it: an empty replica that never
  // held it since a later epoch may have been no member when such a write was made.
  uint64_t reference_ = std::numeric_limits<uint64_t>::max();
  std::optional<uint64_t> shown_;                  // the latest epoch a replica reached was shown no flush anywhere
  bool present_reached_ = false;                   // a replica reached has a copy of the chunk
  bool holder_reached_ = false;                    // a replica reached shows the chunk's history
  bool nothing_anywhere_ = false;                  // every replica reached, and none shows history
  bool lost_reached_ = false;                      // a replica reached lost its copy
  bool cannot_show_reached_ = false;               // one reached without a copy cannot show it never held it
  size_t extents_ = 0;
  uint64_t recon_ = 0;
  std::vector<Repaired> repaired_;
  ClientError fenced_;
  ReconcileOutcome out_;
};

}  // namespace

std::expected<ReconcileOutcome, ReconcileError> reconcile(const std::vector<ReconcileReplica>& replicas,
                                                          size_t placement_size, const ReadBack& read_back,
                                                          const SameContents& same_contents, bool level_equal_by_stamp) {
  return Reconcile(replicas, placement_size, read_back, same_contents, level_equal_by_stamp).run();
}

}  // namespace kovra::stor_agent
