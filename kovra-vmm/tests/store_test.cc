/*
 * Drives VmStore against real SQLite files in temporary directories, covering migration, row
 * lifecycle, decoding, listing order, runtime rows and file modes. The tests go through the
 * store's own methods, then use column_list and exec, which open separate connections to the same
 * kovra.db, to read raw columns or plant values. Each test makes its own TempDir, so no rows pass
 * between tests. A successful VmStore::open has to come before any raw SQL, because it creates the
 * tables that SQL touches.
 */
#include "kovra/vmm/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "test_util.h"

namespace kovra::vmm {
namespace {

using testing::TempDir;

// Only vcpus varies, so two configs for the same VM can be told apart by it, as with 1 and then 8
// when a create is repeated.
kovra::VmConfig small_config(uint32_t vcpus = 1) {
  ProtoConfig c;
  c.vcpus = vcpus;
  c.memory_mb = 256;
  c.disks = {{"/img/root.raw", false, false}};
  return to_wire(c);
}

// Joins the first cols columns of each row with '|', so whole rows compare as plain strings:
// vm_id, TEXT, 0 and 1 become "vm_id|TEXT|0|1". Row order is whatever the query gives, so add
// ORDER BY where it matters.
std::vector<std::string> column_list(const std::filesystem::path& dir, const std::string& sql, int cols) {
  auto conn = sql::Connection::open(dir / "kovra.db");
  EXPECT_TRUE(conn);
  auto st = (*conn)->prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row);
    // EXPECT_TRUE records a failure but does not return, so a failed step has to leave the loop
    // here as well as the end of the rows. The error test comes first because *row is valid only
    // on success.
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < cols; ++i) line += (i ? "|" : "") + st->text(i);
    out.push_back(line);
  }
  return out;
}

// Returns void because ASSERT_* needs that. Such an assertion leaves only this helper: after a
// failed statement the test is marked failed, but the caller runs on.
void exec(const std::filesystem::path& dir, const std::string& sql) {
  auto conn = sql::Connection::open(dir / "kovra.db");
  ASSERT_TRUE(conn);
  auto r = (*conn)->execute(sql);
  ASSERT_TRUE(r) << r.error().message();
}

