/*
 * Builds the host inventory and load figures from the text files of procfs and sysfs under the two
 * roots in HostPaths, and adds what smartctl and ip print. sample_host yields the HostStats that
 * collect_cpu_info and collect_memory_info take as input, so a caller samples first. Disks and
 * interfaces are listed from sysfs, one program per device is run in a single batch under one
 * deadline, and each output is merged into the entry at the matching index. Missing or malformed
 * input mostly ends up as a zero, empty or default field instead of an error.
 */
#include "kovra/vmm/system_info/system_info.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kovra/vmm/common/utf8.h"
#include "kovra/vmm/hypervisor/process.h"
#include "kovra/base/fs.h"

namespace kovra::vmm {
namespace {

namespace fs = std::filesystem;

// Newline is among the separators, so split_ws also works on a whole small file such as loadavg or
// uptime.
constexpr std::string_view kSpace = " \t\r\n\v\f";

using kovra::text::trim;

// Plain decimal with an optional leading "+".
template <typename T>
std::optional<T> parse_num(std::string_view s) {
  // std::from_chars does not accept a leading plus, so it is taken off by hand. A second sign is
  // then refused: "+5" gives 5, while "++5" and "+-5" give nothing.
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (s.front() == '-' && (std::is_unsigned_v<T> || plus))) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed and the value has to fit T: "12kB" gives nothing, and
  // neither does "4294967296" for uint32_t.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An unreadable file looks the same as an empty one here; read_trimmed is the variant that keeps
// them apart.
std::string read_text(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}

// Gives nullopt only when the read fails. An empty file gives an empty string, so a caller's
// value_or default does not replace it.
std::optional<std::string> read_trimmed(const fs::path& p) {
  auto r = read_file(p);
  if (!r) return std::nullopt;
  return std::string(trim(*r));
}

// The views point into text, so callers keep the file content in a named string while they use the
// lines. Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs of separators count as one, so no token is empty and indexes match the visible columns. The
// tokens are views into line.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t b = line.find_first_not_of(kSpace, i);
    if (b == std::string_view::npos) break;
    size_t e = line.find_first_of(kSpace, b);
    if (e == std::string_view::npos) e = line.size();
    out.push_back(line.substr(b, e - b));
    i = e;
  }
  return out;
}

// Directory entries "node<N>" under <sys>/devices/system/node, by N.
std::vector<std::pair<uint32_t, fs::path>> numa_dirs(const HostPaths& paths) {
  std::vector<std::pair<uint32_t, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(paths.sys / "devices/system/node", ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with("node")) continue;
    // Names whose rest is not a number are dropped here. The entries come out in directory order,
    // which is unspecified, so a caller that needs them ordered has to sort.
    auto n = parse_num<uint32_t>(std::string_view(name).substr(4));
    if (n) out.emplace_back(*n, it->path());
  }
  return out;
}

// Cumulative tick counters. They mean something only as the difference between two readings, which
// is how sample_host uses them.
struct CpuTimes {
  uint64_t busy = 0, total = 0;
};

// Per-CPU counters of /proc/stat ("cpuN" lines, in order).
std::vector<CpuTimes> read_cpu_times(const HostPaths& paths) {
  std::vector<CpuTimes> out;
  const std::string stat = read_text(paths.proc / "stat");
  for (auto line : split_lines(stat)) {
    auto t = split_ws(line);
    // The summed "cpu" line is left out, so the result has one entry for each per-CPU line.
    if (t.empty() || !t[0].starts_with("cpu") || t[0] == "cpu") continue;
    CpuTimes c;
    uint64_t idle = 0;
    // Stops after the eighth counter because Linux already includes the guest times that follow in
    // the user and nice times. For "cpu0 10 0 5 80 5 0 0 0 3 0" the total is 100, idle is 85 and
    // busy is 15; the 3 is ignored.
    for (size_t i = 1; i < t.size() && i <= 8; ++i) {
      uint64_t v = parse_num<uint64_t>(t[i]).value_or(0);
      c.total += v;
      if (i == 4 || i == 5) idle += v;  // idle and iowait
    }
    c.busy = c.total - idle;
    out.push_back(c);
  }
  return out;
}

