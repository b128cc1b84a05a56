// Checkpoint directories and their boundary witness.
//
// A checkpoint of a chunk is the directory <store>/<chunk>/.snap/<checkpoint>/ (both ids
// as 32 lowercase hex digits), a reflinked copy of the chunk at a committed flush. The
// file ".taken-at" inside it records the flush it was taken at, and which take the copy is:
// "v1 <flush> take=<take> at=<instant>[ start=<start>][ refused=<take>,...]\n" (the start of the
// store that took it, and the takes it refused meanwhile). A directory without a well-formed witness is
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
#include <vector>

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
// This moment. A reading below an earlier one of this process shows that the clocks went back
// (`note_clock_back`).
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

// Which start of this store recorded a moment: the series of starts it belongs to (a random
// number, drawn again whenever the store's record of its starts was lost) and its number in that
// series, one more at each start in another boot than the last. A moment that the store's record
// (below) shows came from an earlier start of its series was recorded before that record's
// opening; no other moment of another boot is, whatever the record says (a start that could not
// write its record, or a release that writes none, left it as it was).
struct StoreStart {
  uint64_t series = 0;
  uint64_t number = 0;
  friend auto operator<=>(const StoreStart&, const StoreStart&) = default;
};
// "<series as 16 hex digits>:<number>", and back.
std::string to_text(const StoreStart& start);
std::optional<StoreStart> parse_start(std::string_view text);

// What this store saw of the machine it runs on: the moment it was first opened in the current
// boot (kept in "<store>/.store-boot", written again whenever the store is opened in another
// boot, on this machine or another), whether the clocks went back since under the same boot id,
// and the start that wrote the record (none: one an earlier version wrote). The machine's uptime
// says nothing of a moment of another boot (a store moves between machines with its disk, its VM
// or a copy); this record bounds one only when it knows the start that recorded it.
//
// The file: "kovra-stor-noded store boot v1\n<opened>[ clock-back]\n[start=<start>\n]" (earlier
// versions read the first two lines only).
struct StoreBoot {
  HostInstant opened;
  bool clock_back = false;
  std::optional<StoreStart> start;
  friend bool operator==(const StoreBoot&, const StoreBoot&) = default;
};
inline constexpr std::string_view kStoreBootFile = ".store-boot";
// Reads the store's record; when it is of another boot (or missing) records this moment as the
// store's first opening in this boot, as the next start of its series (a record without one
// begins a new series). When the clocks went back under this boot id (a moment of this boot that
// the record or a checkpoint's witness holds lies ahead of the clocks now, the record says so, or
// this process saw it already), records that instead, keeping the series. The process's ages
// (`age_of` with one argument), the start named in its takes (`this_start`) and the clock-back
// (`note_clock_back`) use what it gives from then on. An error says why nothing was recorded:
// moments of other boots then have no bound from the record, and this process's takes name no
// start. Call once this process holds the store.
std::expected<StoreBoot, std::string> note_store_boot(const std::filesystem::path& store_dir);
// What `note_store_boot` gave this process, if it has been called and succeeded.
std::optional<StoreBoot> store_boot();
// This process's start, once the store's record names it (none: not recorded).
std::optional<StoreStart> this_start();
// Removes the temporary files that interrupted saves of the record left.
void remove_store_boot_leftovers(const std::filesystem::path& store_dir);

// This host's clocks went back under its boot id (`where` says where it showed): from now on, and
// for the rest of this boot, no moment of it bounds anything. Remembered at once in this process,
// and in the store's record as soon as this process holds the store (tried again at every later
// call until it is); logged once, with what to do. Called by `age_of` and `host_now` themselves
// when they see it.
void note_clock_back(std::string_view where);
// Whether this process knows that the clocks went back in this boot.
bool clocks_went_back();

// What a process knows for measuring ages: the store's record (when it stands for the boot `now`
// is of), a moment of this process at or after its start (every moment of another boot in the
// store was recorded before it), and whether the clocks went back in this boot.
struct AgeView {
  std::optional<StoreBoot> store;
  std::optional<HostInstant> started;
  bool clock_back = false;
};

