/*
 * Hands out rising flush numbers for a volume and keeps an upper bound for them on disk. A bound
 * is made durable before any number under it is given out, and one write covers a whole step of
 * numbers. The record has two checksummed slots that renewals write in turn, so a torn write
 * leaves the previous reservation readable. FlushReservations loads each volume's record once and
 * shares the resulting object among callers.
 */
#include "kovra/stor_agent/control/flush_numbers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "kovra/base/crc32c.h"
#include "kovra/base/error.h"
#include "kovra/base/fs.h"
#include "kovra/stor_agent/vhost_user/mapped_file.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

using kovra::stor::Result;
using kovra::stor::StorError;

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::manager";
constexpr std::string_view kLegacyVersion = "v1 ";
constexpr uint64_t kMagic = 0x4853'554c'4652'564bULL;  // "KVRFLUSH" as little-endian bytes
constexpr uint32_t kVersion = 1;
// One slot at the start of each half of the record, so that writing one leaves the other's bytes
// alone.
constexpr uint64_t kSlotAt[2] = {0, kFlushRecordBytes / 2};

// The on-disk layout, copied to and from the file as raw bytes: changing the order or width of a
// field makes existing records unreadable. The checksum has to stay last, since it covers
// everything ahead of it.
struct Slot {
  uint64_t magic;
  uint64_t sequence;
  uint64_t reserved;
  uint32_t version;
  uint32_t crc;  // CRC-32C of the bytes before it
};
// Three 8-byte and two 4-byte fields fill 32 bytes, so there is no padding with undefined content
// under the checksum, which covers the first 28.
static_assert(sizeof(Slot) == 32);

Slot make_slot(uint64_t sequence, uint64_t reserved) {
  Slot s{kMagic, sequence, reserved, kVersion, 0};
  s.crc = kovra::crc32c(&s, offsetof(Slot, crc));
  return s;
}

// A zero-filled slot fails on the magic, so a slot never written counts as empty, not as a
// reservation of 0.
bool whole(const Slot& s) {
  return s.magic == kMagic && s.version == kVersion && s.crc == kovra::crc32c(&s, offsetof(Slot, crc));
}

// What a record holds: its reservation and the slot it is in.
struct Found {
  uint64_t reserved = 0;
  uint64_t sequence = 0;
  unsigned slot = 0;
  bool legacy = false;  // the earlier format: converted before use
};

