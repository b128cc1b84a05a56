/*
 * Checks the fixture from mount to teardown: a clone must succeed inside the mount, and once the
 * inner scope ends, neither the image nor its loop device may remain.
 */
#include "kovra/testing/xfs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kovra/base/fs.h"
#include "kovra/base/unique_fd.h"

namespace kovra::testing {
namespace {

std::string loop_devices_backing(const std::filesystem::path& image) {
  std::string out;
  for (auto& dev : std::filesystem::directory_iterator("/sys/block")) {
    auto backing = dev.path() / "loop" / "backing_file";
    if (!std::filesystem::exists(backing)) continue;
    auto text = read_file(backing).value_or("");
    // A substring match still finds a device whose image was deleted, since the kernel then
    // appends a marker to the path.
    if (text.find(image.string()) != std::string::npos) out += dev.path().filename().string() + " ";
  }
  return out;
}

TEST(XfsMount, ReflinksWorkAndNothingIsLeftBehind) {
  // Declared outside the scope because the path is needed after the mount is destroyed.
  std::filesystem::path image;
  {
    KOVRA_XFS_OR_SKIP(xfs);
    image = xfs->path().parent_path() / "xfs.img";
    EXPECT_FALSE(loop_devices_backing(image).empty());
    auto src = xfs->path() / "src";
    ASSERT_TRUE(atomic_replace(src, std::string(8192, 'k')).has_value());
    UniqueFd in(::open(src.c_str(), O_RDONLY));
    UniqueFd out(::open((xfs->path() / "clone").c_str(), O_WRONLY | O_CREAT, 0644));
    // FICLONE fails on a file system without reflink support, so success also confirms the mkfs
    // option.
    ASSERT_EQ(::ioctl(out.get(), FICLONE, in.get()), 0) << errno;
    EXPECT_EQ(read_file(xfs->path() / "clone").value(), std::string(8192, 'k'));
  }
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_EQ(loop_devices_backing(image), "");
}

}  // namespace
}  // namespace kovra::testing
