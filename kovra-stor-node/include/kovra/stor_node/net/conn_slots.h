// ConnSlots: the connections of one listener, at most `cap` at once, so that no client can take
// a node's threads and memory by opening connections.
//
// A connection holds a slot from its accept until its task ends (the Slot is destroyed). While
// every slot is taken, a new connection takes the slot of one connection that does no work, once
// that one has been idle for `evict_after`: first the oldest connection that has not sent a whole
// request yet (idle since its accept), else the connection that has been idle longest among those
// whose owner said that they hold nothing (Slot::active with false: a replica connection with no
// open chunk; idle since its last request). That one connection is ended (its slot's stop token is
// raised) and its slot goes to the newcomer as soon as its task has let go; the newcomer waits for
// that slot rather than ending more connections. It waits at most `evict_wait`; when no connection
// may give way, or no slot comes free in that time, it is refused: the caller closes it at once,
// and a rate-limited WARN names the listener, the peer and the cap. A connection that holds
// something (Slot::spoke, or Slot::active with true) is never ended for another. Ending a
// connection that had completed a request is logged (WARN, rate-limited); ending a silent one is
// not worth more than a debug line. The accept loop accepts nothing else while a newcomer waits.
//
// A connection notes each request (Slot::active) once it has its whole request and again before
// its answer can leave; a connection is ended for a newcomer either before such a note, which then
// tells it not to answer, or not at all: none is ever ended for idleness once it has been answered.
//
// Threading: `admit` runs on the accept loop's thread; a Slot belongs to its connection's task.
// The shared state outlives the ConnSlots object for as long as a Slot lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kovra::stor_node {

namespace detail {
struct SlotTable;
struct SlotEntry;
}  // namespace detail

struct ConnLimit {
  std::string listener;  // named in log events ("replica", "repair")
  size_t cap = 512;
  std::chrono::milliseconds evict_after{1000};
  // How long a new connection waits for an ended connection's slot.
  std::chrono::milliseconds evict_wait{2000};
};

class ConnSlots {
 public:
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Raised when the connection is ended for a newer one, or when the owner's stop token is.
    std::stop_token stop_token() const;
    // The connection has a whole request: it keeps its slot from now on. False when it has been
    // ended for a newer connection (its stop token is raised by then): it must not answer.
    bool spoke() { return active(true); }
    // The connection has a whole request, or is about to answer one; `holds` tells whether it
    // holds work that keeps its slot (until the next call). One that holds nothing may give its
    // slot up once idle long enough. False when it has been ended for a newer connection (its stop
    // token is raised by then): it must not answer.
    bool active(bool holds);

   private:
    friend class ConnSlots;
    struct LinkStop {
      std::stop_source source;
      void operator()() { source.request_stop(); }
    };
    Slot(std::shared_ptr<detail::SlotTable> table, std::shared_ptr<detail::SlotEntry> entry, std::stop_token owner);

    std::shared_ptr<detail::SlotTable> table_;
    std::shared_ptr<detail::SlotEntry> entry_;
    std::optional<std::stop_callback<LinkStop>> link_;
  };

  explicit ConnSlots(ConnLimit limit);
  ~ConnSlots();

  // A slot for a newly accepted connection from `peer`, or nullptr when it is refused (logged).
  // The slot's stop token is also raised by `owner`.
  std::unique_ptr<Slot> admit(std::string_view peer, std::stop_token owner);

  // Connections holding a slot.
  size_t in_use() const;

 private:
  std::shared_ptr<detail::SlotTable> table_;
};

}  // namespace kovra::stor_node
