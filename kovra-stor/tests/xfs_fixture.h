// A reflink-capable XFS file system in a sparse image file, loop-mounted for one test and
// unmounted when the fixture goes away. Needs root and /dev/loop-control; ok() says whether
// it is mounted and why() why not, so the caller can skip loudly.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kovra_stor::testing {

class XfsMount {
 public:
  XfsMount() {
    if (::geteuid() != 0) {
      why_ = "reflink XFS tests need root (loop mount)";
      return;
    }
    if (!std::filesystem::exists("/dev/loop-control")) {
      why_ = "reflink XFS tests need /dev/loop-control";
      return;
    }
    char tmpl[] = "/tmp/kovra-xfs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = "cannot make a temporary directory";
      return;
    }
    dir_ = tmpl;
    const auto img = dir_ / "xfs.img";
    mnt_ = dir_ / "mnt";
    std::filesystem::create_directories(mnt_);
    const std::string cmd = "truncate -s 2G " + img.string() + " && mkfs.xfs -q -m reflink=1 " + img.string() +
                            " && mount -o loop " + img.string() + " " + mnt_.string();
    if (std::system(cmd.c_str()) != 0) {
      why_ = "mkfs.xfs or the loop mount failed";
      std::filesystem::remove_all(dir_);
      return;
    }
    mounted_ = true;
  }
  ~XfsMount() {
    if (mounted_) {
      if (::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  XfsMount(const XfsMount&) = delete;
  XfsMount& operator=(const XfsMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return mnt_; }

 private:
  std::filesystem::path dir_, mnt_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace kovra_stor::testing
