/*
 * Copies messages between the two pod schemas with generated getters and setters, one function per
 * message type; nested messages go through their own overload. Plain scalars are set without a
 * test, while fields whose presence matters are tested first, because setting them or taking a
 * mutable reference would mark them present. One helper holds the rules for a container's report
 * and serves both the fresh copy and the merge into an existing answer. A field added to a schema
 * is not carried over until a line for it is added here.
 */
#include "kovra/one/convert.h"

#include <string_view>
#include <unordered_map>

#include "kovra/daemon_protos/vmm_wire.h"

namespace kovra::one_convert {
namespace {

// The overloads for nested messages stand ahead of the ContainerSpec one, which calls them by the
// same name.
one::ContainerMountSpec to_agent(const ContainerMountSpec& mount) {
  one::ContainerMountSpec out;
  out.set_volume_name(mount.volume_name());
  out.set_mount_path(mount.mount_path());
  out.set_read_only(mount.read_only());
  out.set_sub_path(mount.sub_path());  // absent reads as ""
  return out;
}

one::ContainerFile to_agent(const ContainerFile& file) {
  one::ContainerFile out;
  out.set_path(file.path());
  out.set_content(file.content());
  out.set_mode(file.mode());
  return out;
}

one::RegistryCredentials to_agent(const RegistryCredentials& creds) {
  one::RegistryCredentials out;
  out.set_registry_host(creds.registry_host());
  out.set_username(creds.username());
  out.set_password(creds.password());
  return out;
}

// The agent's report fields of one container, shared by from_agent and merge_agent_pod.
void copy_report(Container& out, const one::Container& in) {
  out.set_state(in.state());
  out.set_exit_code(in.exit_code());
  // Clearing matters in the merge, where the container may still hold an earlier report: without
  // it an old text would survive a report that has none. On a fresh container it changes nothing.
  if (in.error_message().empty()) {
    out.clear_error_message();
  } else {
    out.set_error_message(in.error_message());
  }
  if (in.started_at() == 0) {
    out.clear_started_at();
  } else {
    out.set_started_at(in.started_at());
  }
  out.set_applied_restart_epoch(in.applied_restart_epoch());
  // Follows presence, not content: a result that is present but empty stays present, unlike an
  // empty error message.
  if (in.has_result()) {
    out.set_result(in.result());
  } else {
    out.clear_result();
  }
}

}  // namespace

one::ContainerSpec to_agent(const ContainerSpec& spec) {
  one::ContainerSpec out;
  out.set_id(spec.id());
  out.set_name(spec.name());
  out.set_image(spec.image());
  *out.mutable_command() = spec.command();
  *out.mutable_args() = spec.args();
  *out.mutable_env() = spec.env();
  out.set_working_dir(spec.working_dir());
  out.set_init(spec.init());
  out.set_ordinal(spec.ordinal());
  out.set_cpu_millis(spec.cpu_millis());
  out.set_memory_mb(spec.memory_mb());
  out.set_restart_epoch(spec.restart_epoch());
  for (const auto& mount : spec.mounts()) *out.add_mounts() = to_agent(mount);
  for (const auto& file : spec.files()) *out.add_files() = to_agent(file);
  if (spec.has_pull_credentials()) *out.mutable_pull_credentials() = to_agent(spec.pull_credentials());
  // A user that is present but empty is set too, so the agent can tell it from an absent one.
  if (spec.has_user()) out.set_user(spec.user());
  return out;
}

one::LogsRequest to_agent(const PodLogsRequest& request) {
  one::LogsRequest out;
  out.set_pod_id(request.pod_id());
  out.set_container_id(request.container_id());
  out.set_follow(request.follow());
  out.set_tail_lines(request.tail_lines());
  out.set_since_bytes(request.since_bytes());
  return out;
}

one::LogStreamRequest to_agent(const PodLogStreamRequest& request) {
  one::LogStreamRequest out;
  out.set_pod_id(request.pod_id());
  out.set_source(request.source());
  out.set_container_id(request.container_id());
  out.set_since_bytes(request.since_bytes());
  out.set_stream(request.stream());
  return out;
}

// Takes id, name and image from the agent, which the merge leaves alone; the other fields share
// the merge's rules.
Container from_agent(const one::Container& container) {
  Container out;
  out.set_id(container.id());
  out.set_name(container.name());
  out.set_image(container.image());
  copy_report(out, container);
  return out;
}

LogChunk from_agent(const one::LogsResponse& chunk) {
  LogChunk out;
  out.set_container_id(chunk.container_id());
  out.set_data(chunk.data());
  out.set_is_stderr(chunk.is_stderr());
  out.set_next_offset(chunk.next_offset());
  return out;
}

PodLogRecord from_agent(const one::LogRecord& record) {
  PodLogRecord out;
  out.set_ts_ns(record.ts_ns());
  out.set_level(record.level());
  out.set_source(record.source());
  out.set_stream(record.stream());
  out.set_container_id(record.container_id());
  out.set_target(record.target());
  out.set_message(record.message());
  out.set_next_offset(record.next_offset());
  return out;
}

PodMetrics from_agent(const one::Metrics& metrics) {
  PodMetrics out;
  out.set_mem_total_kb(metrics.mem_total_kb());
  out.set_mem_free_kb(metrics.mem_free_kb());
  out.set_mem_available_kb(metrics.mem_available_kb());
  out.set_mem_buffers_kb(metrics.mem_buffers_kb());
  out.set_mem_cached_kb(metrics.mem_cached_kb());
  out.set_load1(metrics.load1());
  out.set_load5(metrics.load5());
  out.set_load15(metrics.load15());
  out.set_cpu_user(metrics.cpu_user());
  out.set_cpu_nice(metrics.cpu_nice());
  out.set_cpu_system(metrics.cpu_system());
  out.set_cpu_idle(metrics.cpu_idle());
  out.set_cpu_iowait(metrics.cpu_iowait());
  out.set_num_cpus(metrics.num_cpus());
  out.set_user_hz(metrics.user_hz());
  out.set_procs_running(metrics.procs_running());
  out.set_procs_blocked(metrics.procs_blocked());
  out.set_uptime_secs(metrics.uptime_secs());
  // Has to follow the setters. A load of -0.0 equals 0 but has its sign bit set, so protobuf would
  // write it as a non-default value.
  vmm_wire::clear_negative_zeros(out);
  return out;
}

PodInterfaceInfo from_agent(const one::InterfaceInfo& interface) {
  PodInterfaceInfo out;
  out.set_name(interface.name());
  out.set_mac_address(interface.mac_address());
  out.set_ipv4_address(interface.ipv4_address());
  out.set_ipv4_netmask(interface.ipv4_netmask());
  out.set_ipv4_gateway(interface.ipv4_gateway());
  *out.mutable_ipv4_dns() = interface.ipv4_dns();
  out.set_ipv6_address(interface.ipv6_address());
  out.set_ipv6_gateway(interface.ipv6_gateway());
  *out.mutable_ipv6_dns() = interface.ipv6_dns();
  out.set_delegated_prefix(interface.delegated_prefix());
  return out;
}

PodNetworkInfo from_agent(const one::NetworkInfo& info) {
  PodNetworkInfo out;
  for (const auto& interface : info.interfaces()) *out.add_interfaces() = from_agent(interface);
  return out;
}

void merge_agent_pod(Pod& answer, const one::Pod& agent) {
  if (!agent.ip_address().empty()) answer.set_ip_address(agent.ip_address());
  // Keys and pointers borrow from the agent's message, which must not change while the map is in
  // use.
  std::unordered_map<std::string_view, const one::Container*> reported;
  // Assignment overwrites, so of two entries for b with states 1 and 3 the later one, with state
  // 3, remains.
  for (const auto& container : agent.containers()) reported[container.id()] = &container;
  // Walks the answer's containers, not the agent's: this keeps their order and number, and an
  // agent container without a match is never looked up.
  for (auto& container : *answer.mutable_containers()) {
    auto it = reported.find(container.id());
    if (it != reported.end()) copy_report(container, *it->second);
  }
}

}  // namespace kovra::one_convert
