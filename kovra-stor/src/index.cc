/*
 * Encodes and decodes the little-endian blocks a chunk keeps on disk: the superblock, the index
 * regions and the rollback marker, each with a magic, a version and a CRC32C. An index file holds
 * two regions back to back, so one can be rewritten while the other still stands. Reading goes
 * from read_regions through decode_region to take_committed, which picks the valid region with the
 * higher commit sequence. Writes sync the file's contents before they return; write_super leaves
 * the directory sync to its caller, write_restore_marker does it itself.
 */
#include "kovra/stor/index.h"

#include <fmt/format.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kovra/base/crc32c.h"
#include "kovra/stor/crc.h"

namespace kovra::stor {
namespace {

// Little-endian fields as single loads and stores (a region holds tens of thousands of them and
// is encoded at every commit).
template <typename T>
void put_le(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  // Copied bytewise because fields need not be aligned: a record's 64-bit stamp starts at its byte
  // 4.
  std::memcpy(p, &v, sizeof v);
}
template <typename T>
T get_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
void put32(uint8_t* p, uint32_t v) { put_le(p, v); }
void put64(uint8_t* p, uint64_t v) { put_le(p, v); }
uint32_t get32(const uint8_t* p) { return get_le<uint32_t>(p); }
uint64_t get64(const uint8_t* p) { return get_le<uint64_t>(p); }
bool has_magic(const uint8_t* p, std::string_view magic) { return std::memcmp(p, magic.data(), 8) == 0; }

// Gives the next multiple of `unit`, which must not be zero: with unit 4096, 1 becomes 4096, 4096
// stays 4096 and 0 stays 0.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Reads exactly `len` bytes at `offset` into a fresh aligned buffer (past the end reads zero).
Result<AlignedBuf> read_aligned(BackendFile& file, uint64_t offset, size_t len) {
  AlignedBuf buf(len, std::max<uint64_t>(4096, file.align()), false);
  auto n = file.read_at(offset, buf.span());  // fills the whole buffer, zeros past the end
  if (!n) return fail(to_stor(n.error()));
  return buf;
}

// Syncs the contents but not the directory, so a newly created name is durable once the caller has
// synced the directory too.
Result<void> write_whole(Backend& backend, const std::string& path, std::span<const uint8_t> bytes) {
  auto file = backend.open(path, true);
  if (!file) return fail(to_stor(file.error()));
  AlignedBuf buf(bytes.size(), std::max<uint64_t>(4096, (*file)->align()));
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  if (auto w = (*file)->write_at(0, buf.span()); !w) return fail(to_stor(w.error()));
  if (auto s = (*file)->datasync(); !s) return fail(to_stor(s.error()));
  return {};
}

}  // namespace

// One header unit, then the records rounded up to whole units. With a unit of 4096 and 1000
// records, 16000 bytes round up to 16384, so the records start at 4096 and the region is 20480
// bytes long.
RegionLayout RegionLayout::make(uint64_t atomic_unit, uint32_t count) {
  RegionLayout l;
  l.records_off = atomic_unit;
  l.records_len = round_up(uint64_t{16} * count, atomic_unit);
  l.region_len = atomic_unit + l.records_len;
  l.count = count;
  return l;
}

// Four digits are a minimum, not a limit: extent 7 gives ext.0007 and extent 12345 gives
// ext.12345.
std::string data_file_name(uint32_t extent) { return fmt::format("ext.{:04}", extent); }
std::string index_file_name(uint32_t extent) { return fmt::format("ext.{:04}.idx", extent); }

std::string rel_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::vector<uint8_t> encode_super(uint64_t size_bytes, uint64_t atomic_unit) {
  std::vector<uint8_t> b(kBlockSize, 0);
  std::memcpy(b.data(), kSuperMagic.data(), 8);
  put32(&b[8], kFormatVersion);
  put64(&b[12], size_bytes);
  put32(&b[20], static_cast<uint32_t>(kBlockSize));
  put64(&b[24], atomic_unit);
  put32(&b[32], extent_count_for(size_bytes));
  put32(&b[36], kovra::crc32c(b.data(), 36));
  return b;
}

Result<SuperInfo> decode_super(std::span<const uint8_t> b) {
  if (b.size() < 40 || !has_magic(b.data(), kSuperMagic)) return fail(StorError::invalid_argument("bad super magic"));
  // The checksum is tested before the version, so a version mismatch is reported for an intact
  // superblock and not for a damaged one.
  if (kovra::crc32c(b.data(), 36) != get32(&b[36]))
    return fail(StorError::corruption(ChunkId{}, 0, 0, CorruptionKind::IndexUnreadable));
  uint32_t version = get32(&b[8]);
  if (version != kFormatVersion)
    return fail(StorError::invalid_argument(fmt::format(
        "on-disk chunk format v{}, engine expects v{}; rebuild required (no in-place migration)", version, kFormatVersion)));
  return SuperInfo{get64(&b[12]), get64(&b[24])};
}

Result<void> write_super(Backend& backend, std::string_view dir, uint64_t size_bytes, uint64_t atomic_unit) {
  // "super" marks a chunk as existing, so it appears whole or not at all: written and synced
  // under a temporary name, then renamed into place (the caller syncs the directory).
  const std::string tmp = rel_path(dir, std::string(kSuperName) + ".tmp");
  // An interrupted earlier write may have left its temporary file behind; it must not be mixed
  // with the new contents.
  if (auto r = backend.remove_path(tmp); !r) return fail(to_stor(r.error()));
  if (auto w = write_whole(backend, tmp, encode_super(size_bytes, atomic_unit)); !w) return w;
  if (auto r = backend.rename(tmp, rel_path(dir, kSuperName)); !r) return fail(to_stor(r.error()));
  return {};
}

Result<SuperInfo> read_super(Backend& backend, std::string_view dir) {
  auto file = backend.open(rel_path(dir, kSuperName), false);
  if (!file) return fail(to_stor(file.error()));
  auto buf = read_aligned(**file, 0, kBlockSize);
  if (!buf) return fail(buf.error());
  return decode_super(buf->span());
}

std::vector<uint8_t> encode_region(const RegionHeader& h, std::span<const BlockRecord> records,
                                   const RegionLayout& layout) {
  std::vector<uint8_t> b(layout.region_len, 0);
  encode_region_into(h, records, layout, b);
  return b;
}

void encode_region_into(const RegionHeader& h, std::span<const BlockRecord> records, const RegionLayout& layout,
                        std::span<uint8_t> b) {
  if (records.size() * 16 > layout.records_len || b.size() < layout.region_len) std::abort();  // a programming error
  // Zeros where no field goes: the header page's tail and the records area past the records.
  uint8_t* rec = b.data() + layout.records_off;
  std::memset(b.data(), 0, layout.records_off);
  std::memset(rec + 16 * records.size(), 0, layout.region_len - layout.records_off - 16 * records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // A record is 16 bytes: checksum at 0, stamp at 4, slot at 12. Record 2 thus starts at byte 32
    // of the records area and has its slot at byte 44.
    put32(rec + 16 * i, records[i].crc);
    put64(rec + 16 * i + 4, records[i].stamp);
    put32(rec + 16 * i + 12, records[i].slot);
  }
  std::memcpy(b.data(), kRegionMagic.data(), 8);
  put32(&b[8], kFormatVersion);
  put32(&b[12], h.region);
  put32(&b[16], h.extent);
  put32(&b[20], h.record_count);
  put64(&b[24], h.generation);
  put64(&b[32], h.flush);
  put64(&b[40], h.last_stamp);
  put64(&b[48], h.commit_seq);
  // The records checksum covers the whole area, zero padding included, and is itself a header
  // field. It therefore has to be stored before the header checksum over bytes 0 to 59 is taken,
  // and the records before either.
  put32(&b[56], kovra::crc32c(rec, layout.records_len));
  put32(&b[60], kovra::crc32c(b.data(), 60));
}

// Gives nullopt for a region that is torn, foreign or of another format version, and does not say
// which. Callers treat that as "this region holds no commit", so the other region can still serve.
std::optional<DecodedRegion> decode_region(std::span<const uint8_t> b, const RegionLayout& layout) {
  if (b.size() < layout.region_len || layout.region_len < 64) return std::nullopt;
  if (!has_magic(b.data(), kRegionMagic)) return std::nullopt;
  if (get32(&b[8]) != kFormatVersion) return std::nullopt;
  if (layout.records_off < 64) return std::nullopt;
  if (kovra::crc32c(b.data(), 60) != get32(&b[60])) return std::nullopt;
  DecodedRegion d;
  d.header.region = get32(&b[12]);
  d.header.extent = get32(&b[16]);
  d.header.record_count = get32(&b[20]);
  d.header.generation = get64(&b[24]);
  d.header.flush = get64(&b[32]);
  d.header.last_stamp = get64(&b[40]);
  d.header.commit_seq = get64(&b[48]);
  d.records_crc = get32(&b[56]);
  // The count must equal the one the layout was made for, as the records area was sized from it
  // and callers index the records by block.
  if (d.header.record_count != layout.count) return std::nullopt;
  const uint8_t* rec = b.data() + layout.records_off;
  if (kovra::crc32c(rec, layout.records_len) != d.records_crc) return std::nullopt;
  d.records.resize(layout.count);
  for (uint32_t i = 0; i < layout.count; ++i) {
    d.records[i].crc = get32(rec + 16 * i);
    d.records[i].stamp = get64(rec + 16 * i + 4);
    d.records[i].slot = get32(rec + 16 * i + 12);
  }
  return d;
}

Result<IndexRegions> read_regions(BackendFile& file, const RegionLayout& layout) {
  // Both regions in one read: they lie back to back.
  auto both = read_aligned(file, 0, 2 * layout.region_len);
  if (!both) return fail(both.error());
  IndexRegions out;
  out.region[0] = decode_region(both->span().subspan(0, layout.region_len), layout);
  out.region[1] = decode_region(both->span().subspan(layout.region_len, layout.region_len), layout);
  return out;
}

// With commit sequences 7 and 8 in regions 0 and 1, region 1 wins; if region 1 was torn while
// being written, region 0 with 7 is used. A tie goes to region 0. The chosen region is moved out,
// so a second call would hand back emptied records.
std::optional<CommittedRegion> IndexRegions::take_committed() {
  auto& d0 = region[0];
  auto& d1 = region[1];
  if (d0 && d1) {
    if (d1->header.commit_seq > d0->header.commit_seq) return CommittedRegion{std::move(*d1), 1};
    return CommittedRegion{std::move(*d0), 0};
  }
  if (d0) return CommittedRegion{std::move(*d0), 0};
  if (d1) return CommittedRegion{std::move(*d1), 1};
  return std::nullopt;
}

Result<std::optional<CommittedRegion>> read_committed(BackendFile& file, const RegionLayout& layout) {
  auto regions = read_regions(file, layout);
  if (!regions) return fail(regions.error());
  return regions->take_committed();
}

std::vector<uint8_t> encode_restore_marker(const RestoreMarker& m) {
  std::vector<uint8_t> b(kBlockSize, 0);
  std::memcpy(b.data(), kRestoreMagic.data(), 8);
  put32(&b[8], kFormatVersion);
  std::memcpy(&b[12], m.snap.uuid().bytes().data(), 16);
  // The floors are stored with the snapshot's id so that a resumed rollback uses the numbers of
  // the first attempt.
  put64(&b[28], m.seq_floor);
  put64(&b[36], m.gen_floor);
  put32(&b[44], kovra::crc32c(b.data(), 44));
  return b;
}

std::optional<RestoreMarker> decode_restore_marker(std::span<const uint8_t> b) {
  if (b.size() < 48 || !has_magic(b.data(), kRestoreMagic)) return std::nullopt;
  if (kovra::crc32c(b.data(), 44) != get32(&b[44])) return std::nullopt;
  if (get32(&b[8]) != kFormatVersion) return std::nullopt;
  kovra::Uuid::Bytes id{};
  std::memcpy(id.data(), &b[12], 16);
  return RestoreMarker{SnapId(kovra::Uuid(id)), get64(&b[28]), get64(&b[36])};
}

// Written in place, without a temporary name: a torn marker fails its checksum, and the reader
// tells that apart from one that is all zeros. The directory sync makes the marker durable before
// the caller changes the chunk.
Result<void> write_restore_marker(Backend& backend, std::string_view dir, const RestoreMarker& marker) {
  if (auto w = write_whole(backend, rel_path(dir, kRestoreName), encode_restore_marker(marker)); !w) return w;
  if (auto s = backend.sync_dir(dir); !s) return fail(to_stor(s.error()));
  return {};
}

AlignedBuf::AlignedBuf(size_t size, size_t align, bool zero) : n_(size) {
  if (size == 0) return;
  // aligned_alloc wants a size that is a multiple of the alignment: 5000 bytes at 4096 allocate
  // 8192, while the buffer's size stays 5000.
  size_t alloc = (size + align - 1) / align * align;
  p_ = static_cast<uint8_t*>(std::aligned_alloc(align, alloc));
  if (p_ == nullptr) throw std::bad_alloc();
  if (zero) std::memset(p_, 0, alloc);
}

AlignedBuf::~AlignedBuf() { std::free(p_); }

AlignedBuf& AlignedBuf::operator=(AlignedBuf&& o) noexcept {
  if (this != &o) {
    // The old memory is freed before the other's is taken over; without the self check above, a
    // self-move would free the very buffer it keeps.
    std::free(p_);
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

}  // namespace kovra::stor
