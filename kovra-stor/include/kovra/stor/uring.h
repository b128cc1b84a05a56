// The io_uring back end: one ring per store directory (256 entries, a sparse table of 8192
// registered files, one registered 512 KiB bounce buffer). Every file is opened O_DIRECT and
// addressed by its registered slot. Single reads and writes move through the bounce buffer one
// disk operation at a time under the ring lock; a batch (run_batch) puts many writes and syncs
// in flight at once, writing straight from aligned caller memory. The same ring carries batched block reads for the store
// thread and, through ConnRing, one replica connection's socket receives and sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/stor/backend.h"
#include "kovra/stor/index.h"

namespace kovra::stor {

class Ring;  // the lock-guarded io_uring instance, shared by the back end, its files and ConnRings

inline constexpr unsigned kRingEntries = 256;
inline constexpr unsigned kRegisteredFiles = 8192;
inline constexpr size_t kBounceBytes = 524288;
inline constexpr size_t kReadPoolBuffers = 256;
// A batch of one write up to this size, handed over while nothing else of the ring is on its
// way, is written at once on the caller's thread (UringBackend::submit_batch).
inline constexpr uint64_t kLoneWriteBytes = 262144;

// User data of ring completions that are not disk operations.
inline constexpr uint64_t kRecvUserData = 0;
inline constexpr uint64_t kSendUserData = 1;

// Direct-I/O offset alignment reported by statx for `dir`: the value when above 512, else 512.
uint64_t query_dio_align(const std::filesystem::path& dir);
// The device's atomic write unit for `dir`: from /sys/dev/block/M:m/queue/physical_block_size,
// rounded up to a power of two of at least 4096; 4096 on any failure.
uint64_t query_atomic_unit(const std::filesystem::path& dir);
// The unit for the text of a physical_block_size file (nullopt text = unreadable).
uint64_t atomic_unit_from_text(std::optional<std::string_view> text);

class UringFile final : public BackendFile {
 public:
  UringFile(std::shared_ptr<Ring> ring, uint64_t align, int fd, uint32_t fixed_slot);
  ~UringFile() override;
  UringFile(const UringFile&) = delete;
  UringFile& operator=(const UringFile&) = delete;

  uint64_t align() const override { return align_; }
  IoResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override;
  IoResult<void> write_at(uint64_t offset, std::span<const uint8_t> data) override;
  IoResult<void> write_pieces_at(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) override;
  IoResult<void> datasync() override;
  IoResult<void> punch_hole(uint64_t offset, uint64_t length) override;
  IoResult<uint64_t> allocated_bytes() override;
  IoResult<void> set_len(uint64_t length) override;
  IoResult<std::vector<std::pair<uint64_t, uint64_t>>> holes(uint64_t offset, uint64_t length) override;
  uint32_t fixed_slot() const override { return fixed_slot_; }
  int fd() const { return fd_; }

 private:
  std::shared_ptr<Ring> ring_;
  uint64_t align_;
  int fd_;
  uint32_t fixed_slot_;
};

class ConnRing;

class UringBackend final : public Backend {
 public:
  // Creates the store directory if missing, learns its alignment and atomic unit and sets up
  // the ring. Every call makes a new, independent ring.
  static IoResult<std::unique_ptr<UringBackend>> open(const std::filesystem::path& store_dir);
  ~UringBackend() override;

  const std::filesystem::path& root() const override { return root_; }
  uint64_t dio_align() const override { return dio_align_; }
  uint64_t atomic_unit() const override { return atomic_unit_; }

  IoResult<std::unique_ptr<BackendFile>> open(std::string_view name, bool create) override;
  bool exists(std::string_view name) override;
  IoResult<void> create_dir_all(std::string_view name) override;
  IoResult<void> remove_path(std::string_view name) override;
  IoResult<void> reflink(std::string_view src, std::string_view dst) override;
  IoResult<void> reflink_file(BackendFile& src, std::string_view dst) override;
  IoResult<void> rename(std::string_view src, std::string_view dst) override;
  IoResult<void> sync_dir(std::string_view name) override;
  IoResult<std::vector<std::string>> list_dir(std::string_view name) override;
  // Every chain's ops linked on the ring and all chains in flight at once; writes go straight
  // from the caller's memory when it is aligned, else through bounce buffers of the batch.
  void run_batch(std::span<DiskOp> ops) override;
  // The same ops (without chains) in flight on the ring, handed back at once; their
  // completions are taken by whoever waits on the ring next (a ConnRing wait included). A lone
  // write of at most kLoneWriteBytes while no other batch is on its way is the exception: it is
  // written with one blocking pwritev2 before the batch is handed back, finished (unless a
  // ConnRing of this back end has said no: ConnRing::set_lone_writes).
  std::unique_ptr<DiskBatch> submit_batch(std::span<DiskOp> ops) override;

  // Every read in flight on the ring at once (waves of what the submission queue holds), read
  // straight into buffers that are aligned in memory; the others, and short or interrupted
  // reads, are completed with read_at.
  bool read_batch(std::span<ReadOp> ops) override;
  size_t read_submit(std::span<const ReadReq> requests, uint32_t length) override;
  size_t read_reap(bool wait, uint32_t length, const ReadCompletion& complete) override;

  // A socket view of this back end's ring.
  ConnRing conn_ring() const;

  // Opens a file and returns the concrete type (tests look at its slot and descriptor).
  IoResult<std::unique_ptr<UringFile>> open_file(std::string_view name, bool create);
  // Ring operations issued so far (reads, writes, syncs), for tests of how transfers split.
  uint64_t ring_ops() const;

 private:
  UringBackend(std::filesystem::path root, std::shared_ptr<Ring> ring, uint64_t dio_align, uint64_t atomic_unit);
  std::filesystem::path join(std::string_view name) const;
  // Keeps some of a finished batch's bounce buffers for the next batches.
  void keep_bounces(std::vector<AlignedBuf> buffers);

  std::filesystem::path root_;
  std::shared_ptr<Ring> ring_;
  uint64_t dio_align_;
  uint64_t atomic_unit_;
  // Bounce buffers of finished batches, reused by the next (their pages stay mapped).
  std::mutex bounce_mu_;
  std::vector<AlignedBuf> spare_bounces_;
};

// One completion handed back to a socket user: (user data, result: byte count or -errno).
using Completion = std::pair<uint64_t, int32_t>;

// A shared handle on a back end's ring for one connection's socket traffic. Socket
// completions come back from submit_and_wait, or, when a disk operation of the same ring
// was waiting as they arrived, from a later drain_stashed: callers look at both.
class ConnRing {
 public:
  explicit ConnRing(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}

  // Queues one receive (user data 0) / send (user data 1, MSG_NOSIGNAL); false, with nothing
  // queued, when the submission queue is full. Submits nothing. The buffer must stay valid until its
  // completion has been seen.
  bool push_recv(int fd, void* buffer, uint32_t length);
  bool push_send(int fd, const void* data, uint32_t length);
  // Submits every queued entry, waits for at least one completion and returns every
  // completion in the queue, in order.
  IoResult<std::vector<Completion>> submit_and_wait();
  // Takes the completions that disk operations set aside.
  std::vector<Completion> drain_stashed();
  // Whether a lone small write handed to the back end's submit_batch may be written at once on
  // the caller's thread (allowed until said otherwise). A connection whose peer keeps several
  // requests outstanding says no: the requests arriving meanwhile would wait behind it.
  void set_lone_writes(bool allowed);

 private:
  std::shared_ptr<Ring> ring_;
};

}  // namespace kovra::stor
