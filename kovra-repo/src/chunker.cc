/*
 * Turns slices of data into content-addressed blobs and back. Encoding hashes the raw bytes,
 * compresses them and keeps whichever form is worth storing; the resulting entry records both
 * lengths and the codec. Decoding is incremental: the decoder appends to the caller's vector as
 * pieces arrive through feed, and finish then checks length and digest. Until finish succeeds, the
 * appended bytes are unverified. The first failure is remembered, and later calls return it again.
 */
#include "kovra/repo/chunker.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "kovra/base/text.h"

namespace kovra::repo {

namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

RepoError zstd_error(std::string_view what, size_t code) {
  return RepoError::io(std::make_error_code(std::errc::io_error), fmt::format("zstd {}: {}", what, ZSTD_getErrorName(code)));
}

}  // namespace

std::string hex_digest(std::span<const uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return kovra::text::hex(md, len);
}

// An empty span counts as all zero, since there is no byte to disprove it.
bool is_all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// For 100 raw bytes, 94 compressed pays (9500 > 9400) but 95 does not (9500 > 9500 is false). An
// empty blob never pays, so it is stored raw. The 128-bit products cannot overflow for 64-bit
// lengths.
bool compression_pays(std::size_t raw_len, std::size_t compressed_len) {
  // 0.95 * raw > compressed, in integers so that the boundary is exact.
  return static_cast<unsigned __int128>(raw_len) * 95 > static_cast<unsigned __int128>(compressed_len) * 100;
}

// The narrowing of the stored size is lossless for a blob from encode_blob: the stored form is
// either the raw bytes or something shorter, and the raw size was checked to fit 32 bits.
ChunkEntry EncodedBlob::entry(uint64_t idx) const {
  return ChunkEntry{idx, digest, raw_len, static_cast<uint32_t>(stored.size()), codec};
}

RepoResult<EncodedBlob> encode_blob(std::span<const uint8_t> raw) {
  if (raw.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(RepoError::io(std::make_error_code(std::errc::value_too_large),
                                         fmt::format("blob of {} bytes exceeds the largest slice", raw.size())));
  }
  EncodedBlob blob;
  // The digest covers the raw bytes, not the stored ones, so it does not depend on the codec
  // chosen below, and finish can check it against decoded output.
  blob.digest = hex_digest(raw);
  blob.raw_len = static_cast<uint32_t>(raw.size());
  // The bound is zstd's worst case for this input size, so incompressible data still fits and
  // reaches the comparison below.
  std::vector<uint8_t> compressed(ZSTD_compressBound(raw.size()));
  size_t n = ZSTD_compress(compressed.data(), compressed.size(), raw.data(), raw.size(), kZstdLevel);
  if (ZSTD_isError(n)) return std::unexpected(zstd_error("compression", n));
  if (compression_pays(raw.size(), n)) {
    compressed.resize(n);
    blob.codec = Codec::Zstd;
    blob.stored = std::move(compressed);
  } else {
    blob.codec = Codec::Raw;
    blob.stored.assign(raw.begin(), raw.end());
  }
  return blob;
}

RepoResult<void> put_content_blob(const S3Client& client, std::string_view scope, std::string_view digest,
                                  std::vector<uint8_t> stored) {
  return client.put(blob_key(scope, digest), std::move(stored));
}

