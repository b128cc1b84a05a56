/*
 * Builds log events and hands them to a sender and a history, whichever are set. resource_deduped
 * drops a message whose hash equals the last one stored for the same kind, id and reason. vm_ok
 * forgets a VM's error and pending entries, so that a relapse is reported again.
 */
#include "kovra/node_agent/reconcile/events.h"

#include <fmt/format.h>

#include <functional>

namespace kovra::node_agent {
namespace {

uint64_t message_hash(std::string_view message) { return std::hash<std::string_view>{}(message); }

}  // namespace

void EventSink::resource(std::string_view kind, std::string_view level, std::string_view id, std::string message) {
  LogEvent event;
  event.set_kind(std::string(kind));
  event.set_resource_id(std::string(id));
  event.set_level(std::string(level));
  event.set_message(std::move(message));
  send(std::move(event));
}

void EventSink::resource_deduped(std::string_view kind, std::string_view level, std::string_view id,
                                 std::string_view reason, std::string message) {
  const std::string key = fmt::format("{}:{}:{}", kind, id, reason);
  const uint64_t hash = message_hash(message);
  bool repeat;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = dedupe_.try_emplace(key, hash);
    repeat = !inserted && it->second == hash;
    // Only the latest hash is kept per key: messages A, A, B, A send A, B, A.
    it->second = hash;
  }
  // The lock is released by now, so sending does not hold up other threads' lookups.
  if (repeat) return;
  resource(kind, level, id, std::move(message));
}

void EventSink::vm(std::string_view level, std::string_view id, std::string_view message) {
  resource("vm", level, id, std::string(message));
}

void EventSink::vm_ok(std::string_view id) {
  std::lock_guard lock(mu_);
  dedupe_.erase(fmt::format("vm:{}:error", id));
  dedupe_.erase(fmt::format("vm:{}:pending", id));
}

void EventSink::send(LogEvent event) {
  // The sender goes first because the push moves the event away.
  if (sender_) sender_->send(event);
  if (history_) history_->push(std::move(event));
}

}  // namespace kovra::node_agent
