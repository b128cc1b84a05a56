// What a pod asks of its micro-VM: ids, refused values, sizing, volume devices, the command line,
// the VM configuration, the record's wire form, guest reports and the pod's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "hv_fixture.h"
#include "kovra/vmm/pod_service/pod_files.h"
#include "kovra/vmm/pod_service/pod_record.h"
#include "kovra/vmm/pod_service/pod_spec.h"

namespace kovra::vmm::testing {
namespace {

// Checks the steps that turn a pod request into a micro-VM: refusing bad ids, disk paths and NIC
// values, working out the VM's size, naming the volume devices, and preparing the files on the
// host. The tests call free functions with literal values and look either at the returned value or
// at the error's kind and text. The pieces build on each other: the disks from build_volume_disks
// go into PodVmInputs, and pod_vm_config places them after the root and scratch disks. Small
// helpers build the protobuf messages. No state is shared between tests; those that need files
// work in their own TempDir.
TEST(PodId, AcceptedAndRefused) {
  // 64 characters are accepted and 65 refused below. "..." passes because only "." and ".." have a
  // special meaning as a path component.
  for (const std::string& id : std::vector<std::string>{"a", "abc", "pod_1.2-x", std::string(64, 'z'), "9f8e7d6c-5b4a-4321-8fed-cba987654321", "..."}) {
    EXPECT_TRUE(validate_pod_id(id)) << id;
  }
  // The last id is built with an explicit length of 6. From a plain C string it would end at the
  // NUL and become "nul", which is a valid id.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../etc", "a/b", "/abs", std::string(65, 'z'), "a b", "x\n", "caf\xc3\xa9",
                         std::string("nul\0id", 6)}) {
    auto r = validate_pod_id(id);
    // This has to be an ASSERT: calling error() on a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), PodErrorKind::InvalidArgument);
    EXPECT_TRUE(r.error().message().starts_with("Invalid pod id ")) << r.error().message();
  }
}

TEST(PodId, DefaultName) {
  EXPECT_EQ(default_pod_name("abc"), "pod-abc");
  EXPECT_EQ(default_pod_name("12345678"), "pod-12345678");
  // The default name uses the first eight characters of the id, so this one is cut at the dash.
  // The two ids above, of three and eight characters, stay whole.
  EXPECT_EQ(default_pod_name("9f8e7d6c-5b4a"), "pod-9f8e7d6c");
}

kovra::PodVolumeSpec disk_volume(std::string name, std::string path) {
  kovra::PodVolumeSpec v;
  v.set_name(std::move(name));
  v.set_disk_path(std::move(path));
  return v;
}
kovra::PodVolumeSpec empty_dir(std::string name) {
  kovra::PodVolumeSpec v;
  v.set_name(std::move(name));
  v.set_empty_dir(true);
  return v;
}

TEST(PodVolumes, DiskPathsThatReachTheCommandLine) {
  for (std::string ok : std::vector<std::string>{"vhost-user:/run/kovra/vol.sock", "vhost-user:/a"}) {
    EXPECT_TRUE(validate_pod_volumes({disk_volume("v", ok)})) << ok;
  }
  // Each value breaks the accepted form, "vhost-user:" plus an absolute path, in its own way. A
  // comma or equals sign matters because the path becomes part of a comma-separated key=value
  // option: "/a,readonly=on" would set a second key.
  for (std::string bad : std::vector<std::string>{"", "/d1", "vhost-user:", "vhost-user:relative.sock", "vhost-user:/a,readonly=on",
                          "vhost-user:/a=b", "vhost-user:/a\nb", "tap:/x"}) {
    auto r = validate_pod_volumes({disk_volume("v", bad)});
    ASSERT_FALSE(r) << bad;
    // The message names the volume, so a caller who sent several can tell which one was refused.
    EXPECT_TRUE(r.error().message().starts_with("Volume \"v\": disk_path ")) << r.error().message();
  }
  // An empty-dir volume has no disk: its path is never used.
  EXPECT_TRUE(validate_pod_volumes({empty_dir("e")}));
}

