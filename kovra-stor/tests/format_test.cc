// The on-disk format: superblock, index regions, rollback marker and extent floor round-trip with their
// checksums, and damaged inputs give the exact errors (or absence), never wrong data.
#include <gtest/gtest.h>

#include <cstring>

#include "kovra/base/crc32c.h"
#include "kovra/stor/crc.h"
#include "kovra/stor/floor.h"
#include "kovra/stor/index.h"
#include "kovra/stor/testing/sim_backend.h"
#include "test_util.h"

namespace kovra::stor {
namespace {

using testing::SimBackend;
using testing::SimFs;

// An extent is 64 MiB. A chunk of size zero still has one extent, and a partial last extent counts
// as a full one: 4 GiB plus 4096 bytes gives 64 full extents and a 65th, number 64, that holds a
// single block.
TEST(Geometry, ExtentCountsAndSizes) {
  EXPECT_EQ(extent_count_for(0), 1u);
  EXPECT_EQ(extent_count_for(4096), 1u);
  EXPECT_EQ(extent_count_for(64ull << 20), 1u);
  EXPECT_EQ(extent_count_for((64ull << 20) + 1), 2u);
  EXPECT_EQ(extent_count_for(4ull << 30), 64u);
  EXPECT_EQ(extent_count_for((4ull << 30) + 4096), 65u);
  EXPECT_EQ(extent_block_count((4ull << 30) + 4096, 64), 1u);
  EXPECT_EQ(extent_block_count((4ull << 30) + 4096, 63), kExtentBlocks);
  // Block counts round down, so 100 bytes hold no whole block.
  EXPECT_EQ(extent_block_count(100, 0), 0u);
  EXPECT_EQ(Geometry{65536}.debug_string(), "Geometry { size_bytes: 65536 }");
  EXPECT_EQ(data_file_name(7), "ext.0007");
  EXPECT_EQ(index_file_name(7), "ext.0007.idx");
  // Four digits is the least width and not a limit: extent 7 is padded to 0007, while 12345 keeps
  // all five digits.
  EXPECT_EQ(data_file_name(12345), "ext.12345");
}

TEST(Layout, RegionLayoutFollowsTheAtomicUnit) {
  // The header takes one atomic unit. The 16384 records of a full extent take 16 bytes each, so
  // 262144 bytes, which is already a multiple of 4096, and the region is 4096 + 262144 = 266240
  // bytes long.
  auto l = RegionLayout::make(4096, kExtentBlocks);
  EXPECT_EQ(l.records_off, 4096u);
  EXPECT_EQ(l.records_len, 262144u);
  EXPECT_EQ(l.region_len, 266240u);
  // With a larger unit both parts grow to it: one 16-byte record is padded to 16384 bytes and the
  // header takes another 16384, 32768 in all.
  auto big = RegionLayout::make(16384, 1);
  EXPECT_EQ(big.records_len, 16384u);
  EXPECT_EQ(big.region_len, 32768u);
  // Without records only the header unit is left.
  EXPECT_EQ(RegionLayout::make(4096, 0).region_len, 4096u);
}

TEST(Errors, DisplayTextsAndDebugForms) {
  const ChunkId c = testing::chunk_id(0);
  const std::string hex = c.to_string();
  const SnapId s(*kovra::Uuid::parse("00000000000000000000000000000001"));
  // Each row ties a constructor to its kind and its exact message, so a change of wording fails
  // here as much as a change of kind.
  struct Case {
    StorError e;
    StorErrorKind kind;
    std::string text;
  } cases[] = {
      {StorError::corruption(c, 2, 32770, CorruptionKind::ChecksumMismatch), StorErrorKind::Corruption,
       "corruption in chunk " + hex + " extent 2 block 32770: ChecksumMismatch"},
      {StorError::chunk_not_found(c), StorErrorKind::ChunkNotFound, "chunk " + hex + " not found"},
      {StorError::chunk_exists(c), StorErrorKind::ChunkExists, "chunk " + hex + " already exists"},
      {StorError::snapshot_not_found(c, s), StorErrorKind::SnapshotNotFound,
       "snapshot 00000000000000000000000000000001 not found for chunk " + hex},
      {StorError::invalid_argument("x"), StorErrorKind::InvalidArgument, "invalid argument: x"},
      {StorError::snapshot_flush_mismatch(5, 4), StorErrorKind::SnapshotFlushMismatch,
       "snapshot requested at flush 5 but chunk is at flush 4"},
      {StorError::out_of_space("y"), StorErrorKind::OutOfSpace, "storage full: y"},
      {StorError::io(ENOENT), StorErrorKind::Io, "io error: No such file or directory"},
      {StorError::poisoned("io error: boom"), StorErrorKind::Poisoned,
       "engine poisoned by a prior fatal I/O error: io error: boom"},
      {StorError::fenced(c, 7, 0), StorErrorKind::Fenced,
       "fenced: chunk " + hex + " superseded (current generation 7, epoch 0)"},
      {StorError::unsupported("z"), StorErrorKind::Unsupported, "operation not supported by this store: z"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.e.kind(), k.kind);
    EXPECT_EQ(k.e.message(), k.text);
  }
  // Pins the numeric value of the kind: adding or moving a kind ahead of this one would shift it.
  EXPECT_EQ(static_cast<int>(StorErrorKind::Unsupported), 10);
  EXPECT_EQ(StorError::fenced(c, 7, 1).debug_string(), "Fenced { chunk: " + hex + ", generation: 7, epoch: 1 }");
  EXPECT_EQ(StorError::invalid_argument("x").debug_string(), "InvalidArgument(\"x\")");
  // A custom text does not replace the errno value, which stays readable through io_error().
  EXPECT_EQ(StorError::io(EIO, "custom").io_error().value(), EIO);
}

TEST(Block, MakeRefusesWrongLengths) {
  // One byte short is enough to be refused, and the message gives both the actual and the expected
  // length.
  auto bad = BlockWithCtx::make(std::vector<uint8_t>(4095), EncCtx{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid argument: block payload is 4095 bytes, expected 4096");
  auto good = BlockWithCtx::make(std::vector<uint8_t>(4096, 7), EncCtx{});
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->written());
  EXPECT_FALSE(BlockWithCtx::unwritten().written());
}

// Changing just one of the three numbers, with the data left alone, must change the CRC. Otherwise
// intact bytes that belong to another place or another stamp would pass the check.
TEST(Crc, StampedCrcBindsPlaceAndStamp) {
  auto d = testing::pattern(1);
  const uint32_t base = crc::block_crc(3, 9, 100, d);
  EXPECT_NE(base, crc::block_crc(4, 9, 100, d));
  EXPECT_NE(base, crc::block_crc(3, 10, 100, d));
  EXPECT_NE(base, crc::block_crc(3, 9, 101, d));
  // Same as the CRC of the 4112-byte string.
  std::vector<uint8_t> s = d;
  // The numbers follow the 4096 data bytes least significant byte first, as 4, 4 and 8 bytes: 3, 9
  // and 100. That makes the 16 extra bytes, and this order and width are part of the disk format.
  uint8_t tail[16] = {3, 0, 0, 0, 9, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0};
  s.insert(s.end(), tail, tail + 16);
  EXPECT_EQ(base, crc::raw_crc(s));
  // The digits 1 to 9 are the usual check string for CRC-32C, so this tells the polynomial apart
  // from that of other 32-bit CRCs.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc::raw_crc(check), 0xE3069283u);
}

TEST(Super, RoundTripAndDamagedInputs) {
  auto good = encode_super(65536, 8192);
  ASSERT_EQ(good.size(), 4096u);
  EXPECT_EQ(std::string(good.begin(), good.begin() + 8), "KOSTSUP1");
  auto info = decode_super(good);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size_bytes, 65536u);
  EXPECT_EQ(info->atomic_unit, 8192u);

  // The changed byte is also under the checksum, yet the error names the magic, so the magic is
  // tested first. A foreign file is thereby told apart from a damaged superblock.
  auto magic = good;
  magic[0] = 'X';
  EXPECT_EQ(decode_super(magic).error().message(), "invalid argument: bad super magic");
  // The checksum covers bytes 0 to 35 and is stored from byte 36, so these offsets reach from the
  // version field at 8 through the last covered byte to the checksum itself. Flipping the version
  // byte gives Corruption and not the version message, which shows that the checksum is tested
  // before the version.
  for (size_t byte : {8u, 12u, 20u, 24u, 32u, 35u, 36u}) {
    auto flipped = good;
    flipped[byte] ^= 0x10;
    auto r = decode_super(flipped);
    ASSERT_FALSE(r) << byte;
    EXPECT_EQ(r.error().kind(), StorErrorKind::Corruption) << byte;
    EXPECT_EQ(r.error().corruption_kind(), CorruptionKind::IndexUnreadable);
  }
  // A version that really differs needs a matching checksum to get as far as the version test, so
  // the CRC is computed again over the first 36 bytes after the version is changed.
  auto v3 = good;
  v3[8] = 3;
  uint32_t crc = kovra::stor::crc::raw_crc(std::span<const uint8_t>(v3.data(), 36));
  std::memcpy(&v3[36], &crc, 4);
  EXPECT_EQ(decode_super(v3).error().message(),
            "invalid argument: on-disk chunk format v3, engine expects v2; rebuild required (no in-place migration)");
}

// Builds index files with two regions back to back. With 300 records the record area is 4800 bytes
// padded to 8192, so a region is 12288 bytes long and region 1 starts at offset 12288.
class RegionFile : public ::testing::Test {
 protected:
  // The back end works on the same simulated file system that the fixture keeps, so a test can arm
  // faults through fs_. That member must stay declared ahead of be_, which is initialized from it.
  RegionFile() : fs_(std::make_shared<SimFs>()), be_(fs_) {}
  RegionLayout layout_ = RegionLayout::make(4096, 300);
  std::shared_ptr<SimFs> fs_;
  SimBackend be_;

