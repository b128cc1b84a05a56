/*
 * Checks pod requests and turns them into the size, disk list and configuration of the pod's VM.
 * The validators answer a bad value with InvalidArgument and a message quoting it.
 * build_volume_disks runs the volume check itself, then yields the disks together with their guest
 * device names. pod_vm_config checks nothing: it relies on the earlier steps and on getting the
 * volume disks in the order build_volume_disks produced.
 */
#include "kovra/vmm/pod_service/pod_spec.h"

#include <algorithm>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/vmm/common/utf8.h"

namespace kovra::vmm {
namespace {

std::unexpected<PodError> invalid(std::string text) { return fail(PodErrorKind::InvalidArgument, std::move(text)); }

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A character that would end or add a field of the hypervisor's "key=value,..." options.
bool breaks_option(std::string_view value) {
  // The unsigned cast lets UTF-8 bytes from 0x80 up pass; as signed chars they would compare below
  // 0x20 and be refused.
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == ',' || c == '=' || u < 0x20 || u == 0x7f;
  });
}


}  // namespace

std::string_view describe(PodErrorKind kind) {
  switch (kind) {
    case PodErrorKind::InvalidArgument: return "invalid pod request";
    case PodErrorKind::Io: return "pod file operation failed";
  }
  return "pod error";
}

Result<void, PodErrorKind> validate_pod_id(std::string_view id) {
  // "." and ".." consist of allowed characters, so they need their own refusal.
  const bool ok = !id.empty() && id.size() <= kMaxPodIdLength && id != "." && id != ".." &&
                  std::all_of(id.begin(), id.end(), id_char);
  if (!ok) {
    return invalid(fmt::format("Invalid pod id {:?}: use 1 to {} characters of A-Z, a-z, 0-9, '.', '_' and '-' "
                               "(not \".\" or \"..\")",
                               id, kMaxPodIdLength));
  }
  return {};
}

// substr stops at the end of a shorter id: "ab" gives "pod-ab".
std::string default_pod_name(std::string_view id) { return fmt::format("pod-{}", id.substr(0, 8)); }

Result<void, PodErrorKind> validate_pod_volumes(const std::vector<kovra::PodVolumeSpec>& volumes) {
  size_t disks = 0;
  for (const auto& v : volumes) {
    if (v.empty_dir()) continue;
    ++disks;
    std::string_view path = v.disk_path();
    // The prefix test must come first, since substr throws when the path is shorter than the
    // prefix. "vhost-user:/run/a.sock" passes, "vhost-user:run/a.sock" does not.
    if (!path.starts_with(kVhostUserPrefix) || !path.substr(kVhostUserPrefix.size()).starts_with('/') ||
        breaks_option(path)) {
      return invalid(fmt::format("Volume {:?}: disk_path {:?} must be \"vhost-user:\" followed by an absolute path "
                                 "without ',', '=' or control characters",
                                 v.name(), path));
    }
  }
  if (disks > kMaxPodVolumeDisks) {
    return invalid(fmt::format("A pod has at most {} disk-backed volumes (/dev/vdc to /dev/vdz), not {}",
                               kMaxPodVolumeDisks, disks));
  }
  return {};
}

Result<void, PodErrorKind> validate_pod_nic(const std::optional<std::string>& socket,
                                            const std::optional<std::string>& mac) {
  if (socket && breaks_option(*socket)) {
    return invalid(fmt::format("NIC socket {:?} must not contain ',', '=' or control characters", *socket));
  }
  if (mac && breaks_option(*mac)) {
    return invalid(fmt::format("MAC address {:?} must not contain ',', '=' or control characters", *mac));
  }
  return {};
}

