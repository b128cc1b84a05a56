// Flush-number reservations: numbers are on disk before they are handed out, a new process
// starts above what its predecessor reserved, a volume whose replicas hold more starts above
// them, saves are rare, and a reservation that cannot be saved or read stops the flush or the
// volume rather than risk a number twice.
#include "kovra/stor_agent/control/flush_numbers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "kovra/stor_agent/control/manager.h"
#include "kovra/stor_agent/testing/mem_store.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent {
namespace {

using kovra::stor::StorErrorKind;
using testing::MemChunkStore;
using testing::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::trunc);
  f << text;
}

std::vector<uint8_t> block(uint8_t fill) { return std::vector<uint8_t>(4096, fill); }

TEST(FlushReservation, NumbersAreReservedInStepsBeforeUseAndALaterProcessStartsAboveThem) {
  TempDir dir;
  const fs::path file = dir.path() / "flush-numbers" / "v";
  auto first = ReservedFlushNumbers::load(file, 100);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  for (uint64_t n = 1; n <= 250; ++n) {
    auto got = (*first)->next(n - 1);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(*got, n);
    // Reserved on disk by the time the number is handed out.
    ASSERT_GE(std::stoull(slurp(file).substr(3)), n);
  }
  EXPECT_EQ((*first)->saves(), 3u) << "one save per step, not per flush";
  EXPECT_EQ(slurp(file), "v1 300\n");

  // The next process knows only the file: everything up to 300 may have been sent.
  auto second = ReservedFlushNumbers::load(file, 100);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->reserved(), 300u);
  EXPECT_EQ((*second)->next(7).value(), 301u);
  // Replicas that hold more (the volume was flushed elsewhere): above them, reserved first.
  EXPECT_EQ((*second)->next(10'000).value(), 10'001u);
  EXPECT_EQ(slurp(file), "v1 10100\n");
  // Never below a number handed out, whatever the caller says.
  EXPECT_EQ((*second)->next(5).value(), 10'002u);
}

TEST(FlushReservation, AVolumeFlushesAndCheckpointsWithReservedNumbersAndNotAtAllWhenNoneCanBeSaved) {
  TempDir dir;
  const fs::path reservations = dir.path() / "flush-numbers";
  auto numbers = ReservedFlushNumbers::load(reservations / "v", 1000);
  ASSERT_TRUE(numbers.has_value());
  put(reservations, "not a directory");  // no reservation can be saved under it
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
  EXPECT_EQ(slurp(reservations / "v"), "v1 1041\n");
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto id = kovra::Uuid::v4();
    const fs::path file = dir.path() / "flush-numbers" / id.to_simple();
    fs::create_directories(file.parent_path());
    c.make(file);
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
