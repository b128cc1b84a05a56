// Flush numbers that no agent sends twice: where the numbering of a volume starts, and how far
// this agent's numbers may have gone, kept on disk.
//
// A flush goes to every replica of a chunk and counts once a majority has it; a replica that got
// it while the others did not holds that (generation, flush number) alone. If the agent then dies
// and the next activation cannot reach that replica, the replicas it does reach hold lower
// numbers, and a volume seeded from them alone would number its next flush the same with other
// contents: once the replica is back, two replicas hold one (generation, flush number) with
// different contents, which no activation can level. A lower number would be as bad: an
// activation levels every replica from the one with the highest (generation, flush number), and a
// lone replica above the flushes acknowledged after it would roll them back. So the numbers of a
// volume rise over real time, whichever agent sends them:
//
// - Every activation that starts a volume's numbering starts it above flush_number_floor(): the
//   wall clock in microseconds since the Unix epoch (about 1.8e15 now, below 2^53 for centuries,
//   so it survives any JSON reader). A volume's flushes are serialised, one replica round trip
//   each, far longer than a microsecond, so no agent's numbers run ahead of the clock (but for a
//   start above this host's own reservation, which is at most `step` microseconds, 65 ms by
//   default, ahead of the clock it was renewed at). An agent that starts numbering after a
//   predecessor stopped sending (the volume moved, or this host lost its reservations) starts
//   above everything that predecessor sent, as long as the two hosts' clocks differ by less than
//   the time between the predecessor's last flush and the new activation (seconds at least,
//   against the milliseconds a synchronised clock is off). Nothing is added on top of the clock:
//   two agents that both started from the same replica maximum plus a margin would number alike.
// - Every number this agent sends is reserved on disk first (ReservedFlushNumbers), and a volume
//   of this agent starts above its reservation too: this host stays above its own numbers across
//   a restart even when its clock was stepped back.
//
// A reservation is a record of 4096 bytes per volume, "<dir>/<volume id as 32 hex digits>", made
// and fully written before the volume is served, so that renewing it later takes no free block:
// a full disk cannot stop a flush. It holds two slots (at bytes 0 and 2048), each a magic, a
// sequence number, the reservation and a CRC-32C; a renewal overwrites the older slot in place and
// syncs it (pwrite, fdatasync), and a reader takes the whole slot with the highest sequence, so a
// write torn by a crash leaves the other, older one. Every flush number up to the reservation may
// have been sent. Numbers are reserved `step` at a time (65,536 by default), so one renewal in that
// many flushes of a volume, plus one per activation (the clock has passed the old reservation). A
// file of the earlier format, "v1 <n>\n", is read and converted in place when it is loaded (which
// is when it takes the record's one block). The records stay when a volume is removed: the
// replicas keep its data and its numbers.
//
// A record is opened like the agent's other records (vhost_user/mapped_file.h): no symbolic link
// followed, a regular file of this user with one name only, mode 0600. One that was removed while
// in use is made anew at the next renewal.
//
// Errors: a record that cannot be read, made, or is not one refuses the volume (the manager turns
// it into a failed EnsureVolume naming the file) before anything is connected; a renewal that
// fails fails the flush that needed it, before anything is sent, and logs one ERROR per volume
// until a renewal succeeds again.
//
// Threading: a ReservedFlushNumbers serves every volume object of its volume id in this process
// (a serving, the teardown flush of the one before it, a repository copy) under its own mutex,
// held across a renewal; FlushReservations hands out that one object per id under a mutex of its
// own. Neither takes any other lock, so they may be used under the volume manager's mutex and
// under a volume's flush lock alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "kovra/base/unique_fd.h"
#include "kovra/base/uuid.h"
#include "kovra/stor/error.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent {

inline constexpr uint64_t kFlushReserveStep = uint64_t{1} << 16;
// The size of a reservation record.
inline constexpr uint64_t kFlushRecordBytes = 4096;

// Where the numbering of a volume starts at the latest, whatever its replicas hold: the wall
// clock (CLOCK_REALTIME) in microseconds since the Unix epoch.
uint64_t flush_number_floor();

// One volume's flush numbers, each reserved on disk before it is handed out.
class ReservedFlushNumbers final : public FlushNumberSource {
 public:
  // The reservation record `file`, made (with its directory) when there is none, holding nothing
  // reserved yet. Errors: Io "cannot read flush-number reservation {file}: ..." for one that
  // cannot be opened or read, or is no regular file of this user with one name; Io "cannot make
  // flush-number reservation {file}: ..." for one that cannot be made or converted (a full disk);
  // InvalidArgument "flush-number reservation {file} is malformed ..." for one that holds no
  // reservation.
  static kovra::stor::Result<std::shared_ptr<ReservedFlushNumbers>> load(std::filesystem::path file,
                                                                         uint64_t step = kFlushReserveStep);

  // Above `after` and above every number handed out or reserved before (by this object or by
  // what the file held at load). Renews the reservation first when the number is above it; a
  // failed renewal is Io "could not reserve flush numbers in {file}: {}" and hands out nothing.
  kovra::stor::Result<uint64_t> next(uint64_t after) override;

  // Every number up to this one may have been sent.
  uint64_t reserved() const;
  // Reservations this object has saved.
  uint64_t saves() const;

 private:
  ReservedFlushNumbers(std::filesystem::path file, uint64_t step, kovra::UniqueFd fd, uint64_t reserved,
                       uint64_t sequence, unsigned slot)
      : file_(std::move(file)),
        step_(step),
        fd_(std::move(fd)),
        reserved_(reserved),
        last_(reserved),
        sequence_(sequence),
        slot_(slot) {}
  kovra::stor::Result<void> save(uint64_t reserved);

  const std::filesystem::path file_;
  const uint64_t step_;
  mutable std::mutex mu_;
  kovra::UniqueFd fd_;    // the record, open for the life of this object
  uint64_t reserved_;     // durable on disk
  uint64_t last_;         // the highest number handed out, or the reservation found at load
  uint64_t sequence_;     // of the slot holding reserved_
  unsigned slot_;         // that slot (0 or 1); the next renewal overwrites the other
  uint64_t saves_ = 0;
  bool failing_ = false;  // the last renewal failed (logged once until one succeeds)
};

// The reservations of every volume under one directory, one object per volume id for the life
// of this object (two objects over one file could hand out one number twice).
class FlushReservations {
 public:
  explicit FlushReservations(std::filesystem::path dir, uint64_t step = kFlushReserveStep)
      : dir_(std::move(dir)), step_(step) {}

  // The volume's reservation, read from (or made as) its record the first time. Errors: those of
  // load.
  kovra::stor::Result<std::shared_ptr<ReservedFlushNumbers>> of(const kovra::Uuid& volume_id);
  std::filesystem::path file_of(const kovra::Uuid& volume_id) const;

 private:
  const std::filesystem::path dir_;
  const uint64_t step_;
  std::mutex mu_;
  std::map<kovra::Uuid, std::shared_ptr<ReservedFlushNumbers>> loaded_;
};

}  // namespace kovra::stor_agent
