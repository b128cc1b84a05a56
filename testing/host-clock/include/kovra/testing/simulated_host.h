// SimulatedHost: the host a test's process believes it runs on (through the host-clock test
// double, src/host_clock.cc): its own boot id, a boot-time clock and a raw monotonic clock that
// start again at every reboot, and a wall clock off by a chosen amount. Processes started with
// `env()` see the host as it is at that moment; a process started again after `reboot` sees a
// host that rebooted meanwhile. Tests only.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/uuid.h"

namespace kovra::testing {

class SimulatedHost {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // A host that booted at the machine's boot (its clocks are the machine's), with a boot id of
  // its own, kept in `dir`.
  explicit SimulatedHost(std::filesystem::path dir) : boot_id_file_(std::move(dir) / "boot_id") {
    write_boot_id();
  }

  // The host reboots now: a new boot id, its boot-time clock starts again from 0, and its wall
  // clock is `wall_offset` off the machine's from now on.
  void reboot(std::chrono::microseconds wall_offset) { move(std::chrono::microseconds(0), wall_offset); }
  // The process runs on another host from now on, one that booted `up_for` ago (a store carried to
  // a machine that has been up for a while): a new boot id, its boot-time and raw clocks reading
  // `up_for` now, its wall clock `wall_offset` off the machine's.
  void move(std::chrono::microseconds up_for, std::chrono::microseconds wall_offset = {}) {
    booted_at_us_ = machine_clock_us(CLOCK_BOOTTIME) - up_for.count();
    booted_at_raw_us_ = machine_clock_us(CLOCK_MONOTONIC_RAW) - up_for.count();
    wall_offset_us_ = wall_offset.count();
    write_boot_id();
  }
  // The host's boot-time and raw clocks go back by `by` under the same boot id (a host restored
  // from a memory snapshot while its store was kept), from its next process on.
  void clocks_back(std::chrono::microseconds by) {
    booted_at_us_ += by.count();
    booted_at_raw_us_ += by.count();
  }
  // The host's wall clock is set `wall_offset` off the machine's (from its next process on), with
  // no reboot.
  void step_wall_clock(std::chrono::microseconds wall_offset) { wall_offset_us_ = wall_offset.count(); }
  // The host cannot tell its boot id (from its next process on).
  void lose_boot_id() {
    std::error_code ec;
    std::filesystem::remove(boot_id_file_, ec);
  }

  // The environment that makes a process see this host.
  Env env() const {
    return {{"LD_PRELOAD", KOVRA_TEST_HOST_CLOCK_LIB},
            {"KOVRA_TEST_HOST_WALL_OFFSET_US", std::to_string(wall_offset_us_)},
            {"KOVRA_TEST_HOST_BOOTED_AT_US", std::to_string(booted_at_us_)},
            {"KOVRA_TEST_HOST_BOOTED_AT_RAW_US", std::to_string(booted_at_raw_us_)},
            {"KOVRA_TEST_HOST_BOOT_ID_FILE", boot_id_file_.string()},
            // The double is loaded ahead of a sanitizer's runtime, which would refuse that.
            {"ASAN_OPTIONS", asan_options()}};
  }

  static std::string asan_options() {
    const char* given = ::getenv("ASAN_OPTIONS");
    std::string options = given != nullptr ? given : "";
    return options + (options.empty() ? "" : ":") + "verify_asan_link_order=0";
  }

  static int64_t machine_clock_us(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
  }

 private:
  void write_boot_id() { std::ofstream(boot_id_file_, std::ios::trunc) << kovra::Uuid::v4().to_string() << "\n"; }

  std::filesystem::path boot_id_file_;
  int64_t booted_at_us_ = 0;
  int64_t booted_at_raw_us_ = 0;
  int64_t wall_offset_us_ = 0;
};

}  // namespace kovra::testing
