/*
 * Keeps a lower bound on the version of each extent of a chunk, in memory and in a small file in
 * the chunk's directory. The bound comes from bands, which cover every extent below a limit, and
 * from entries for single removed extents. The file has two slots of equal size, each with a
 * sequence number and a checksum. Reading picks the valid slot with the highest sequence, and
 * writing goes to the other one, so an interrupted write leaves the previous floor readable. The
 * FloorOnDisk filled by the read must be handed to the write, which relies on it to choose slot
 * and sequence.
 */
#include "kovra/stor/floor.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kovra/base/crc32c.h"
#include "kovra/stor/index.h"

namespace kovra::stor {
namespace {

// These sizes must match the offsets used in encode and decode: the header is 8 + 4 + 4 + 8 + 4 +
// 4 = 32 bytes, a band 4 + 8 + 8 = 20, a removed entry 4 + 8 + 8 + 8 = 28.
constexpr uint64_t kHeaderBytes = 32;
constexpr uint64_t kBandBytes = 20;
constexpr uint64_t kRemovedBytes = 28;

// Bytes are stored least significant first by shifting, so the file reads the same on any host and
// p needs no alignment.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// True when a reaches at least as far as b with at least as high a standing, which makes b
// redundant. Equal bands dominate each other.
bool dominates(const FloorBand& a, const FloorBand& b) { return a.limit >= b.limit && a.standing() >= b.standing(); }

std::string floor_path(std::string_view dir) { return rel_path(dir, kFloorName); }

}  // namespace

// Takes the highest standing among the bands whose limit lies above the extent and its removed
// entry. The limit is exclusive: a band with limit 4 covers extents 0 to 3. With no match the
// result is {0, 0}, the value for no floor.
ExtentStanding ExtentFloor::at(uint32_t extent) const {
  ExtentStanding best{0, 0};
  for (const FloorBand& b : bands)
    if (extent < b.limit) best = std::max(best, b.standing());
  if (auto it = removed.find(extent); it != removed.end()) best = std::max(best, it->second.standing());
  return best;
}

uint64_t ExtentFloor::removed_seq(uint32_t extent) const {
  auto it = removed.find(extent);
  return it == removed.end() ? 0 : it->second.commit_seq;
}

// Returns whether the floor changed; empty, duplicate and already covered bands change nothing.
// Afterwards no band dominates another, so each limit occurs once. For example, adding limit 8 at
// the same standing as an existing limit 4 erases the latter, while adding limit 2 with a higher
// standing keeps both.
bool ExtentFloor::add(const FloorBand& band) {
  if (band.limit == 0 || band.standing() == ExtentStanding{0, 0}) return false;
  for (const FloorBand& b : bands)
    if (dominates(b, band)) return false;
  std::erase_if(bands, [&](const FloorBand& b) { return dominates(band, b); });
  bands.push_back(band);
  std::sort(bands.begin(), bands.end(), [](const FloorBand& a, const FloorBand& b) { return a.limit < b.limit; });
  return true;
}

// Sized for the worst case of one band and one removed entry per extent, plus the checksum,
// rounded up to whole blocks. For 100 extents that is 32 + 48 * 100 + 4 = 4836 bytes before
// rounding. Depending on extent_count alone keeps the second slot at a fixed offset.
uint64_t floor_slot_bytes(uint32_t extent_count) {
  const uint64_t need = kHeaderBytes + (kBandBytes + kRemovedBytes) * uint64_t{extent_count} + 4;
  return (need + kBlockSize - 1) / kBlockSize * kBlockSize;
}

std::vector<uint8_t> encode_floor_slot(const ExtentFloor& floor, uint32_t slot, uint64_t seq, uint32_t extent_count) {
  const uint64_t size = floor_slot_bytes(extent_count);
  // A band per limit and a removed index per extent at most (add and the engine keep it so).
  if (floor.bands.size() > extent_count || floor.removed.size() > extent_count) std::abort();  // a programming error
  std::vector<uint8_t> b(size, 0);
  std::memcpy(b.data(), kFloorMagic.data(), 8);
  put32(&b[8], kFloorVersion);
  put32(&b[12], slot);
  put64(&b[16], seq);
  put32(&b[24], static_cast<uint32_t>(floor.bands.size()));
  put32(&b[28], static_cast<uint32_t>(floor.removed.size()));
  uint8_t* p = b.data() + kHeaderBytes;
  for (const FloorBand& band : floor.bands) {
    put32(p, band.limit);
    put64(p + 4, band.generation);
    put64(p + 12, band.flush);
    p += kBandBytes;
  }
  for (const auto& [extent, index] : floor.removed) {
    put32(p, extent);
    put64(p + 4, index.commit_seq);
    put64(p + 12, index.generation);
    put64(p + 20, index.flush);
    p += kRemovedBytes;
  }
  // The checksum sits in the last four bytes and covers everything before it, zero padding
  // included, so it must be written last.
  put32(&b[size - 4], kovra::crc32c(b.data(), size - 4));
  return b;
}

// Returns nothing for any slot that fails a check. The size is tested before any byte is read, and
// the checksum before the fields are used.
std::optional<FloorSlot> decode_floor_slot(std::span<const uint8_t> b, uint32_t extent_count) {
  const uint64_t size = floor_slot_bytes(extent_count);
  if (b.size() < size || std::memcmp(b.data(), kFloorMagic.data(), 8) != 0) return std::nullopt;
  if (kovra::crc32c(b.data(), size - 4) != get32(&b[size - 4])) return std::nullopt;
  if (get32(&b[8]) != kFloorVersion) return std::nullopt;
  FloorSlot out;
  out.slot = get32(&b[12]);
  out.seq = get64(&b[16]);
  const uint32_t bands = get32(&b[24]);
  const uint32_t removed = get32(&b[28]);
  // Bounding both counts by extent_count keeps the loops below inside the slot, which has room for
  // exactly that many of each.
  if (out.slot > 1 || bands > extent_count || removed > extent_count) return std::nullopt;
  const uint8_t* p = b.data() + kHeaderBytes;
  for (uint32_t i = 0; i < bands; ++i, p += kBandBytes) {
    FloorBand band{get32(p), get64(p + 4), get64(p + 12)};
    // A limit may equal extent_count because it is exclusive, whereas a removed extent must be
    // below it and may appear once.
    if (band.limit == 0 || band.limit > extent_count) return std::nullopt;
    out.floor.bands.push_back(band);
  }
  for (uint32_t i = 0; i < removed; ++i, p += kRemovedBytes) {
    const uint32_t extent = get32(p);
    const RemovedIndex index{get64(p + 4), get64(p + 12), get64(p + 20)};
    if (extent >= extent_count || !out.floor.removed.emplace(extent, index).second) return std::nullopt;
  }
  return out;
}

Result<FloorOnDisk> read_floor(Backend& backend, std::string_view dir, uint32_t extent_count) {
  FloorOnDisk out;
  const std::string path = floor_path(dir);
  // Anything but a regular file in its place is refused before it is opened (a FIFO would block
  // the open), naming the file and the chunk.
  if (!backend.exists(path)) return out;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused rather than followed.
  if (::lstat((backend.root() / path).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    return fail(StorError::invalid_argument(fmt::format(
        "chunk dir {} holds {} where its extent floor (\"{}\") belongs, not a regular file — the versions of its "
        "extents cannot be told; refusing to use the chunk (remove it to have it restored from its peers)",
        dir, kind, kFloorName)));
  }
  auto unreadable = [&](const IoError& e) {
    StorError err = to_stor(e);
    return fail(StorError::io(err.io_error().value(), fmt::format("chunk dir {}: its extent floor (\"{}\") cannot be "
                                                                  "read: {}",
                                                                  dir, kFloorName, err.message())));
  };
  auto file = backend.open(path, false);
  if (!file) return unreadable(file.error());
  const uint64_t size = floor_slot_bytes(extent_count);
  AlignedBuf buf(2 * size, std::max<uint64_t>(4096, (*file)->align()));
  if (auto n = (*file)->read_at(0, buf.span()); !n) return unreadable(n.error());
  std::optional<FloorSlot> best;
  for (uint32_t s = 0; s < 2; ++s) {
    auto slot = decode_floor_slot(buf.span().subspan(s * size, size), extent_count);
    // The slot number stored inside must match the position it was read from. If slots 0 and 1
    // hold sequences 7 and 8, slot 1 wins; if slot 1 is damaged, slot 0 with 7 is used.
    if (slot && slot->slot == s && (!best || slot->seq > best->seq)) best = std::move(slot);
  }
  if (!best)
    return fail(StorError::invalid_argument(fmt::format(
        "chunk dir {} holds an extent floor (\"{}\") whose slots both fail their checks — the versions of its extents "
        "cannot be told; refusing to use the chunk (remove it to have it restored from its peers)",
        dir, kFloorName)));
  out.floor = std::move(best->floor);
  out.exists = true;
  out.slot = best->slot;
  out.seq = best->seq;
  return out;
}

// From slot 0 at sequence 5 the next write goes to slot 1 at sequence 6; a first write uses slot 0
// at sequence 1. The current slot is never overwritten in place.
Result<void> write_floor(Backend& backend, std::string_view dir, uint32_t extent_count, const ExtentFloor& floor,
                         FloorOnDisk& on_disk) {
  const uint64_t size = floor_slot_bytes(extent_count);
  const uint32_t slot = on_disk.exists ? 1 - on_disk.slot : 0;
  const uint64_t seq = on_disk.exists ? on_disk.seq + 1 : 1;
  const std::vector<uint8_t> bytes = encode_floor_slot(floor, slot, seq, extent_count);
  AlignedBuf buf(size, std::max<uint64_t>(4096, backend.dio_align()));
  std::memcpy(buf.data(), bytes.data(), size);
  auto io = [](const IoError& e) { return fail(to_stor(e)); };
  if (on_disk.exists) {
    auto file = backend.open(floor_path(dir), false);
    if (!file) return io(file.error());
    if (auto w = (*file)->write_at(slot * size, buf.span()); !w) return io(w.error());
    if (auto s = (*file)->datasync(); !s) return io(s.error());
  } else {
    // The file appears whole, its first slot durable, or not at all.
    const std::string tmp = floor_path(dir) + ".tmp";
    // Clears what an interrupted earlier attempt may have left under the temporary name.
    if (auto r = backend.remove_path(tmp); !r) return io(r.error());
    {
      auto file = backend.open(tmp, true);
      if (!file) return io(file.error());
      if (auto w = (*file)->write_at(0, buf.span()); !w) return io(w.error());
      if (auto s = (*file)->datasync(); !s) return io(s.error());
    }
    // The data was synced before this rename, so the final name cannot come to point at unwritten
    // contents; the directory sync after it makes the name itself durable.
    if (auto r = backend.rename(tmp, floor_path(dir)); !r) return io(r.error());
    if (auto s = backend.sync_dir(dir); !s) return io(s.error());
  }
  // Updated after every step has succeeded. On an early error on_disk still describes the old
  // state, so a retry aims at the same slot and spares the last good one.
  on_disk = FloorOnDisk{floor, true, slot, seq};
  return {};
}

}  // namespace kovra::stor
