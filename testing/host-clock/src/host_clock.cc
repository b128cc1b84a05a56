// A host of its own for one process, loaded with LD_PRELOAD by tests (never by a program): the
// process reads its wall clock, its boot-time clock and its boot id as that host would show them,
// so several storage nodes on one machine can each reboot with a clock stepped either way, or
// lack a boot id. Set by the environment, read once:
//   KOVRA_TEST_HOST_WALL_OFFSET_US  microseconds added to CLOCK_REALTIME (negative: behind);
//   KOVRA_TEST_HOST_BOOTED_AT_US    the machine's CLOCK_BOOTTIME reading (microseconds) at which
//                                   this host booted: its own boot-time clock starts there;
//   KOVRA_TEST_HOST_BOOTED_AT_RAW_US  the same for CLOCK_MONOTONIC_RAW;
//   KOVRA_TEST_HOST_BOOT_ID_FILE    read in place of /proc/sys/kernel/random/boot_id (a file that
//                                   is not there: the host cannot tell its boot id).
// Every other clock and file is the machine's.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

constexpr const char* kBootId = "/proc/sys/kernel/random/boot_id";

struct Settings {
  long long wall_offset_us = 0;
  long long booted_at_us = 0;
  long long booted_at_raw_us = 0;
  const char* boot_id_file = nullptr;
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
  if (clock == CLOCK_BOOTTIME) shift(ts, -settings().booted_at_us);
  if (clock == CLOCK_MONOTONIC_RAW) shift(ts, -settings().booted_at_raw_us);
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
