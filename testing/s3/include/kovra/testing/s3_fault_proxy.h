// An HTTP/1.1 proxy on loopback in front of an S3 server, for tests of repository faults.
//
// It forwards every request and response byte for byte, so that a request signed for the
// proxy's own address still verifies at the server (the Host header is passed on unchanged).
// For chosen object keys it answers 500 itself, cuts a response body short (half of it, then
// closes the connection) or holds the request back for a while (or until the fault is lifted)
// before forwarding it. It counts
// the GETs of every key, faulted ones included.
//
// A key is the request path after "/<bucket>/", without its query, as the client sent it
// (URI-encoded). Requests must carry their body with Content-Length; responses with
// Content-Length or without a body (the S3 server's GET answers are).
//
// Threading: one accept thread and one thread per client connection, owned by the proxy and
// stopped and joined by its destructor. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"

namespace kovra::testing {

class S3FaultProxy {
 public:
  enum class Fault {
    Status500,  // answered "500 InternalError" by the proxy; the server sees nothing
    CutBody,    // the server's status and headers, then half of the body, then the connection closes
    Delay,      // forwarded after the fault's delay, or at once when the fault is lifted meanwhile
  };
  struct FaultSpec {
    Fault fault = Fault::Status500;
    std::chrono::milliseconds delay{0};  // for Delay
  };

  // Listens on a free loopback port and forwards to 127.0.0.1:`upstream_port`.
  static std::expected<std::unique_ptr<S3FaultProxy>, std::string> start(uint16_t upstream_port);
  ~S3FaultProxy();
  S3FaultProxy(const S3FaultProxy&) = delete;
  S3FaultProxy& operator=(const S3FaultProxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;

  void set_fault(const std::string& key, FaultSpec spec);
  void clear_fault(const std::string& key);
  void clear_faults();

  // GETs of `key` so far.
  int gets(const std::string& key) const;
  std::map<std::string, int> all_gets() const;

 private:
  S3FaultProxy() = default;
  void accept_loop(std::stop_token stop);
  void serve(std::stop_token stop, kovra::UniqueFd client);
  std::optional<FaultSpec> fault_for(const std::string& key) const;

  uint16_t port_ = 0;
  uint16_t upstream_ = 0;
  kovra::UniqueFd listener_;
  mutable std::mutex mu_;
  std::map<std::string, FaultSpec> faults_;
  std::map<std::string, int> gets_;
  kovra::sync::TaskGroup tasks_;  // last: joined before the state above goes away
};

}  // namespace kovra::testing