TEST(VmStoreOpen, FreshDirectoryGetsTheMigratedSchemaOnce) {
  TempDir dir;
  EXPECT_EQ(VmStore::url_for(dir.path()), "sqlite:" + (dir.path() / "kovra.db").string() + "?mode=rwc");
  ASSERT_TRUE(VmStore::open(dir.path()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "kovra.db"));

  // The sqlite_% filter drops SQLite's internal objects, such as the automatic index behind a TEXT
  // primary key, leaving the names that opening the store created.
  EXPECT_EQ(column_list(dir.path(), "SELECT name FROM sqlite_master WHERE type IN ('table','index','trigger') "
                                    "AND name NOT LIKE 'sqlite_%' ORDER BY name", 1),
            (std::vector<std::string>{"_kovra_migrations", "vm_runtime", "vms"}));
  // notnull is quoted because it is an SQL keyword in SQLite, and coalesce turns an absent default
  // into empty text. "id|TEXT|0||1" thus reads: no declared NOT NULL, no default, primary key.
  EXPECT_EQ(column_list(dir.path(), "SELECT name, type, \"notnull\", coalesce(dflt_value,''), pk FROM pragma_table_info('vms')", 5),
            (std::vector<std::string>{"id|TEXT|0||1", "name|TEXT|0||0", "state|TEXT|1|'stopped'|0",
                                      "config_json|TEXT|1||0", "created_at|INTEGER|1||0", "started_at|INTEGER|0||0",
                                      "microvm|BOOLEAN|1|FALSE|0", "stop_reason|INTEGER|1|0|0"}));
  EXPECT_EQ(column_list(dir.path(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info('vm_runtime')", 4),
            (std::vector<std::string>{"vm_id|TEXT|0|1", "pid|INTEGER|1|0", "api_socket|TEXT|1|0",
                                      "serial_socket|TEXT|1|0"}));
  // With no foreign key left, deleting a VM cannot cascade to its runtime row or be blocked by it;
  // RuntimeRowsOutliveTheirVm depends on this.
  EXPECT_TRUE(column_list(dir.path(), "SELECT * FROM pragma_foreign_key_list('vm_runtime')", 1).empty());

  // Values that may differ between runs are reduced to stable ones: the checksum to its length in
  // bytes, the execution time to 1 when it is not negative.
  auto applied = column_list(dir.path(),
                             "SELECT version, description, success, length(checksum), execution_time >= 0 "
                             "FROM _kovra_migrations ORDER BY version", 5);
  EXPECT_EQ(applied, (std::vector<std::string>{"20240101000000|initial schema|1|48|1",
                                               "20250127000000|remove runtime fk|1|48|1",
                                               "20250127000001|add microvm flag|1|48|1",
                                               "20260626000000|add stop reason|1|48|1"}));
  // Whole bookkeeping rows are compared across a second open, times included, so a migration that
  // ran again and rewrote its row could not pass unnoticed.
  auto before = column_list(dir.path(), "SELECT version, installed_on, execution_time FROM _kovra_migrations", 3);
  ASSERT_TRUE(VmStore::open(dir.path()));
  EXPECT_EQ(column_list(dir.path(), "SELECT version, installed_on, execution_time FROM _kovra_migrations", 3), before);
}

TEST(VmStoreOpen, RefusesBookkeepingThatDisagrees) {
  struct Case {
    const char* tamper;
    // Fragment the error message must contain. It tells the refusals apart, since each of them is
    // otherwise just a failed open.
    const char* needle;
  };
  const Case cases[] = {
      {"UPDATE _kovra_migrations SET checksum = x'00' WHERE version = 20250127000001", "modified"},
      {"INSERT INTO _kovra_migrations (version, description, success, checksum, execution_time) "
       "VALUES (20990101000000, 'future', TRUE, x'00', 1)", "missing"},
      {"UPDATE _kovra_migrations SET success = FALSE WHERE version = 20260626000000", "partially applied"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps the damage separate; with a shared one, the altered
    // checksum of the first case would already make the next case's initial open fail.
    TempDir dir;
    ASSERT_TRUE(VmStore::open(dir.path()));
    exec(dir.path(), c.tamper);
    auto reopened = VmStore::open(dir.path());
    ASSERT_FALSE(reopened) << c.tamper;
    EXPECT_NE(reopened.error().message().find(c.needle), std::string::npos) << reopened.error().message();
  }
}

// SQLite cannot open a directory as a database, so this reaches the Database error kind, as
// opposed to Document, which a stored config that does not decode gives.
TEST(VmStoreOpen, UnopenableDatabaseFails) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "kovra.db");  // a directory where the file belongs
  auto r = VmStore::open(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreErrorKind::Database);
}

TEST(VmStore, FiftyConcurrentWritersNeverSeeALockError) {
  TempDir dir;
  auto shared = VmStore::open(dir.path());
  ASSERT_TRUE(shared);
  std::atomic<int> failures{0};
  // mu guards this string while the threads run. The read after the joins needs no lock.
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 50; ++t) {
    threads.emplace_back([&, t] {
      // Half share one pool, half open their own handle (and so their own connections).
      std::optional<VmStore> own;
      if (t % 2) {
        auto s = VmStore::open(dir.path());
        if (!s) {
          std::lock_guard l(mu);
          failures++;
          first_error = s.error().message();
          return;
        }
        own = std::move(*s);
      }
      // Binds to whichever handle this thread uses, so both halves run the same loop. A private
      // handle lives until the lambda returns, which is after the last call on it.
      const VmStore& store = own ? *own : *shared;
      for (int i = 0; i < 10; ++i) {
        // The id contains t, so threads contend for the database and not for the same row. i % 3
        // makes rounds 0 to 2 insert new VMs and rounds 3 to 9 hit existing ones, which exercises
        // both paths of create_internal.
        std::string id = "vm-" + std::to_string(t) + "-" + std::to_string(i % 3);
        auto a = store.create_internal(id, std::nullopt, small_config(static_cast<uint32_t>(i)), false);
        auto b = store.update_state_with_reason(id, VmState::Running, 0);
        auto c = store.record_runtime(id, static_cast<uint32_t>(1000 + i), "/a", "/s");
        auto d = store.list_all();
        if (!a || !b || !c || !d) {
          std::lock_guard l(mu);
          failures++;
          // Picks the first call that failed in order, because error() may be read only on a
          // result that holds an error.
          first_error = !a ? a.error().message() : !b ? b.error().message() : !c ? c.error().message() : d.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  auto all = shared->list_all();
  ASSERT_TRUE(all);
  // 50 threads times 3 distinct ids each; the repeated rounds must not have added rows.
  EXPECT_EQ(all->size(), 150u);
}

TEST(VmStore, CreateTwiceReplacesOnlyNameAndConfig) {
  TempDir dir;
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  auto first = store->create_internal("a", "alpha", small_config(1), false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, VmState::Stopped);
  EXPECT_EQ(first->name, "alpha");
  EXPECT_FALSE(first->started_at);
  ASSERT_TRUE(store->update_state("a", VmState::Running));
  // 5 is a value the clock cannot produce, so finding it after the second create proves the column
  // was kept and not stamped again.
  exec(dir.path(), "UPDATE vms SET created_at = 5 WHERE id = 'a'");

  auto second = store->create_internal("a", std::nullopt, small_config(8), true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, 5);
  EXPECT_EQ(second->state, VmState::Running);
  // Passing nullopt erases the stored "alpha"; it does not mean "leave the name as it is".
  EXPECT_FALSE(second->name);
  EXPECT_EQ(second->config.vcpus(), 8u);
  // The micro-VM flag of the existing row is kept: it still lists as a regular VM.
  auto listed = store->list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  // An empty name is stored as such and stays distinct from having no name.
  auto empty_name = store->create_internal("b", "", small_config(), false);
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(empty_name->name, std::optional<std::string>(""));
}

TEST(VmStore, StateChangesKeepStartedAtAndResetTheStopReason) {
  TempDir dir;
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create_internal("a", std::nullopt, small_config(), false));

  auto running = store->update_state("a", VmState::Running);
  // Two layers are checked: the outer result fails on a store error, the inner optional is empty
  // when no row has the id.
  ASSERT_TRUE(running && *running);
  ASSERT_TRUE((*running)->started_at);
  // The tolerance allows for the clock moving on between the store's stamp and this reading.
  EXPECT_NEAR(static_cast<double>(*(*running)->started_at), static_cast<double>(unix_now()), 2.0);

  // 77 serves as a marker: the change to Stopped must leave it alone, and the later return to
  // Running must overwrite it.
  exec(dir.path(), "UPDATE vms SET started_at = 77 WHERE id = 'a'");
  auto stopped = store->update_state_with_reason("a", VmState::Stopped, kStopCrash);
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((*stopped)->started_at, 77);
  EXPECT_EQ((*stopped)->stop_reason, kStopCrash);
  EXPECT_EQ(column_list(dir.path(), "SELECT state FROM vms", 1), std::vector<std::string>{"stopped"});

  // update_state takes no reason and writes 0, so the crash reason recorded by the stop above does
  // not linger once the VM starts again.
  auto starting = store->update_state("a", VmState::Starting);
  ASSERT_TRUE(starting && *starting);
  EXPECT_EQ((*starting)->stop_reason, 0);
  auto again = store->update_state("a", VmState::Running);
  EXPECT_NE(*(*again)->started_at, 77);

  auto unspecified = store->update_state("a", VmState::Unspecified);
  ASSERT_TRUE(unspecified && *unspecified);
  EXPECT_EQ(column_list(dir.path(), "SELECT state FROM vms", 1), std::vector<std::string>{"unspecified"});

  // An unknown id is not an error: update_state succeeds with an empty optional and set_config
  // simply succeeds. Callers that must know whether the VM exists have to look at the optional.
  auto missing = store->update_state("nope", VmState::Running);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(store->set_config("nope", small_config()));
}

TEST(VmStore, EntriesConvertToTheWireVm) {
  TempDir dir;
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  auto created = store->create_internal("a", "", small_config(2), false);
  ASSERT_TRUE(created);
  kovra::Vm vm = created->to_proto();
  EXPECT_EQ(vm.id(), "a");
  EXPECT_TRUE(vm.has_name());
  EXPECT_EQ(vm.name(), "");
  EXPECT_EQ(vm.state(), kovra::VM_STATE_STOPPED);
  EXPECT_TRUE(vm.has_config());
  // Protobuf messages have no operator==, so two configs built the same way are compared by their
  // serialized bytes.
  EXPECT_EQ(vm.config().SerializeAsString(), small_config(2).SerializeAsString());
  EXPECT_EQ(vm.created_at(), created->created_at);
  EXPECT_FALSE(vm.has_started_at());
  EXPECT_EQ(vm.stop_reason(), kovra::VM_STOP_REASON_UNSPECIFIED);

  // A reason passed together with Running is kept as given; only the variant without a reason
  // argument resets it.
  auto running = store->update_state_with_reason("a", VmState::Running, kStopOperator);
  ASSERT_TRUE(running && *running);
  kovra::Vm r = (*running)->to_proto();
  EXPECT_EQ(r.state(), kovra::VM_STATE_RUNNING);
  EXPECT_TRUE(r.has_started_at());
  EXPECT_EQ(r.stop_reason(), kovra::VM_STOP_REASON_OPERATOR);
  auto unnamed = store->create_internal("b", std::nullopt, small_config(), false);
  EXPECT_FALSE(unnamed->to_proto().has_name());
}

TEST(VmStore, DecodesStoredWordsAndReasonsLeniently) {
  TempDir dir;
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create_internal("a", std::nullopt, small_config(), false));
  // Words match exactly, including case and spaces. Anything else reads as Unspecified instead of
  // failing, so an unfamiliar word does not make the row unreadable.
  const std::pair<const char*, VmState> words[] = {{"stopped", VmState::Stopped},   {"starting", VmState::Starting},
                                                   {"running", VmState::Running},   {"stopping", VmState::Stopping},
                                                   {"Running", VmState::Unspecified}, {" running", VmState::Unspecified},
                                                   {"paused", VmState::Unspecified}};
  for (auto [word, state] : words) {
    exec(dir.path(), std::string("UPDATE vms SET state = '") + word + "'");
    auto e = store->get("a");
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->state, state) << word;
  }
  // The 64-bit column is cut to its low 32 bits and unknown values become 0: 4294967298 is 2^32 +
  // 2 and reads as 2, while 7 and -1 read as 0.
  const std::pair<int64_t, int32_t> reasons[] = {{3, 3}, {7, 0}, {4294967298LL, 2}, {-1, 0}};
  for (auto [stored, read] : reasons) {
    exec(dir.path(), "UPDATE vms SET stop_reason = " + std::to_string(stored));
    auto e = store->get("a");
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->stop_reason, read) << stored;
  }
}

TEST(VmStore, ListsFilterMicroVmsAndOrderNewestFirst) {
  TempDir dir;
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create_internal("old", std::nullopt, small_config(), false));
  ASSERT_TRUE(store->create_internal("pod", std::nullopt, small_config(), true));
  ASSERT_TRUE(store->create_internal("new", std::nullopt, small_config(), false));
  // The three creates may share one timestamp, which would leave their order open, so distinct
  // times are set by hand.
  exec(dir.path(), "UPDATE vms SET created_at = 1 WHERE id = 'old'");
  exec(dir.path(), "UPDATE vms SET created_at = 2 WHERE id = 'pod'");
  exec(dir.path(), "UPDATE vms SET created_at = 3 WHERE id = 'new'");
  auto ids = [](const std::vector<VmEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(*store->list()), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(ids(*store->list_all()), (std::vector<std::string>{"new", "pod", "old"}));

  // One undecodable row fails both lists and its own get, while other gets still work.
  exec(dir.path(), "UPDATE vms SET config_json = '{\"vcpus\":1}' WHERE id = 'old'");
  EXPECT_FALSE(store->list());
  EXPECT_FALSE(store->list_all());
  auto bad = store->get("old");
  ASSERT_FALSE(bad);
  // The planted text is valid JSON but lacks most of the config, so the failure is one of decoding
  // and not of the database.
  EXPECT_EQ(bad.error().kind(), StoreErrorKind::Document);
  EXPECT_TRUE(store->get("new"));
}

TEST(VmStore, RuntimeRowsOutliveTheirVm) {
  TempDir dir;
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create_internal("a", std::nullopt, small_config(), false));
  // The values follow the table's column order. The pid is 2^32 + 7, wider than the 32-bit field
  // it is read into, hence the 7 expected below.
  exec(dir.path(), "INSERT INTO vm_runtime VALUES ('a', 4294967303, '/x/api.sock', '/x/serial.sock')");
  // The result tells whether a row was removed, so repeating the delete gives false and not an
  // error.
  EXPECT_EQ(store->delete_vm("a"), true);
  EXPECT_EQ(store->delete_vm("a"), false);
  auto gone = store->get("a");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto rt = store->get_runtime("a");
  ASSERT_TRUE(rt && *rt);
  EXPECT_EQ((*rt)->pid, 7u);  // low 32 bits
  EXPECT_EQ((*rt)->api_socket, "/x/api.sock");
  EXPECT_EQ((*rt)->serial_socket, "/x/serial.sock");
  ASSERT_TRUE(store->clear_runtime("a"));
  // Clearing a row that is already gone succeeds, so cleanup can be repeated.
  ASSERT_TRUE(store->clear_runtime("a"));
  EXPECT_FALSE(*store->get_runtime("a"));
}

