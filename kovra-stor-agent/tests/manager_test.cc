// The volume manager's registry updates and the EnsureVolume request conversion, in process.
#include "kovra/stor_agent/control/manager.h"

#include <gtest/gtest.h>

#include "kovra/stor_agent/control/service.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Each test gets its own manager over a fresh temporary directory, with the registry file and the
// socket directory side by side in it. `dir` is declared before `manager` because members are
// destroyed in reverse order: the fixture lets go of the manager before the directory object goes.
struct Manager {
  Manager() {
    auto m = VolumeManager::open(dir.path() / "agent-registry.json", dir.path() / "sockets");
    // The message is evaluated only when the check fails, so `error()` is not called on a result
    // that holds a value.
    EXPECT_TRUE(m.has_value()) << m.error().message();
    manager = *m;
  }
  fs::path file() const { return dir.path() / "agent-registry.json"; }
  // Whether the call saved the registry: the file is removed first and must come back.
  template <typename F>
  bool saves(F call) {
    // Removing a file that is not there returns false without throwing, so this also works before
    // the first save.
    fs::remove(file());
    // The call must succeed either way, so a false result means that it succeeded without writing,
    // not that a save failed.
    EXPECT_TRUE(call().has_value());
    return fs::exists(file());
  }
  // The id must have a record, since `find` gives null otherwise. The record is copied out, so a
  // test can hold it while later calls change the registry.
  VolumeRecord record(const kovra::Uuid& id) { return *manager->registry_snapshot().find(id); }

  TempDir dir;
  std::shared_ptr<VolumeManager> manager;
};

TEST(VolumeManager, OpenMakesThePrivateSocketDirectory) {
  Manager m;
  // The mask keeps the nine permission bits and drops set-id and sticky bits; what is left must be
  // exactly 0700.
  EXPECT_EQ(fs::status(m.dir.path() / "sockets").permissions() & fs::perms::all, fs::perms::owner_all);
  auto id = *kovra::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(m.manager->socket_path(id), m.dir.path() / "sockets" / "67e5504410b1426f9247bb680e5fe0c8.sock");
}

TEST(VolumeManager, MaterializationRecordMovesForwardForTheSameSource) {
  Manager m;
  auto id = kovra::Uuid::v4();
  const std::string s = "repo:b/s/manifest.json", t = "repo:b/t/manifest.json";
  // Makes a call that `saves` can run later. The inner lambda copies token, state and background
  // because they are parameters of the outer one and gone once it returns; the manager and the id
  // outlive both and stay references.
  auto rec = [&](const std::string& token, CopyState state, bool background) {
    return [&, token, state, background] { return m.manager->record_materialization(id, 8192, token, state, background); };
  };
  // No record: one is made with the defaults and the materialization fields.
  EXPECT_TRUE(m.saves(rec(s, CopyState::Begun, false)));
  auto r = m.record(id);
  EXPECT_EQ(r.name, "vol-" + id.to_string());
  EXPECT_EQ(r.size_bytes, 8192u);
  EXPECT_EQ(r.hydrated_from, s);
  EXPECT_EQ(r.copy_state, CopyState::Begun);
  EXPECT_FALSE(r.hydrated);
  // Begun to Complete is a step forward, so it is saved, and `hydrated` turns true with it.
  EXPECT_TRUE(m.saves(rec(s, CopyState::Complete, false)));
  EXPECT_TRUE(m.record(id).hydrated);
  // The same source never moves back; an unchanged record is not saved.
  EXPECT_FALSE(m.saves(rec(s, CopyState::Writing, false)));
  EXPECT_EQ(m.record(id).copy_state, CopyState::Complete);
  // Two changes are asked for and one is taken: Writing is behind Complete and is dropped, while
  // background goes from false to true and alone causes the save.
  EXPECT_TRUE(m.saves(rec(s, CopyState::Writing, true))) << "the background flag changed";
  EXPECT_EQ(m.record(id).copy_state, CopyState::Complete);
  EXPECT_TRUE(m.record(id).background);
  // Another source starts over, even backwards.
  EXPECT_TRUE(m.saves(rec(t, CopyState::Begun, false)));
  r = m.record(id);
  EXPECT_EQ(r.hydrated_from, t);
  EXPECT_EQ(r.copy_state, CopyState::Begun);
  EXPECT_FALSE(r.hydrated);
  EXPECT_EQ(r.size_bytes, 8192u);
}