TEST(PodVolumes, DeviceNamesInVolumeOrder) {
  // The empty-dir volume sits between two disks to show that it takes no device letter: "c"
  // becomes /dev/vdd, not /dev/vde. Letters start at vdc because the root and scratch disks come
  // first in the VM configuration.
  auto built = build_volume_disks(
      {disk_volume("a", "vhost-user:/d1"), empty_dir("b"), disk_volume("c", "vhost-user:/d2")});
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->disks.size(), 2u);
  EXPECT_EQ(built->disks[0].path(), "vhost-user:/d1");
  EXPECT_EQ(built->disks[1].path(), "vhost-user:/d2");
  EXPECT_FALSE(built->disks[0].readonly());
  EXPECT_FALSE(built->disks[0].direct());
  // There is one entry per volume but one disk per disk-backed volume, so the two lists do not
  // share indexes: entries[2] belongs to disks[1].
  ASSERT_EQ(built->entries.size(), 3u);
  EXPECT_EQ(built->entries[0].name(), "a");
  EXPECT_EQ(built->entries[0].device(), "/dev/vdc");
  EXPECT_FALSE(built->entries[0].empty_dir());
  EXPECT_EQ(built->entries[1].name(), "b");
  EXPECT_EQ(built->entries[1].device(), "");
  EXPECT_TRUE(built->entries[1].empty_dir());
  EXPECT_EQ(built->entries[2].device(), "/dev/vdd");
}

TEST(PodVolumes, AtMostTwentyFourDisks) {
  std::vector<kovra::PodVolumeSpec> vols;
  for (int i = 0; i < 24; ++i) vols.push_back(disk_volume("v" + std::to_string(i), "vhost-user:/d" + std::to_string(i)));
  vols.push_back(empty_dir("scratch"));  // does not count
  auto built = build_volume_disks(vols);
  ASSERT_TRUE(built);
  // Index 23 counted from 'c' is 'z', the last single letter. That is where the limit of 24 comes
  // from.
  EXPECT_EQ(built->entries[23].device(), "/dev/vdz");
  vols.push_back(disk_volume("one-too-many", "vhost-user:/d24"));
  auto refused = build_volume_disks(vols);
  ASSERT_FALSE(refused);
  // The list now holds 26 volumes, but the message counts 25, since the empty-dir one needs no
  // device.
  EXPECT_EQ(refused.error().message(), "A pod has at most 24 disk-backed volumes (/dev/vdc to /dev/vdz), not 25");
}

TEST(PodNic, ValuesThatWouldSplitTheNetOption) {
  EXPECT_TRUE(validate_pod_nic("vhost-user:/run/net/p1.sock", "52:54:00:12:34:56"));
  // Both values are optional: a pod without a network is valid.
  EXPECT_TRUE(validate_pod_nic(std::nullopt, std::nullopt));
  EXPECT_FALSE(validate_pod_nic("/run/net.sock,num_queues=8", std::nullopt));
  EXPECT_FALSE(validate_pod_nic("/run/net\x01.sock", std::nullopt));
  auto mac = validate_pod_nic("/run/net.sock", "52:54:00:12:34:56,tap=evil");
  ASSERT_FALSE(mac);
  // The prefix ties the refusal to the MAC and not to the socket passed beside it.
  EXPECT_TRUE(mac.error().message().starts_with("MAC address ")) << mac.error().message();
}

kovra::ContainerSpec container(uint32_t millis, uint64_t memory, bool init = false) {
  kovra::ContainerSpec c;
  c.set_cpu_millis(millis);
  c.set_memory_mb(memory);
  c.set_init(init);
  return c;
}
kovra::PodResources resources(uint32_t vcpus, uint64_t memory) {
  kovra::PodResources r;
  r.set_vcpus(vcpus);
  r.set_memory_mb(memory);
  return r;
}

