// The readiness signal of a pod's in-guest agent: once it is up, the guest connects to host port
// 1025, which the hypervisor's hybrid vsock device turns into a connection to the Unix socket
// "<vsock.sock>_1025". The pod start binds that socket before the VM boots (so a fast guest finds
// it) and waits for one connection; what the guest sends carries no meaning.
//
// The listener owns its socket file: `wait` removes it in every outcome, and so does the
// destructor of a listener that never waited. Only one connection is ever accepted.
//
// Threading: a listener belongs to the one pod start that made it; `wait` blocks the calling
// thread (polling its cancellation predicate) and starts no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "kovra/base/error.h"
#include "kovra/base/unique_fd.h"

namespace kovra::vmm {

// The wait's bound when nothing else is said.
inline constexpr std::chrono::milliseconds kReadyTimeout{10000};

enum class ReadyErrorKind {
  Io,         // binding or accepting failed (text: the system's)
  TimedOut,   // "Timeout waiting for ready signal"
  Cancelled,  // the caller gave up
};
std::string_view describe(ReadyErrorKind kind);
using ReadyError = Error<ReadyErrorKind>;

class ReadySignalListener {
 public:
  // Binds "<vsock_socket>_<port>", replacing a stale file left there.
  static Result<ReadySignalListener, ReadyErrorKind> bind(const std::filesystem::path& vsock_socket, uint32_t port);

  ReadySignalListener(ReadySignalListener&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  ReadySignalListener& operator=(ReadySignalListener&&) = delete;
  ~ReadySignalListener();

  const std::filesystem::path& path() const { return path_; }

  // Accepts one guest connection, reads once (at most 64 bytes) and closes it, all within
  // `timeout`; `cancelled` is asked about every 100 ms. The socket file is gone afterwards and
  // the listener closed ("Failed to accept: {}", "Timeout waiting for ready signal").
  Result<void, ReadyErrorKind> wait(std::chrono::milliseconds timeout, const std::function<bool()>& cancelled) &&;

 private:
  ReadySignalListener(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void close();

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace kovra::vmm
