// Client side of the system's gRPC services: calls by path over any channel, with the strict
// decoder (kovra/rpc/codec.h) applied to every response message. A response that does not decode
// fails the call with status 13 (INTERNAL) and the decoder's text; a unary call answered without a
// message fails with status 13 "Missing response message.".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "kovra/rpc/method.h"
#include "kovra/rpc/server.h"

namespace kovra::rpc {

namespace detail {
grpc::Status unary_raw(grpc::ChannelInterface& channel, const char* path, grpc::ClientContext& ctx,
                       const google::protobuf::Message& req, google::protobuf::Message& resp);
std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> open_stream(
    grpc::ChannelInterface& channel, const char* path, grpc::ClientContext& ctx);
}  // namespace detail

// A streaming call in progress. `send` and `finish_sending` feed the request stream; `next` reads
// the response stream.
template <typename Req, typename Resp>
class ClientStream {
 public:
  ClientStream(std::unique_ptr<grpc::ClientContext> ctx,
               std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream)
      : ctx_(std::move(ctx)), stream_(std::move(stream)) {}

  // Sends one request message; false when the call is gone.
  bool send(const Req& msg) { return stream_->Write(detail::encode_buffer(msg)); }
  // Sends a message given as its encoded bytes (relays, and tests of malformed input).
  bool send_encoded(std::string_view bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    return stream_->Write(grpc::ByteBuffer(&slice, 1));
  }
  // Half-closes the request stream.
  bool finish_sending() { return stream_->WritesDone(); }
  // Blocks until the server has sent its initial metadata (a server that announces itself does
  // so once it is ready, e.g. subscribed to what it streams).
  void wait_for_initial_metadata() { stream_->WaitForInitialMetadata(); }

  // The next response; std::nullopt when the server ended the call with OK; the call's status
  // otherwise (a response that does not decode cancels the call and gives status 13).
  std::expected<std::optional<Resp>, grpc::Status> next() {
    if (done_) return std::unexpected(final_);
    grpc::ByteBuffer buffer;
    if (!stream_->Read(&buffer)) {
      done_ = true;
      final_ = stream_->Finish();
      if (final_.ok()) return std::optional<Resp>();
      return std::unexpected(final_);
    }
    Resp msg;
    if (grpc::Status st = detail::decode_buffer(buffer, msg); !st.ok()) {
      ctx_->TryCancel();
      stream_->Finish();
      done_ = true;
      final_ = st;
      return std::unexpected(st);
    }
    return std::optional<Resp>(std::move(msg));
  }

  grpc::ClientContext& context() { return *ctx_; }

 private:
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
  bool done_ = false;
  grpc::Status final_ = grpc::Status::OK;
};

// A client of one service over a shared channel. Copies share the channel.
class Client {
 public:
  explicit Client(std::shared_ptr<grpc::ChannelInterface> channel) : channel_(std::move(channel)) {}

  template <typename Req, typename Resp>
  std::expected<Resp, grpc::Status> call(const UnaryMethod<Req, Resp>& method, const Req& req,
                                         grpc::ClientContext* ctx = nullptr) const {
    grpc::ClientContext local;
    Resp resp;
    grpc::Status st = detail::unary_raw(*channel_, method.path, ctx != nullptr ? *ctx : local, req, resp);
    if (!st.ok()) return std::unexpected(st);
    return resp;
  }

  // Server-streaming call: the request is sent whole, then responses are read with `next`.
  template <typename Req, typename Resp>
  ClientStream<Req, Resp> open(const ServerStreamingMethod<Req, Resp>& method, const Req& req,
                               std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    if (!ctx) ctx = std::make_unique<grpc::ClientContext>();
    auto stream = detail::open_stream(*channel_, method.path, *ctx);
    ClientStream<Req, Resp> call(std::move(ctx), std::move(stream));
    call.send(req);
    call.finish_sending();
    return call;
  }

  template <typename Req, typename Resp>
  ClientStream<Req, Resp> open(const BidiMethod<Req, Resp>& method,
                               std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    if (!ctx) ctx = std::make_unique<grpc::ClientContext>();
    auto stream = detail::open_stream(*channel_, method.path, *ctx);
    return ClientStream<Req, Resp>(std::move(ctx), std::move(stream));
  }

  const std::shared_ptr<grpc::ChannelInterface>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

}  // namespace kovra::rpc
