// ChunkId: the identity of one 4 GiB chunk of a volume, the same on every host.
// It is the version 5 UUID whose namespace is the volume's UUID and whose name is
// the chunk index as four little-endian bytes, written as 32 lowercase hex digits.
#pragma once

#include <cstdint>
#include <string>

#include "kovra/base/uuid.h"

namespace kovra {

class ChunkId {
 public:
  ChunkId() = default;
  explicit ChunkId(const Uuid& uuid) : uuid_(uuid) {}

  static ChunkId of(const Uuid& volume, uint32_t chunk_index);
  // Parses the 32-digit form (any form Uuid::parse accepts).
  static Result<ChunkId, UuidErrorKind> parse(std::string_view text);

  const Uuid& uuid() const { return uuid_; }
  // 32 lowercase hex digits; also the chunk's directory name in a store.
  std::string to_string() const { return uuid_.to_simple(); }

  friend auto operator<=>(const ChunkId&, const ChunkId&) = default;

 private:
  Uuid uuid_;
};

}  // namespace kovra

template <>
struct std::hash<kovra::ChunkId> {
  size_t operator()(const kovra::ChunkId& c) const noexcept { return std::hash<kovra::Uuid>()(c.uuid()); }
};
