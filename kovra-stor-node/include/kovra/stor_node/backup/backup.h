// Volume backup: copies one checkpoint of a volume's chunks held on this node into the object
// repository as content-addressed 16 MiB slices plus one manifest describing the whole volume.
// A backup is full, or a diff against a prior manifest that ships only the extents whose commit
// sequence moved past the caller's watermarks. Nothing is retried or rolled back: the first error
// ends the backup and leaves the blobs already uploaded in place, without a manifest.
//
// A chunk that was never written is part of the volume as zeros: a listed chunk that has no
// checkpoint here and of which this node holds nothing (no chunk directory, or one with only its
// superblock: created, never written) is recorded as an all-zero chunk, which like every
// all-zero slice has no manifest entry and no object, and gets a watermark of zeros. That holds
// only while nothing says the chunk has data somewhere: it stays an error when the prior backup
// or the caller's watermarks hold committed data for it, and unless a majority of the chunk's
// replicas (this node and the peers the node agent's keep-set names) is shown to hold nothing of
// it, since every committed write reached a majority, and no replica that answers holds data of
// it. A chunk that holds anything on this node but lacks the checkpoint is an error as well.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "kovra/storage.pb.h"
#include "kovra/base/chunk_id.h"
#include "kovra/repo/error.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/s3.h"
#include "kovra/stor/chunkstore.h"
#include "kovra/stor_node/backup/local_store.h"
#include "kovra/stor_node/registry/chunk_registry.h"

namespace kovra::stor_node {

// Slices per extent (64 MiB / 16 MiB) and per chunk (64 extents).
inline constexpr uint64_t kSlicesPerExtent = 4;
inline constexpr uint64_t kSlicesPerChunk = 256;

// One slice's new state: a blob entry, or none when the slice became all zero.
struct SliceChange {
  uint64_t idx = 0;
  std::optional<kovra::repo::ChunkEntry> entry;
};

// What one chunk contributed.
struct ChunkShipped {
  std::vector<uint64_t> commit_seqs;  // the chunk's watermark: every extent's sequence
  uint64_t extents_shipped = 0;       // shipped extents with at least one non-zero slice
  uint64_t bytes_shipped = 0;         // stored length of every uploaded slice
};

// Starts from the prior manifest's entries (or none), applies the changes in order (a zero
// change removes the index's entry, any other inserts or replaces it) and sorts by index;
// version 1, chunk_size 16 MiB, no source.
kovra::repo::Manifest assemble_manifest(const std::optional<kovra::repo::Manifest>& prior, uint64_t logical_size,
                                       std::string created_at, std::span<const SliceChange> changes);

// A repository failure as an engine error: Io "repository: {}" (kind other).
kovra::stor::StorError to_stor(const kovra::repo::RepoError& error);

// True once the caller of a backup has gone away (its call was cancelled).
using Cancelled = std::function<bool()>;

// Works through one opened checkpoint copy: reads the extents whose commit sequence is above
// `since` (missing entries count as 0), uploads their non-zero slices under `scope` (normalised)
// and appends the slice changes. `chunk_index` places the slices in the volume. Stops with an
// error before the next extent once `cancelled` (if any) says so.
kovra::stor::Result<ChunkShipped> backup_open(kovra::stor::ChunkStore& store, const kovra::stor::ChunkHandle& handle,
                                             uint32_t chunk_index, std::span<const uint64_t> since,
                                             const kovra::repo::S3Client& client, const std::string& scope,
                                             std::vector<SliceChange>& changes, const Cancelled& cancelled = {});

// For a chunk this node holds nothing of: nothing when a majority of its replicas, this node
// counted, holds nothing of it either and none holds data; otherwise why that cannot be said.
using WrittenElsewhere = std::function<std::optional<std::string>(const kovra::ChunkId&)>;

// What a backup consults beside its request; each may be left out.
struct BackupContext {
  // Asks the other replicas about a chunk this node holds nothing of (none: no chunk can be
  // shown to be unwritten).
  WrittenElsewhere elsewhere;
  // The node's registry: the backup holds the checkpoint of every chunk for reading while it
  // runs, so that no removal takes its files meanwhile, and fails when one is being removed.
  ChunkRegistry* registry = nullptr;
  // The caller has gone: the backup stops before its next extent, cuts the repository request
  // under way short (asked at least every 100 ms while it waits) and uploads no manifest.
  Cancelled cancelled;
};

// The BackupVolume method: validation, prior manifest, per-chunk backup and the manifest upload.
// Answers the response or the status the caller gets.
std::expected<kovra::storage::BackupVolumeResponse, grpc::Status> backup_volume(
    const std::filesystem::path& store_dir, const StoreOpener& open_store,
    const kovra::storage::BackupVolumeRequest& req, const BackupContext& context = {});

}  // namespace kovra::stor_node
