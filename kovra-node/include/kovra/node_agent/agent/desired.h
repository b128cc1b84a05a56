// The desired slice: the newest assignment the control plane pushed, held in a watch
// channel that the reconcile loop waits on.
//
// Publication keeps the newest assignment by its key (leader term, generation),
// compared as unsigned numbers, term first. The comparison and the replacement happen
// under the channel's exclusive lock, so concurrent publishers leave the greatest key
// whatever their order.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "kovra/base/sync/watch.h"

namespace kovra::node_agent {

enum class Publication {
  Stored,   // nothing was held, or the offered key was greater: the offer is held now
  Kept,     // equal key: the held assignment stays, receivers are woken all the same
  Dropped,  // smaller key: nothing changes, nobody is woken
};

// Whether a publication woke the receivers (and the assignment takes effect).
inline bool takes_effect(Publication p) { return p != Publication::Dropped; }

// (leader_term, generation) of anything that has both, such as a NodeAssignment.
template <typename T>
std::pair<uint64_t, uint64_t> assignment_key(const T& a) {
  return {static_cast<uint64_t>(a.leader_term()), static_cast<uint64_t>(a.generation())};
}

template <typename T>
class BasicDesiredSlice {
 public:
  BasicDesiredSlice() : tx_(sync::watch::channel<std::optional<T>>(std::nullopt).first) {}

  // A copy of the held assignment; none before the first one.
  std::optional<T> current() const { return tx_.borrow(); }

  // A receiver that counts the value held now as seen.
  sync::watch::Receiver<std::optional<T>> subscribe() const { return tx_.subscribe(); }

  // Offers an assignment under the newest-wins rule.
  Publication publish(T offered) {
    Publication outcome = Publication::Dropped;
    tx_.send_modify([&](std::optional<T>& held) {
      if (!held || assignment_key(offered) > assignment_key(*held)) {
        held = std::move(offered);
        outcome = Publication::Stored;
        return true;
      }
      if (assignment_key(offered) == assignment_key(*held)) {
        outcome = Publication::Kept;
        return true;  // the version moves so the loop runs once more on what it has
      }
      return false;
    });
    return outcome;
  }

 private:
  sync::watch::Sender<std::optional<T>> tx_;
};

}  // namespace kovra::node_agent
