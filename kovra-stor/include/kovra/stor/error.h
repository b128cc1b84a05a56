// StorError: the error of every chunk store operation. Its kind tells callers what happened
// (the storage node maps kinds to wire errors, the storage agent to gRPC statuses); its
// message() is the display text that callers embed in their own messages.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>

#include "kovra/base/error.h"
#include "kovra/stor/types.h"

namespace kovra::stor {

// The eleven kinds, in this order.
enum class StorErrorKind : uint8_t {
  Corruption,
  ChunkNotFound,
  ChunkExists,
  SnapshotNotFound,
  InvalidArgument,
  SnapshotFlushMismatch,
  OutOfSpace,
  Io,
  Poisoned,
  Fenced,
  Unsupported,
};
// The kind's name ("Corruption", "ChunkNotFound", ...).
std::string_view describe(StorErrorKind kind);

// What a Corruption error found; printed by name.
enum class CorruptionKind : uint8_t {
  ChecksumMismatch = 0,
  IndexUnreadable = 1,
  MissingContext = 2,
  StrayInHole = 3,
};
std::string_view describe(CorruptionKind kind);

class StorError : public kovra::Error<StorErrorKind> {
 public:
  // "corruption in chunk {} extent {} block {}: {}" (block is the chunk-wide block number)
  static StorError corruption(const ChunkId& chunk, uint32_t extent, uint64_t block, CorruptionKind kind);
  // "chunk {} not found"
  static StorError chunk_not_found(const ChunkId& chunk);
  // "chunk {} already exists"
  static StorError chunk_exists(const ChunkId& chunk);
  // "snapshot {} not found for chunk {}"
  static StorError snapshot_not_found(const ChunkId& chunk, const SnapId& snap);
  // "invalid argument: {}"
  static StorError invalid_argument(std::string text);
  // "snapshot requested at flush {} but chunk is at flush {}"
  static StorError snapshot_flush_mismatch(uint64_t requested, uint64_t current);
  // "storage full: {}"
  static StorError out_of_space(std::string text);
  // "io error: {}" with the system's text for `err`, or with `text` in its place (the errno is kept,
  // but the debug form then shows only the text: it is the caller's own, not the system's).
  static StorError io(int err);
  static StorError io(int err, std::string text);
  // "engine poisoned by a prior fatal I/O error: {}" (`text` is the display of the poisoning error)
  static StorError poisoned(std::string text);
  // "fenced: chunk {} superseded (current generation {}, epoch {})"
  static StorError fenced(const ChunkId& chunk, uint64_t generation, uint64_t epoch);
  // "operation not supported by this store: {}"
  static StorError unsupported(std::string text);

  // Fields; each is meaningful only for the kinds that carry it.
  const ChunkId& chunk() const { return chunk_; }                  // Corruption, ChunkNotFound, ChunkExists, SnapshotNotFound, Fenced
  uint32_t extent() const { return extent_; }                      // Corruption
  uint64_t block() const { return block_; }                        // Corruption
  CorruptionKind corruption_kind() const { return corruption_; }   // Corruption
  const SnapId& snap() const { return snap_; }                     // SnapshotNotFound
  uint64_t requested() const { return a_; }                        // SnapshotFlushMismatch
  uint64_t current() const { return b_; }                          // SnapshotFlushMismatch
  uint64_t generation() const { return a_; }                       // Fenced
  uint64_t epoch() const { return b_; }                            // Fenced
  const std::string& text() const { return text_; }                // InvalidArgument, OutOfSpace, Io, Poisoned, Unsupported
  std::error_code io_error() const { return {errno_, std::generic_category()}; }  // Io

  // The kind's name, then its one value in parentheses or its named fields in braces:
  // Fenced { chunk: …, generation: 5, epoch: 0 }, InvalidArgument("range overflow").
  std::string debug_string() const;

 private:
  StorError(StorErrorKind kind, std::string display) : kovra::Error<StorErrorKind>(kind, std::move(display)) {}

  ChunkId chunk_;
  SnapId snap_;
  uint32_t extent_ = 0;
  uint64_t block_ = 0;
  CorruptionKind corruption_ = CorruptionKind::ChecksumMismatch;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  int errno_ = 0;
  bool system_text_ = false;  // Io: text_ is the system's text for errno_
  std::string text_;
};

// Prints the display text (also what test failures show).
std::ostream& operator<<(std::ostream& os, const StorError& e);

template <typename T>
using Result = std::expected<T, StorError>;

inline std::unexpected<StorError> fail(StorError e) { return std::unexpected(std::move(e)); }

}  // namespace kovra::stor
