// The steps of the reconcile pass, in the order the pass runs them. Each step reads the
// slice and the tables of the steps before it and fills its part of the observation.
//
// Steps that return a result are hard: their error ends the pass. Every other step
// contains its own failures (see pass.h). Steps marked "placeholder" do not drive their
// daemon yet and leave their part of the observation empty.
#pragma once

#include <expected>

#include "kovra/node_agent/error.h"
#include "kovra/node_agent/reconcile/pass.h"

namespace kovra::node_agent {

// 1. The storage node's Info becomes the observation's storage facet; a failure is a
//    DEBUG line and no facet this pass. The data address in Daemons is taken from the
//    answer only while it is unknown (the start-up probe failed); once known it stays.
void probe_storage_facet_step(Pass& pass);

// 2. Networks, one ensure_network per slice network in order (nics.h). Hard: the first
//    failure ends the pass.
std::expected<void, NodeError> level_networks(Pass& pass);

// 3. The lookup tables volumes_by_id and templates_by_id (a later duplicate id wins).
void build_lookup_tables(Pass& pass);

// 4. The own-chunks keep-set (chunks.h) pushed to the storage node with OwnChunks; a
//    failed push is a DEBUG line. With garbage collection off it is pushed with
//    no_reclaim: the storage node learns the chunks' peers and reclaims nothing.
void push_own_chunks(Pass& pass);

// 5. Disk holds: the single-owner rule for local disks (one ERROR line per contested
//    disk) and the volumes under an open in-place rollback request.
void apply_disk_holds(Pass& pass);

// 6. In-place checkpoint rollbacks: each volume with a restore request is added to
//    rolling_back and, unless RollbackMemory holds its outcome, restored on the storage
//    node once it is proven unserved; final outcomes are remembered and reported.
void roll_back_in_place(Pass& pass);

// 7. vNICs, one ensure_nic per slice vNIC (nics.h); fills attached_nics and the vNIC
//    list. A failing vNIC is a warning; its siblings go on.
void level_nics(Pass& pass);

// 8. First mid-pass publication: the vNIC list.
void publish_nics(Pass& pass);

// 9-17. Pushes and polls of the network daemon: security groups, border gateway (only
//    with a border router; fills the route list), external routes, floating IPs (the
//    floating-IP list), load-balancer members and target health (the target list),
//    load-balancer frontends, endpoint backends, load-balancer datapath status (the
//    datapath list), NAT gateways (the NAT gateway list). Each push carries the whole
//    desired list on every pass; a failure is a warning and leaves its list empty.
void push_security_groups(Pass& pass);
void push_border_gateway(Pass& pass);
void push_external_routes(Pass& pass);
void push_floating_ips(Pass& pass);
void push_lb_members(Pass& pass);
void push_lb_frontends(Pass& pass);
void push_endpoint_backends(Pass& pass);
void poll_lb_datapath(Pass& pass);
void push_nat_gateways(Pass& pass);

// 18. Second mid-pass publication: the route, floating-IP and NAT gateway lists.
void publish_edge(Pass& pass);

// 19. VMs, one ensure_vm per slice VM in order (vm.h).
void level_vms(Pass& pass);

// 20. Pods, one ensure_pod per slice pod in order (pods.h); a failing pod is a warning.
void level_pods(Pass& pass);

// 21. The load-balancer liveness gate over target_liveness at the pass's clock (lb.h).
void gate_lb_targets(Pass& pass);

// 22. The system update step, only with a state directory (system_step.h).
void run_system_step(Pass& pass);

// 23. Garbage collection of VMs, pods and vNICs (gc_vms, gc_pods, then gc_nics of
//     nics.h), only with the flag set. Hard: the first failed list or delete ends the pass.
std::expected<void, NodeError> collect_garbage(Pass& pass);
// Its parts: every listed VM the slice does not name is stopped (when running) and
// deleted; every listed pod the slice does not name is stopped and force-deleted. A
// failed stop is ignored.
std::expected<void, NodeError> gc_vms(Pass& pass);
std::expected<void, NodeError> gc_pods(Pass& pass);

// 24. Serving health: ReportVolumes fills the volume list and served_volumes (left
//     unset when the poll fails).
void observe_serving_health(Pass& pass);

// 25. Checkpoints per local volume: pending desired ones taken, torn and surplus ones
//     deleted, the existing ones reported.
void level_checkpoints(Pass& pass);

// 26. Backups per volume with a backup job: freeze, ship, report, and removal of a
//     freeze this pass made. A job that a freeze left behind keeps from running is skipped,
//     and reported as not running from its third skipped pass in a row; a freeze left
//     behind by a withdrawn job is removed once the storage node lets it go (backups.h).
void run_backups(Pass& pass);

}  // namespace kovra::node_agent