  // The sequence is used for the stamp of record 5 and for both the last stamp and the commit
  // sequence in the header. Extent 3, generation 9 and flush 10 are fixed values that the
  // round-trip test expects back.
  std::vector<uint8_t> region(uint32_t which, uint64_t seq) {
    std::vector<BlockRecord> recs(layout_.count);
    recs[5] = BlockRecord{seq, 0xABCD, 1};
    return encode_region(RegionHeader{which, 3, layout_.count, 9, 10, seq, seq}, recs, layout_);
  }
  // An empty vector leaves its region out. Truncating first matters because each call opens the
  // same file: without it, regions from an earlier call would remain and could be chosen.
  std::unique_ptr<BackendFile> file_with(const std::vector<uint8_t>& r0, const std::vector<uint8_t>& r1) {
    auto f = std::move(*be_.open("idx", true));
    (void)f->set_len(0);
    if (!r0.empty()) {
      EXPECT_TRUE(f->write_at(0, r0));
    }
    if (!r1.empty()) {
      EXPECT_TRUE(f->write_at(layout_.region_len, r1));
    }
    return f;
  }
  // Which region is committed; -1 for none.
  int committed(const std::vector<uint8_t>& r0, const std::vector<uint8_t>& r1) {
    auto f = file_with(r0, r1);
    // Finding no valid region is a successful read with an empty result, so the expectation on r
    // holds for the -1 cases too. Only a failed read makes r itself an error.
    auto r = read_committed(*f, layout_);
    EXPECT_TRUE(r);
    if (!r || !*r) return -1;
    return (*r)->region;
  }
};

TEST_F(RegionFile, EncodeDecodeRoundTrip) {
  auto bytes = region(1, 42);
  auto d = decode_region(bytes, layout_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header.region, 1u);
  EXPECT_EQ(d->header.extent, 3u);
  EXPECT_EQ(d->header.generation, 9u);
  EXPECT_EQ(d->header.flush, 10u);
  EXPECT_EQ(d->header.commit_seq, 42u);
  EXPECT_EQ(d->records[5], (BlockRecord{42, 0xABCD, 1}));
  // The neighbour of the one filled record must come back as a default record.
  EXPECT_EQ(d->records[6], BlockRecord{});
}

// Every field at its offset, least significant byte first, and zeros everywhere else, also
// when the buffer encoded into held other bytes before.
TEST_F(RegionFile, EncodedBytesSitAtTheirOffsets) {
  std::vector<BlockRecord> recs(layout_.count);
  // The bytes within each wide value differ, and so do the values, so a swapped field, a reversed
  // byte order or a wrong offset shows up. Records 0 and 299 are the two ends of the array.
  recs[0] = BlockRecord{0x0102030405060708, 0x11223344, 1};
  recs[299] = BlockRecord{0x8877665544332211, 0xA1B2C3D4, 0};
  const RegionHeader h{1, 0x01020304, layout_.count, 0x1112131415161718, 0x2122232425262728, 0x3132333435363738,
                       0x4142434445464748};
  // The 0xEE fill shows bytes that the encoder failed to clear, and the 8 extra bytes show a write
  // past the end of the region.
  std::vector<uint8_t> buf(layout_.region_len + 8, 0xEE);
  encode_region_into(h, recs, layout_, buf);
  // Compares n bytes from offset at with v, lowest byte first. The count 300 in 4 bytes, for
  // example, must read 0x2C, 0x01, 0, 0.
  auto le = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(buf[at + i], static_cast<uint8_t>(v >> (8 * i))) << "byte " << at + i;
  };
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 8), std::string(kRegionMagic));
  le(8, 2, 4);
  le(12, 1, 4);
  le(16, 0x01020304, 4);
  le(20, 300, 4);
  le(24, h.generation, 8);
  le(32, h.flush, 8);
  le(40, h.last_stamp, 8);
  le(48, h.commit_seq, 8);
  // On disk a record does not follow the order of its members: the 4-byte second member comes
  // first, then the 8-byte first member, then the third in 4 bytes. Record 299 starts at 4096 +
  // 4784 = 8880.
  const uint64_t r0 = layout_.records_off, r299 = layout_.records_off + 299 * 16;
  le(r0, 0x11223344, 4);
  le(r0 + 4, 0x0102030405060708, 8);
  le(r0 + 12, 1, 4);
  le(r299, 0xA1B2C3D4, 4);
  le(r299 + 4, 0x8877665544332211, 8);
  le(r299 + 12, 0, 4);
  // The records checksum spans the padded 8192 bytes and not just the 4800 in use. It lies within
  // the 60 bytes that the header checksum covers, so an encoder has to store it before computing
  // the one at offset 60.
  le(56, kovra::crc32c(buf.data() + r0, layout_.records_len), 4);
  le(60, kovra::crc32c(buf.data(), 60), 4);
  for (size_t i = 64; i < layout_.records_off; ++i) ASSERT_EQ(buf[i], 0) << "header byte " << i;
  for (size_t i = r0 + 16; i < r299; ++i) ASSERT_EQ(buf[i], 0) << "record byte " << i;  // records 1 to 298
  for (size_t i = r299 + 16; i < layout_.region_len; ++i) ASSERT_EQ(buf[i], 0) << "records padding byte " << i;
  EXPECT_EQ(buf[layout_.region_len], 0xEE);  // nothing past the region
  // The buffer is still 8 bytes longer than the region, and decoding accepts it: the layout
  // decides how much is read.
  auto d = decode_region(buf, layout_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->records[0], recs[0]);
  EXPECT_EQ(d->records[299], recs[299]);
}

