// DeletedFlushTakes: the checkpointing flushes' takes that a peer's delete covers, remembered so
// that such a flush reaching this node late keeps no copy.
//
// A checkpointing flush is one take on every replica that takes it ("flush:<generation>:<flush>",
// registry/checkpoint.h), and it can reach one replica well after the others: after a delete on
// another node found no copy here and answered OK. When a peer's drop names such a take
// (repair/repair.h), this node remembers it before it answers; a checkpointing flush of that take
// of that checkpoint of that chunk that arrives later does its flush, keeps no copy of the
// checkpoint and refuses it as a re-take (transport/downstairs.h). A flush's number is never used again
// for a volume, so no take made after the delete is ever one of these.
//
// Kept in "<store>/.deleted-flush-takes" (each one appended and synced before `remember` returns;
// the file written anew crash-safely from time to time), read at start; at most `kMaxTakes`, the
// oldest giving way (with a warning that names it), so a flush held back for longer than the next
// 4096 deletes of flush takes on this node may still leave its copy (its checkpoint is listed
// here, and deleting it again removes it). A delete decided here remembers its own copy's takes
// too, and a flush whose take is remembered is refused as a re-take (transport/downstairs.h).
//
// Threading: every member may be called from any thread; the file is replaced under the lock.
// Callers hold the chunk's turn (registry/chunk_registry.h) so that a flush and a drop of one
// chunk never interleave with this record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_node {

inline constexpr std::string_view kDeletedFlushTakesFile = ".deleted-flush-takes";

class DeletedFlushTakes {
 public:
  static constexpr size_t kMaxTakes = 4096;
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;

  explicit DeletedFlushTakes(std::filesystem::path store_dir);

  // Reads the saved list (none: empty). Lines that cannot be read are skipped with one warning.
  // An error naming the file and what to do when it is no regular file, too large or unreadable.
  std::expected<void, std::string> load();
  // Removes the temporary files of saves a crash interrupted. Call once this process holds the
  // store.
  void remove_stale_saves();
  // Remembers that a delete covers `take` (a flush's) of `checkpoint` of `chunk`, saved before
  // return; an error (the list is then as it was) when it cannot be saved.
  std::expected<void, std::string> remember(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint,
                                            const kovra::stor_wire::TakeId& take);
  // Whether a delete covers that take.
  bool covers(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint, const kovra::stor_wire::TakeId& take) const;
  // Every take remembered, oldest first.
  struct Take {
    kovra::ChunkId chunk;
    kovra::Uuid checkpoint;
    kovra::stor_wire::TakeId take;
  };
  std::vector<Take> all() const;

 private:
  struct Entry {
    kovra::ChunkId chunk;
    kovra::Uuid checkpoint;
    kovra::stor_wire::TakeId take;
    friend auto operator<=>(const Entry&, const Entry&) = default;
  };
  // The file's text for `entries` without the first `skip`.
  std::string text_of(const std::deque<Entry>& entries, size_t skip) const;
  // Makes `entries` the list. Holds mu_.
  void adopt(std::deque<Entry> entries);

  const std::filesystem::path store_dir_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
  std::set<Entry> index_;      // the same, for looking one up
  size_t lines_ = 0;           // lines in the file
  bool rewrite_ = true;        // the next save writes the file anew
  uint64_t forgotten_ = 0;     // takes that gave way
  std::optional<std::chrono::steady_clock::time_point> last_told_;
};

}  // namespace kovra::stor_node
