// Flush-number reservations: numbers are on disk before they are handed out, a new process
// starts above what its predecessor reserved, a volume whose replicas hold more starts above
// them, saves are rare and made in place in a record that survives a torn write, a reservation of
// the earlier format is kept, and a reservation that cannot be saved or read stops the flush or
// the volume rather than risk a number twice. A new numbering starts at the latest at the clock.
#include "kovra/stor_agent/control/flush_numbers.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "kovra/stor_agent/control/manager.h"
#include "kovra/stor_agent/testing/mem_store.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/xfs.h"
#include "log_capture.h"

namespace kovra::stor_agent {
namespace {

using kovra::stor::StorErrorKind;
using testing::MemChunkStore;
using testing::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::vector<uint8_t> block(uint8_t fill) { return std::vector<uint8_t>(4096, fill); }

// The reservation a later process finds in `file`.
uint64_t on_disk(const fs::path& file) {
  auto loaded = ReservedFlushNumbers::load(file);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  return loaded ? (*loaded)->reserved() : 0;
}

// The file's identity and the blocks it holds: a renewal in place changes neither.
std::pair<ino_t, blkcnt_t> identity(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return {st.st_ino, st.st_blocks};
}

TEST(FlushReservation, NumbersAreReservedInStepsBeforeUseAndALaterProcessStartsAboveThem) {
  TempDir dir;
  const fs::path file = dir.path() / "flush-numbers" / "v";
  auto first = ReservedFlushNumbers::load(file, 100);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Made whole before any number is asked for: renewals take no block from then on.
  EXPECT_EQ(fs::file_size(file), kFlushRecordBytes);
  EXPECT_EQ(on_disk(file), 0u);
  const auto made = identity(file);
  for (uint64_t n = 1; n <= 250; ++n) {
    auto got = (*first)->next(n - 1);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(*got, n);
    // Reserved on disk by the time the number is handed out.
    ASSERT_GE(on_disk(file), n);
  }
  EXPECT_EQ((*first)->saves(), 3u) << "one save per step, not per flush";
  EXPECT_EQ(on_disk(file), 300u);
  EXPECT_EQ(identity(file), made) << "renewed in place";
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The next process knows only the file: everything up to 300 may have been sent.
  auto second = ReservedFlushNumbers::load(file, 100);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->reserved(), 300u);
  EXPECT_EQ((*second)->next(7).value(), 301u);
  // Replicas that hold more (the volume was flushed elsewhere): above them, reserved first.
  EXPECT_EQ((*second)->next(10'000).value(), 10'001u);
  EXPECT_EQ(on_disk(file), 10'100u);
  // Never below a number handed out, whatever the caller says.
  EXPECT_EQ((*second)->next(5).value(), 10'002u);
  EXPECT_EQ(identity(file), made);
}

// A host upgraded from the earlier format keeps its reservation: the file is converted where it
// lies, also when an earlier conversion was cut short before its slot was whole.
TEST(FlushReservation, AReservationOfTheEarlierFormatIsKeptAndConvertedInPlace) {
  for (const std::string& text : {std::string("v1 300\n"), "v1 300\n" + std::string(kFlushRecordBytes - 7, '\0')}) {
    SCOPED_TRACE(text.size());
    TempDir dir;
    const fs::path file = dir.path() / "v";
    put(file, text);
    const ino_t inode = identity(file).first;
    auto loaded = ReservedFlushNumbers::load(file, 100);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ((*loaded)->reserved(), 300u);
    EXPECT_EQ(fs::file_size(file), kFlushRecordBytes);
    EXPECT_EQ(identity(file).first, inode);
    EXPECT_EQ(on_disk(file), 300u);
    EXPECT_EQ((*loaded)->next(0).value(), 301u);
    EXPECT_EQ(on_disk(file), 400u);
    EXPECT_EQ((*loaded)->saves(), 1u);
  }
}

// A renewal overwrites the older of two slots in place. A crash that tears it leaves the slot
// before it, the reservation as it stood before that renewal (which had handed out nothing yet).
TEST(FlushReservation, ARenewalTornByACrashLeavesTheReservationBeforeIt) {
  constexpr uint64_t kSlots[2] = {0, kFlushRecordBytes / 2};  // where the two slots lie
  TempDir dir;
  const fs::path file = dir.path() / "v";
  auto numbers = ReservedFlushNumbers::load(file, 10);
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ((*numbers)->next(0).value(), 1u);
  EXPECT_EQ((*numbers)->next(10).value(), 11u);
  ASSERT_EQ(on_disk(file), 20u);
  // Made with the first slot, renewed in the second (10), then in the first again (20): the next
  // renewal goes to the second.
  const std::string whole = slurp(file);
  for (uint64_t at : {kSlots[1], kSlots[0]}) {
    SCOPED_TRACE(at);
    std::string bytes = whole;
    bytes[at + 12] = static_cast<char>(bytes[at + 12] ^ 0x5A);
    put(file, bytes);
    // The second slot torn: the renewal to 30 was cut short. The first slot damaged: what is
    // left is the renewal before it.
    EXPECT_EQ(on_disk(file), at == kSlots[1] ? 20u : 10u);
  }
}

// A renewal that fails for an I/O error (the store's file system shut down under it) fails every
// flush that needs it, before the flush is sent, and says so once, not once per flush.
TEST(FlushReservation, ARenewalThatFailsForAnIoErrorFailsEachFlushAndIsLoggedOnce) {
  auto xfs = kovra::testing::XfsMount::create(uint64_t{320} << 20);
  if (!xfs) {
    std::fprintf(stderr, "\n*** SKIPPED (no XFS mount to shut down): %s ***\n\n", xfs.error().c_str());
    GTEST_SKIP() << "no XFS mount to shut down: " << xfs.error();
  }
  const fs::path file = (*xfs)->path() / "flush-numbers" / "v";
  auto store = std::make_shared<MemChunkStore>();
  std::string log;
  {
    auto numbers = ReservedFlushNumbers::load(file, 1);  // renewed at every flush
    ASSERT_TRUE(numbers.has_value()) << numbers.error().message();
    auto volume = Volume::open(kovra::Uuid::v4(), 64 << 20, store).value();
    volume->set_flush_numbers(*numbers);
    ASSERT_TRUE(volume->write(0, split_blocks(block(1).data(), 4096)).has_value());
    ASSERT_TRUE(volume->flush().has_value());

    // What XFS does on a fatal error: every later write and sync of the file system fails (EIO).
    constexpr unsigned long kXfsGoingDown = _IOR('X', 125, uint32_t);
    uint32_t no_log_flush = 2;
    kovra::UniqueFd root(::open((*xfs)->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::ioctl(root.get(), kXfsGoingDown, &no_log_flush), 0) << std::strerror(errno);
    log = testing::logged([&] {
      for (int i = 0; i < 20; ++i) {
        auto flushed = volume->flush();
        ASSERT_FALSE(flushed.has_value());
        EXPECT_EQ(flushed.error().kind(), StorErrorKind::Io);
        EXPECT_NE(flushed.error().message().find("could not reserve flush numbers in " + file.string() +
                                                 ": Input/output error"),
                  std::string::npos)
            << flushed.error().message();
      }
    });
  }
  EXPECT_EQ(store->flush_count(), 1u) << "nothing may be sent under a number that is not reserved";
  size_t errors = 0;
  for (size_t at = log.find("\"level\":\"ERROR\""); at != std::string::npos;
       at = log.find("\"level\":\"ERROR\"", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u) << log;
  EXPECT_NE(log.find("could not reserve flush numbers"), std::string::npos) << log;
  EXPECT_NE(log.find(file.string()), std::string::npos) << log;
  EXPECT_NE(log.find("Input/output error"), std::string::npos) << log;
}

// Where every activation of the agent starts a volume's numbering at the latest: the wall clock
// in microseconds, which a JSON reader still holds exactly (below 2^53).
TEST(FlushReservation, TheFloorOfANewNumberingIsTheClockInMicroseconds) {
  const auto micros = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const uint64_t before = micros();
  const uint64_t floor = flush_number_floor();
  const uint64_t after = micros();
  EXPECT_GE(floor, before);
  EXPECT_LE(floor, after);
  EXPECT_LT(floor, uint64_t{1} << 53);
}

TEST(FlushReservation, AVolumeFlushesAndCheckpointsWithReservedNumbersAndNotAtAllWhenNoneCanBeSaved) {
  TempDir dir;
  const fs::path reservations = dir.path() / "flush-numbers";
  auto numbers = ReservedFlushNumbers::load(reservations / "v", 1000);
  ASSERT_TRUE(numbers.has_value());
  // The record is removed from under the reservation, and no new one can be made in its place.
  fs::remove_all(reservations);
  put(reservations, "not a directory");
  auto store = std::make_shared<MemChunkStore>();
  auto volume = Volume::open(kovra::Uuid::v4(), 64 << 20, store).value();
  volume->seed_flush_state(41, 2);  // what the replicas hold
  volume->set_flush_numbers(*numbers);
  ASSERT_TRUE(volume->write(0, split_blocks(block(1).data(), 4096)).has_value());

  auto failed = volume->flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorErrorKind::Io);
  EXPECT_NE(failed.error().message().find("could not reserve flush numbers in " + (reservations / "v").string()),
            std::string::npos)
      << failed.error().message();
  EXPECT_FALSE(volume->checkpoint(kovra::Uuid::v4()).has_value());
  EXPECT_EQ(store->flush_count(), 0u) << "nothing may be sent under a number that is not reserved";

  fs::remove(reservations);
  ASSERT_TRUE(volume->flush().has_value());
  auto checkpoint = volume->checkpoint(kovra::Uuid::v4());
  ASSERT_TRUE(checkpoint.has_value());
  ASSERT_EQ(store->flushes.size(), 2u);
  EXPECT_EQ(store->flushes[0].flush_number, 42u);
  EXPECT_EQ(store->flushes[0].generation, 2u);
  EXPECT_EQ(*checkpoint, 43u);
  EXPECT_EQ(store->flushes[1].flush_number, 43u);
  EXPECT_EQ(on_disk(reservations / "v"), 1041u);
}

// A serving and the teardown flush of the one before it, or a copy, run side by side in one
// process over one volume id: however their flushes interleave, no number goes out twice.
TEST(FlushReservation, VolumesOfOneIdInOneProcessNeverShareANumber) {
  TempDir dir;
  FlushReservations reservations(dir.path() / "flush-numbers", 16);
  const auto id = kovra::Uuid::v4();
  auto a = reservations.of(id), b = reservations.of(id);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->get(), b->get()) << "one object per volume id";
  EXPECT_NE(reservations.of(kovra::Uuid::v4())->get(), a->get());

  std::vector<std::shared_ptr<MemChunkStore>> stores;
  std::vector<std::thread> flushers;
  for (uint64_t seed : {0, 500}) {  // the second volume's replicas start higher
    auto store = stores.emplace_back(std::make_shared<MemChunkStore>());
    auto volume = Volume::open(id, 64 << 20, store).value();
    volume->seed_flush_state(seed, 1);
    volume->set_flush_numbers(*a);
    ASSERT_TRUE(volume->write(0, split_blocks(block(1).data(), 4096)).has_value());
    flushers.emplace_back([volume] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(volume->flush().has_value());
    });
  }
  for (auto& t : flushers) t.join();
  std::set<uint64_t> seen;
  for (const auto& store : stores) {
    for (const auto& f : store->flushes) EXPECT_TRUE(seen.insert(f.flush_number).second) << f.flush_number << " twice";
  }
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_GE((*a)->reserved(), *seen.rbegin());
}

TEST(FlushReservation, AReservationThatCannotBeReadRefusesTheVolumeBeforeAnythingIsConnected) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    StorErrorKind kind;
    const char* text;
    bool root = false;  // needs to run as root (to give a file away)
  };
  // A whole record of this agent's beside the volume's.
  const auto record = [](const fs::path& p) {
    const fs::path other = p.parent_path() / "other";
    EXPECT_TRUE(ReservedFlushNumbers::load(other).has_value());
    return other;
  };
  const Case cases[] = {
      {"garbage", [](const fs::path& p) { put(p, "garbage"); }, StorErrorKind::InvalidArgument, "is malformed"},
      {"empty", [](const fs::path& p) { put(p, ""); }, StorErrorKind::InvalidArgument, "is malformed"},
      {"no number", [](const fs::path& p) { put(p, "v1 \n"); }, StorErrorKind::InvalidArgument, "is malformed"},
      {"trailing text", [](const fs::path& p) { put(p, "v1 12x\n"); }, StorErrorKind::InvalidArgument, "is malformed"},
      {"too large", [](const fs::path& p) { put(p, "v1 18446744073709551616\n"); }, StorErrorKind::InvalidArgument,
       "is malformed"},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, StorErrorKind::Io,
       "cannot read flush-number reservation"},
      {"a record with no whole slot", [](const fs::path& p) { put(p, std::string(kFlushRecordBytes, 'x')); },
       StorErrorKind::InvalidArgument, "is malformed"},
      {"longer than a record", [](const fs::path& p) { put(p, std::string(kFlushRecordBytes + 1, '\0')); },
       StorErrorKind::InvalidArgument, "is malformed"},
      {"a symbolic link to a record", [&](const fs::path& p) { fs::create_symlink(record(p), p); }, StorErrorKind::Io,
       "a symbolic link, which is not followed"},
      {"a second name of a record", [&](const fs::path& p) { fs::create_hard_link(record(p), p); }, StorErrorKind::Io,
       "linked under another name too"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, StorErrorKind::Io,
       "not a regular file"},
      {"a record of another user",
       [&](const fs::path& p) {
         fs::rename(record(p), p);
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1, ::getegid()), 0) << std::strerror(errno);
       },
       StorErrorKind::Io, "owned by another user", true},
      {"a file where its directory belongs",
       [](const fs::path& p) {
         fs::remove_all(p.parent_path());
         put(p.parent_path(), "not a directory");
       },
       StorErrorKind::Io, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root && ::geteuid() != 0) {
      std::fprintf(stderr, "*** case \"%s\" left out: it needs root ***\n", c.what);
      continue;
    }
    TempDir dir;
    const auto id = kovra::Uuid::v4();
    const fs::path file = dir.path() / "flush-numbers" / id.to_simple();
    fs::create_directories(file.parent_path());
    c.make(file);
    if (HasFatalFailure()) return;
    auto loaded = ReservedFlushNumbers::load(file);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    EXPECT_NE(loaded.error().message().find(c.text), std::string::npos) << loaded.error().message();
    EXPECT_NE(loaded.error().message().find(file.string()), std::string::npos) << loaded.error().message();

    // The agent refuses to serve the volume (nothing listens at these addresses: a refusal
    // after a connect attempt would be an I/O error instead).
    auto manager = VolumeManager::open(dir.path() / "agent-registry.json", dir.path() / "sockets");
    ASSERT_TRUE(manager.has_value());
    EnsureRequest request{id, 1 << 20, 1, {}, std::nullopt};
    request.chunks.push_back(ChunkReplicas{{*kovra::stor_wire::SocketAddr::parse("127.0.0.1:1"),
                                            *kovra::stor_wire::SocketAddr::parse("127.0.0.1:2"),
                                            *kovra::stor_wire::SocketAddr::parse("127.0.0.1:3")},
                                           1});
    auto ensured = (*manager)->ensure_volume(request);
    ASSERT_FALSE(ensured.has_value());
    EXPECT_EQ(ensured.error().status_code(), 9) << ensured.error().message();
    EXPECT_NE(ensured.error().message().find(file.string()), std::string::npos) << ensured.error().message();
  }
}

}  // namespace
}  // namespace kovra::stor_agent
