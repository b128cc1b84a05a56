// SimulatedHost: the host a test's process believes it runs on (through the host-clock test
// double, src/host_clock.cc): its own boot id, a boot-time clock and a raw monotonic clock that
// start again at every reboot, and a wall clock off by a chosen amount. Processes started with
// `env()` see the host as it is at that moment; a process started again after `reboot` sees a
// host that rebooted meanwhile. Its clocks can also go back, or count a suspend, under a running
// process, and the host can be left for another and returned to in the same boot (a store that
// travels between machines). Tests only.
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
  explicit SimulatedHost(std::filesystem::path dir)
      : boot_id_file_(dir / "boot_id"), shift_file_(dir / "clock_shift") {
    machine_.boot_id = kovra::Uuid::v4().to_string();
    write_boot_id();
    write_shift();
  }

  // The host reboots now: a new boot id, its boot-time clock starts again from 0, and its wall
  // clock is `wall_offset` off the machine's from now on.
  void reboot(std::chrono::microseconds wall_offset) { move(std::chrono::microseconds(0), wall_offset); }
  // The process runs on another host from now on, one that booted `up_for` ago (a store carried to
  // a machine that has been up for a while): a new boot id, its boot-time and raw clocks reading
  // `up_for` now, its wall clock `wall_offset` off the machine's.
  void move(std::chrono::microseconds up_for, std::chrono::microseconds wall_offset = {}) {
    machine_.booted_at_us = machine_clock_us(CLOCK_BOOTTIME) - up_for.count();
    machine_.booted_at_raw_us = machine_clock_us(CLOCK_MONOTONIC_RAW) - up_for.count();
    machine_.wall_offset_us = wall_offset.count();
    machine_.back_us = 0;
    machine_.suspended_us = 0;
    machine_.boot_id = kovra::Uuid::v4().to_string();
    write_boot_id();
    write_shift();
  }
  // The host's boot-time and raw clocks go back by `by` under the same boot id (a host restored
  // from a memory snapshot while its store was kept), from its next process on.
  void clocks_back(std::chrono::microseconds by) {
    machine_.booted_at_us += by.count();
    machine_.booted_at_raw_us += by.count();
  }
  // The same, at once: a running process reads its clocks `by` behind from its next reading on.
  void clocks_back_now(std::chrono::microseconds by) {
    machine_.back_us += by.count();
    write_shift();
  }
  // The host is suspended for `d`, at once: its boot-time clock counts `d` more, its raw clock
  // does not (a running process sees it from its next reading on).
  void suspend_now(std::chrono::microseconds d) {
    machine_.suspended_us += d.count();
    write_shift();
  }
  // The host's wall clock is set `wall_offset` off the machine's (from its next process on), with
  // no reboot.
  void step_wall_clock(std::chrono::microseconds wall_offset) { machine_.wall_offset_us = wall_offset.count(); }
  // The host cannot tell its boot id (from its next process on).
  void lose_boot_id() {
    std::error_code ec;
    std::filesystem::remove(boot_id_file_, ec);
  }

  // The machine the host is now, in its current boot: `run_on` returns to it (from the next
  // process on), as a store does that travels to another machine and comes back while the first
  // is still up.
  struct Machine {
    std::string boot_id;
    int64_t booted_at_us = 0;
    int64_t booted_at_raw_us = 0;
    int64_t wall_offset_us = 0;
    int64_t back_us = 0;
    int64_t suspended_us = 0;
  };
  Machine machine() const { return machine_; }
  void run_on(const Machine& m) {
    machine_ = m;
    write_boot_id();
    write_shift();
  }

  // The environment that makes a process see this host.
  Env env() const {
    return {{"LD_PRELOAD", KOVRA_TEST_HOST_CLOCK_LIB},
            {"KOVRA_TEST_HOST_WALL_OFFSET_US", std::to_string(machine_.wall_offset_us)},
            {"KOVRA_TEST_HOST_BOOTED_AT_US", std::to_string(machine_.booted_at_us)},
            {"KOVRA_TEST_HOST_BOOTED_AT_RAW_US", std::to_string(machine_.booted_at_raw_us)},
            {"KOVRA_TEST_HOST_BOOT_ID_FILE", boot_id_file_.string()},
            {"KOVRA_TEST_HOST_SHIFT_FILE", shift_file_.string()},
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
  void write_boot_id() const { std::ofstream(boot_id_file_, std::ios::trunc) << machine_.boot_id << "\n"; }
  // Replaced whole (a rename), so that a process reading it meanwhile sees the old or the new.
  void write_shift() const {
    const auto tmp = std::filesystem::path(shift_file_.string() + ".tmp");
    std::ofstream(tmp, std::ios::trunc) << machine_.back_us << " " << machine_.suspended_us << "\n";
    std::filesystem::rename(tmp, shift_file_);
  }

  std::filesystem::path boot_id_file_;
  std::filesystem::path shift_file_;
  Machine machine_;
};

}  // namespace kovra::testing
