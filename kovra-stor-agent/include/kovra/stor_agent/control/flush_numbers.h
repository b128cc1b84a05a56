// Flush-number reservations: how far the flush numbers of each volume may have gone, kept on disk
// so that no process of the agent sends a number a process before it may have sent.
//
// A flush goes to every replica of a chunk and counts once a majority has it; a replica that got
// it while the others did not holds that (generation, flush number) alone. If the agent then dies
// and the next activation cannot reach that replica, the replicas it does reach hold lower
// numbers, and a volume seeded from them alone would number its next flush the same with other
// contents: once the replica is back, two replicas hold one (generation, flush number) with
// different contents, which no activation can level. So every number a flush is sent with is
// reserved on disk first, and a new volume of this agent starts above the reservation as well as
// above what its replicas hold.
//
// One file per volume, "<dir>/<volume id as 32 hex digits>", holding "v1 <n>\n": every flush
// number up to n may have been sent. It is replaced atomically (a temporary sibling, fsync,
// rename, directory fsync), so the reservation is durable across a crash of the host before a
// flush with a number above the old one goes out. Numbers are reserved `step` at a time (65,536
// by default), so one save in that many flushes of a volume; a restart skips what its
// predecessor reserved and did not use. A missing file is a volume with nothing reserved yet.
// The files stay when a volume is removed: the replicas keep its data and its numbers.
//
// Threading: a ReservedFlushNumbers serves every volume object of its volume id in this process
// (a serving, the teardown flush of the one before it, a repository copy) under its own mutex,
// held across a save; FlushReservations hands out that one object per id under a mutex of its
// own. Neither takes any other lock, so they may be used under the volume manager's mutex and
// under a volume's flush lock alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "kovra/base/uuid.h"
#include "kovra/stor/error.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent {

inline constexpr uint64_t kFlushReserveStep = uint64_t{1} << 16;

// One volume's flush numbers, each reserved on disk before it is handed out.
class ReservedFlushNumbers final : public FlushNumberSource {
 public:
  // The reservation in `file` (a missing file: nothing reserved). Errors: Io for a file that
  // cannot be read, InvalidArgument "flush-number reservation {file} is malformed: ..." for one
  // that does not hold a reservation.
  static kovra::stor::Result<std::shared_ptr<ReservedFlushNumbers>> load(std::filesystem::path file,
                                                                         uint64_t step = kFlushReserveStep);

  // Above `after` and above every number handed out or reserved before (by this object or by
  // what the file held at load). Saves a new reservation first when the number is above the
  // current one; a failed save is Io "could not reserve flush numbers in {file}: {}" and hands
  // out nothing.
  kovra::stor::Result<uint64_t> next(uint64_t after) override;

  // Every number up to this one may have been sent.
  uint64_t reserved() const;
  // Reservations this object has saved.
  uint64_t saves() const;

 private:
  ReservedFlushNumbers(std::filesystem::path file, uint64_t step, uint64_t reserved)
      : file_(std::move(file)), step_(step), reserved_(reserved), last_(reserved) {}
  kovra::stor::Result<void> save(uint64_t reserved);

  const std::filesystem::path file_;
  const uint64_t step_;
  mutable std::mutex mu_;
  uint64_t reserved_;  // durable on disk
  uint64_t last_;      // the highest number handed out, or the reservation found at load
  uint64_t saves_ = 0;
  bool failing_ = false;  // the last save failed (logged once until one succeeds)
};

// The reservations of every volume under one directory, one object per volume id for the life
// of this object (two objects over one file could hand out one number twice).
class FlushReservations {
 public:
  explicit FlushReservations(std::filesystem::path dir, uint64_t step = kFlushReserveStep)
      : dir_(std::move(dir)), step_(step) {}

  // The volume's reservation, read from its file the first time. Errors: those of load.
  kovra::stor::Result<std::shared_ptr<ReservedFlushNumbers>> of(const kovra::Uuid& volume_id);
  std::filesystem::path file_of(const kovra::Uuid& volume_id) const;

 private:
  const std::filesystem::path dir_;
  const uint64_t step_;
  std::mutex mu_;
  std::map<kovra::Uuid, std::shared_ptr<ReservedFlushNumbers>> loaded_;
};

}  // namespace kovra::stor_agent
