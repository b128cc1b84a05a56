// Loading a source's manifest and the foreground copy, in process: the copy over an in-memory
// chunk store, the sources in a real signature-checking S3 server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kovra/stor_agent/control/manager.h"
#include "kovra/stor_agent/testing/mem_store.h"
#include "kovra/testing/s3_fault_proxy.h"
#include "repo_image.h"

namespace kovra::stor_agent {
namespace {

using kovra::repo::S3Client;
using testing::MemChunkStore;
using testing::image_bytes;
using testing::logged;
using testing::put_text;
using testing::repo_scope;
using testing::upload_image;

constexpr uint64_t kMiB = 1 << 20;

class MaterializeCopy : public kovra::testing::S3ServerTest {
 protected:
  S3Client client(const std::string& scope = "") { return *S3Client::create(server().target(scope)); }
  // A fresh prefix per test, so that tests share the server but not their objects.
  std::string prefix() { return "images/" + kovra::Uuid::v4().to_simple() + "/"; }

  // The copy of `scope` onto a volume of `size` over `store`, recording what happens in order.
  AgentResult<uint64_t> copy(const std::shared_ptr<MemChunkStore>& store, uint64_t size, const RepoScope& scope) {
    store->before_write = [this](uint64_t start) { events.push_back(fmt::format("write {}", start)); };
    return VolumeManager::copy_repository_manifest(id, size, store, 40, 7, scope, [this, store] {
      events.push_back(fmt::format("barrier after {} flushes", store->flush_count()));
      return AgentResult<void>();
    });
  }
  std::vector<uint8_t> read(const std::shared_ptr<MemChunkStore>& store, uint64_t size, uint64_t offset,
                            uint64_t length) {
    auto volume = Volume::open(id, size, store);
    EXPECT_TRUE(volume.has_value());
    uint64_t first = offset / 4096;
    auto blocks = (*volume)->read_raw(first, (offset + length + 4095) / 4096 - first);
    EXPECT_TRUE(blocks.has_value());
    std::vector<uint8_t> out;
    for (const auto& b : *blocks) out.insert(out.end(), b.data.begin(), b.data.end());
    return std::vector<uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(offset - first * 4096),
                                out.begin() + static_cast<std::ptrdiff_t>(offset - first * 4096 + length));
  }

  kovra::Uuid id = kovra::Uuid::v4();
  std::vector<std::string> events;
};

// A template of 16 MiB chunks: a 10 MiB zstd chunk 0 (written in pieces of 4, 4 and 2 MiB),
// chunk 1 not listed, a raw chunk 2, and a short last chunk 3 that ends inside a block whose
// rest the volume already holds.
TEST_F(MaterializeCopy, WritesEveryListedChunkInPiecesThenTheBarrierThenOneFlush) {
  const uint64_t cs = 16 * kMiB, size = 64 * kMiB;
  auto c = client();
  auto p = prefix();
  auto zstd = image_bytes(10 * kMiB, 1, true), raw = image_bytes(8192, 2, false), tail = image_bytes(5000, 3, false);
  auto image = upload_image(c, "", p + "manifest.json", cs, 3 * cs + 5000, {{0, zstd}, {2, raw}, {3, tail}});
  ASSERT_EQ(image.manifest.chunks[0].codec, kovra::repo::Codec::Zstd);
  ASSERT_EQ(image.manifest.chunks[1].codec, kovra::repo::Codec::Raw);

  auto store = std::make_shared<MemChunkStore>();
  {
    // What the volume holds before: data in chunk 1 (never listed) and past the short tail.
    auto volume = *Volume::open(id, size, store);
    ASSERT_TRUE(volume->write((cs + 4096) / 4096, split_blocks(std::vector<uint8_t>(4096, 0xAB).data(), 4096)));
    ASSERT_TRUE(volume->write((3 * cs) / 4096 + 1, split_blocks(std::vector<uint8_t>(4096, 0xEE).data(), 4096)));
    store->writes.clear();
  }
  auto flushed = copy(store, size, repo_scope(server(), p));
  ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
  EXPECT_EQ(*flushed, 41u) << "the barrier's flush number starts above the seed";

  // Pieces of at most 4 MiB at consecutive offsets; the short tail as one read-merged write.
  std::vector<std::pair<uint64_t, size_t>> pieces;
  for (const auto& w : store->writes) pieces.emplace_back(w.start, w.count);
  const std::vector<std::pair<uint64_t, size_t>> want = {
      {0, 1024}, {1024, 1024}, {2048, 512}, {2 * cs / 4096, 2}, {3 * cs / 4096, 2}};
  EXPECT_EQ(pieces, want);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.back(), "barrier after 0 flushes") << "every write, then the callback, then the flush";
  ASSERT_EQ(store->flushes.size(), 1u) << "one flush barrier for the one storage chunk";
  EXPECT_EQ(store->flushes[0].flush_number, 41u);
  EXPECT_EQ(store->flushes[0].generation, 7u);

