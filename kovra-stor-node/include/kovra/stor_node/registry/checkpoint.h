// Checkpoint directories and their boundary witness.
//
// A checkpoint of a chunk is the directory <store>/<chunk>/.snap/<checkpoint>/ (both ids
// as 32 lowercase hex digits), a reflinked copy of the chunk at a committed flush. The
// file ".taken-at" inside it records the flush it was taken at, and which take the copy is:
// "v1 <flush> take=<take> at=<instant>[ refused=<take>,...]\n" (the takes it refused meanwhile;
// earlier versions also wrote " start=<start>", which is passed over). A directory without a well-formed witness is
// torn (an interrupted take). Shared by the replica server's checkpointing flush and the control
// service.
//
// The take record: one checkpoint id names different takes over time (a checkpoint deleted and
// taken again, a take that finds the copy already frozen at the same flush and answers "taken"
// without touching the chunk). A take is named by the request that made it (TakeId): a
// checkpointing flush by its generation and flush number ("flush:<generation>:<flush>"), which is
// the same take on every replica that took that flush; a take of this node alone (TakeCheckpoint)
// by a random number ("<16 hex digits>", the form witnesses had before flushes were named). Every
// take this node answers is recorded before it is answered, so a peer that asks this node to drop
// its copy can name the take it means (repair/repair.h, control/checkpoint_drops.h). A witness written before take records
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

// A moment on this host, as a copy's witness records when it was taken: the boot it fell in (the
// kernel's boot id, nil when the system does not tell it), the boot-time and raw monotonic clocks,
// and the wall clock. For people reading the files, and for earlier versions, which read a take
// record only with it; nothing here orders or removes anything by it: a host can be paused,
// restored from a memory snapshot or its store moved, and no clock it keeps survives all of that.
struct HostInstant {
  int64_t wall_us = 0;
  kovra::Uuid boot;  // this boot's id; nil when the system does not tell it
  int64_t boot_us = 0;
  std::optional<int64_t> raw_us;
  friend bool operator==(const HostInstant&, const HostInstant&) = default;
};
HostInstant host_now();
// "<wall_us>/<boot as 32 hex digits>/<boot_us>[/<raw_us>]", and back.
std::string to_text(const HostInstant& at);
std::optional<HostInstant> parse_instant(std::string_view text);

// The record of the store's boots that earlier versions kept (".store-boot"), to bound ages by
// clocks. This version neither reads nor writes it, and leaves it as it is, so that an earlier
// version started on the store again finds what it wrote; it removes the temporary files of
// saves of it a crash interrupted. Call once this process holds the store.
inline constexpr std::string_view kStoreBootFile = ".store-boot";
void remove_store_boot_leftovers(const std::filesystem::path& store_dir);

// "unfinished", "node:<16 hex digits>", "flush:<generation>:<flush>", "witness:<file>", and back.
std::string to_text(const TakeId& take);
std::optional<TakeId> parse_take(std::string_view text);

// Which take a copy is, and when it was taken (for people reading the witness).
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

// Makes "<dir>/.taken-at" read "v1 {at_flush} take=... at=...[ refused=<take>,...]\n"
// (mode 0600) crash-safely: the text goes to "<dir>/.taken-at.tmp", which is synced and renamed
// over the witness, then `dir` is synced. A crash leaves the old witness or the new one, never
// neither. Readers of earlier versions read the words they know and skip the others.
std::expected<void, std::error_code> write_checkpoint_witness(const std::filesystem::path& dir, uint64_t at_flush,
                                                              const TakeRecord& take,
                                                              const std::vector<TakeId>& refused = {});

}  // namespace kovra::stor_node
