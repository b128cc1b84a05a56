// Disk hot-plug through the hypervisor's REST API: "vm.add-disk" and "vm.remove-device", with
// the device id derived from the disk path alone so a detach names what the attach added.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kovra/vmm/hypervisor/api_client.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";
constexpr std::string_view kVhostUserPrefix = "vhost-user:";


}  // namespace

// Derives the device id from the whole path, prefix included, and returns it once the hypervisor
// has accepted the request. An invalid VM id fails before any connection is tried.
Result<std::string, HypervisorErrorKind> Hypervisor::add_disk(std::string_view vm_id_view, const ProtoDisk& disk) const {
  const std::string vm_id(vm_id_view);
  auto api = api_socket(vm_id);
  if (!api) return std::unexpected(api.error());
  // connect_api_when_ready retries while the socket is missing or refuses connections, so a VM
  // that is just starting gets a short wait before this error.
  if (!await_api_socket(vm_id)) {
    return fail(HypervisorErrorKind::Api, fmt::format("VM {} is not running (no API socket); cannot hot-plug a disk", vm_id));
  }
  const std::string id = ch_device_id(disk.path);
  nlohmann::json body;
  // A path such as "vhost-user:/run/d.sock" is sent as vhost_socket "/run/d.sock"; any other path
  // goes out unchanged as "path".
  if (disk.path.size() >= kVhostUserPrefix.size() && disk.path.starts_with(kVhostUserPrefix)) {
    body = {{"id", id},
            {"num_queues", 1},
            {"readonly", disk.readonly},
            {"vhost_socket", disk.path.substr(kVhostUserPrefix.size())},
            {"vhost_user", true}};
  } else {
    body = {{"id", id}, {"path", disk.path}, {"readonly", disk.readonly}};
  }
  if (auto r = ch_put_json(*api, "/api/v1/vm.add-disk", body, options_.api_timeout); !r) return std::unexpected(r.error());
  kovra::tracing::info(kTarget, "hot-plugged disk", {{"vm_id", vm_id}, {"path", disk.path}, {"id", id}});
  return id;
}

// The caller must pass the same string that add_disk was given, with any "vhost-user:" prefix,
// because the id is computed again from it and not looked up.
Result<void, HypervisorErrorKind> Hypervisor::remove_disk(std::string_view vm_id_view, std::string_view path) const {
  const std::string vm_id(vm_id_view);
  auto api = api_socket(vm_id);
  if (!api) return std::unexpected(api.error());
  if (!await_api_socket(vm_id)) {
    return fail(HypervisorErrorKind::Api, fmt::format("VM {} is not running; cannot hot-unplug a disk", vm_id));
  }
  const std::string id = ch_device_id(path);
  if (auto r = ch_put_json(*api, "/api/v1/vm.remove-device", nlohmann::json{{"id", id}}, options_.api_timeout); !r) {
    return r;
  }
  kovra::tracing::info(kTarget, "hot-unplugged disk", {{"vm_id", vm_id}, {"path", std::string(path)}, {"id", id}});
  return {};
}

}  // namespace kovra::vmm
