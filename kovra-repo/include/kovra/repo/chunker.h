// Content-addressed blobs: digests, the blob encoding (zstd level 3 where it
// pays, raw otherwise), the upload of one blob and the checked decoding of a
// fetched one, whole or as it streams in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "kovra/repo/error.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/s3.h"

namespace kovra::repo {

// Slice (blob) size a backup cuts volumes into; the manifest's chunk_size.
inline constexpr uint64_t kSliceSize = 16777216;
// zstd level of compressed blobs.
inline constexpr int kZstdLevel = 3;

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string hex_digest(std::span<const uint8_t> bytes);

// True when every byte is zero (such slices are never stored).
bool is_all_zero(std::span<const uint8_t> bytes);

// Whether a compressed form is worth keeping: only when it is shorter than
// 95 % of the raw length (exactly 95 % is not).
bool compression_pays(std::size_t raw_len, std::size_t compressed_len);

// One slice ready for upload.
struct EncodedBlob {
  std::string digest;  // hex_digest of the raw bytes
  Codec codec = Codec::Raw;
  uint32_t raw_len = 0;
  std::vector<uint8_t> stored;  // the object's bytes

  // The manifest entry of this blob at slice index `idx`.
  ChunkEntry entry(uint64_t idx) const;
};

// Digests `raw` and compresses it in one shot at kZstdLevel, keeping the
// compressed form only when it pays. Fails with Io when compression fails or
// `raw` is longer than a manifest entry can describe (u32).
RepoResult<EncodedBlob> encode_blob(std::span<const uint8_t> raw);

// Uploads one blob under "<scope>chunks/<digest>" (`scope` already normalised).
// Identical content is simply uploaded again under the same key.
RepoResult<void> put_content_blob(const S3Client& client, std::string_view scope, std::string_view digest,
                                  std::vector<uint8_t> stored);

// True for 64 lower-case hexadecimal characters, the only form a digest takes
// (it becomes part of an object key).
bool is_hex_digest(std::string_view digest);

// Decodes one blob as its stored bytes arrive, appending the decoded bytes to
// `out` (which must outlive the decoder), and checks it against its entry at
// the end. The output never grows past raw_len: the first decoded byte beyond
// it ends the decoding with Integrity "chunk {} decoded to {} bytes, manifest
// says {}" (the count at that point, raw_len + 1 for zstd), so a small object
// that would expand without end costs at most raw_len bytes and the time to
// decode them. A broken zstd stream fails with Io. While decoding, `out` may
// hold spare bytes past the decoded ones; finish() and every failure trim it to
// the bytes decoded (partial content after a failure, which callers discard).
// After a failure the decoder takes no more input.
class BlobDecoder {
 public:
  BlobDecoder(const ChunkEntry& entry, std::vector<uint8_t>& out);
  ~BlobDecoder();
  BlobDecoder(const BlobDecoder&) = delete;
  BlobDecoder& operator=(const BlobDecoder&) = delete;

  // The next stored bytes.
  RepoResult<void> feed(std::span<const uint8_t> stored);
  // The end of the stored bytes: flushes the decompressor, then Integrity when
  // the decoded length differs from raw_len ("chunk {} decoded to {} bytes,
  // manifest says {}") or the decoded bytes' digest from the entry's ("chunk
  // digest mismatch: expected {}, got {}").
  RepoResult<void> finish();

 private:
  struct Zstd;
  RepoResult<void> pump(std::span<const uint8_t> stored);
  RepoResult<void> failed(RepoError error);

  const ChunkEntry& entry_;
  std::vector<uint8_t>& out_;
  std::size_t base_;        // out_.size() when decoding began
  uint64_t decoded_ = 0;    // bytes decoded so far, at most raw_len
  std::unique_ptr<Zstd> zstd_;
  bool frame_done_ = false;  // the decompressor's last call ended a frame
  std::optional<RepoError> error_;
};

// Decodes a whole fetched blob and checks it against its entry, as BlobDecoder.
RepoResult<std::vector<uint8_t>> decode_blob(const ChunkEntry& entry, std::span<const uint8_t> stored);

}  // namespace kovra::repo
