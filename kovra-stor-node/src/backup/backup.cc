/*
 * Backs up one checkpoint of a disk to an S3 repository as content blobs plus a manifest that
 * names them. `backup_volume` checks the request, holds the checkpoint, opens the store and
 * fetches the prior manifest. It then runs the chunks one by one through `backup_open`, which
 * uploads changed slices and appends to one shared list of changes. `assemble_manifest` lays that
 * list over the prior entries, and the manifest is put after the blobs, so a run that fails
 * earlier leaves no manifest. A chunk with no checkpoint copy here goes to `never_written`, which
 * accepts it as zeros only when nothing speaks against it.
 */
#include "kovra/stor_node/backup/backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/repo/chunker.h"
#include "kovra/stor/floor.h"
#include "kovra/stor/index.h"
#include "kovra/base/text.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using kovra::repo::Manifest;
using kovra::repo::RepoError;
using kovra::stor::Result;
using kovra::stor::StorError;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::backup";

// Returns a view into the argument, empty when there is nothing but whitespace. `backup_volume`
// uses it only to detect blank fields; the untrimmed values are what it passes on.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

grpc::Status status(grpc::StatusCode code, std::string text) { return {code, std::move(text)}; }

// One chunk of the request. `id` finds it in the store, `index` is its place in the disk and gives
// its slice numbers. `since` holds one commit sequence per extent, by extent number; it may be
// empty or shorter than the chunk.
struct ParsedChunk {
  kovra::ChunkId id;
  uint32_t index = 0;
  std::vector<uint64_t> since;
};

// Opens the checkpoint copy, backs it up, closes it whatever happened.
Result<ChunkShipped> backup_chunk(kovra::stor::ChunkStore& store, const ParsedChunk& chunk,
                                  const kovra::stor::SnapId& snap, std::span<const uint64_t> since,
                                  const kovra::repo::S3Client& client, const std::string& scope,
                                  std::vector<SliceChange>& changes, const Cancelled& cancelled) {
  // The error goes back unchanged because its kind matters: `backup_volume` sends SnapshotNotFound
  // and ChunkNotFound on to `never_written`, while other kinds end the backup.
  auto handle = store.open_snapshot(chunk.id, snap);
  if (!handle) return std::unexpected(handle.error());
  auto shipped = backup_open(store, *handle, chunk.index, since, client, scope, changes, cancelled);
  (void)store.close(*handle);
  return shipped;
}

// Whether this node holds nothing of the chunk: no chunk directory, or one with nothing but
// its superblock and checkpoint directory (created and never written; a cold restore or a
// rollback leaves its marker, a write its extent files).
bool holds_nothing_here(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk) {
  const auto dir = store_dir / chunk.to_string();
  struct stat st {};
  // Only a missing entry counts as nothing held. Any other failure, such as a permission error,
  // answers false, so that doubt never turns into zeros. As lstat does not follow links, a
  // symbolic link under the chunk's name fails the directory test below.
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec); it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    // A floor records versions only (an activation's stamp), never a block.
    if (name != kovra::stor::kSuperName && name != kovra::stor::kSnapDirName && name != kovra::stor::kFloorName)
      return false;
  }
  // A directory that cannot be opened, or a failed increment, yields the end iterator, so the loop
  // stops without reaching its own test of `ec`. This check keeps such a directory from passing as
  // empty.
  return !ec;
}

