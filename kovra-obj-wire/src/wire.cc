/*
 * Turns requests and responses into length-prefixed frames, and frame bodies back into requests
 * and responses. A frame is a four-byte big-endian body length and then the body, which opens with
 * a u32 variant index; all body integers are little-endian. EncodeVisitor feeds fields to an
 * Encoder, which builds a Frame from pieces that are either copied or borrowed from the message.
 * Decoding runs a Reader over the body alone, without the prefix. Indices, field order and widths
 * in EncodeVisitor must match decode_req and decode_resp exactly.
 */
#include "kovra/base/text.h"
#include "kovra/obj_wire/wire.h"

#include <cstring>

#include <fmt/format.h>

#include "kovra/base/crc32c.h"

namespace kovra::obj_wire {

std::string_view describe(WireErrorKind kind) {
  switch (kind) {
    case WireErrorKind::Io: return "io";
    case WireErrorKind::Encoding: return "encode/decode";
    case WireErrorKind::FrameTooLarge: return "frame too large";
    case WireErrorKind::Server: return "server";
    case WireErrorKind::UnexpectedResponse: return "unexpected response";
    case WireErrorKind::CrcMismatch: return "blob crc mismatch";
    case WireErrorKind::Fenced: return "fenced: writer epoch below the PG floor";
  }
  // Reached only by a value that matches no case. With no default above, a compiler that checks
  // enum switches can point out a kind that lacks a label.
  return "unknown wire error";
}

WireError io_error(int err) { return {WireErrorKind::Io, fmt::format("io: {}", errno_text(err))}; }
WireError encoding_error(std::string_view what) {
  return {WireErrorKind::Encoding, fmt::format("encode/decode: {}", what)};
}
WireError frame_too_large(uint64_t length) {
  return {WireErrorKind::FrameTooLarge, fmt::format("frame too large: {} bytes (max {})", length, kMaxFrame)};
}
WireError server_error(std::string_view text) { return {WireErrorKind::Server, fmt::format("server: {}", text)}; }
WireError crc_mismatch(uint32_t got, uint32_t want) {
  // Both sums print as eight hex digits with leading zeros, so 0x1a shows as 0000001a.
  return {WireErrorKind::CrcMismatch, fmt::format("blob crc mismatch: got {:08x}, want {:08x}", got, want)};
}
WireError fenced_error(uint64_t floor) {
  return {WireErrorKind::Fenced, fmt::format("fenced: writer epoch below the PG floor {}", floor)};
}

uint32_t blob_crc(std::span<const uint8_t> data) { return kovra::crc32c(data); }

// ---------------------------------------------------------------------------
// Encoding

std::vector<iovec> Frame::iov() const {
  std::vector<iovec> out;
  out.reserve(pieces_.size());
  for (const Piece& p : pieces_) {
    // Owned pieces are stored as offsets because owned_ may reallocate while encoding; they become
    // pointers only here. The result is valid while this Frame and the borrowed memory both live
    // unchanged.
    const uint8_t* base = p.borrowed ? p.borrowed : owned_.data() + p.offset;
    out.push_back(iovec{const_cast<uint8_t*>(base), p.len});
  }
  return out;
}

std::vector<uint8_t> Frame::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(4 + body_size_);
  for (const iovec& v : iov()) {
    auto* b = static_cast<const uint8_t*>(v.iov_base);
    out.insert(out.end(), b, b + v.iov_len);
  }
  return out;
}

// Appends fields to the frame's own buffer and cuts it into pieces around each large byte string.
// A Put of 5000 bytes gives three pieces: 44 owned bytes (prefix 4, index 4, pg 4, uuid 8 + 16,
// data length 8), the 5000 borrowed ones, and 8 owned bytes of epoch.
class Encoder {
 public:
  Encoder() { frame_.owned_.resize(4); }  // room for the length prefix

