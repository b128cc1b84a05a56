#include "kovra/stor_agent/vhost_user/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kovra::stor_agent::vhost_user {

std::expected<UniqueFd, RecordFileFailure> open_record_file(const std::filesystem::path& path, bool create) {
  const auto fail = [](std::string_view step, int err) { return std::unexpected(RecordFileFailure{step, err}); };
  // Non-blocking: a FIFO put in the file's place must not hold the open up.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600));
  if (!fd) return fail("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat", errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", 0);
  if (st.st_uid != ::geteuid()) return fail("owned by another user", 0);
  if (st.st_nlink != 1) return fail("linked under another name too", 0);
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  return fd;
}

std::expected<std::unique_ptr<MappedFile>, MappedFile::Failure> MappedFile::open(const std::filesystem::path& path,
                                                                                 size_t len) {
  const auto fail = [](std::string_view step, int err) { return std::unexpected(Failure{step, err}); };
  std::unique_ptr<MappedFile> f(new MappedFile());
  auto fd = open_record_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  f->fd_ = std::move(*fd);
  if (::flock(f->fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    return fail("lock", errno);
  }
  struct stat st {};
  if (::fstat(f->fd_.get(), &st) != 0) return fail("stat", errno);
  f->resized_ = static_cast<uint64_t>(st.st_size) != len;
  if (f->resized_ && (::ftruncate(f->fd_.get(), 0) != 0 || ::ftruncate(f->fd_.get(), static_cast<off_t>(len)) != 0))
    return fail("size", errno);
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
