// What the soak reads of other processes: a process table that changes under it.
#include "process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kovra::testing::soak {
namespace {

namespace fs = std::filesystem;

// Processes whose command line cannot be read (ended between the directory listing and the
// read, or no longer a process at all) are left out of the scan instead of ending the soak.
TEST(SoakProcessScan, EntriesThatCannotBeReadAreSkipped) {
  const fs::path proc = fs::path(::testing::TempDir()) / ("soak-fake-proc-" + std::to_string(::getpid()));
  fs::remove_all(proc);
  auto cmdline = [&](const std::string& pid, const std::string& text) {
    fs::create_directories(proc / pid);
    std::ofstream(proc / pid / "cmdline", std::ios::binary) << text;
  };
  cmdline("100", std::string("kovra-stor-noded\0/tmp/kovra-soak-7-node0\0", 40));
  cmdline("101", "bash");
  cmdline("self", std::string("kovra-soak-7-node\0", 18));  // not a process id
  fs::create_directories(proc / "102" / "cmdline");         // reading it fails (EISDIR)
  fs::create_directories(proc / "103");                     // gone: no cmdline at all
  cmdline("104", std::string("kovra-stor-noded\0/tmp/kovra-soak-7-node2\0", 40));
  fs::create_directories(proc / "105" / "cmdline");

  auto found = processes_with("kovra-soak-7-node", proc);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{100, 104}));
  fs::remove_all(proc);
}

TEST(SoakProcessScan, FindsItselfInTheRealTable) {
  auto found = processes_with("kovra_soak_model_tests");
  EXPECT_NE(std::find(found.begin(), found.end(), ::getpid()), found.end());
}

}  // namespace
}  // namespace kovra::testing::soak
