// Server side of the system's gRPC services, over the framework's synchronous API.
//
// A `Router` is a grpc::Service whose methods are registered by exact path. Every method takes raw
// bytes from the framework, so that this layer (not protobuf) decides how a request is refused:
// - a path that names no registered method is answered at once with status 12 (UNIMPLEMENTED),
//   an empty body, and the connection stays usable (the framework's unknown-method answer);
// - a request message longer than kMaxMessageBytes ends the call with status 11 (OUT_OF_RANGE)
//   "Error, decoded message length too large: found {} bytes, the limit is: {} bytes";
// - a request message that does not decode ends the call with status 13 (INTERNAL) and the
//   decoder's text (kovra/rpc/codec.h); the handler never sees a partial request;
// - a unary or server-streaming call whose body holds no message gets status 13 "Missing request
//   message.".
// Responses are encoded with -0.0 normalised. Handlers run on the framework's threads and may
// block; a handler's non-OK status ends the call with that status.
//
// The framework's own receive limit must sit above kMaxMessageBytes for the limit above to be
// this layer's: build every server with `configure_server`.
//
// A method whose two directions must run apart from each other (a relay that may end the call
// while a read is still waiting) can be handed to the framework's callback API with
// `serve_by_callback`; its reactor reads and writes raw messages and applies the size limit and
// decoding itself (`read_limit_status`, `detail::decode_buffer`).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "kovra/rpc/codec.h"
#include "kovra/rpc/method.h"

namespace kovra::rpc {

// Largest request message a server accepts (4 MiB).
inline constexpr std::size_t kMaxMessageBytes = 4194304;
// Receive limit handed to the framework: messages between kMaxMessageBytes and this size are
// refused by this layer with the status above; larger ones by the framework itself, before they
// are held in memory whole.
inline constexpr int kFrameworkReceiveCap = 16 * 1024 * 1024;

// Framework settings shared by every server of the system: no message compression accepted,
// receive limit as above, no reuse of a busy port.
void configure_server(grpc::ServerBuilder& builder);

// Status for a request message of `size` bytes over the limit.
grpc::Status too_large(std::size_t size);
// Status for a message that does not decode.
grpc::Status decode_failure(const DecodeError& err);
// Status for a received message of `size` bytes: OK within the limit, else `too_large`.
grpc::Status read_limit_status(std::size_t size);

using RawStream = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

namespace detail {
// Next raw message of the call: nullopt at the end of the inbound stream, an error status when it
// is over the limit.
std::expected<std::optional<grpc::ByteBuffer>, grpc::Status> read_raw(RawStream& stream);
// Decodes one received message into `out`.
grpc::Status decode_buffer(const grpc::ByteBuffer& buffer, google::protobuf::Message& out);
grpc::ByteBuffer encode_buffer(const google::protobuf::Message& msg);
}  // namespace detail

// Inbound messages of a streaming call, decoded one by one.
template <typename Req>
class Inbound {
 public:
  explicit Inbound(RawStream& stream) : stream_(stream) {}

  // The next message; std::nullopt once the peer has finished sending; an error status when the
  // message is too large or does not decode, after which the stream yields nothing more.
  std::expected<std::optional<Req>, grpc::Status> next() {
    if (failed_) return std::optional<Req>();
    auto raw = detail::read_raw(stream_);
    if (!raw) {
      failed_ = true;
      return std::unexpected(raw.error());
    }
    if (!raw->has_value()) return std::optional<Req>();
    Req msg;
    if (grpc::Status st = detail::decode_buffer(**raw, msg); !st.ok()) {
      failed_ = true;
      return std::unexpected(st);
    }
    return std::optional<Req>(std::move(msg));
  }

 private:
  RawStream& stream_;
  bool failed_ = false;
};

// Outbound messages of a streaming call.
template <typename Resp>
class Outbound {
 public:
  explicit Outbound(RawStream& stream) : stream_(stream) {}

  // Sends one message; false when the call is gone.
  bool write(const Resp& msg) { return stream_.Write(detail::encode_buffer(msg)); }
  // Sends the initial metadata now, before any message: tells the client the stream is ready.
  void announce() { stream_.SendInitialMetadata(); }

 private:
  RawStream& stream_;
};

template <typename Req, typename Resp>
using UnaryHandler = std::function<grpc::Status(grpc::ServerContext&, const Req&, Resp&)>;
template <typename Req, typename Resp>
using ServerStreamingHandler = std::function<grpc::Status(grpc::ServerContext&, const Req&, Outbound<Resp>&)>;
template <typename Req, typename Resp>
using BidiHandler = std::function<grpc::Status(grpc::ServerContext&, Inbound<Req>&, Outbound<Resp>&)>;

class Router : public grpc::Service {
 public:
  template <typename Req, typename Resp>
  void add(const UnaryMethod<Req, Resp>& method, std::type_identity_t<UnaryHandler<Req, Resp>> handler) {
    add_raw(method.path, [h = std::move(handler)](grpc::ServerContext& ctx, RawStream& stream) {
      Req req;
      if (grpc::Status st = read_single(stream, req); !st.ok()) return st;
      Resp resp;
      grpc::Status st = h(ctx, req, resp);
      if (!st.ok()) return st;
      stream.Write(detail::encode_buffer(resp));
      return grpc::Status::OK;
    });
  }

  template <typename Req, typename Resp>
  void add(const ServerStreamingMethod<Req, Resp>& method, std::type_identity_t<ServerStreamingHandler<Req, Resp>> handler) {
    add_raw(method.path, [h = std::move(handler)](grpc::ServerContext& ctx, RawStream& stream) {
      Req req;
      if (grpc::Status st = read_single(stream, req); !st.ok()) return st;
      Outbound<Resp> out(stream);
      return h(ctx, req, out);
    });
  }

  using RawReactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;
  using RawReactorFactory = std::function<RawReactor*(grpc::CallbackServerContext*)>;

  // Serves the registered method `path` through the callback API from now on (before the
  // service is added to a server): `factory` makes the reactor of each call. False when no
  // method has that path.
  bool serve_by_callback(const char* path, RawReactorFactory factory);

  template <typename Req, typename Resp>
  void add(const BidiMethod<Req, Resp>& method, std::type_identity_t<BidiHandler<Req, Resp>> handler) {
    add_raw(method.path, [h = std::move(handler)](grpc::ServerContext& ctx, RawStream& stream) {
      Inbound<Req> in(stream);
      Outbound<Resp> out(stream);
      return h(ctx, in, out);
    });
  }

 private:
  using RawHandler = std::function<grpc::Status(grpc::ServerContext&, RawStream&)>;
  void add_raw(const char* path, RawHandler handler);
  static grpc::Status read_single(RawStream& stream, google::protobuf::Message& out);

  std::vector<std::string> paths_;  // registered paths, in the order of the framework's table
};

}  // namespace kovra::rpc
