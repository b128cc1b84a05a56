// The channel to a pod's in-guest agent. The VM manager has no network path into a pod's guest:
// it connects to the hypervisor's hybrid vsock socket ("vsock.sock" in the VM directory), writes
// "CONNECT <port>\n", reads one answer line starting "OK", and from then on the Unix stream
// carries the guest port's bytes. The agent serves kovra.one.OneService on port 1024 over that
// stream; `OneClient` keeps one gRPC channel made from the connected descriptor.
//
// A channel made from a descriptor never reconnects by itself, so `OneClient` watches its
// connection (a duplicate of the descriptor, polled for hang-up before each call, and any call
// that fails UNAVAILABLE) and, when it has gone, dials and handshakes again for the next call.
// Dialling is bounded (5 s by default, and never past the caller's deadline).
//
// Threading: every function may be called from any thread; a OneClient is shared by the pod
// service's handlers. Its state mutex is held only for pointer work; a second mutex lets one
// caller at a time dial (the others wait for it, never past their deadline). No call holds
// either while it waits for the agent's answer. No threads are started here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include "kovra/base/error.h"
#include "kovra/base/unique_fd.h"
#include "kovra/one/one_service.h"

namespace kovra::vmm {

// The agent's gRPC port and the port the guest connects to when it is ready.
inline constexpr uint32_t kAgentPort = 1024;
inline constexpr uint32_t kReadyPort = 1025;
// Bound of one connection attempt: socket connection and handshake together.
inline constexpr std::chrono::milliseconds kVsockConnectTimeout{5000};
// The longest answer line the handshake reads.
inline constexpr size_t kHandshakeLineMax = 256;

// The guest context id of a VM: SipHash-1-3 (zero key) of the id's bytes followed by 0xFF,
// reduced into 3 ..= 2^32 - 2.
uint32_t vm_id_to_cid(std::string_view vm_id);

// <data_dir>/vm/<vm id>/vsock.sock
std::filesystem::path vsock_socket_path(const std::filesystem::path& data_dir, std::string_view vm_id);

enum class VsockErrorKind {
  Io,         // connecting, reading or writing failed (text: the system's)
  Handshake,  // the answer line does not start with "OK" ("vsock handshake failed: {}")
  TimedOut,   // no complete answer in time
};
std::string_view describe(VsockErrorKind kind);
using VsockError = Error<VsockErrorKind>;

// Writes "CONNECT <port>\n" and reads the answer line byte by byte, so nothing after its line
// feed is taken from the stream. Gives the answer trimmed of surrounding white space. Fails by
// `deadline`, on an answer that is not UTF-8, longer than kHandshakeLineMax bytes without a line
// feed, or that does not start with "OK".
Result<std::string, VsockErrorKind> vsock_connect_handshake(int fd, uint32_t port,
                                                            std::chrono::steady_clock::time_point deadline);

// Connects to the hybrid vsock socket and runs the handshake, within `timeout`.
Result<UniqueFd, VsockErrorKind> dial_vsock(const std::filesystem::path& socket, uint32_t port,
                                            std::chrono::milliseconds timeout);

// A gRPC channel over a stream that already carries the guest port's bytes (owns `fd`).
std::shared_ptr<grpc::Channel> channel_from_fd(UniqueFd fd);

// Dials and makes the channel: "Failed to connect via vsock: {}".
Result<std::shared_ptr<grpc::Channel>, VsockErrorKind> create_vsock_channel(const std::filesystem::path& socket,
                                                                           uint32_t port,
                                                                           std::chrono::milliseconds timeout);

// The pod service's client of one pod's agent.
class OneClient {
 public:
  // Dials the agent port once ("Connecting to one via vsock"); the error is create_vsock_channel's.
  static Result<std::shared_ptr<OneClient>, VsockErrorKind> connect(
      const std::filesystem::path& vsock_socket, std::chrono::milliseconds dial_timeout = kVsockConnectTimeout);

  // A channel whose connection was alive a moment ago: the current one, or a new one dialled
  // now when it has gone (bounded by the dial timeout and `deadline`). Unknown "Service was not
  // ready: {}" when no connection can be made.
  std::expected<std::shared_ptr<grpc::Channel>, grpc::Status> channel(std::chrono::steady_clock::time_point deadline);

