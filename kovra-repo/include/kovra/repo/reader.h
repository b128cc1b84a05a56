// The read side of the object repository: vetting a manifest before it is
// used, downloading one chunk into a caller's buffer, and the index from a
// volume offset to the chunk that holds it.
//
// A reader trusts nothing of what it downloads. A manifest passes
// check_readable before any of its values names an object, sizes a buffer or
// becomes an offset; a chunk's bytes are decoded as they stream in, never past
// the entry's raw_len, and must match the entry's length and digest.
//
// Object keys: a chunk is "<client scope>chunks/<digest>", the scope being the
// RepoTarget's key prefix the client was built with (empty for images at the
// top of the bucket, the backup's scope for a backup's own chunks).
//
// Threading: everything here may run on any thread; fetches of one client may
// run side by side. A ChunkIndex is immutable after build.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "kovra/repo/error.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/s3.h"

namespace kovra::repo {

// The largest chunk_size a reader accepts: 4 GiB.
inline constexpr uint64_t kMaxReadableChunkSize = uint64_t{1} << 32;

// Checks the values a reader relies on, failing with Protocol at the first that
// does not hold:
//   chunk_size is at most 4 GiB;
//   every digest is 64 lower-case hexadecimal characters;
//   every raw_len is at most chunk_size;
//   idx * chunk_size + raw_len, an entry's end, fits in 64 bits.
// Whether entries fit a volume is the caller's business.
RepoResult<void> check_readable(const Manifest& manifest);

// The buffer a copy of the whole manifest needs: the longest chunk it lists,
// which is at most chunk_size (0 without entries).
uint64_t copy_buffer_size(const Manifest& manifest);

// Downloads the entry's chunk "<client scope>chunks/<digest>" with one signed
// GET and appends its decoded content to `out` (which the caller passes empty
// or holding bytes of its own) while it streams in. Fails with Integrity "chunk
// {} referenced by the manifest is missing" on a 404, with the decoder's
// Integrity or Io errors (BlobDecoder), and with the GET's Status or Transport
// errors; on failure `out` may hold partial content. A digest that is not 64
// lower-case hexadecimal characters is refused with Protocol before any request.
RepoResult<void> fetch_chunk_into(const S3Client& client, const ChunkEntry& entry, std::vector<uint8_t>& out);

// Where each image chunk of one manifest lies, by volume byte offset. Holds its
// own copies of the entries.
class ChunkIndex {
 public:
  // A manifest listing one idx twice keeps the later entry.
  static ChunkIndex build(const Manifest& manifest);

  // The entry whose content holds byte `offset`, or nullptr when no listed chunk
  // covers it (a chunk the manifest does not list, or past a short chunk's
  // raw_len). Constant time.
  const ChunkEntry* at(uint64_t offset) const;

  // One entry per distinct idx, ascending by idx.
  const std::vector<ChunkEntry>& entries() const { return entries_; }
  uint64_t chunk_size() const { return chunk_size_; }
  uint64_t logical_size() const { return logical_size_; }
  // Volume byte offset of an entry's first byte (idx * chunk_size).
  uint64_t offset_of(const ChunkEntry& entry) const { return entry.idx * chunk_size_; }

 private:
  std::vector<ChunkEntry> entries_;
  std::unordered_map<uint64_t, std::size_t> by_idx_;  // idx -> position in entries_
  uint64_t chunk_size_ = 0;
  uint64_t logical_size_ = 0;
};

}  // namespace kovra::repo