// 64 characters are the 32 bytes of a SHA-256 in hexadecimal. Upper case is refused because
// digests serve as object keys and are compared as text, so each must have one spelling.
bool is_hex_digest(std::string_view digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct BlobDecoder::Zstd {
  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx;
};

BlobDecoder::BlobDecoder(const ChunkEntry& entry, std::vector<uint8_t>& out)
    : entry_(entry), out_(out), base_(out.size()) {}

// Defaulted here, where Zstd is a complete type and can be destroyed.
BlobDecoder::~BlobDecoder() = default;

// Keeps the caller's earlier bytes and what was decoded so far, but drops space grown ahead. The
// minimum matters when the spare byte was hit: with raw_len 10 and decoded_ 11, only 10 bytes are
// in out_.
RepoResult<void> BlobDecoder::failed(RepoError error) {
  out_.resize(base_ + std::min<uint64_t>(decoded_, entry_.raw_len));
  error_ = error;
  return std::unexpected(std::move(error));
}

RepoResult<void> BlobDecoder::feed(std::span<const uint8_t> stored) {
  if (error_) return std::unexpected(*error_);
  if (entry_.codec == Codec::Raw) {
    // decoded_ never exceeds raw_len here, so the subtraction cannot wrap. With raw_len 10 and 8
    // bytes decoded, a piece of 3 is refused before anything is appended.
    if (stored.size() > entry_.raw_len - decoded_) {
      return failed(RepoError::integrity(fmt::format("chunk {} decoded to {} bytes, manifest says {}", entry_.digest,
                                                     decoded_ + stored.size(), entry_.raw_len)));
    }
    out_.insert(out_.end(), stored.begin(), stored.end());
    decoded_ += stored.size();
    return {};
  }
  return pump(stored);
}

// Runs the decompressor over `stored` (empty: flush what it holds) until the
// input is used up and it has no more output for it. Output goes straight into
// out_, which grows a step at a time ahead of the decoded bytes (finish and
// failures trim it) and never past raw_len, so a caller that reserved raw_len
// bytes never sees its buffer moved. Once raw_len bytes are decoded, the
// decompressor gets one spare byte outside out_, so that passing it shows.
RepoResult<void> BlobDecoder::pump(std::span<const uint8_t> stored) {
  constexpr uint64_t kStep = 1 << 20;
  if (!zstd_) {
    zstd_ = std::make_unique<Zstd>();
    zstd_->dctx.reset(ZSTD_createDCtx());
    if (!zstd_->dctx) {
      return failed(RepoError::io(std::make_error_code(std::errc::not_enough_memory),
                                  "zstd decompressor: cannot be created"));
    }
  }
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  uint8_t spare = 0;
  while (true) {
    std::size_t at = base_ + decoded_;
    uint64_t room = uint64_t{entry_.raw_len} - decoded_;
    // Grows only once the previous step is full: a blob of 2.5 MiB takes the vector to 1, 2 and
    // then 2.5 MiB past base_. A wrong raw_len therefore costs memory only as far as real output
    // arrives.
    if (room > 0 && out_.size() <= at) {
      try {
        out_.resize(at + std::min(kStep, room));
      } catch (const std::bad_alloc&) {
        return failed(RepoError::io(std::make_error_code(std::errc::not_enough_memory),
                                    fmt::format("no memory for {} decoded bytes", decoded_ + std::min(kStep, room))));
      }
    }
    ZSTD_outBuffer o = room > 0 ? ZSTD_outBuffer{out_.data() + at, std::min<uint64_t>(out_.size() - at, room), 0}
                                : ZSTD_outBuffer{&spare, 1, 0};
    std::size_t in_before = in.pos;
    size_t ret = ZSTD_decompressStream(zstd_->dctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return failed(zstd_error("decompression", ret));
    decoded_ += o.pos;
    // A call that moved nothing (flushing after a finished frame) leaves the state as it was.
    if (in.pos > in_before || o.pos > 0) frame_done_ = ret == 0;
    if (decoded_ > entry_.raw_len) {
      return failed(RepoError::integrity(
          fmt::format("chunk {} decoded to {} bytes, manifest says {}", entry_.digest, decoded_, entry_.raw_len)));
    }
    // Input used up and room left over: nothing more comes out for this input.
    if (in.pos == in.size && o.pos < o.size) return {};
  }
}

RepoResult<void> BlobDecoder::finish() {
  if (error_) return std::unexpected(*error_);
  if (entry_.codec == Codec::Zstd) {
    if (auto flushed = pump({}); !flushed) return flushed;
    if (!frame_done_) {
      return failed(RepoError::io(std::make_error_code(std::errc::io_error), "zstd decompression: truncated frame"));
    }
    // Cuts off the part of the last growth step that no decoded byte filled.
    out_.resize(base_ + decoded_);
  }
  // Too much output has already been refused, so this catches blobs that end early. It precedes
  // the digest check to give the more precise error.
  if (decoded_ != entry_.raw_len) {
    return failed(RepoError::integrity(
        fmt::format("chunk {} decoded to {} bytes, manifest says {}", entry_.digest, decoded_, entry_.raw_len)));
  }
  // Hashes from base_ on, because the vector may hold earlier data of the caller.
  std::string got = hex_digest(std::span<const uint8_t>(out_).subspan(base_));
  if (got != entry_.digest) {
    return failed(RepoError::integrity(fmt::format("chunk digest mismatch: expected {}, got {}", entry_.digest, got)));
  }
  return {};
}

RepoResult<std::vector<uint8_t>> decode_blob(const ChunkEntry& entry, std::span<const uint8_t> stored) {
  std::vector<uint8_t> out;
  BlobDecoder decoder(entry, out);
  if (auto fed = decoder.feed(stored); !fed) return std::unexpected(std::move(fed.error()));
  if (auto done = decoder.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace kovra::repo