Result<VmSize, PodErrorKind> size_vm(const std::vector<kovra::ContainerSpec>& containers,
                                     const std::optional<kovra::PodResources>& resources) {
  // The pod's own size counts only when both numbers are set; with one of them zero, both are
  // computed from the containers.
  if (resources && resources->vcpus() != 0 && resources->memory_mb() != 0) {
    return VmSize{resources->vcpus(), resources->memory_mb()};
  }
  uint32_t running = 0, init_peak = 0;
  uint64_t memory = kPodMemoryBaseMb;
  for (const auto& c : containers) {
    // CPU of init containers enters as a peak, that of the others as a sum: init 1500 with others
    // 300 and 500 gives max(800, 1500) = 1500. Memory is summed over both kinds.
    if (c.init()) {
      init_peak = std::max(init_peak, c.cpu_millis());
    } else if (__builtin_add_overflow(running, c.cpu_millis(), &running)) {
      return invalid("The containers' cpu_millis add up to more than 4294967295 millicores");
    }
    if (__builtin_add_overflow(memory, c.memory_mb(), &memory)) {
      return invalid("The containers' memory_mb and the pod's 128 MiB add up to more than 18446744073709551615 MiB");
    }
  }
  // 64 bits keep the rounding-up below from wrapping when the sum is near 4294967295. A total of 0
  // rounds to 0 and is raised to one vCPU.
  const uint64_t millis = std::max(running, init_peak);
  const auto vcpus = static_cast<uint32_t>((millis + kMillisPerVcpu - 1) / kMillisPerVcpu);
  return VmSize{std::max<uint32_t>(vcpus, 1), memory};
}

Result<VolumeDisks, PodErrorKind> build_volume_disks(const std::vector<kovra::PodVolumeSpec>& volumes) {
  if (auto r = validate_pod_volumes(volumes); !r) return std::unexpected(r.error());
  VolumeDisks out;
  for (const auto& v : volumes) {
    kovra::one::PodVolume entry;
    entry.set_name(v.name());
    entry.set_empty_dir(v.empty_dir());
    if (!v.empty_dir()) {
      kovra::DiskConfig disk;
      disk.set_path(v.disk_path());
      disk.set_readonly(false);
      disk.set_direct(false);
      // The letter comes from the number of disks collected so far, so it must be taken before the
      // push. Volumes disk, empty_dir, disk get /dev/vdc, no device, /dev/vdd. The validated disk
      // limit keeps the letter from running past z.
      entry.set_device(fmt::format("/dev/vd{}", static_cast<char>('c' + out.disks.size())));
      out.disks.push_back(std::move(disk));
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

std::string read_one_cmdline(const std::filesystem::path& image_dir) {
  auto text = read_file(image_dir / "cmdline");
  // An unreadable or non-UTF-8 file falls back to the default, while an empty file yields an empty
  // command line.
  if (!text || !valid_utf8(*text)) return std::string(kDefaultPodCmdline);
  return std::string(kovra::text::trim(*text));
}

kovra::VmConfig pod_vm_config(const PodVmInputs& in) {
  kovra::VmConfig c;
  c.set_vcpus(in.size.vcpus);
  c.set_memory_mb(in.size.memory_mb);
  c.set_kernel(in.kernel.string());
  c.set_cmdline(in.cmdline);
  auto add_disk = [&](const std::string& path) {
    auto* d = c.add_disks();
    d->set_path(path);
    d->set_readonly(false);
    d->set_direct(false);
  };
  // The order fixes the guest names: root is vda, scratch is vdb, and volumes start at vdc, as
  // build_volume_disks assumes.
  add_disk(in.root_disk);
  add_disk(in.scratch_disk);
  for (const auto& d : in.volume_disks) add_disk(d.path());
  // A MAC without a socket is ignored, because no NIC is added.
  if (in.nic_socket) {
    auto* nic = c.add_nics();
    nic->set_vhost_socket(*in.nic_socket);
    if (in.nic_mac) nic->set_mac(*in.nic_mac);
  }
  c.set_boot_mode(kovra::BOOT_MODE_KERNEL);
  c.set_nested_virt(false);
  return c;
}

}  // namespace kovra::vmm