// A chunk whose checkpoint copy this node does not have: zeros when it was never written,
// else the error that says why it cannot be taken as such.
Result<ChunkShipped> never_written(const std::filesystem::path& store_dir, const ParsedChunk& chunk,
                                   const std::optional<Manifest>& prior, const WrittenElsewhere& elsewhere,
                                   const StorError& missing) {
  const std::string id = chunk.id.to_string();
  // With local data present, the absence of the checkpoint is a real error, so the store's own
  // error is returned rather than a refusal.
  if (!holds_nothing_here(store_dir, chunk.id)) return std::unexpected(missing);
  auto refuse = [&](std::string_view why) {
    return std::unexpected(StorError::invalid_argument(
        fmt::format("chunk {} (index {}) has no checkpoint and no data on this node, but {} — refusing to record it "
                    "as zeros",
                    id, chunk.index, why)));
  };
  // A watermark above 0 means the extent had been committed by the prior backup: {0, 0, 7} is
  // refused here, while {} and {0, 0} go on to the next test.
  if (std::ranges::any_of(chunk.since, [](uint64_t s) { return s > 0; })) {
    return refuse("the caller's watermarks say it held committed data at the prior backup");
  }
  if (prior) {
    // The chunk's slices form a half-open range in the disk's numbering: chunk 2 owns 2 *
    // kSlicesPerChunk up to, but not including, 3 * kSlicesPerChunk. The index is widened first so
    // that the product is not cut to 32 bits.
    const uint64_t first = uint64_t{chunk.index} * kSlicesPerChunk, end = first + kSlicesPerChunk;
    if (std::ranges::any_of(prior->chunks, [&](const auto& e) { return e.idx >= first && e.idx < end; })) {
      return refuse("the prior backup holds data of it");
    }
  }
  // The other replicas are asked last, once local evidence and the prior backup are silent.
  // Without a way to ask them the answer is a refusal, and a reason returned by `elsewhere` is one
  // too.
  if (!elsewhere) return refuse("its other replicas cannot be asked");
  if (auto why = elsewhere(chunk.id)) return refuse(*why);
  kovra::tracing::info(kTarget, "backup: the chunk was never written — recorded as zeros, nothing uploaded",
                      {{"chunk", id}, {"chunk_index", uint64_t{chunk.index}}});
  ChunkShipped zeros;
  // One zero per extent, the same shape `backup_open` returns. Used as watermarks later, these
  // zeros make any extent committed since then ship. No slice change is needed: the test above
  // showed that a prior manifest, if there is one, has no entry in this chunk's range.
  zeros.commit_seqs.assign(kSlicesPerChunk / kSlicesPerExtent, 0);
  return zeros;
}

StorError cancelled_error() { return StorError::io(ECANCELED, "the caller cancelled the backup"); }

// GET of the prior manifest: 404 is the caller's FAILED_PRECONDITION, everything else an error.
enum class PriorMissing { Yes };
std::expected<Manifest, std::variant<PriorMissing, StorError>> fetch_prior(const kovra::repo::S3Client& client,
                                                                           const std::string& key) {
  auto resp = client.send("GET", client.object_path(key), "", {}, {});
  if (!resp) return std::unexpected(to_stor(resp.error()));
  // The status is read before the response is moved into `ok_or_err`, and 404 gets its own
  // alternative so that `backup_volume` can tell a lost base from a repository failure.
  if (resp->status == 404) return std::unexpected(PriorMissing::Yes);
  auto ok = client.ok_or_err(std::move(*resp), fmt::format("GET {}", key));
  if (!ok) return std::unexpected(to_stor(ok.error()));
  auto manifest = Manifest::from_json(std::span<const uint8_t>(ok->body));
  if (!manifest) return std::unexpected(to_stor(manifest.error()));
  return std::move(*manifest);
}

}  // namespace

// Every repository failure becomes an I/O error with EIO; only the message tells one from another
// afterwards.
StorError to_stor(const RepoError& error) {
  return StorError::io(EIO, fmt::format("repository: {}", error.message()));
}

// Starts from the prior entries and applies the changes in order, a later one for the same slice
// winning. Slices without a change keep their prior entry, which makes a differential backup a
// complete restore point. Example: prior slices 3 and 5, with 3 now zero and 9 new, give 5 and 9.
// The map keeps the result in ascending slice order.
Manifest assemble_manifest(const std::optional<Manifest>& prior, uint64_t logical_size, std::string created_at,
                           std::span<const SliceChange> changes) {
  std::map<uint64_t, kovra::repo::ChunkEntry> entries;
  if (prior) {
    for (const auto& e : prior->chunks) entries.insert_or_assign(e.idx, e);
  }
  for (const auto& change : changes) {
    if (change.entry) {
      entries.insert_or_assign(change.idx, *change.entry);
    } else {
      entries.erase(change.idx);
    }
  }
  Manifest m;
  m.version = Manifest::kVersion;
  m.chunk_size = kovra::repo::kSliceSize;
  m.logical_size = logical_size;
  m.created_at = std::move(created_at);
  m.chunks.reserve(entries.size());
  for (auto& [idx, e] : entries) m.chunks.push_back(std::move(e));
  return m;
}

