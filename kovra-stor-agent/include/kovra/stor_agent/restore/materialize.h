// Materialization: filling a volume from an image in the object repository, and the rules that
// keep it from ever copying an image over the guest's own data or serving a half-copied disk.
//
// A source names itself in the registry by its token, "repo:" + bucket + "/" + manifest key
// (the scope's template manifest "<prefix>manifest.json" when the request names no key). Two
// sources are the same exactly when their tokens are byte-equal; endpoint, region and
// credentials are not part of it.
//
// decide_hydration is pure: given the asserted token, whether that source fills in the background,
// the volume's registry record and whether a volume without a record already holds data, it says
// what ensure does:
//   no record       no source                    ServeAsIs
//   no record       source, holds no data        Materialize
//   no record       foreground source, data      Skip
//   no record       background source, data      Materialize (the fill resumes)
//   record, no recorded source: no source → ServeAsIs, a source → Skip
//   record with source s, effective state:
//     complete      none or s → ServeAsIs; another → Skip
//     begun         none → DropBegun(s); any source → Materialize
//     writing       none → Refuse(s); s → Materialize; another → Refuse(s)
//
// Without a record, data under a background source may be a fill another agent began and never
// finished (the volume moved mid-sweep): its unfilled blocks read zeros, and nothing on the
// replicas tells it from a finished one. The fill therefore resumes as after a restart: it writes
// only blocks never written (a guest's writes, and blocks already filled, are never overwritten)
// and reads the rest through from the source until they land; over a finished fill it downloads
// nothing. A foreground copy is whole or absent (it commits at one flush), so data under a
// foreground source is a finished copy or the guest's own, and is served as it is.
//
// Secrets: the repository's secret key travels in RepoScope::target. It is never part of the
// token, and debug_string shows it as <redacted>; nothing else here renders a scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kovra/repo/s3.h"
#include "kovra/stor_agent/control/registry.h"

namespace kovra::stor_agent {

// The repository side of a materialization source.
struct RepoScope {
  kovra::repo::RepoTarget target;           // the request's reference; its scope is always empty
  std::string prefix;                       // the request's scope, ending in "/"
  std::optional<std::string> manifest_key;  // absent: the scope's template manifest
  bool background = false;                  // hydrate while serving instead of copying first

  // The manifest's object key: manifest_key, or prefix + "manifest.json".
  std::string manifest_object_key() const;
};

// The materialization source of an ensure request.
struct CloneFrom {
  RepoScope scope;

  // "repo:{bucket}/{manifest key}".
  std::string source_token() const;
};

// One line naming every field, the secret key as <redacted>.
std::string debug_string(const RepoScope& scope);
std::string debug_string(const CloneFrom& clone);

enum class HydrationDecisionKind : uint8_t {
  Materialize = 0,  // copy or hydrate the asserted source into the volume
  ServeAsIs = 1,    // serve the volume's current content
  Skip = 2,         // a source is asserted but the content is not ours to overwrite
  DropBegun = 3,    // a copy began and made nothing durable; no source any more: forget it
  Refuse = 4,       // a copy may have written part of the volume and this request cannot finish it
};

struct HydrationDecision {
  HydrationDecisionKind kind = HydrationDecisionKind::ServeAsIs;
  std::string recorded;  // DropBegun and Refuse: the recorded source token

  friend bool operator==(const HydrationDecision&, const HydrationDecision&) = default;
};

HydrationDecision decide_hydration(const std::optional<std::string>& asserted, bool background,
                                   const std::optional<VolumeRecord>& record, bool holds_data);

}  // namespace kovra::stor_agent
