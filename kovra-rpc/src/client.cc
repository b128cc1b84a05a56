/*
 * Carries calls over gRPC as raw byte buffers, so that encode_buffer and decode_buffer, not the
 * framework, turn messages into bytes and back. One function runs a whole unary call; the other
 * only opens a stream and leaves its reads and writes to the caller.
 */
#include "kovra/rpc/client.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

namespace kovra::rpc::detail {

grpc::Status unary_raw(grpc::ChannelInterface& channel, const char* path, grpc::ClientContext& ctx,
                       const google::protobuf::Message& req, google::protobuf::Message& resp) {
  grpc::ByteBuffer out = encode_buffer(req);
  grpc::ByteBuffer in;
  grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      &channel, grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::NORMAL_RPC), &ctx, out, &in);
  if (!st.ok()) {
    // The framework's answer (status 12 with these words) to an OK call that carried no message.
    if (st.error_message() == "No message returned for unary request") {
      return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
    }
    // Other failures pass through unchanged; resp is touched only by the decode below.
    return st;
  }
  return decode_buffer(in, resp);
}

std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> open_stream(
    grpc::ChannelInterface& channel, const char* path, grpc::ClientContext& ctx) {
  // Server-streaming calls are opened as BIDI_STREAMING too: Client::open then writes the single
  // request and half-closes.
  return std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          &channel, grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::BIDI_STREAMING), &ctx));
}

}  // namespace kovra::rpc::detail
