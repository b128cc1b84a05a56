// One gRPC method of a service's table: its path, its kind, its request and response types.
// Servers dispatch and clients call by the path alone, byte for byte.
#pragma once

#include <string_view>

namespace kovra::rpc {

enum class Kind { Unary, ServerStreaming, BidiStreaming };

template <typename Req, typename Resp, Kind K>
struct Method {
  using Request = Req;
  using Response = Resp;
  static constexpr Kind kind = K;

  const char* path;  // "/<package>.<Service>/<Method>"
  const char* name;  // the method name as in the table, e.g. "ApplyAssignment"
};

template <typename Req, typename Resp>
using UnaryMethod = Method<Req, Resp, Kind::Unary>;
template <typename Req, typename Resp>
using ServerStreamingMethod = Method<Req, Resp, Kind::ServerStreaming>;
template <typename Req, typename Resp>
using BidiMethod = Method<Req, Resp, Kind::BidiStreaming>;

}  // namespace kovra::rpc