// How long ago `at` was, as far as this host can tell now. Within the same boot: at least what the
// raw clock measured (a suspend or a steered rate can only have made the boot-time clock count
// more) and at most what the larger of the two measured (the boot-time clock counts a suspend, the
// raw one a slowed rate); with no raw reading, the boot-time clock's. A moment of this boot ahead
// of now on either clock, or clocks known to have gone back in this boot (the view, or the store's
// record), bounds nothing (at least 0, no upper bound). In another boot: at least how long ago this
// process started (`view.started`), and how long ago the store was first opened in this boot when
// the record shows it knows `made_by`, the start that recorded it (an earlier start of the
// record's series); no upper bound. When either boot id is not known, nothing (at least 0).
AgeBounds age_of(const HostInstant& at, const std::optional<StoreStart>& made_by, const HostInstant& now,
                 const AgeView& view);
// The same, `now` standing for this moment and the view for this process's; a moment of this boot
// ahead of now is noted as clocks gone back (`note_clock_back`).
AgeBounds age_of(const HostInstant& at, const std::optional<StoreStart>& made_by = std::nullopt);
// How long ago this process started, at least (0 once the clocks went back).
int64_t this_process_age_us();
// "<wall_us>/<boot as 32 hex digits>/<boot_us>[/<raw_us>]", and back.
std::string to_text(const HostInstant& at);
std::optional<HostInstant> parse_instant(std::string_view text);

// "unfinished", "node:<16 hex digits>", "flush:<generation>:<flush>", "witness:<file>", and back.
std::string to_text(const TakeId& take);
std::optional<TakeId> parse_take(std::string_view text);

// Which take a copy is, when it was taken, and by which start of the store (none: not known).
struct TakeRecord {
  TakeId id;  // Node or Flush
  HostInstant at;
  std::optional<StoreStart> start;
  friend bool operator==(const TakeRecord&, const TakeRecord&) = default;
};
// A take of this node alone: a fresh random number (never 0), the moment now, this start.
TakeRecord node_take();
// The take of a checkpointing flush, the moment now, this start.
TakeRecord flush_take(uint64_t generation, uint64_t flush_number);

struct CheckpointState {
  enum class Kind { Absent, Witnessed, Torn };
  Kind kind = Kind::Absent;
  uint64_t at_flush = 0;            // Witnessed only
  std::optional<TakeRecord> take;   // Witnessed with a take record
  // Witnessed only: checkpointing flushes' takes of this checkpoint that this node refused while
  // it held this copy (frozen at another flush), the latest kMaxRefused. A delete of the copy
  // decided here comes after them, so it covers them on every replica they reach.
  std::vector<TakeId> refused;
  // Torn only: a witness file is there but cannot be read or does not parse (one written over from
  // outside, a failing disk): unlike a copy with no witness at all (a take that never completed),
  // such a copy may be any take.
  bool unreadable_witness = false;
};

inline constexpr size_t kMaxRefused = 8;

// Absent: not a directory. Witnessed at N: ".taken-at" reads as "v1" then a decimal u64
// (a leading '+' allowed); a take record and the refused takes after them are read, anything else
// ignored. Otherwise torn.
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

// Makes "<dir>/.taken-at" read "v1 {at_flush} take=... at=...[ start=...][ refused=<take>,...]\n"
// (mode 0600) crash-safely: the text goes to "<dir>/.taken-at.tmp", which is synced and renamed
// over the witness, then `dir` is synced. A crash leaves the old witness or the new one, never
// neither. Readers of earlier versions read the words they know and skip the others.
std::expected<void, std::error_code> write_checkpoint_witness(const std::filesystem::path& dir, uint64_t at_flush,
                                                              const TakeRecord& take,
                                                              const std::vector<TakeId>& refused = {});

}  // namespace kovra::stor_node
