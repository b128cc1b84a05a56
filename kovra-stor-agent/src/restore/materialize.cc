/*
 * Names the manifest a volume is cloned from and decides, by comparing the source asked for with
 * the volume's record, whether to copy, serve, skip, drop or refuse. The decision is only
 * returned; nothing is changed here.
 */
#include "kovra/stor_agent/restore/materialize.h"

#include <fmt/format.h>

#include "kovra/base/text.h"

namespace kovra::stor_agent {

std::string RepoScope::manifest_object_key() const {
  // No separator is added, so the prefix brings its own slash: "a/" gives "a/manifest.json".
  return manifest_key ? *manifest_key : fmt::format("{}manifest.json", prefix);
}

std::string CloneFrom::source_token() const {
  return fmt::format("repo:{}/{}", scope.target.bucket, scope.manifest_object_key());
}

std::string debug_string(const RepoScope& scope) {
  return fmt::format("RepoScope {{ target: {}, prefix: {}, manifest_key: {}, background: {} }}",
                     kovra::repo::debug_string(scope.target), kovra::text::quoted(scope.prefix),
                     scope.manifest_key ? kovra::text::quoted(*scope.manifest_key) : std::string("None"),
                     scope.background);
}

std::string debug_string(const CloneFrom& clone) { return fmt::format("CloneFrom {{ scope: {} }}", debug_string(clone.scope)); }

HydrationDecision decide_hydration(const std::optional<std::string>& asserted, bool background,
                                   const std::optional<VolumeRecord>& record, bool holds_data) {
  using K = HydrationDecisionKind;
  if (!record) {
    if (!asserted) return {K::ServeAsIs, {}};
    // With no record, data already present stops a foreground copy but not a background one.
    return {holds_data && !background ? K::Skip : K::Materialize, {}};
  }
  if (!record->hydrated_from) return {asserted ? K::Skip : K::ServeAsIs, {}};
  const std::string& recorded = *record->hydrated_from;
  // Dereferenced unchecked: a record with hydrated_from must yield a state.
  switch (*record->effective_copy_state()) {
    case CopyState::Complete:
      return {!asserted || *asserted == recorded ? K::ServeAsIs : K::Skip, {}};
    case CopyState::Begun:
      // Unlike Writing, Begun lets a different source start the copy.
      if (!asserted) return {K::DropBegun, recorded};
      return {K::Materialize, {}};
    case CopyState::Writing:
      if (asserted && *asserted == recorded) return {K::Materialize, {}};
      // Another source, or none, is refused and the recorded one reported.
      return {K::Refuse, recorded};
  }
  return {K::Refuse, recorded};
}

}  // namespace kovra::stor_agent