TEST_F(RegionFile, DamagedRegionsAreAbsent) {
  auto good = region(0, 1);
  struct Case {
    const char* what;
    size_t byte;
  } cases[] = {{"magic", 0}, {"version", 8}, {"header word", 30}, {"record", 4096 + 5 * 16 + 4},
               {"records padding", 4096 + 300 * 16 + 1}, {"records crc", 56}, {"header crc", 60}};
  for (const auto& c : cases) {
    auto bad = good;
    bad[c.byte] ^= 0x01;
    EXPECT_FALSE(decode_region(bad, layout_)) << c.what;
  }
  // 299 records pad to the same 8192 bytes as 300, so the region length is unchanged and only the
  // count differs from the layout.
  auto other_count = RegionLayout::make(4096, 299);
  EXPECT_FALSE(decode_region(good, other_count));
  EXPECT_FALSE(decode_region(std::span<const uint8_t>(good.data(), good.size() - 4096), layout_));
}

// A valid region with the higher commit sequence wins, and a damaged one drops out whatever its
// sequence. Byte 30 damages the header of region 0, while byte 5000 falls in record 56 of region 1
// and leaves its header intact.
TEST_F(RegionFile, CommittedRegionChoice) {
  auto r0 = region(0, 5), r1 = region(1, 6), r1_equal = region(1, 5);
  auto damaged = r0;
  damaged[30] ^= 1;
  auto damaged1 = r1;
  damaged1[5000] ^= 1;
  EXPECT_EQ(committed(r0, r1), 1);
  EXPECT_EQ(committed(r0, r1_equal), 0);  // equal commit sequence: region 0
  EXPECT_EQ(committed(r0, {}), 0);        // file shorter than two regions
  EXPECT_EQ(committed(damaged, r1), 1);
  EXPECT_EQ(committed(r0, damaged1), 0);
  EXPECT_EQ(committed(damaged, damaged1), -1);
  EXPECT_EQ(committed({}, {}), -1);
  // Read as signed, the largest value would be -1 and lose to 6, so region 1 would be chosen.
  EXPECT_EQ(committed(region(0, ~0ull), r1), 0);  // sequences compare unsigned
}