std::map<std::string, uint64_t> read_meminfo_kb(const fs::path& file) {
  std::map<std::string, uint64_t> out;
  const std::string content = read_text(file);
  for (auto line : split_lines(content)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(colon + 1));
    // Only the unit is removed and nothing is scaled, so "MemTotal: 16384 kB" is stored as 16384
    // and callers multiply by 1024 themselves. Lines without a unit keep their plain count.
    if (value.ends_with(" kB")) value.remove_suffix(3);
    out[std::string(trim(line.substr(0, colon)))] = parse_num<uint64_t>(trim(value)).value_or(0);
  }
  return out;
}

// Block devices and network interfaces as sysfs lists them, before the programs run.
std::vector<DiskInfo> list_disks(const HostPaths& paths) {
  std::vector<DiskInfo> disks;
  std::error_code ec;
  fs::directory_iterator it(paths.sys / "block", ec), end;
  if (ec) return disks;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    // The prefixes keep out virtual devices such as loop0 and dm-0, for which smartctl would have
    // no drive to query.
    if (!(name.starts_with("sd") || name.starts_with("vd") || name.starts_with("hd") || name.starts_with("nvme"))) continue;
    DiskInfo d;
    d.set_name("/dev/" + name);
    auto sectors = read_trimmed(it->path() / "size");
    auto parsed = sectors ? parse_num<uint64_t>(*sectors) : std::nullopt;
    // The kernel gives this size in units of 512 bytes whatever the sector size of the drive, so
    // 2048 becomes 1048576 bytes. A missing or malformed size is reported as 0.
    d.set_size_bytes(parsed ? *parsed * 512 : 0);
    d.set_model(utf8_lossy(read_trimmed(it->path() / "device/model").value_or("")));
    // Starts as passed, so a drive without a usable report does not look like a failing one. Only
    // apply_smartctl_report sets smart_available, which tells whether a verdict was really seen.
    d.set_smart_passed(true);
    disks.push_back(std::move(d));
  }
  return disks;
}

// With the raw interface name each entry was listed under (the ip argument).
std::vector<std::pair<NicInfo, std::string>> list_nics(const HostPaths& paths) {
  std::vector<std::pair<NicInfo, std::string>> nics;
  std::error_code ec;
  const fs::path net = paths.sys / "class/net";
  fs::directory_iterator it(net, ec), end;
  if (ec) return nics;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The raw name is kept for the sysfs path and the ip argument, since utf8_lossy may alter
    // bytes and the result would then no longer name the interface.
    const std::string name = it->path().filename().string();
    if (name == "lo") continue;
    const fs::path dir = net / name;
    NicInfo n;
    n.set_name(utf8_lossy(name));
    n.set_is_up(read_trimmed(dir / "operstate").value_or("") == "up");
    n.set_mac_address(utf8_lossy(read_trimmed(dir / "address").value_or("")));
    if (auto speed = read_trimmed(dir / "speed")) {
      // Parsed as signed because the kernel can report -1 for an unknown speed. Such a value, zero
      // or a failed read leaves the field unset.
      if (auto v = parse_num<int32_t>(*speed); v && *v > 0) n.set_speed_mbps(static_cast<uint32_t>(*v));
    }
    n.set_duplex(utf8_lossy(read_trimmed(dir / "duplex").value_or("")));
    std::error_code lec;
    // The link target ends in the driver's name, so its last path component is enough. Interfaces
    // without a backing device have no such link and keep the field unset.
    auto target = fs::read_symlink(dir / "device/driver", lec);
    if (!lec) n.set_driver(utf8_lossy(target.filename().string()));
    // The counters are read once per request, so nothing has passed since a previous reading.
    n.set_rx_bytes(0);
    n.set_tx_bytes(0);
    nics.emplace_back(std::move(n), name);
  }
  return nics;
}

}  // namespace

// ---------------------------------------------------------------- statistics

