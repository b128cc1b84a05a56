// The command line, the listen address form and the pod scratch reclaim.
#include <gtest/gtest.h>

#include "hv_fixture.h"
#include "kovra/vmm/main/args.h"
#include "kovra/vmm/pod_service/pod_service.h"

namespace kovra::vmm {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// The map is captured by value, so the lookup stays valid after the argument is gone. An unset
// name gives nullopt, which differs from a name set to an empty string.
auto env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Args, OptionBeatsEnvironmentBeatsDefault) {
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string data_dir, listen;
  };
  // Each setting is resolved by itself: in the last row the data directory comes from the option
  // while the listen address still comes from LISTEN. The fourth row covers the attached
  // spellings, -d/o and --listen=.
  const std::vector<Case> cases = {
      {{"kovra-vmm"}, {}, "/var/lib/kovra/vmm", "[::1]:50051"},
      {{"kovra-vmm"}, {{"DATA_DIR", "/e"}, {"LISTEN", "0.0.0.0:1"}}, "/e", "0.0.0.0:1"},
      {{"kovra-vmm", "--data-dir", "/o", "-l", "[::]:2"}, {{"DATA_DIR", "/e"}, {"LISTEN", "0.0.0.0:1"}}, "/o", "[::]:2"},
      {{"kovra-vmm", "-d/o", "--listen=1.2.3.4:5"}, {}, "/o", "1.2.3.4:5"},
      {{"kovra-vmm", "--data-dir=/o"}, {{"LISTEN", "0.0.0.0:1"}}, "/o", "0.0.0.0:1"},
  };
  for (const auto& c : cases) {
    auto out = parse_args(c.argv, env_of(c.env));
    // Stops here on a refusal, since the parsed arguments mean something only for Run; the refusal
    // text is printed instead.
    ASSERT_EQ(out.kind, ParseOutcome::Run) << out.text;
    EXPECT_EQ(out.args.data_dir, c.data_dir);
    EXPECT_EQ(out.args.listen, c.listen);
  }
}

TEST(Args, HelpAndRefusals) {
  auto help = parse_args({"kovra-vmm", "--help"}, env_of({}));
  EXPECT_EQ(help.kind, ParseOutcome::Help);
  for (const char* needle : {"--data-dir", "DATA_DIR", "/var/lib/kovra/vmm", "--listen", "LISTEN", "[::1]:50051",
                             "kovra Virtual Machine Manager daemon"}) {
    EXPECT_NE(help.text.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(parse_args({"kovra-vmm", "-h"}, env_of({})).kind, ParseOutcome::Help);
  // In order: an unknown long option, a stray positional, an option without its value, an option
  // given twice and an unknown short option. A repeated option is an error, so the second value
  // does not silently win.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"kovra-vmm", "--bogus"}, {"kovra-vmm", "positional"}, {"kovra-vmm", "--listen"},
           {"kovra-vmm", "-d", "/a", "-d", "/b"}, {"kovra-vmm", "-x"}}) {
    auto out = parse_args(argv, env_of({}));
    EXPECT_EQ(out.kind, ParseOutcome::Refused) << argv.back();
    EXPECT_NE(out.text.find("Usage: kovra-vmm"), std::string::npos);
  }
}

// A listen address that cannot be used is refused with the command line, naming the value and
// where it came from; only the value in use counts (an option hides a bad LISTEN).
TEST(Args, UnusableListenAddressesAreRefused) {
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string says;  // empty: accepted
  };
  // The message names the source in a form that fits it: the option with its value, or the
  // variable with a note that it came from the environment. In the last row port 99999 in LISTEN
  // would be refused by itself, but -l replaces it before the check.
  const std::vector<Case> cases = {
      {{"kovra-vmm", "-l", "127.0.0.1:99999"}, {}, "(--listen 127.0.0.1:99999): \"127.0.0.1:99999\": the port 99999 is outside 0-65535"},
      {{"kovra-vmm"}, {{"LISTEN", "[::1]"}}, "(LISTEN=[::1] (from the environment)): \"[::1]\": no port"},
      {{"kovra-vmm", "--listen=vmm.local:1"}, {}, "\"vmm.local\" is not an IPv4 address or a bracketed IPv6 address"},
      {{"kovra-vmm", "--listen", "[::1]:5x"}, {}, "the port \"5x\" is not a decimal number"},
      {{"kovra-vmm", "-l", "[::1]:1"}, {{"LISTEN", "0.0.0.0:99999"}}, ""},
  };
  for (const auto& c : cases) {
    auto out = parse_args(c.argv, env_of(c.env));
    // An empty string is found in any text, so accepted rows need their own branch; the search
    // below would prove nothing for them.
    if (c.says.empty()) {
      EXPECT_EQ(out.kind, ParseOutcome::Run) << out.text;
      continue;
    }
    ASSERT_EQ(out.kind, ParseOutcome::Refused) << c.says;
    EXPECT_TRUE(out.text.starts_with("error: invalid listen address ")) << out.text;
    EXPECT_NE(out.text.find(c.says), std::string::npos) << out.text;
  }
}

