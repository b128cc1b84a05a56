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

bool is_all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool compression_pays(std::size_t raw_len, std::size_t compressed_len) {
  // 0.95 * raw > compressed, in integers so that the boundary is exact.
  return static_cast<unsigned __int128>(raw_len) * 95 > static_cast<unsigned __int128>(compressed_len) * 100;
}

ChunkEntry EncodedBlob::entry(uint64_t idx) const {
  return ChunkEntry{idx, digest, raw_len, static_cast<uint32_t>(stored.size()), codec};
}

RepoResult<EncodedBlob> encode_blob(std::span<const uint8_t> raw) {
  if (raw.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(RepoError::io(std::make_error_code(std::errc::value_too_large),
                                         fmt::format("blob of {} bytes exceeds the largest slice", raw.size())));
  }
  EncodedBlob blob;
  blob.digest = hex_digest(raw);
  blob.raw_len = static_cast<uint32_t>(raw.size());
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

RepoResult<std::vector<uint8_t>> decode_blob(const ChunkEntry& entry, std::span<const uint8_t> stored) {
  std::vector<uint8_t> out;
  uint64_t decoded = 0;
  if (entry.codec == Codec::Raw) {
    out.assign(stored.begin(), stored.end());
    decoded = out.size();
  } else {
    std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
    if (!dctx) {
      return std::unexpected(RepoError::io(std::make_error_code(std::errc::not_enough_memory),
                                           "zstd decompressor: cannot be created"));
    }
    out.resize(entry.raw_len);
    // Output past raw_len only counts towards the reported length; it goes to a
    // scratch buffer so that a hostile frame cannot make us allocate its size.
    std::vector<uint8_t> scratch;
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    size_t last = 1;
    while (true) {
      bool into_out = decoded < out.size();
      if (!into_out && scratch.empty()) scratch.resize(ZSTD_DStreamOutSize());
      ZSTD_outBuffer o = into_out ? ZSTD_outBuffer{out.data() + decoded, out.size() - decoded, 0}
                                  : ZSTD_outBuffer{scratch.data(), scratch.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(last)) return std::unexpected(zstd_error("decompression", last));
      decoded += o.pos;
      // 0: the frame is decoded and flushed completely.
      if (last == 0 && in.pos == in.size) break;
      // Input used up and room left in the output: nothing more will come.
      if (in.pos == in.size && o.pos < o.size) break;
    }
    if (last != 0) {
      return std::unexpected(RepoError::io(std::make_error_code(std::errc::io_error),
                                           "zstd decompression: truncated frame"));
    }
    out.resize(std::min<uint64_t>(decoded, out.size()));
  }
  if (decoded != entry.raw_len) {
    return std::unexpected(RepoError::integrity(
        fmt::format("chunk {} decoded to {} bytes, manifest says {}", entry.digest, decoded, entry.raw_len)));
  }
  std::string got = hex_digest(out);
  if (got != entry.digest) {
    return std::unexpected(
        RepoError::integrity(fmt::format("chunk digest mismatch: expected {}, got {}", entry.digest, got)));
  }
  return out;
}

}  // namespace kovra::repo