  EXPECT_EQ(read(store, size, 0, 3 * cs + 5000),
            [&] {
              auto want_bytes = image.bytes;
              std::fill_n(want_bytes.begin() + cs + 4096, 4096, 0xAB);  // not listed: left as it was
              return want_bytes;
            }());
  EXPECT_EQ(read(store, size, 3 * cs + 5000, 8192 - 5000), std::vector<uint8_t>(8192 - 5000, 0xEE))
      << "the rest of the last block is merged, not zeroed";
}

TEST_F(MaterializeCopy, AnEmptyManifestWritesNothingAndSkipsTheCallback) {
  auto p = prefix();
  upload_image(client(), "", p + "manifest.json", 16 * kMiB, 0, {});
  auto store = std::make_shared<MemChunkStore>();
  auto flushed = copy(store, 16 * kMiB, repo_scope(server(), p));
  ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
  EXPECT_EQ(*flushed, 41u) << "the flush still runs";
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(store->writes.empty());
}

TEST_F(MaterializeCopy, AMissingChunkEndsTheCopyBeforeLaterChunksAreFetched) {
  const uint64_t cs = kMiB;
  auto c = client();
  auto p = prefix();
  auto a = image_bytes(cs, 4, false), b = image_bytes(cs, 5, false), d = image_bytes(cs, 6, false);
  auto image = upload_image(c, "", p + "manifest.json", cs, 3 * cs, {{0, a}, {1, b}, {2, d}});
  // Chunk 1's object goes missing: the manifest names content nobody uploaded.
  auto m = image.manifest;
  m.chunks[1].digest = kovra::repo::hex_digest(image_bytes(10, 99, false));
  put_text(c, p + "manifest.json", m.to_json());

  auto store = std::make_shared<MemChunkStore>();
  auto flushed = copy(store, 16 * kMiB, repo_scope(server(), p));
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().status_code(), 13);
  EXPECT_EQ(flushed.error().message(), "repository: repository integrity: chunk " + m.chunks[1].digest +
                                           " referenced by the manifest is missing");
  EXPECT_EQ(store->writes.size(), 1u) << "chunk 0 only";
  EXPECT_TRUE(store->flushes.empty());
  EXPECT_TRUE(events.size() == 1 && events[0] == "write 0") << "no callback";
  EXPECT_EQ(logged(server().log(), "GET", "chunks/" + m.chunks[2].digest).total, 0) << "chunk 2 was never asked for";
}

