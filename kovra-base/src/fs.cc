#include "kovra/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "kovra/base/error.h"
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

namespace {

// The name atomic_replace gives the temporary sibling of a file named `name`, less its end.
std::string replace_prefix(const std::string& name) { return fmt::format(".{}.tmp.", name); }

// Whether `name` is "<prefix><pid>.<8 hex digits>".
bool is_replace_leftover(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != 8) return false;
  const std::string_view pid = name.substr(0, dot), random = name.substr(dot + 1);
  return pid.find_first_not_of("0123456789") == std::string_view::npos &&
         random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string LeftoverError::message() const {
  return fmt::format("cannot {} {}: {}", listing ? "list" : "remove", path.string(), error.message());
}

std::expected<size_t, LeftoverError> remove_replace_leftovers(const std::filesystem::path& path) {
  const std::string prefix = replace_prefix(path.filename().string());
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(LeftoverError{dir, ec, true});
  size_t removed = 0;
  std::optional<LeftoverError> first;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(LeftoverError{dir, ec, true});
    const std::string name = it->path().filename().string();
    if (!is_replace_leftover(name, prefix)) continue;
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() == std::filesystem::file_type::directory) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT && !first) {
      first = LeftoverError{it->path(), last_error()};
    }
  }
  if (first) return std::unexpected(*first);
  return removed;
}

std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& path, std::string_view data,
                                                    const ReplaceOptions& options) {
  std::filesystem::path tmp = options.tmp_path.value_or(
      path.parent_path() / fmt::format("{}{}.{:08x}", replace_prefix(path.filename().string()), ::getpid(),
                                       std::random_device{}()));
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

std::string_view describe(SmallFileError kind) {
  switch (kind) {
    case SmallFileError::Missing: return "no such file";
    case SmallFileError::NotRegular: return "not a regular file";
    case SmallFileError::TooLarge: return "larger than it may be";
    case SmallFileError::Unreadable: return "cannot be read";
  }
  return "cannot be read";
}

namespace {

// What sits at a path instead of a regular file, for an error text.
std::string_view file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "an unknown kind of file";
}

}  // namespace

Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, size_t max_bytes) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer; a regular file ignores it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return fail(SmallFileError::Missing);
    // O_NOFOLLOW refuses a link with ELOOP: say what is there rather than the system's text.
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(SmallFileError::NotRegular, "a symbolic link, which is not followed");
    }
    // A socket cannot be opened at all (ENXIO, "No such device or address"): say what is there.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(SmallFileError::NotRegular, fmt::format("{}, not a regular file", file_kind(st.st_mode)));
    }
    return fail(SmallFileError::Unreadable, errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(SmallFileError::Unreadable, errno_text(errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(SmallFileError::NotRegular, fmt::format("{}, not a regular file", file_kind(st.st_mode)));
  }
  auto too_large = [&](uint64_t seen) {
    return fail(SmallFileError::TooLarge,
                fmt::format("{}{} bytes, more than the {} it may hold", seen > static_cast<uint64_t>(st.st_size) ? "at least " : "",
                            seen, max_bytes));
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(static_cast<uint64_t>(st.st_size));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // At most one byte past the bound, which tells a file that grew meanwhile.
  while (out.size() <= max_bytes) {
    const size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SmallFileError::Unreadable, errno_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return too_large(out.size());
}

}  // namespace kovra
