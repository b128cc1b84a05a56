#include "kovra/stor/uring.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <liburing.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "kovra/stor/index.h"

namespace kovra::stor {

namespace {
// Disk operations carry this bit plus a sequence number, so a late completion of an
// abandoned operation can never be taken for a later one's. Batched-read tags and the
// socket user data (0, 1) never have it set.
constexpr uint64_t kDiskBit = uint64_t{1} << 63;
}  // namespace

// Where the ring puts the results of a batch handed back before its end
// (UringBackend::submit_batch).
struct AsyncOps {
  std::span<DiskOp> ops;
  std::vector<uint64_t> lengths;  // bytes each write must move
  size_t remaining = 0;           // ops whose completion has not been taken yet
};

// The io_uring instance and everything registered with it. Guarded by `mu`.
class Ring {
 public:
  std::mutex mu;
  io_uring uring{};
  bool initialised = false;
  AlignedBuf reg_buf;
  std::vector<uint32_t> free_slots;
  std::vector<AlignedBuf> read_bufs;
  std::vector<uint32_t> free_bufs;
  std::deque<Completion> stashed;
  std::unordered_map<uint64_t, uint32_t> pending_reads;
  // Reads handed to the kernel whose wait failed: their buffers come back only with their
  // completions, so the kernel can never write into a buffer handed out again.
  std::unordered_map<uint64_t, uint32_t> orphan_reads;
  uint64_t next_disk = 0;
  uint64_t ops = 0;
  // Set when an enter failed in a way that may leave an operation queued or in flight on the
  // bounce buffer; the ring is not used again.
  std::optional<IoError> broken;
  // Ops of batches on their way: user data -> (batch, op index). Whoever takes a completion
  // from the ring hands these to their batch (route).
  std::unordered_map<uint64_t, std::pair<AsyncOps*, size_t>> async_ops;
  // Whether a lone small write may be written at once on the caller's thread (submit_batch).
  bool lone_writes = true;

  // Gives a completion to the batch on its way that owns it; false when none does.
  bool route(uint64_t ud, int32_t res) {
    auto it = async_ops.find(ud);
    if (it == async_ops.end()) return false;
    auto [batch, k] = it->second;
    async_ops.erase(it);
    DiskOp& op = batch->ops[k];
    if (res < 0) {
      op.result = io_fail(-res);
    } else if (op.kind == DiskOp::Kind::Write && static_cast<uint64_t>(res) != batch->lengths[k]) {
      op.result = io_fail(EIO, fmt::format("short write: {} of {}", res, batch->lengths[k]));
    } else {
      op.result = {};
    }
    --batch->remaining;
    return true;
  }

  // Takes every completion the ring holds: batch ops go to their batch, socket completions are
  // set aside for the connection.
  void reap_ready() {
    io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&uring, &cqe) == 0) {
      const uint64_t ud = io_uring_cqe_get_data64(cqe);
      const int32_t res = cqe->res;
      io_uring_cqe_seen(&uring, cqe);
      set_aside(ud, res);
    }
  }

  // A completion that the one taking it does not wait for: a disk op goes to its batch on its
  // way (else it is a late completion of an abandoned one), an abandoned read gives its buffer
  // back, and a socket completion is kept for the connection.
  void set_aside(uint64_t ud, int32_t res) {
    if (ud & kDiskBit) {
      (void)route(ud, res);
      return;
    }
    if (auto it = orphan_reads.find(ud); it != orphan_reads.end()) {
      free_bufs.push_back(it->second);
      orphan_reads.erase(it);
      return;
    }
    stashed.emplace_back(ud, res);
  }

  // Waits until every op of `mine` (user data -> the caller's index) has completed, handing each
  // result to `done`, one wake-up for all of them when nothing else completes meanwhile; other
  // completions are set aside. False when an enter failed: the ring is broken then, and the ops
  // still waiting stay in `mine`. Caller holds `mu`.
  template <typename Done>
  bool wait_all(std::unordered_map<uint64_t, size_t>& mine, Done&& done) {
    while (!mine.empty()) {
      int ret = io_uring_submit_and_wait(&uring, static_cast<unsigned>(mine.size()));
      if (ret < 0 && ret != -EINTR && ret != -EAGAIN && ret != -EBUSY) {
        broken = IoError::from_errno(-ret);
        return false;
      }
      io_uring_cqe* cqe = nullptr;
      while (io_uring_peek_cqe(&uring, &cqe) == 0) {
        const uint64_t ud = io_uring_cqe_get_data64(cqe);
        const int32_t res = cqe->res;
        io_uring_cqe_seen(&uring, cqe);
        if (auto it = mine.find(ud); it != mine.end()) {
          const size_t k = it->second;
          mine.erase(it);
          done(k, res);
          continue;
        }
        set_aside(ud, res);
      }
    }
    return true;
  }

  ~Ring() {
    if (initialised) io_uring_queue_exit(&uring);  // before the buffers go
  }

  // Runs one disk operation (prepared by `prep`) to its completion. Caller holds `mu`.
  template <typename Prep>
  IoResult<int32_t> run_disk(Prep&& prep) {
    if (broken) return std::unexpected(*broken);
    if (io_uring_sq_space_left(&uring) == 0) return io_fail(EBUSY, "io_uring submission queue full");
    io_uring_sqe* sqe = io_uring_get_sqe(&uring);
    if (sqe == nullptr) return io_fail(EBUSY, "io_uring submission queue full");
    prep(sqe);
    const uint64_t mine = kDiskBit | (next_disk++ & ~kDiskBit);
    io_uring_sqe_set_data64(sqe, mine);
    ++ops;
    for (;;) {
      int ret = io_uring_submit_and_wait(&uring, 1);
      if (ret < 0 && ret != -EINTR && ret != -EAGAIN && ret != -EBUSY) {
        broken = IoError::from_errno(-ret);
        return std::unexpected(*broken);
      }
      io_uring_cqe* cqe = nullptr;
      while (io_uring_peek_cqe(&uring, &cqe) == 0) {
        const uint64_t ud = io_uring_cqe_get_data64(cqe);
        const int32_t res = cqe->res;
        io_uring_cqe_seen(&uring, cqe);
        if (ud == mine) return res;
        set_aside(ud, res);
      }
    }
  }
};

