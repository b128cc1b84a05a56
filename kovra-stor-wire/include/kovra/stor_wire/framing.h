// Framing of the replica protocol. One frame carries one message:
//   u32 LE total length T (bytes after this field: 4 + H + D)
//   u32 LE header length H
//   H bytes of header (the message, compact little-endian serialization)
//   D bytes of data tail (the message's data)
// T may not exceed 100 MiB. There is no resynchronisation: after a decode error the
// stream cannot be trusted and its owner ends the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/error.h"
#include "kovra/stor_wire/bytes.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_wire {

enum class FrameErrorKind { Io, Serialize, TooLarge, Malformed };
std::string_view describe(FrameErrorKind kind);
using FrameError = kovra::Error<FrameErrorKind>;

namespace framing {

inline constexpr uint32_t kMaxFrame = 104857600;  // 100 MiB, the largest T

struct EncodedFrame {
  std::vector<uint8_t> head;  // T, H and the header: exactly 8 + H bytes
  Bytes data;                 // the message's data, shared (empty for variants without a tail)

  size_t size() const { return head.size() + data.size(); }
  // Both parts joined into one buffer.
  std::vector<uint8_t> contiguous() const;
};

// Encodes a frame; the message's data is shared, not copied. Fails with TooLarge when
// T would pass 100 MiB and with Serialize when the header cannot be encoded.
kovra::Result<EncodedFrame, FrameErrorKind> encode(const Message& message);

// Decodes the first frame of `input`: nullopt when more bytes are needed, else the
// message or the error. A whole frame is removed from `input` once present, even when
// it fails (Serialize, or Malformed for its header length). TooLarge and Malformed for
// a total length below 4 remove nothing. The data tail is a slice of the received
// bytes, not a copy.
kovra::Result<std::optional<Message>, FrameErrorKind> decode(InputBuffer& input);

// FrameError texts: "io: {}", "serialize: {}", "frame too large: {} bytes", "malformed frame".
FrameError io_error(std::string_view text);

}  // namespace framing

// The header alone, by the compact serialization rules (no length prefixes). Text that
// is not UTF-8 cannot be encoded (no peer could decode it); the error is a description.
std::expected<std::vector<uint8_t>, std::string> encode_header(const Message& message);
// Decodes one header; trailing bytes are ignored. The error is the serializer's text.
std::expected<Message, std::string> decode_header(std::span<const uint8_t> header);

}  // namespace kovra::stor_wire
