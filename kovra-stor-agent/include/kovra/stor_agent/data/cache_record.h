// CacheRecord: whether a served volume's guest may have lost writes from its volatile cache, kept
// in a small file beside the volume's socket ("<name>.cache", mode 0600) so that the next serving of
// the volume knows it, in this process or the next one.
//
// The guest's cache (volume.h): writes completed since the last flush live in the replicas'
// uncommitted state, which a storage node drops when its session ends. The record holds the
// volume's CacheState: the count of guest writes completed, the count a flush that succeeded
// settled (every write completed before that flush began), and the sticky flag `lost`. It is mapped
// shared, so every store is in the page cache the moment it is made and survives the process,
// SIGKILL included (a host crash takes the guests with it; nothing is synced). The count of
// completed writes is raised before the write's chain reaches the used ring, and the settled count
// only after the flush succeeded, so at any moment a completed write that no flush covered shows
// as completed > settled.
//
// `open` settles the verdict for a new serving before it returns: the cache counts as lost (and
// `lost` is set in the file) when the record says so itself, when it counts a completed write that
// no flush settled, or when the file is not a whole record of this layout (new, of another layout,
// torn by a kill while it was being made, or copied from another file: a record keeps the inode of
// the file it was made in). A clean stop, whose final flush settles everything, and a kill while
// nothing completed was unflushed both leave a record that says nothing was lost. `previous` tells
// which it was. Only a regular file of this process's user with no other link is opened as a record
// (vhost_user/mapped_file.h); anything else at the path is refused and may be `remove`d.
//
// One serving holds the file at a time: `open` takes an exclusive lock on it (a second opener is
// refused: null), which a process loses when it dies. A serving that runs without the record must
// make sure no older record speaks for it: `remove` it.
//
// Beside the state the record keeps which front-end process set up the last rings served (its pid
// and start time, 0 when unknown), so that a later serving can tell a new process (a hypervisor
// started anew: the guest started over, or took its rings from elsewhere) from the one it served.
// A record that is not whole starts with `left` set: nothing is known of a front end carrying a
// guest on, so the first fresh rings count as a new start, as they do for a new volume.
//
// Threading: the state is read and written with atomic operations only (std::atomic_ref); the
// owner of the record decides who stores what (Volume).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "kovra/stor/chunkstore.h"
#include "kovra/stor_agent/vhost_user/mapped_file.h"

namespace kovra::stor_agent {

// A volume's guest cache state, in memory or in a record file. Used through std::atomic_ref.
struct CacheState {
  uint64_t completed = 0;  // guest writes completed
  uint64_t settled = 0;    // of them, those a flush that succeeded covered
  uint32_t lost = 0;       // nonzero: completed writes may be gone; every guest flush fails until the
                           // guest has started over
  uint32_t left = 0;       // nonzero: no front end is known to carry the guest on (the last one served
                           // hung up, or none was ever served), so fresh rings are a new start
};
static_assert(sizeof(CacheState) == 24);

class CacheRecord {
 public:
  // What the file held when the record was opened.
  enum class Previous {
    None,        // no file: made now
    Unreadable,  // a file that is not a whole record of this one
    Kept,        // a record that says nothing was lost
    SaidLost,    // a record that says writes may have been lost (or counts some unsettled)
  };

  // Where the record of the socket at `socket_path` lives.
  static std::filesystem::path path_beside(const std::filesystem::path& socket_path);
  // Opens (or creates) the record at `path`, locks it and settles its verdict (above). Null while
  // another holder has it locked; fails (Io) when the file cannot be made or mapped, and (Io,
  // EINVAL) when the path holds something that is no record of ours: not a regular file (a symbolic
  // link is not followed), another user's file or one linked from another path as well.
  static kovra::stor::Result<std::unique_ptr<CacheRecord>> open(const std::filesystem::path& path);
  // Removes whatever is at `path` that is not a directory with something in it (nothing there is
  // no error; a symbolic link goes, never what it names). Fails when something stays.
  static kovra::stor::Result<void> remove(const std::filesystem::path& path);
  ~CacheRecord();
  CacheRecord(const CacheRecord&) = delete;
  CacheRecord& operator=(const CacheRecord&) = delete;

  // The state in the file; valid as long as the record.
  CacheState& state() { return *state_; }
  Previous previous() const { return previous_; }
  // The front-end process that set up the last rings served: pid and start time (0, 0: unknown).
  std::pair<uint64_t, uint64_t> front_end() const;
  void set_front_end(std::pair<uint64_t, uint64_t> process);
  // Lets go of the file (its lock and descriptor) while keeping the mapping, so that a pointer to
  // the state taken earlier stays readable; stores through it would reach the file, so the owner
  // stops making them first.
  void unlock();

 private:
  CacheRecord() = default;

  std::unique_ptr<vhost_user::MappedFile> file_;
  CacheState* state_ = nullptr;
  Previous previous_ = Previous::None;
};

}  // namespace kovra::stor_agent
