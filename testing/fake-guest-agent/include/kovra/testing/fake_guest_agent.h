// A stand-in for a pod's in-guest agent in tests: the process `kovra-fake-guest-agent` serves
// kovra.one.OneService on a Unix socket (where the fake hypervisor relays a pod's vsock
// connections), keeps the pods it was given in memory and answers from them, and appends every
// call to a log before it acts on it.
//
// Scripting: a JSON object, read again for every call, maps a method name ("CreatePod",
// "StartPod", "StopPod", "GetPod", "SyncPod", "Logs", "LogStream", "GetMetrics",
// "GetNetworkInfo") to what the method does, in this order:
//   "delay_ms": n          answer only after n milliseconds (the caller may give up first)
//   "hang": true           never answer (streams: after their items); the call ends when the
//                          caller gives up
//   "refuse": {"code": c, "message": m}   answer that status (streams: after their items)
//   "answer": {...}        unary: fields set here (protobuf JSON names) replace the default
//                          answer's; streams: an array of the items to send
//   "count": n             streams: then n more items made from "item" (default: an empty
//                          item), each with its position (1, 2, ...) as `next_offset`
//   "endless": true        streams: such items without end, until the caller goes away
//   "item_delay_ms": n     streams: pause between items
//   "ignore": true         StopPod: answer the pod as it is, without stopping it
//   "container": {...}     GetPod, SyncPod, CreatePod, StartPod: merged into every container
//   "long_text_bytes": n   the same: every container's error_message and result get n bytes
// A stream whose caller goes away is logged as a call of "<method>.cancelled" with its request.
// Default answers: the pod as created (state 1, its containers state 1), started (state 3, its
// containers state 2 with a start time) or stopped (state 5); NOT_FOUND "pod {} not found" for
// an unknown pod (CreatePod and StopPod excepted); empty metrics and network information; streams
// with no items.
//
// Threading: a FakeGuestAgent may be used from any thread; the process is ended (SIGTERM, then
// SIGKILL) when it is destroyed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace kovra::testing {

class FakeGuestAgent {
 public:
  // Starts `binary` (the built kovra-fake-guest-agent by default) on `socket` with `script`, and
  // waits until it accepts connections. Its script and call log live beside the socket.
  static std::expected<std::unique_ptr<FakeGuestAgent>, std::string> start(
      const std::filesystem::path& socket, const nlohmann::json& script = nlohmann::json::object(),
      const std::string& binary = KOVRA_FAKE_GUEST_AGENT);
  ~FakeGuestAgent();
  FakeGuestAgent(const FakeGuestAgent&) = delete;
  FakeGuestAgent& operator=(const FakeGuestAgent&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

  // Replaces the script (atomically: a call never sees half of it).
  void set_script(const nlohmann::json& script) const;

  struct Call {
    std::string method;
    std::string request;  // the request message's bytes as received
  };
  // Every call received so far, in order; only those of `method` when it is given.
  std::vector<Call> calls(std::string_view method = {}) const;
  // The requests of `method` decoded as `M`.
  template <typename M>
  std::vector<M> requests(std::string_view method) const {
    std::vector<M> out;
    for (const auto& c : calls(method)) {
      M m;
      m.ParseFromString(c.request);
      out.push_back(std::move(m));
    }
    return out;
  }
  // Waits up to `timeout_ms` until at least `count` calls of `method` arrived.
  bool wait_calls(std::string_view method, size_t count, int timeout_ms = 10000) const;

 private:
  FakeGuestAgent() = default;

  pid_t pid_ = -1;
  std::filesystem::path socket_, script_, log_, output_;
};

}  // namespace kovra::testing
