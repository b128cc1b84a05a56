// The in-memory pod record, its state codes and its wire form, and the treatment of what a pod's
// guest reports about itself. Pods live only in the pod service's map; nothing here is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/one.pb.h"
#include "kovra/vmm.pb.h"

namespace kovra::vmm {

// The pod state codes (the wire Pod's `state`). Nothing else is ever written.
enum PodState : int32_t {
  kPodCreated = 1,
  kPodStarting = 2,
  kPodRunning = 3,
  kPodStopping = 4,
  kPodStopped = 5,
  kPodFailed = 6,
};

struct PodData {
  std::string id;  // also the id of the pod's micro-VM
  std::string name;
  int32_t state = kPodCreated;
  std::vector<kovra::ContainerSpec> containers;  // may hold registry credentials: never logged
  std::vector<kovra::PodVolumeSpec> volumes;
  std::optional<kovra::PodResources> resources;
  std::optional<std::string> vm_id;
  std::string ip_address;
  std::optional<std::string> root_disk_path;
  std::optional<std::string> nic_socket_path;
  std::optional<std::string> nic_mac_address;
  std::optional<std::string> error_message;
  int64_t created_at = 0;
  std::optional<int64_t> started_at;

  // The wire Pod: containers show their spec's id, name and image with every reported field at
  // zero or absent; resources, volumes, disk and NIC paths are not shown.
  kovra::Pod to_wire() const;
};

// The longest text kept from a guest's report (error messages, results); longer ones are cut at
// a character boundary.
inline constexpr size_t kGuestTextMax = 4096;

// A guest's report is untrusted: its `ip_address` is kept only when it is an IPv4 or IPv6
// literal, and the containers' error messages and results are cut to kGuestTextMax bytes.
void sanitize_guest_report(kovra::one::Pod& report);

// `text` cut to at most `max` bytes without splitting a UTF-8 character.
void cut_text(std::string& text, size_t max);

}  // namespace kovra::vmm
