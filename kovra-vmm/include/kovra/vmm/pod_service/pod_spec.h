// What a pod asks of its micro-VM, and the checks that come before anything is stored or
// written: pod ids (they become directory, socket and VM names), values that reach the
// hypervisor's command line, sizing without wrap-around, the guest devices of the pod's volumes,
// the guest kernel command line and the VM configuration a pod start hands to the lifecycle core.
// Pure functions except `read_one_cmdline`, which reads one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/error.h"
#include "kovra/one.pb.h"
#include "kovra/vmm.pb.h"

namespace kovra::vmm {

enum class PodErrorKind {
  InvalidArgument,  // the request cannot be served as it stands
  Io,               // a file of the pod could not be made (text: the system's)
};
std::string_view describe(PodErrorKind kind);
using PodError = Error<PodErrorKind>;

// Where the pod micro-VM's fixed guest image lives unless configured otherwise.
inline constexpr std::string_view kPodImageDir = "/usr/share/kovra/one";
inline constexpr std::string_view kDefaultPodCmdline = "console=ttyS0 root=/dev/vda rw init=/init";
// Memory every pod VM gets beyond its containers', and millicores per vCPU.
inline constexpr uint64_t kPodMemoryBaseMb = 128;
inline constexpr uint64_t kMillisPerVcpu = 1000;
// Disk-backed volumes get /dev/vdc to /dev/vdz, behind the root image and the scratch disk.
inline constexpr size_t kMaxPodVolumeDisks = 24;
inline constexpr size_t kMaxPodIdLength = 64;
inline constexpr std::string_view kVhostUserPrefix = "vhost-user:";

// 1 to 64 characters of [A-Za-z0-9._-], not "." or "..": short enough that
// "<data_dir>/vm/<id>/vsock.sock_1025" stays a valid Unix socket path.
Result<void, PodErrorKind> validate_pod_id(std::string_view id);

// "pod-" and the id's first 8 characters (the whole id when shorter).
std::string default_pod_name(std::string_view id);

// A volume's `disk_path` must be "vhost-user:" and an absolute path without ',', '=' or control
// characters; `empty_dir` volumes have no disk. At most kMaxPodVolumeDisks disk-backed volumes.
Result<void, PodErrorKind> validate_pod_volumes(const std::vector<kovra::PodVolumeSpec>& volumes);
// The NIC socket and MAC address go into the hypervisor's "--net" option: no ',', '=' or control
// characters.
Result<void, PodErrorKind> validate_pod_nic(const std::optional<std::string>& socket,
                                            const std::optional<std::string>& mac);

struct VmSize {
  uint32_t vcpus = 0;
  uint64_t memory_mb = 0;
};
// `resources` when it gives both vCPUs and memory; otherwise from the containers: millicores are
// the larger of the non-init containers' sum and the largest init container, rounded up to whole
// vCPUs (at least one); memory is 128 MiB plus every container's. A sum that does not fit
// (32-bit millicores, 64-bit MiB) is refused rather than wrapped.
Result<VmSize, PodErrorKind> size_vm(const std::vector<kovra::ContainerSpec>& containers,
                                     const std::optional<kovra::PodResources>& resources);

// The disks of the disk-backed volumes (in volume order) and the agent's volume entries, each
// disk-backed one with its guest device ("/dev/vdc", "/dev/vdd", ...).
struct VolumeDisks {
  std::vector<kovra::DiskConfig> disks;
  std::vector<kovra::one::PodVolume> entries;
};
Result<VolumeDisks, PodErrorKind> build_volume_disks(const std::vector<kovra::PodVolumeSpec>& volumes);

// "<image_dir>/cmdline" trimmed, or the default command line when it cannot be read as UTF-8.
std::string read_one_cmdline(const std::filesystem::path& image_dir);

// The pod micro-VM's configuration: kernel boot of "<image_dir>/bzImage" with `cmdline`, the root
// image copy, the scratch disk and the volume disks in that order, and the pod's NIC if it has one.
struct PodVmInputs {
  VmSize size;
  std::filesystem::path kernel;
  std::string cmdline;
  std::string root_disk;
  std::string scratch_disk;
  std::vector<kovra::DiskConfig> volume_disks;
  std::optional<std::string> nic_socket;
  std::optional<std::string> nic_mac;
};
kovra::VmConfig pod_vm_config(const PodVmInputs& in);

}  // namespace kovra::vmm
