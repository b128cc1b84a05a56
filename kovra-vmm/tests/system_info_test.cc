// Host inventory collectors over fixture trees standing in for /proc and /sys, and fake
// smartctl and ip programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include "hv_fixture.h"
#include "kovra/vmm/system_info/system_info.h"

namespace kovra::vmm {
namespace {

using testing::spit;
using testing::TempDir;

// Creates the parent directories first, so a test can name a file at any depth of a fixture tree
// without preparing the path.
void write(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  spit(p, content);
}

// A shell script that prints `out` (and optionally hangs) as a stand-in program.
std::string script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  // The shebang lets the file be started directly as a program, which also requires the execute
  // bit set by the chmod that follows.
  write(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p.string();
}

// Ranges are inclusive, and a malformed piece is dropped without spoiling the rest: "2-,x,7" gives
// just 7. Order and duplicates are kept. Whitespace is accepted around the whole text but not
// after a comma, so "0, 2" gives only 0. 4294967296 is 2^32, one more than uint32_t holds, and is
// dropped.
TEST(CpuList, ParsesKernelLists) {
  struct Case {
    const char* text;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"0-3,8,10-11", {0, 1, 2, 3, 8, 10, 11}},
      {"3-1", {}},
      {"1,1", {1, 1}},
      {" 0-1\n", {0, 1}},
      {"0, 2", {0}},
      {"", {}},
      {",,5,", {5}},
      {"-3,4", {4}},
      {"2-,x,7", {7}},
      {"+4", {4}},
      {"4294967295", {4294967295u}},
      {"4294967296", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_list(c.text), c.want) << c.text;
}

TEST(SmartReport, FieldsFromReportOrAttributeTable) {
  struct Case {
    const char* name;
    std::string json;
    // Expected smart_available and smart_passed. The first becomes true once smart_status has a
    // passed member, even one of the wrong type; in that case the second keeps its preset value.
    bool known, passed;
    std::optional<int32_t> temp;
    std::optional<uint64_t> hours;
    std::string model, serial;
  };
  // Temperature and hours come from their own report fields or from the ATA attribute table. In
  // the table the first matching element decides, so an unusable value at id 194 is not made up
  // for by a later 194. Integers too wide for the temperature keep their low 32 bits: 4294967336
  // is 2^32 + 40 and gives 40.
  const std::vector<Case> cases = {
      {"not json", "smartctl: no such device", false, true, {}, {}, "sysfs", ""},
      {"not an object", "[1,2]", false, true, {}, {}, "sysfs", ""},
      {"temperature.current", R"({"temperature":{"current":35},"smart_status":{"passed":true}})", true, true, 35, {}, "sysfs", ""},
      {"table id 194 and 9",
       R"({"ata_smart_attributes":{"table":[{"id":9,"raw":{"value":1200}},{"id":194,"raw":{"value":36}}]}})", false, true,
       36, 1200, "sysfs", ""},
      {"table by name", R"({"ata_smart_attributes":{"table":[{"id":190,"name":"Temperature_Celsius","raw":{"value":41}}]}})",
       false, true, 41, {}, "sysfs", ""},
      {"first matching element decides", R"({"ata_smart_attributes":{"table":[{"id":194,"raw":{"value":"x"}},{"id":194,"raw":{"value":30}}]}})",
       false, true, {}, {}, "sysfs", ""},
      {"failed health", R"({"smart_status":{"passed":false}})", true, false, {}, {}, "sysfs", ""},
      {"status without passed", R"({"smart_status":{}})", false, true, {}, {}, "sysfs", ""},
      {"passed of another type", R"({"smart_status":{"passed":"no"}})", true, true, {}, {}, "sysfs", ""},
      {"power_on_time and names", R"({"power_on_time":{"hours":5},"model_name":"Disk X","serial_number":"S1"})", false,
       true, {}, 5, "Disk X", "S1"},
      {"floats and negative hours do not count", R"({"temperature":{"current":35.5},"power_on_time":{"hours":-1}})",
       false, true, {}, {}, "sysfs", ""},
      {"temperature keeps the low 32 bits", R"({"temperature":{"current":4294967336}})", false, true, 40, {}, "sysfs", ""},
      {"id as text does not match", R"({"ata_smart_attributes":{"table":[{"id":"9","raw":{"value":3}}, 5]}})", false,
       true, {}, {}, "sysfs", ""},
  };
  for (const auto& c : cases) {
    DiskInfo d;
    // Stands for what a collector filled in before the report is applied. A case that still
    // expects "sysfs" and a passed disk shows that the report left those fields untouched.
    d.set_model("sysfs");
    d.set_smart_passed(true);
    apply_smartctl_report(c.json, d);
    EXPECT_EQ(d.smart_available(), c.known) << c.name;
    EXPECT_EQ(d.smart_passed(), c.passed) << c.name;
    // The plain accessor returns 0 for an unset field, so presence is turned into an optional to
    // tell "not reported" from a real 0.
    EXPECT_EQ(d.has_temperature_celsius() ? std::optional<int32_t>(d.temperature_celsius()) : std::nullopt, c.temp) << c.name;
    EXPECT_EQ(d.has_power_on_hours() ? std::optional<uint64_t>(d.power_on_hours()) : std::nullopt, c.hours) << c.name;
    EXPECT_EQ(d.model(), c.model) << c.name;
    EXPECT_EQ(d.serial(), c.serial) << c.name;
  }
}

TEST(IpAddr, KeepsGlobalAddressesWithoutPrefix) {
  NicInfo n;
  apply_ip_addr_output(
      "2: eth0    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0\\       valid_lft forever\r\n"
      "2: eth0    inet6 2001:db8::1/64 scope global \\       valid_lft forever\n"
      "2: eth0    inet6 fe80::1/64 scope link \\       valid_lft forever\n"
      "short line\n"
      "2: eth0    inet 192.168.1.7/32 scope global eth0\n",
      n);
  EXPECT_EQ(std::vector<std::string>(n.ipv4_addresses().begin(), n.ipv4_addresses().end()),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.7"}));
  EXPECT_EQ(std::vector<std::string>(n.ipv6_addresses().begin(), n.ipv6_addresses().end()),
            (std::vector<std::string>{"2001:db8::1"}));
}

// Points the collectors at proc and sys directories under a TempDir. Neither is created here, so a
// test that writes nothing sees an empty host. Both tools start as paths that do not exist, which
// keeps the machine's real smartctl and ip out of the results until a test installs a script.
class HostTree : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.proc = dir_.path() / "proc";
    paths_.sys = dir_.path() / "sys";
    tools_.smartctl = (dir_.path() / "missing-smartctl").string();
    tools_.ip = (dir_.path() / "missing-ip").string();
    // Bounds the wait for outside programs, so a test with a hanging script costs about half a
    // second.
    tools_.run_limit = std::chrono::milliseconds(500);
  }
  TempDir dir_;
  HostPaths paths_;
  InventoryTools tools_;
};

TEST_F(HostTree, DisksSkipVirtualDevicesAndSortByPath) {
  // The names are created out of order and mix real disks with virtual devices. Directory
  // iteration promises no order, so the sorted result below has to come from the collector. The
  // bare "s" must not pass for an sd disk.
  for (const char* name : {"sdb", "loop0", "dm-0", "zram0", "nbd0", "sr0", "vdb", "hdc", "nvme0n1", "s", "sda"}) {
    write(paths_.sys / "block" / name / "size", "2048\n");
  }
  write(paths_.sys / "block/sda/device/model", "  Model A \n");
  auto disks = collect_disk_info(paths_, tools_);
  std::vector<std::string> names;
  for (const auto& d : disks) names.push_back(d.name());
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/hdc", "/dev/nvme0n1", "/dev/sda", "/dev/sdb", "/dev/vdb"}));
  // No smartctl: start values and the sysfs model.
  const auto& sda = disks[2];
  // The sysfs size file counts 512-byte sectors whatever the disk's own block size, so 2048 means
  // 1 MiB.
  EXPECT_EQ(sda.size_bytes(), 2048u * 512);
  EXPECT_EQ(sda.model(), "Model A");
  EXPECT_FALSE(sda.smart_available());
  // Health starts out as passed even without a report, so this flag means something only when
  // smart_available is true.
  EXPECT_TRUE(sda.smart_passed());
  EXPECT_FALSE(sda.has_temperature_celsius());
  EXPECT_FALSE(sda.has_power_on_hours());
}

TEST_F(HostTree, SmartctlFixtureAndHangingSmartctl) {
  write(paths_.sys / "block/sda/size", "8\n");
  // The script exits with 4 after printing. smartctl uses its exit status for flags about the disk
  // as well as for errors, so a nonzero status must not discard the report.
  tools_.smartctl = script(dir_.path(), "smartctl",
                           R"(echo '{"smart_status":{"passed":false},"temperature":{"current":35},"power_on_time":{"hours":1200}}'; exit 4)");
  auto disks = collect_disk_info(paths_, tools_);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_TRUE(disks[0].smart_available());
  EXPECT_FALSE(disks[0].smart_passed());
  EXPECT_EQ(disks[0].temperature_celsius(), 35);
  EXPECT_EQ(disks[0].power_on_hours(), 1200u);

  // A smartctl that never answers is cut off; the disk keeps its start values.
  tools_.smartctl = script(dir_.path(), "smartctl-hang", "exec sleep 60");
  disks = collect_disk_info(paths_, tools_);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_FALSE(disks[0].smart_available());
  EXPECT_TRUE(disks[0].smart_passed());
}

TEST_F(HostTree, HangingProgramsShareOneDeadlineWhateverTheirNumber) {
  // Six disks plus the three interfaces other than eth2 make the nine hanging programs counted at
  // the end.
  for (const char* name : {"sda", "sdb", "sdc", "sdd", "vda", "vdb"}) write(paths_.sys / "block" / name / "size", "8\n");
  for (const char* name : {"eth0", "eth1", "eth2", "eth3"}) write(paths_.sys / "class/net" / name / "operstate", "up\n");
  // Each hanging script appends its own pid here before exec, which keeps that pid, so the file
  // lists the processes that have to be gone afterwards.
  const auto pids = dir_.path() / "pids";
  tools_.smartctl = script(dir_.path(), "smartctl-hang", "echo $$ >> " + pids.string() + "; exec sleep 60");
  // One interface answers, the others hang.
  tools_.ip = script(dir_.path(), "ip-some",
                     "if [ \"$4\" = eth2 ]; then echo \"3: eth2    inet 10.1.2.3/24 scope global\"; exit 0; fi; "
                     "echo $$ >> " + pids.string() + "; exec sleep 60");
  // The bound below is then 4 seconds: slack for starting ten programs on a busy machine, yet far
  // below the 9 seconds that waiting for them in turn would take.
  tools_.run_limit = std::chrono::milliseconds(1000);
  const auto t0 = std::chrono::steady_clock::now();
  auto devices = collect_devices(paths_, tools_);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Nine programs hang: one after another they would take nine limits.
  EXPECT_LT(took, 4 * tools_.run_limit);
  ASSERT_EQ(devices.disks.size(), 6u);
  ASSERT_EQ(devices.nics.size(), 4u);
  EXPECT_FALSE(devices.disks[0].smart_available());
  // The interfaces come back sorted by name, so index 2 is eth2, the one that answered. Its
  // address must survive although its neighbours ran into the deadline.
  EXPECT_EQ(devices.nics[2].ipv4_addresses_size(), 1);
  EXPECT_EQ(devices.nics[0].ipv4_addresses_size(), 0);
  // Every program cut off is gone.
  std::stringstream ss(testing::slurp(pids));
  int count = 0;
  // Signal 0 delivers nothing and only checks that the pid exists. A killed child that nobody
  // waited for would still exist, so this also requires the collector to have reaped them.
  for (pid_t pid; ss >> pid; ++count) EXPECT_NE(::kill(pid, 0), 0) << pid;
  // Without the count, an empty pid file would let the loop above pass without checking anything.
  EXPECT_EQ(count, 9);
}

TEST_F(HostTree, InterfacesLeaveOutLoopbackAndLinkLocal) {
  const auto net = paths_.sys / "class/net";
  write(net / "lo/operstate", "unknown\n");
  write(net / "eth1/operstate", "up\n");
  write(net / "eth1/address", "52:54:00:aa:bb:cc\n");
  write(net / "eth1/speed", "1000\n");
  write(net / "eth1/duplex", "full\n");
  write(net / "eth0/operstate", "down\n");
  // The kernel reports -1 when the speed is unknown. The field must then stay unset instead of
  // holding a huge unsigned number.
  write(net / "eth0/speed", "-1\n");
  std::filesystem::create_directories(dir_.path() / "drivers/virtio_net");
  std::filesystem::create_directories(net / "eth1/device");
  // The driver's name is the last component of this link's target. eth0 gets no such link, and its
  // driver is therefore expected to be empty.
  std::filesystem::create_directory_symlink(dir_.path() / "drivers/virtio_net", net / "eth1/device/driver");
  // $4 is the position of the interface name in the collector's command line; changing the
  // argument order there breaks these scripts. The exit status of 1 shows that output is used even
  // when the program reports failure.
  tools_.ip = script(dir_.path(), "ip",
                     "echo \"2: $4    inet 10.0.0.5/24 scope global\"; echo \"2: $4    inet6 fe80::1/64 scope link\"; "
                     "echo \"2: $4    inet6 2001:db8::1/64 scope global\"; exit 1");
  auto nics = collect_nic_info(paths_, tools_);
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].name(), "eth0");
  EXPECT_FALSE(nics[0].is_up());
  EXPECT_FALSE(nics[0].has_speed_mbps());
  EXPECT_EQ(nics[0].driver(), "");
  const auto& eth1 = nics[1];
  EXPECT_EQ(eth1.name(), "eth1");
  EXPECT_TRUE(eth1.is_up());
  EXPECT_EQ(eth1.mac_address(), "52:54:00:aa:bb:cc");
  EXPECT_EQ(eth1.speed_mbps(), 1000u);
  EXPECT_EQ(eth1.duplex(), "full");
  EXPECT_EQ(eth1.driver(), "virtio_net");
  ASSERT_EQ(eth1.ipv4_addresses_size(), 1);
  EXPECT_EQ(eth1.ipv4_addresses(0), "10.0.0.5");
  ASSERT_EQ(eth1.ipv6_addresses_size(), 1);
  EXPECT_EQ(eth1.ipv6_addresses(0), "2001:db8::1");
  // No statistics files were written for eth1, and a missing counter reads as 0.
  EXPECT_EQ(eth1.rx_bytes(), 0u);
}

