#include "kovra/stor_agent/data/cache_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "kovra/base/error.h"

namespace kovra::stor_agent {

namespace {

constexpr uint64_t kMagic = 0x4548'4341'4352'564bULL;  // "KVRCACHE" as little-endian bytes
constexpr uint32_t kVersion = 1;

struct FileLayout {
  uint64_t magic;
  uint32_t version;
  uint32_t pad;
  CacheState state;
  uint64_t reserved[3];
};
static_assert(sizeof(FileLayout) == 64);

template <typename T>
T load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T>
void store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

kovra::stor::StorError fault(const std::filesystem::path& path, std::string_view what, int err) {
  return kovra::stor::StorError::io(err, fmt::format("cache record {}: {}: {}", path.string(), what,
                                                     kovra::errno_text(err)));
}

}  // namespace

std::filesystem::path CacheRecord::path_beside(const std::filesystem::path& socket_path) {
  std::filesystem::path p = socket_path;
  return p.replace_extension(".cache");
}

kovra::stor::Result<std::unique_ptr<CacheRecord>> CacheRecord::open(const std::filesystem::path& path) {
  std::unique_ptr<CacheRecord> r(new CacheRecord());
  r->fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!r->fd_) return std::unexpected(fault(path, "open", errno));
  struct stat st {};
  if (::fstat(r->fd_.get(), &st) != 0) return std::unexpected(fault(path, "stat", errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(kovra::stor::StorError::io(EINVAL, fmt::format("cache record {}: not a regular file",
                                                                          path.string())));
  }
  if (::flock(r->fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    return std::unexpected(fault(path, "lock", errno));
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(r->fd_.get(), 0600) != 0) return std::unexpected(fault(path, "chmod", errno));
  r->len_ = sizeof(FileLayout);
  bool whole = static_cast<uint64_t>(st.st_size) == r->len_;
  if (!whole && (::ftruncate(r->fd_.get(), 0) != 0 || ::ftruncate(r->fd_.get(), static_cast<off_t>(r->len_)) != 0))
    return std::unexpected(fault(path, "size", errno));
  void* m = ::mmap(nullptr, r->len_, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd_.get(), 0);
  if (m == MAP_FAILED) return std::unexpected(fault(path, "map", errno));
  r->map_ = m;
  auto* file = static_cast<FileLayout*>(m);
  r->state_ = &file->state;
  whole = whole && load(file->magic) == kMagic && load(file->version) == kVersion;
  if (!whole) {
    // Nothing is known of what an earlier serving left: lost. Whole before its magic is, so a kill
    // meanwhile leaves a file that is again not whole.
    store(file->magic, uint64_t{0});
    store(file->state.lost, uint32_t{1});
    store(file->state.completed, uint64_t{0});
    store(file->state.settled, uint64_t{0});
    store(file->version, kVersion);
    store(file->magic, kMagic);
  } else if (load(file->state.completed) > load(file->state.settled)) {
    // A completed write that no flush covered: gone with the sessions that held it.
    store(file->state.lost, uint32_t{1});
  }
  return r;
}

kovra::stor::Result<void> CacheRecord::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const int err = errno;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
  return std::unexpected(fault(path, "remove", err));
}

void CacheRecord::unlock() {
  // The mapping keeps the open file (and so the lock) alive: the lock is dropped explicitly.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

CacheRecord::~CacheRecord() {
  if (map_ != nullptr) ::munmap(map_, len_);
}

}  // namespace kovra::stor_agent
