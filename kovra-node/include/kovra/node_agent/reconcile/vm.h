// VM levelling: `ensure_vm` brings the VM manager and the storage agent into line with
// one desired VM (read it, serve its disks, create, start or stop it, honour a guest
// that powered itself off, hold it off while a disk is being rolled back, hot-plug
// "vhost-user:" disks into a running VM), and `build_vm_config` makes the configuration
// of a VM it creates, with the generated cloud-config user data.
//
// A VM is never created or started off a partial disk set: every disk it names must be
// served and ready, and every vNIC it names attached with a socket, before CreateVm.
// An existing VM's configuration is not compared; only its set of "vhost-user:" disks
// is levelled, and only while it runs.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/node.pb.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/reconcile/pass.h"
#include "kovra/vmm.pb.h"

namespace kovra::node_agent {

// The guest password of the generated user data: KOVRA_GUEST_PASSWORD when set and not
// empty, else "qelto". Read at every use.
std::string guest_password();

// True for a host name of dot-separated labels of 1 to 63 letters, digits and hyphens,
// none starting or ending with a hyphen, 253 characters at most.
bool valid_hostname(std::string_view name);

// The host name a VM gets from its id when its name is not a valid host name: the id in
// lower case, every other character than a letter, digit or hyphen made a hyphen,
// leading and trailing hyphens dropped, at most 63 characters; "vm" when nothing is left.
std::string hostname_from_id(std::string_view id);

// The generated cloud-config: host name (the VM's name when it is a valid host name,
// else derived from its id), the guest password, password login on.
std::string generated_user_data(const kovra::node::VmSpec& spec, std::string_view password);

// The configuration of a VM to create, from its spec, the paths the storage agent gave
// its disks in this pass (by volume id) and the vNICs attached on this host. Fails
// (Other) when a disk has no served path.
std::expected<kovra::VmConfig, NodeError> build_vm_config(const kovra::node::VmSpec& spec,
                                                          const std::map<std::string, std::string>& served_paths,
                                                          const std::map<std::string, NicAttachment>& nics);

// What levelling one VM answers the pass.
struct VmOutcome {
  enum class Kind {
    Observed,      // the VM as the VM manager last reported it
    Pending,       // not created or started yet: a disk or vNIC it needs is not ready
    DisksRefused,  // running on its current disks; `disks` were not served as declared
    RollbackHeld,  // kept off: `disks` are under an open in-place rollback request
  };
  Kind kind = Kind::Pending;
  std::optional<kovra::Vm> vm;     // absent only for Pending, and RollbackHeld of an unknown VM
  std::vector<std::string> disks;  // volume ids, in spec order
};

std::expected<VmOutcome, NodeError> ensure_vm(const Pass& pass, const kovra::node::VmSpec& spec);

}  // namespace kovra::node_agent
