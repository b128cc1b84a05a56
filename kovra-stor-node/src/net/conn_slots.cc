#include "kovra/stor_node/net/conn_slots.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kovra/stor_node/net/log_limit.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

namespace detail {

using Clock = std::chrono::steady_clock;

struct SlotEntry {
  explicit SlotEntry(std::string p) : peer(std::move(p)) {}
  std::stop_source source;
  std::string peer;
  Clock::time_point accepted = Clock::now();
  // Orders the connection's note of a request with its ending for a newcomer: a connection is
  // either ended before it notes a request (and then does not answer it), or seen with it.
  std::mutex mu;
  bool spoke = false;              // it has sent a whole request
  bool holds = false;              // what it holds keeps its slot
  Clock::time_point last_request;  // when it last noted a request
  // Ended for a newer connection: set under both the table's lock and `mu`.
  bool ended = false;

  // Since when the connection does no work, or nullopt when it holds its slot. Under `mu`.
  std::optional<Clock::time_point> idle_since() const {
    if (!spoke) return accepted;
    if (holds) return std::nullopt;
    return last_request;
  }
};

struct SlotTable {
  explicit SlotTable(ConnLimit l) : limit(std::move(l)) {}
  ConnLimit limit;
  mutable std::mutex mu;
  std::condition_variable freed;
  std::list<std::shared_ptr<SlotEntry>> entries;  // in accept order
  LogLimit refusals;
  LogLimit evictions;
  LogLimit idle_evictions;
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

bool ConnSlots::Slot::active(bool holds) {
  std::lock_guard lock(entry_->mu);
  if (entry_->ended) return false;
  entry_->spoke = true;
  entry_->holds = holds;
  if (!holds) entry_->last_request = detail::Clock::now();
  return true;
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
    auto now = detail::Clock::now();
    // Connections already ended for a newcomer free their slots once their tasks let go: when
    // they are enough to make room, the newcomer waits for them rather than ending more.
    size_t ending = 0;
    for (const auto& e : t.entries) ending += e->ended;
    if (t.entries.size() - ending < t.limit.cap) {
      if (now >= give_up) break;
      t.freed.wait_until(lock, give_up);
      continue;
    }
    // The connection that may give way: the oldest silent one, else the one idle longest among
    // those that hold nothing. When it has not been idle long enough yet, the newcomer waits for
    // that moment (or for a slot to free).
    std::shared_ptr<detail::SlotEntry> giver;
    detail::Clock::time_point giver_idle{};
    bool giver_silent = false;
    for (const auto& e : t.entries) {
      if (e->ended) continue;
      std::optional<detail::Clock::time_point> idle;
      bool silent;
      {
        std::lock_guard entry_lock(e->mu);
        idle = e->idle_since();
        silent = !e->spoke;
      }
      if (!idle) continue;
      if (!giver || (silent && !giver_silent) || (silent == giver_silent && *idle < giver_idle)) {
        giver = e;
        giver_idle = *idle;
        giver_silent = silent;
      }
    }
    if (giver && now - giver_idle >= t.limit.evict_after) {
      {
        std::lock_guard entry_lock(giver->mu);
        if (giver->idle_since() != giver_idle) continue;  // it took a request meanwhile: look again
        giver->ended = true;
        // Raised before its next note can look, so that it never answers once ended. This shuts
        // its socket down: its task ends and frees the slot.
        giver->source.request_stop();
      }
      lock.unlock();
      if (giver_silent) {
        if (auto held = t.evictions.admit()) {
          kovra::tracing::debug(kTarget, "ending a silent connection to make room for a new one",
                                {{"listener", t.limit.listener}, {"peer", peer}, {"suppressed", *held}});
        }
      } else if (auto held = t.idle_evictions.admit()) {
        const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - giver_idle).count();
        kovra::tracing::warn(kTarget, "ending an idle connection that holds nothing to make room for a new one",
                             {{"listener", t.limit.listener}, {"ended", giver->peer}, {"peer", peer},
                              {"idle_ms", static_cast<uint64_t>(idle_ms)}, {"suppressed", *held}});
      }
      lock.lock();
      continue;
    }
    if (!giver) break;  // nobody to give way: refused at once
    if (now >= give_up) break;
    t.freed.wait_until(lock, std::min(give_up, giver_idle + t.limit.evict_after));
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
  auto entry = std::make_shared<detail::SlotEntry>(std::string(peer));
  t.entries.push_back(entry);
  lock.unlock();
  return std::unique_ptr<Slot>(new Slot(table_, std::move(entry), std::move(owner)));
}

}  // namespace kovra::stor_node