HostStats sample_host(const HostPaths& paths) {
  HostStats s;
  auto first = read_cpu_times(paths);
  auto second = read_cpu_times(paths);
  std::vector<uint64_t> mhz;
  const std::string cpuinfo = read_text(paths.proc / "cpuinfo");
  for (auto line : split_lines(cpuinfo)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "cpu MHz") continue;
    double v = std::strtod(std::string(trim(line.substr(colon + 1))).c_str(), nullptr);
    // strtod also accepts "nan" and "inf", and converting those to an integer is undefined, hence
    // the finite check. A bad value still adds a 0, so later entries keep their positions.
    mhz.push_back(std::isfinite(v) && v > 0 ? static_cast<uint64_t>(v) : 0);
  }
  for (size_t i = 0; i < second.size(); ++i) {
    HostStats::Cpu cpu;
    // Without a counted tick between the two readings there is nothing to divide by, and
    // usage_percent keeps its default.
    if (i < first.size() && second[i].total > first[i].total) {
      // Going from busy 15 of total 100 to busy 45 of total 140 gives 30 / 40, so 75 percent. The
      // inner min turns a busy counter that went backwards into 0 instead of a huge unsigned
      // difference.
      double pct = 100.0 * static_cast<double>(second[i].busy - std::min(second[i].busy, first[i].busy)) /
                   static_cast<double>(second[i].total - first[i].total);
      cpu.usage_percent = static_cast<float>(std::min(pct, 100.0));
    }
    // Frequencies are matched by position. Where cpuinfo has no "cpu MHz" lines the value is 0.
    cpu.frequency_mhz = i < mhz.size() ? mhz[i] : 0;
    s.cpus.push_back(cpu);
  }
  auto mem = read_meminfo_kb(paths.proc / "meminfo");
  // Indexing the local map creates a zero for a key the kernel did not list, so a missing line is
  // reported as 0 bytes.
  s.memory_total = mem["MemTotal"] * 1024;
  s.memory_available = mem["MemAvailable"] * 1024;
  s.swap_total = mem["SwapTotal"] * 1024;
  s.swap_free = mem["SwapFree"] * 1024;
  const std::string loadavg = read_text(paths.proc / "loadavg");
  auto load = split_ws(loadavg);
  // strtod needs a terminated string and the tokens are views into the file text, so each one is
  // copied first. A missing column gives 0.0.
  auto load_at = [&](size_t i) { return i < load.size() ? std::strtod(std::string(load[i]).c_str(), nullptr) : 0.0; };
  s.load_1 = load_at(0);
  s.load_5 = load_at(1);
  s.load_15 = load_at(2);
  return s;
}

// ---------------------------------------------------------------- collectors

std::vector<uint32_t> parse_cpu_list(std::string_view text) {
  // Expands the kernel's list format: "0-3,8" gives 0, 1, 2, 3, 8. Malformed pieces and reversed
  // ranges such as "5-2" are skipped without dropping the rest, and the result is neither sorted
  // nor freed of duplicates.
  std::vector<uint32_t> out;
  text = trim(text);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (!piece.empty()) {
      size_t dash = piece.find('-');
      if (dash == std::string_view::npos) {
        if (auto n = parse_num<uint32_t>(piece)) out.push_back(*n);
      } else {
        auto lo = parse_num<uint32_t>(piece.substr(0, dash));
        auto hi = parse_num<uint32_t>(piece.substr(dash + 1));
        if (lo && hi && *lo <= *hi) {
          // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and
          // never get past a range that ends there.
          for (uint64_t n = *lo; n <= *hi; ++n) out.push_back(static_cast<uint32_t>(n));
        }
      }
    }
    if (end == text.size()) break;
  }
  return out;
}

HostInfo collect_host_info(const HostPaths& paths) {
  HostInfo h;
  h.set_hostname(utf8_lossy(read_trimmed(paths.proc / "sys/kernel/hostname").value_or("unknown")));
  h.set_kernel_version(utf8_lossy(read_trimmed(paths.proc / "sys/kernel/osrelease").value_or("unknown")));
  const std::string uptime = read_text(paths.proc / "uptime");
  auto tokens = split_ws(uptime);
  if (!tokens.empty()) {
    std::string tok(tokens[0]);
    char* end = nullptr;
    double v = std::strtod(tok.c_str(), &end);
    // The whole token must be a number, otherwise the uptime stays unset. "12345.67" is stored as
    // 12345.
    if (end == tok.c_str() + tok.size() && !tok.empty()) {
      // The bounds come before the cast because converting a NaN or an out-of-range double to an
      // integer is undefined. The large constant rounds to 2^64 as a double, the first value that
      // no longer fits.
      if (std::isnan(v) || v <= 0) h.set_uptime_seconds(0);
      else if (v >= 18446744073709551615.0) h.set_uptime_seconds(UINT64_MAX);
      else h.set_uptime_seconds(static_cast<uint64_t>(v));
    }
  }
  return h;
}

