/*
 * Sets up gRPC servers and carries calls as raw byte buffers, so that size checks and strict
 * decoding happen here and not inside gRPC. A handler registered with Router::add_raw receives a
 * raw stream; read_single takes a request from it through read_raw, which checks the size, and
 * decode_buffer, which fills the message. encode_buffer goes the other way for replies.
 * serve_by_callback switches a path to the callback API and finds it only after add_raw has
 * registered it.
 */
#include "kovra/rpc/server.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

namespace kovra::rpc {

void configure_server(grpc::ServerBuilder& builder) {
  // gRPC refuses a message above this cap before read_raw sees it, so too_large answers only for
  // sizes above kMaxMessageBytes that still fit under the cap.
  builder.SetMaxReceiveMessageSize(kFrameworkReceiveCap);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // With port reuse off, binding a port that another server holds fails instead of sharing its
  // connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

grpc::Status too_large(std::size_t size) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                  size, kMaxMessageBytes));
}

grpc::Status decode_failure(const DecodeError& err) {
  return grpc::Status(grpc::StatusCode::INTERNAL, err.message());
}

// The limit is inclusive: a message of exactly kMaxMessageBytes passes.
grpc::Status read_limit_status(std::size_t size) { return size > kMaxMessageBytes ? too_large(size) : grpc::Status::OK; }

namespace detail {

// Has three outcomes: a buffer, an empty optional when Read yields no message, or the status for a
// message that is too large.
std::expected<std::optional<grpc::ByteBuffer>, grpc::Status> read_raw(RawStream& stream) {
  grpc::ByteBuffer buffer;
  if (!stream.Read(&buffer)) return std::optional<grpc::ByteBuffer>();
  if (grpc::Status st = read_limit_status(buffer.Length()); !st.ok()) return std::unexpected(st);
  return std::optional<grpc::ByteBuffer>(std::move(buffer));
}

grpc::Status decode_buffer(const grpc::ByteBuffer& buffer, google::protobuf::Message& out) {
  std::vector<grpc::Slice> slices;
  if (grpc::Status st = buffer.Dump(&slices); !st.ok()) return st;
  Result<void, DecodeFault> r;
  // The decoder needs contiguous bytes. A single slice is decoded in place; several are joined
  // first, and a buffer with no slices becomes an empty input.
  if (slices.size() == 1) {
    r = decode(std::span(slices[0].begin(), slices[0].size()), out);
  } else {
    std::string flat;
    flat.reserve(buffer.Length());
    for (const grpc::Slice& s : slices) flat.append(reinterpret_cast<const char*>(s.begin()), s.size());
    r = decode(flat, out);
  }
  if (!r) return decode_failure(r.error());
  return grpc::Status::OK;
}

grpc::ByteBuffer encode_buffer(const google::protobuf::Message& msg) {
  // The slice takes ownership of the encoded text; no copy.
  auto* bytes = new std::string(encode(msg));
  // The string is passed separately from its data pointer because the deleter must free the string
  // object, not its characters.
  grpc::Slice slice(bytes->data(), bytes->size(), [](void* p) { delete static_cast<std::string*>(p); }, bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace detail

grpc::Status Router::read_single(RawStream& stream, google::protobuf::Message& out) {
  auto raw = detail::read_raw(stream);
  if (!raw) return raw.error();
  // No message at all is an error, but a message of zero bytes is a present buffer and goes on to
  // be decoded.
  if (!raw->has_value()) return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message.");
  return detail::decode_buffer(**raw, out);
}

bool Router::serve_by_callback(const char* path, RawReactorFactory factory) {
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] != path) continue;
    // The position in paths_ serves as gRPC's method index, which holds because add_raw appends to
    // both lists together. The service takes ownership of the handler.
    MarkMethodCallback(static_cast<int>(i),
                       new grpc::internal::CallbackBidiHandler<grpc::ByteBuffer, grpc::ByteBuffer>(std::move(factory)));
    return true;
  }
  return false;
}

// gRPC keeps the path pointer itself, so the characters must outlive the router; paths_ holds a
// copy for lookups only.
void Router::add_raw(const char* path, RawHandler handler) {
  paths_.emplace_back(path);
  // Every method is registered as a bidirectional raw stream: the wire form of a call does not
  // depend on its kind, and this keeps reading, size checks and decoding in our hands.
  AddMethod(new grpc::internal::RpcServiceMethod(
      path, grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<Router, grpc::ByteBuffer, grpc::ByteBuffer>(
          [h = std::move(handler)](Router*, grpc::ServerContext* ctx, RawStream* stream) { return h(*ctx, *stream); },
          this)));
}

}  // namespace kovra::rpc