TEST_F(RegionFile, ReadFailureIsIo) {
  auto f = file_with(region(0, 1), {});
  // Armed after the file is written, so that the fault meets the read. The failure must come back
  // as an error: reported as an absent region, it would look like an extent that was never
  // committed.
  fs_->arm(1, testing::Fault::Error, EIO);
  auto r = read_committed(*f, layout_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorErrorKind::Io);
}

TEST(Marker, RoundTripAndDamage) {
  RestoreMarker m{SnapId(kovra::Uuid::v4()), 17, 4};
  auto b = encode_restore_marker(m);
  ASSERT_EQ(b.size(), 4096u);
  auto d = decode_restore_marker(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->snap, m.snap);
  EXPECT_EQ(d->seq_floor, 17u);
  EXPECT_EQ(d->gen_floor, 4u);
  // A single flipped bit at any of these offsets makes the marker absent. The decoder returns no
  // reason, only an empty result.
  for (size_t byte : {0u, 8u, 12u, 30u, 40u, 44u}) {
    auto bad = b;
    bad[byte] ^= 0x80;
    EXPECT_FALSE(decode_restore_marker(bad)) << byte;
  }
  // A zeroed block of the right length is no marker either.
  EXPECT_FALSE(decode_restore_marker(std::vector<uint8_t>(4096, 0)));
}

