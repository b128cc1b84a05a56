// Waiting for a line on a VM's serial console, through the control plane's Console call.
//
// The driver reads the console in cut-short calls: each ends after a slice of time (so that a
// signal is acted on soon) and replays what the guest has printed so far, then what it prints
// meanwhile. A call may end in many ways while the guest has yet to print the line (its own
// deadline, the node's relay answering UNAVAILABLE when the call is cancelled under it, the
// VM manager refusing a console that is not ready, no tunnel session for a moment): none of
// them ends the wait, which goes on until the limit has passed or the VM is gone. A line counts
// only once it has ended: the replay stops wherever a call is cut, so the text after a prefix may
// be a half line.
//
// Pure logic over the callbacks it is given; it runs on the caller's thread and sleeps only
// between calls that came back early.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::e2e {

// Every line of `output` that has ended ("\n"), without its line end ("\r\n" or "\n"); the text
// after the last "\n" is left out.
std::vector<std::string_view> whole_lines(std::string_view output);

// The first whole line of `output` that contains `prefix`, from the prefix on.
std::optional<std::string> whole_line_with(std::string_view output, std::string_view prefix);

// What one cut-short Console call gave.
struct ConsoleAnswer {
  std::string output;  // everything the call received
  int code = 0;        // the call's gRPC status code; -1: the control plane could not make it
  std::string message;
};

struct ConsoleWait {
  std::optional<std::string> line;  // the whole line, when one came
  std::optional<std::string> gone;  // why the VM is gone, when that ended the wait
  ConsoleAnswer last;               // the last call's answer
  std::chrono::milliseconds waited{0};
  int calls = 0;
};

struct ConsoleWaitHooks {
  // One call lasting at most the given slice.
  std::function<ConsoleAnswer(std::chrono::milliseconds slice)> call;
  // Why the VM is gone (deleted or stopped), or nothing while it is there.
  std::function<std::optional<std::string>()> vm_gone;
  // Called before every call; throws to end the wait (an interrupt).
  std::function<void()> check_interrupt;
};

// Calls until a whole line containing `prefix` has come, `limit` has passed or the VM is gone.
// Each call lasts at most `slice` (less when the limit is nearer); a call that came back before
// its slice without the line is followed by a pause of up to `pause`, so that a refusing peer is
// not asked in a tight loop.
ConsoleWait wait_for_console_line(std::string_view prefix, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds slice, std::chrono::milliseconds pause,
                                  const ConsoleWaitHooks& hooks);

}  // namespace kovra::e2e
