// StoreHistory: what this store can show of the chunks it holds no copy of.
//
// A replica that lacks a chunk is an empty replica only if it never held the chunk while a write
// that a quorum acknowledged could have reached it: then every such write is on a quorum of the
// others, as with any replica that missed it. A store that lost its copy (a replaced disk, a chunk
// directory removed), or cannot tell, must never be counted so, or it outvotes a flushed write
// with zeros. So the store keeps its own history, and a node answers for a chunk it lacks only
// what that history shows:
//   - Lost: this store held a copy (made by a write, a repair or a restore; or there when the
//     history began) and no longer does;
//   - NeverHeld since epoch M: its keep-set has named the chunk continuously since a push of
//     placement epoch M, the store there throughout and never holding it; M is the earliest epoch
//     of writes for which it is an empty replica (an activation holds it against the epochs the
//     holders' data carry, `data_since`). Shown at epoch S besides: it was shown at S that no
//     quorum had ever flushed the chunk (an activation reached every replica and none held
//     anything, or a cold restore heard enough peers holding none), so every write a quorum
//     flushed since is of S or later, which bounds the chunk's data where no copy is reached;
//   - Unknown: the keep-set named the chunk at its first push after the history began (the store
//     is new, or was made by an earlier release): a store here before it may have held the chunk.
//     A cold restore that hears enough peers holding nothing shows it never held (NeverHeld from
//     the epoch then), or makes it a full copy;
//   - NotNamed: its keep-set does not name the chunk (a placement change it has not been told of);
//   - NoKeepSet: no keep-set has ever reached this store, so it cannot show membership of any
//     placement (deployments without a node agent), until an activation that reached every
//     replica of the placement and found none holding anything tells it (NeverHeld from then).
// Only NeverHeld counts as an empty replica. For a chunk it holds, the node also says the lowest
// placement epoch its data may have been written under (`data_since`): the epoch of the session
// whose write made the copy, lowered to the source's whenever a repair or restore brings a peer's
// data in, and unknown for copies older than the history or made from a peer that cannot tell.
//
// File "<store>/.store-history", lines of text, each "<crc> <record>" where <crc> is the CRC-32C
// of <record> in 8 lowercase hex digits:
//   "kovra-stor-noded store history v1 <new|adopted> <16 hex digits> owner=<node>"
//                                                           first line: how it began, and whose it
//                                                           is (the release before wrote no owner)
//   "pushed"                                                the first keep-set push has been seen
//   "<chunk> held=<0|1> named=<0|1> member=<epoch|-> data=<epoch|-> shown=<epoch|->"
//                                                           a chunk's state, latest wins
//   "forget <chunk>"                                        nothing is kept of the chunk any more
// A record that changes what the store can show is appended and synced before the caller goes on
// (a chunk is recorded held before anything of it is committed: files that writes made and no
// flush committed hold nothing a quorum could need, and their loss is no lost copy); the file is written anew, crash-safely, once it
// holds more than twice the records it needs. A last line that a crash cut short is no record. A
// file that cannot be read as above is set aside (renamed "<file>.damaged.<n>") and the history
// begins again as adopted, which shows nothing of what the store lacks: safe, but such chunks
// count for nothing until restored.
//
// Threading: every member may be called from any thread; appends are serialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kovra/base/chunk_id.h"

namespace kovra::stor_node {

inline constexpr std::string_view kStoreHistoryFile = ".store-history";

// What the store can show of a chunk it holds no copy of.
struct Absence {
  enum class Kind { NeverHeld, Lost, Unknown, NotNamed, NoKeepSet };
  Kind kind = Kind::NoKeepSet;
  uint64_t member_since = 0;  // NeverHeld: the epoch since which
  std::optional<uint64_t> shown_since;  // NeverHeld: the epoch at which no flush was shown anywhere
  // The node's answer ("holds no copy of chunk ..."), naming the chunk and saying why.
  std::string text;
};

// The node a store history belongs to: this machine's id (/etc/machine-id, else its host name) and
// the node's listen address, as given at start.
std::string store_owner(std::string_view listen_addr);

class StoreHistory {
 public:
  static constexpr size_t kMaxFileBytes = size_t{64} << 20;

  // Opens the store's history, beginning it when there is none: new when the store holds no
  // chunk, adopted (showing nothing of what it lacks) when it does. Chunks on disk that the
  // history does not list as held are taken as held, their data's epoch unknown, unless their
  // directory shows nothing committed (a superblock and data files without an index: a node
  // killed between a chunk's first write and its first flush). Says at start, at INFO or
  // WARN, what the history shows. An error naming the file and what to do when the file is no
  // regular file or cannot be read, or a new history cannot be written. Call once this process
  // holds the store.
  // With `owner` (store_owner()), the history names the node it belongs to; one another node wrote
  // (a store copied from another node, a disk moved from another host) begins again as adopted,
  // with a WARN that says why, and one that names no node (the release before) takes this one.
  static std::expected<std::shared_ptr<StoreHistory>, std::string> open(const std::filesystem::path& store_dir,
                                                                        std::string_view owner = {});