namespace {

IoError unaligned(uint64_t off, uint64_t len, uint64_t align) {
  return IoError::with_text(EINVAL, fmt::format("unaligned O_DIRECT op off={} len={} align={}", off, len, align));
}

bool transient(int32_t res) { return res == -EINTR || res == -EAGAIN; }

}  // namespace

uint64_t atomic_unit_from_text(std::optional<std::string_view> text) {
  if (!text) return 4096;
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 4096;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return 4096;
  uint64_t want = std::max<uint64_t>(n, 4096);
  uint64_t unit = 4096;
  while (unit < want) {
    if (unit > (uint64_t{1} << 62)) return 4096;
    unit <<= 1;
  }
  return unit;
}

uint64_t query_dio_align(const std::filesystem::path& dir) {
  struct statx stx {};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_DIOALIGN, &stx) == 0 && stx.stx_dio_offset_align > 512)
    return stx.stx_dio_offset_align;
  return 512;
}

uint64_t query_atomic_unit(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 4096;
  const std::string path =
      fmt::format("/sys/dev/block/{}:{}/queue/physical_block_size", major(st.st_dev), minor(st.st_dev));
  std::ifstream in(path);
  if (!in) return 4096;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return 4096;
  return atomic_unit_from_text(ss.str());
}

// ---- UringFile ----

UringFile::UringFile(std::shared_ptr<Ring> ring, uint64_t align, int fd, uint32_t fixed_slot)
    : ring_(std::move(ring)), align_(align), fd_(fd), fixed_slot_(fixed_slot) {}

UringFile::~UringFile() {
  {
    std::lock_guard lock(ring_->mu);
    int minus_one = -1;
    if (!ring_->broken) (void)io_uring_register_files_update(&ring_->uring, fixed_slot_, &minus_one, 1);
    ring_->free_slots.push_back(fixed_slot_);
  }
  ::close(fd_);
}

IoResult<uint64_t> UringFile::read_at(uint64_t offset, std::span<uint8_t> buffer) {
  if (offset % align_ != 0 || buffer.size() % align_ != 0) return std::unexpected(unaligned(offset, buffer.size(), align_));
  if (buffer.empty()) return 0;
  std::lock_guard lock(ring_->mu);
  Ring& r = *ring_;
  uint64_t total = 0;
  for (uint64_t done = 0; done < buffer.size();) {
    const uint64_t piece = std::min<uint64_t>(buffer.size() - done, kBounceBytes);
    auto got = read_fully(r.reg_buf.span().subspan(0, piece), align_,
                          [&](uint64_t at, std::span<uint8_t> dst) -> IoResult<uint64_t> {
                            auto res = r.run_disk([&](io_uring_sqe* sqe) {
                              io_uring_prep_read_fixed(sqe, static_cast<int>(fixed_slot_), dst.data(),
                                                       static_cast<unsigned>(dst.size()), offset + done + at, 0);
                              sqe->flags |= IOSQE_FIXED_FILE;
                            });
                            if (!res) return std::unexpected(res.error());
                            if (*res < 0) return io_fail(-*res);
                            return static_cast<uint64_t>(*res);
                          });
    if (!got) return std::unexpected(got.error());
    std::memcpy(buffer.data() + done, r.reg_buf.data(), piece);
    total += *got;
    done += piece;
  }
  return total;
}

IoResult<void> UringFile::write_at(uint64_t offset, std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[1] = {data};
  return write_pieces_at(offset, one);
}

IoResult<void> UringFile::write_pieces_at(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  uint64_t total = 0;
  for (const auto& p : pieces) total += p.size();
  for (const auto& p : pieces)
    if (offset % align_ != 0 || p.size() % align_ != 0) return std::unexpected(unaligned(offset, total, align_));
  if (total == 0) return {};
  std::lock_guard lock(ring_->mu);
  Ring& r = *ring_;
  size_t piece = 0, in_piece = 0;  // position in `pieces`
  for (uint64_t done = 0; done < total;) {
    // Fill the bounce buffer with up to 512 KiB of the pieces, in order.
    uint64_t len = 0;
    while (len < kBounceBytes && piece < pieces.size()) {
      const auto& p = pieces[piece];
      const uint64_t n = std::min<uint64_t>(p.size() - in_piece, kBounceBytes - len);
      std::memcpy(r.reg_buf.data() + len, p.data() + in_piece, n);
      len += n;
      in_piece += n;
      if (in_piece == p.size()) {
        ++piece;
        in_piece = 0;
      }
    }
    IoResult<int32_t> res;
    do {
      res = r.run_disk([&](io_uring_sqe* sqe) {
        io_uring_prep_write_fixed(sqe, static_cast<int>(fixed_slot_), r.reg_buf.data(), static_cast<unsigned>(len),
                                  offset + done, 0);
        sqe->flags |= IOSQE_FIXED_FILE;
      });
    } while (res && transient(*res));
    if (!res) return std::unexpected(res.error());
    if (*res < 0) return io_fail(-*res);
    if (static_cast<uint64_t>(*res) != len) return io_fail(EIO, fmt::format("short write: {} of {}", *res, len));
    done += len;
  }
  return {};
}

IoResult<void> UringFile::datasync() {
  std::lock_guard lock(ring_->mu);
  IoResult<int32_t> res;
  do {
    res = ring_->run_disk([&](io_uring_sqe* sqe) {
      io_uring_prep_fsync(sqe, static_cast<int>(fixed_slot_), IORING_FSYNC_DATASYNC);
      sqe->flags |= IOSQE_FIXED_FILE;
    });
  } while (res && transient(*res));
  if (!res) return std::unexpected(res.error());
  if (*res < 0) return io_fail(-*res);
  return {};
}

