// A back end in memory for tests: it keeps what is durable apart from what is only written,
// so a test can cut the power (drop whatever was not synced, keeping a random part of it as a
// disk might), and it can fail the N-th operation with an errno, a short read or a power cut.
//
// Durability model: file pages and length become durable on datasync; at a power cut each
// page written since is kept or lost at random. Namespace changes (create, mkdir, remove,
// rename) are journalled in order: sync_dir commits all of them, and a power cut keeps a
// random prefix of the rest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kovra/stor/backend.h"

namespace kovra::stor::testing {

enum class Fault { None, Error, ShortRead, PowerCut };

class SimFs {
 public:
  struct Inode {
    uint64_t size = 0, durable_size = 0;
    std::map<uint64_t, std::vector<uint8_t>> pages, durable_pages;  // 4096-byte pages by index
    std::set<uint64_t> dirty;  // pages changed since the last datasync
  };
  struct Entry {
    bool dir = false;
    std::shared_ptr<Inode> inode;
  };
  struct MetaOp {
    enum Kind { Create, Mkdir, Remove, Rename } kind;
    std::string a, b;
    std::shared_ptr<Inode> inode;
  };

  // Fails the n-th fallible operation from now on (1-based) with `fault`.
  void arm(uint64_t n, Fault fault, int err = EIO);
  void disarm();
  uint64_t ops() const { return ops_; }
  // Whether the armed fault has fired.
  bool fired() const { return fired_; }
  // Drops everything not durable, keeping a random part of it.
  void power_cut(uint64_t seed);

  // Counting and fault decision for one operation; nullopt = go ahead.
  std::optional<IoError> step(bool is_read, bool* short_read);

  std::mutex mu;
  std::map<std::string, Entry> live, durable;
  std::vector<MetaOp> journal;
  // While `logging` is set, every file write, data sync and punch that succeeds is noted in
  // `log` in order, as "write <file> <page>", "sync <file>" or "punch <file> <page>" (the
  // file by its last name component).
  bool logging = false;
  std::vector<std::string> log;
  // Files open at once, as in the io_uring back end's registered-file table: with a cap, an
  // open beyond it fails with EMFILE "registered-file table exhausted" (0: no cap).
  size_t max_open_files = 0;
  size_t open_files = 0;

 private:
  uint64_t ops_ = 0;
  uint64_t armed_at_ = 0;
  Fault fault_ = Fault::None;
  int err_ = EIO;
  bool fired_ = false;
  bool dead_ = false;
};

class SimBackend final : public Backend {
 public:
  explicit SimBackend(std::shared_ptr<SimFs> fs, uint64_t atomic_unit = 4096);

  const std::filesystem::path& root() const override { return root_; }
  uint64_t dio_align() const override { return 4096; }
  uint64_t atomic_unit() const override { return atomic_unit_; }
  IoResult<std::unique_ptr<BackendFile>> open(std::string_view name, bool create) override;
  bool exists(std::string_view name) override;
  IoResult<void> create_dir_all(std::string_view name) override;
  IoResult<void> remove_path(std::string_view name) override;
  IoResult<void> reflink(std::string_view src, std::string_view dst) override;
  IoResult<void> reflink_file(BackendFile& src, std::string_view dst) override;
  IoResult<void> rename(std::string_view src, std::string_view dst) override;
  IoResult<void> sync_dir(std::string_view name) override;
  IoResult<std::vector<std::string>> list_dir(std::string_view name) override;
  size_t read_submit(std::span<const ReadReq> requests, uint32_t length) override;
  size_t read_reap(bool wait, uint32_t length, const ReadCompletion& complete) override;

 private:
  // A new file `dst` with the pages of `from` (none: ENOENT), as one step of the file system.
  IoResult<void> clone(const std::shared_ptr<SimFs::Inode>& from, std::string_view dst);

  std::shared_ptr<SimFs> fs_;
  std::filesystem::path root_ = "/sim";
  uint64_t atomic_unit_;
  uint32_t next_slot_ = 0;
  std::map<uint32_t, std::weak_ptr<SimFs::Inode>> slots_;
  std::vector<std::pair<ReadReq, uint32_t>> queued_;
};

}  // namespace kovra::stor::testing