// The next chunk downloads while this one is written: chunk 0's first write waits until chunk 1's
// GET has reached the repository (it would never come if the copy fetched only after writing).
TEST_F(MaterializeCopy, TheNextChunkDownloadsWhileThisOneIsWritten) {
  const uint64_t cs = kMiB;
  auto c = client();
  auto p = prefix();
  auto image = upload_image(c, "", p + "manifest.json", cs, 3 * cs,
                            {{0, image_bytes(cs, 8, false)}, {1, image_bytes(cs, 9, false)}, {2, image_bytes(cs, 10, false)}});
  auto proxy = kovra::testing::S3FaultProxy::start(server().port());
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  RepoScope scope = repo_scope(server(), p);
  scope.target.endpoint = (*proxy)->endpoint();
  const std::string next_key = "chunks/" + image.manifest.chunks[1].digest;

  auto store = std::make_shared<MemChunkStore>();
  std::atomic<bool> overlapped{false};
  store->before_write = [&](uint64_t start) {
    if (start != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((*proxy)->gets(next_key) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    overlapped = (*proxy)->gets(next_key) > 0;
  };
  auto flushed = VolumeManager::copy_repository_manifest(id, 4 * cs, store, 0, 1, scope, [] { return AgentResult<void>(); });
  ASSERT_TRUE(flushed.has_value()) << flushed.error().message();
  EXPECT_TRUE(overlapped.load());
  EXPECT_EQ(read(store, 4 * cs, 0, 3 * cs), image.bytes);
  for (const auto& e : image.manifest.chunks) EXPECT_EQ((*proxy)->gets("chunks/" + e.digest), 1) << "chunk " << e.idx;
}

TEST_F(MaterializeCopy, AnEntryPastTheVolumeEndFailsAlthoughTheImageFits) {
  auto p = prefix();
  // logical_size fits the 8 MiB volume, the entry at idx 8 of 1 MiB chunks does not.
  upload_image(client(), "", p + "manifest.json", kMiB, 8 * kMiB, {{8, image_bytes(4096, 7, false)}});
  auto store = std::make_shared<MemChunkStore>();
  auto flushed = copy(store, 8 * kMiB, repo_scope(server(), p));
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().message(), "storage engine: invalid argument: byte range [8388608, 8392704) exceeds capacity 8388608");
  EXPECT_TRUE(store->writes.empty());
}

// Loading a manifest for a volume: where it is, what fits, and what a reader refuses.
TEST_F(MaterializeCopy, LoadManifestFindsChecksAndPicksTheChunkScope) {
  auto c = client();
  auto p = prefix();
  const uint64_t size = 16 * kMiB;
  upload_image(c, "", p + "manifest.json", kMiB, size, {{0, image_bytes(100, 8, false)}});
  upload_image(c, p, p + "manifests/b1.json", kMiB, size, {});
  upload_image(c, "", p + "big.json", kMiB, size + 1, {});
  upload_image(c, "", p + "odd.json", 6144, 6144, {});
  upload_image(c, "", p + "blocks.json", 3 * 4096, 3 * 4096, {});
  std::string good_entry = fmt::format(R"("digest": "{}", "raw_len": 10, "stored_len": 10, "codec": "raw")",
                                       kovra::repo::hex_digest(std::vector<uint8_t>{1}));
  auto manifest_text = [](uint64_t chunk_size, const std::string& entry) {
    return fmt::format(R"({{"version": 1, "chunk_size": {}, "logical_size": 4096, "created_at": "", "chunks": [{{{}}}]}})",
                       chunk_size, entry);
  };
  put_text(c, p + "huge.json", manifest_text(uint64_t{1} << 62, R"("idx": 0, )" + good_entry));
  put_text(c, p + "path.json",
           manifest_text(kMiB, R"("idx": 0, "digest": "../x", "raw_len": 10, "stored_len": 10, "codec": "raw")"));
  put_text(c, p + "not-json.json", "{");

  // A template reads its chunks at the top of the bucket, a backup under its own scope.
  auto tmpl = VolumeManager::load_manifest(repo_scope(server(), p), size);
  ASSERT_TRUE(tmpl.has_value()) << tmpl.error().message();
  EXPECT_EQ(tmpl->key, p + "manifest.json");
  EXPECT_EQ(tmpl->client.target().scope, "");
  EXPECT_EQ(tmpl->manifest.chunks.size(), 1u);
  auto backup = VolumeManager::load_manifest(repo_scope(server(), p, p + "manifests/b1.json"), size);
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  EXPECT_EQ(backup->client.target().scope, p);
  ASSERT_TRUE(VolumeManager::load_manifest(repo_scope(server(), p, p + "blocks.json"), size).has_value());

  const struct {
    std::string key;
    int code;
    std::string message;  // empty: only the code is checked
  } cases[] = {
      {p + "none.json", 5, "repository manifest " + p + "none.json not found"},
      {p + "big.json", 3,
       fmt::format("invalid argument: manifest {}big.json describes a 16777217-byte image, which does not fit the "
                   "16777216-byte volume",
                   p)},
      {p + "odd.json", 3,
       fmt::format("invalid argument: manifest {}odd.json declares chunk_size 6144, which is not a multiple of the "
                   "4096-byte block; background hydration fills whole blocks, so a sub-block chunk would mark its "
                   "neighbours present and serve zeros for them",
                   p)},
      {p + "huge.json", 13,
       "repository: repository protocol: manifest declares chunk_size 4611686018427387904, more than the 4294967296 "
       "bytes a reader accepts"},
      {p + "path.json", 13,
       "repository: repository protocol: manifest chunk 0 names digest \"../x\", which is not 64 lower-case "
       "hexadecimal characters"},
      {p + "not-json.json", 13, ""},
  };
  for (const auto& c : cases) {
    auto r = VolumeManager::load_manifest(repo_scope(server(), p, c.key), size);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().status_code(), c.code) << c.key << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // A wrong secret is the store's refusal, status 14.
  auto wrong = repo_scope(server(), p);
  wrong.target.secret_key += "x";
  auto refused = VolumeManager::load_manifest(wrong, size);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status_code(), 14);
  EXPECT_TRUE(refused.error().message().starts_with(
      fmt::format("repository: repository GET {}manifest.json failed: HTTP 403 SignatureDoesNotMatch: ", p)))
      << refused.error().message();
}

}  // namespace
}  // namespace kovra::stor_agent
