// Blob object protocol: the request and response messages, their compact byte
// encoding (little-endian fixed-width integers, u64-length-prefixed byte strings,
// u32 variant indices) and the framing on a byte stream (u32 big-endian body length,
// then the body). Decoders refuse malformed input with an `Encoding` error and never
// read past their input; encoders reference bulk payloads instead of copying them.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/base/error.h"
#include "kovra/base/uuid.h"

namespace kovra::obj_wire {

// Largest frame body accepted or sent in either direction: 64 MiB plus 4 KiB.
inline constexpr uint64_t kMaxFrame = 67112960;
// Largest blob payload a `Put` may carry: 64 MiB.
inline constexpr uint64_t kMaxBlob = 67108864;

// Failures of a connection or of a client call. The server raises only Io,
// Encoding and FrameTooLarge; the rest are what a client reports.
enum class WireErrorKind { Io, Encoding, FrameTooLarge, Server, UnexpectedResponse, CrcMismatch, Fenced };
std::string_view describe(WireErrorKind kind);
using WireError = kovra::Error<WireErrorKind>;
template <typename T>
using WireResult = kovra::Result<T, WireErrorKind>;

// Builders of the display texts ("io: {}", "frame too large: {} bytes (max {})", ...).
WireError io_error(int err);
WireError encoding_error(std::string_view what);
WireError frame_too_large(uint64_t length);
WireError server_error(std::string_view text);
WireError crc_mismatch(uint32_t got, uint32_t want);
WireError fenced_error(uint64_t floor);

// CRC-32C (Castagnoli) of a blob's bytes.
uint32_t blob_crc(std::span<const uint8_t> data);

struct BlobEntry {
  Uuid blob;
  uint64_t size = 0;
  uint32_t crc = 0;
  friend bool operator==(const BlobEntry&, const BlobEntry&) = default;
};

struct BlobStat {
  uint64_t size = 0;
  uint32_t crc = 0;
  friend bool operator==(const BlobStat&, const BlobStat&) = default;
};

// Requests; the variant index is the wire's variant index.
namespace req {
struct Put {
  uint32_t pg = 0;
  Uuid blob;
  std::vector<uint8_t> data;
  uint64_t epoch = 0;
};
struct Get {
  uint32_t pg = 0;
  Uuid blob;
};
struct Delete {
  uint32_t pg = 0;
  Uuid blob;
  uint64_t epoch = 0;
};
struct Stat {
  uint32_t pg = 0;
  Uuid blob;
};
struct List {
  uint32_t pg = 0;
};
struct Fence {
  uint32_t pg = 0;
  uint64_t epoch = 0;
};
}  // namespace req
using Req = std::variant<req::Put, req::Get, req::Delete, req::Stat, req::List, req::Fence>;

// Responses; the variant index is the wire's variant index.
namespace resp {
struct Done {  // Put stored (or already present with the same bytes)
  uint32_t crc = 0;
};
struct Blob {  // Get found the blob
  std::vector<uint8_t> data;
  uint32_t crc = 0;
};
struct NotFound {};
struct Deleted {
  bool existed = false;
};
struct Stat {
  std::optional<BlobStat> stat;
};
struct List {
  std::vector<BlobEntry> entries;
};
struct Epoch {  // Fence: the PG's floor after the request
  uint64_t floor = 0;
};
struct Fenced {  // Put or Delete below the PG's floor
  uint64_t floor = 0;
};
struct Err {
  std::string text;
};
}  // namespace resp
using Resp = std::variant<resp::Done, resp::Blob, resp::NotFound, resp::Deleted, resp::Stat, resp::List, resp::Epoch,
                          resp::Fenced, resp::Err>;

// One encoded frame: the 4-byte length prefix, then the body, as a list of byte
// ranges. Small fields live in the frame; bulk payloads are borrowed from the
// message, which must outlive the frame.
class Frame {
 public:
  uint64_t body_size() const { return body_size_; }
  // The whole frame (prefix and body) as I/O vectors for writev/sendmsg.
  std::vector<iovec> iov() const;
  // The whole frame as one byte string (tests and small messages).
  std::vector<uint8_t> bytes() const;

 private:
  friend class Encoder;
  struct Piece {
    const uint8_t* borrowed;  // null: `len` bytes of `owned_` from `offset`
    size_t offset;
    size_t len;
  };
  std::vector<uint8_t> owned_;
  std::vector<Piece> pieces_;
  uint64_t body_size_ = 0;
};

// Encodes a message into a frame. The frame's body may exceed kMaxFrame; senders check.
Frame encode_frame(const Req& req);
Frame encode_frame(const Resp& resp);
// A Put frame whose payload is borrowed from `data` rather than copied into a req::Put.
Frame encode_put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data, uint64_t epoch);

// Decodes one frame body. Bytes left over after the message are ignored. The body
// is taken by value so that a Put's or Blob's payload reuses its buffer.
WireResult<Req> decode_req(std::vector<uint8_t> body);
WireResult<Resp> decode_resp(std::vector<uint8_t> body);

}  // namespace kovra::obj_wire
