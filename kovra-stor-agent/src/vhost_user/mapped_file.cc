#include "kovra/stor_agent/vhost_user/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kovra::stor_agent::vhost_user {

std::expected<UniqueFd, RecordFileFailure> open_record_file(const std::filesystem::path& path, bool create,
                                                            bool* created) {
  const auto fail = [](std::string_view step, int err) { return std::unexpected(RecordFileFailure{step, err}); };
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;  // non-blocking: a FIFO must not hold it up
  UniqueFd fd;
  bool made = false;
  // Made here, or opened as it is (made again when it was removed in between).
  for (int tries = 0; !fd && tries < 3; ++tries) {
    if (create) {
      fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
      made = static_cast<bool>(fd);
      if (fd || errno != EEXIST) break;
    }
    fd.reset(::open(path.c_str(), kFlags));
    if (fd || errno != ENOENT || !create) break;
  }
  if (!fd) {
    if (errno == ELOOP) return fail("a symbolic link, which is not followed", 0);
    if (errno == EISDIR || errno == ENXIO) return fail("not a regular file", 0);  // a directory, a socket
    return fail("open", errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat", errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", 0);
  if (st.st_uid != ::geteuid()) return fail("owned by another user", 0);
  if (st.st_nlink != 1) return fail("linked under another name too", 0);
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  if (created != nullptr) *created = made;
  return fd;
}

std::expected<void, int> remove_record_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  int err = errno;
  // A directory in the file's place (unlink does not take one): an empty one goes too.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    err = errno;
  }
  return std::unexpected(err);
}

std::expected<std::unique_ptr<MappedFile>, MappedFile::Failure> MappedFile::open(const std::filesystem::path& path,
                                                                                 size_t len) {
  const auto fail = [](std::string_view step, int err) { return std::unexpected(Failure{step, err}); };
  std::unique_ptr<MappedFile> f(new MappedFile());
  auto fd = open_record_file(path, true, &f->created_);
  if (!fd) return std::unexpected(fd.error());
  f->fd_ = std::move(*fd);
  if (::flock(f->fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    return fail("lock", errno);
  }
  struct stat st {};
  if (::fstat(f->fd_.get(), &st) != 0) return fail("stat", errno);
  f->inode_ = st.st_ino;
  f->resized_ = static_cast<uint64_t>(st.st_size) != len;
  if (f->resized_ && (::ftruncate(f->fd_.get(), 0) != 0 || ::ftruncate(f->fd_.get(), static_cast<off_t>(len)) != 0))
    return fail("size", errno);
  // A store into a page of the mapping with no block behind it on a full file system would kill
  // the process (SIGBUS): the blocks are taken now, or the open fails.
  if (int rc = ::posix_fallocate(f->fd_.get(), 0, static_cast<off_t>(len)); rc != 0) return fail("allocate", rc);
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd_.get(), 0);
  if (m == MAP_FAILED) return fail("map", errno);
  f->map_ = m;
  f->len_ = len;
  return f;
}

void MappedFile::unlock() {
  // The mapping keeps the open file (and so the lock) alive: the lock is dropped explicitly.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

MappedFile::~MappedFile() {
  if (map_ != nullptr) ::munmap(map_, len_);
}

}  // namespace kovra::stor_agent::vhost_user
