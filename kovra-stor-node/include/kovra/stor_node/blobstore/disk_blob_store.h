// DiskBlobStore: the storage node's blob store on local disk, under <store>/blobs.
// One file per blob (a 20-byte checked header, then the payload) at
// pg-<pg>/<xx>/<id>.blob, and one epoch floor file per placement group at
// pg-<pg>/epoch. Nothing is acknowledged before it is durable: files are written to
// a temporary sibling, synced and renamed into place, and the directory is synced.
// Blob ids are claimed with an exclusive rename, so two puts of one id with
// different bytes cannot both succeed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kovra/stor_node/blobstore/blob_disk.h"
#include "kovra/obj_wire/blob_store.h"

namespace kovra::stor_node::blobstore {

using obj_wire::BlobEntry;
using obj_wire::BlobStat;

// The blob file header.
inline constexpr size_t kHeaderSize = 20;
inline constexpr uint8_t kBlobVersion = 1;

// {length, crc} from a blob file's header; nothing when the file does not exist.
// Reads only the header; a short file, bad magic or another version is InvalidData.
StoreResult<std::optional<BlobStat>> read_header(const std::filesystem::path& path);

class DiskBlobStore final : public obj_wire::BlobStore {
 public:
  // Opens the store of `store_dir`, creating <store_dir>/blobs (and missing parents).
  static StoreResult<std::shared_ptr<DiskBlobStore>> open(const std::filesystem::path& store_dir,
                                                          std::shared_ptr<BlobDisk> disk = posix_blob_disk());

  const std::filesystem::path& root() const { return root_; }
  // <root>/pg-<pg>/<first two hex digits>/<32 hex digits>.blob
  std::filesystem::path blob_path(uint32_t pg, const Uuid& blob) const;

  StoreResult<uint32_t> put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data) override;
  StoreResult<std::optional<std::vector<uint8_t>>> get(uint32_t pg, const Uuid& blob) override;
  StoreResult<bool> remove(uint32_t pg, const Uuid& blob) override;
  StoreResult<std::optional<BlobStat>> stat(uint32_t pg, const Uuid& blob) override;
  StoreResult<std::vector<BlobEntry>> list(uint32_t pg) override;
  StoreResult<uint64_t> fence(uint32_t pg, uint64_t epoch) override;

 private:
  DiskBlobStore(std::filesystem::path root, std::shared_ptr<BlobDisk> disk);

  std::filesystem::path pg_dir(uint32_t pg) const;
  // Makes `dir` exist with its parents, each entry durable in its parent, once per process.
  StoreResult<void> ensure_dir(const std::filesystem::path& dir);
  // Writes `parts` to a fresh temporary file <dir>/<name>.<pid>.<seq>.tmp and syncs
  // it; returns its path. Nothing is left behind on failure.
  StoreResult<std::filesystem::path> write_temp(const std::filesystem::path& dir, std::string_view name,
                                                std::initializer_list<std::span<const uint8_t>> parts);
  StoreResult<uint64_t> read_floor(uint32_t pg);

  std::filesystem::path root_;
  std::shared_ptr<BlobDisk> disk_;

  std::mutex floor_mu_;  // held for a whole fence, file I/O included
  std::unordered_map<uint32_t, uint64_t> floors_;

  std::mutex dirs_mu_;
  std::unordered_set<std::string> durable_dirs_;
};

}  // namespace kovra::stor_node::blobstore