CpuInfo collect_cpu_info(const HostStats& stats, const HostPaths& paths) {
  // Only these flags are reported. The set holds views of string literals, which live as long as
  // the static set itself.
  static const std::set<std::string_view> kFlags = {"vmx", "svm", "ept", "npt", "avx", "avx2", "avx512f",
                                                    "aes", "sse4_1", "sse4_2", "popcnt", "rdrand", "hypervisor"};
  CpuInfo info;
  std::set<std::string> core_ids, physical_ids;
  bool have_model = false, have_vendor = false, have_flags = false;
  const std::string cpuinfo = read_text(paths.proc / "cpuinfo");
  for (auto line : split_lines(cpuinfo)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    // cpuinfo repeats its block for each logical CPU; the first non-empty value is taken.
    if (key == "model name" && !have_model && !value.empty()) {
      info.set_model(utf8_lossy(value));
      have_model = true;
    } else if (key == "vendor_id" && !have_vendor && !value.empty()) {
      info.set_vendor(utf8_lossy(value));
      have_vendor = true;
    } else if (key == "flags" && !have_flags) {
      for (auto tok : split_ws(value)) {
        if (kFlags.contains(tok)) info.add_flags(std::string(tok));
      }
      // Set only once a listed flag was found, so a block without one lets the next block be
      // tried, and later blocks do not add the same flags again.
      have_flags = info.flags_size() > 0;
    } else if (key == "core id") {
      core_ids.insert(std::string(value));
    } else if (key == "physical id") {
      physical_ids.insert(std::string(value));
    }
  }
  // Systems that give no "physical id" lines, as many guests do, count as one socket.
  const uint32_t sockets = std::max<uint32_t>(1, static_cast<uint32_t>(physical_ids.size()));
  const uint32_t logical = static_cast<uint32_t>(stats.cpus.size());
  uint32_t cores;
  if (!core_ids.empty()) {
    // Core ids repeat from socket to socket and collapse in the set, so the count is per socket.
    // Two sockets that both have ids 0 to 7 leave 8 in the set and give 16 cores.
    cores = static_cast<uint32_t>(core_ids.size()) * sockets;
  } else {
    // Without core ids two threads per core are assumed: 8 logical CPUs in one socket give 4
    // cores. With fewer than two per socket, each socket counts as one core.
    uint32_t per_socket = logical / sockets;
    cores = per_socket >= 2 ? sockets * (per_socket / 2) : sockets;
  }
  info.set_cores(cores);
  info.set_threads(logical);
  info.set_sockets(sockets);

  std::map<uint32_t, uint32_t> cpu_node;
  for (const auto& [node, dir] : numa_dirs(paths)) {
    auto list = read_file(dir / "cpulist");
    if (!list) continue;
    for (uint32_t cpu : parse_cpu_list(*list)) cpu_node[cpu] = node;
  }
  for (uint32_t i = 0; i < logical; ++i) {
    auto* c = info.add_per_cpu();
    c->set_id(i);
    auto khz = read_trimmed(paths.sys / "devices/system/cpu" / ("cpu" + std::to_string(i)) / "cpufreq/scaling_cur_freq");
    auto parsed = khz ? parse_num<uint64_t>(*khz) : std::nullopt;
    // cpufreq reports kHz, so 2400000 becomes 2400. Without a readable value the cpuinfo figure
    // from the sample is used.
    c->set_frequency_mhz(parsed ? *parsed / 1000 : stats.cpus[i].frequency_mhz);
    c->set_usage_percent(stats.cpus[i].usage_percent);
    auto node = cpu_node.find(i);
    // A CPU that no node lists, as on a host without NUMA directories, is put on node 0.
    c->set_numa_node(node == cpu_node.end() ? 0 : node->second);
  }
  return info;
}

MemoryInfo collect_memory_info(const HostStats& stats, const HostPaths& paths) {
  MemoryInfo m;
  m.set_total_bytes(stats.memory_total);
  m.set_available_bytes(stats.memory_available);
  m.set_swap_total_bytes(stats.swap_total);
  // The min keeps the unsigned subtraction from wrapping if free is ever larger than total.
  m.set_swap_used_bytes(stats.swap_total - std::min(stats.swap_total, stats.swap_free));
  // Kept as text, unlike in read_meminfo_kb, so that a missing or malformed value can be told from
  // a real 0. The page size depends on this, because its default is 2048 and not 0.
  std::map<std::string, std::string> values;
  const std::string meminfo = read_text(paths.proc / "meminfo");
  for (auto line : split_lines(meminfo)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(colon + 1));
    if (value.ends_with(" kB")) value.remove_suffix(3);
    values[std::string(trim(line.substr(0, colon)))] = std::string(value);
  }
  auto num = [&](const char* key) -> std::optional<uint64_t> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return parse_num<uint64_t>(it->second);
  };
  m.set_cached_bytes(num("Cached").value_or(0) * 1024);
  // The two HugePages counters are numbers of pages, not kB, so they are not multiplied.
  m.set_hugepages_total(num("HugePages_Total").value_or(0));
  m.set_hugepages_free(num("HugePages_Free").value_or(0));
  m.set_hugepage_size_kb(num("Hugepagesize").value_or(2048));
  return m;
}

