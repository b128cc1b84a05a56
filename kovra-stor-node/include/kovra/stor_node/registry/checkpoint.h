// Checkpoint directories and their boundary witness.
//
// A checkpoint of a chunk is the directory <store>/<chunk>/.snap/<checkpoint>/ (both ids
// as 32 lowercase hex digits), a reflinked copy of the chunk at a committed flush. The
// file ".taken-at" inside it records the flush it was taken at, and which take the copy is:
// "v1 <flush> take=<take> at=<instant>\n". A directory without a well-formed witness is
// torn (an interrupted take). Shared by the replica server's checkpointing flush and the control
// service.
//
// The take record: one checkpoint id names different takes over time (a checkpoint deleted and
// taken again, a take that finds the copy already frozen at the same flush and answers "taken"
// without touching the chunk). A take is named by the request that made it (TakeId): a
// checkpointing flush by its generation and flush number ("flush:<generation>:<flush>"), which is
// the same take on every replica that took that flush; a take of this node alone (TakeCheckpoint)
// by a random number ("<16 hex digits>", the form witnesses had before flushes were named). Every
// take this node answers is recorded before it is answered, with the moment (a HostInstant), so a
// peer that asks this node to drop its copy can name the take it means and learn how long ago it
// was taken (repair/repair.h, control/checkpoint_drops.h). A witness written before take records
// existed ("v1 <flush>") has none: such a copy was taken by an earlier process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <filesystem>
#include <system_error>
#include <expected>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_node {

using kovra::stor_wire::TakeId;

std::filesystem::path checkpoint_dir(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk,
                                     const kovra::Uuid& checkpoint);

// The directory of `checkpoint` of `chunk`: the one `checkpoint_dir` names if it is there, else
// the first under "<store>/<chunk>/.snap" whose name is the checkpoint's id in another UUID form;
// `checkpoint_dir` when there is none.
std::filesystem::path find_checkpoint_dir(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk,
                                          const kovra::Uuid& checkpoint);

// A moment on this host, in a form whose age can be bounded later, in this process or after a
// restart, without the wall clock: the boot it fell in (the kernel's boot id, nil when the system
// does not tell it) and two clocks that start at boot and are never set: the boot-time clock
// (CLOCK_BOOTTIME, suspend included, its rate steered by time synchronisation) and the raw
// monotonic clock (CLOCK_MONOTONIC_RAW: the oscillator alone, suspend left out; none in records
// written before it was kept). The wall clock is kept for people reading the files only.
struct HostInstant {
  int64_t wall_us = 0;
  kovra::Uuid boot;  // this boot's id; nil when the system does not tell it
  int64_t boot_us = 0;
  std::optional<int64_t> raw_us;
  friend bool operator==(const HostInstant&, const HostInstant&) = default;
};
HostInstant host_now();

// How long ago something happened, in microseconds as this host's clocks measured it: at least
// `min` and at most `max` (none: not known). Each clock may still run off the true rate by its
// oscillator's error; the caller allows for that. `clock_back`: this host's clocks went back under
// one boot id since (a host restored from a memory snapshot), so no upper bound holds.
struct AgeBounds {
  int64_t min = 0;
  std::optional<int64_t> max;
  bool clock_back = false;
  friend bool operator==(const AgeBounds&, const AgeBounds&) = default;
};

// What this store saw of the machine it runs on: the moment it was first opened in the current
// boot (kept in "<store>/.store-boot", written again whenever the store is opened in another
// boot, on this machine or another), and whether the clocks went back since under the same boot
// id. A moment of another boot, recorded in this store, came before that opening; the machine's
// uptime says nothing of it (a store moves between machines with its disk, its VM or a copy).
struct StoreBoot {
  HostInstant opened;
  bool clock_back = false;
  friend bool operator==(const StoreBoot&, const StoreBoot&) = default;
};
inline constexpr std::string_view kStoreBootFile = ".store-boot";
// Reads the store's record; when it is of another boot (or missing) records this moment as the
// store's first opening in this boot, and when the clocks went back since it (a moment of this
// boot ahead of now) records that too. The process's ages (`age_of` with one argument) use what
// it gives from then on. An error says why nothing was recorded: moments of other boots then have
// no lower bound. Call once this process holds the store.
std::expected<StoreBoot, std::string> note_store_boot(const std::filesystem::path& store_dir);
// What `note_store_boot` gave this process, if it has been called and succeeded.
std::optional<StoreBoot> store_boot();
// Removes the temporary files that interrupted saves of the record left.
void remove_store_boot_leftovers(const std::filesystem::path& store_dir);

