// Helpers shared by the storage node benchmarks: a scratch directory on a loop-mounted XFS
// when the machine allows it, child processes, and timing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/testing/xfs.h"

namespace kovra::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A scratch directory: argv[1] when given, else a fresh loop-mounted XFS, else the temp directory.
class Scratch {
 public:
  Scratch(int argc, char** argv, uint64_t xfs_bytes) {
    if (argc > 1) {
      dir_ = argv[1];
    } else if (auto m = kovra::testing::XfsMount::create(xfs_bytes)) {
      xfs_ = std::move(*m);
      dir_ = xfs_->path();
      fmt::print("file system: loop-mounted XFS at {}\n", dir_.string());
    } else {
      dir_ = std::filesystem::temp_directory_path();
      fmt::print("*** no XFS fixture ({}); measuring on {} ***\n", m.error(), dir_.string());
    }
    dir_ /= "kovra-bench-" + kovra::Uuid::v4().to_simple();
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::unique_ptr<kovra::testing::XfsMount> xfs_;
  std::filesystem::path dir_;
};

// A child process, killed and reaped when dropped; its output goes to `log`.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args, const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace kovra::bench
