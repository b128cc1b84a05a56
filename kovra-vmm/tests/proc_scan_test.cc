// Which /proc entries count as this data directory's hypervisor processes.
#include <gtest/gtest.h>

#include "hv_fixture.h"

namespace kovra::vmm {
namespace {

using testing::spit;
using testing::TempDir;

// Each argument gets its own terminator, the last one included, which is how the kernel lays out
// /proc/<pid>/cmdline: {"a", "b"} becomes the four bytes a, NUL, b, NUL.
std::string nul_join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + '\0';
  return out;
}

TEST(ProcScan, MatchesOnlyApiSocketsDirectlyInVmDirectories) {
  TempDir dir;
  const auto proc = dir.path() / "proc";
  const std::string root = "/data/vm";
  struct Entry {
    std::string name;
    std::vector<std::string> args;
    bool matches;
    std::string vm;
  };
  // Rows 100 and 101 show that the program may carry a directory or a suffix and that the option
  // may follow others. Row 109 would normalise to a path under the root and is still refused, so
  // the path has to match as written. Row 110 shares the leading characters /data/vm, so the root
  // must end at a slash.
  const std::vector<Entry> entries = {
      {"100", {"/usr/bin/cloud-hypervisor", "--api-socket", "path=/data/vm/a/api.sock"}, true, "a"},
      {"101", {"cloud-hypervisor-static", "--kernel", "k", "--api-socket", "path=/data/vm/b/api.sock"}, true, "b"},
      {"102", {"/bin/qemu", "--api-socket", "path=/data/vm/c/api.sock"}, false, ""},
      {"103", {"cloud-hypervisor", "--api-socket=path=/data/vm/d/api.sock"}, false, ""},
      {"104", {"cloud-hypervisor", "--api-socket", "/data/vm/e/api.sock"}, false, ""},
      {"105", {"cloud-hypervisor", "--api-socket", "path=/other/vm/f/api.sock"}, false, ""},
      {"106", {"cloud-hypervisor", "--api-socket", "path=/data/vm/g/h/api.sock"}, false, ""},
      {"107", {"cloud-hypervisor", "--api-socket", "path=/data/vm/i/other.sock"}, false, ""},
      {"108", {"cloud-hypervisor", "--api-socket"}, false, ""},
      {"109", {"cloud-hypervisor", "--api-socket", "path=/data/vm/../vm/j/api.sock"}, false, ""},
      {"self", {"cloud-hypervisor", "--api-socket", "path=/data/vm/k/api.sock"}, false, ""},
      {"110", {"cloud-hypervisor", "--api-socket", "path=/data/vmx/l/api.sock"}, false, ""},
  };
  for (const auto& e : entries) {
    std::filesystem::create_directories(proc / e.name);
    spit(proc / e.name / "cmdline", nul_join(e.args));
  }
  std::filesystem::create_directories(proc / "111");  // no cmdline: skipped
  auto found = scan_hypervisor_processes(root, proc);
  // The order of the scan is not part of the contract. The expected list follows the table, so
  // matching rows must stay in ascending pid order.
  std::sort(found.begin(), found.end());
  std::vector<std::pair<uint32_t, std::string>> want;
  for (const auto& e : entries) {
    if (e.matches) want.emplace_back(static_cast<uint32_t>(std::stoul(e.name)), e.vm);
  }
  EXPECT_EQ(found, want);
  EXPECT_TRUE(scan_hypervisor_processes(root, dir.path() / "no-proc").empty());
}

}  // namespace
}  // namespace kovra::vmm
