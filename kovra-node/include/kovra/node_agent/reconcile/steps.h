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
//    DEBUG line and no facet this pass. Never changes the data address in Daemons.
void probe_storage_facet_step(Pass& pass);

// 2. Networks, one per slice network in order (placeholder). Hard.
std::expected<void, NodeError> level_networks(Pass& pass);

// 3. The lookup tables volumes_by_id and templates_by_id (a later duplicate id wins).
void build_lookup_tables(Pass& pass);

// 4. The own-chunks keep-set pushed to the storage node (placeholder).
void push_own_chunks(Pass& pass);

// 5. Disk holds: the single-owner rule for local disks (one ERROR line per contested
//    disk) and the volumes under an open in-place rollback request.
void apply_disk_holds(Pass& pass);

// 6. In-place checkpoint rollbacks (placeholder).
void roll_back_in_place(Pass& pass);

// 7. vNICs, one per slice vNIC; fills attached_nics and the vNIC list (placeholder).
void level_nics(Pass& pass);

// 8. First mid-pass publication: the vNIC list.
void publish_nics(Pass& pass);

// 9-17. Pushes and polls of the network daemon (placeholders): security groups, border
//    gateway, external routes, floating IPs, load-balancer members and target health,
//    load-balancer frontends, endpoint backends, load-balancer datapath status, NAT
//    gateways.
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

// 20. Pods, one per slice pod in order (placeholder).
void level_pods(Pass& pass);

// 21. The load-balancer liveness gate over target_liveness (placeholder).
void gate_lb_targets(Pass& pass);

// 22. The system update step, only with a state directory (placeholder).
void run_system_step(Pass& pass);

// 23. Garbage collection of VMs, pods and vNICs, only with the flag set (placeholder).
//     Hard.
std::expected<void, NodeError> collect_garbage(Pass& pass);

// 24. Serving health from ReportVolumes (placeholder).
void observe_serving_health(Pass& pass);

// 25. Checkpoints per local volume (placeholder).
void level_checkpoints(Pass& pass);

// 26. Backups per volume with a backup job (placeholder).
void run_backups(Pass& pass);

}  // namespace kovra::node_agent
