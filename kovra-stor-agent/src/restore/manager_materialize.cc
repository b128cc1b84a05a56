// Materializing a volume from the object repository: reading and vetting a source's manifest,
// and the foreground copy that writes its image onto the volume before the volume is served.
#include <fmt/format.h>

#include <new>

#include "ahead.h"
#include "kovra/repo/reader.h"
#include "kovra/stor_agent/control/manager.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::manager";
// No single write to the replicas carries more than this much of a chunk.
constexpr uint64_t kPieceBytes = 4194304;

using kovra::stor::StorError;

}  // namespace

AgentResult<LoadedManifest> VolumeManager::load_manifest(const RepoScope& scope, uint64_t size_bytes,
                                                         kovra::repo::Cancelled cancelled) {
  kovra::repo::RepoTarget target = scope.target;
  // A backup (named by its manifest key) keeps its chunks under its own scope, where the
  // storage node wrote them; template images keep theirs at the top of the bucket.
  target.scope = scope.manifest_key ? scope.prefix : std::string();
  auto client = kovra::repo::S3Client::create(std::move(target));
  if (!client) return std::unexpected(AgentError::repository(client.error()));
  if (cancelled) client = client->cancellable(std::move(cancelled));
  std::string key = scope.manifest_object_key();

  auto body = client->get_object(key);
  if (!body) return std::unexpected(AgentError::repository(body.error()));
  if (!*body) return std::unexpected(AgentError::not_found(fmt::format("repository manifest {}", key)));
  auto manifest = kovra::repo::Manifest::from_json(**body);
  if (!manifest) return std::unexpected(AgentError::repository(manifest.error()));
  // Before any value of it names an object, sizes a buffer or becomes an offset.
  if (auto readable = kovra::repo::check_readable(*manifest); !readable) {
    return std::unexpected(AgentError::repository(readable.error()));
  }
  if (manifest->logical_size > size_bytes) {
    return std::unexpected(AgentError::invalid_argument(
        fmt::format("manifest {} describes a {}-byte image, which does not fit the {}-byte volume", key,
                    manifest->logical_size, size_bytes)));
  }
  if (manifest->chunk_size % kVolumeBlockSize != 0) {
    return std::unexpected(AgentError::invalid_argument(fmt::format(
        "manifest {} declares chunk_size {}, which is not a multiple of the {}-byte block; background hydration "
        "fills whole blocks, so a sub-block chunk would mark its neighbours present and serve zeros for them",
        key, manifest->chunk_size, kVolumeBlockSize)));
  }
  return LoadedManifest{std::move(*client), std::move(*manifest), std::move(key)};
}

namespace {

// Writes `piece` (held by `owner`) at byte `offset`: whole blocks straight from where they lie to
// the replicas, anything else through the volume's read-merge-write of the covering blocks.
kovra::stor::Result<void> write_piece(Volume& volume, uint64_t offset, std::span<const uint8_t> piece,
                                      const std::shared_ptr<const void>& owner) {
  uint64_t end;
  if (__builtin_add_overflow(offset, piece.size(), &end)) {
    return kovra::stor::fail(StorError::invalid_argument("byte range overflow"));
  }
  if (end > volume.size_bytes()) {
    return kovra::stor::fail(StorError::invalid_argument(
        fmt::format("byte range [{}, {}) exceeds capacity {}", offset, end, volume.size_bytes())));
  }
  if (offset % kVolumeBlockSize == 0 && piece.size() % kVolumeBlockSize == 0) {
    return volume.write_shared(offset / kVolumeBlockSize, piece, owner);
  }
  return volume.write_bytes_unaligned(offset, piece);
}

// One image chunk as its download left it.
struct Fetched {
  std::shared_ptr<std::vector<uint8_t>> bytes;
  std::optional<AgentError> error;
};

}  // namespace

