// BlobStore: the interface the blob protocol serves. Immutable blobs named by a
// UUID, grouped into placement groups (PGs), each PG with an epoch floor that only
// rises. All operations are synchronous, safe to call from many threads at once, and
// report failures as a kind plus the message a client sees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "kovra/base/error.h"
#include "kovra/base/uuid.h"
#include "kovra/obj_wire/wire.h"

namespace kovra::obj_wire {

enum class StoreErrorKind {
  Io,             // an operating-system call failed; the message is the system's text
  AlreadyExists,  // a different blob already holds the id
  InvalidData,    // a stored file is not what it should be (truncated, bad magic, bit rot)
};
std::string_view describe(StoreErrorKind kind);
using StoreError = kovra::Error<StoreErrorKind>;
template <typename T>
using StoreResult = kovra::Result<T, StoreErrorKind>;

// A StoreError of kind Io carrying the system's text for `err`.
StoreError os_error(int err);

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Stores `data` under (pg, blob) and returns its CRC-32C. Storing the same bytes
  // again is harmless; other bytes under an existing id fail with AlreadyExists.
  virtual StoreResult<uint32_t> put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data) = 0;
  // The blob's bytes, checked against their stored checksum, or nothing.
  virtual StoreResult<std::optional<std::vector<uint8_t>>> get(uint32_t pg, const Uuid& blob) = 0;
  // Removes the blob; false when there was none.
  virtual StoreResult<bool> remove(uint32_t pg, const Uuid& blob) = 0;
  // Size and CRC-32C from the blob's header, or nothing.
  virtual StoreResult<std::optional<BlobStat>> stat(uint32_t pg, const Uuid& blob) = 0;
  // Every blob of the PG, in no particular order.
  virtual StoreResult<std::vector<BlobEntry>> list(uint32_t pg) = 0;
  // Raises the PG's floor to at least `epoch` (persisting it first) and returns the
  // floor after the call. `fence(pg, 0)` only reads it.
  virtual StoreResult<uint64_t> fence(uint32_t pg, uint64_t epoch) = 0;

  // Gate of the PG's writers: a Put or Delete holds it shared from its floor check
  // until its change is done; a floor rise holds it exclusively, so no write checked
  // against an older floor can land after a newer floor was answered. PGs share
  // gates by stripe, which only ever makes them wait, never race.
  std::shared_mutex& writer_gate(uint32_t pg) { return gates_[pg % gates_.size()]; }

 private:
  std::array<std::shared_mutex, 64> gates_;
};

}  // namespace kovra::obj_wire
