// Log capture for tests: the process-wide subscriber installed once, and standard output
// (where log events go) sent to a file while a capture lives.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/base/fs.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent::test {

inline void init_tracing_once() {
  static std::once_flag once;
  std::call_once(once, [] { kovra::tracing::init("info"); });
}

// Standard output (where log events go) sent to a file while the capture lives; shown
// after all when the test failed meanwhile.
class LogCapture {
 public:
  LogCapture() {
    init_tracing_once();
    path_ = std::filesystem::path(::testing::TempDir()) / ("log-capture-" + std::to_string(::getpid()));
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~LogCapture() {
    restore();
    // Failure messages written meanwhile went into the file too: show them.
    if (::testing::Test::HasFailure()) std::fputs(kovra::read_file(path_).value_or("").c_str(), stdout);
    std::filesystem::remove(path_);
  }
  // Every captured line that contains `text`.
  std::vector<std::string> lines(const std::string& text) {
    std::fflush(stdout);
    std::vector<std::string> out;
    std::string all = kovra::read_file(path_).value_or("");
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.find(text) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }
  size_t count(const std::string& text) { return lines(text).size(); }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace kovra::node_agent::test
