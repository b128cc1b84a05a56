/*
 * Prepares the disk files of a pod: a private directory chain, an empty scratch disk of a given
 * size and a private copy of the root image. A failing system call ends the work and comes back as
 * an Io error built from errno, so nothing may run between the failure and io_error. Files left by
 * an earlier run are truncated and reused. Modes are set again after opening because the umask
 * narrows a creation mode and an existing file ignores it.
 */
#include "kovra/vmm/pod_service/pod_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kovra/base/unique_fd.h"

namespace kovra::vmm {
namespace {

std::unexpected<PodError> io_error(int err) { return fail(PodErrorKind::Io, errno_text(err)); }

// Plain read/write copy of what is left of `src` into `dst`.
Result<void, PodErrorKind> copy_bytes(int src, int dst) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    if (n == 0) return {};
    // A write may take fewer bytes than asked: if 1000 of 4096 go out, the next write starts at
    // byte 1000 with 3096 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return io_error(w == 0 ? EIO : errno);
      off += w;
    }
  }
}

}  // namespace

Result<void, PodErrorKind> make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parents come first, since mkdir makes one level. The recursion ends at an existing directory,
  // at the root, which is its own parent, or at a relative path of one component.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_private_dirs(dir.parent_path()); !r) return r;
  }
  // EEXIST covers another caller making the directory after the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error(errno);
  return {};
}

Result<std::filesystem::path, PodErrorKind> create_scratch_disk(const std::filesystem::path& scratch_root,
                                                               std::string_view pod_id, uint64_t size) {
  if (auto r = make_private_dirs(scratch_root); !r) return std::unexpected(r.error());
  const auto dir = scratch_root / std::string(pod_id);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_error(errno);
  // The pod's own directory is never a link, and owner-only even when an older run made it.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return io_error(errno);
  if (::fchmod(dfd.get(), 0700) != 0) return io_error(errno);
  UniqueFd fd(::openat(dfd.get(), std::string(kScratchDiskName).c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_error(errno);
  if (::fchmod(fd.get(), 0600) != 0) return io_error(errno);
  // O_TRUNC has emptied the file, so growing it gives a disk that reads as zeros.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return io_error(errno);
  return dir / kScratchDiskName;
}

Result<void, PodErrorKind> copy_root_image(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return io_error(errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return io_error(EINVAL);
  UniqueFd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return io_error(errno);
  if (::fchmod(dst.get(), 0600) != 0) return io_error(errno);
  if (::ioctl(dst.get(), FICLONE, src.get()) == 0) return {};
  // No reflink here: copy in the kernel, or by hand where that is not offered either.
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    // The fallback needs both file offsets still at 0, which holds while nothing has been copied,
    // because copy_bytes goes on from the current offsets.
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && left == st.st_size) {
      return copy_bytes(src.get(), dst.get());
    }
    if (n < 0) return io_error(errno);
    if (n == 0) break;  // the source shrank meanwhile
    left -= n;
  }
  return {};
}

}  // namespace kovra::vmm
