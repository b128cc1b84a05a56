/*
 * Wraps the POSIX calls that change files and directories, turning a failing errno into an error
 * in the StoreResult. Outcomes a caller must expect come back as false instead: a name already
 * taken, a file already gone, a directory already there. Nothing is made durable on its own, so
 * callers follow a write with sync_file and a change of names with sync_dir.
 */
#include "kovra/stor_node/blobstore/blob_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kovra::stor_node::blobstore {

using obj_wire::os_error;

StoreResult<UniqueFd> BlobDisk::create_file(const std::filesystem::path& path) {
  // O_TRUNC empties a file already at this path, while O_NOFOLLOW makes the open fail if the last
  // path component is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error(errno));
  return fd;
}

StoreResult<void> BlobDisk::write(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // The kernel may take fewer bytes than offered: if 4 of 10 are accepted, the next pass offers
    // the remaining 6.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

StoreResult<void> BlobDisk::sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

StoreResult<void> BlobDisk::close_file(UniqueFd fd) {
  // release() gives up ownership first, so the destructor cannot close the same number again after
  // it may have been reused.
  if (::close(fd.release()) != 0) return std::unexpected(os_error(errno));
  return {};
}

StoreResult<bool> BlobDisk::rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // These two codes mean the flag or the call is unsupported here, so control goes on to the hard
  // link.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // A file system without exclusive rename: a hard link is exclusive too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(os_error(errno));
  }
  ::unlink(from.c_str());
  return true;
}

StoreResult<void> BlobDisk::rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

StoreResult<bool> BlobDisk::remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error(errno));
}

StoreResult<bool> BlobDisk::make_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) {
    struct stat st {};
    // stat() follows symbolic links, so a link to a directory counts as an existing directory.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return std::unexpected(os_error(ENOTDIR));
  }
  return std::unexpected(os_error(errno));
}

StoreResult<void> BlobDisk::sync_dir(const std::filesystem::path& path) {
  // Creating, renaming or unlinking a file changes its directory, so the directory itself needs
  // the fsync.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::shared_ptr<BlobDisk> posix_blob_disk() {
  static auto disk = std::make_shared<BlobDisk>();
  return disk;
}

}  // namespace kovra::stor_node::blobstore