// How long ago `at` was, as far as this host can tell now. Within the same boot: at least what the
// raw clock measured (a suspend or a steered rate can only have made the boot-time clock count
// more) and at most what the larger of the two measured (the boot-time clock counts a suspend, the
// raw one a slowed rate); with no raw reading, the boot-time clock's. A moment of this boot ahead
// of now on either clock, or a store that saw its clocks go back in this boot, means the clocks
// went back: at least what they measured (a clock that went back only shortens what it measures),
// nothing above. In another boot: at least how long ago `store` (this store's record) was opened in
// this boot, and no upper bound; nothing without a record of this boot. When either boot id is not
// known, nothing (at least 0).
AgeBounds age_of(const HostInstant& at, const HostInstant& now, const std::optional<StoreBoot>& store);
// The same, `now` standing for this moment and `store` for this process's record.
AgeBounds age_of(const HostInstant& at);
// "<wall_us>/<boot as 32 hex digits>/<boot_us>[/<raw_us>]", and back.
std::string to_text(const HostInstant& at);
std::optional<HostInstant> parse_instant(std::string_view text);

// "unfinished", "node:<16 hex digits>", "flush:<generation>:<flush>", "witness:<file>", and back.
std::string to_text(const TakeId& take);
std::optional<TakeId> parse_take(std::string_view text);

// Which take a copy is, and when it was taken.
struct TakeRecord {
  TakeId id;  // Node or Flush
  HostInstant at;
  friend bool operator==(const TakeRecord&, const TakeRecord&) = default;
};
// A take of this node alone: a fresh random number (never 0), the moment now.
TakeRecord node_take();
// The take of a checkpointing flush, the moment now.
TakeRecord flush_take(uint64_t generation, uint64_t flush_number);

struct CheckpointState {
  enum class Kind { Absent, Witnessed, Torn };
  Kind kind = Kind::Absent;
  uint64_t at_flush = 0;            // Witnessed only
  std::optional<TakeRecord> take;   // Witnessed with a take record
  // Torn only: a witness file is there but cannot be read or does not parse (one written over from
  // outside, a failing disk): unlike a copy with no witness at all (a take that never completed),
  // such a copy may be any take.
  bool unreadable_witness = false;
};

// Absent: not a directory. Witnessed at N: ".taken-at" reads as "v1" then a decimal u64
// (a leading '+' allowed); a take record after them is read, anything else ignored. Otherwise
// torn.
CheckpointState checkpoint_on_disk(const std::filesystem::path& dir);

// Removes the temporary witness a take that a crash interrupted left in `dir` (".taken-at.tmp"),
// if any. Call while holding the chunk's turn, so that no take is writing it. True when there was
// one and it is gone.
bool remove_witness_leftover(const std::filesystem::path& dir);
// The same for every checkpoint of `chunk`, under its turn likewise. Gives how many were removed.
uint64_t remove_witness_leftovers(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk);

// Removes every directory under "<store>/<chunk>/.snap" that names `checkpoint` (in any UUID
// form), with everything in it, witnessed or torn: its witness first, then its superblock, then
// the rest, so that the checkpoint is gone before any of its extent files is. Gives how many were
// removed; a chunk or checkpoint that is not there is no error. After a failure the others are
// still tried and the first failure is given.
std::expected<uint64_t, std::error_code> remove_checkpoint_dirs(const std::filesystem::path& store_dir,
                                                                const kovra::ChunkId& chunk,
                                                                const kovra::Uuid& checkpoint);

// Makes "<dir>/.taken-at" read "v1 {at_flush} take=... at=...\n" (mode 0600) crash-safely: the
// text goes to "<dir>/.taken-at.tmp", which is synced and renamed over the witness, then `dir`
// is synced. A crash leaves the old witness or the new one, never neither.
std::expected<void, std::error_code> write_checkpoint_witness(const std::filesystem::path& dir, uint64_t at_flush,
                                                              const TakeRecord& take);

}  // namespace kovra::stor_node