TEST(VmStore, ClearStopReasonTellsWhetherTheVmExists) {
  TempDir dir;
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create_internal("a", std::nullopt, small_config(), false));
  ASSERT_TRUE(store->update_state_with_reason("a", VmState::Stopped, kStopCrash));
  EXPECT_EQ(store->clear_stop_reason("a"), true);
  EXPECT_EQ((*store->get("a"))->stop_reason, kStopUnspecified);
  EXPECT_EQ(store->clear_stop_reason("b"), false);
  // Both calls use the same vm_id, the primary key; the second must replace the row instead of
  // failing on the duplicate.
  ASSERT_TRUE(store->record_runtime("a", 42, "/x/api.sock", "/x/serial.sock"));
  ASSERT_TRUE(store->record_runtime("a", 43, "/y/api.sock", "/y/serial.sock"));  // replaced
  EXPECT_EQ((*store->get_runtime("a"))->pid, 43u);
}

TEST(VmStore, DatabaseFilesAreOwnerOnly) {
  TempDir dir;
  // A file an earlier version left readable by everyone is restricted too.
  {
    auto store = VmStore::open(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->create_internal("a", std::nullopt, small_config(), false));
  }
  std::filesystem::permissions(dir.path() / "kovra.db", std::filesystem::perms(0644));
  ::umask(022);
  // The umask of 022 would give newly created files mode 0644, so the 0600 expected below has to
  // come from the store itself.
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  // The write brings the -wal and -shm files into being. The store must stay open during the
  // directory walk, since SQLite normally removes both when the last connection closes.
  ASSERT_TRUE(store->create_internal("b", std::nullopt, small_config(), false));
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(std::filesystem::status(e.path()).permissions(), std::filesystem::perms(0600)) << e.path();
  }
  EXPECT_EQ(files, 3);  // kovra.db, -wal and -shm
}

TEST(VmStore, HostileTextIsOnlyEverAParameter) {
  TempDir dir;
  auto store = VmStore::open(dir.path());
  ASSERT_TRUE(store);
  // Spliced into a quoted SQL string, this id would end the statement and drop the table. Reading
  // it back and still listing one VM shows it was bound as data.
  std::string id = "x'); DROP TABLE vms; --";
  ASSERT_TRUE(store->create_internal(id, "n'\"", small_config(), false));
  auto e = store->get(id);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->name, "n'\"");
  EXPECT_EQ(store->list()->size(), 1u);
}

}  // namespace
}  // namespace kovra::vmm
