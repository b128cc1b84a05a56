// The extent floor of a chunk: the file "floor" in its directory, what the chunk's extents stand
// at beyond their own commits.
//
// A band says "every extent below `limit` stands committed at (`generation`, `flush`) unless its
// own commit is newer": a flush of every extent below a limit (a stamp) is one band, where a
// commit of each extent would cost an index file per extent the volume could hold. An extent's
// version is the highest of its own commit and the bands that cover it; what it holds is what
// its own commit (or none) holds. So a band costs the same for a chunk never written and for one
// written everywhere.
//
// Removed indexes. An extent whose committed index holds no written block reads the same without
// its files, given what the index said: they are removed (a flush does it), and the index's
// version and commit sequence are kept here. So its version stays, its commit sequences only ever
// grow (an incremental backup compares them), and an extent made again starts above them.
//
// The file holds two slots of `floor_slot_bytes(extent_count)` bytes each, slot 0 first. An
// update writes the slot that does not hold the newer copy, with a sequence one higher, and syncs
// the file: a crash while writing leaves the other slot, whole, as the floor. The file is made
// under a temporary name and renamed into place once its first slot is durable, so it exists
// whole or not at all. A file whose slots both fail their checks was damaged on the medium.
//
// Slot layout (little-endian; zeros where nothing is said):
//   0  magic "KOSTFLR1"      8  version (1)       12 slot (0 or 1)     16 sequence (u64)
//   24 band count (u32)      28 removed count (u32)
//   32 bands, 20 bytes each: limit (u32), generation (u64), flush (u64)
//      then removed indexes, 28 bytes each: extent (u32), commit sequence (u64), generation (u64),
//      flush (u64)
//   last 4 bytes: CRC-32C of everything before them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/stor/backend.h"
#include "kovra/stor/types.h"

namespace kovra::stor {

inline constexpr std::string_view kFloorName = "floor";
inline constexpr std::string_view kFloorMagic = "KOSTFLR1";
inline constexpr uint32_t kFloorVersion = 1;

// A version as extents compare them: generation first, then flush number.
using ExtentStanding = std::pair<uint64_t, uint64_t>;

struct FloorBand {
  uint32_t limit = 0;  // covers extents 0 .. limit - 1
  uint64_t generation = 0;
  uint64_t flush = 0;
  ExtentStanding standing() const { return {generation, flush}; }
  friend bool operator==(const FloorBand&, const FloorBand&) = default;
};

// What the removed index of an extent said.
struct RemovedIndex {
  uint64_t commit_seq = 0;
  uint64_t generation = 0;
  uint64_t flush = 0;
  ExtentStanding standing() const { return {generation, flush}; }
  friend bool operator==(const RemovedIndex&, const RemovedIndex&) = default;
};

struct ExtentFloor {
  // No band covers every extent of another at or above its standing (add keeps it so): at most
  // one band per limit.
  std::vector<FloorBand> bands;
  std::map<uint32_t, RemovedIndex> removed;

  // The highest standing of the bands that cover `extent` and of its removed index; (0, 0) when
  // there is none.
  ExtentStanding at(uint32_t extent) const;
  // The commit sequence of the extent's removed index; 0 when it had none.
  uint64_t removed_seq(uint32_t extent) const;
  // Adds the band unless one already covers as much at or above it; drops those it covers.
  // True when the floor changed.
  bool add(const FloorBand& band);
  bool empty() const { return bands.empty() && removed.empty(); }
  friend bool operator==(const ExtentFloor&, const ExtentFloor&) = default;
};

// The size of one slot for a chunk of `extent_count` extents: room for a band per limit and a
// removed index per extent, in whole 4096-byte pages.
uint64_t floor_slot_bytes(uint32_t extent_count);

// One slot's bytes (floor_slot_bytes(extent_count) of them), and back. Decoding gives nothing
// when anything does not check out (magic, version, slot, CRC, counts, an entry naming no extent
// of the chunk); never an error.
std::vector<uint8_t> encode_floor_slot(const ExtentFloor& floor, uint32_t slot, uint64_t seq, uint32_t extent_count);
struct FloorSlot {
  ExtentFloor floor;
  uint32_t slot = 0;
  uint64_t seq = 0;
};
std::optional<FloorSlot> decode_floor_slot(std::span<const uint8_t> bytes, uint32_t extent_count);

// The floor of the chunk in `dir` as it stands on disk, and where its next update goes.
struct FloorOnDisk {
  ExtentFloor floor;
  bool exists = false;  // the file is there
  uint32_t slot = 0;    // the slot holding it
  uint64_t seq = 0;
};
// No file: an empty floor. A file whose slots both fail their checks: InvalidArgument naming
// the chunk directory (its extents' versions cannot be told).
Result<FloorOnDisk> read_floor(Backend& backend, std::string_view dir, uint32_t extent_count);
// Makes `floor` the chunk's floor durably: the other slot in place when the file exists, a new
// file (made under "floor.tmp", renamed into place, the directory synced) otherwise. `on_disk`
// is updated to what the disk holds afterwards; on failure the disk holds it as before.
Result<void> write_floor(Backend& backend, std::string_view dir, uint32_t extent_count, const ExtentFloor& floor,
                         FloorOnDisk& on_disk);

}  // namespace kovra::stor
