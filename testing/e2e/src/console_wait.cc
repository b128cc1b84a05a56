/*
 * Polls a console through the caller's callbacks until a finished line with the wanted prefix
 * turns up. Each answer is searched from its start and no text is carried between calls, which
 * relies on a call replaying earlier output. A found line wins over an expired limit, and the
 * limit over a vanished VM.
 */
#include "console_wait.h"

#include <algorithm>
#include <thread>

namespace kovra::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<std::string_view> whole_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t end = output.find('\n'); end != std::string_view::npos; end = output.find('\n', start)) {
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> whole_line_with(std::string_view output, std::string_view prefix) {
  for (std::string_view line : whole_lines(output)) {
    // Copied, because the views point into the caller's output.
    if (size_t at = line.find(prefix); at != std::string_view::npos) return std::string(line.substr(at));
  }
  return std::nullopt;
}

ConsoleWait wait_for_console_line(std::string_view prefix, milliseconds limit, milliseconds slice, milliseconds pause,
                                  const ConsoleWaitHooks& hooks) {
  const auto started = Clock::now();
  const auto deadline = started + limit;
  ConsoleWait wait;
  auto waited = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - started); };
  for (;;) {
    if (hooks.check_interrupt) hooks.check_interrupt();
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // With 300 ms left, a slice of 1000 ms becomes 300; at or past the deadline it is 1 ms, so
    // even a zero limit gets one call.
    const auto this_slice = std::clamp(left, milliseconds(1), slice);
    const auto call_started = Clock::now();
    wait.last = hooks.call(this_slice);
    ++wait.calls;
    if (auto line = whole_line_with(wait.last.output, prefix)) {
      wait.line = std::move(line);
      break;
    }
    if (Clock::now() >= deadline) break;
    // However the call ended, only the VM's end ends the wait before its limit.
    if (hooks.vm_gone) {
      if (auto gone = hooks.vm_gone()) {
        wait.gone = std::move(gone);
        break;
      }
    }
    const auto spent = Clock::now() - call_started;
    if (spent < this_slice) {
      // Cut at the deadline: a pause of 500 ms with 200 ms left sleeps 200.
      const auto rest = std::min<Clock::duration>(pause, deadline - Clock::now());
      if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
      if (Clock::now() >= deadline) break;
    }
  }
  wait.waited = waited();
  return wait;
}

}  // namespace kovra::e2e
