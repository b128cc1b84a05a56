// Compact binary serialization of message headers: fixed-width little-endian integers,
// u32 enum indices, u64 counts before sequences and text, one tag byte before optional
// values; no field tags, padding or alignment. Each message lists its fields once
// (`fields` below) and the writer, the reader and the debug renderer walk that list.
#include "kovra/base/text.h"
#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstring>
#include <type_traits>

#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_wire {
namespace {

// Ignores const on M, so one field list serves the writer and the debug renderer, which pass const
// messages, as well as the reader, which passes a mutable one.
template <typename M, typename T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

// ---- field lists, in wire order -----------------------------------------------------

template <typename F> void fields(Is<Hello> auto& m, F&& f) { f("version", m.version); f("agent_id", m.agent_id); f("session_uuid", m.session_uuid); }
// The order of the f calls is the wire layout. Swapping two of them still compiles but changes the
// bytes, because the names reach only the debug renderer and are not encoded.
template <typename F> void fields(Is<HelloAck> auto& m, F&& f) { f("version", m.version); f("repair_addr", m.repair_addr); }
template <typename F> void fields(Is<VersionMismatch> auto& m, F&& f) { f("expected", m.expected); }
// With no fields, the encoded header is just the message index.
template <typename F> void fields(Is<Ping> auto&, F&&) {}
template <typename F> void fields(Is<Pong> auto&, F&&) {}
template <typename F> void fields(Is<OpenChunk> auto& m, F&& f) {
  f("req", m.req); f("volume_id", m.volume_id); f("chunk_idx", m.chunk_idx); f("generation", m.generation);
  f("epoch", m.epoch); f("encrypted", m.encrypted); f("read_only", m.read_only);
}
template <typename F> void fields(Is<ChunkOpened> auto& m, F&& f) { f("req", m.req); f("session", m.session); f("geom", m.geom); }
template <typename F> void fields(Is<ChunkFenced> auto& m, F&& f) { f("req", m.req); f("error", m.error); }
template <typename F> void fields(Is<CloseChunk> auto& m, F&& f) { f("session", m.session); }
template <typename F> void fields(Is<CloseChunkAck> auto& m, F&& f) { f("session", m.session); }
template <typename F> void fields(Is<ExtentVersionsPlease> auto& m, F&& f) {
  f("session", m.session); f("none_holds", m.none_holds);
}
template <typename F> void fields(Is<ExtentVersions> auto& m, F&& f) {
  f("session", m.session); f("gens", m.gens); f("flushes", m.flushes); f("fingerprints", m.fingerprints);
  f("lacks", m.lacks); f("member_since", m.member_since); f("data_since", m.data_since);
  f("shown_since", m.shown_since); f("lost", m.lost);
}
// Shared by Write and WriteUnwritten, whose headers differ only in the message index. The block
// data is not listed, as it travels outside the header.
template <typename F> void write_fields(auto& m, F&& f) {
  f("session", m.session); f("job", m.job); f("deps", m.deps); f("start_block", m.start_block); f("ctxs", m.ctxs);
}
template <typename F> void fields(Is<Write> auto& m, F&& f) { write_fields(m, f); }
template <typename F> void fields(Is<WriteUnwritten> auto& m, F&& f) { write_fields(m, f); }
// The result is encoded by whichever overload fits its type in m, so acks with different success
// values can share this list.
template <typename F> void ack_fields(auto& m, F&& f) { f("session", m.session); f("job", m.job); f("result", m.result); }
template <typename F> void fields(Is<WriteAck> auto& m, F&& f) { ack_fields(m, f); }
template <typename F> void fields(Is<Flush> auto& m, F&& f) {
  f("session", m.session); f("job", m.job); f("deps", m.deps); f("flush_number", m.flush_number);
  f("generation", m.generation); f("epoch", m.epoch); f("snapshot", m.snapshot); f("extent_limit", m.extent_limit);
}
template <typename F> void fields(Is<FlushAck> auto& m, F&& f) { ack_fields(m, f); }
template <typename F> void fields(Is<Barrier> auto& m, F&& f) { f("session", m.session); f("job", m.job); f("deps", m.deps); }
template <typename F> void fields(Is<BarrierAck> auto& m, F&& f) { ack_fields(m, f); }
template <typename F> void fields(Is<Read> auto& m, F&& f) {
  f("session", m.session); f("job", m.job); f("deps", m.deps); f("start_block", m.start_block); f("count", m.count);
}
template <typename F> void fields(Is<ReadAck> auto& m, F&& f) { ack_fields(m, f); }
// Common prefix of the extent reconciliation messages. Callers append their own fields after it,
// so a field added here shifts the layout of every message that uses it.
template <typename F> void recon_fields(auto& m, F&& f) { f("session", m.session); f("recon", m.recon); f("extent", m.extent); }
template <typename F> void fields(Is<ExtentClose> auto& m, F&& f) { recon_fields(m, f); }
template <typename F> void fields(Is<ExtentFlush> auto& m, F&& f) {
  recon_fields(m, f); f("flush_number", m.flush_number); f("gen_number", m.gen_number);
}
template <typename F> void fields(Is<ExtentRepair> auto& m, F&& f) { recon_fields(m, f); f("source_repair_addr", m.source_repair_addr); }
template <typename F> void fields(Is<ExtentReopen> auto& m, F&& f) { recon_fields(m, f); }
template <typename F> void fields(Is<ReconAck> auto& m, F&& f) { f("session", m.session); f("recon", m.recon); f("result", m.result); }
template <typename F> void fields(Is<RepairReadRequest> auto& m, F&& f) { f("chunk", m.chunk); f("extent", m.extent); }
template <typename F> void fields(Is<RepairReadResponse> auto& m, F&& f) {
  f("result", m.result); f("extent", m.extent); f("gen_number", m.gen_number); f("flush_number", m.flush_number);
  f("blocks", m.blocks); f("births", m.births); f("ctxs", m.ctxs); f("data_since", m.data_since);
}
// Prefix of the live-repair requests, placed ahead of the extent and whatever else the message
// adds.
template <typename F> void live_fields(auto& m, F&& f) { f("session", m.session); f("job", m.job); f("deps", m.deps); }
template <typename F> void fields(Is<ExtentLiveClose> auto& m, F&& f) { live_fields(m, f); f("extent", m.extent); }
template <typename F> void fields(Is<ExtentLiveFlushClose> auto& m, F&& f) {
  live_fields(m, f); f("extent", m.extent); f("flush_number", m.flush_number); f("gen_number", m.gen_number);
}
template <typename F> void fields(Is<ExtentLiveRepair> auto& m, F&& f) {
  live_fields(m, f); f("extent", m.extent); f("source_repair_addr", m.source_repair_addr);
}
template <typename F> void fields(Is<ExtentLiveReopen> auto& m, F&& f) { live_fields(m, f); f("extent", m.extent); }
template <typename F> void fields(Is<ExtentLiveNoOp> auto& m, F&& f) { live_fields(m, f); }
template <typename F> void fields(Is<ExtentLiveAck> auto& m, F&& f) { ack_fields(m, f); }
template <typename F> void fields(Is<ErrorReport> auto& m, F&& f) { f("session", m.session); f("job", m.job); f("error", m.error); }
template <typename F> void fields(Is<CheckpointDrop> auto& m, F&& f) { f("chunk", m.chunk); f("checkpoint", m.checkpoint); }
template <typename F> void fields(Is<CheckpointDropAck> auto& m, F&& f) { f("result", m.result); }
template <typename F> void fields(Is<CheckpointDropIf> auto& m, F&& f) {
  f("chunk", m.chunk); f("checkpoint", m.checkpoint); f("take", m.take);
}
template <typename F> void fields(Is<CheckpointDropIfAck> auto& m, F&& f) {
  f("result", m.result); f("take", m.take); f("taken_us_ago", m.taken_us_ago);
}
template <typename F> void fields(Is<CheckpointDropIfTake> auto& m, F&& f) {
  f("chunk", m.chunk); f("checkpoint", m.checkpoint); f("drop", m.drop);
}
template <typename F> void fields(Is<CheckpointDropIfTakeAck> auto& m, F&& f) {
  f("result", m.result); f("copy", m.copy); f("taken_us_ago_min", m.taken_us_ago_min);
  f("taken_us_ago_max", m.taken_us_ago_max);
}
template <typename F> void fields(Is<RepairVersionsRequest> auto& m, F&& f) { f("chunk", m.chunk); f("checkpoint", m.checkpoint); }
template <typename F> void fields(Is<RepairVersionsResponse> auto& m, F&& f) {
  f("result", m.result); f("gens", m.gens); f("flushes", m.flushes); f("copy_flush", m.copy_flush);
}

// WireError fields by kind, in wire order.
template <typename F> void error_fields(auto& e, F&& f) {
  using K = WireError::Kind;
  // Reads e.kind to choose the fields, so the reader has to store the kind before calling this. An
  // empty name marks a payload that the debug renderer prints without a label.
  switch (e.kind) {
    case K::Fenced: f("reason", e.reason); f("current_generation", e.current_generation); f("current_epoch", e.current_epoch); break;
    case K::NotOpen: case K::OutOfBounds: break;
    case K::Corruption: case K::Io: case K::BadRequest: f("", e.text); break;
    case K::DepGated: f("", e.job); break;
  }
}

// Indexed by the numeric value of WireError::Kind, so the entries must follow the enum's order.
// The seven entries match the limit of 7 that the reader passes to index().
constexpr std::string_view kErrorNames[] = {"Fenced", "NotOpen", "OutOfBounds", "Corruption", "Io", "BadRequest", "DepGated"};

// ---- writer -------------------------------------------------------------------------

class Writer {
 public:
  std::vector<uint8_t> out;
  // The put methods return nothing, so writing carries on after a failure. encode_header tests
  // this string at the end and then discards the bytes.
  std::string error;  // first encoding failure

