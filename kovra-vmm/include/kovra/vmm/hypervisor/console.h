// The serial console of a running VM as a bidirectional stream, independent of the transport:
// the caller hands over the client's message stream and gets back the output channel, whose
// items are output chunks or a final status. Three kinds of call, by the recorded serial path:
// a recorded console (replay of the last 256 KiB of "console.log", then live output; input into
// the recorder's channel), a direct socket (no recorder registered), or a log file (kernel boot;
// input discarded).
//
// Threading: a call's two pumps run as tasks of the group the caller passes (one group per call);
// raising its stop ends them: blocked socket reads are shut down, file tails stop polling. The
// caller must also end the client stream (its reads block in the transport) before joining.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kovra/base/sync/mpsc.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/store/store.h"

namespace kovra::vmm {

// gRPC status codes used by the console.
enum class StatusCode : int {
  Ok = 0,
  InvalidArgument = 3,
  NotFound = 5,
  FailedPrecondition = 9,
  Internal = 13,
  Unavailable = 14,
};

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  friend bool operator==(const Status&, const Status&) = default;
};

struct ConsoleInput {
  std::string vm_id;
  std::string data;
};

// The client's half of a Console call, as the transport delivers it.
class ConsoleClientStream {
 public:
  virtual ~ConsoleClientStream() = default;
  // Blocks for the next message: a message, nothing at the end of the stream, or a receive error.
  virtual std::expected<std::optional<ConsoleInput>, std::string> next() = 0;
};

// One response item: a chunk of output bytes, or a status that ends the call.
using ConsoleOutput = std::variant<std::string, Status>;

// Capacity of a call's output channel.
inline constexpr size_t kConsoleOutputCapacity = 32;

// Sets up a call: reads the first message, checks the VM in the store (read only), starts the
// call's two pumps in `tasks` and returns the output. Refusals come back as the status to end
// the call with.
std::expected<sync::mpsc::Receiver<ConsoleOutput>, Status> open_console(const Hypervisor& hypervisor,
                                                                        const VmStore& store,
                                                                        std::shared_ptr<ConsoleClientStream> client,
                                                                        sync::TaskGroup& tasks);

}  // namespace kovra::vmm
