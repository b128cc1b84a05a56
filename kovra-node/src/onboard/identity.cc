#include "kovra/node_agent/onboard/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kovra/base/error.h"
#include "kovra/base/fs.h"
#include "kovra/base/unique_fd.h"
#include "kovra/node_agent/onboard/keys.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;

std::string os_text(int err) { return kovra::errno_text(err); }

// Writes `data` into a new file at `path` (created with `mode` before its first byte,
// never an existing file or link) and syncs it; an existing leftover is removed first.
std::expected<void, std::string> stage(const fs::path& path, std::string_view data, mode_t mode) {
  ::unlink(path.c_str());
  kovra::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(path.c_str());
    return std::unexpected(os_text(err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> sync(const fs::path& dir) {
  if (auto r = kovra::sync_dir(dir); !r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_secret_file(const fs::path& path, std::string_view data) {
  return kovra::atomic_replace(path, data, {.mode = 0600});
}

std::expected<void, std::error_code> write_public_file(const fs::path& path, std::string_view data) {
  return kovra::atomic_replace(path, data, {.mode = 0644});
}

std::expected<void, SwapError> swap_identity(const fs::path& dir, std::string_view key_pem, std::string_view cert_pem,
                                             const std::function<void(SwapStep)>& after_step) {
  auto step = [&](SwapStep s) {
    if (after_step) after_step(s);
  };
  auto key_error = [](std::string cause) { return std::unexpected(SwapError{SwapError::File::Key, std::move(cause)}); };
  auto cert_error = [](std::string cause) { return std::unexpected(SwapError{SwapError::File::Cert, std::move(cause)}); };
  const fs::path staged_key = dir / kStagedKeyFile, staged_cert = dir / kStagedCertFile;
  // A staged certificate without a staged key would read as a half-done swap: stage the
  // key first and never leave a certificate behind alone before the key's rename.
  ::unlink(staged_cert.c_str());
  if (auto r = stage(staged_key, key_pem, 0600); !r) return key_error(r.error());
  step(SwapStep::KeyStaged);
  if (auto r = stage(staged_cert, cert_pem, 0644); !r) {
    ::unlink(staged_key.c_str());
    return cert_error(r.error());
  }
  step(SwapStep::CertStaged);
  if (auto r = sync(dir); !r) return key_error(r.error());
  step(SwapStep::Staged);
  if (::rename(staged_key.c_str(), (dir / kKeyFile).c_str()) != 0) {
    int err = errno;
    ::unlink(staged_key.c_str());
    ::unlink(staged_cert.c_str());
    return key_error(os_text(err));
  }
  if (auto r = sync(dir); !r) return key_error(r.error());
  step(SwapStep::KeyRenamed);
  // From here the new key is in place; a failure leaves the staged certificate for
  // finish_interrupted_swap.
  if (::rename(staged_cert.c_str(), (dir / kCertFile).c_str()) != 0) return cert_error(os_text(errno));
  if (auto r = sync(dir); !r) return cert_error(r.error());
  step(SwapStep::CertRenamed);
  return {};
}

SwapRecovery finish_interrupted_swap(const fs::path& dir) {
  const fs::path staged_key = dir / kStagedKeyFile, staged_cert = dir / kStagedCertFile;
  std::error_code ec;
  bool have_key = fs::exists(fs::symlink_status(staged_key, ec));
  bool have_cert = fs::exists(fs::symlink_status(staged_cert, ec));
  if (!have_key && !have_cert) return SwapRecovery::Nothing;
  if (!have_key) {
    // The key was renamed: the staged certificate (synced before that rename) belongs
    // to it. Install it unless it does not match the key in place after all.
    auto cert = kovra::read_file(staged_cert);
    auto key = kovra::read_file(dir / kKeyFile);
    if (cert && key) {
      auto matches = certificate_matches_key(*cert, *key);
      if (matches && *matches && ::rename(staged_cert.c_str(), (dir / kCertFile).c_str()) == 0) {
        (void)kovra::sync_dir(dir);
        return SwapRecovery::Finished;
      }
    }
  }
  ::unlink(staged_key.c_str());
  ::unlink(staged_cert.c_str());
  (void)kovra::sync_dir(dir);
  return SwapRecovery::Discarded;
}

}  // namespace kovra::node_agent
