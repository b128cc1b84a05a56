/*
 * Turns messages into length-prefixed frames and back. A frame is a little-endian u32 T, a u32 H,
 * H header bytes and then a data tail; T counts everything after itself, so the tail is T - 4 - H
 * bytes. encode keeps head and data apart so that the data need not be copied, and decode takes
 * one frame at a time off the front of the buffer, an empty optional meaning that more bytes are
 * needed.
 */
#include "kovra/stor_wire/framing.h"

#include <fmt/format.h>

#include <cstring>

namespace kovra::stor_wire {

std::string_view describe(FrameErrorKind kind) {
  switch (kind) {
    case FrameErrorKind::Io: return "io";
    case FrameErrorKind::Serialize: return "serialize";
    case FrameErrorKind::TooLarge: return "frame too large";
    case FrameErrorKind::Malformed: return "malformed frame";
  }
  return "frame error";
}

namespace framing {
namespace {

uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

FrameError too_large(uint64_t total) {
  return FrameError(FrameErrorKind::TooLarge, fmt::format("frame too large: {} bytes", total));
}

FrameError serialize_error(std::string_view text) {
  return FrameError(FrameErrorKind::Serialize, fmt::format("serialize: {}", text));
}

}  // namespace

FrameError io_error(std::string_view text) { return FrameError(FrameErrorKind::Io, fmt::format("io: {}", text)); }

std::vector<uint8_t> EncodedFrame::contiguous() const {
  std::vector<uint8_t> out;
  out.reserve(size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.data(), data.data() + data.size());
  return out;
}

kovra::Result<EncodedFrame, FrameErrorKind> encode(const Message& message) {
  auto header = encode_header(message);
  if (!header) return std::unexpected(serialize_error(header.error()));
  Bytes data = message.data();
  // Summed in 64 bits so it cannot wrap before the limit check; passing that check is also what
  // makes the narrowing casts below exact.
  uint64_t total = uint64_t{4} + header->size() + data.size();
  if (total > kMaxFrame) return std::unexpected(too_large(total));
  EncodedFrame frame;
  frame.head.resize(8 + header->size());
  put_u32(frame.head.data(), static_cast<uint32_t>(total));
  put_u32(frame.head.data() + 4, static_cast<uint32_t>(header->size()));
  if (!header->empty()) std::memcpy(frame.head.data() + 8, header->data(), header->size());
  frame.data = std::move(data);
  return frame;
}

kovra::Result<std::optional<Message>, FrameErrorKind> decode(InputBuffer& input) {
  if (input.size() < 4) return std::optional<Message>();
  uint32_t total = read_u32(input.view().data());
  // Judged on the length word alone, with nothing consumed, so a huge T is refused at once instead
  // of being waited for.
  if (total > kMaxFrame) return std::unexpected(too_large(total));
  if (total < 4) return std::unexpected(FrameError(FrameErrorKind::Malformed));
  if (input.size() - 4 < total) return std::optional<Message>();

  Bytes frame = input.take_front(size_t{4} + total);
  uint32_t header_len = read_u32(frame.data() + 4);
  // The frame is already consumed here, so an error leaves the input at the next one. T = 8 leaves
  // room for 4 header bytes, and H = 5 is refused.
  if (header_len > total - 4) return std::unexpected(FrameError(FrameErrorKind::Malformed));

  auto message = decode_header(frame.span().subspan(8, header_len));
  if (!message) return std::unexpected(serialize_error(message.error()));
  size_t tail = total - 4 - header_len;
  if (tail > 0) message->set_data(frame.slice(8 + header_len, tail));
  return std::optional<Message>(std::move(*message));
}

}  // namespace framing
}  // namespace kovra::stor_wire
