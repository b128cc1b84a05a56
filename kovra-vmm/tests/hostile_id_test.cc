/*
 * Checks that VM ids which could act as paths are refused and leave the file system alone. The id
 * rule is tested by itself first, then through the hypervisor layer, the lifecycle core and rows
 * put into the store. Files planted in and around the data directory act as canaries: the tree is
 * listed before and after the calls, and some contents are read back. The last test covers an
 * acceptable id whose directory is a symbolic link.
 */
#include <gtest/gtest.h>

#include "hv_fixture.h"

namespace kovra::vmm {
namespace {

using testing::HypervisorTest;
using testing::slurp;
using testing::spit;

// Lists names relative to root in sorted order, so two listings can be compared directly. Contents
// are not covered, which is why canaries are read back as well.
std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.insert(std::filesystem::relative(e.path(), root).string());
  }
  return out;
}

TEST(VmId, AcceptsOnlyPlainNames) {
  for (const std::string& ok : std::vector<std::string>{"a", "vm-1", "A_b.c", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", std::string(128, 'x'), "..."}) {
    EXPECT_TRUE(validate_vm_id(ok)) << ok;
  }
  // The length limit is 128: that many characters pass and 129 do not. The string with the NUL is
  // built with its length, because the plain literal would end after a, which is a valid id.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/etc", "../x", std::string(129, 'x'), "a b", "a\nb",
                          std::string("a\0b", 3), "ü"}) {
    auto r = validate_vm_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), HypervisorErrorKind::InvalidArgument);
  }
}

TEST_F(HypervisorTest, PathsAreDerivedWithoutTouchingTheFileSystem) {
  EXPECT_EQ(*hv_->vm_dir("v1"), data_ / "vm" / "v1");
  EXPECT_EQ(*hv_->api_socket("v1"), data_ / "vm" / "v1" / "api.sock");
  EXPECT_EQ(*hv_->events_path("v1"), data_ / "vm" / "v1" / "events.json");
  EXPECT_EQ(*hv_->cloudinit_iso("v1"), data_ / "vm" / "v1" / "cloudinit.iso");
  EXPECT_FALSE(std::filesystem::exists(data_ / "vm"));
  EXPECT_TRUE(hv_->processes().snapshot().empty());
}

TEST_F(HypervisorTest, HostileIdsCreateAndRemoveNothing) {
  // Canaries where a traversal would land: beside and above the data directory, and in the VM root.
  spit(dir_.path() / "canary", "outside");
  spit(data_ / "canary", "data");
  std::filesystem::create_directories(data_ / "vm" / "victim");
  spit(data_ / "vm" / "victim" / "canary", "victim");
  spit(data_ / "vm" / "canary", "root");
  std::filesystem::create_directories(dir_.path() / "etc");
  spit(dir_.path() / "etc" / "canary", "etc");
  const auto before = tree(dir_.path());

  ProtoConfig c = testing::firmware_config();
  c.user_data = "#cloud-config\n";
  const std::vector<std::string> hostile = {"..", ".", "a/b", "/etc", "../victim", "../../etc", "victim/..",
                                            std::string(129, 'a'), "x\n", "has space"};
  for (const auto& id : hostile) {
    auto launched = hv_->launch(id, std::nullopt, c, std::nullopt);
    ASSERT_FALSE(launched) << id;
    EXPECT_EQ(launched.error().kind(), HypervisorErrorKind::InvalidArgument) << id;
    EXPECT_EQ(hv_->end_processes(id), false) << id;
    EXPECT_FALSE(hv_->prepare_vm_dir(id)) << id;
    hv_->remove_vm_dir(id);
    // Refused at create; a row an earlier version stored is refused at start and can be deleted.
    auto created = core_->create(id, std::nullopt, to_wire(c), false);
    ASSERT_FALSE(created) << id;
    EXPECT_EQ(created.error().kind(), LifecycleErrorKind::InvalidArgument) << id;
    // Written straight to the store, past the check in the core, to get the row that create
    // refuses.
    ASSERT_TRUE(store_->create_internal(id, std::nullopt, to_wire(c), false)) << id;
    auto started = core_->start(id);
    ASSERT_FALSE(started) << id;
    EXPECT_EQ(started.error().kind(), LifecycleErrorKind::InvalidArgument) << id;
    EXPECT_EQ(state(id), VmState::Stopped) << id;
    // The state is set by hand, as no process was launched; kill must still bring the row to
    // Stopped, which the test polls for.
    ASSERT_TRUE(store_->update_state(id, VmState::Stopping));
    ASSERT_TRUE(core_->kill(id)) << id;
    ASSERT_TRUE(testing::eventually([&] { return state(id) == VmState::Stopped; })) << id;
    ASSERT_TRUE(core_->remove(id)) << id;
    EXPECT_FALSE(row(id)) << id;
  }
  EXPECT_EQ(tree(dir_.path()), before);
  EXPECT_EQ(slurp(dir_.path() / "canary"), "outside");
  EXPECT_EQ(slurp(data_ / "vm" / "victim" / "canary"), "victim");
  EXPECT_TRUE(hv_->processes().snapshot().empty());
}

TEST_F(HypervisorTest, CleanupDoesNotFollowALinkedVmDirectory) {
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  spit(dir_.path() / "elsewhere" / "canary", "keep");
  std::filesystem::create_directories(data_ / "vm");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", data_ / "vm" / "linked");
  // The check is on the link's target: its contents must survive the removal.
  hv_->remove_vm_dir("linked");
  EXPECT_EQ(slurp(dir_.path() / "elsewhere" / "canary"), "keep");
}

}  // namespace
}  // namespace kovra::vmm
