/*
 * Checks, without a manager or a store, the rules that decide what happens to a volume's contents
 * when a clone source is asserted, and the texts built around them. The decision weighs the
 * recorded source and copy state against the asserted source, the background flag and whether the
 * volume holds data. Sources are compared as tokens of bucket and manifest key, the form
 * `source_token` builds and the table rows spell out. The remaining tests pin the debug form,
 * which must hide the secret key, and the wording and status code of agent errors.
 */
#include "kovra/stor_agent/restore/materialize.h"

#include <gtest/gtest.h>

#include "kovra/stor_agent/control/agent_error.h"

namespace kovra::stor_agent {
namespace {

using K = HydrationDecisionKind;

// Starts from a fresh record and overrides only the three fields the decision table varies. It
// returns an optional so that rows can put `std::nullopt` for "no record" in the same place.
std::optional<VolumeRecord> record(std::optional<std::string> from, std::optional<CopyState> state, bool hydrated = false) {
  auto r = VolumeRecord::fresh(kovra::Uuid::v4(), 4096);
  r.hydrated_from = std::move(from);
  r.copy_state = state;
  r.hydrated = hydrated;
  return r;
}

// Complete is never filled again: another source is skipped. Begun follows whichever source is
// asserted, and is dropped when none is. Writing goes on only with its own source and is refused
// otherwise.
TEST(DecideHydration, EveryRowOfTheTable) {
  const std::string s = "repo:b/s/manifest.json";
  const std::string t = "repo:b/t/manifest.json";
  struct Row {
    const char* what;
    std::optional<VolumeRecord> rec;
    std::optional<std::string> asserted;
    bool holds_data;
    // The text beside the kind is the recorded source, set for DropBegun and Refuse and empty
    // otherwise. In "writing, other" it is therefore `s`, the source in the record, not the
    // asserted `t`.
    HydrationDecision want;
    // Last and defaulted, so a row that leaves it out describes a source without background
    // filling.
    bool background = false;
  };
  const Row rows[] = {
      {"no record, no source", std::nullopt, std::nullopt, false, {K::ServeAsIs, ""}},
      {"no record, source, empty", std::nullopt, s, false, {K::Materialize, ""}},
      {"no record, source, data", std::nullopt, s, true, {K::Skip, ""}},
      // A background fill whose record another agent holds (the volume moved mid-sweep) resumes.
      {"no record, background source, data", std::nullopt, s, true, {K::Materialize, ""}, true},
      {"no record, background source, empty", std::nullopt, s, false, {K::Materialize, ""}, true},
      {"complete, other, background", record(s, CopyState::Complete, true), t, true, {K::Skip, ""}, true},
      {"record without source, no source", record(std::nullopt, std::nullopt), std::nullopt, false, {K::ServeAsIs, ""}},
      {"record without source, source", record(std::nullopt, std::nullopt), s, false, {K::Skip, ""}},
      {"complete, no source", record(s, CopyState::Complete, true), std::nullopt, false, {K::ServeAsIs, ""}},
      {"complete, same", record(s, CopyState::Complete, true), s, false, {K::ServeAsIs, ""}},
      {"complete, other", record(s, CopyState::Complete, true), t, false, {K::Skip, ""}},
      {"begun, no source", record(s, CopyState::Begun), std::nullopt, false, {K::DropBegun, s}},
      {"begun, same", record(s, CopyState::Begun), s, false, {K::Materialize, ""}},
      {"begun, other", record(s, CopyState::Begun), t, false, {K::Materialize, ""}},
      {"writing, no source", record(s, CopyState::Writing), std::nullopt, false, {K::Refuse, s}},
      {"writing, same", record(s, CopyState::Writing), s, false, {K::Materialize, ""}},
      {"writing, other", record(s, CopyState::Writing), t, false, {K::Refuse, s}},
      // Legacy records without a copy state: hydrated reads as complete, otherwise as writing.
      {"legacy hydrated, other", record(s, std::nullopt, true), t, false, {K::Skip, ""}},
      {"legacy unhydrated, no source", record(s, std::nullopt, false), std::nullopt, false, {K::Refuse, s}},
      // The holds-data flag only matters without a record.
      {"record without source, data flag", record(std::nullopt, std::nullopt), std::nullopt, true, {K::ServeAsIs, ""}},
  };
  for (const auto& row : rows) {
    // The arguments are not in the order of the row's fields: background comes second here and
    // last in a row. A failed row does not stop the loop, and `what` tells which one it was.
    EXPECT_EQ(decide_hydration(row.asserted, row.background, row.rec, row.holds_data), row.want) << row.what;
  }
}

TEST(CloneFrom, SourceTokenNamesBucketAndManifestKey) {
  CloneFrom a;
  a.scope.target.bucket = "b";
  a.scope.prefix = "images/base/";
  // `a` keeps no manifest key, so its token falls back to the prefix followed by "manifest.json";
  // `b` spells out that same key.
  CloneFrom b = a;
  b.scope.manifest_key = "images/base/manifest.json";
  EXPECT_EQ(a.source_token(), "repo:b/images/base/manifest.json");
  EXPECT_EQ(a.source_token(), b.source_token()) << "an explicit default key is the same source";
  // A key outside the prefix wins: nothing of "images/base/" is left in the token.
  b.scope.manifest_key = "backups/v/2024/manifest.json";
  EXPECT_EQ(b.source_token(), "repo:b/backups/v/2024/manifest.json");
  // Endpoint, region and credentials are not part of the source.
  CloneFrom c = a;
  // A changed endpoint or access key must leave the token alone, or a recorded volume would look
  // as if it came from another source.
  c.scope.target.endpoint = "http://elsewhere:9000";
  c.scope.target.access_key = "other";
  EXPECT_EQ(c.source_token(), a.source_token());
}

TEST(CloneFrom, DebugFormNeverShowsTheSecretKey) {
  CloneFrom c;
  // The values are positional, with the secret key last; reordering the target's fields means
  // reordering them here too.
  c.scope.target = {"http://s3:9000", "eu", "bucket", "", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG"};
  c.scope.prefix = "p/";
  std::string shown = debug_string(c);
  // Only the first 13 characters are searched for, so a form that cuts the secret short after them
  // is caught as well.
  EXPECT_EQ(shown.find("wJalrXUtnFEMI"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<redacted>"), std::string::npos);
  // The rest must stay readable: hiding the whole target would fail here.
  EXPECT_NE(shown.find("bucket"), std::string::npos);
  EXPECT_EQ(c.source_token().find("wJalrXUtnFEMI"), std::string::npos);
}

TEST(AgentError, TextsAndStatusCodes) {
  using kovra::stor::StorError;
  // The codes are gRPC's, such as 5 for NOT_FOUND and 14 for UNAVAILABLE.
  struct Row {
    AgentError error;
    std::string text;
    int code;
  };
  // Wrapped errors take their code from the inner error, not from the wrapper: an engine error
  // gives 10 when fenced and 13 for I/O, and a repository error gives 13 for integrity and
  // protocol but 14 for transport and config.
  const Row rows[] = {
      {AgentError::not_found("served volume x"), "served volume x not found", 5},
      {AgentError::already_exists("v"), "v already exists", 6},
      {AgentError::invalid_argument("size_bytes must be > 0"), "invalid argument: size_bytes must be > 0", 3},
      {AgentError::failed_precondition("p"), "failed precondition: p", 9},
      {AgentError::engine(StorError::fenced(kovra::ChunkId{}, 5, 1)),
       "storage engine: fenced: chunk 00000000000000000000000000000000 superseded (current generation 5, epoch 1)", 10},
      {AgentError::engine(StorError::io(EIO, "x")), "storage engine: io error: x", 13},
      {AgentError::io("No such file or directory"), "io: No such file or directory", 13},
      {AgentError::unimplemented("u"), "not implemented: u", 12},
      {AgentError::repository(kovra::repo::RepoError::integrity("bad digest")), "repository: repository integrity: bad digest", 13},
      {AgentError::repository(kovra::repo::RepoError::protocol("p")), "repository: repository protocol: p", 13},
      {AgentError::repository(kovra::repo::RepoError::transport("t")), "repository: repository transport: t", 14},
      {AgentError::repository(kovra::repo::RepoError::config("c")), "repository: repository config: c", 14},
      {AgentError::unavailable("the storage agent is stopping"), "unavailable: the storage agent is stopping", 14},
      // A storage engine error inside a refusal keeps its words, not its category.
      {AgentError::failed_precondition(detail_of(StorError::io(EIO, "cannot make f: No space left on device"))),
       "failed precondition: cannot make f: No space left on device", 9},
      {AgentError::failed_precondition(detail_of(StorError::invalid_argument("f is malformed"))),
       "failed precondition: f is malformed", 9},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.text);
    EXPECT_EQ(row.error.status_code(), row.code) << row.text;
  }
}

}  // namespace
}  // namespace kovra::stor_agent
