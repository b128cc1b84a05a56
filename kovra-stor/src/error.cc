/*
 * Builds the errors of the storage engine and turns them into text. Each factory formats the
 * message for people once, at construction, then fills in the fields that belong to its kind, so
 * callers can test values instead of parsing the message. The fields are shared between kinds, so
 * a reader must look at the kind before using one. The debug form is put together on demand from
 * the kind's name and those same fields, while streaming an error prints the stored message.
 */
#include "kovra/stor/error.h"

#include <fmt/format.h>

#include <ostream>

namespace kovra::stor {

// The switch has no default, which lets a compiler warn when a new enumerator is left out. A value
// outside the enum falls through to "Unknown".
std::string_view describe(StorErrorKind kind) {
  switch (kind) {
    case StorErrorKind::Corruption: return "Corruption";
    case StorErrorKind::ChunkNotFound: return "ChunkNotFound";
    case StorErrorKind::ChunkExists: return "ChunkExists";
    case StorErrorKind::SnapshotNotFound: return "SnapshotNotFound";
    case StorErrorKind::InvalidArgument: return "InvalidArgument";
    case StorErrorKind::SnapshotFlushMismatch: return "SnapshotFlushMismatch";
    case StorErrorKind::OutOfSpace: return "OutOfSpace";
    case StorErrorKind::Io: return "Io";
    case StorErrorKind::Poisoned: return "Poisoned";
    case StorErrorKind::Fenced: return "Fenced";
    case StorErrorKind::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

std::string_view describe(CorruptionKind kind) {
  switch (kind) {
    case CorruptionKind::ChecksumMismatch: return "ChecksumMismatch";
    case CorruptionKind::IndexUnreadable: return "IndexUnreadable";
    case CorruptionKind::MissingContext: return "MissingContext";
    case CorruptionKind::StrayInHole: return "StrayInHole";
  }
  return "Unknown";
}

// The kind is written into the message by name and also kept in corruption_, from which
// debug_string names it again.
StorError StorError::corruption(const ChunkId& chunk, uint32_t extent, uint64_t block, CorruptionKind kind) {
  StorError e(StorErrorKind::Corruption,
              fmt::format("corruption in chunk {} extent {} block {}: {}", chunk.to_string(), extent, block, describe(kind)));
  e.chunk_ = chunk;
  e.extent_ = extent;
  e.block_ = block;
  e.corruption_ = kind;
  return e;
}

StorError StorError::chunk_not_found(const ChunkId& chunk) {
  StorError e(StorErrorKind::ChunkNotFound, fmt::format("chunk {} not found", chunk.to_string()));
  e.chunk_ = chunk;
  return e;
}

StorError StorError::chunk_exists(const ChunkId& chunk) {
  StorError e(StorErrorKind::ChunkExists, fmt::format("chunk {} already exists", chunk.to_string()));
  e.chunk_ = chunk;
  return e;
}

StorError StorError::snapshot_not_found(const ChunkId& chunk, const SnapId& snap) {
  StorError e(StorErrorKind::SnapshotNotFound,
              fmt::format("snapshot {} not found for chunk {}", snap.to_string(), chunk.to_string()));
  e.chunk_ = chunk;
  e.snap_ = snap;
  return e;
}

// The message must be formatted before text is moved into text_; the other way round it would be
// built from a moved-from string. The text is stored without the "invalid argument: " prefix, so
// debug_string can wrap the bare words.
StorError StorError::invalid_argument(std::string text) {
  StorError e(StorErrorKind::InvalidArgument, fmt::format("invalid argument: {}", text));
  e.text_ = std::move(text);
  return e;
}

StorError StorError::snapshot_flush_mismatch(uint64_t requested, uint64_t current) {
  StorError e(StorErrorKind::SnapshotFlushMismatch,
              fmt::format("snapshot requested at flush {} but chunk is at flush {}", requested, current));
  // a_ and b_ are general-purpose numbers: requested and current flush here, generation and epoch
  // in fenced. Swapping them would silently swap the labels in debug_string.
  e.a_ = requested;
  e.b_ = current;
  return e;
}

StorError StorError::out_of_space(std::string text) {
  StorError e(StorErrorKind::OutOfSpace, fmt::format("storage full: {}", text));
  e.text_ = std::move(text);
  return e;
}

// Takes the text from the errno and marks it as system text, which makes debug_string append the
// number as "(os error N)". The two-argument overload leaves the mark alone, so an error with
// custom text shows that text without the number, although errno_ still holds it.
StorError StorError::io(int err) {
  StorError e = io(err, kovra::errno_text(err));
  e.system_text_ = true;
  return e;
}

StorError StorError::io(int err, std::string text) {
  StorError e(StorErrorKind::Io, fmt::format("io error: {}", text));
  e.errno_ = err;
  e.text_ = std::move(text);
  return e;
}

StorError StorError::poisoned(std::string text) {
  StorError e(StorErrorKind::Poisoned, fmt::format("engine poisoned by a prior fatal I/O error: {}", text));
  e.text_ = std::move(text);
  return e;
}

StorError StorError::fenced(const ChunkId& chunk, uint64_t generation, uint64_t epoch) {
  StorError e(StorErrorKind::Fenced, fmt::format("fenced: chunk {} superseded (current generation {}, epoch {})",
                                                 chunk.to_string(), generation, epoch));
  e.chunk_ = chunk;
  e.a_ = generation;
  e.b_ = epoch;
  return e;
}

StorError StorError::unsupported(std::string text) {
  StorError e(StorErrorKind::Unsupported, fmt::format("operation not supported by this store: {}", text));
  e.text_ = std::move(text);
  return e;
}

// Doubled braces in the formats print as single ones, so a flush mismatch of 7 against 9 gives
// "SnapshotFlushMismatch { requested: 7, current: 9 }".
std::string StorError::debug_string() const {
  std::string_view name = describe(kind());
  switch (kind()) {
    case StorErrorKind::Corruption:
      return fmt::format("{} {{ chunk: {}, extent: {}, block: {}, kind: {} }}", name, chunk_.to_string(), extent_, block_,
                         describe(corruption_));
    case StorErrorKind::ChunkNotFound:
    case StorErrorKind::ChunkExists: return fmt::format("{}({})", name, chunk_.to_string());
    case StorErrorKind::SnapshotNotFound:
      return fmt::format("{} {{ chunk: {}, snap: {} }}", name, chunk_.to_string(), snap_.to_string());
    case StorErrorKind::SnapshotFlushMismatch:
      return fmt::format("{} {{ requested: {}, current: {} }}", name, a_, b_);
    case StorErrorKind::Fenced:
      return fmt::format("{} {{ chunk: {}, generation: {}, epoch: {} }}", name, chunk_.to_string(), a_, b_);
    case StorErrorKind::Io:
      return system_text_ ? fmt::format("{}({} (os error {}))", name, text_, errno_) : fmt::format("{}({})", name, text_);
    // Serves the kinds that carry nothing but text: InvalidArgument, OutOfSpace, Poisoned and
    // Unsupported. A new kind with other fields needs its own case, or it would print text_ and
    // lose them.
    default: return fmt::format("{}(\"{}\")", name, text_);
  }
}

std::ostream& operator<<(std::ostream& os, const StorError& e) { return os << e.message(); }

}  // namespace kovra::stor
