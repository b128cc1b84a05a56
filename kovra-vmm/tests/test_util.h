// Helpers shared by the VM manager tests: a scratch directory removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kovra::vmm::testing {

// A fresh directory under /tmp (short, so Unix socket paths inside it stay well under 108 bytes).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/kvmm-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kovra::vmm::testing
