// A host of its own for one process, loaded with LD_PRELOAD by tests (never by a program): the
// process reads its wall clock, its boot-time clock and its boot id as that host would show them,
// so several storage nodes on one machine can each reboot with a clock stepped either way, or
// lack a boot id. Set by the environment, read once:
//   KOVRA_TEST_HOST_WALL_OFFSET_US  microseconds added to CLOCK_REALTIME (negative: behind);
//   KOVRA_TEST_HOST_BOOTED_AT_US    the machine's CLOCK_BOOTTIME reading (microseconds) at which
//                                   this host booted: its own boot-time clock starts there;
//   KOVRA_TEST_HOST_BOOTED_AT_RAW_US  the same for CLOCK_MONOTONIC_RAW;
//   KOVRA_TEST_HOST_BOOT_ID_FILE    read in place of /proc/sys/kernel/random/boot_id (a file that
//                                   is not there: the host cannot tell its boot id);
//   KOVRA_TEST_HOST_SHIFT_FILE      read at every reading of the boot-time or raw clock, so that a
//                                   running process sees them change: "<back> <suspended>", the
//                                   microseconds both clocks went back, and those the boot-time
//                                   clock counted while the raw one did not (a suspend); a file
//                                   that is not there or does not read so shifts nothing.
// Every other clock and file is the machine's.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char* kBootId = "/proc/sys/kernel/random/boot_id";

struct Settings {
  long long wall_offset_us = 0;
  long long booted_at_us = 0;
  long long booted_at_raw_us = 0;
  const char* boot_id_file = nullptr;
  const char* shift_file = nullptr;
};

const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    if (const char* v = ::getenv("KOVRA_TEST_HOST_WALL_OFFSET_US")) out.wall_offset_us = ::strtoll(v, nullptr, 10);
    if (const char* v = ::getenv("KOVRA_TEST_HOST_BOOTED_AT_US")) out.booted_at_us = ::strtoll(v, nullptr, 10);
    if (const char* v = ::getenv("KOVRA_TEST_HOST_BOOTED_AT_RAW_US")) {
      out.booted_at_raw_us = ::strtoll(v, nullptr, 10);
    }
    out.boot_id_file = ::getenv("KOVRA_TEST_HOST_BOOT_ID_FILE");
    out.shift_file = ::getenv("KOVRA_TEST_HOST_SHIFT_FILE");
    return out;
  }();
  return s;
}

void shift(timespec* ts, long long us) {
  long long ns = static_cast<long long>(ts->tv_sec) * 1000000000LL + ts->tv_nsec + us * 1000LL;
  if (ns < 0) ns = 0;
  ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
}

const char* redirected(const char* path) {
  const char* file = settings().boot_id_file;
  return file != nullptr && path != nullptr && ::strcmp(path, kBootId) == 0 ? file : path;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// What the shift file says now (the test replaces it whole, by a rename).
struct Shift {
  long long back_us = 0;
  long long suspended_us = 0;
};
Shift shift_now() {
  Shift out;
  const char* file = settings().shift_file;
  if (file == nullptr) return out;
  static const auto real_open = next<int (*)(const char*, int, ...)>("open");
  const int fd = real_open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char text[64] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (n <= 0) return out;
  char* end = nullptr;
  const long long back = ::strtoll(text, &end, 10);
  if (end == text) return out;
  const char* rest = end;
  const long long suspended = ::strtoll(rest, &end, 10);
  if (end == rest) return out;
  out.back_us = back;
  out.suspended_us = suspended;
  return out;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* ts) {
  static const auto real = next<int (*)(clockid_t, timespec*)>("clock_gettime");
  const int r = real(clock, ts);
  if (r != 0) return r;
  if (clock == CLOCK_REALTIME) shift(ts, settings().wall_offset_us);
  if (clock == CLOCK_BOOTTIME) {
    const Shift live = shift_now();
    shift(ts, -settings().booted_at_us - live.back_us + live.suspended_us);
  }
  if (clock == CLOCK_MONOTONIC_RAW) shift(ts, -settings().booted_at_raw_us - shift_now().back_us);
  return r;
}

int open(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return real(redirected(path), flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return real(redirected(path), flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return real(dir, redirected(path), flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return real(dir, redirected(path), flags, mode);
}

}  // extern "C"