IoResult<void> UringFile::punch_hole(uint64_t offset, uint64_t length) {
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) != 0)
    return io_fail(errno);
  return {};
}

IoResult<std::vector<std::pair<uint64_t, uint64_t>>> UringFile::holes(uint64_t offset, uint64_t length) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const uint64_t end = offset + length;
  for (uint64_t pos = offset; pos < end;) {
    off_t hole = ::lseek(fd_, static_cast<off_t>(pos), SEEK_HOLE);
    if (hole < 0 && errno != ENXIO) return io_fail(errno);
    if (hole < 0 || static_cast<uint64_t>(hole) >= end) break;  // ENXIO: past the end of the file
    off_t data = ::lseek(fd_, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return io_fail(errno);
    const uint64_t stop = data < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(data), end);
    const uint64_t lo = static_cast<uint64_t>(hole) / align_ * align_;
    const uint64_t hi = std::min(end, (stop + align_ - 1) / align_ * align_);
    if (!out.empty() && out.back().first + out.back().second >= lo) {
      out.back().second = hi - out.back().first;
    } else {
      out.emplace_back(std::max(lo, offset), hi - std::max(lo, offset));
    }
    if (stop <= pos) break;  // no progress: never loop
    pos = stop;
  }
  return out;
}

IoResult<uint64_t> UringFile::allocated_bytes() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_fail(errno);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

IoResult<void> UringFile::set_len(uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return io_fail(errno);
  return {};
}

// ---- UringBackend ----

namespace {

IoResult<void> mkdir_all(const std::filesystem::path& path) {
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (cur.empty() || part == "/" ) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      (void)::chmod(cur.c_str(), 0700);  // whatever the umask said
      continue;
    }
    if (errno != EEXIST) return io_fail(errno);
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0) return io_fail(errno);
    if (!S_ISDIR(st.st_mode)) return io_fail(ENOTDIR);
  }
  return {};
}

}  // namespace

UringBackend::UringBackend(std::filesystem::path root, std::shared_ptr<Ring> ring, uint64_t dio_align,
                           uint64_t atomic_unit)
    : root_(std::move(root)), ring_(std::move(ring)), dio_align_(dio_align), atomic_unit_(atomic_unit) {}

UringBackend::~UringBackend() = default;

IoResult<std::unique_ptr<UringBackend>> UringBackend::open(const std::filesystem::path& store_dir) {
  if (auto m = mkdir_all(store_dir); !m) return std::unexpected(m.error());
  const uint64_t dio_align = query_dio_align(store_dir);
  const uint64_t atomic_unit = query_atomic_unit(store_dir);

  auto ring = std::make_shared<Ring>();
  if (int ret = io_uring_queue_init(kRingEntries, &ring->uring, 0); ret < 0) return io_fail(-ret);
  ring->initialised = true;
  if (int ret = io_uring_register_files_sparse(&ring->uring, kRegisteredFiles); ret < 0) return io_fail(-ret);
  try {
    ring->reg_buf = AlignedBuf(kBounceBytes, std::max<uint64_t>(4096, dio_align));
  } catch (const std::bad_alloc&) {
    return io_fail(ENOMEM, "registered-buffer allocation failed");
  }
  iovec iov{ring->reg_buf.data(), ring->reg_buf.size()};
  if (int ret = io_uring_register_buffers(&ring->uring, &iov, 1); ret < 0) return io_fail(-ret);
  ring->free_slots.reserve(kRegisteredFiles);
  for (uint32_t s = kRegisteredFiles; s-- > 0;) ring->free_slots.push_back(s);
  return std::unique_ptr<UringBackend>(new UringBackend(store_dir, std::move(ring), dio_align, atomic_unit));
}

std::filesystem::path UringBackend::join(std::string_view name) const {
  return name.empty() ? root_ : root_ / std::filesystem::path(name);
}

IoResult<std::unique_ptr<UringFile>> UringBackend::open_file(std::string_view name, bool create) {
  if (name.find('\0') != std::string_view::npos) return io_fail(EINVAL, "path NUL");
  const auto path = join(name);
  int flags = O_RDWR | O_DIRECT | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return io_fail(errno);
  if (create) (void)::fchmod(fd, 0600);  // whatever the umask said
  std::lock_guard lock(ring_->mu);
  if (ring_->broken) {
    ::close(fd);
    return std::unexpected(*ring_->broken);
  }
  if (ring_->free_slots.empty()) {
    ::close(fd);
    return io_fail(EMFILE, "registered-file table exhausted");
  }
  uint32_t slot = ring_->free_slots.back();
  ring_->free_slots.pop_back();
  int ret = io_uring_register_files_update(&ring_->uring, slot, &fd, 1);
  if (ret < 0) {
    ring_->free_slots.push_back(slot);
    ::close(fd);
    return io_fail(-ret);
  }
  return std::make_unique<UringFile>(ring_, dio_align_, fd, slot);
}

IoResult<std::unique_ptr<BackendFile>> UringBackend::open(std::string_view name, bool create) {
  auto f = open_file(name, create);
  if (!f) return std::unexpected(f.error());
  return std::unique_ptr<BackendFile>(std::move(*f));
}

bool UringBackend::exists(std::string_view name) {
  struct stat st {};
  return ::stat(join(name).c_str(), &st) == 0;
}

IoResult<void> UringBackend::create_dir_all(std::string_view name) { return mkdir_all(join(name)); }