TEST(SuperFile, WriteAndReadThroughTheBackend) {
  auto fs = std::make_shared<SimFs>();
  SimBackend be(fs);
  ASSERT_TRUE(be.create_dir_all("c"));
  // The size is deliberately no multiple of the block size: it must come back exactly, not
  // rounded.
  ASSERT_TRUE(write_super(be, "c", 12345, 4096));
  auto r = read_super(be, "c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size_bytes, 12345u);
  auto missing = read_super(be, "d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorErrorKind::Io);
}

// A band stands for the extents below its limit; of two, one that covers as much at or above the
// other's standing is all that is kept; an extent stands at the highest that covers it.
TEST(Floor, BandsAndRemovedIndexes) {
  // A band is written as limit, generation, flush, and its limit is exclusive. A standing is the
  // pair of generation and flush, with (0, 0) where nothing covers the extent.
  ExtentFloor f;
  EXPECT_EQ(f.at(0), ExtentStanding(0, 0));
  EXPECT_FALSE(f.add({0, 1, 5}));   // covers nothing
  EXPECT_FALSE(f.add({4, 0, 0}));   // stands nowhere
  EXPECT_TRUE(f.add({4, 1, 5}));
  EXPECT_FALSE(f.add({2, 1, 5}));   // covered by the one there
  EXPECT_FALSE(f.add({4, 1, 4}));
  EXPECT_TRUE(f.add({2, 1, 9}));    // higher below 2
  EXPECT_TRUE(f.add({8, 1, 3}));    // wider, lower
  // None of the three covers another: limits 2, 4 and 8 go with flushes 9, 5 and 3. Extent 3 is
  // under the last two and takes the higher, (1, 5), while extent 7 is under the widest only.
  EXPECT_EQ(f.bands.size(), 3u);
  EXPECT_EQ(f.at(1), ExtentStanding(1, 9));
  EXPECT_EQ(f.at(3), ExtentStanding(1, 5));
  EXPECT_EQ(f.at(7), ExtentStanding(1, 3));
  EXPECT_EQ(f.at(8), ExtentStanding(0, 0));
  // Generation is compared before flush, so (2, 1) is above (1, 9). As its limit of 8 also reaches
  // every other band's limit, all three are dropped.
  EXPECT_TRUE(f.add({8, 2, 1}));    // a later generation covers them all
  EXPECT_EQ(f.bands, (std::vector<FloorBand>{{8, 2, 1}}));
  // A removed index holds its commit sequence, generation and flush. Extent 9 is beyond the band's
  // limit, so its standing comes from this entry alone.
  f.removed[9] = RemovedIndex{7, 1, 40};
  EXPECT_EQ(f.at(9), ExtentStanding(1, 40));
  EXPECT_EQ(f.removed_seq(9), 7u);
  EXPECT_EQ(f.removed_seq(3), 0u);
  f.removed[3] = RemovedIndex{2, 1, 1};
  EXPECT_EQ(f.at(3), ExtentStanding(2, 1));  // the band stands higher
}

TEST(Floor, SlotRoundTripAndDamage) {
  ExtentFloor f;
  f.add({64, 3, 1000});
  // Narrower but of a later generation, so both bands stay and the slot has to carry two.
  f.add({10, 4, 7});
  f.removed[63] = RemovedIndex{9, 3, 999};
  f.removed[0] = RemovedIndex{1, 2, 2};
  const auto b = encode_floor_slot(f, 1, 42, 64);
  ASSERT_EQ(b.size(), floor_slot_bytes(64));
  EXPECT_EQ(b.size() % 4096, 0u);
  auto d = decode_floor_slot(b, 64);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->floor, f);
  EXPECT_EQ(d->slot, 1u);
  EXPECT_EQ(d->seq, 42u);
  // The last offset is the final byte of the slot, so damage is noticed right up to its end.
  for (size_t byte : std::vector<size_t>{0, 8, 12, 16, 24, 28, 33, 60, b.size() - 1}) {
    auto bad = b;
    bad[byte] ^= 0x40;
    EXPECT_FALSE(decode_floor_slot(bad, 64)) << byte;
  }
  // Entries naming no extent of the chunk, or too many of them, do not decode however well
  // their checksum matches.
  EXPECT_FALSE(decode_floor_slot(encode_floor_slot(f, 0, 1, 32), 32));
  EXPECT_FALSE(decode_floor_slot(std::vector<uint8_t>(b.size(), 0), 64));
  EXPECT_FALSE(decode_floor_slot(std::span<const uint8_t>(b).first(b.size() - 4096), 64));
}

// The floor file: none reads as an empty floor; updates alternate slots in place; a slot torn by a
// crash leaves the other; a file whose slots both fail is refused with what to do.
TEST(FloorFile, WriteReadAndTornSlots) {
  auto fs = std::make_shared<SimFs>();
  SimBackend be(fs);
  ASSERT_TRUE(be.create_dir_all("c"));
  auto none = read_floor(be, "c", 64);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);
  EXPECT_TRUE(none->floor.empty());

  // write_floor brings this record up to date with the slot and sequence it wrote, and the next
  // call relies on it to pick the other slot. The three writes therefore go to slots 0, 1 and 0.
  FloorOnDisk on_disk = *none;
  ExtentFloor f;
  for (uint64_t flush : {5, 6, 7}) {
    // Each band has the same limit and a higher flush than the one before, so it replaces it and f
    // holds a single band throughout.
    f.add({64, 1, flush});
    ASSERT_TRUE(write_floor(be, "c", 64, f, on_disk));
    auto back = read_floor(be, "c", 64);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->floor, f);
    EXPECT_EQ(back->slot, on_disk.slot);
    EXPECT_EQ(back->seq, on_disk.seq);
  }
  EXPECT_FALSE(be.exists("c/floor.tmp"));
  // Slot 0 holds flush 7 (the third write), slot 1 flush 6: tear slot 0.
  ASSERT_EQ(on_disk.slot, 0u);
  auto file = be.open("c/floor", false);
  ASSERT_TRUE(file);
  AlignedBuf junk(4096);
  // Overwriting the first 4096 bytes is enough to make a slot fail its check.
  std::memset(junk.data(), 0x5A, 4096);
  ASSERT_TRUE((*file)->write_at(0, junk.span()));
  auto torn = read_floor(be, "c", 64);
  ASSERT_TRUE(torn);
  // Only the newest update is lost: the floor falls back from flush 7 to flush 6, not to empty.
  EXPECT_EQ(torn->floor.at(0), ExtentStanding(1, 6));
  EXPECT_EQ(torn->slot, 1u);
  // Slot 1 starts one slot length into the file. With both slots bad the read is an error, unlike
  // a missing file, because an empty floor here would silently forget the standings once recorded.
  ASSERT_TRUE((*file)->write_at(floor_slot_bytes(64), junk.span()));
  auto refused = read_floor(be, "c", 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorErrorKind::InvalidArgument);
  EXPECT_NE(refused.error().message().find("extent floor (\"floor\") whose slots both fail their checks"),
            std::string::npos)
      << refused.error();
}

}  // namespace
}  // namespace kovra::stor
