// The pump between a control-plane connection and the gRPC server that serves it.
//
// gRPC cannot serve TLS on a connection it did not accept, so the tunnel gives gRPC one
// end of a Unix socketpair and this pump moves the bytes between the other end and the
// Stream (plain TCP or TLS) until either side ends: the peer closing the connection
// (PeerClosed), the gRPC transport closing its end (LocalClosed), a transport error
// (Failed) or stop() (Stopped). When the pump ends it closes both its socketpair end,
// so gRPC sees the connection go, and the Stream, after an orderly close_write when the
// local side ended first.
//
// Threading: one task per pump, in the Pump's TaskGroup, stopped and joined by stop() or
// the destructor. end(), error() and wait_until() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "kovra/base/sync/stop_event.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"
#include "kovra/node_agent/tunnel/stream.h"

namespace kovra::node_agent {

class Pump {
 public:
  enum class End { Running, PeerClosed, LocalClosed, Failed, Stopped };

  // Makes the socketpair and starts moving bytes. `local` receives the gRPC side's end
  // (non-blocking, close-on-exec), which the caller hands on to gRPC.
  static std::expected<std::unique_ptr<Pump>, std::string> start(std::unique_ptr<Stream> stream,
                                                                  kovra::UniqueFd& local);

  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Ends the pump (if it still runs) and joins its thread.
  void stop();
  // Waits until the pump has ended, `deadline` passes or `stop` is requested; returns
  // whether the pump has ended.
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  End end() const;
  // The transport error of a Failed end.
  std::string error() const;

 private:
  Pump(std::unique_ptr<Stream> stream, kovra::UniqueFd pump_end);
  void run(std::stop_token stop);
  void finish(End end, std::string error);

  std::unique_ptr<Stream> stream_;
  kovra::UniqueFd end_;  // the pump's end of the socketpair

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  End end_state_ = End::Running;
  std::string error_;
  kovra::sync::TaskGroup tasks_;  // declared last: stopped and joined first
};

}  // namespace kovra::node_agent
