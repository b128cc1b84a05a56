// The log events a test provokes in its own process: the process-wide subscriber is installed once
// (debug level and up, JSON lines on standard output), and `logged` returns what a call wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent::testing {

inline void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] { kovra::tracing::init("debug"); });
}

// The log events of `f`, as written to standard output.
template <typename F>
std::string logged(F f) {
  init_logging();
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace kovra::stor_agent::testing