TEST_F(HostTree, CpusMemoryNumaAndHost) {
  // Only the numbered lines become CPUs; the leading "cpu" line is the total over both, so two are
  // expected and not three.
  write(paths_.proc / "stat", "cpu  10 0 10 100 0 0 0 0 0 0\ncpu0 5 0 5 50 0 0 0 0 0 0\ncpu1 5 0 5 50 0 0 0 0 0 0\n");
  // The two processor blocks disagree on purpose. Vendor and flags are taken from the first, so
  // "Other" and aes must not show up, and flags outside the collector's selection, here fpu and
  // foo, are left out.
  write(paths_.proc / "cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU\ncpu MHz\t\t: 1800.5\n"
        "flags\t\t: fpu vmx sse4_2 avx2 hypervisor foo\n\nprocessor\t: 1\nvendor_id\t: Other\n"
        "cpu MHz\t\t: 1900\nflags\t\t: aes\n");
  // Sizes are in kB and get multiplied by 1024. Swap in use is derived as total minus free, 100 -
  // 40 = 60 kB. There is no Hugepagesize line, so the 2048 kB expected below is the default.
  write(paths_.proc / "meminfo",
        "MemTotal:       2048 kB\nMemAvailable:   1024 kB\nCached:  10 kB\nSwapTotal: 100 kB\nSwapFree: 40 kB\n"
        "HugePages_Total: 4\nHugePages_Free: 2\n");
  write(paths_.proc / "loadavg", "0.50 0.25 0.10 1/100 42\n");
  write(paths_.proc / "sys/kernel/hostname", "host-a\n");
  write(paths_.proc / "sys/kernel/osrelease", "6.1.0\n");
  write(paths_.proc / "uptime", "1234.99 5.0\n");
  // Only cpu1 has this file. cpu0 falls back to the "cpu MHz" figure, where 1800.5 is cut to 1800.
  write(paths_.sys / "devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", "2400000\n");
  write(paths_.sys / "devices/system/node/node1/cpulist", "1\n");
  write(paths_.sys / "devices/system/node/node1/meminfo", "Node 1 MemTotal: 100 kB\nNode 1 MemFree: 50 kB\nshort\n");
  write(paths_.sys / "devices/system/node/node0/cpulist", "0\n");
  // A node directory without a numeric id must be ignored. Its list claims both CPUs, so accepting
  // it would add a third node and could change the CPU-to-node mapping checked below.
  write(paths_.sys / "devices/system/node/nodeX/cpulist", "0-1\n");

  // One sample feeds both the CPU and the memory collector; paths_ is still passed along for the
  // details they read from files themselves.
  const HostStats stats = sample_host(paths_);
  ASSERT_EQ(stats.cpus.size(), 2u);
  EXPECT_EQ(stats.memory_total, 2048u * 1024);
  EXPECT_DOUBLE_EQ(stats.load_1, 0.5);

  auto cpu = collect_cpu_info(stats, paths_);
  EXPECT_EQ(cpu.model(), "Test CPU");
  EXPECT_EQ(cpu.vendor(), "GenuineIntel");
  EXPECT_EQ(std::vector<std::string>(cpu.flags().begin(), cpu.flags().end()),
            (std::vector<std::string>{"vmx", "sse4_2", "avx2", "hypervisor"}));
  EXPECT_EQ(cpu.sockets(), 1u);
  EXPECT_EQ(cpu.threads(), 2u);
  EXPECT_EQ(cpu.cores(), 1u);  // no core ids: 2 logical CPUs on one socket make one core
  ASSERT_EQ(cpu.per_cpu_size(), 2);
  EXPECT_EQ(cpu.per_cpu(0).frequency_mhz(), 1800u);  // statistics' figure
  EXPECT_EQ(cpu.per_cpu(1).frequency_mhz(), 2400u);  // scaling_cur_freq in kHz
  EXPECT_EQ(cpu.per_cpu(0).numa_node(), 0u);
  EXPECT_EQ(cpu.per_cpu(1).numa_node(), 1u);

  auto mem = collect_memory_info(stats, paths_);
  EXPECT_EQ(mem.cached_bytes(), 10u * 1024);
  EXPECT_EQ(mem.swap_used_bytes(), 60u * 1024);
  EXPECT_EQ(mem.hugepages_total(), 4u);
  EXPECT_EQ(mem.hugepages_free(), 2u);
  EXPECT_EQ(mem.hugepage_size_kb(), 2048u);

  auto nodes = collect_numa_nodes(paths_);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id(), 0u);
  EXPECT_EQ(nodes[1].id(), 1u);
  EXPECT_EQ(nodes[1].memory_total_bytes(), 100u * 1024);
  EXPECT_EQ(nodes[1].memory_free_bytes(), 50u * 1024);

  auto host = collect_host_info(paths_);
  EXPECT_EQ(host.hostname(), "host-a");
  EXPECT_EQ(host.kernel_version(), "6.1.0");
  // The fraction of the uptime is cut off, not rounded: 1234.99 gives 1234.
  EXPECT_EQ(host.uptime_seconds(), 1234u);
}