  template <std::integral T>
  void put(T v) {
    using U = std::make_unsigned_t<T>;
    // The unsigned copy keeps the shifts below free of sign extension. The low byte goes first
    // whatever the host's byte order: port 50057 is 0xC389 and is written as 89 C3.
    auto u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  // Needed beside the template because bool satisfies std::integral but std::make_unsigned_t does
  // not accept it. The non-template overload wins for a bool argument.
  void put(bool v) { out.push_back(v ? 1 : 0); }
  void put(SessionId v) { put(v.value); }
  void put(JobId v) { put(v.value); }
  void put(ReconId v) { put(v.value); }
  void put(FenceReason v) { put(static_cast<uint32_t>(v)); }
  // Writes no length, so the reader must know n from the format or from a value put before it.
  void raw(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
  // The fixed size is still preceded by a u64 count, as for a byte sequence, which makes 24 bytes
  // in total.
  void put(const kovra::Uuid& u) { put(uint64_t{16}); raw(u.bytes().data(), 16); }
  // An IPv4 address takes 4 + 4 + 2 = 10 bytes and an IPv6 one 4 + 16 + 2 = 22. The octets are
  // copied in their stored order, while the port is little-endian like other integers.
  void put(const SocketAddr& a) {
    put(static_cast<uint32_t>(a.family));
    raw(a.octets.data(), a.family == SocketAddr::Family::V4 ? 4 : 16);
    put(a.port);
  }
  void put(const std::string& s) {
    if (error.empty() && !kovra::text::valid_utf8(s)) error = "text is not valid UTF-8";
    // The count is in bytes, not characters, and there is no terminator.
    put(static_cast<uint64_t>(s.size()));
    raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  void put(const EncCtx& e) { raw(e.nonce.data(), 12); raw(e.tag.data(), 16); }
  void put(const BlockCtx& c) { put(c.hash); put(c.enc); }
  // Empty writes its kind alone. The reader makes the same choice by kind, so the two must change
  // together.
  void put(const ReadCtx& c) {
    put(static_cast<uint32_t>(c.kind));
    if (c.kind == ReadCtx::Kind::Plain) put(c.hash);
    if (c.kind == ReadCtx::Kind::Encrypted) put(c.enc);
  }
  void put(const ChunkGeom& g) { put(g.block_size); put(g.extent_size_blocks); put(g.extent_count); put(g.block_count); }
  // Both numbers are written for every kind, which keeps the layout the same whatever the kind is.
  void put(const TakeId& t) { put(static_cast<uint32_t>(t.kind)); put(t.first); put(t.second); }
  void put(const WireError& e) {
    put(static_cast<uint32_t>(e.kind));
    error_fields(e, [&](std::string_view, const auto& v) { put(v); });
  }
  template <typename T>
  void put(const std::optional<T>& o) {
    // has_value() returns bool, so this writes the one-byte tag that the reader checks for 0 or 1.
    put(o.has_value());
    if (o) put(*o);
  }
  // The writer emits the inner optional even when it is empty, as a 0 tag. A field missing
  // altogether is a case only the reader handles.
  template <typename T>
  void put(const Trailing<T>& t) {
    put(t.value);
  }
  template <typename T>
  void put(const std::vector<T>& v) {
    put(static_cast<uint64_t>(v.size()));
    for (const auto& e : v) put(e);
  }
  // Success carries no value, so it is just the u32 0. This overload is chosen over the
  // std::expected template below, which would have a value to write.
  void put(const Outcome& r) {
    put(uint32_t{r ? 0u : 1u});
    if (!r) put(r.error());
  }
  template <typename T>
  void put(const std::expected<T, WireError>& r) {
    put(uint32_t{r ? 0u : 1u});
    if (r) put(*r);
    else put(r.error());
  }
};

// ---- reader -------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  // The error text doubles as the failure flag. Once it is set, take() returns null and consumes
  // nothing, so callers can chain several get calls and test for failure once at the end.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string text) {
    // Keeps the first error, since later ones are usually consequences of it.
    if (error_.empty()) error_ = std::move(text);
  }

  const uint8_t* take(size_t n) {
    if (failed()) return nullptr;
    // Compares with what is left rather than computing pos_ + n, which could wrap for a huge n.
    // The subtraction cannot wrap, because pos_ advances only below, after this check.
    if (in_.size() - pos_ < n) {
      fail(fmt::format("unexpected end of header: needed {} more bytes at offset {}, {} left", n, pos_,
                       in_.size() - pos_));
      return nullptr;
    }
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }

  template <std::integral T>
  void get(T& v) {
    using U = std::make_unsigned_t<T>;
    // Null after a failure or at the end of the input, in which case v becomes 0.
    const uint8_t* p = take(sizeof(T));
    U u = 0;
    if (p)
      for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    v = static_cast<T>(u);
  }
  void get(bool& v) {
    const uint8_t* p = take(1);
    v = false;
    if (!p) return;
    // Accepting only 0 and 1 gives each bool a single encoding.
    if (*p > 1) return fail(fmt::format("invalid bool byte {}", *p));
    v = *p == 1;
  }
  // Checks an enum index before callers cast it, since the values later drive switches and name
  // tables. Index 5 with limit 4 fails, for example. A failure also returns 0, which is a valid
  // index too, so failed() is what tells them apart. Each limit passed in must grow with its enum.
  uint32_t index(uint32_t limit, std::string_view what) {
    uint32_t i = 0;
    get(i);
    if (!failed() && i >= limit) fail(fmt::format("invalid {} variant index {} (expected below {})", what, i, limit));
    return failed() ? 0 : i;
  }
  void get(SessionId& v) { get(v.value); }
  void get(JobId& v) { get(v.value); }
  void get(ReconId& v) { get(v.value); }
  void get(FenceReason& v) { v = static_cast<FenceReason>(index(3, "FenceReason")); }
  void get(kovra::Uuid& u) {
    uint64_t len = 0;
    get(len);
    if (failed()) return;
    if (len != 16) return fail(fmt::format("invalid UUID length {} (expected 16)", len));
    const uint8_t* p = take(16);
    if (!p) return;
    kovra::Uuid::Bytes b;
    std::memcpy(b.data(), p, 16);
    u = kovra::Uuid(b);
  }
  void get(SocketAddr& a) {
    // Clears the address first, so the 12 octets that IPv4 does not use are zero. The defaulted
    // operator== compares all 16 and would otherwise see leftovers.
    a = SocketAddr{};
    a.family = static_cast<SocketAddr::Family>(index(2, "socket address"));
    if (failed()) return;
    size_t n = a.family == SocketAddr::Family::V4 ? 4 : 16;
    if (const uint8_t* p = take(n)) std::memcpy(a.octets.data(), p, n);
    get(a.port);
  }
  void get(std::string& s) {
    uint64_t len = 0;
    get(len);
    if (failed()) return;
    // The length is compared as a u64 before the cast to size_t and before any allocation, so an
    // oversized count fails here. It also means the take below cannot come up short.
    if (len > in_.size() - pos_) return fail(fmt::format("unexpected end of header: text of {} bytes", len));
    const uint8_t* p = take(static_cast<size_t>(len));
    s.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    if (!kovra::text::valid_utf8(s)) fail("text is not valid UTF-8");
  }
  void get(EncCtx& e) {
    // Taking nonce and tag as one 28-byte piece fills both or neither.
    if (const uint8_t* p = take(28)) {
      std::memcpy(e.nonce.data(), p, 12);
      std::memcpy(e.tag.data(), p + 12, 16);
    }
  }
  void get(BlockCtx& c) { get(c.hash); get(c.enc); }
  void get(ReadCtx& c) {
    // Resets first, so a reused object does not keep a hash or enc that the new kind does not
    // carry.
    c = ReadCtx{};
    c.kind = static_cast<ReadCtx::Kind>(index(3, "ReadCtx"));
    if (c.kind == ReadCtx::Kind::Plain) get(c.hash);
    if (c.kind == ReadCtx::Kind::Encrypted) get(c.enc);
  }
  void get(ChunkGeom& g) { get(g.block_size); get(g.extent_size_blocks); get(g.extent_count); get(g.block_count); }
  void get(TakeId& t) {
    t = TakeId{};
    t.kind = static_cast<TakeId::Kind>(index(4, "TakeId"));
    get(t.first);
    get(t.second);
  }
  void get(WireError& e) {
    e = WireError{};
    // The kind must be in place before error_fields runs, because that function selects the fields
    // to read from it.
    e.kind = static_cast<WireError::Kind>(index(7, "WireError"));
    if (failed()) return;
    error_fields(e, [&](std::string_view, auto& v) { get(v); });
  }
  // Works only at the end of a message's field list, because absence is recognised by the header
  // having no bytes left. Several in a row are fine: if the first is missing, the later ones find
  // the same end and stay empty too.
  template <typename T>
  void get(Trailing<T>& t) {
    t.value.reset();
    if (!failed() && pos_ == in_.size()) return;  // sent by a node of an earlier release
    get(t.value);
  }
  template <typename T>
  void get(std::optional<T>& o) {
    const uint8_t* p = take(1);
    o.reset();
    if (!p) return;
    if (*p > 1) return fail(fmt::format("invalid option tag {}", *p));
    if (*p == 1) {
      // Decodes into a local, so o stays empty until the value has been read. If that read fails,
      // o may hold a partial value, and the reader's failed state marks it as unusable.
      T v{};
      get(v);
      o = std::move(v);
    }
  }
  template <typename T>
  void get(std::vector<T>& v) {
    uint64_t n = 0;
    get(n);
    v.clear();
    if (failed()) return;
    // The count is not trusted for memory: reserve at most 1 MiB worth of elements
    // and let a forged count run into the end of the header.
    v.reserve(static_cast<size_t>(std::min<uint64_t>(n, (1u << 20) / sizeof(T))));
    // Stops at the first failure. A count of a billion backed by ten elements ends at the
    // eleventh, where take() runs out of bytes, and the elements read so far stay in v.
    for (uint64_t i = 0; i < n && !failed(); ++i) {
      T e{};
      get(e);
      if (!failed()) v.push_back(std::move(e));
    }
  }
  void get(Outcome& r) {
    // A failed index also yields 0, so r then reads as success. Callers must rely on failed(), as
    // decode_header does by dropping the whole message.
    if (index(2, "result") == 0) {
      r = {};
      return;
    }
    WireError e;
    if (!failed()) get(e);
    r = std::unexpected(std::move(e));
  }
  template <typename T>
  void get(std::expected<T, WireError>& r) {
    uint32_t tag = index(2, "result");
    // Unlike the Outcome overload, this leaves r untouched when the tag cannot be read.
    if (failed()) return;
    if (tag == 0) {
      T v{};
      get(v);
      r = std::move(v);
    } else {
      WireError e;
      get(e);
      r = std::unexpected(std::move(e));
    }
  }

 private:
  std::span<const uint8_t> in_;
  // Offset of the next unread byte, at most in_.size().
  size_t pos_ = 0;
  std::string error_;
};

// ---- debug rendering ----------------------------------------------------------------

class Debug {
 public:
  std::string out;

