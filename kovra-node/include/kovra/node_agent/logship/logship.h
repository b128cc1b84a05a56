// The log shipper: one task that, while a Report stream is open, pulls the new log
// output of the host's pods from the VM manager every few seconds and publishes it as
// LogEvents on the node's event broadcast (never into the history, so a control plane
// that connects later does not get it).
//
// Offsets: per pod and log source the shipper remembers the byte offset shipped so far
// (in memory only: after a restart every source is read again from 0) and asks only for
// what lies beyond it. Entries of pods that left the observed state are dropped.
//
// Paths: it starts in structured mode (PodLogStream per source: the in-guest agent, the
// guest kernel, and stdout and stderr of every container; one record per line). The
// first UNIMPLEMENTED answer switches it for good to the console/container path
// (PodLogs for the serial console and each container, split into lines here). The two
// paths keep their offsets under different keys.
//
// Room: it keeps the events queued in the broadcast (held for at least one subscribed
// receiver) at or below 896 of the 1024, leaving the rest to the other producers; what
// does not fit stays at its offset for a later cycle. At most 800 records or lines are
// published per source and cycle.
//
// Bounds: every VM manager call has a deadline; a call that runs out of it has failed
// (nothing of it is published, the offset stays). One call keeps at most
// `buffer_limit` bytes (of records or of console bytes): the call is then ended and the
// offset moves only past what was kept.
//
// Threading: one task; VM manager calls are made one at a time. The observed-state lock
// is held only to copy pod and container ids. Stop cancels the call in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/node_agent/agent/agent.h"
#include "kovra/vmm.grpc.pb.h"

namespace kovra::node_agent {

// Queued events at which the shipper holds back.
inline constexpr size_t kShipRoomLimit = 896;
// Records or lines published per source and cycle at most.
inline constexpr size_t kShipMaxPerSource = 800;
// A console answer this long without a newline is shipped as one line.
inline constexpr size_t kShipLongLine = 262144;
// Bytes one VM manager call may bring: 4 MiB less headroom, so that one event made
// of a whole buffer still fits a 4 MiB gRPC message on its way to the control plane.
inline constexpr size_t kShipBufferLimit = 4 * 1024 * 1024 - 64 * 1024;

struct LogShipSettings {
  std::chrono::milliseconds interval{3000};       // pause between cycles
  std::chrono::milliseconds call_deadline{30000};  // per VM manager call
  size_t buffer_limit = kShipBufferLimit;          // bytes kept per call

  // The interval from KOVRA_LOG_SHIP_INTERVAL_SECS (whole seconds; 3 when unset,
  // unparsable or 0); the other settings at their defaults.
  static LogShipSettings from_env();
};

// One log source of a pod (structured mode).
struct LogSource {
  std::string container_id;  // empty for the pod-level sources
  std::string source;        // "kovra-one", "kernel" or "container"
  std::string stream;        // "stdout" or "stderr" for containers, else empty

  // The offset key: "{source}|{container_id}|{stream}".
  std::string key() const;
  friend bool operator==(const LogSource&, const LogSource&) = default;
};

// The sources of a pod whose containers have these ids: the in-guest agent, the kernel,
// then stdout and stderr of each container in order.
std::vector<LogSource> build_sources(const std::vector<std::string>& container_ids);

struct SplitLines {
  std::vector<std::string> lines;
  size_t consumed = 0;  // bytes up to and including the newline of the last line taken
};

// The complete lines of `bytes` (UTF-8, invalid sequences replaced; trailing CRs
// removed; empty lines skipped but consumed), at most `cap` of them. Bytes after the
// last newline are never a line.
SplitLines split_lines_capped(std::string_view bytes, size_t cap);

// The level of a console line: the first of the whitespace-separated tokens between
// a leading "[" and the first "]" that names one ("WARN"/"WARNING" warn, "INFO" info,
// "ERROR" error, "DEBUG"/"TRACE" debug; case-sensitive), else "info".
std::string_view parse_serial_level(std::string_view line);

// The labels of a shipped line: {"pod":<pod id>} and, with a target,
// {"pod":<pod id>,"target":<target>}, as compact JSON with every text escaped.
std::string labels_json(std::string_view pod_id, std::string_view target = {});

// What the shipper may still publish with `queued` events in the broadcast.
size_t ship_room(size_t queued);

class LogShipper {
 public:
  LogShipper(std::shared_ptr<kovra::PodService::Stub> pods, std::shared_ptr<ObservedSlot> observed,
             sync::broadcast::Sender<LogEvent> events, LogShipSettings settings = {});

  // One cycle: nothing at all while no receiver is subscribed; otherwise every pod
  // observed running, stopped or failed, in the slot's order.
  void cycle(std::stop_token stop = {});

  bool structured() const { return structured_; }
  // The offset stored for a pod's source key, none when there is none.
  std::optional<uint64_t> offset(const std::string& pod_id, const std::string& key) const;

 private:
  struct Pod {
    std::string id;
    std::vector<std::string> containers;
  };

  // Structured steps of one pod; false when PodLogStream is not implemented.
  bool ship_structured_pod(const Pod& pod, std::stop_token stop);
  void ship_records(const std::string& pod_id, const std::string& key, const std::vector<kovra::PodLogRecord>& records);
  // Console/container steps of one pod.
  void ship_source(const std::string& pod_id, const std::string& key, std::string_view kind, std::string_view id,
                   std::string_view source, std::string_view stream, bool serial, std::stop_token stop);
  void publish(std::string_view kind, std::string_view id, std::string_view pod_id, std::string_view source,
               std::string_view stream, std::string line, std::string_view level);
  uint64_t offset_or_zero(const std::string& pod_id, const std::string& key) const;

  std::shared_ptr<kovra::PodService::Stub> pods_;
  std::shared_ptr<ObservedSlot> observed_;
  sync::broadcast::Sender<LogEvent> events_;
  LogShipSettings settings_;
  bool structured_ = true;
  std::map<std::pair<std::string, std::string>, uint64_t> offsets_;
};

// The task body: a cycle every interval (counted from the end of the previous one, so
// the first comes one interval after the start) until stop.
void log_ship_loop(LogShipperContext ctx, LogShipSettings settings);
// The same with the settings from the environment, read once now.
void log_ship_loop(LogShipperContext ctx);

}  // namespace kovra::node_agent
