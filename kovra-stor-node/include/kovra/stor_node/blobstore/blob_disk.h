// BlobDisk: the file-system calls through which the disk blob store changes the
// disk. The POSIX implementation is the real one; tests replace single calls to
// inject faults or to stop a writer part-way. Reads do not go through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "kovra/base/unique_fd.h"
#include "kovra/obj_wire/blob_store.h"

namespace kovra::stor_node::blobstore {

using obj_wire::StoreResult;

class BlobDisk {
 public:
  virtual ~BlobDisk() = default;

  // Creates (or truncates) a file for writing, mode 0600, never following a link.
  virtual StoreResult<UniqueFd> create_file(const std::filesystem::path& path);
  // Writes all of `bytes`.
  virtual StoreResult<void> write(int fd, std::span<const uint8_t> bytes);
  virtual StoreResult<void> sync_file(int fd);
  // Closes the file, reporting a failed close (a late write-back error).
  virtual StoreResult<void> close_file(UniqueFd fd);
  // Moves `from` to `to` unless `to` exists: false (and nothing moved) when it does.
  virtual StoreResult<bool> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Moves `from` over `to`.
  virtual StoreResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes a file: false when there was none.
  virtual StoreResult<bool> remove_file(const std::filesystem::path& path);
  // Creates a directory, mode 0700: false when it already existed.
  virtual StoreResult<bool> make_dir(const std::filesystem::path& path);
  // fsyncs a directory so that entries created, renamed or removed in it are durable.
  virtual StoreResult<void> sync_dir(const std::filesystem::path& path);
};

// The process's POSIX disk.
std::shared_ptr<BlobDisk> posix_blob_disk();

}  // namespace kovra::stor_node::blobstore