std::vector<NumaNodeInfo> collect_numa_nodes(const HostPaths& paths) {
  std::vector<NumaNodeInfo> nodes;
  for (const auto& [n, dir] : numa_dirs(paths)) {
    NumaNodeInfo node;
    node.set_id(n);
    // A node whose list is empty or unreadable stays in the result without CPUs; nodes that hold
    // only memory exist.
    if (auto list = read_file(dir / "cpulist")) {
      for (uint32_t cpu : parse_cpu_list(*list)) node.add_cpus(cpu);
    }
    const std::string meminfo = read_text(dir / "meminfo");
    for (auto line : split_lines(meminfo)) {
      auto t = split_ws(line);
      if (t.size() < 4) continue;
      // A line reads "Node 0 MemTotal: 16384 kB", which puts the key in the third token and the
      // number in the fourth.
      std::string_view key = t[2];
      if (key.ends_with(':')) key.remove_suffix(1);
      uint64_t v = parse_num<uint64_t>(t[3]).value_or(0);
      if (key == "MemTotal") node.set_memory_total_bytes(v * 1024);
      if (key == "MemFree") node.set_memory_free_bytes(v * 1024);
    }
    nodes.push_back(std::move(node));
  }
  // Sorted by number, so node10 follows node2, which directory order does not promise.
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.id() < b.id(); });
  return nodes;
}

// Overlays a report on an entry that list_disks has filled: fields the report lacks keep their
// value, and text that is not a JSON object changes nothing.
void apply_smartctl_report(std::string_view json_text, DiskInfo& disk) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value,
  // checked next.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  // Gives null both for a missing key and for a parent that is not an object, so a report of
  // unexpected shape falls through to the fallbacks.
  auto member = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  // Integers only (never floating point), fitting the wanted range.
  auto as_i64 = [](const nlohmann::json* v) -> std::optional<int64_t> {
    if (!v) return std::nullopt;
    // Tested first because is_number_integer is also true for unsigned values, and one above
    // INT64_MAX would then be read as negative.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
  };
  auto as_u64 = [](const nlohmann::json* v) -> std::optional<uint64_t> {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
  };
  // Returns the first matching row as a pointer into j, so it must not outlive the parsed
  // document.
  auto table_entry = [&](auto matches) -> const nlohmann::json* {
    const nlohmann::json* attrs = member(j, "ata_smart_attributes");
    const nlohmann::json* table = attrs ? member(*attrs, "table") : nullptr;
    if (!table || !table->is_array()) return nullptr;
    for (const auto& e : *table) {
      if (e.is_object() && matches(e)) return &e;
    }
    return nullptr;
  };
  auto raw_value = [&](const nlohmann::json* e) {
    const nlohmann::json* raw = e ? member(*e, "raw") : nullptr;
    return raw ? member(*raw, "value") : nullptr;
  };
  auto id_is = [&](const nlohmann::json& e, int64_t want) {
    auto id = as_i64(member(e, "id"));
    return id && *id == want;
  };

  if (const auto* status = member(j, "smart_status"); status && status->is_object()) {
    if (const auto* passed = member(*status, "passed")) {
      // The key alone marks a verdict as available, but only a boolean replaces the default set by
      // list_disks.
      disk.set_smart_available(true);
      if (passed->is_boolean()) disk.set_smart_passed(passed->get<bool>());
    }
  }
  if (const auto* model = member(j, "model_name"); model && model->is_string()) disk.set_model(utf8_lossy(model->get<std::string>()));
  if (const auto* serial = member(j, "serial_number"); serial && serial->is_string()) {
    disk.set_serial(utf8_lossy(serial->get<std::string>()));
  }
  const nlohmann::json* temp_obj = member(j, "temperature");
  if (auto t = as_i64(temp_obj ? member(*temp_obj, "current") : nullptr)) {
    // Keeps the low 32 bits: 4294967331, which is 2^32 + 35, is stored as 35, and -5 stays -5. The
    // attribute table is consulted only when this field is missing or not an integer.
    disk.set_temperature_celsius(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*t))));
  } else if (const auto* e = table_entry([&](const nlohmann::json& e) {
               const auto* name = member(e, "name");
               return id_is(e, 194) || (name && name->is_string() && name->get<std::string>() == "Temperature_Celsius");
             })) {
    if (auto v = as_i64(raw_value(e))) disk.set_temperature_celsius(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v))));
  }
  const nlohmann::json* power = member(j, "power_on_time");
  // Same order as for the temperature: the dedicated field first, then the raw value of attribute
  // 9.
  if (auto h = as_u64(power ? member(*power, "hours") : nullptr)) {
    disk.set_power_on_hours(*h);
  } else if (const auto* e = table_entry([&](const nlohmann::json& e) { return id_is(e, 9); })) {
    if (auto v = as_u64(raw_value(e))) disk.set_power_on_hours(*v);
  }
}

