// InflightRecord: what a back end has taken from its queues and not yet put on their used rings,
// kept in a small file mapped shared into the process, so that a back end started after this one
// died (SIGKILL included: the stores are in the page cache the moment they are made) serves every
// chain that this one left unfinished exactly once, although chains reach the used ring in the
// order they finish rather than the order they were taken. It is the back end's own record: the
// front end knows nothing of it and negotiates nothing for it. A host crash takes the guest with
// it, so nothing here is ever synced to disk.
//
// The file ("<socket name without its extension>.inflight" beside the socket, mode 0600) holds a
// header and one section per queue: the rings the section belongs to (size and the front end's
// addresses of the descriptor table, available and used rings), the taking position `next` (how
// many chains were ever taken from the available ring, counted in 64 bits; its low 16 bits are the
// next available index) and one slot per head (a spare one for a head outside the ring): free,
// taken at position p, or being put on the used ring at used index u.
//
// The queue (Vring) makes its stores in this order, and every kill between two of them leaves a
// record that a later back end reads exactly:
//   take     slot h := taken(p = next), then next := p + 1
//   publish  slot h := publishing(u = used index), then the used element and the used index
//            (the ring's own stores), then slot h := free
// So at any moment (next - used index) mod 2^16 is the number of chains taken and not on the used
// ring: the slots taken before `next`, plus the one being published while the used index has not
// passed it. `resume` checks exactly that against the rings when a front end sets them up, with the
// available index no more than a ring ahead of `next` and each outstanding head still in its
// available-ring entry where the guest cannot have overwritten it; a record that passes is taken up
// (chains to serve again, in taking order, and the next available index), any other is left for
// `start` to begin afresh at the front end's used index. A guest that reset its device, another
// front end, rings at other addresses or a record of another layout therefore never resume.
//
// One connection holds the file at a time: `open` takes an exclusive lock on it, which a second
// opener (a front end of a later serving while an earlier one still finishes its requests) is
// refused, and which a process loses when it dies.
//
// Threading: a QueueRecord is written under its queue's lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/stor_agent/vhost_user/error.h"
#include "kovra/stor_agent/vhost_user/mapped_file.h"

namespace kovra::stor_agent::vhost_user {

// The rings of one queue as the front end set them up.
struct RingIdentity {
  uint16_t size = 0;
  uint64_t desc = 0, avail = 0, used = 0;  // front-end addresses
  bool operator==(const RingIdentity&) const = default;
};

// What the rings show when the front end sets them up.
struct RingView {
  uint16_t used_idx = 0;
  uint16_t avail_idx = 0;
  // The head in available-ring entry `entry` (below the ring size); nullopt when unreadable.
  std::function<std::optional<uint16_t>(uint16_t entry)> avail_entry;
};

// One queue's section of the record.
class QueueRecord {
 public:
  static constexpr size_t kSlots = 257;  // the largest ring's heads, and a spare for a head outside the ring

  struct Resumed {
    uint16_t next_avail = 0;     // where taking goes on
    std::vector<uint16_t> heads;  // taken and never on the used ring, in taking order: served again
  };
  // Takes the record up for `ring` as `view` shows it, settling the slot a kill left half
  // published; the reason when the record does not match the rings (then nothing is written).
  std::expected<Resumed, std::string> resume(const RingIdentity& ring, const RingView& view);
  // Begins afresh for `ring`, taking from available index `next_avail` with nothing outstanding.
  void start(const RingIdentity& ring, uint16_t next_avail);

  // The stores of take and publish, in the order above.
  void take(uint16_t head);
  void publishing(uint16_t head, uint16_t used_at);
  void published(uint16_t head);

  // For tests: stores beyond the next `*stores_left` are dropped, as if the process had been killed
  // there (nullptr: none is).
  void kill_after(int64_t* stores_left) { stores_left_ = stores_left; }

  // The file's layout (inflight.cc).
  struct Slot;
  struct Section;

 private:
  friend class InflightRecord;
  explicit QueueRecord(Section* s) : s_(s) {}
  Slot& slot_of(uint16_t head) const;
  template <typename T>
  void put(T& field, T value);

  Section* s_;
  int64_t* stores_left_ = nullptr;
};

class InflightRecord {
 public:
  // Where the record of the socket at `socket_path` lives.
  static std::filesystem::path path_beside(const std::filesystem::path& socket_path);
  // Opens (or creates, mode 0600) the record at `path` with `queues` sections and locks it; a file
  // of another layout starts afresh, and something at the path that is no record of ours (not a
  // regular file, another user's, or linked from another path as well: mapped_file.h) is removed
  // and the record made anew. Null while another holder (an earlier connection still finishing
  // its requests) has it locked; fails when the file cannot be made or mapped.
  static Result<std::unique_ptr<InflightRecord>> open(const std::filesystem::path& path, size_t queues);
  // Removes the record at `path` (nothing there is no error).
  static Result<void> remove(const std::filesystem::path& path);
  ~InflightRecord();
  InflightRecord(const InflightRecord&) = delete;
  InflightRecord& operator=(const InflightRecord&) = delete;

  size_t queues() const { return queues_.size(); }
  QueueRecord& queue(size_t index) { return queues_[index]; }

 private:
  InflightRecord() = default;

  std::unique_ptr<MappedFile> file_;
  std::vector<QueueRecord> queues_;
};

}  // namespace kovra::stor_agent::vhost_user