TEST(ListenAddress, LiteralAddressesWithPortsOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::string display;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"[::1]:50051", true, "[::1]:50051", true},
      {"0.0.0.0:50051", true, "0.0.0.0:50051", false},
      {"[::]:50051", true, "[::]:50051", false},
      {"127.0.0.2:80", true, "127.0.0.2:80", true},
      {"10.1.2.3:0", true, "10.1.2.3:0", false},
      {"localhost:50051", false, "", false},
      {"[::1]", false, "", false},
      {"::1:50051", false, "", false},
      {"1.2.3.4:65536", false, "", false},
      {"1.2.3.4:-1", false, "", false},
      {"1.2.3:80", false, "", false},
      {":80", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    auto a = parse_listen_address(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // A refused row has no address to read, and the comparison above has already checked it.
    if (!a) continue;
    EXPECT_EQ(a->display, c.display);
    EXPECT_EQ(a->loopback, c.loopback) << c.text;
  }
}

// Holds a data directory with two VM rows and a separate scratch root. The scratch entries
// themselves are made by each test, since whether one is kept depends on a row having the same
// name.
class ScratchReclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    root_ = dir_.path() / "scratch";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(root_);
    auto s = VmStore::open(data_);
    ASSERT_TRUE(s);
    // The store can be opened only once its directory exists, so it is an optional filled here,
    // and it must be filled before core_ is built from it.
    store_.emplace(*s);
    core_ = std::make_shared<VmLifecycle>(*store_, std::make_shared<Hypervisor>(data_), make_event_channel());
    kovra::VmConfig c;
    c.add_disks()->set_path("/x");
    ASSERT_TRUE(store_->create_internal("kept", std::nullopt, c, false));
    // This row differs from the first in its id and its last flag, so the reclaim is tried against
    // both kinds of VM row.
    ASSERT_TRUE(store_->create_internal("pod-vm", std::nullopt, c, true));
  }
  TempDir dir_;
  std::filesystem::path data_, root_;
  std::optional<VmStore> store_;
  std::shared_ptr<VmLifecycle> core_;
};

TEST_F(ScratchReclaim, RemovesEveryUnknownEntryAndNeverFollowsLinks) {
  // The three trees are alike except for their names; only "orphan" has no row in the store, so
  // the name alone decides what stays.
  for (const char* name : {"kept", "pod-vm", "orphan"}) {
    std::filesystem::create_directories(root_ / name / "sub");
    spit(root_ / name / "sub" / "disk.img", "x");
  }
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  spit(dir_.path() / "elsewhere" / "precious", "keep");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", root_ / "linked");
  // This link sits inside a tree that is going to be removed, so the recursive removal must unlink
  // it and not descend into its target.
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", root_ / "orphan" / "inner-link");
  std::filesystem::create_symlink(dir_.path() / "elsewhere" / "precious", root_ / "file-link");
  spit(root_ / "plain-file", "x");

  PodServiceImpl(core_, PodSettings{.scratch_root = root_}).reclaim_orphan_scratch();

  EXPECT_TRUE(std::filesystem::exists(root_ / "kept" / "sub" / "disk.img"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "pod-vm" / "sub" / "disk.img"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "orphan"));
  // A link entry is removed, not followed: its target is untouched, as is that of a link inside
  // a tree. A plain file is removed too.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "linked")));
  // symlink_status looks at the link itself. A plain exists() follows it and would also report
  // false for a link left behind with its target deleted.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "file-link")));
  // The file can be reached through "linked", "inner-link" and "file-link", so this one check
  // covers the three ways a removal could have escaped the scratch root.
  EXPECT_EQ(slurp(dir_.path() / "elsewhere" / "precious"), "keep");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "plain-file")));
}

// Without a readable list of VMs, an orphan cannot be told from scratch still in use, so the
// reclaim must remove nothing.
TEST_F(ScratchReclaim, SkippedWhenVmsCannotBeListed) {
  std::filesystem::create_directories(root_ / "orphan");
  {
    auto conn = sql::Connection::open(data_ / "kovra.db");
    ASSERT_TRUE(conn);
    // One row with broken JSON is enough to make the whole listing fail, although the row of
    // "pod-vm" is still good.
    ASSERT_TRUE((*conn)->execute("UPDATE vms SET config_json = '{broken' WHERE id = 'kept'"));
  }
  // Confirms the setup: if the listing still worked, the surviving directory below would not show
  // that the reclaim was skipped.
  ASSERT_FALSE(store_->list_all());
  PodServiceImpl(core_, PodSettings{.scratch_root = root_}).reclaim_orphan_scratch();
  EXPECT_TRUE(std::filesystem::exists(root_ / "orphan"));
  // A missing root is no error.
  PodServiceImpl(core_, PodSettings{.scratch_root = dir_.path() / "none"}).reclaim_orphan_scratch();
}

}  // namespace
}  // namespace kovra::vmm
