#include "kovra/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "kovra/base/unique_fd.h"

namespace kovra {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }


std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

namespace {

// Creates `path` (O_EXCL|O_NOFOLLOW) with exactly `mode`, writes and fsyncs `data`. With
// `replace_leftover`, a file or link already at `path` is removed and the creation retried once.
std::expected<void, std::error_code> create_synced(const std::filesystem::path& path, std::string_view data,
                                                   mode_t mode, bool replace_leftover) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0 && errno == EEXIST && replace_leftover) {
    ::unlink(path.c_str());
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  }
  if (fd.get() < 0) return std::unexpected(last_error());

  auto fail_and_clean = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(path.c_str());
    return std::unexpected(ec);
  };
  // The umask may have narrowed the mode; secrets must not end up wider than asked either.
  if (::fchmod(fd.get(), mode) != 0) return fail_and_clean(last_error());
  if (auto r = write_all(fd.get(), data); !r) return fail_and_clean(r.error());
  if (::fsync(fd.get()) != 0) return fail_and_clean(last_error());
  if (::close(fd.release()) != 0) return fail_and_clean(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_fresh_file(const std::filesystem::path& path, std::string_view data,
                                                      mode_t mode) {
  return create_synced(path, data, mode, true);
}

std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& path, std::string_view data,
                                                    const ReplaceOptions& options) {
  std::filesystem::path tmp = options.tmp_path.value_or(
      path.parent_path() /
      fmt::format(".{}.tmp.{}.{:08x}", path.filename().string(), ::getpid(), std::random_device{}()));
  // A fixed temporary name may be left behind by a crash: it is removed, never followed.
  if (auto created = create_synced(tmp, data, options.mode, options.tmp_path.has_value()); !created) return created;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  auto synced = sync_dir(path.parent_path());
  if (!synced && options.best_effort_dir_sync) return {};
  return synced;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kovra