// Ships the extents whose commit sequence in the checkpoint is above the caller's watermark, cut
// into slices. It appends to `changes` and leaves entries of earlier chunks alone; on an error,
// slices already appended stay there.
Result<ChunkShipped> backup_open(kovra::stor::ChunkStore& store, const kovra::stor::ChunkHandle& handle,
                                 uint32_t chunk_index, std::span<const uint64_t> since,
                                 const kovra::repo::S3Client& client, const std::string& scope,
                                 std::vector<SliceChange>& changes, const Cancelled& cancelled) {
  auto seqs = store.extent_commit_seqs(handle);
  if (!seqs) return std::unexpected(seqs.error());
  ChunkShipped out;
  std::vector<uint8_t> buffer;
  for (uint32_t extent = 0; extent < seqs->size(); ++extent) {
    // Extents beyond the end of `since` get threshold 0. With `since` {5, 9} and sequences {5, 12,
    // 3, 0}, extent 0 is skipped (5 is not above 5), 1 and 2 ship, and 3 is skipped as never
    // committed. A skipped extent records no change, so its prior entries stand.
    uint64_t threshold = extent < since.size() ? since[extent] : 0;
    if ((*seqs)[extent] <= threshold) continue;
    // Asked once per extent to be shipped, before its read; skipped extents do not ask.
    if (cancelled && cancelled()) return std::unexpected(cancelled_error());
    auto blocks = store.read(handle, uint64_t{extent} * kovra::stor::kExtentBlocks, kovra::stor::kExtentBlocks);
    if (!blocks) return std::unexpected(blocks.error());
    buffer.clear();
    buffer.reserve(blocks->size() * kovra::stor::kBlockSize);
    for (const auto& block : *blocks) buffer.insert(buffer.end(), block.data.begin(), block.data.end());
    // The blocks are now copied into `buffer`, so their memory is given up before the uploads
    // rather than holding the extent twice. `buffer` keeps its capacity from one extent to the
    // next.
    blocks->clear();
    blocks->shrink_to_fit();

    bool any_data = false;
    for (uint64_t j = 0; j * kovra::repo::kSliceSize < buffer.size(); ++j) {
      size_t begin = j * kovra::repo::kSliceSize;
      size_t len = std::min<size_t>(kovra::repo::kSliceSize, buffer.size() - begin);
      std::span<const uint8_t> raw(buffer.data() + begin, len);
      // Slice number within the whole disk, not the chunk: chunk 2, extent 1, j = 3 gives 2 *
      // kSlicesPerChunk + kSlicesPerExtent + 3. It must match the numbering of the prior manifest,
      // or the merge would replace the wrong entries.
      uint64_t idx = uint64_t{chunk_index} * kSlicesPerChunk + uint64_t{extent} * kSlicesPerExtent + j;
      if (kovra::repo::is_all_zero(raw)) {
        // A zero slice uploads nothing but still needs its change: without the erasure, an entry
        // from the prior manifest would survive and bring the old data back on restore.
        changes.push_back({idx, std::nullopt});
        continue;
      }
      auto blob = kovra::repo::encode_blob(raw);
      if (!blob) return std::unexpected(to_stor(blob.error()));
      // Built while the blob is whole, since the upload below is handed `stored` by move.
      kovra::repo::ChunkEntry entry = blob->entry(idx);
      if (auto put = kovra::repo::put_content_blob(client, scope, blob->digest, std::move(blob->stored)); !put) {
        return std::unexpected(to_stor(put.error()));
      }
      // Counts the stored length, not the raw slice length, and is read before the entry is moved
      // into the list.
      out.bytes_shipped += entry.stored_len;
      changes.push_back({idx, std::move(entry)});
      any_data = true;
    }
    // An extent that became all zeros changes the manifest but does not count as shipped.
    if (any_data) ++out.extents_shipped;
  }
  // Includes the sequences of skipped extents, so the result is a full set of watermarks for the
  // chunk.
  out.commit_seqs = std::move(*seqs);
  return out;
}

