// BlockDev: the byte-addressed view of one Volume that the vhost-user back end serves. Byte
// ranges are checked against the volume size and mapped onto the covering 4096-byte blocks;
// aligned writes go straight to the volume, unaligned ones through its read-modify-write.
// Keeps no state of its own; every operation may run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent {

class BlockDev {
 public:
  explicit BlockDev(std::shared_ptr<Volume> volume) : volume_(std::move(volume)) {}

  // Exactly `length` bytes from `offset`.
  kovra::stor::Result<std::vector<uint8_t>> read_bytes(uint64_t offset, uint64_t length);
  // The same bytes handed to `take` in order, in parts, straight from where the volume's read
  // left them (no copy of its own). `take` runs only once the whole range has been read, so a
  // failed read hands it nothing.
  kovra::stor::Result<void> read_each(uint64_t offset, uint64_t length,
                                      const std::function<void(std::span<const uint8_t>)>& take);
  // Writes a copy of `bytes` (the caller's buffer may go as soon as this returns).
  kovra::stor::Result<void> write_bytes(uint64_t offset, const std::vector<uint8_t>& bytes);
  // Writes `bytes` from where they lie: `owner` keeps them alive for the replicas that still send
  // them after this returns, so an aligned write costs no copy. `crcs`, when given, holds the
  // CRC-32C of each 4096-byte block of an aligned write (offset and length multiples of 4096).
  kovra::stor::Result<void> write_shared(uint64_t offset, std::span<const uint8_t> bytes,
                                         std::shared_ptr<const void> owner, std::span<const uint32_t> crcs = {});
  kovra::stor::Result<void> flush();
  // A flush the guest asked for (Volume::guest_flush).
  kovra::stor::Result<void> guest_flush();

  uint64_t size_bytes() const { return volume_->size_bytes(); }
  const kovra::Uuid& volume_id() const { return volume_->id(); }
  const std::shared_ptr<Volume>& volume() const { return volume_; }

 private:
  kovra::stor::Result<void> check_range(uint64_t offset, uint64_t length) const;

  std::shared_ptr<Volume> volume_;
};

}  // namespace kovra::stor_agent
