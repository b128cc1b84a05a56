/*
 * Checks how a VM configuration turns into hypervisor arguments, and what a launch leaves on disk,
 * in the store and in the process table. The command-line and huge-page tests call free functions
 * and start no process. The others use the fixture, where `core_` drives `hv_` and records into
 * `store_`, so one launch can be checked from several sides. Tests that need other options call
 * `rebuild` or construct a local Hypervisor before they launch, because options are given at
 * construction.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hv_fixture.h"
#include "kovra/vmm/hypervisor/process.h"

namespace kovra::vmm {
namespace {

using testing::HypervisorTest;
using testing::slurp;
using testing::spit;
using testing::TempDir;

using Argv = std::vector<std::string>;

// These paths are only text; no such directory is created. `head` and the expected arguments below
// repeat the same literals, so a change here has to be made there too.
const LaunchPaths kPaths{"/d/vm/v1", "/d/vm/v1/api.sock", "/d/vm/v1/events.json"};

// The arguments that each expected command line begins with. Only the kernel and serial values
// differ between cases; a case with another program overwrites element 0 afterwards.
Argv head(const std::string& kernel, const std::string& serial) {
  return {"cloud-hypervisor", "--api-socket", "path=/d/vm/v1/api.sock", "--event-monitor", "path=/d/vm/v1/events.json",
          "--kernel", kernel, "--serial", serial, "--console", "off"};
}

// Takes `a` by value, so the temporary returned by `head` can be extended and handed back without
// touching a caller's vector.
Argv cat(Argv a, const Argv& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares the whole argument vector, so the order of options is fixed as well as their text. Each
// case sits in its own block so that `c` and `s` start from their defaults and no setting leaks
// into the next case.
TEST(CommandLine, ConfigurationsMapToExactArguments) {
  // A firmware boot puts the serial port on a socket, a kernel boot writes it to a file. Only the
  // case with `boot_mode` 2 expects `file_serial`.
  const std::string fw_serial = "socket=/d/vm/v1/serial.sock";
  const std::string file_serial = "file=/d/vm/v1/console.log";
  struct Case {
    const char* name;
    ProtoConfig config;
    LaunchSettings settings;
    Argv expected;
  };
  std::vector<Case> cases;
  {
    ProtoConfig c;
    c.vcpus = 2;
    c.memory_mb = 1024;
    // With neither disks nor a seed ISO the `--disk` option is left out altogether, rather than
    // given without a value.
    cases.push_back({"no disks, no user data", c, {}, cat(head("/usr/share/kovra/CLOUDHV.fd", fw_serial),
                                                          {"--cpus", "boot=2", "--memory", "size=1024M"})});
  }
  {
    ProtoConfig c;
    c.vcpus = 1;
    c.memory_mb = 512;
    c.user_data = "";
    LaunchSettings s;
    s.seed_iso = "/d/vm/v1/cloudinit.iso";
    // A firmware path that is set but empty is passed on as an empty `--kernel` value; only an
    // unset one falls back to the default path.
    s.firmware = "";
    cases.push_back({"user data only, empty firmware", c, s,
                     cat(head("", fw_serial), {"--cpus", "boot=1", "--memory", "size=512M", "--disk",
                                               "path=/d/vm/v1/cloudinit.iso,readonly=on"})});
  }
  {
    ProtoConfig c;
    c.vcpus = 4;
    c.memory_mb = 2048;
    c.nested_virt = true;
    c.boot_mode = 7;  // anything but 2 boots the firmware
    c.kernel = "/ignored";
    c.cmdline = "ignored";
    // The flags after the path are read-only and direct I/O. They show up for `a.raw`, but are
    // dropped for the vhost-user disk even though both are set, and `b.raw` gets neither.
    c.disks = {{"vhost-user:/run/stor/vol.sock", true, true}, {"/img/a.raw", true, true}, {"/img/b.raw", false, false}};
    // Five NICs give four `--net` options. The first has both a tap and a socket, and the tap
    // wins; the second has nothing set and is skipped. The last has a bare path without a prefix
    // and is treated as a vhost-user socket, while `tap:tap7` names a tap device.
    c.nics = {{"tap0", "52:54:00:aa:bb:cc", "vhost-user:/ignored"}, {std::nullopt, std::nullopt, std::nullopt},
              {std::nullopt, "52:54:00:00:00:01", "vhost-user:/run/net/n1.sock"},
              {std::nullopt, std::nullopt, "tap:tap7"}, {std::nullopt, std::nullopt, "/run/net/bare.sock"}};
    LaunchSettings s;
    s.hugepages = true;
    // The seed ISO comes after the configured disks, so adding it does not shift their order in
    // the guest. It carries no `image_type=raw`, unlike the file disks.
    s.seed_iso = "/d/vm/v1/cloudinit.iso";
    cases.push_back({"everything, firmware", c, s,
                     cat(head("/usr/share/kovra/CLOUDHV.fd", fw_serial),
                         {"--cpus", "boot=4,nested=on", "--memory", "size=2048M,hugepages=on,shared=on", "--disk",
                          "vhost_user=true,socket=/run/stor/vol.sock", "path=/img/a.raw,image_type=raw,readonly=on,direct=on",
                          "path=/img/b.raw,image_type=raw", "path=/d/vm/v1/cloudinit.iso,readonly=on", "--net",
                          "tap=tap0,mac=52:54:00:aa:bb:cc", "--net",
                          "vhost_user=true,socket=/run/net/n1.sock,num_queues=2,mac=52:54:00:00:00:01", "--net",
                          "tap=tap7", "--net", "vhost_user=true,socket=/run/net/bare.sock,num_queues=2"})});
  }
  {
    ProtoConfig c;
    c.vcpus = 1;
    c.memory_mb = 64;
    c.boot_mode = 2;
    c.kernel = "/boot/vmlinuz";
    c.cmdline = "console=ttyS0 root=/dev/vda";
    c.initramfs = "/boot/initrd";
    c.nics = {{std::nullopt, std::nullopt, "tap:tap3"}};
    LaunchSettings s;
    // The CID yields a `--vsock` option whose socket, `vsock.sock`, is placed in the VM directory.
    // Memory is expected to be `shared=on` here although no device uses vhost-user.
    s.vsock_cid = 42;
    s.program = "/opt/bin/cloud-hypervisor";
    Argv expected = cat(head("/boot/vmlinuz", file_serial),
                        {"--cpus", "boot=1", "--memory", "size=64M,shared=on", "--cmdline", "console=ttyS0 root=/dev/vda",
                         "--initramfs", "/boot/initrd", "--net", "tap=tap3", "--vsock",
                         "cid=42,socket=/d/vm/v1/vsock.sock"});
    expected[0] = "/opt/bin/cloud-hypervisor";
    cases.push_back({"kernel boot with vsock", c, s, expected});
  }
  {
    ProtoConfig c;
    c.vcpus = 1;
    c.memory_mb = 64;
    // Both sides of the prefix check: `vhost-user:` with nothing after it still counts as
    // vhost-user and gives an empty socket, while `vhost-use` is shorter than the prefix and must
    // be taken as an ordinary file path.
    c.disks = {{"vhost-user:", false, false}, {"vhost-use", true, false}};
    cases.push_back({"short vhost-user paths", c, {},
                     cat(head("/usr/share/kovra/CLOUDHV.fd", fw_serial),
                         {"--cpus", "boot=1", "--memory", "size=64M,shared=on", "--disk", "vhost_user=true,socket=",
                          "path=vhost-use,image_type=raw,readonly=on"})});
  }
  for (const auto& c : cases) {
    auto argv = build_command_line("v1", c.config, kPaths, c.settings);
    ASSERT_TRUE(argv) << c.name << ": " << argv.error().message();
    EXPECT_EQ(*argv, c.expected) << c.name;
  }
}

// Option values are comma-separated `key=value` fields, so a value holding a separator could add
// fields of its own: tap `tap0,mac=x` would read as a tap plus a MAC. Such values are refused, not
// escaped.
TEST(CommandLine, RefusesValuesThatWouldBreakOptionFields) {
  // Starts from a minimal configuration of the kind the table above accepts, so a refusal can only
  // come from what `mutate` changed.
  auto with = [](auto mutate) {
    ProtoConfig c;
    c.vcpus = 1;
    c.memory_mb = 64;
    mutate(c);
    return build_command_line("v1", c, kPaths, {});
  };
  const std::vector<std::pair<const char*, std::function<void(ProtoConfig&)>>> bad = {
      {"comma in disk", [](ProtoConfig& c) { c.disks = {{"/img/a.raw,readonly=off", false, false}}; }},
      {"equals in vhost disk", [](ProtoConfig& c) { c.disks = {{"vhost-user:/s=1", false, false}}; }},
      {"newline in disk", [](ProtoConfig& c) { c.disks = {{"/img/a\n.raw", false, false}}; }},
      {"comma in tap", [](ProtoConfig& c) { c.nics = {{"tap0,mac=x", std::nullopt, std::nullopt}}; }},
      {"comma in socket", [](ProtoConfig& c) { c.nics = {{std::nullopt, std::nullopt, "vhost-user:/a,b"}}; }},
      {"control in tap: value", [](ProtoConfig& c) { c.nics = {{std::nullopt, std::nullopt, "tap:t\x01"}}; }},
      {"MAC with extra field", [](ProtoConfig& c) { c.nics = {{"tap0", "52:54:00:aa:bb:cc,x=y", std::nullopt}}; }},
      {"MAC with a line break", [](ProtoConfig& c) { c.nics = {{"tap0", "52:54:00\n", std::nullopt}}; }},
      {"kernel boot without kernel", [](ProtoConfig& c) { c.boot_mode = 2; }},
  };
  for (const auto& [name, mutate] : bad) {
    auto r = with(mutate);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), HypervisorErrorKind::InvalidArgument) << name;
  }
  // The table only pins the error kind. This message is pinned too, because `launch` hands the
  // same text to its caller.
  auto no_kernel = with([](ProtoConfig& c) { c.boot_mode = 2; });
  EXPECT_EQ(no_kernel.error().message(), "Kernel boot mode requires kernel path");

  // A MAC in another form is the hypervisor's to judge: passed through as given.
  auto dashed = with([](ProtoConfig& c) { c.nics = {{"tap0", "52-54-00-AA-BB-CC", std::nullopt}}; });
  ASSERT_TRUE(dashed) << dashed.error().message();
  EXPECT_NE(std::find(dashed->begin(), dashed->end(), "tap=tap0,mac=52-54-00-AA-BB-CC"), dashed->end());

  // The VM directory becomes part of option values as well, as in `path=/d,x/vm/v1/api.sock`, so a
  // comma in it is refused like one in the configuration.
  LaunchPaths comma_dir{"/d,x/vm/v1", "/d,x/vm/v1/api.sock", "/d,x/vm/v1/events.json"};
  ProtoConfig ok;
  EXPECT_FALSE(build_command_line("v1", ok, comma_dir, {}));
}

TEST(HugePages, ProbeReadsTheFreePageCount) {
  TempDir dir;
  auto file = dir.path() / "free";
  // The results fit a comparison of `mb / 2`, rounded down, with the free page count. 1025 MB
  // needs 512 pages, so 512 is enough and 511 is not; 1 MB needs 0, so a count of 0 passes.
  // Surrounding blanks and a plus sign are accepted. Text that is no count gives false even for 0
  // MB, and the largest count must not overflow.
  const std::vector<std::tuple<const char*, uint64_t, bool>> cases = {
      {"512\n", 1025, true},  {"511\n", 1025, false}, {" +512 ", 1024, true}, {"abc", 2, false},
      {"", 0, false},         {"-1", 0, false},       {"0", 1, true},         {"18446744073709551615", UINT64_MAX, true},
  };
  for (auto [content, mb, expected] : cases) {
    spit(file, content);
    EXPECT_EQ(hugepages_available(mb, file), expected) << content << " for " << mb;
  }
  // 0 MB needs no pages, so a false result here can only stem from the file that cannot be read.
  EXPECT_FALSE(hugepages_available(0, dir.path() / "missing"));
}

// Shows how far a refused launch gets: the VM directory is made, but the file for the child's
// stderr is not, so the refusal falls between those two steps and before any process exists.
TEST_F(HypervisorTest, KernelBootWithoutKernelSpawnsNothing) {
  ProtoConfig c = testing::firmware_config();
  c.boot_mode = 2;
  auto r = hv_->launch("k1", std::nullopt, c, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Kernel boot mode requires kernel path");
  EXPECT_TRUE(std::filesystem::is_directory(*hv_->vm_dir("k1")));
  EXPECT_FALSE(std::filesystem::exists(*hv_->vm_dir("k1") / "cloud-hypervisor.stderr"));
  EXPECT_TRUE(hv_->find_processes("k1").empty());
}

TEST_F(HypervisorTest, AHypervisorThatExitsAtOnceIsReportedWithItsStderr) {
  ::setenv("FAKE_CH_MODE", "exit-now", 1);
  // A loaded machine may need longer than the usual 100 ms to run the fake at all.
  HypervisorOptions o = options();
  o.liveness_delay = std::chrono::seconds(2);
  // The longer delay takes effect only in a new Hypervisor, and the core has to be rebuilt with it
  // so that `start` goes through that one.
  rebuild(o);
  ASSERT_TRUE(core_->create("e1", std::nullopt, to_wire(testing::firmware_config()), false));
  auto r = core_->start("e1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LifecycleErrorKind::Internal);
  // The message is nested: the lifecycle core's prefix, then the launch's, then what the child
  // wrote to stderr, with its final line break kept.
  EXPECT_EQ(r.error().message(),
            "Failed to start VM: cloud-hypervisor failed to start: fake cloud-hypervisor: told to exit at once\n");
  // A failed start has to undo its bookkeeping in each place: the tracked child, the runtime row,
  // the console input and the state. Anything left over would describe a hypervisor that no longer
  // exists.
  EXPECT_FALSE(hv_->processes().contains("e1"));
  EXPECT_FALSE(*store_->get_runtime("e1"));
  EXPECT_FALSE(hv_->console_inputs()->find("e1"));
  EXPECT_EQ(state("e1"), VmState::Stopped);
}

TEST_F(HypervisorTest, MissingProgramIsAnIoError) {
  HypervisorOptions o = options();
  o.program = "/nonexistent/cloud-hypervisor";
  // A local Hypervisor over the same data directory leaves the fixture's `hv_` unchanged. TearDown
  // does not walk its children, which is fine here because the launch yields none.
  Hypervisor hv(data_, o);
  auto r = hv.launch("m1", std::nullopt, testing::firmware_config(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HypervisorErrorKind::Io);
}

TEST_F(HypervisorTest, StartRecordsTracksAndVerifiesTheProcess) {
  create_and_start("f1");
  auto dir = *hv_->vm_dir("f1");
  auto rec = store_->get_runtime("f1");
  // Two levels: the store call succeeded, and a runtime row was found.
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->api_socket, (dir / "api.sock").string());
  EXPECT_EQ((*rec)->serial_socket, (dir / "serial.sock").string());
  auto child = hv_->processes().find("f1");
  ASSERT_TRUE(child);
  EXPECT_EQ(static_cast<uint32_t>(child->pid()), (*rec)->pid);
  // A live pid is not enough to identify a VM's hypervisor. The same pid is refused when paired
  // with another socket path, which guards against a pid that was reused by a different process.
  EXPECT_TRUE(verified_alive((*rec)->pid, dir / "api.sock"));
  EXPECT_FALSE(verified_alive((*rec)->pid, dir / "other.sock"));
  EXPECT_EQ(hv_->find_processes("f1"), std::vector<uint32_t>{(*rec)->pid});
  EXPECT_TRUE(hv_->console_inputs()->find("f1"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "cloud-hypervisor.stderr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The recorder connects to the serial socket and records the guest's output.
  EXPECT_TRUE(testing::eventually([&] { return slurp(dir / "console.log").starts_with("fake-ch: booting"); }));
  EXPECT_EQ(state("f1"), VmState::Running);
  EXPECT_TRUE(row("f1")->started_at);
}

TEST_F(HypervisorTest, AStartNeverLaunchesBesideALiveHypervisorOfTheVm) {
  create_and_start("f2");
  // The pid is copied now because `rebuild` replaces `hv_`, and the new one does not track this
  // child.
  const pid_t first = hv_->processes().find("f2")->pid();
  // Recorded as stopped and without a runtime row, but its hypervisor lives on, unknown to a
  // restarted manager: only its command line (and its directory) tell.
  ASSERT_TRUE(store_->update_state("f2", VmState::Stopped));
  ASSERT_TRUE(store_->clear_runtime("f2"));
  rebuild(options());
  auto again = core_->start("f2");
  ASSERT_TRUE(again) << again.error().message();
  auto second = hv_->processes().find("f2");
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid(), first);
  // An exact match with a one-element list shows that the first process is gone, not merely that a
  // second one runs.
  EXPECT_EQ(hv_->find_processes("f2"), std::vector<uint32_t>{static_cast<uint32_t>(second->pid())});
  EXPECT_EQ((*store_->get_runtime("f2"))->pid, static_cast<uint32_t>(second->pid()));
}

TEST_F(HypervisorTest, KernelBootWritesConsoleLogItselfAndGetsNoRecorder) {
  ProtoConfig c = testing::firmware_config();
  c.boot_mode = 2;
  c.kernel = "/boot/vmlinuz";
  create_and_start("kb", c);
  auto rec = store_->get_runtime("kb");
  ASSERT_TRUE(rec && *rec);
  // In a kernel boot the field named `serial_socket` holds the path of the log file. There is no
  // socket to connect to, hence no console input either.
  EXPECT_EQ((*rec)->serial_socket, (*hv_->vm_dir("kb") / "console.log").string());
  EXPECT_FALSE(hv_->console_inputs()->find("kb"));
}

TEST_F(HypervisorTest, SeedIsoCarriesCidataAndTheNetworkConfig) {
  ProtoConfig c = testing::firmware_config();
  c.user_data = "#cloud-config\nhostname: x\n";
  create_and_start("abcdef", c);  // shorter than eight characters: the whole id is the hostname
  auto dir = *hv_->vm_dir("abcdef");
  auto iso = dir / "cloudinit.iso";
  ASSERT_TRUE(std::filesystem::exists(iso));
  // The inputs stay beside the ISO, owner-only like it.
  for (const char* file : {"cloudinit.iso", "user-data", "meta-data", "network-config"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(slurp(dir / "meta-data"), "instance-id: abcdef\nlocal-hostname: abcdef\n");
  // `cidata` is the volume label by which cloud-init recognises a NoCloud seed disk; under another
  // label the guest would ignore the files.
  auto info = run_collect({"isoinfo", "-d", "-i", iso.string()});
  ASSERT_TRUE(info && info->success());
  EXPECT_NE(info->out.find("Volume id: cidata"), std::string::npos) << info->out;
  // `-R` looks names up through the Rock Ridge extension, since plain ISO 9660 names cannot hold
  // lower case and hyphens. `-x` writes the file's content to standard output.
  auto net = run_collect({"isoinfo", "-R", "-x", "/network-config", "-i", iso.string()});
  ASSERT_TRUE(net && net->success());
  EXPECT_EQ(net->out, kNetworkConfig);
  // The comparison above uses the constant itself and would follow any edit to it. The fixed size
  // makes such an edit visible.
  EXPECT_EQ(kNetworkConfig.size(), 88u);
  auto meta = run_collect({"isoinfo", "-R", "-x", "/meta-data", "-i", iso.string()});
  EXPECT_EQ(meta->out, "instance-id: abcdef\nlocal-hostname: abcdef\n");
  auto user = run_collect({"isoinfo", "-R", "-x", "/user-data", "-i", iso.string()});
  EXPECT_EQ(user->out, *c.user_data);

  // The ISO is the last disk.
  auto cmd = read_cmdline(static_cast<uint32_t>(hv_->processes().find("abcdef")->pid()));
  ASSERT_GE(cmd.size(), 2u);
  auto it = std::find(cmd.begin(), cmd.end(), "path=" + iso.string() + ",readonly=on");
  ASSERT_NE(it, cmd.end());
  // The ISO is last if nothing follows it or the next argument begins a new option; another disk
  // would show up here as a `path=` value.
  EXPECT_TRUE(it + 1 == cmd.end() || (it + 1)->starts_with("--"));
}

TEST_F(HypervisorTest, ANameWithALineBreakNeverReachesTheMetaData) {
  ProtoConfig c = testing::firmware_config();
  c.user_data = "#cloud-config\n";
  // Stored by an earlier version that let such names through: the start refuses it.
  const std::string injected = "web\ninstance-id: other";
  // Writes the row through the store directly, so the name is first judged when the VM starts.
  // Unrefused, its line break would put a second `instance-id` line into the meta-data.
  ASSERT_TRUE(store_->create_internal("legacy", injected, to_wire(c), false));
  auto r = core_->start("legacy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LifecycleErrorKind::InvalidArgument);
  EXPECT_FALSE(std::filesystem::exists(*hv_->vm_dir("legacy") / "meta-data"));
  EXPECT_TRUE(hv_->find_processes("legacy").empty());
  EXPECT_EQ(state("legacy"), VmState::Stopped);
}

TEST_F(HypervisorTest, FailingGenisoimageIsReported) {
  HypervisorOptions o = options();
  // The standard `false` command exits with status 1 and prints nothing, which is why the expected
  // message ends right after the colon.
  o.genisoimage = "false";
  Hypervisor hv(data_, o);
  ProtoConfig c = testing::firmware_config();
  // User data that is present but empty still asks for a seed ISO; without that, `genisoimage`
  // would not run and nothing could fail.
  c.user_data = "";
  auto r = hv.launch("g1", "named", c, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "genisoimage failed: ");
  EXPECT_TRUE(hv.find_processes("g1").empty());
}

}  // namespace
}  // namespace kovra::vmm