// Malformed ids and blank repository fields are refused as INVALID_ARGUMENT before the checkpoint
// is held or the store opened. A prior manifest that is gone gives FAILED_PRECONDITION, and
// failures of the later work give INTERNAL.
std::expected<kovra::storage::BackupVolumeResponse, grpc::Status> backup_volume(
    const std::filesystem::path& store_dir, const StoreOpener& open_store,
    const kovra::storage::BackupVolumeRequest& req, const BackupContext& context) {
  using grpc::StatusCode;
  if (!req.has_repository()) return std::unexpected(status(StatusCode::INVALID_ARGUMENT, "backup needs a repository ref"));
  const auto& repo = req.repository();
  if (trim(repo.endpoint()).empty() || trim(repo.bucket()).empty() || trim(repo.scope()).empty()) {
    return std::unexpected(
        status(StatusCode::INVALID_ARGUMENT, "repository ref needs an endpoint, a bucket and a scope"));
  }
  const std::string scope = kovra::repo::normalise_scope(repo.scope());
  auto client = kovra::repo::S3Client::create(kovra::repo::RepoTarget{
      .endpoint = repo.endpoint(),
      .region = repo.region(),
      .bucket = repo.bucket(),
      .scope = "",
      .access_key = repo.access_key(),
      .secret_key = repo.secret_key(),
  });
  if (!client) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("repo client: {}", client.error().message())));
  }
  // A caller that gives up ends the upload or download under way too, not only the backup's
  // next step: the backup's hold on the checkpoint goes with it.
  if (context.cancelled) client = client->cancellable(context.cancelled);
  auto checkpoint = kovra::Uuid::parse(req.checkpoint_id());
  if (!checkpoint) {
    return std::unexpected(
        status(StatusCode::INVALID_ARGUMENT, fmt::format("checkpoint_id: {}", checkpoint.error().message())));
  }
  const kovra::stor::SnapId snap(*checkpoint);
  std::vector<ParsedChunk> chunks;
  chunks.reserve(req.chunks_size());
  for (const auto& ref : req.chunks()) {
    auto id = kovra::ChunkId::parse(ref.chunk_id());
    if (!id) return std::unexpected(status(StatusCode::INVALID_ARGUMENT, fmt::format("chunk_id: {}", id.error().message())));
    chunks.push_back({*id, ref.chunk_index(), {ref.since().begin(), ref.since().end()}});
  }
  // The backup id becomes part of an object key: only a UUID or a plain name may.
  if (!kovra::repo::backup_id_is_key_safe(req.backup_id())) {
    return std::unexpected(status(
        StatusCode::INVALID_ARGUMENT,
        fmt::format("backup_id {} is neither a uuid nor a plain name of A-Z a-z 0-9 . _ -",
                    kovra::text::quoted(req.backup_id()))));
  }

  // Held until the method returns, after the engine is gone.
  std::optional<ChunkRegistry::CheckpointHold> reading;
  // With a registry, the checkpoint is held for all chunks in one call, and the backup is refused
  // if one of them is already being removed.
  if (context.registry) {
    std::vector<ChunkRegistry::CheckpointRef> refs;
    for (const auto& c : chunks) refs.push_back({c.id, *checkpoint});
    auto held = context.registry->hold_for_reading(std::move(refs));
    if (!held) {
      return std::unexpected(status(StatusCode::INTERNAL,
                                    fmt::format("backup: checkpoint {} of chunk {} is being removed on this node",
                                                checkpoint->to_simple(), held.error().chunk.to_string())));
    }
    // Moved to the outer variable because a hold kept in this block would end with it, before the
    // first read.
    reading = std::move(*held);
  }
  auto store = open_store(store_dir);
  if (!store) return std::unexpected(status(StatusCode::INTERNAL, fmt::format("open store: {}", store.error().message())));

  std::optional<Manifest> prior;
  // An absent key and an empty one both mean there is no base; `run` then insists that no chunk
  // carries watermarks.
  if (req.has_prior_manifest_key() && !req.prior_manifest_key().empty()) {
    const std::string& key = req.prior_manifest_key();
    auto fetched = fetch_prior(*client, key);
    if (!fetched) {
      if (std::holds_alternative<PriorMissing>(fetched.error())) {
        return std::unexpected(status(
            StatusCode::FAILED_PRECONDITION,
            fmt::format("prior manifest {} is missing from the repository — refusing to ship a diff against a base "
                        "that no longer exists",
                        key)));
      }
      return std::unexpected(status(
          StatusCode::INTERNAL, fmt::format("prior manifest: {}", std::get<StorError>(fetched.error()).message())));
    }
    prior = std::move(*fetched);
  }

  // Lets the steps below return StorError early; the result is turned into a gRPC status in one
  // place, after the call.
  auto run = [&]() -> Result<kovra::storage::BackupVolumeResponse> {
    bool use_since = true;
    if (prior && prior->chunk_size != kovra::repo::kSliceSize) {
      kovra::tracing::info(kTarget,
                          "backup: the prior restore point was cut at a different blob size — re-shipping this disk "
                          "in full once at the current size (its blobs cannot be merged with these)",
                          {{"backup_id", req.backup_id()},
                           {"prior_chunk_size", prior->chunk_size},
                           {"chunk_size", kovra::repo::kSliceSize}});
      prior.reset();
      // Slice numbers cut at another size stand for other byte ranges, so the prior entries cannot
      // be kept. The watermarks must go with them: an extent they skipped would have its data in
      // neither the old entries nor the new ones. With both dropped, every extent ever committed
      // ships again.
      use_since = false;
    } else if (!prior) {
      for (const auto& c : chunks) {
        // Without a base, an extent skipped by its watermark would be missing from the manifest
        // and pass for zeros. The test is on presence, so a list of zeros is refused as well.
        if (!c.since.empty()) {
          return std::unexpected(StorError::invalid_argument(fmt::format(
              "backup {}: chunk {} carries a since-watermark but no prior manifest resolved — refusing to record a "
              "diff without its base as a logically-full restore point",
              req.backup_id(), c.index)));
        }
      }
    }

    kovra::storage::BackupVolumeResponse resp;
    std::vector<SliceChange> changes;
    uint64_t extents_shipped = 0, bytes_shipped = 0;
    for (const auto& c : chunks) {
      std::span<const uint64_t> since = use_since ? std::span<const uint64_t>(c.since) : std::span<const uint64_t>();
      auto shipped = backup_chunk(**store, c, snap, since, *client, scope, changes, context.cancelled);
      // Only these two kinds mean that the copy is absent here. The result of `never_written`,
      // zeros or an error, then takes the place of the failure.
      if (!shipped && (shipped.error().kind() == kovra::stor::StorErrorKind::SnapshotNotFound ||
                       shipped.error().kind() == kovra::stor::StorErrorKind::ChunkNotFound)) {
        shipped = never_written(store_dir, c, prior, context.elsewhere, shipped.error());
      }
      if (!shipped) return std::unexpected(shipped.error());
      extents_shipped += shipped->extents_shipped;
      bytes_shipped += shipped->bytes_shipped;
      // One entry per chunk, in request order, with the sequence of extent i at position i, as
      // `since` expects it in a later request.
      auto* mark = resp.add_watermarks();
      mark->set_chunk_index(static_cast<int32_t>(c.index));
      for (uint64_t s : shipped->commit_seqs) mark->add_commit_seq(s);
    }

    // A backup whose caller has gone writes no manifest: nobody would learn of it.
    if (context.cancelled && context.cancelled()) return std::unexpected(cancelled_error());
    // With the base dropped or never given, `prior` is empty here and the manifest consists of
    // this run's changes alone.
    Manifest manifest = assemble_manifest(prior, req.logical_size(), req.created_at(), changes);
    const std::string key = kovra::repo::manifest_key(scope, req.backup_id());
    std::string json = manifest.to_json();
    if (auto put = client->put(key, std::vector<uint8_t>(json.begin(), json.end())); !put) {
      return std::unexpected(to_stor(put.error()));
    }
    // Set only after the put has succeeded, so a key in the response names a manifest that was
    // written.
    resp.set_manifest_key(key);
    resp.set_extents_shipped(static_cast<int64_t>(extents_shipped));
    resp.set_bytes_shipped(static_cast<int64_t>(bytes_shipped));
    return resp;
  };
  auto result = run();
  // Only the message crosses over; the kind of the StorError is not passed to the caller.
  if (!result) return std::unexpected(status(StatusCode::INTERNAL, fmt::format("backup: {}", result.error().message())));
  return std::move(*result);
}

}  // namespace kovra::stor_node
