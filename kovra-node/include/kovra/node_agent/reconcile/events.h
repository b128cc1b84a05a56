// EventSink: the reconciler's one emitter of resource events (LogEvent records naming a
// resource kind and id, a level and a message) for the control plane.
//
// Every event goes to the node agent's event broadcast (dropped when no Report stream
// listens) and then into the shared 256-entry history that the next Report stream
// replays. `resource_deduped` sends an event for a (kind, id, reason) only when its
// message differs from the last one offered under that key, so conditions that persist
// across passes are reported once; `vm_ok` forgets a VM's "error" and "pending" keys.
//
// A sink without sender and history accepts every call and delivers nothing (the
// direct slice mode). No operation fails.
//
// Threading: used by the reconcile loop's thread; the dedupe map has its own lock, held
// only for one update, never together with the history's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kovra/base/sync/broadcast.h"
#include "kovra/node_agent/agent/agent.h"

namespace kovra::node_agent {

class EventSink {
 public:
  // Delivers nothing.
  EventSink() = default;
  EventSink(std::optional<sync::broadcast::Sender<LogEvent>> sender, std::shared_ptr<EventHistory> history)
      : sender_(std::move(sender)), history_(std::move(history)) {}

  // Sends one event; never deduplicated.
  void resource(std::string_view kind, std::string_view level, std::string_view id, std::string message);
  // Sends one event unless the key "kind:id:reason" last saw the same message. The
  // reason selects the key only; it is not part of the event.
  void resource_deduped(std::string_view kind, std::string_view level, std::string_view id, std::string_view reason,
                        std::string message);
  // `resource` with the kind "vm".
  void vm(std::string_view level, std::string_view id, std::string_view message);
  // Forgets the keys "vm:<id>:error" and "vm:<id>:pending"; sends nothing.
  void vm_ok(std::string_view id);
  // Broadcasts the event (if anyone listens), then keeps it in the history.
  void send(LogEvent event);

 private:
  std::optional<sync::broadcast::Sender<LogEvent>> sender_;
  std::shared_ptr<EventHistory> history_;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> dedupe_;  // key -> hash of the last message offered
};

}  // namespace kovra::node_agent
