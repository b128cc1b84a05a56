// Strict Protocol Buffers codec shared by every gRPC server and client of the system.
//
// `validate` walks the raw bytes of one message against its descriptor before anything is parsed
// and refuses what the wire rules forbid, which stock protobuf would accept or silently skip: a
// known field with the wrong wire type, invalid UTF-8 in a string or map text, a key beyond
// 32 bits, field number 0, wire types 6 and 7, truncated or over-long values, stray end-group tags
// and nesting deeper than 100 levels. A refusal names the path of (message, field) steps from the
// failing field outwards: "failed to decode Protobuf message: Nic.id: ListNicsResponse.nics:
// invalid string value: data is not UTF-8 encoded". Fields the message does not define are
// skipped and dropped. `decode` validates and then parses; `encode` writes a message after turning
// every floating-point -0.0 into +0.0, so that a zero is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "kovra/base/error.h"

namespace kovra::rpc {

// Why a message does not decode. `describe` gives the reason text that ends the error message.
enum class DecodeFault {
  InvalidVarint,            // "invalid varint"
  BufferUnderflow,          // "buffer underflow"
  DelimitedLengthExceeded,  // "delimited length exceeded"
  InvalidKey,               // "invalid key value: {}"
  InvalidWireTypeValue,     // "invalid wire type value: {}"
  WrongWireType,            // "invalid wire type: {} (expected {})"
  InvalidTag,               // "invalid tag value: 0"
  InvalidUtf8,              // "invalid string value: data is not UTF-8 encoded"
  UnexpectedEndGroup,       // "unexpected end group tag"
  RecursionLimit,           // "recursion limit reached"
};
std::string_view describe(DecodeFault fault);

// The error's message is the whole text: "failed to decode Protobuf message: " + steps + reason.
using DecodeError = Error<DecodeFault>;

// Nested messages (and unknown groups) may nest this many levels below the outermost message.
inline constexpr int kRecursionLimit = 100;

// Checks `bytes` against the wire rules for a message of type `type`.
Result<void, DecodeFault> validate(const google::protobuf::Descriptor* type,
                                   std::span<const std::uint8_t> bytes);

// Validates `bytes` and parses them into `out` (cleared first). On failure `out` is left cleared.
Result<void, DecodeFault> decode(std::span<const std::uint8_t> bytes, google::protobuf::Message& out);

inline Result<void, DecodeFault> decode(std::string_view bytes, google::protobuf::Message& out) {
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
}

template <typename T>
Result<T, DecodeFault> decode_as(std::string_view bytes) {
  T msg;
  if (auto r = decode(bytes, msg); !r) return std::unexpected(r.error());
  return msg;
}

// Replaces every -0.0 in float and double fields (nested messages and lists included) by +0.0.
void normalize_negative_zero(google::protobuf::Message& msg);

// Serialises `msg` with -0.0 normalised first (the message is copied only when it holds
// floating-point fields somewhere in its type).
std::string encode(const google::protobuf::Message& msg);

}  // namespace kovra::rpc
