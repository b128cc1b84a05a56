// MappedFile: a small record file that one process and its successor share, mapped at a fixed
// length so that every store is in the page cache the moment it is made and survives the process
// (SIGKILL included; nothing is synced).
//
// `open` makes or opens the file as open_record_file does (below) and takes an exclusive lock on
// it (flock), which a process loses when it dies: one holder at a time. A file of another length
// is cut to zeros at the asked length (`resized`). Its blocks are allocated before it is mapped,
// so that a store into the mapping never needs free space (a full file system fails the open
// instead of faulting a store later). What the contents mean, and whether they are whole, is the
// caller's to check; `inode` tells a file from a copy of it.
//
// open_record_file opens a record file of the agent's own (a mapped one, a flush-number reservation):
// it never follows a symbolic link nor blocks on a FIFO put in the file's place, refuses anything
// but a regular file that belongs to this process's user and has exactly one name (a file of
// another user, or one hard-linked from elsewhere, could be changed behind the agent's back), and
// makes its mode 0600. What it refuses is no record of ours (`RecordFileFailure::foreign`), which
// remove_record_file takes away.
//
// Threading: the mapping is shared memory; fields of it are read and stored with `load_field` and
// `store_field` (std::atomic_ref), as the owner of the record decides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "kovra/base/unique_fd.h"

namespace kovra::stor_agent::vhost_user {

// Why opening a record file failed: the step ("open", "stat", "chmod", and for a mapped file
// "lock", "size", "allocate", "map") and its errno, or, with err 0, what is wrong with the file
// found there ("a symbolic link, which is not followed", "not a regular file", "owned by another
// user", "linked under another name too").
struct RecordFileFailure {
  std::string_view step;
  int err = 0;
  // Something that is no record of ours stands at the path.
  bool foreign() const { return err == 0; }
};

// Opens the record file at `path` for reading and writing, creating it (empty, mode 0600) when
// `create` and it does not exist (`created`, when given, says whether this call made it); refuses
// what the contract above says.
std::expected<UniqueFd, RecordFileFailure> open_record_file(const std::filesystem::path& path, bool create,
                                                            bool* created = nullptr);
// Removes whatever is at `path` unless it is a directory with something in it (nothing there is
// no error; a symbolic link goes, never what it names). The errno when something stays.
std::expected<void, int> remove_record_file(const std::filesystem::path& path);

class MappedFile {
 public:
  using Failure = RecordFileFailure;
  // Opens (or creates) the file at `path`, locks it, allocates and maps `len` bytes of it. Null
  // while another holder has it locked.
  static std::expected<std::unique_ptr<MappedFile>, Failure> open(const std::filesystem::path& path, size_t len);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  void* data() const { return map_; }
  // The file was not of the asked length when opened: its contents are zeros.
  bool resized() const { return resized_; }
  // Whether the file was made by this open.
  bool created() const { return created_; }
  // The file's inode number (never 0).
  uint64_t inode() const { return inode_; }
  // Lets go of the file (its lock and descriptor) while keeping the mapping, so that pointers into
  // it stay readable; stores through them would still reach the file, so the owner stops first.
  void unlock();

 private:
  MappedFile() = default;

  UniqueFd fd_;
  void* map_ = nullptr;
  size_t len_ = 0;
  bool resized_ = false;
  bool created_ = false;
  uint64_t inode_ = 0;
};

// A field of a mapped record, read (acquire) or stored (release) atomically.
template <typename T>
T load_field(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <typename T>
void store_field(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

}  // namespace kovra::stor_agent::vhost_user
