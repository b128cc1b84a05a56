// The back-end seam: every file and kernel access of the chunk store engine goes through
// `Backend` (a store directory: open, probe, create, remove, clone and sync paths below it)
// and `BackendFile` (one open file: aligned direct reads and writes, data sync, hole punching,
// allocated size, length). The io_uring back end (uring.h) is the real one; tests put a
// back end in its place that injects faults and drops unsynced data.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/stor/error.h"

namespace kovra::stor {

// An operating-system error: the errno and the text shown for it (the system's text for
// the errno unless the failing operation gave a more specific one).
struct IoError {
  int code = EIO;
  std::string text;

  static IoError from_errno(int err);
  static IoError with_text(int err, std::string text) { return IoError{err, std::move(text)}; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(int err) { return std::unexpected(IoError::from_errno(err)); }
inline std::unexpected<IoError> io_fail(int err, std::string text) {
  return std::unexpected(IoError::with_text(err, std::move(text)));
}

// The engine's view of a back-end failure: StorError Io with the same errno and text.
inline StorError to_stor(const IoError& e) { return StorError::io(e.code, e.text); }

// One open file. Offsets and lengths of reads and writes are multiples of align().
class BackendFile {
 public:
  virtual ~BackendFile() = default;

  virtual uint64_t align() const = 0;
  // Reads buffer.size() bytes at offset; returns the bytes actually read. Bytes past the end
  // of the file read as zeros (and are not counted).
  virtual IoResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buffer) = 0;
  // Writes all of data at offset.
  virtual IoResult<void> write_at(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes the pieces one after another from offset (each a multiple of align()), as one
  // write_at of their concatenation would.
  virtual IoResult<void> write_pieces_at(uint64_t offset, std::span<const std::span<const uint8_t>> pieces);
  // Makes the file's data (and the size needed to read it) durable.
  virtual IoResult<void> datasync() = 0;
  // Frees the range, keeping the file's size.
  virtual IoResult<void> punch_hole(uint64_t offset, uint64_t length) = 0;
  // Bytes the file occupies on the device.
  virtual IoResult<uint64_t> allocated_bytes() = 0;
  // Sets the file's length (sparse when growing).
  virtual IoResult<void> set_len(uint64_t length) = 0;
  // The holes in the range (within the file's length), in order, as (offset, length) widened
  // to whole multiples of align() and kept inside the range. A back end that cannot tell
  // answers the whole range.
  virtual IoResult<std::vector<std::pair<uint64_t, uint64_t>>> holes(uint64_t offset, uint64_t length) {
    return std::vector<std::pair<uint64_t, uint64_t>>{{offset, length}};
  }
  // The file's slot in the back end's registered-file table (batched reads name it).
  virtual uint32_t fixed_slot() const = 0;
};

// One batched block read handed to Backend::read_submit.
struct ReadReq {
  uint64_t offset = 0;      // byte offset in the data file
  uint32_t fixed_slot = 0;  // the data file's registered slot
  uint64_t tag = 0;         // comes back with the completion
};

// One operation of a batch (Backend::run_batch): a write of `pieces` (in order, from `offset`)
// or a data sync. The pieces must stay valid until run_batch returns; a write whose pieces are
// aligned to the back end's dio_align() in memory is written straight from them.
struct DiskOp {
  enum class Kind { Write, Datasync };
  Kind kind = Kind::Datasync;
  BackendFile* file = nullptr;
  uint64_t offset = 0;
  std::vector<std::span<const uint8_t>> pieces;
  // The next op of the batch starts only once this one has succeeded; when this one fails the
  // next fails too, with ECANCELED. Ops joined this way form a chain.
  bool then = false;
  // A write that is durable when it succeeds, as if a data sync of its file followed it.
  bool durable = false;
  IoResult<void> result;  // filled by run_batch
};

// One read of a batch (Backend::read_batch): buffer.size() bytes at `offset` of `file`, as
// read_at would read them (bytes past the end of the file read as zeros and are not counted).
// A buffer aligned in memory to the back end's dio_align() is read into straight.
struct ReadOp {
  BackendFile* file = nullptr;
  uint64_t offset = 0;
  std::span<uint8_t> buffer;
  IoResult<uint64_t> result;  // filled by read_batch
};

// A batch of disk ops on its way (Backend::submit_batch). The ops, their pieces and their
// results stay the caller's and must stay in place until finish() has returned.
class DiskBatch {
 public:
  // Waits out an unfinished batch first: the kernel may still read the ops' memory.
  virtual ~DiskBatch() = default;
  // Whether every op has ended. Never waits and looks only at completions already taken
  // from the back end (a ConnRing wait on the same ring takes them, as does any disk wait).
  virtual bool done() = 0;
  // Waits until every op has ended; then every op's result is filled, as run_batch fills it.
  // Further calls return at once.
  virtual void finish() = 0;
};

// The completion step of a batched read: the tag and either an error or a buffer of exactly
// the read length. Runs with the back end's ring lock held; it must not use the back end.
using ReadCompletion = std::function<void(uint64_t tag, IoResult<std::vector<uint8_t>> outcome)>;

// A store directory. Every name is relative to root(); "" is the root itself.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual const std::filesystem::path& root() const = 0;
  // Direct-I/O alignment of the store's file system.
  virtual uint64_t dio_align() const = 0;
  // The device's atomic write unit: a power of two, at least 4096.
  virtual uint64_t atomic_unit() const = 0;

  // Opens a file for direct reads and writes, creating it (mode 0600) when `create` is set.
  virtual IoResult<std::unique_ptr<BackendFile>> open(std::string_view name, bool create) = 0;
  // Whether the path exists (any failure to tell counts as no).
  virtual bool exists(std::string_view name) = 0;
  // Creates a directory and any missing parents, mode 0700; an existing directory is fine.
  virtual IoResult<void> create_dir_all(std::string_view name) = 0;
  // Removes a file, or a directory with its whole tree; a missing name is success.
  virtual IoResult<void> remove_path(std::string_view name) = 0;
  // Makes `dst` a new file sharing `src`'s data (FICLONE); an existing `dst` is an error.
  virtual IoResult<void> reflink(std::string_view src, std::string_view dst) = 0;
  // The same from a file this back end opened, whatever has become of its name since.
  virtual IoResult<void> reflink_file(BackendFile& src, std::string_view dst) = 0;
  // Renames a file within the store, replacing `dst` (atomic: a crash leaves one or the other).
  virtual IoResult<void> rename(std::string_view src, std::string_view dst) = 0;
  // Makes the directory's entries durable.
  virtual IoResult<void> sync_dir(std::string_view name) = 0;
  // The names of the directory's entries ("." and ".." left out), in no particular order.
  virtual IoResult<std::vector<std::string>> list_dir(std::string_view name) = 0;

  // Runs every op and returns once all have ended, each with its result. The ops of one chain
  // run one after another; separate chains may run at once. The default runs the chains side
  // by side one step at a time: every chain's first op, then every chain's second, and so on.
  virtual void run_batch(std::span<DiskOp> ops);
  // The same ops put on their way to the disk without waiting for them. The default runs them
  // at once (run_batch) and returns a finished batch.
  virtual std::unique_ptr<DiskBatch> submit_batch(std::span<DiskOp> ops);

  // Runs every read and returns once all have ended, each with its result. The default reads
  // them one after another with read_at. False only when the back end failed with reads still
  // in the kernel's hands: their buffers may yet be written, so the caller must never free or
  // reuse them (every op then has an error).
  [[nodiscard]] virtual bool read_batch(std::span<ReadOp> ops);

  // Batched block reads: queue reads into pool buffers without waiting; returns how many of
  // the first requests were taken. read_reap consumes completions (waiting for at least one
  // when `wait` is set and some are pending) and calls `complete` for each; returns how many.
  virtual size_t read_submit(std::span<const ReadReq> requests, uint32_t length) = 0;
  virtual size_t read_reap(bool wait, uint32_t length, const ReadCompletion& complete) = 0;
};

// Reads `total` bytes in pieces through `read_piece(offset_in_request, span)` so that a short
// read that is not at end of file is retried for the rest (a short count could otherwise be
// taken for the end of the file and zero-filled, silently hiding data), EAGAIN/EINTR are
// retried, and only a read returning 0 zero-fills what is left. Retries restart at the last
// `align`ed offset. Returns the bytes actually read.
IoResult<uint64_t> read_fully(std::span<uint8_t> buffer, uint64_t align,
                              const std::function<IoResult<uint64_t>(uint64_t offset, std::span<uint8_t>)>& read_piece);

}  // namespace kovra::stor
