#include "kovra/stor_node/net/conn_slots.h"

#include <condition_variable>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "kovra/stor_node/net/log_limit.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

namespace detail {

using Clock = std::chrono::steady_clock;

struct SlotEntry {
  std::stop_source source;
  Clock::time_point accepted = Clock::now();
  bool spoke = false;
  bool ended = false;  // ended for a newer connection
};

struct SlotTable {
  explicit SlotTable(ConnLimit l) : limit(std::move(l)) {}
  ConnLimit limit;
  mutable std::mutex mu;
  std::condition_variable freed;
  std::list<std::shared_ptr<SlotEntry>> entries;  // in accept order
  LogLimit refusals;
  LogLimit evictions;
};

}  // namespace detail

namespace {
constexpr std::string_view kTarget = "kovra_stor_node::transport";
}

ConnSlots::Slot::Slot(std::shared_ptr<detail::SlotTable> table, std::shared_ptr<detail::SlotEntry> entry,
                      std::stop_token owner)
    : table_(std::move(table)), entry_(std::move(entry)) {
  link_.emplace(std::move(owner), LinkStop{entry_->source});
}

ConnSlots::Slot::~Slot() {
  link_.reset();
  {
    std::lock_guard lock(table_->mu);
    table_->entries.remove(entry_);
  }
  table_->freed.notify_all();
}

std::stop_token ConnSlots::Slot::stop_token() const { return entry_->source.get_token(); }

void ConnSlots::Slot::spoke() {
  std::lock_guard lock(table_->mu);
  entry_->spoke = true;
}

ConnSlots::ConnSlots(ConnLimit limit) : table_(std::make_shared<detail::SlotTable>(std::move(limit))) {
  if (table_->limit.cap == 0) table_->limit.cap = 1;
}

ConnSlots::~ConnSlots() = default;

size_t ConnSlots::in_use() const {
  std::lock_guard lock(table_->mu);
  return table_->entries.size();
}

std::unique_ptr<ConnSlots::Slot> ConnSlots::admit(std::string_view peer, std::stop_token owner) {
  auto& t = *table_;
  std::unique_lock lock(t.mu);
  auto give_up = detail::Clock::now() + t.limit.evict_wait;
  while (t.entries.size() >= t.limit.cap && !owner.stop_requested()) {
    // The oldest connection that never completed a request gives way once it had its chance;
    // when it has not had it yet, the newcomer waits for that moment (or for a slot to free).
    std::shared_ptr<detail::SlotEntry> oldest_silent;
    bool releasing = false;  // a connection was ended and its task has not let go yet
    for (const auto& e : t.entries) {
      releasing = releasing || e->ended;
      if (!oldest_silent && !e->spoke && !e->ended) oldest_silent = e;
    }
    auto now = detail::Clock::now();
    if (oldest_silent && now - oldest_silent->accepted >= t.limit.evict_after) {
      oldest_silent->ended = true;
      lock.unlock();
      oldest_silent->source.request_stop();  // shuts its socket down: its task ends and frees the slot
      if (auto held = t.evictions.admit()) {
        kovra::tracing::debug(kTarget, "ending a silent connection to make room for a new one",
                              {{"listener", t.limit.listener}, {"peer", peer}, {"suppressed", *held}});
      }
      lock.lock();
      continue;
    }
    if (!oldest_silent && !releasing) break;  // nobody to give way: refused at once
    if (now >= give_up) break;
    auto wake = give_up;
    if (oldest_silent) wake = std::min(wake, oldest_silent->accepted + t.limit.evict_after);
    t.freed.wait_until(lock, wake);
  }
  if (t.entries.size() >= t.limit.cap) {
    lock.unlock();
    if (auto held = t.refusals.admit()) {
      kovra::tracing::warn(kTarget, "refusing a connection: every slot of the listener is taken",
                           {{"listener", t.limit.listener}, {"peer", peer}, {"cap", static_cast<uint64_t>(t.limit.cap)},
                            {"suppressed", *held}});
    }
    return nullptr;
  }
  auto entry = std::make_shared<detail::SlotEntry>();
  t.entries.push_back(entry);
  lock.unlock();
  return std::unique_ptr<Slot>(new Slot(table_, std::move(entry), std::move(owner)));
}

}  // namespace kovra::stor_node