  // One unary call on the agent with a deadline of `timeout` (and the caller's cancellation,
  // when `parent` is given). A call that fails UNAVAILABLE retires its connection.
  template <typename Req, typename Resp>
  std::expected<Resp, grpc::Status> call(const kovra::rpc::UnaryMethod<Req, Resp>& method, const Req& req,
                                         std::chrono::milliseconds timeout, const grpc::ServerContext* parent) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ch = channel(deadline);
    if (!ch) return std::unexpected(ch.error());
    auto ctx = context(deadline, parent);
    auto answer = kovra::rpc::Client(*ch).call(method, req, ctx.get());
    if (!answer) retire_if_gone(*ch, answer.error());
    return answer;
  }

  // The same, cancelled when `stop` is raised instead of with a caller (calls that must run to
  // their end whether or not their caller stays).
  template <typename Req, typename Resp>
  std::expected<Resp, grpc::Status> call(const kovra::rpc::UnaryMethod<Req, Resp>& method, const Req& req,
                                         std::chrono::milliseconds timeout, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ch = channel(deadline);
    if (!ch) return std::unexpected(ch.error());
    auto ctx = context(deadline, nullptr);
    std::stop_callback cancel(stop, [&ctx] { ctx->TryCancel(); });
    auto answer = kovra::rpc::Client(*ch).call(method, req, ctx.get());
    if (!answer) retire_if_gone(*ch, answer.error());
    return answer;
  }

  // A server-streaming call on the agent. It has no deadline of its own: the caller's deadline
  // and cancellation (from `parent`) reach the agent. Dialling is bounded by the dial timeout.
  // A stream that fails should be handed to `retire_if_gone`.
  template <typename Req, typename Resp>
  std::expected<std::pair<std::shared_ptr<grpc::Channel>, kovra::rpc::ClientStream<Req, Resp>>, grpc::Status> open(
      const kovra::rpc::ServerStreamingMethod<Req, Resp>& method, const Req& req, const grpc::ServerContext* parent) {
    auto ch = channel(std::chrono::steady_clock::now() + dial_timeout_);
    if (!ch) return std::unexpected(ch.error());
    auto stream = kovra::rpc::Client(*ch).open(method, req, context(kNoDeadline, parent));
    return std::make_pair(std::move(*ch), std::move(stream));
  }

  // Forgets the connection under `channel` when `status` says it has gone (UNAVAILABLE), so that
  // the next call dials again.
  void retire_if_gone(const std::shared_ptr<grpc::Channel>& channel, const grpc::Status& status);

  // How many connections this client has made (the first one included).
  uint64_t dials() const;

  // No deadline of the call's own (`context`).
  static constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();
  // A call context with `deadline` (none for kNoDeadline) that carries the caller's cancellation
  // and deadline when `parent` is given (for streaming calls made on `channel`).
  static std::unique_ptr<grpc::ClientContext> context(std::chrono::steady_clock::time_point deadline,
                                                      const grpc::ServerContext* parent);

 private:
  struct Connection {
    std::shared_ptr<grpc::Channel> channel;
    UniqueFd watch;  // a duplicate of the channel's descriptor, only polled
  };
  OneClient(std::filesystem::path socket, std::chrono::milliseconds dial_timeout, Connection first)
      : socket_(std::move(socket)), dial_timeout_(dial_timeout), current_(std::move(first)) {}
  static Result<Connection, VsockErrorKind> open_connection(const std::filesystem::path& socket,
                                                            std::chrono::milliseconds timeout);

  // Whether the current connection is there and its peer has not hung up (state_mu_ held).
  bool current_alive() const;

  const std::filesystem::path socket_;
  const std::chrono::milliseconds dial_timeout_;
  std::timed_mutex dial_mu_;  // held across a dial; before state_mu_
  mutable std::mutex state_mu_;
  Connection current_;  // channel empty once retired
  uint64_t dials_ = 1;
};

}  // namespace kovra::vmm