TEST(PodSizing, Table) {
  struct Row {
    const char* what;
    std::vector<kovra::ContainerSpec> containers;
    // An empty optional means that the request carried no sizing at all.
    std::optional<kovra::PodResources> resources;
    uint32_t vcpus;
    uint64_t memory;
  };
  // In the first row the regular containers need 250 + 900 = 1150 millis and the init container
  // 1500. The larger figure counts, rounded up to 2 vCPUs; adding all three would give 3. Memory
  // does add all three, 100 + 200 + 50 = 350, on top of a base of 128. Explicit sizing applies
  // only when both figures are non-zero: resources(4, 0) falls back to the containers, giving 3
  // vCPUs and 64 + 128 = 192. When both are given they are used exactly, without the base. The
  // last row rounds 4294967.295 up, which 32-bit arithmetic could not do by adding 999 first.
  const Row rows[] = {
      {"init peak wins", {container(250, 100), container(900, 200), container(1500, 50, true)}, {}, 2, 128 + 350},
      {"nothing asked", {container(0, 0)}, {}, 1, 128},
      {"exactly one vCPU", {container(1000, 0)}, {}, 1, 128},
      {"rounded up", {container(1001, 0)}, {}, 2, 128},
      {"only vcpus given", {container(3000, 64)}, resources(4, 0), 3, 192},
      {"both given", {container(3000, 64)}, resources(4, 2048), 4, 2048},
      {"largest sum", {container(4294967295u, 0)}, {}, 4294968, 128},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto size = size_vm(row.containers, row.resources);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(size->vcpus, row.vcpus);
    EXPECT_EQ(size->memory_mb, row.memory);
  }
}

TEST(PodSizing, OverflowIsRefusedNotWrapped) {
  // Wrapping would give 1 vCPU and a few MiB.
  auto cpu = size_vm({container(4294967295u, 0), container(2000, 0)}, std::nullopt);
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error().kind(), PodErrorKind::InvalidArgument);
  // The containers' own sum fits here; adding the base of 128 is what overflows. Wrapped, the
  // result would be 27.
  auto memory = size_vm({container(0, UINT64_MAX - 100), container(0, 0)}, std::nullopt);
  ASSERT_FALSE(memory);
  // Each value is 2^63, so the sum alone is 2^64 and would wrap to 0.
  auto two = size_vm({container(0, UINT64_MAX / 2 + 1), container(0, UINT64_MAX / 2 + 1)}, std::nullopt);
  ASSERT_FALSE(two);
  // Init containers do not add up, and explicit sizing is taken as given.
  EXPECT_TRUE(size_vm({container(4294967295u, 0, true), container(4294967295u, 0, true)}, std::nullopt));
  EXPECT_TRUE(size_vm({container(4294967295u, UINT64_MAX), container(5, 5)}, resources(2, 512)));
}

TEST(PodCmdline, FileOrDefault) {
  TempDir dir;
  EXPECT_EQ(read_one_cmdline(dir.path()), "console=ttyS0 root=/dev/vda rw init=/init");
  spit(dir.path() / "cmdline", "console=hvc0 root=/dev/vda quiet\n");
  // The file's trailing newline is not part of the command line.
  EXPECT_EQ(read_one_cmdline(dir.path()), "console=hvc0 root=/dev/vda quiet");
  spit(dir.path() / "cmdline", "");
  // An empty file counts as a choice and gives an empty command line; the default is not put in
  // its place.
  EXPECT_EQ(read_one_cmdline(dir.path()), "");
  // The byte 0xff never occurs in UTF-8. Such a file is treated like a missing one, since the text
  // ends up in a protobuf string field, which must be valid UTF-8.
  spit(dir.path() / "cmdline", "bad \xff utf8");
  EXPECT_EQ(read_one_cmdline(dir.path()), "console=ttyS0 root=/dev/vda rw init=/init");
}

