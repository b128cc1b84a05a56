// Waiting for something to happen in a test, with a bound: a test polls for the event it needs
// instead of sleeping for a while and assuming it happened, and a fault makes the wait fail once
// the bound has passed instead of hanging the test.
#pragma once

#include <chrono>
#include <thread>

namespace kovra::testing {

// Polls `done` every `every` until it holds or `limit` passes; whether it held.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace kovra::testing
