// The VM step of the pass and the disk holds it shares with the pod step.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kovra/node_agent/reconcile/disks.h"
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/node_agent/reconcile/vm.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";

// For event messages: {"a", "b"} gives "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

}  // namespace

// Fills the two hold sets from the volumes of the slice. The sets are independent, so a contested
// local disk that also has a restore checkpoint lands in both.
void apply_disk_holds(Pass& pass) {
  DiskHolds& holds = pass.tables.holds;
  for (const auto& volume : pass.in.slice.volumes()) {
    if (volume.has_restore_checkpoint_id()) holds.rolling_back.insert(volume.volume_id());
    // Ownership is looked up only for local volumes; a contested volume that is not local gets no
    // hold here.
    if (volume.local() && owner_of(pass.in.slice, volume.volume_id()).kind == DiskOwner::Kind::Contested) {
      holds.contested_local.insert(volume.volume_id());
    }
  }
  // Logging waits until the set is complete and reports each id in it once.
  for (const auto& id : holds.contested_local) {
    kovra::tracing::error(kTarget,
                         "a VM and a pod in this slice both name this LOCAL disk; it is served to NEITHER (ADR-0058 "
                         "D2: a local disk has exactly one owner — two guests on one RF=1 copy corrupts it silently)",
                         {{"volume_id", id}});
  }
}

// Brings each VM of the slice in line through ensure_vm and turns the outcome into an event and an
// entry in pass.observed.vms.
void level_vms(Pass& pass) {
  EventSink& events = pass.in.events;
  for (const auto& spec : pass.in.slice.vms()) {
    auto result = ensure_vm(pass, spec);
    if (!result) {
      kovra::tracing::warn(kTarget, "VM reconcile failed; continuing (siblings unaffected)",
                          {{"vm_id", spec.id()}, {"error", result.error().message()}});
      events.resource_deduped("vm", "error", spec.id(), "error", fmt::format("reconcile failed: {}", result.error().message()));
      // A failed VM gets an event but no entry in the observed list, so log_converged neither
      // counts nor lists it. The loop goes on with the next VM.
      continue;
    }
    VmOutcome& out = *result;
    switch (out.kind) {
      case VmOutcome::Kind::Observed:
        events.vm_ok(spec.id());
        // out.vm is dereferenced unchecked here and under DisksRefused, so ensure_vm must supply a
        // VM with both of these kinds.
        pass.observed.vms.push_back({out.vm->id(), out.vm->stop_reason(), out.vm->state() == kovra::VM_STATE_RUNNING, false});
        break;
      case VmOutcome::Kind::Pending:
        events.resource_deduped("vm", "info", spec.id(), "pending",
                                "waiting on dependencies (a block device or vNIC isn't ready); start deferred");
        // The id comes from the spec and the stop reason is 0, because this outcome is not
        // expected to carry a VM. The last field is true only in this case.
        pass.observed.vms.push_back({spec.id(), 0, false, true});
        break;
      case VmOutcome::Kind::DisksRefused:
        events.resource_deduped("vm", "error", spec.id(), "error",
                                fmt::format("disk(s) {} cannot be materialized as declared and were NOT served; the VM "
                                            "keeps running on its current disks and its disk set is left untouched",
                                            joined(out.disks)));
        // The entry matches that of Observed, since the VM keeps its current disks; the refusal
        // itself shows only in the error event.
        pass.observed.vms.push_back({out.vm->id(), out.vm->stop_reason(), out.vm->state() == kovra::VM_STATE_RUNNING, false});
        break;
      case VmOutcome::Kind::RollbackHeld:
        events.resource_deduped("vm", "info", spec.id(), "pending",
                                fmt::format("disk(s) {} are being rolled back to a checkpoint and are not served; the "
                                            "VM stays off until the rollback request is closed",
                                            joined(out.disks)));
        // The VM may or may not exist under a rollback hold, hence the check before reading its
        // stop reason, with 0 as the fallback. It is reported as not running and not pending.
        pass.observed.vms.push_back({spec.id(), out.vm ? out.vm->stop_reason() : 0, false, false});
        break;
    }
  }
}

}  // namespace kovra::node_agent