// Appends to the lists without clearing them, so it should run once per entry.
void apply_ip_addr_output(std::string_view text, NicInfo& nic) {
  const std::string lossy = utf8_lossy(text);
  for (auto line : split_lines(lossy)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto t = split_ws(line);
    if (t.size() < 4) continue;
    // In the one-line format the address is the fourth token, followed by a slash and the prefix
    // length. Without a slash find returns npos and the whole token is kept.
    std::string_view addr = t[3].substr(0, t[3].find('/'));
    // IPv6 link-local addresses, which start with fe80:, are left out; IPv4 addresses are not
    // filtered.
    if (t[2] == "inet") {
      nic.add_ipv4_addresses(std::string(addr));
    } else if (t[2] == "inet6" && !addr.starts_with("fe80:")) {
      nic.add_ipv6_addresses(std::string(addr));
    }
  }
}

namespace {

Devices collect_some(const HostPaths& paths, const InventoryTools& tools, bool disks, bool interfaces) {
  // Taken before the sysfs listing, so the time spent there counts against the limit too.
  const auto deadline = std::chrono::steady_clock::now() + tools.run_limit;
  Devices out;
  if (disks) out.disks = list_disks(paths);
  std::vector<std::pair<NicInfo, std::string>> nics;
  if (interfaces) nics = list_nics(paths);
  std::vector<std::vector<std::string>> argvs;
  // Disks come first and interfaces after them. The loops below rely on this order: with 2 disks,
  // the result of the first interface is runs[2].
  for (const auto& d : out.disks) argvs.push_back({tools.smartctl, "-j", "-a", d.name()});
  for (const auto& [n, raw] : nics) argvs.push_back({tools.ip, "-o", "addr", "show", raw});
  auto runs = run_collect_all(argvs, deadline);
  for (size_t i = 0; i < out.disks.size(); ++i) {
    const auto& run = runs[i];
    // smartctl uses its exit status as a bit mask and can return non-zero along with a full
    // report, so any output is used whatever the status.
    if (run && (run->success() || !run->out.empty())) apply_smartctl_report(run->out, out.disks[i]);
  }
  for (size_t i = 0; i < nics.size(); ++i) {
    const auto& run = runs[out.disks.size() + i];
    if (run) apply_ip_addr_output(run->out, nics[i].first);
    out.nics.push_back(std::move(nics[i].first));
  }
  // Sorted only now, because runs are matched to devices by their position in the listing.
  std::stable_sort(out.disks.begin(), out.disks.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  std::stable_sort(out.nics.begin(), out.nics.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  return out;
}

}  // namespace

// Runs both kinds in one batch, so they share a single deadline instead of each waiting for its
// own.
Devices collect_devices(const HostPaths& paths, const InventoryTools& tools) {
  return collect_some(paths, tools, true, true);
}

std::vector<DiskInfo> collect_disk_info(const HostPaths& paths, const InventoryTools& tools) {
  return collect_some(paths, tools, true, false).disks;
}

std::vector<NicInfo> collect_nic_info(const HostPaths& paths, const InventoryTools& tools) {
  return collect_some(paths, tools, false, true).nics;
}

}  // namespace kovra::vmm