// The number of "v1 <n>\n" (the newline optional), or nothing.
std::optional<uint64_t> parse_legacy(std::string_view text) {
  if (!text.starts_with(kLegacyVersion)) return std::nullopt;
  text.remove_prefix(kLegacyVersion.size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The digits must run to the end and fit 64 bits: "v1 42\n" gives 42, while "v1 42x" or a number
  // too large gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Slots are looked at only when the size is exactly that of a record. The whole slot with the
// higher sequence wins: with 7 and 8 both whole it is 8, and if 8 is torn, 7 still stands.
std::optional<Found> parse(std::string_view bytes) {
  if (bytes.size() == kFlushRecordBytes) {
    std::optional<Found> best;
    for (unsigned i = 0; i < 2; ++i) {
      Slot s;
      std::memcpy(&s, bytes.data() + kSlotAt[i], sizeof s);
      if (whole(s) && (!best || s.sequence > best->sequence)) best = Found{s.reserved, s.sequence, i, false};
    }
    if (best) return best;
  }
  // The earlier format; a conversion cut short leaves zeros (and perhaps a torn slot) after it.
  if (auto n = parse_legacy(bytes.substr(0, bytes.find('\0')))) return Found{*n, 0, 0, true};
  return std::nullopt;
}

std::string describe(const vhost_user::RecordFileFailure& f) {
  if (f.foreign()) return std::string(f.step);
  return fmt::format("{}: {}", f.step, kovra::errno_text(f.err));
}

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

// Writes all of `len` bytes at `offset`.
std::error_code write_at(int fd, const void* data, size_t len, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_code(errno);
    // A write that makes no progress becomes an error, as retrying it could loop forever.
    if (n == 0) return errno_code(EIO);
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// The whole record, or what stands at its place (at most one byte more than a record).
std::expected<std::string, std::error_code> read_all(int fd) {
  // The extra byte reveals a file that is too long: its size then differs from a record's, and
  // parse() doesn't look for slots in it.
  std::string bytes(kFlushRecordBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Makes the record `file` holding `reserved` in slot 0, written whole and durable before it takes
// the name, so later renewals overwrite blocks it already has. The first record makes the
// directory (mode 0700), durably, but not the directory above it: a store directory that is gone
// is not made anew here.
std::error_code make_record(const std::filesystem::path& file, uint64_t sequence, uint64_t reserved) {
  const std::filesystem::path dir = file.parent_path();
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Syncing the parent makes the new directory's own entry durable; without it a crash could
    // lose the directory together with the record.
    if (auto synced = kovra::sync_dir(dir.parent_path()); !synced) return synced.error();
  } else if (errno != EEXIST) {
    return errno_code(errno);
  }
  std::string image(kFlushRecordBytes, '\0');
  const Slot s = make_slot(sequence, reserved);
  std::memcpy(image.data() + kSlotAt[0], &s, sizeof s);
  kovra::ReplaceOptions options;
  options.mode = 0600;
  options.tmp_path = dir / ("." + file.filename().string() + ".tmp");
  if (auto made = kovra::atomic_replace(file, image, options); !made) return made.error();
  return {};
}

}  // namespace

// The wall clock in microseconds since the epoch: 2 s and 3,500 ns give 2,000,003. A clock set
// before 1970 gives 0, where the unsigned cast would give a huge number.
uint64_t flush_number_floor() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1'000;
}

Result<std::shared_ptr<ReservedFlushNumbers>> ReservedFlushNumbers::load(std::filesystem::path file, uint64_t step) {
  const auto unreadable = [&](const std::string& why) {
    return std::unexpected(
        StorError::io(EIO, fmt::format("cannot read flush-number reservation {}: {}", file.string(), why)));
  };
  const auto unmade = [&](std::error_code ec) {
    return std::unexpected(StorError::io(
        ec.value(), fmt::format("cannot make flush-number reservation {}: {} (the volume is served only once its "
                                "reservation is on disk, so that no flush depends on free space later)",
                                file.string(), ec.message())));
  };
  // A step of 0 would wrap in next() when 1 is subtracted, and the first renewal would reserve the
  // entire 64-bit range.
  step = step == 0 ? 1 : step;
  auto fd = vhost_user::open_record_file(file, false);
  // Only a missing file leads to a new record. Any other failure is returned, so an existing
  // reservation that can't be read is not replaced by 0.
  if (!fd && fd.error().step == "open" && fd.error().err == ENOENT) {
    if (auto ec = make_record(file, 1, 0)) return unmade(ec);
    fd = vhost_user::open_record_file(file, false);
    if (!fd) return unreadable(describe(fd.error()));
    return std::shared_ptr<ReservedFlushNumbers>(new ReservedFlushNumbers(std::move(file), step, std::move(*fd), 0, 1, 0));
  }
  if (!fd) return unreadable(describe(fd.error()));
  auto bytes = read_all(fd->get());
  if (!bytes) return unreadable(bytes.error().message());
  auto found = parse(*bytes);
  if (!found) {
    return std::unexpected(StorError::invalid_argument(fmt::format(
        "flush-number reservation {} is malformed (it must be a record of {} bytes with a whole slot, or hold "
        "\"v1 <number>\"): remove it to have it made anew (a new one starts at the clock), or restore it from a "
        "backup",
        file.string(), kFlushRecordBytes)));
  }
  if (found->legacy) {
    // In place: zeros after the text, then the reservation in slot 1 (slot 0 starts with the text,
    // so it reads as empty and takes the next renewal). Until this is durable the text stands.
    std::string image(kFlushRecordBytes, '\0');
    const Slot s = make_slot(1, found->reserved);
    std::memcpy(image.data() + kSlotAt[1], &s, sizeof s);
    // The length of the text, up to the first zero byte or the end of what was read. For "v1 42\n"
    // it is 6, and writing starts at offset 6.
    const size_t keep = std::min(bytes->find('\0'), bytes->size());
    if (auto ec = write_at(fd->get(), image.data() + keep, image.size() - keep, keep)) return unmade(ec);
    // A longer file has to be cut to size, or the next load would not look at its slots.
    if (bytes->size() > kFlushRecordBytes && ::ftruncate(fd->get(), kFlushRecordBytes) != 0) {
      return unmade(errno_code(errno));
    }
    if (::fsync(fd->get()) != 0) return unmade(errno_code(errno));
    *found = Found{found->reserved, 1, 1, false};
  }
  return std::shared_ptr<ReservedFlushNumbers>(
      new ReservedFlushNumbers(std::move(file), step, std::move(*fd), found->reserved, found->sequence, found->slot));
}

// Returns one more than the larger of `after` and the last number given. With step 100, nothing
// reserved and `after` 1000, it saves 1100 and returns 1001; numbers up to 1100 then need no
// write, and 1101 saves again.
Result<uint64_t> ReservedFlushNumbers::next(uint64_t after) {
  std::lock_guard lock(mu_);
  const uint64_t above = std::max(after, last_);
  if (above == std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(StorError::io(ERANGE, fmt::format("no flush number is left above {}", above)));
  }
  const uint64_t n = above + 1;
  if (n > reserved_) {
    // Near the top of the range the bound is held at the maximum, since the sum would wrap to a
    // small number.
    const uint64_t upto = n > std::numeric_limits<uint64_t>::max() - (step_ - 1) ? std::numeric_limits<uint64_t>::max()
                                                                                   : n + (step_ - 1);
    // On failure last_ is still unchanged, so no number has been used up and a later call tries
    // again.
    if (auto saved = save(upto); !saved) return std::unexpected(saved.error());
  }
  last_ = n;
  return n;
}

// Runs with mu_ held by next(). The slot, sequence and reservation in memory change only after the
// write has succeeded.
Result<void> ReservedFlushNumbers::save(uint64_t reserved) {
  std::error_code ec;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    ec = errno_code(errno);
  } else if (st.st_nlink == 0) {
    // The record was removed while in use: renewing the unlinked file would reserve nothing a
    // later process sees. It is made anew (this takes a block again).
    ec = make_record(file_, sequence_ + 1, reserved);
    if (!ec) {
      if (auto fd = vhost_user::open_record_file(file_, false); fd) {
        fd_ = std::move(*fd);
        slot_ = 0;
        ++sequence_;
      } else {
        // A failure without an errno would otherwise give a zero code, which reads as success
        // below.
        ec = errno_code(fd.error().err != 0 ? fd.error().err : EINVAL);
      }
    }
  } else {
    // The slot with the current reservation is left alone. After a failed write slot_ stays put,
    // so a retry goes to the same spare slot.
    const unsigned other = 1 - slot_;
    const Slot s = make_slot(sequence_ + 1, reserved);
    ec = write_at(fd_.get(), &s, sizeof s, kSlotAt[other]);
    if (!ec && ::fdatasync(fd_.get()) != 0) ec = errno_code(errno);
    if (!ec) {
      slot_ = other;
      ++sequence_;
    }
  }
  if (ec) {
    // Logs only the first of a run of failures; a successful save arms the message again.
    if (!failing_) {
      kovra::tracing::error(kTarget,
                            "stor-agent: could not reserve flush numbers; the volume's flushes fail until a "
                            "reservation can be saved",
                            {{"file", file_.string()}, {"error", ec.message()}});
    }
    failing_ = true;
    return std::unexpected(StorError::io(
        ec.value(), fmt::format("could not reserve flush numbers in {}: {}", file_.string(), ec.message())));
  }
  failing_ = false;
  reserved_ = reserved;
  ++saves_;
  return {};
}

uint64_t ReservedFlushNumbers::reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

uint64_t ReservedFlushNumbers::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

std::filesystem::path FlushReservations::file_of(const kovra::Uuid& volume_id) const {
  return dir_ / volume_id.to_simple();
}

// The lock is held across the load, so two callers can't end up with separate counters over one
// file. A failed load is not remembered, and the next call tries again.
Result<std::shared_ptr<ReservedFlushNumbers>> FlushReservations::of(const kovra::Uuid& volume_id) {
  std::lock_guard lock(mu_);
  if (auto it = loaded_.find(volume_id); it != loaded_.end()) return it->second;
  auto loaded = ReservedFlushNumbers::load(file_of(volume_id), step_);
  if (!loaded) return std::unexpected(loaded.error());
  loaded_.emplace(volume_id, *loaded);
  return std::move(*loaded);
}

}  // namespace kovra::stor_agent