AgentResult<uint64_t> VolumeManager::copy_repository_manifest(const kovra::Uuid& volume_id, uint64_t size_bytes,
                                                              std::shared_ptr<kovra::stor::ChunkStore> store,
                                                              uint64_t flush_seed, uint64_t generation,
                                                              const RepoScope& scope,
                                                              const BeforeBarrier& before_barrier,
                                                              std::shared_ptr<FlushNumberSource> numbers,
                                                              kovra::repo::Cancelled cancelled) {
  auto loaded = load_manifest(scope, size_bytes, std::move(cancelled));
  if (!loaded) return std::unexpected(loaded.error());
  const kovra::repo::Manifest& manifest = loaded->manifest;
  auto volume = Volume::open(volume_id, size_bytes, std::move(store));
  if (!volume) return std::unexpected(AgentError::engine(volume.error()));
  (*volume)->seed_flush_state(flush_seed, generation);
  if (numbers) (*volume)->set_flush_numbers(std::move(numbers));

  // The next chunk downloads while this one is written: two chunk buffers at a time (and those
  // a slower replica still sends from), each used again once nothing sends from it any more. A
  // buffer holds one chunk (never more than chunk_size, whatever a manifest claims elsewhere).
  std::vector<std::shared_ptr<std::vector<uint8_t>>> buffers;
  auto free_buffer = [&]() -> std::shared_ptr<std::vector<uint8_t>> {
    for (auto& b : buffers) {
      if (b.use_count() == 1) return b;  // only this list holds it: no write sends from it
    }
    return buffers.emplace_back(std::make_shared<std::vector<uint8_t>>());
  };
  Fetched next;
  AheadWorker downloads("kovra-stor-fetch");  // after `next`: its job is over before `next` goes
  auto fetch = [&](const kovra::repo::ChunkEntry& entry) {
    downloads.start([&client = loaded->client, &entry, &next, &key = loaded->key, buffer = free_buffer()] {
      next = {};
      try {
        buffer->clear();
        buffer->reserve(entry.raw_len);
        if (auto fetched = kovra::repo::fetch_chunk_into(client, entry, *buffer); !fetched) {
          next.error = AgentError::repository(fetched.error());
        } else {
          next.bytes = buffer;
        }
      } catch (const std::bad_alloc&) {
        next.error = AgentError::io(fmt::format("no memory for a copy buffer of {} bytes (manifest {})",
                                                uint64_t{entry.raw_len}, key));
      }
    });
  };
  uint64_t bytes = 0;
  if (!manifest.chunks.empty()) fetch(manifest.chunks.front());
  for (size_t k = 0; k < manifest.chunks.size(); ++k) {
    const kovra::repo::ChunkEntry& entry = manifest.chunks[k];
    downloads.wait();
    if (next.error) return std::unexpected(std::move(*next.error));
    std::shared_ptr<const std::vector<uint8_t>> buffer = std::move(next.bytes);
    // Only once this chunk has arrived whole: a chunk that fails ends the copy before any later
    // one is fetched.
    if (k + 1 < manifest.chunks.size()) fetch(manifest.chunks[k + 1]);
    // Cannot overflow: check_readable has seen idx * chunk_size + raw_len fit.
    uint64_t offset = entry.idx * manifest.chunk_size;
    for (uint64_t at = 0; at < buffer->size(); at += kPieceBytes) {
      auto piece = std::span<const uint8_t>(*buffer).subspan(at, std::min<uint64_t>(kPieceBytes, buffer->size() - at));
      if (auto written = write_piece(**volume, offset + at, piece, buffer); !written) {
        return std::unexpected(AgentError::engine(written.error()));
      }
    }
    bytes += buffer->size();
  }
  if (bytes > 0) {
    if (auto recorded = before_barrier(); !recorded) return std::unexpected(recorded.error());
  }
  if (auto flushed = (*volume)->flush(); !flushed) return std::unexpected(AgentError::engine(flushed.error()));
  kovra::tracing::info(kTarget, "volume materialized from repository",
                       {{"dst", volume_id.to_string()},
                        {"scope", scope.prefix},
                        {"manifest", loaded->key},
                        {"chunks", static_cast<uint64_t>(manifest.chunks.size())},
                        {"bytes", bytes}});
  return (*volume)->flush_state().first;
}

}  // namespace kovra::stor_agent
