// A reflink-capable XFS file system in a sparse file, loop-mounted for one test. The root file
// system here is ext4, where FICLONE fails; chunk store tests that snapshot or clone need this.
//
//   auto xfs = kovra::testing::XfsMount::create();
//   if (!xfs) GTEST_SKIP() << xfs.error();   // not root, or no loop devices
//   use(xfs->path());
//
// The destructor unmounts (which frees the loop device) and removes the image, also when the
// test fails. Mounts left by a test process that died are cleaned up by the next create().
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kovra::testing {

class XfsMount {
 public:
  // Returns the reason when the machine cannot provide one (the caller skips loudly with it).
  static std::expected<std::unique_ptr<XfsMount>, std::string> create(uint64_t size_bytes = 4ull << 30);

  ~XfsMount();
  XfsMount(const XfsMount&) = delete;
  XfsMount& operator=(const XfsMount&) = delete;

  const std::filesystem::path& path() const { return mount_point_; }

 private:
  XfsMount(std::filesystem::path dir, std::filesystem::path image, std::filesystem::path mount_point)
      : dir_(std::move(dir)), image_(std::move(image)), mount_point_(std::move(mount_point)) {}

  std::filesystem::path dir_;
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
};

// The I/O counters of the block device that holds `dir` (for a mount above, its loop device):
// writes completed, KiB written and cache flushes completed (a flush request, or a write with
// forced unit access that the device turns into one, counts once). Empty where the device
// keeps no such counters. Benchmarks read them around a run.
struct DeviceCounts {
  double writes = 0, kib = 0, flushes = 0;
};
std::optional<DeviceCounts> device_counts(const std::filesystem::path& dir);
// The counts per operation between two readings, as text ("n/a" without both readings).
std::string per_op(const std::optional<DeviceCounts>& before, const std::optional<DeviceCounts>& after, double ops);

}  // namespace kovra::testing

// Skips the current test with a loud message when no XFS mount can be had; otherwise binds
// `var` to the mount.
#define KOVRA_XFS_OR_SKIP(var)                                                         \
  auto var##_result = ::kovra::testing::XfsMount::create();                            \
  if (!var##_result) {                                                                 \
    fprintf(stderr, "\n*** SKIPPED (no reflink XFS): %s ***\n\n", var##_result.error().c_str()); \
    GTEST_SKIP() << "no reflink XFS: " << var##_result.error();                        \
  }                                                                                    \
  auto& var = *var##_result