IoResult<void> UringBackend::remove_path(std::string_view name) {
  const auto path = join(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return io_fail(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return io_fail(ec.value());
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_fail(errno);
  return {};
}

namespace {

// A new file `dst` sharing the data of the open file `in`.
IoResult<void> clone_into(int in, const std::filesystem::path& dst) {
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return io_fail(errno);
  (void)::fchmod(out, 0600);
  int rc = ::ioctl(out, FICLONE, in);
  int e = errno;
  ::close(out);
  if (rc != 0) return io_fail(e);
  return {};
}

}  // namespace

IoResult<void> UringBackend::reflink(std::string_view src, std::string_view dst) {
  int in = ::open(join(src).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return io_fail(errno);
  auto cloned = clone_into(in, join(dst));
  ::close(in);
  return cloned;
}

IoResult<void> UringBackend::reflink_file(BackendFile& src, std::string_view dst) {
  auto* file = dynamic_cast<UringFile*>(&src);
  if (file == nullptr) return io_fail(EINVAL, "not a file of this back end");
  return clone_into(file->fd(), join(dst));
}

IoResult<void> UringBackend::rename(std::string_view src, std::string_view dst) {
  if (::rename(join(src).c_str(), join(dst).c_str()) != 0) return io_fail(errno);
  return {};
}

IoResult<std::vector<std::string>> UringBackend::list_dir(std::string_view name) {
  DIR* dir = ::opendir(join(name).c_str());
  if (dir == nullptr) return io_fail(errno);
  std::vector<std::string> out;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view n(entry->d_name);
    if (n != "." && n != "..") out.emplace_back(n);
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return io_fail(e);
  return out;
}

IoResult<void> UringBackend::sync_dir(std::string_view name) {
  int fd = ::open(join(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_fail(errno);
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (rc != 0) return io_fail(e);
  return {};
}

namespace {

constexpr size_t kMaxIovecs = 1024;  // IOV_MAX
constexpr uint64_t kSpareBounceBytes = uint64_t{8} << 20;  // bounce memory kept between batches

// The iovecs of one batched write: the caller's aligned pieces as they are (adjacent ones
// merged), unaligned runs copied into bounce buffers of the batch.
// Bounce buffers of one batch, taken from buffers earlier batches left (their pages are
// already mapped) when one is large enough.
struct Bounces {
  std::vector<AlignedBuf> spare;
  std::vector<AlignedBuf> used;
  AlignedBuf& take(uint64_t len, uint64_t align) {
    for (auto it = spare.begin(); it != spare.end(); ++it) {
      if (it->size() >= len && it->size() <= 2 * len && reinterpret_cast<uintptr_t>(it->data()) % align == 0) {
        used.push_back(std::move(*it));
        spare.erase(it);
        return used.back();
      }
    }
    return used.emplace_back(len, align, false);
  }
};

IoResult<std::vector<iovec>> write_iovecs(const DiskOp& op, uint64_t align, Bounces& bounces) {
  std::vector<iovec> out;
  uint64_t total = 0;
  for (const auto& p : op.pieces) total += p.size();
  if (op.offset % align != 0) return std::unexpected(unaligned(op.offset, total, align));
  // Memory is written from where it lies only when it is whole pages: pieces that merely meet
  // the device's alignment (heap blocks) split a write into many small segments, which costs
  // far more than copying them into one bounce buffer.
  const uint64_t page_align = std::max<uint64_t>(align, 4096);
  auto aligned = [&](const std::span<const uint8_t>& p) {
    return reinterpret_cast<uintptr_t>(p.data()) % page_align == 0 && p.size() % page_align == 0;
  };
  size_t i = 0;
  while (i < op.pieces.size()) {
    if (op.pieces[i].empty()) {
      ++i;
      continue;
    }
    if (aligned(op.pieces[i])) {
      auto* base = const_cast<uint8_t*>(op.pieces[i].data());
      if (!out.empty() && static_cast<uint8_t*>(out.back().iov_base) + out.back().iov_len == base) {
        out.back().iov_len += op.pieces[i].size();
      } else {
        out.push_back(iovec{base, op.pieces[i].size()});
      }
      ++i;
      continue;
    }
    // A run of unaligned pieces goes through one bounce buffer.
    size_t j = i;
    uint64_t len = 0;
    while (j < op.pieces.size() && !aligned(op.pieces[j])) len += op.pieces[j++].size();
    if (len % align != 0) return std::unexpected(unaligned(op.offset, total, align));
    AlignedBuf& b = bounces.take(len, std::max<uint64_t>(4096, align));
    uint64_t at = 0;
    for (size_t k = i; k < j; ++k) {
      std::memcpy(b.data() + at, op.pieces[k].data(), op.pieces[k].size());
      at += op.pieces[k].size();
    }
    out.push_back(iovec{b.data(), len});
    i = j;
  }
  if (out.size() > kMaxIovecs) {
    // Too many pieces for one vectored write: one bounce buffer for all of them.
    AlignedBuf& b = bounces.take(total, std::max<uint64_t>(4096, align));
    uint64_t at = 0;
    for (const auto& v : out) {
      std::memcpy(b.data() + at, v.iov_base, v.iov_len);
      at += v.iov_len;
    }
    out.assign(1, iovec{b.data(), total});
  }
  return out;
}

bool transient_error(const IoResult<void>& r) { return !r && (r.error().code == EINTR || r.error().code == EAGAIN); }

// One blocking vectored write of `length` bytes at `offset`, durable when asked.
IoResult<void> write_now(int fd, const std::vector<iovec>& iov, uint64_t offset, uint64_t length, bool durable) {
  ssize_t n;
  do n = ::pwritev2(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset), durable ? RWF_DSYNC : 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return io_fail(errno);
  if (static_cast<uint64_t>(n) != length) return io_fail(EIO, fmt::format("short write: {} of {}", n, length));
  return {};
}

}  // namespace

void UringBackend::run_batch(std::span<DiskOp> ops) {
  if (ops.empty()) return;
  Bounces bounces;
  {
    std::lock_guard lock(bounce_mu_);
    bounces.spare.swap(spare_bounces_);
  }
  std::vector<std::vector<iovec>> iovs(ops.size());
  std::vector<uint64_t> lengths(ops.size(), 0);
  std::vector<bool> ready(ops.size(), true);
  // Pieces that cannot be written fail their op (and so the rest of its chain) before the ring.
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0 && ops[i - 1].then && !ready[i - 1]) {
      ops[i].result = io_fail(ECANCELED);
      ready[i] = false;
      continue;
    }
    if (ops[i].kind != DiskOp::Kind::Write) continue;
    auto v = write_iovecs(ops[i], dio_align_, bounces);
    if (!v) {
      ops[i].result = std::unexpected(v.error());
      ready[i] = false;
      continue;
    }
    for (const auto& e : *v) lengths[i] += e.iov_len;
    iovs[i] = std::move(*v);
  }
  {
    std::lock_guard lock(ring_->mu);
    Ring& r = *ring_;
    size_t i = 0;
    while (i < ops.size()) {
      // One wave: whole chains while the submission queue has room for them.
      std::unordered_map<uint64_t, size_t> mine;
      while (i < ops.size()) {
        size_t end = i;
        while (end < ops.size() && ops[end].then) ++end;
        end = std::min(end + 1, ops.size());
        const size_t len = end - i;
        if (r.broken) {
          for (size_t k = i; k < end; ++k)
            if (ready[k]) ops[k].result = std::unexpected(*r.broken);
          i = end;
          continue;
        }
        if (len > io_uring_sq_space_left(&r.uring)) {
          if (!mine.empty()) break;  // the next wave
          // Longer than the whole queue: its ops are run one at a time after this loop.
          for (size_t k = i; k < end; ++k)
            if (ready[k]) ops[k].result = io_fail(EAGAIN);
          i = end;
          continue;
        }
        for (size_t k = i; k < end; ++k) {
          if (!ready[k]) continue;
          io_uring_sqe* sqe = io_uring_get_sqe(&r.uring);
          const int slot = static_cast<int>(ops[k].file->fixed_slot());
          if (ops[k].kind == DiskOp::Kind::Write) {
            io_uring_prep_writev(sqe, slot, iovs[k].data(), static_cast<unsigned>(iovs[k].size()), ops[k].offset);
            if (ops[k].durable) sqe->rw_flags = RWF_DSYNC;
          } else {
            io_uring_prep_fsync(sqe, slot, IORING_FSYNC_DATASYNC);
          }
          sqe->flags |= IOSQE_FIXED_FILE;
          if (k + 1 < end && ready[k + 1]) sqe->flags |= IOSQE_IO_LINK;
          const uint64_t ud = kDiskBit | (r.next_disk++ & ~kDiskBit);
          io_uring_sqe_set_data64(sqe, ud);
          mine[ud] = k;
          ++r.ops;
        }
        i = end;
      }
      const bool waited = r.wait_all(mine, [&](size_t k, int32_t res) {
        if (res < 0) {
          ops[k].result = io_fail(-res);
        } else if (ops[k].kind == DiskOp::Kind::Write && static_cast<uint64_t>(res) != lengths[k]) {
          ops[k].result = io_fail(EIO, fmt::format("short write: {} of {}", res, lengths[k]));
        } else {
          ops[k].result = {};
        }
      });
      if (!waited) {
        for (auto& [ud, k] : mine) ops[k].result = std::unexpected(*r.broken);
        mine.clear();
      }
    }
  }
  // A transient failure (or a chain too long for the queue) is run again one op at a time,
  // with the rest of its chain after it.
  for (size_t i = 0; i < ops.size();) {
    size_t end = i;
    while (end < ops.size() && ops[end].then) ++end;
    end = std::min(end + 1, ops.size());
    size_t k = i;
    while (k < end && ops[k].result) ++k;
    if (k < end && transient_error(ops[k].result)) {
      bool broken = false;
      for (; k < end; ++k) {
        if (broken) {
          ops[k].result = io_fail(ECANCELED);
          continue;
        }
        ops[k].result =
            ops[k].kind == DiskOp::Kind::Write ? ops[k].file->write_pieces_at(ops[k].offset, ops[k].pieces)
                                               : ops[k].file->datasync();
        if (ops[k].result && ops[k].kind == DiskOp::Kind::Write && ops[k].durable) ops[k].result = ops[k].file->datasync();
        broken = !ops[k].result;
      }
    }
    i = end;
  }
  // Keep a few buffers (at most kSpareBounceBytes) for the next batches.
  for (auto& b : bounces.used) bounces.spare.push_back(std::move(b));
  std::sort(bounces.spare.begin(), bounces.spare.end(),
            [](const AlignedBuf& a, const AlignedBuf& b) { return a.size() < b.size(); });
  uint64_t kept = 0;
  std::vector<AlignedBuf> keep;
  for (auto& b : bounces.spare) {
    if (kept + b.size() > kSpareBounceBytes) break;
    kept += b.size();
    keep.push_back(std::move(b));
  }
  std::lock_guard lock(bounce_mu_);
  if (spare_bounces_.empty()) spare_bounces_ = std::move(keep);
}

namespace {

// A batch whose writes and syncs are in flight on the ring; its completions are routed to it
// by whoever waits on the ring.
class UringDiskBatch final : public DiskBatch {
 public:
  UringDiskBatch(std::shared_ptr<Ring> ring, std::function<void(std::vector<AlignedBuf>)> keep)
      : ring_(std::move(ring)), keep_(std::move(keep)) {}
  ~UringDiskBatch() override { finish(); }

  bool done() override {
    std::lock_guard lock(ring_->mu);
    return state.remaining == 0;
  }

  void finish() override {
    if (finished_) return;
    finished_ = true;
    bool lost = false;  // the ring failed with ops the kernel may still hold
    {
      std::lock_guard lock(ring_->mu);
      Ring& r = *ring_;
      while (state.remaining > 0) {
        if (r.broken) {
          for (auto it = r.async_ops.begin(); it != r.async_ops.end();) {
            if (it->second.first != &state) {
              ++it;
              continue;
            }
            state.ops[it->second.second].result = std::unexpected(*r.broken);
            it = r.async_ops.erase(it);
          }
          state.remaining = 0;
          lost = true;
          break;
        }
        // One wake-up for the rest of the batch when nothing else completes meanwhile.
        int ret = io_uring_submit_and_wait(&r.uring, static_cast<unsigned>(state.remaining));
        if (ret < 0 && ret != -EINTR && ret != -EAGAIN && ret != -EBUSY) {
          r.broken = IoError::from_errno(-ret);
          continue;
        }
        r.reap_ready();
      }
    }
    if (lost) {
      // Never freed: the kernel may still read from them.
      (void)new std::vector<std::vector<iovec>>(std::move(iovs));
      (void)new Bounces(std::move(bounces));
      return;
    }
    // A transient failure is run again, now and alone.
    for (DiskOp& op : state.ops) {
      if (!transient_error(op.result)) continue;
      op.result = op.kind == DiskOp::Kind::Write ? op.file->write_pieces_at(op.offset, op.pieces) : op.file->datasync();
      if (op.result && op.kind == DiskOp::Kind::Write && op.durable) op.result = op.file->datasync();
    }
    std::vector<AlignedBuf> spare = std::move(bounces.spare);
    for (auto& b : bounces.used) spare.push_back(std::move(b));
    keep_(std::move(spare));
  }

  AsyncOps state;
  Bounces bounces;
  std::vector<std::vector<iovec>> iovs;

 private:
  std::shared_ptr<Ring> ring_;
  std::function<void(std::vector<AlignedBuf>)> keep_;
  bool finished_ = false;
};

}  // namespace

void UringBackend::keep_bounces(std::vector<AlignedBuf> buffers) {
  std::sort(buffers.begin(), buffers.end(), [](const AlignedBuf& a, const AlignedBuf& b) { return a.size() < b.size(); });
  uint64_t kept = 0;
  std::vector<AlignedBuf> keep;
  for (auto& b : buffers) {
    if (kept + b.size() > kSpareBounceBytes) break;
    kept += b.size();
    keep.push_back(std::move(b));
  }
  std::lock_guard lock(bounce_mu_);
  if (spare_bounces_.empty()) spare_bounces_ = std::move(keep);
}

std::unique_ptr<DiskBatch> UringBackend::submit_batch(std::span<DiskOp> ops) {
  // Chains, and batches that could not go to the ring at once, run to their end here.
  const bool chained = std::any_of(ops.begin(), ops.end(), [](const DiskOp& op) { return op.then; });
  if (ops.empty() || chained || ops.size() > kRingEntries / 2) return Backend::submit_batch(ops);
  auto batch = std::make_unique<UringDiskBatch>(ring_, [this](std::vector<AlignedBuf> b) { keep_bounces(std::move(b)); });
  {
    std::lock_guard lock(bounce_mu_);
    batch->bounces.spare.swap(spare_bounces_);
  }
  AsyncOps& state = batch->state;
  state.ops = ops;
  state.lengths.assign(ops.size(), 0);
  batch->iovs.resize(ops.size());
  std::vector<bool> ready(ops.size(), true);
  for (size_t k = 0; k < ops.size(); ++k) {
    ops[k].result = {};
    if (ops[k].kind != DiskOp::Kind::Write) continue;
    auto v = write_iovecs(ops[k], dio_align_, batch->bounces);
    if (!v) {
      ops[k].result = std::unexpected(v.error());
      ready[k] = false;
      continue;
    }
    for (const auto& e : *v) state.lengths[k] += e.iov_len;
    batch->iovs[k] = std::move(*v);
  }
  const size_t wanted = static_cast<size_t>(std::count(ready.begin(), ready.end(), true));
  // A lone small write with nothing else of this ring on its way is written at once, blocking,
  // on the caller's thread: whatever the file system will not do without blocking (a due update
  // of the file's modification time, an allocation) is then done here instead of being handed
  // to a kernel worker thread and back, and nothing waits behind it.
  auto* lone_file = ops.size() == 1 && ready[0] && ops[0].kind == DiskOp::Kind::Write &&
                            state.lengths[0] <= kLoneWriteBytes
                        ? dynamic_cast<UringFile*>(ops[0].file)
                        : nullptr;
  if (lone_file != nullptr) {
    bool alone = false;
    {
      std::lock_guard lock(ring_->mu);
      alone = !ring_->broken && ring_->lone_writes && ring_->async_ops.empty();
    }
    if (alone) {
      ops[0].result = write_now(lone_file->fd(), batch->iovs[0], ops[0].offset, state.lengths[0], ops[0].durable);
      return batch;
    }
  }
  {
    std::lock_guard lock(ring_->mu);
    Ring& r = *ring_;
    if (r.broken) {
      for (size_t k = 0; k < ops.size(); ++k)
        if (ready[k]) ops[k].result = std::unexpected(*r.broken);
      return batch;
    }
    if (wanted <= io_uring_sq_space_left(&r.uring)) {
      for (size_t k = 0; k < ops.size(); ++k) {
        if (!ready[k]) continue;
        io_uring_sqe* sqe = io_uring_get_sqe(&r.uring);
        const int slot = static_cast<int>(ops[k].file->fixed_slot());
        if (ops[k].kind == DiskOp::Kind::Write) {
          io_uring_prep_writev(sqe, slot, batch->iovs[k].data(), static_cast<unsigned>(batch->iovs[k].size()),
                               ops[k].offset);
          if (ops[k].durable) sqe->rw_flags = RWF_DSYNC;
        } else {
          io_uring_prep_fsync(sqe, slot, IORING_FSYNC_DATASYNC);
        }
        sqe->flags |= IOSQE_FIXED_FILE;
        const uint64_t ud = kDiskBit | (r.next_disk++ & ~kDiskBit);
        io_uring_sqe_set_data64(sqe, ud);
        r.async_ops[ud] = {&state, k};
        ++state.remaining;
        ++r.ops;
      }
      // A failed submit leaves the entries queued for the next enter; one that cannot be
      // retried marks the ring broken and the batch's finish fails them.
      int ret = io_uring_submit(&r.uring);
      if (ret < 0 && ret != -EINTR && ret != -EAGAIN && ret != -EBUSY) r.broken = IoError::from_errno(-ret);
      return batch;
    }
  }
  // No room on the ring for the whole batch: it runs to its end now.
  batch.reset();
  return Backend::submit_batch(ops);
}

bool UringBackend::read_batch(std::span<ReadOp> ops) {
  // Which reads go to the ring as they are: whole aligned buffers of a file of this ring.
  std::vector<bool> on_ring(ops.size(), false);
  for (size_t k = 0; k < ops.size(); ++k) {
    ReadOp& op = ops[k];
    op.result = uint64_t{0};
    const auto addr = reinterpret_cast<uintptr_t>(op.buffer.data());
    on_ring[k] = !op.buffer.empty() && op.buffer.size() <= (uint64_t{1} << 30) && op.offset % dio_align_ == 0 &&
                 op.buffer.size() % dio_align_ == 0 && addr % dio_align_ == 0 &&
                 dynamic_cast<UringFile*>(op.file) != nullptr;
  }
  std::vector<int32_t> res(ops.size(), 0);
  bool lost = false;  // the ring failed with reads it may still complete into their buffers
  if (std::count(on_ring.begin(), on_ring.end(), true) == 1) {
    // A lone read is read at once, blocking, on the caller's thread, which would only wait for it
    // otherwise: no hand-over to a kernel worker thread and back.
    const size_t k = static_cast<size_t>(std::find(on_ring.begin(), on_ring.end(), true) - on_ring.begin());
    ssize_t n;
    do n = ::pread(static_cast<UringFile*>(ops[k].file)->fd(), ops[k].buffer.data(), ops[k].buffer.size(),
                   static_cast<off_t>(ops[k].offset));
    while (n < 0 && errno == EINTR);
    res[k] = n < 0 ? -errno : static_cast<int32_t>(n);
    {
      std::lock_guard lock(ring_->mu);
      ++ring_->ops;
    }
  } else {
    std::lock_guard lock(ring_->mu);
    Ring& r = *ring_;
    size_t i = 0;
    while (i < ops.size()) {
      // One wave: as many reads as the submission queue takes (entries others queued are handed
      // to the kernel first when they fill it).
      std::unordered_map<uint64_t, size_t> mine;
      if (io_uring_sq_space_left(&r.uring) == 0) (void)io_uring_submit(&r.uring);
      for (; i < ops.size(); ++i) {
        if (!on_ring[i]) continue;
        if (r.broken) {
          ops[i].result = std::unexpected(*r.broken);
          on_ring[i] = false;
          continue;
        }
        io_uring_sqe* sqe = io_uring_sq_space_left(&r.uring) > 0 ? io_uring_get_sqe(&r.uring) : nullptr;
        if (sqe == nullptr) break;
        io_uring_prep_read(sqe, static_cast<int>(ops[i].file->fixed_slot()), ops[i].buffer.data(),
                           static_cast<unsigned>(ops[i].buffer.size()), ops[i].offset);
        sqe->flags |= IOSQE_FIXED_FILE;
        const uint64_t ud = kDiskBit | (r.next_disk++ & ~kDiskBit);
        io_uring_sqe_set_data64(sqe, ud);
        mine[ud] = i;
        ++r.ops;
      }
      if (mine.empty() && i < ops.size()) {
        // Nothing would go: the rest is read with read_at, which reports a queue still full.
        for (; i < ops.size(); ++i) on_ring[i] = false;
        break;
      }
      if (!r.wait_all(mine, [&](size_t k, int32_t got) { res[k] = got; })) {
        for (auto& [ud, k] : mine) {
          ops[k].result = std::unexpected(*r.broken);
          on_ring[k] = false;
        }
        lost = true;
      }
      if (lost) {
        for (size_t k = i; k < ops.size(); ++k)
          if (on_ring[k]) ops[k].result = std::unexpected(*r.broken);
        return false;
      }
    }
  }
  // Outside the ring lock: what the ring did not read whole is read with read_at, which retries
  // interrupted reads, continues short ones and reads past the end of the file as zeros.
  for (size_t k = 0; k < ops.size(); ++k) {
    ReadOp& op = ops[k];
    if (!on_ring[k]) {
      if (op.result) op.result = op.file->read_at(op.offset, op.buffer);
      continue;
    }
    const int32_t got = res[k];
    if (got == -EINTR || got == -EAGAIN) {
      op.result = op.file->read_at(op.offset, op.buffer);
    } else if (got < 0) {
      op.result = io_fail(-got);
    } else if (static_cast<uint64_t>(got) < op.buffer.size()) {
      const uint64_t at = static_cast<uint64_t>(got) / dio_align_ * dio_align_;
      auto rest = op.file->read_at(op.offset + at, op.buffer.subspan(at));
      if (rest) op.result = at + *rest;
      else op.result = std::unexpected(rest.error());
    } else {
      op.result = static_cast<uint64_t>(got);
    }
  }
  return true;
}

uint64_t UringBackend::ring_ops() const {
  std::lock_guard lock(ring_->mu);
  return ring_->ops;
}

ConnRing UringBackend::conn_ring() const { return ConnRing(ring_); }

size_t UringBackend::read_submit(std::span<const ReadReq> requests, uint32_t length) {
  if (requests.empty()) return 0;
  std::lock_guard lock(ring_->mu);
  Ring& r = *ring_;
  if (r.broken) return 0;
  if (r.read_bufs.size() < kReadPoolBuffers || r.read_bufs.front().size() < length) {
    if (!r.pending_reads.empty() || !r.orphan_reads.empty()) return 0;  // never free a buffer the kernel may fill
    try {
      std::vector<AlignedBuf> bufs;
      bufs.reserve(kReadPoolBuffers);
      for (size_t i = 0; i < kReadPoolBuffers; ++i)
        bufs.emplace_back(length, std::max<uint64_t>(512, dio_align_));
      r.read_bufs = std::move(bufs);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    r.free_bufs.clear();
    for (uint32_t i = kReadPoolBuffers; i-- > 0;) r.free_bufs.push_back(i);
  }
  size_t taken = 0;
  for (const ReadReq& req : requests) {
    if (r.free_bufs.empty()) break;
    if (io_uring_sq_space_left(&r.uring) == 0) break;
    uint32_t idx = r.free_bufs.back();
    r.free_bufs.pop_back();
    io_uring_sqe* sqe = io_uring_get_sqe(&r.uring);
    io_uring_prep_read(sqe, static_cast<int>(req.fixed_slot), r.read_bufs[idx].data(), length, req.offset);
    sqe->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe_set_data64(sqe, req.tag);
    r.pending_reads[req.tag] = idx;
    ++taken;
  }
  if (taken > 0) (void)io_uring_submit(&r.uring);  // a failure leaves them queued for the next enter
  return taken;
}

size_t UringBackend::read_reap(bool wait, uint32_t length, const ReadCompletion& complete) {
  std::lock_guard lock(ring_->mu);
  Ring& r = *ring_;
  size_t handled = 0;
  auto finish = [&](uint64_t tag, int32_t res) {
    auto it = r.pending_reads.find(tag);
    uint32_t idx = it->second;
    r.pending_reads.erase(it);
    if (res < 0) {
      complete(tag, io_fail(-res));
    } else {
      std::vector<uint8_t> out(length, 0);
      std::memcpy(out.data(), r.read_bufs[idx].data(), std::min<uint64_t>(static_cast<uint64_t>(res), length));
      complete(tag, std::move(out));
    }
    r.free_bufs.push_back(idx);
    ++handled;
  };
  for (auto it = r.stashed.begin(); it != r.stashed.end();) {
    if (r.pending_reads.contains(it->first)) {
      auto [tag, res] = *it;
      it = r.stashed.erase(it);
      finish(tag, res);
    } else {
      ++it;
    }
  }
  if (wait && !r.pending_reads.empty() && handled == 0) {
    int ret;
    do ret = r.broken ? -EIO : io_uring_submit_and_wait(&r.uring, 1);
    while (ret == -EINTR);
    if (ret < 0) {
      IoError e = r.broken ? *r.broken : IoError::from_errno(-ret);
      for (auto& [tag, idx] : r.pending_reads) {
        r.orphan_reads[tag] = idx;
        complete(tag, std::unexpected(e));
        ++handled;
      }
      r.pending_reads.clear();
      return handled;
    }
  }
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&r.uring, &cqe) == 0) {
    const uint64_t ud = io_uring_cqe_get_data64(cqe);
    const int32_t res = cqe->res;
    io_uring_cqe_seen(&r.uring, cqe);
    if (r.pending_reads.contains(ud)) {
      finish(ud, res);
    } else if (auto it = r.orphan_reads.find(ud); it != r.orphan_reads.end()) {
      r.free_bufs.push_back(it->second);
      r.orphan_reads.erase(it);
    } else if (ud & kDiskBit) {
      (void)r.route(ud, res);
    }
  }
  return handled;
}

// ---- ConnRing ----

bool ConnRing::push_recv(int fd, void* buffer, uint32_t length) {
  std::lock_guard lock(ring_->mu);
  if (io_uring_sq_space_left(&ring_->uring) == 0) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_->uring);
  if (sqe == nullptr) return false;
  io_uring_prep_recv(sqe, fd, buffer, length, 0);
  io_uring_sqe_set_data64(sqe, kRecvUserData);
  return true;
}

bool ConnRing::push_send(int fd, const void* data, uint32_t length) {
  std::lock_guard lock(ring_->mu);
  if (io_uring_sq_space_left(&ring_->uring) == 0) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_->uring);
  if (sqe == nullptr) return false;
  // A peer that has reset its connection gives EPIPE here, never SIGPIPE to the process.
  io_uring_prep_send(sqe, fd, data, length, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, kSendUserData);
  return true;
}

IoResult<std::vector<Completion>> ConnRing::submit_and_wait() {
  std::lock_guard lock(ring_->mu);
  Ring& r = *ring_;
  if (r.broken) return std::unexpected(*r.broken);
  int ret;
  do ret = io_uring_submit_and_wait(&r.uring, 1);
  while (ret == -EINTR);
  if (ret < 0) return io_fail(-ret);
  std::vector<Completion> out;
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&r.uring, &cqe) == 0) {
    const uint64_t ud = io_uring_cqe_get_data64(cqe);
    const int32_t res = cqe->res;
    io_uring_cqe_seen(&r.uring, cqe);
    if (ud & kDiskBit) {
      (void)r.route(ud, res);  // a write of a batch on its way
      continue;
    }
    out.emplace_back(ud, res);
  }
  return out;
}

void ConnRing::set_lone_writes(bool allowed) {
  std::lock_guard lock(ring_->mu);
  ring_->lone_writes = allowed;
}

std::vector<Completion> ConnRing::drain_stashed() {
  std::lock_guard lock(ring_->mu);
  std::vector<Completion> out(ring_->stashed.begin(), ring_->stashed.end());
  ring_->stashed.clear();
  return out;
}

}  // namespace kovra::stor
