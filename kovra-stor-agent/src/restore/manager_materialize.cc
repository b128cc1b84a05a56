// Materializing a volume from the object repository: reading and vetting a source's manifest,
// and the foreground copy that writes its image onto the volume before the volume is served.
#include <fmt/format.h>

#include <new>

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

AgentResult<LoadedManifest> VolumeManager::load_manifest(const RepoScope& scope, uint64_t size_bytes) {
  kovra::repo::RepoTarget target = scope.target;
  // A backup (named by its manifest key) keeps its chunks under its own scope, where the
  // storage node wrote them; template images keep theirs at the top of the bucket.
  target.scope = scope.manifest_key ? scope.prefix : std::string();
  auto client = kovra::repo::S3Client::create(std::move(target));
  if (!client) return std::unexpected(AgentError::repository(client.error()));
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

// Writes `piece` at byte `offset`: whole blocks straight to the volume, anything else through
// its read-merge-write of the covering blocks.
kovra::stor::Result<void> write_piece(Volume& volume, uint64_t offset, std::span<const uint8_t> piece) {
  uint64_t end;
  if (__builtin_add_overflow(offset, piece.size(), &end)) {
    return kovra::stor::fail(StorError::invalid_argument("byte range overflow"));
  }
  if (end > volume.size_bytes()) {
    return kovra::stor::fail(StorError::invalid_argument(
        fmt::format("byte range [{}, {}) exceeds capacity {}", offset, end, volume.size_bytes())));
  }
  if (offset % kVolumeBlockSize == 0 && piece.size() % kVolumeBlockSize == 0) {
    return volume.write(offset / kVolumeBlockSize, split_blocks(piece.data(), piece.size()));
  }
  return volume.write_bytes_unaligned(offset, std::vector<uint8_t>(piece.begin(), piece.end()));
}

}  // namespace

AgentResult<uint64_t> VolumeManager::copy_repository_manifest(const kovra::Uuid& volume_id, uint64_t size_bytes,
                                                              std::shared_ptr<kovra::stor::ChunkStore> store,
                                                              uint64_t flush_seed, uint64_t generation,
                                                              const RepoScope& scope,
                                                              const BeforeBarrier& before_barrier) {
  auto loaded = load_manifest(scope, size_bytes);
  if (!loaded) return std::unexpected(loaded.error());
  const kovra::repo::Manifest& manifest = loaded->manifest;
  auto volume = Volume::open(volume_id, size_bytes, std::move(store));
  if (!volume) return std::unexpected(AgentError::engine(volume.error()));
  (*volume)->seed_flush_state(flush_seed, generation);

  // One buffer for the whole copy, as long as the longest chunk (never more than chunk_size,
  // whatever a manifest claims elsewhere).
  std::vector<uint8_t> buffer;
  uint64_t capacity = kovra::repo::copy_buffer_size(manifest);
  try {
    buffer.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        AgentError::io(fmt::format("no memory for a copy buffer of {} bytes (manifest {})", capacity, loaded->key)));
  }
  uint64_t bytes = 0;
  for (const kovra::repo::ChunkEntry& entry : manifest.chunks) {
    buffer.clear();
    if (auto fetched = kovra::repo::fetch_chunk_into(loaded->client, entry, buffer); !fetched) {
      return std::unexpected(AgentError::repository(fetched.error()));
    }
    // Cannot overflow: check_readable has seen idx * chunk_size + raw_len fit.
    uint64_t offset = entry.idx * manifest.chunk_size;
    for (uint64_t at = 0; at < buffer.size(); at += kPieceBytes) {
      auto piece = std::span<const uint8_t>(buffer).subspan(at, std::min<uint64_t>(kPieceBytes, buffer.size() - at));
      if (auto written = write_piece(**volume, offset + at, piece); !written) {
        return std::unexpected(AgentError::engine(written.error()));
      }
    }
    bytes += buffer.size();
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
