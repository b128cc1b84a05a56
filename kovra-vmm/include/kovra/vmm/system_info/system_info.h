// Host inventory for GetSystemInfo: CPUs, memory, NUMA nodes, block devices with their SMART
// health, network interfaces, host name, kernel release and uptime. Everything is read anew per
// call from /proc and /sys and from the programs `smartctl` and `ip`; no collector fails: what
// cannot be read gives an empty or default value. The roots and programs are parameters so a
// fixture tree can stand in for the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/vmm.pb.h"

namespace kovra::vmm {

struct HostPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

struct InventoryTools {
  std::string smartctl = "smartctl";
  std::string ip = "ip";
  // Bound of all the runs of one collection together (they run side by side): a program that
  // hangs must not hang the request, however many disks and interfaces there are.
  std::chrono::milliseconds run_limit{5000};
};

// The host statistics one request works from.
struct HostStats {
  struct Cpu {
    float usage_percent = 0;  // 0 to 100
    uint64_t frequency_mhz = 0;
  };
  std::vector<Cpu> cpus;  // logical CPUs in the kernel's order
  uint64_t memory_total = 0, memory_available = 0, swap_total = 0, swap_free = 0;  // bytes
  double load_1 = 0, load_5 = 0, load_15 = 0;
};

// Two readings of the CPU counters in a row (no pause between them), memory and load.
HostStats sample_host(const HostPaths& paths = {});

HostInfo collect_host_info(const HostPaths& paths = {});
CpuInfo collect_cpu_info(const HostStats& stats, const HostPaths& paths = {});
MemoryInfo collect_memory_info(const HostStats& stats, const HostPaths& paths = {});
std::vector<NumaNodeInfo> collect_numa_nodes(const HostPaths& paths = {});
std::vector<DiskInfo> collect_disk_info(const HostPaths& paths = {}, const InventoryTools& tools = {});
std::vector<NicInfo> collect_nic_info(const HostPaths& paths = {}, const InventoryTools& tools = {});

// Disks and interfaces together: every smartctl and ip run of the request side by side, all of
// them ended by one deadline `tools.run_limit` after the call.
struct Devices {
  std::vector<DiskInfo> disks;
  std::vector<NicInfo> nics;
};
Devices collect_devices(const HostPaths& paths = {}, const InventoryTools& tools = {});

// The CPU numbers a kernel CPU list such as "0-3,8,10-11" names, in the text's order.
std::vector<uint32_t> parse_cpu_list(std::string_view text);

// Applies smartctl's JSON report to a disk entry that holds the start values; output that is
// not a JSON object leaves it unchanged.
void apply_smartctl_report(std::string_view json_text, DiskInfo& disk);

// Adds the addresses of `ip -o addr show` output to the entry (link-local IPv6 left out).
void apply_ip_addr_output(std::string_view text, NicInfo& nic);

}  // namespace kovra::vmm