  void u8(uint8_t v) { frame_.owned_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void bytes(std::span<const uint8_t> b) {
    u64(b.size());
    // Short strings are copied; from 4096 bytes up only a pointer is kept, so the caller's memory
    // must outlive the Frame.
    if (b.size() < kBorrowAt) {
      frame_.owned_.insert(frame_.owned_.end(), b.begin(), b.end());
      return;
    }
    // The length just written must go out ahead of the borrowed bytes, so the owned run ends here.
    close_owned();
    frame_.pieces_.push_back({b.data(), 0, b.size()});
  }
  void text(std::string_view s) { bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  void uuid(const Uuid& u) { bytes(u.bytes()); }

  Frame finish() && {
    close_owned();
    uint64_t total = 0;
    for (const auto& p : frame_.pieces_) total += p.len;
    // The prefix sits in the first owned piece and was counted, but the length it carries covers
    // the body alone. For the 5000-byte Put that is 5052 - 4 = 5048.
    frame_.body_size_ = total - 4;
    // A body too large for the prefix is never sent (senders check kMaxFrame first).
    auto len = static_cast<uint32_t>(frame_.body_size_);
    // The prefix is big-endian, unlike the body fields: 1000 becomes 00 00 03 E8.
    for (int i = 0; i < 4; ++i) frame_.owned_[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    return std::move(frame_);
  }

 private:
  static constexpr size_t kBorrowAt = 4096;

  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) frame_.owned_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void close_owned() {
    // Skips the empty piece that two borrowed strings in a row, or one at the very end, would
    // otherwise leave.
    if (owned_mark_ < frame_.owned_.size()) {
      frame_.pieces_.push_back({nullptr, owned_mark_, frame_.owned_.size() - owned_mark_});
      owned_mark_ = frame_.owned_.size();
    }
  }

  Frame frame_;
  // Start of the owned bytes that belong to no piece yet.
  size_t owned_mark_ = 0;
};

namespace {

// Requests and responses are numbered separately, both from 0, so a body can be decoded only by a
// reader that knows which of the two it holds.
struct EncodeVisitor {
  Encoder& e;
  void operator()(const req::Put& r) { put(r.pg, r.blob, r.data, r.epoch); }
  // Takes loose fields so that encode_put can share this layout without first building a req::Put
  // around the data.
  void put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data, uint64_t epoch) {
    e.u32(0), e.u32(pg), e.uuid(blob), e.bytes(data), e.u64(epoch);
  }
  void operator()(const req::Get& r) { e.u32(1), e.u32(r.pg), e.uuid(r.blob); }
  void operator()(const req::Delete& r) { e.u32(2), e.u32(r.pg), e.uuid(r.blob), e.u64(r.epoch); }
  void operator()(const req::Stat& r) { e.u32(3), e.u32(r.pg), e.uuid(r.blob); }
  void operator()(const req::List& r) { e.u32(4), e.u32(r.pg); }
  void operator()(const req::Fence& r) { e.u32(5), e.u32(r.pg), e.u64(r.epoch); }

  void operator()(const resp::Done& r) { e.u32(0), e.u32(r.crc); }
  void operator()(const resp::Blob& r) { e.u32(1), e.bytes(r.data), e.u32(r.crc); }
  void operator()(const resp::NotFound&) { e.u32(2); }
  void operator()(const resp::Deleted& r) { e.u32(3), e.boolean(r.existed); }
  void operator()(const resp::Stat& r) {
    e.u32(4);
    // An optional is a tag byte, followed by the value only when the tag is 1.
    e.u8(r.stat ? 1 : 0);
    if (r.stat) e.u64(r.stat->size), e.u32(r.stat->crc);
  }
  void operator()(const resp::List& r) {
    e.u32(5);
    e.u64(r.entries.size());
    for (const auto& x : r.entries) e.uuid(x.blob), e.u64(x.size), e.u32(x.crc);
  }
  void operator()(const resp::Epoch& r) { e.u32(6), e.u64(r.floor); }
  void operator()(const resp::Fenced& r) { e.u32(7), e.u64(r.floor); }
  void operator()(const resp::Err& r) { e.u32(8), e.text(r.text); }
};

}  // namespace

// The Frame may point into `req` when a Put carries 4096 bytes or more, so `req` must outlive it.
Frame encode_frame(const Req& req) {
  Encoder e;
  std::visit(EncodeVisitor{e}, req);
  return std::move(e).finish();
}

Frame encode_put(uint32_t pg, const Uuid& blob, std::span<const uint8_t> data, uint64_t epoch) {
  Encoder e;
  EncodeVisitor{e}.put(pg, blob, data, epoch);
  return std::move(e).finish();
}

// Large Blob data and Err text are borrowed from `resp`, which must therefore outlive the Frame.
Frame encode_frame(const Resp& resp) {
  Encoder e;
  std::visit(EncodeVisitor{e}, resp);
  return std::move(e).finish();
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Reads fields from a body. The first failure is remembered; later reads return
// zeros, so a decoder checks `error()` once at the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  bool boolean() {
    uint8_t v = u8();
    if (v > 1) fail(fmt::format("invalid value: integer `{}`, expected a boolean", v));
    return v == 1;
  }
  bool option_tag() {
    uint8_t v = u8();
    if (v > 1) fail(fmt::format("invalid value: integer `{}`, expected an option tag 0 or 1", v));
    return v == 1;
  }
  // A byte string's position in the input: (offset, length), checked against the input's end.
  std::pair<size_t, size_t> bytes_at() {
    uint64_t len = u64();
    if (error_) return {0, 0};
    // Compares with what is left instead of adding to pos_, since a huge length could wrap the sum
    // and pass.
    if (len > in_.size() - pos_) {
      fail(fmt::format("byte string of {} bytes runs past the end of the frame", len));
      return {0, 0};
    }
    size_t at = pos_;
    // Steps over the string without copying it, so the fields behind it can be read before the
    // payload is moved.
    pos_ += static_cast<size_t>(len);
    return {at, static_cast<size_t>(len)};
  }
  std::string text() {
    auto [at, len] = bytes_at();
    auto s = in_.subspan(at, len);
    if (!error_ && !kovra::text::valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()))) fail("invalid utf-8 in text");
    if (error_) return {};
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }
  Uuid uuid() {
    // A uuid carries a length like any byte string, so it takes 8 + 16 = 24 bytes.
    uint64_t len = u64();
    if (!error_ && len != 16) fail(fmt::format("invalid length {}, expected a 16-byte uuid", len));
    Uuid::Bytes b{};
    if (!error_ && in_.size() - pos_ < 16) fail("unexpected end of frame");
    if (error_) return {};
    std::memcpy(b.data(), in_.data() + pos_, 16);
    pos_ += 16;
    return Uuid(b);
  }
  uint32_t variant(uint32_t count) {
    uint32_t v = u32();
    // An index out of range matches no case in the decoders. A body too short for an index yields
    // 0, so case 0 runs on zeros and the final error check rejects the result.
    if (!error_ && v >= count)
      fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", v, count));
    return v;
  }
  // An element count whose elements take at least `min_size` bytes each.
  uint64_t count(size_t min_size) {
    uint64_t n = u64();
    // Bounds the count before the caller reserves memory for it: with 72 bytes left and 36 per
    // element, 2 passes and 3 fails.
    if (!error_ && n > (in_.size() - pos_) / min_size) fail(fmt::format("list of {} elements runs past the end of the frame", n));
    return error_ ? 0 : n;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  uint64_t le(size_t n) {
    if (error_) return 0;
    if (in_.size() - pos_ < n) {
      fail("unexpected end of frame");
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{in_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }
  void fail(std::string what) {
    if (!error_) error_ = std::move(what);
  }

  std::span<const uint8_t> in_;
  // Never passes in_.size(), so the subtractions that compute the remaining bytes cannot wrap.
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

// Turns `body` into the payload at [at, at + len) without a second allocation.
std::vector<uint8_t> take_payload(std::vector<uint8_t>& body, size_t at, size_t len) {
  // The ranges may overlap, hence memmove. This overwrites the bytes a Reader over `body` looks
  // at, so all other fields must be read first.
  if (at > 0) std::memmove(body.data(), body.data() + at, len);
  body.resize(len);
  return std::move(body);
}

}  // namespace

// Takes the body by value so that a Put can keep its buffer as the payload. Bytes left over after
// the last field are ignored.
WireResult<Req> decode_req(std::vector<uint8_t> body) {
  Reader r(body);
  Req out;
  switch (r.variant(6)) {
    case 0: {
      req::Put p;
      p.pg = r.u32();
      p.blob = r.uuid();
      auto [at, len] = r.bytes_at();
      p.epoch = r.u64();
      // On failure the position may be a mere {0, 0}, so the body is left alone and the check
      // after the switch reports the error.
      if (r.error()) break;
      p.data = take_payload(body, at, len);
      out = std::move(p);
      break;
    }
    case 1: {
      req::Get g;
      g.pg = r.u32();
      g.blob = r.uuid();
      out = g;
      break;
    }
    case 2: {
      req::Delete d;
      d.pg = r.u32();
      d.blob = r.uuid();
      d.epoch = r.u64();
      out = d;
      break;
    }
    case 3: {
      req::Stat s;
      s.pg = r.u32();
      s.blob = r.uuid();
      out = s;
      break;
    }
    case 4: out = req::List{r.u32()}; break;
    case 5: {
      req::Fence f;
      f.pg = r.u32();
      f.epoch = r.u64();
      out = f;
      break;
    }
  }
  // One check covers every case; a partly filled `out` is dropped.
  if (r.error()) return std::unexpected(encoding_error(*r.error()));
  return out;
}

WireResult<Resp> decode_resp(std::vector<uint8_t> body) {
  Reader r(body);
  Resp out;
  switch (r.variant(9)) {
    case 0: out = resp::Done{r.u32()}; break;
    case 1: {
      auto [at, len] = r.bytes_at();
      // The crc lies behind the payload and has to be read before take_payload shifts the body. It
      // is passed on here, not compared with the data.
      uint32_t crc = r.u32();
      if (r.error()) break;
      out = resp::Blob{take_payload(body, at, len), crc};
      break;
    }
    case 2: out = resp::NotFound{}; break;
    case 3: out = resp::Deleted{r.boolean()}; break;
    case 4: {
      resp::Stat s;
      if (r.option_tag()) {
        BlobStat st;
        st.size = r.u64();
        st.crc = r.u32();
        s.stat = st;
      }
      out = s;
      break;
    }
    case 5: {
      resp::List l;
      // 36 is the encoded size of one entry: uuid 24, size 8, crc 4.
      uint64_t n = r.count(36);
      l.entries.reserve(n);
      // Stops at the first bad entry, such as one whose uuid length is not 16.
      for (uint64_t i = 0; i < n && !r.error(); ++i) {
        BlobEntry e;
        e.blob = r.uuid();
        e.size = r.u64();
        e.crc = r.u32();
        l.entries.push_back(e);
      }
      out = std::move(l);
      break;
    }
    case 6: out = resp::Epoch{r.u64()}; break;
    case 7: out = resp::Fenced{r.u64()}; break;
    case 8: out = resp::Err{r.text()}; break;
  }
  if (r.error()) return std::unexpected(encoding_error(*r.error()));
  return out;
}

}  // namespace kovra::obj_wire