// Neither proc nor sys exists at first, so each collector has to cope with missing directories:
// lists come back empty, names as "unknown" and numbers as 0, apart from the huge page size
// default.
TEST_F(HostTree, EmptyHostGivesDefaults) {
  const HostStats stats = sample_host(paths_);
  EXPECT_TRUE(stats.cpus.empty());
  auto host = collect_host_info(paths_);
  EXPECT_EQ(host.hostname(), "unknown");
  EXPECT_EQ(host.kernel_version(), "unknown");
  EXPECT_EQ(host.uptime_seconds(), 0u);
  EXPECT_EQ(collect_memory_info(stats, paths_).hugepage_size_kb(), 2048u);
  EXPECT_TRUE(collect_numa_nodes(paths_).empty());
  EXPECT_TRUE(collect_disk_info(paths_, tools_).empty());
  EXPECT_TRUE(collect_nic_info(paths_, tools_).empty());
  write(paths_.proc / "cpuinfo", "processor : 0\n");
  // A hand-made sample of eight CPUs, with a cpuinfo that names no cores or sockets. One socket is
  // assumed and two threads per core, so 8 / 2 = 4 cores.
  HostStats eight;
  eight.cpus.resize(8);
  EXPECT_EQ(collect_cpu_info(eight, paths_).cores(), 4u);
  EXPECT_EQ(collect_cpu_info(eight, paths_).sockets(), 1u);
}

}  // namespace
}  // namespace kovra::vmm
