// The on-disk format of a chunk: the superblock "super", the per-extent data and index files,
// the index regions with their checksums, and the rollback marker ".restore". Encoding and
// decoding are pure; the file functions go through the back end.
//
// An index file holds two regions of identical layout; a commit writes the one that is not
// committed with a higher commit sequence, so a crash while writing it leaves the previous
// region intact and still the winner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/stor/backend.h"
#include "kovra/stor/types.h"

namespace kovra::stor {

inline constexpr uint32_t kFormatVersion = 2;
inline constexpr std::string_view kSuperMagic = "KOSTSUP1";
inline constexpr std::string_view kRegionMagic = "KOSTRGN1";
inline constexpr std::string_view kRestoreMagic = "KOSTRST1";
inline constexpr std::string_view kSuperName = "super";
inline constexpr std::string_view kRestoreName = ".restore";
inline constexpr std::string_view kSnapDirName = ".snap";

// One block's committed record; all zero means not written.
struct BlockRecord {
  uint64_t stamp = 0;  // stamp of the last committed write; 0 = not written
  uint32_t crc = 0;    // stamped CRC of the data in its slot
  uint32_t slot = 0;   // 0 or 1
  bool written() const { return stamp != 0; }
  friend bool operator==(const BlockRecord&, const BlockRecord&) = default;
};

// Where things lie in an index region of an extent with `count` blocks, for atomic unit D.
struct RegionLayout {
  uint64_t records_off = 0;  // D
  uint64_t records_len = 0;  // 16 x count rounded up to D
  uint64_t region_len = 0;   // D + records_len
  uint32_t count = 0;        // G

  static RegionLayout make(uint64_t atomic_unit, uint32_t count);
};

// The header words of a region.
struct RegionHeader {
  uint32_t region = 0;
  uint32_t extent = 0;
  uint32_t record_count = 0;
  uint64_t generation = 0;
  uint64_t flush = 0;
  uint64_t last_stamp = 0;
  uint64_t commit_seq = 0;
};

struct DecodedRegion {
  RegionHeader header;
  uint32_t records_crc = 0;
  std::vector<BlockRecord> records;
};

// The committed region of an index file and which region (0 or 1) it is.
struct CommittedRegion {
  DecodedRegion decoded;
  uint8_t region = 0;
};

// File names inside a chunk directory: "ext.0007", "ext.0007.idx".
std::string data_file_name(uint32_t extent);
std::string index_file_name(uint32_t extent);
// `dir` joined with a name ("" dir gives the name itself).
std::string rel_path(std::string_view dir, std::string_view name);

// Superblock: 4096 bytes.
std::vector<uint8_t> encode_super(uint64_t size_bytes, uint64_t atomic_unit);
struct SuperInfo {
  uint64_t size_bytes = 0;
  uint64_t atomic_unit = 0;
};
// Checks magic ("bad super magic"), then CRC (Corruption IndexUnreadable, nil chunk), then
// version ("on-disk chunk format v{}, engine expects v{}; rebuild required (no in-place migration)").
Result<SuperInfo> decode_super(std::span<const uint8_t> bytes);
// Writes and syncs "super" in `dir`, atomically (the caller syncs the directory).
Result<void> write_super(Backend& backend, std::string_view dir, uint64_t size_bytes, uint64_t atomic_unit);
Result<SuperInfo> read_super(Backend& backend, std::string_view dir);

// Index regions.
std::vector<uint8_t> encode_region(const RegionHeader& header, std::span<const BlockRecord> records,
                                   const RegionLayout& layout);
// The same into `out` (at least region_len bytes, which are all overwritten).
void encode_region_into(const RegionHeader& header, std::span<const BlockRecord> records, const RegionLayout& layout,
                        std::span<uint8_t> out);
// Absent when anything does not check out; never an error.
std::optional<DecodedRegion> decode_region(std::span<const uint8_t> bytes, const RegionLayout& layout);
// Both regions of an index file as decoded (absent: does not decode, or lies past the end).
struct IndexRegions {
  std::optional<DecodedRegion> region[2];
  // The committed one: the only one that decodes, or the one with the larger commit sequence
  // (region 0 on a tie); absent when neither decodes. Moves the region out.
  std::optional<CommittedRegion> take_committed();
};
Result<IndexRegions> read_regions(BackendFile& index_file, const RegionLayout& layout);
// Reads both regions and picks the committed one: the only one that decodes, or the one with
// the larger commit sequence (region 0 on a tie); absent when neither decodes.
Result<std::optional<CommittedRegion>> read_committed(BackendFile& index_file, const RegionLayout& layout);

// Rollback marker: 4096 bytes.
struct RestoreMarker {
  SnapId snap;
  uint64_t seq_floor = 0;
  uint64_t gen_floor = 0;
};
std::vector<uint8_t> encode_restore_marker(const RestoreMarker& marker);
// Absent when magic, CRC or version do not check out.
std::optional<RestoreMarker> decode_restore_marker(std::span<const uint8_t> bytes);
// Writes and syncs ".restore" in `dir`, then syncs `dir`.
Result<void> write_restore_marker(Backend& backend, std::string_view dir, const RestoreMarker& marker);

// A 4096-byte-multiple buffer aligned for direct I/O.
class AlignedBuf {
 public:
  AlignedBuf() = default;
  // Zero-filled unless `zero` is false (for buffers that are about to be overwritten whole).
  explicit AlignedBuf(size_t size, size_t align = 4096, bool zero = true);
  ~AlignedBuf();
  AlignedBuf(AlignedBuf&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  AlignedBuf& operator=(AlignedBuf&& o) noexcept;
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;

  uint8_t* data() { return p_; }
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  std::span<uint8_t> span() { return {p_, n_}; }
  std::span<const uint8_t> span() const { return {p_, n_}; }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace kovra::stor
