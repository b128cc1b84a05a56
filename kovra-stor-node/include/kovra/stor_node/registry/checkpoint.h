// Checkpoint directories and their boundary witness.
//
// A checkpoint of a chunk is the directory <store>/<chunk>/.snap/<checkpoint>/ (both ids
// as 32 lowercase hex digits), a reflinked copy of the chunk at a committed flush. The
// file ".taken-at" inside it records the flush it was taken at, and which take the copy is:
// "v1 <flush> take=<16 hex digits> at=<instant>\n". A directory without a well-formed witness is
// torn (an interrupted take). Shared by the replica server's checkpointing flush and the control
// service.
//
// The take record: one checkpoint id names different takes over time (a checkpoint deleted and
// taken again, a take that finds the copy already frozen at the same flush and answers "taken"
// without touching the chunk). Every time this node answers a take it first writes a fresh
// record (a random take id, and the moment, as a HostInstant), so a peer that asks this node to
// drop its copy can name the take it means, and learn how long ago the copy was last answered
// "taken" (repair/repair.h, control/checkpoint_drops.h). A witness written before take records
// existed ("v1 <flush>") has none: such a copy was last answered by an earlier process.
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

namespace kovra::stor_node {

std::filesystem::path checkpoint_dir(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk,
                                     const kovra::Uuid& checkpoint);

// A moment on this host, in a form whose age can be told later, in this process or after a
// restart: within one boot the age is measured on the boot-time clock (which no setting of the
// wall clock moves); after a reboot, on the wall clock (CLOCK_REALTIME).
struct HostInstant {
  int64_t wall_us = 0;
  kovra::Uuid boot;  // this boot's id; nil when the system does not tell it
  int64_t boot_us = 0;
  friend bool operator==(const HostInstant&, const HostInstant&) = default;
};
HostInstant host_now();
// How long ago `at` was; never negative (a moment "in the future" is now).
std::chrono::microseconds host_age(const HostInstant& at);
// "<wall_us>/<boot as 32 hex digits>/<boot_us>", and back.
std::string to_text(const HostInstant& at);
std::optional<HostInstant> parse_instant(std::string_view text);

// Which take a copy is, and when it was last answered "taken".
struct TakeRecord {
  uint64_t id = 0;  // never 0
  HostInstant at;
  friend bool operator==(const TakeRecord&, const TakeRecord&) = default;
};
// A new record: a fresh random id, the moment now.
TakeRecord new_take_record();

struct CheckpointState {
  enum class Kind { Absent, Witnessed, Torn };
  Kind kind = Kind::Absent;
  uint64_t at_flush = 0;            // Witnessed only
  std::optional<TakeRecord> take;   // Witnessed with a take record
};

// Absent: not a directory. Witnessed at N: ".taken-at" reads as "v1" then a decimal u64
// (a leading '+' allowed); a take record after them is read, anything else ignored. Otherwise
// torn.
CheckpointState checkpoint_on_disk(const std::filesystem::path& dir);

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
