// Content-addressed blobs: digests, the blob encoding (zstd level 3 where it
// pays, raw otherwise), the upload of one blob and the checked decoding of a
// fetched one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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

// Decodes a fetched blob and checks it against its entry: Integrity when the
// decoded length differs from raw_len or the digest from the entry's; Io when
// the zstd frame is broken. Never decodes more than raw_len bytes into memory.
RepoResult<std::vector<uint8_t>> decode_blob(const ChunkEntry& entry, std::span<const uint8_t> stored);

}  // namespace kovra::repo
