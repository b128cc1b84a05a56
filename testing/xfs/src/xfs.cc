/*
 * Formats a sparse image by running mkfs.xfs and mount as child processes, and reads block device
 * counters from sysfs. create() puts the image and the mount point in one directory named after
 * its own pid, and a later reap_stale() reads that pid back to tell a live fixture from an
 * abandoned one. Device readings don't depend on the fixture: per_op() takes the difference of two
 * device_counts() results.
 */
#include "kovra/testing/xfs.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace kovra::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPrefix = "kovra-xfs-";

// Runs a program with an argument vector (no shell); returns its exit status.
int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait. Without the retry, status would still be 0 and read as
  // success while the child runs on.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1 and a failed exec gives 127, so callers need only compare
  // with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unmounts and removes fixtures whose owning process is gone.
void reap_stale(const fs::path& base) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string dev, point;
    fields >> dev >> point;
    fs::path p(point);
    auto name = p.parent_path().filename().string();
    if (p.parent_path().parent_path() != base || !name.starts_with(kPrefix)) continue;
    // atol stops at the next dash, so kovra-xfs-812-0 gives 812.
    pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + kPrefix.size()));
    // Signal 0 delivers nothing and only probes for the process. EPERM means it exists under
    // another user, so its mount must stay.
    if (owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM)) continue;
    ::umount2(point.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(p.parent_path(), ec);
  }
}

}  // namespace

std::expected<std::unique_ptr<XfsMount>, std::string> XfsMount::create(uint64_t size_bytes) {
  if (::geteuid() != 0) return std::unexpected("needs root to loop-mount a file system");
  if (!fs::exists("/dev/loop-control")) return std::unexpected("/dev/loop-control is missing");
  if (run({"sh", "-c", "command -v mkfs.xfs >/dev/null"}) != 0) return std::unexpected("mkfs.xfs is not installed");

  static std::atomic<int> counter{0};
  fs::path base = fs::temp_directory_path();
  reap_stale(base);
  fs::path dir = base / fmt::format("{}{}-{}", kPrefix, ::getpid(), counter++);
  std::error_code ec;
  // Clears a directory left under a reused pid that had no mount, which reap_stale() can't find in
  // the mount table.
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "mnt");
  fs::path image = dir / "xfs.img";
  {
    std::ofstream f(image);
  }
  // Extending the empty file leaves a hole, so the default 4 GiB takes up disk space only as
  // blocks get written.
  fs::resize_file(image, size_bytes, ec);
  if (ec) return std::unexpected("cannot size the image: " + ec.message());
  if (run({"mkfs.xfs", "-q", "-m", "reflink=1", image.string()}) != 0) {
    fs::remove_all(dir, ec);
    return std::unexpected("mkfs.xfs failed");
  }
  if (run({"mount", "-o", "loop", image.string(), (dir / "mnt").string()}) != 0) {
    fs::remove_all(dir, ec);
    return std::unexpected("mount -o loop failed (no free loop device?)");
  }
  return std::unique_ptr<XfsMount>(new XfsMount(dir, image, dir / "mnt"));
}

XfsMount::~XfsMount() {
  // A plain unmount frees the loop device; fall back to a lazy one if something still holds it.
  if (::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::optional<DeviceCounts> device_counts(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(fmt::format("/sys/dev/block/{}:{}/stat", major(st.st_dev), minor(st.st_dev)));
  std::vector<double> f;
  for (double v; in >> v;) f.push_back(v);
  // The flush count is at index 15, so a shorter line, or a file that didn't open, ends here.
  if (f.size() < 16) return std::nullopt;
  // Index 6 counts 512-byte sectors, hence the halving: 2048 sectors are 1024 KiB.
  return DeviceCounts{f[4], f[6] / 2, f[15]};
}

std::string per_op(const std::optional<DeviceCounts>& before, const std::optional<DeviceCounts>& after, double ops) {
  if (!before || !after || ops <= 0) return "n/a";
  return fmt::format("{:.2f} writes {:.1f} KiB {:.2f} flushes", (after->writes - before->writes) / ops,
                     (after->kib - before->kib) / ops, (after->flushes - before->flushes) / ops);
}

}  // namespace kovra::testing