TEST(PodVmConfig, DisksInOrderAndTheNic) {
  PodVmInputs in;
  in.size = {2, 640};
  in.kernel = "/usr/share/kovra/one/bzImage";
  in.cmdline = "console=ttyS0";
  in.root_disk = "/data/vm/p/root.raw";
  in.scratch_disk = "/scratch/p/scratch.raw";
  in.volume_disks = build_volume_disks({disk_volume("a", "vhost-user:/d1")})->disks;
  auto c = pod_vm_config(in);
  EXPECT_EQ(c.vcpus(), 2u);
  EXPECT_EQ(c.memory_mb(), 640u);
  EXPECT_EQ(c.kernel(), "/usr/share/kovra/one/bzImage");
  EXPECT_FALSE(c.has_initramfs());
  EXPECT_EQ(c.cmdline(), "console=ttyS0");
  EXPECT_EQ(c.boot_mode(), kovra::BOOT_MODE_KERNEL);
  EXPECT_FALSE(c.has_user_data());
  // The order decides the guest's device names: root is /dev/vda, as the default command line
  // expects, scratch is /dev/vdb, and volumes follow from /dev/vdc, as build_volume_disks has
  // already promised in its entries. Reordering here would make those names wrong.
  ASSERT_EQ(c.disks_size(), 3);
  EXPECT_EQ(c.disks(0).path(), "/data/vm/p/root.raw");
  EXPECT_EQ(c.disks(1).path(), "/scratch/p/scratch.raw");
  EXPECT_EQ(c.disks(2).path(), "vhost-user:/d1");
  EXPECT_EQ(c.nics_size(), 0);

  in.nic_socket = "vhost-user:/run/net.sock";
  c = pod_vm_config(in);
  ASSERT_EQ(c.nics_size(), 1);
  EXPECT_EQ(c.nics(0).vhost_socket(), "vhost-user:/run/net.sock");
  // A MAC that was not given stays absent and is not sent as an empty string.
  EXPECT_FALSE(c.nics(0).has_mac());
  EXPECT_FALSE(c.nics(0).has_tap());
  in.nic_mac = "52:54:00:00:00:01";
  EXPECT_EQ(pod_vm_config(in).nics(0).mac(), "52:54:00:00:00:01");
}

TEST(PodRecord, WireFormShowsSpecsWithoutReports) {
  PodData rec;
  rec.id = "p";
  rec.name = "web";
  rec.state = kPodCreated;
  kovra::ContainerSpec spec;
  spec.set_id("c1");
  spec.set_name("nginx");
  spec.set_image("nginx:1");
  spec.mutable_pull_credentials()->set_password("hunter2");
  rec.containers = {spec};
  rec.created_at = 1700000000;
  auto pod = rec.to_wire();
  EXPECT_EQ(pod.state(), 1);
  // Fields without presence come out as empty strings, while started_at and error_message are left
  // unset until the record has them.
  EXPECT_EQ(pod.vm_id(), "");
  EXPECT_EQ(pod.ip_address(), "");
  EXPECT_FALSE(pod.has_started_at());
  EXPECT_FALSE(pod.has_error_message());
  EXPECT_EQ(pod.created_at(), 1700000000);
  ASSERT_EQ(pod.containers_size(), 1);
  EXPECT_EQ(pod.containers(0).id(), "c1");
  EXPECT_EQ(pod.containers(0).image(), "nginx:1");
  EXPECT_EQ(pod.containers(0).state(), 0);
  EXPECT_EQ(pod.containers(0).exit_code(), 0);
  EXPECT_FALSE(pod.containers(0).has_started_at());
  // Searching the whole serialized message finds the password in whatever field it might have been
  // copied to, nested ones included.
  EXPECT_EQ(pod.SerializeAsString().find("hunter2"), std::string::npos);
  rec.vm_id = "p";
  rec.started_at = 5;
  rec.error_message = "Container start failed: x";
  pod = rec.to_wire();
  EXPECT_EQ(pod.vm_id(), "p");
  EXPECT_EQ(pod.started_at(), 5);
  EXPECT_EQ(pod.error_message(), "Container start failed: x");
}

TEST(GuestReport, AddressOnlyWhenItIsAnIpLiteral) {
  struct Row {
    std::string given, kept;
  };
  const Row rows[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"fd00::7", "fd00::7"},
      {"", ""},
      {"10.0.0.7; rm -rf /", ""},
      {"<script>", ""},
      {"10.0.0.256", ""},
      {"evil.example.com", ""},
      {std::string(5000, '1'), ""},
  };
  for (const auto& row : rows) {
    one::Pod report;
    report.set_ip_address(row.given);
    sanitize_guest_report(report);
    EXPECT_EQ(report.ip_address(), row.kept) << row.given.substr(0, 30);
  }
}