TEST(VolumeManager, ClearMaterializationSavesOnlyWhenThereIsSomethingToClear) {
  Manager m;
  auto id = kovra::Uuid::v4();
  auto clear = [&] { return m.manager->clear_materialization(id); };
  EXPECT_FALSE(m.saves(clear)) << "no record";
  // The background flag is set here so that the checks below can tell clearing the source and
  // state from resetting the whole record.
  ASSERT_TRUE(m.manager->record_materialization(id, 4096, "repo:b/k", CopyState::Complete, true));
  EXPECT_TRUE(m.saves(clear));
  auto r = m.record(id);
  EXPECT_FALSE(r.hydrated_from);
  EXPECT_FALSE(r.copy_state);
  EXPECT_FALSE(r.hydrated);
  EXPECT_TRUE(r.background) << "the background flag is kept";
  EXPECT_FALSE(m.saves(clear)) << "nothing left to clear";
}

TEST(VolumeManager, ARegistrySaveFailureIsAnIoErrorAndTheChangeStaysInMemory) {
  Manager m;
  auto id = kovra::Uuid::v4();
  fs::create_directories(m.file());  // the rename cannot replace a directory
  auto r = m.manager->record_materialization(id, 4096, "repo:b/k", CopyState::Begun, false);
  ASSERT_FALSE(r.has_value());
  // In gRPC's numbering 13 is INTERNAL.
  EXPECT_EQ(r.error().status_code(), 13);
  EXPECT_TRUE(r.error().message().starts_with("io: ")) << r.error().message();
  EXPECT_EQ(m.record(id).copy_state, CopyState::Begun);
  // The directory still blocks the file, so this save fails too, yet the record must be gone from
  // the next snapshot.
  auto removed = m.manager->remove_volume(id);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(m.manager->registry_snapshot().find(id), nullptr) << "removed in memory all the same";
}

TEST(EnsureRequest, TheCloneSourceBecomesARepositoryScope) {
  kovra::storage::EnsureVolumeRequest req;
  // Upper case without hyphens is accepted; the parsed id prints in lower case with hyphens.
  req.set_volume_id("67E5504410B1426F9247BB680E5FE0C8");
  req.set_size_bytes(4096);
  req.set_generation(3);
  auto* chunk = req.add_chunks();
  chunk->add_replicas("10.0.0.1:50056");
  chunk->add_replicas("[fd00::1]:50056");
  chunk->set_epoch(7);
  auto* src = req.mutable_clone_source();
  src->set_template_id("ignored");
  // A source size of 1 beside a volume of 4096 bytes does not fail the request.
  src->set_size_bytes(1);
  src->set_background(true);
  auto* repo = src->mutable_repository();
  repo->set_endpoint(" http://s3:9000 ");
  repo->set_region("eu");
  repo->set_bucket("b");
  repo->set_scope("images/base");
  repo->set_access_key("ak");
  repo->set_secret_key("sk");
  auto parsed = parse_ensure_request(req);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().error_message();
  EXPECT_EQ(parsed->volume_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_EQ(parsed->chunks.size(), 1u);
  EXPECT_EQ(parsed->chunks[0].replicas.size(), 2u);
  EXPECT_EQ(parsed->chunks[0].epoch, 7u);
  const RepoScope& scope = parsed->clone_source->scope;
  EXPECT_EQ(scope.target.endpoint, " http://s3:9000 ") << "checked trimmed, passed on as sent";
  // The request's scope does not land in the target: it becomes the prefix, with a slash added, so
  // "images/base" gives "images/base/".
  EXPECT_EQ(scope.target.scope, "");
  EXPECT_EQ(scope.target.secret_key, "sk");
  EXPECT_EQ(scope.prefix, "images/base/");
  EXPECT_FALSE(scope.manifest_key);
  EXPECT_TRUE(scope.background);
  // A scope that already ends in a slash gets no second one.
  repo->set_scope("images/base/");
  EXPECT_EQ(parse_ensure_request(req)->clone_source->scope.prefix, "images/base/");
  // An explicit manifest key is passed on as given and not joined to the prefix.
  src->set_manifest_key("k/manifest.json");
  EXPECT_EQ(parse_ensure_request(req)->clone_source->scope.manifest_key, "k/manifest.json");
}

}  // namespace
}  // namespace kovra::stor_agent