  template <std::integral T>
  void put(T v) { out += fmt::format("{}", v); }
  void put(bool v) { out += v ? "true" : "false"; }
  void put(SessionId v) { out += fmt::format("SessionId({})", v.value); }
  void put(JobId v) { out += fmt::format("JobId({})", v.value); }
  void put(ReconId v) { out += fmt::format("ReconId({})", v.value); }
  void put(FenceReason v) { out += name_of(v); }
  void put(const kovra::Uuid& u) { out += u.to_string(); }
  void put(const SocketAddr& a) { out += a.to_string(); }
  // Escapes only the quote and the backslash, so the end of the text stays recognisable; other
  // characters, line breaks included, are printed as they are.
  void put(const std::string& s) {
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  template <size_t N>
  void put(const std::array<uint8_t, N>& a) {
    out += '[';
    // Prints bytes as decimal numbers, so 0x0A 0xFF becomes [10, 255].
    for (size_t i = 0; i < N; ++i) out += fmt::format("{}{}", i ? ", " : "", a[i]);
    out += ']';
  }
  void put(const EncCtx& e) {
    out += "EncCtx { nonce: ";
    put(e.nonce);
    out += ", tag: ";
    put(e.tag);
    out += " }";
  }
  void put(const BlockCtx& c) {
    out += fmt::format("BlockCtx {{ hash: {}, enc: ", c.hash);
    put(c.enc);
    out += " }";
  }
  void put(const ReadCtx& c) {
    switch (c.kind) {
      case ReadCtx::Kind::Empty: out += "Empty"; break;
      case ReadCtx::Kind::Plain: out += fmt::format("Plain {{ hash: {} }}", c.hash); break;
      case ReadCtx::Kind::Encrypted: out += "Encrypted { enc: "; put(c.enc); out += " }"; break;
    }
  }
  void put(const ChunkGeom& g) {
    out += fmt::format("ChunkGeom {{ block_size: {}, extent_size_blocks: {}, extent_count: {}, block_count: {} }}",
                       g.block_size, g.extent_size_blocks, g.extent_count, g.block_count);
  }
  void put(const TakeId& t) {
    constexpr std::string_view kinds[] = {"Unfinished", "Node", "Flush", "Witness"};
    // The table lookup needs a kind below 4. The reader's index limit ensures that for a decoded
    // TakeId.
    out += fmt::format("TakeId {{ kind: {}, first: {}, second: {} }}", kinds[static_cast<uint32_t>(t.kind)], t.first,
                       t.second);
  }
  void put(const WireError& e) {
    out += kErrorNames[static_cast<uint32_t>(e.kind)];
    // Three shapes result. Fenced prints labelled fields in braces, kinds with a single payload
    // print it in parentheses, as in Io("disk"), and kinds without fields print the bare name.
    bool named = e.kind == WireError::Kind::Fenced;
    bool any = false;
    error_fields(e, [&](std::string_view name, const auto& v) {
      // The first field opens the bracket and later ones add a comma. The closing bracket depends
      // on the same flag, so NotOpen gets neither.
      out += any ? ", " : (named ? " { " : "(");
      any = true;
      if (named) out += fmt::format("{}: ", name);
      put(v);
    });
    if (any) out += named ? " }" : ")";
  }
  template <typename T>
  void put(const Trailing<T>& t) {
    // Prints just the inner optional, so a trailing field looks like any other optional one.
    put(t.value);
  }
  template <typename T>
  void put(const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    put(*o);
    out += ')';
  }
  template <typename T>
  void put(const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      put(v[i]);
    }
    out += ']';
  }
  void put(const Outcome& r) {
    if (r) {
      out += "Ok(())";
      return;
    }
    out += "Err(";
    put(r.error());
    out += ')';
  }
  template <typename T>
  void put(const std::expected<T, WireError>& r) {
    out += r ? "Ok(" : "Err(";
    if (r) put(*r);
    else put(r.error());
    out += ')';
  }
};

// Indexed by a message's variant index, so the order must match the alternatives of MessageBody.
// The assertion below checks the number of names, not their order.
constexpr std::string_view kNames[] = {
    "Hello", "HelloAck", "VersionMismatch", "Ping", "Pong", "OpenChunk", "ChunkOpened", "ChunkFenced",
    "CloseChunk", "CloseChunkAck", "ExtentVersionsPlease", "ExtentVersions", "Write", "WriteUnwritten",
    "WriteAck", "Flush", "FlushAck", "Barrier", "BarrierAck", "Read", "ReadAck", "ExtentClose", "ExtentFlush",
    "ExtentRepair", "ExtentReopen", "ReconAck", "RepairReadRequest", "RepairReadResponse", "ExtentLiveClose",
    "ExtentLiveFlushClose", "ExtentLiveRepair", "ExtentLiveReopen", "ExtentLiveNoOp", "ExtentLiveAck",
    "ErrorReport", "CheckpointDrop", "CheckpointDropAck", "CheckpointDropIf", "CheckpointDropIfAck",
    "CheckpointDropIfTake", "CheckpointDropIfTakeAck", "RepairVersionsRequest", "RepairVersionsResponse"};
static_assert(std::size(kNames) == kMessageVariants);

// Turns the runtime index into a compile-time type by trying I = 0, 1, 2 and so on until it
// matches. Index 3 passes three instantiations and decodes in the fourth. An index beyond the last
// alternative would leave m unchanged, so the caller checks the range first.
template <size_t I = 0>
void decode_variant(uint32_t index, Reader& r, Message& m) {
  if constexpr (I < kMessageVariants) {
    if (index == I) {
      std::variant_alternative_t<I, MessageBody> body{};
      // The same field list the writer walked is walked here with references the reader fills. A
      // read failure does not stop the walk; the remaining gets consume nothing.
      fields(body, [&](std::string_view, auto& v) { r.get(v); });
      m = Message(std::move(body));
      return;
    }
    decode_variant<I + 1>(index, r, m);
  }
}

}  // namespace

std::string_view name_of(FenceReason reason) {
  switch (reason) {
    case FenceReason::StaleGeneration: return "StaleGeneration";
    case FenceReason::StaleEpoch: return "StaleEpoch";
    case FenceReason::NotActive: return "NotActive";
  }
  // Reached only for a value outside the enum, which the reader's limit of 3 keeps out of decoded
  // messages.
  return "FenceReason(?)";
}

std::string_view Message::name() const { return kNames[index()]; }

std::string Message::debug_string() const {
  Debug d;
  d.out += name();
  // Shared by the header fields and the data entry, so the brace opens once, before whichever
  // comes first, and closes only if it was opened. A Ping prints as its bare name.
  bool any = false;
  std::visit(
      [&](const auto& body) {
        fields(body, [&](std::string_view field, const auto& v) {
          d.out += any ? ", " : " { ";
          any = true;
          d.out += fmt::format("{}: ", field);
          d.put(v);
        });
      },
      body_);
  Bytes tail = data();
  // The messages whose payload is shown, by size only. The entry appears even for 0 bytes, which
  // makes a missing payload visible. A new message that carries data has to be added here.
  bool carries = is<Write>() || is<WriteUnwritten>() || is<ReadAck>() || is<RepairReadResponse>();
  if (carries) {
    d.out += any ? ", " : " { ";
    any = true;
    d.out += fmt::format("data: <{} bytes>", tail.size());
  }
  if (any) d.out += " }";
  return d.out;
}

// Encodes the index and the fields but not message.data(), which the caller has to send
// separately. The failure it reports is text that is not valid UTF-8.
std::expected<std::vector<uint8_t>, std::string> encode_header(const Message& message) {
  Writer w;
  w.put(message.index());
  std::visit([&](const auto& body) { fields(body, [&](std::string_view, const auto& v) { w.put(v); }); },
             message.body());
  // Tested after the walk, because the writer records an error without stopping.
  if (!w.error.empty()) return std::unexpected(std::move(w.error));
  return std::move(w.out);
}

std::expected<Message, std::string> decode_header(std::span<const uint8_t> header) {
  Reader r(header);
  uint32_t index = r.index(kMessageVariants, "Message");
  // Has to precede decoding: a failed index is returned as 0 and would otherwise select the first
  // message type.
  if (r.failed()) return std::unexpected(r.error());
  Message m;
  decode_variant(index, r, m);
  // A failure inside any field surfaces here, so a partly filled message does not reach the
  // caller.
  if (r.failed()) return std::unexpected(r.error());
  return m;
}

}  // namespace kovra::stor_wire