TEST(GuestReport, TextsAreCutAtACharacterBoundary) {
  one::Pod report;
  auto* c = report.add_containers();
  // 4095 ASCII bytes then a two-byte character: cutting at 4096 would split it.
  c->set_error_message(std::string(4095, 'a') + "\xc3\xa9" + std::string(100, 'b'));
  c->set_result(std::string(100000, 'r'));
  auto* short_one = report.add_containers();
  short_one->set_error_message("exit 1");
  sanitize_guest_report(report);
  // The two-byte character would occupy bytes 4096 and 4097, so the cut moves back before it and
  // leaves 4095 bytes.
  EXPECT_EQ(report.containers(0).error_message(), std::string(4095, 'a'));
  EXPECT_EQ(report.containers(0).result().size(), kGuestTextMax);
  EXPECT_EQ(report.containers(1).error_message(), "exit 1");
  // An absent result must stay absent; sanitizing does not create an empty one.
  EXPECT_FALSE(report.containers(1).has_result());
}

// ---------------------------------------------------------------- files

mode_t mode_of(const std::filesystem::path& p) {
  // Zero-initialised, so a failed lstat yields mode 0 and the comparison fails. lstat also reports
  // a link itself and not its target.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PodFiles, ScratchDiskIsSparsePrivateAndEmptiedAgain) {
  TempDir dir;
  // Neither "a" nor "pod-scratch" exists yet, so the modes of newly made parent directories are
  // checked too.
  const auto root = dir.path() / "a" / "pod-scratch";
  auto disk = create_scratch_disk(root, "p1");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(*disk, root / "p1" / "scratch.raw");
  // 8 GiB, that is 8 * 1024^3 bytes.
  EXPECT_EQ(std::filesystem::file_size(*disk), 8589934592ULL);
  EXPECT_EQ(mode_of(*disk), 0600u);
  EXPECT_EQ(mode_of(root / "p1"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  {
    // Opening for both reading and writing keeps the file's length; output mode alone would
    // truncate it.
    std::fstream f(*disk, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f << "guest data";
  }
  ::chmod((root / "p1").c_str(), 0755);  // as an older run may have left it
  disk = create_scratch_disk(root, "p1");
  ASSERT_TRUE(disk);
  EXPECT_EQ(std::filesystem::file_size(*disk), 8589934592ULL);
  EXPECT_EQ(mode_of(root / "p1"), 0700u);
  std::ifstream in(*disk, std::ios::binary);
  // Filled with 'x' so that a short read shows up as a mismatch. The 8192 bytes cover the text
  // written at offset 4096.
  std::string head(8192, 'x');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, std::string(8192, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat(disk->c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so fewer than 64 means under 32 KiB allocated for a file
  // of 8 GiB.
  EXPECT_LT(st.st_blocks, 64);  // a length, not written zeros
}

TEST(PodFiles, ScratchDirectoryThatIsALinkIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "root");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "root" / "p1");
  auto disk = create_scratch_disk(dir.path() / "root", "p1");
  ASSERT_FALSE(disk);
  // The refusal must come before anything is created through the link.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "scratch.raw"));
}

TEST(PodFiles, RootImageCopyReplacesAndIsPrivate) {
  TempDir dir;
  spit(dir.path() / "rootfs.raw", "guest root image");
  // Longer than the new image on purpose: overwriting without truncating would leave its tail
  // behind. Its mode of 0644 must also be narrowed, since an existing file keeps its mode when it
  // is merely reopened.
  spit(dir.path() / "root.raw", "an older, longer copy of something else");
  ::chmod((dir.path() / "root.raw").c_str(), 0644);
  ASSERT_TRUE(copy_root_image(dir.path() / "rootfs.raw", dir.path() / "root.raw"));
  EXPECT_EQ(slurp(dir.path() / "root.raw"), "guest root image");
  EXPECT_EQ(mode_of(dir.path() / "root.raw"), 0600u);
  auto missing = copy_root_image(dir.path() / "nope.raw", dir.path() / "root2.raw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace kovra::vmm::testing