  // Before a chunk first holds committed data here (its first flush, a restore's copy put in
  // place): recorded held, durably, before return. `data_since`: the placement epoch of the session
  // whose flush commits it; none when its data comes from a peer's copy (that peer's `data_since`)
  // or is not known. A chunk held already only has its epoch lowered (no record when unchanged).
  std::expected<void, std::string> note_held(const kovra::ChunkId& chunk, std::optional<uint64_t> data_since);
  // A peer's data went into the copy held here (an extent repair): its data may be as old as the
  // peer's (`source_since`, none: not known).
  std::expected<void, std::string> note_data_from(const kovra::ChunkId& chunk, std::optional<uint64_t> source_since);
  // A keep-set push that names chunks, each with its placement epoch. Chunks it names for the
  // first time become NeverHeld from that epoch, unless the store holds or held them, or this is
  // the first push the history has seen (Unknown). Chunks it no longer names lose their
  // membership, and what is kept of those the store does not hold (`on_disk` false) goes.
  std::expected<void, std::string> note_keep_set(const std::vector<std::pair<kovra::ChunkId, uint64_t>>& named,
                                                 const std::function<bool(const kovra::ChunkId&)>& on_disk);
  // It was shown that no quorum ever flushed the chunk (a cold restore heard enough peers holding
  // no copy, or an activation reached every replica of the placement and none held anything): a
  // chunk the store holds no copy of is NeverHeld from `epoch` (unless it is so already, from an
  // earlier one), and shown at `epoch` (unless shown already), provided the keep-set names it or
  // no keep-set has reached the store. One the keep-set does not name yet keeps the record for the
  // push that names it at an epoch no later than `epoch`. A copy the store held and lost stays
  // lost: it is evidence that the chunk held data.
  std::expected<void, std::string> note_shown_absent(const kovra::ChunkId& chunk, uint64_t epoch);

  // An operator accepted a restore of a chunk this store lost from a peer that never held it (no
  // peer heard holds a copy): the lost copy is given up, and the store answers as one that never
  // held the chunk since `epoch`, shown empty then.
  std::expected<void, std::string> note_given_up(const kovra::ChunkId& chunk, uint64_t epoch);

  // What the store can show of a chunk it holds no copy of (the caller knows it holds none).
  Absence absence(const kovra::ChunkId& chunk) const;
  // The lowest epoch the data of a copy held here may have been written under; none: not known.
  // A copy on disk that is not held (files writes made, which no flush has committed yet) holds
  // nothing of any epoch: kNothingCommitted.
  static constexpr uint64_t kNothingCommitted = UINT64_MAX;
  std::optional<uint64_t> data_since(const kovra::ChunkId& chunk) const;
  // Whether the history has seen a keep-set push.
  bool pushed() const;

  const std::filesystem::path& path() const { return path_; }

  // The history as it is written, for tests.
  struct Entry {
    bool held = false;
    bool named = false;
    std::optional<uint64_t> member_since;
    std::optional<uint64_t> data_since;
    std::optional<uint64_t> shown_since;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::optional<Entry> entry(const kovra::ChunkId& chunk) const;

 private:
  explicit StoreHistory(std::filesystem::path path) : path_(std::move(path)) {}

  // Records the entry's new state (appended and synced; the file written anew when it has grown
  // twice as large as it needs). Holds mu_.
  std::expected<void, std::string> save(const kovra::ChunkId& chunk, const std::optional<Entry>& now);
  // Several entries' new states (and, with `pushed`, the first push) as one append and one sync.
  using Change = std::pair<kovra::ChunkId, std::optional<Entry>>;
  std::expected<void, std::string> save_all(const std::vector<Change>& changes, bool pushed);
  std::expected<void, std::string> append(std::string_view record);
  // With `missing`, set when the file is gone.
  std::expected<void, std::string> append_lines(const std::string& lines, size_t records, bool* missing);
  // The file is gone under the running node: the history begins again as adopted (said once at
  // ERROR), and the caller's change is made anew on it (began_again_).
  std::expected<void, std::string> begin_again();
  // Makes `change`, and makes it once more when the history began again under it.
  template <typename F>
  std::expected<void, std::string> again_if_begun(F&& change);
  std::expected<void, std::string> note_held_once(const kovra::ChunkId& chunk, std::optional<uint64_t> data_since);
  std::expected<void, std::string> note_data_from_once(const kovra::ChunkId& chunk, std::optional<uint64_t> source_since);
  std::expected<void, std::string> note_keep_set_once(const std::vector<std::pair<kovra::ChunkId, uint64_t>>& named,
                                                      const std::function<bool(const kovra::ChunkId&)>& on_disk);
  std::expected<void, std::string> note_shown_absent_once(const kovra::ChunkId& chunk, uint64_t epoch);
  std::expected<void, std::string> note_given_up_once(const kovra::ChunkId& chunk, uint64_t epoch);
  std::expected<void, std::string> rewrite();
  std::string head() const;

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  bool adopted_ = false;
  std::string id_;
  std::string owner_;
  bool said_removed_ = false;
  std::atomic<bool> began_again_ = false;
  bool pushed_ = false;
  std::unordered_map<kovra::ChunkId, Entry> entries_;
  size_t records_ = 0;  // in the file
};

}  // namespace kovra::stor_node
