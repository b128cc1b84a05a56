// Copies between the VM manager's pod messages (package kovra) and the in-guest agent's (package
// kovra.one). The two schemas share field names but not always numbers or presence, so every copy
// goes field by field by name, never through the encoded bytes.
#pragma once

#include "kovra/one.pb.h"
#include "kovra/vmm.pb.h"

namespace kovra::one_convert {

// Requests towards the agent.

// Every field by name; a mount's `sub_path`, absent or empty, becomes the agent's plain empty
// string (not written). `pull_credentials` and `user` keep their presence.
one::ContainerSpec to_agent(const ContainerSpec& spec);
// `container_id` absent becomes empty; `serial` has no agent counterpart.
one::LogsRequest to_agent(const PodLogsRequest& request);
one::LogStreamRequest to_agent(const PodLogStreamRequest& request);

// Answers from the agent.

// Field by field; `error_message` is present only when the agent's text is non-empty,
// `started_at` only when the agent's value is non-zero, `result` as the agent sent it.
Container from_agent(const one::Container& container);
LogChunk from_agent(const one::LogsResponse& chunk);
PodLogRecord from_agent(const one::LogRecord& record);
// Values copied unchanged, except that a −0.0 becomes +0.0 so that it is not written.
PodMetrics from_agent(const one::Metrics& metrics);
PodInterfaceInfo from_agent(const one::InterfaceInfo& interface);
PodNetworkInfo from_agent(const one::NetworkInfo& info);

// Merges the agent's report into a pod answer built from the pod record. A non-empty agent
// `ip_address` replaces the answer's. Each answer container whose `id` the agent reports (the
// last entry wins on a repeated id) takes the report's state, exit code, error message,
// start time, applied restart epoch and result, with the presence rules of from_agent; its id,
// name and image stay. Unreported containers stay as they are; agent containers the answer does
// not list are dropped. The agent's pod id, name, state and error message are not used.
void merge_agent_pod(Pod& answer, const one::Pod& agent);

}  // namespace kovra::one_convert
