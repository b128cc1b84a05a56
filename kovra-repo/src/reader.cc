/*
 * Checks a manifest before use, fetches single chunks and finds the chunk that covers a byte
 * offset. check_readable bounds the numbers and digests that the rest computes with.
 * fetch_chunk_into streams a blob from the store straight through a decoder into the caller's
 * vector. ChunkIndex works from its own copy of the entries and needs no network.
 */
#include "kovra/repo/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <new>

#include "kovra/base/text.h"
#include "kovra/repo/chunker.h"

namespace kovra::repo {

namespace {

// How much of a hostile text goes into an error message.
constexpr std::size_t kShownChars = 80;

}  // namespace

RepoResult<void> check_readable(const Manifest& manifest) {
  if (manifest.chunk_size > kMaxReadableChunkSize) {
    return std::unexpected(RepoError::protocol(fmt::format(
        "manifest declares chunk_size {}, more than the {} bytes a reader accepts", manifest.chunk_size,
        kMaxReadableChunkSize)));
  }
  for (const ChunkEntry& e : manifest.chunks) {
    if (!is_hex_digest(e.digest)) {
      return std::unexpected(RepoError::protocol(
          fmt::format("manifest chunk {} names digest {}, which is not 64 lower-case hexadecimal characters", e.idx,
                      kovra::text::quoted(kovra::text::first_chars(e.digest, kShownChars)))));
    }
    if (e.raw_len > manifest.chunk_size) {
      return std::unexpected(RepoError::protocol(fmt::format(
          "manifest chunk {} has raw_len {}, more than its chunk_size {}", e.idx, e.raw_len, manifest.chunk_size)));
    }
    uint64_t start;
    uint64_t end;
    // Both the start and the end of a chunk must fit 64 bits. With chunk_size 1048576, idx 2^44
    // overflows the product; idx 2^44 - 1 fits, but a full raw_len of 1048576 then overflows the
    // sum.
    if (__builtin_mul_overflow(e.idx, manifest.chunk_size, &start) || __builtin_add_overflow(start, e.raw_len, &end)) {
      return std::unexpected(RepoError::protocol(
          fmt::format("manifest chunk {} ends beyond the 64-bit byte range (chunk_size {}, raw_len {})", e.idx,
                      manifest.chunk_size, e.raw_len)));
    }
  }
  return {};
}

// Gives the longest raw_len, capped at chunk_size, or 0 without chunks. With chunk_size 4096 and
// lengths 100 and 300 it is 300.
uint64_t copy_buffer_size(const Manifest& manifest) {
  uint64_t longest = 0;
  for (const ChunkEntry& e : manifest.chunks) longest = std::max<uint64_t>(longest, e.raw_len);
  return std::min(manifest.chunk_size, longest);
}

// Appends the decoded chunk to out. After an error, whatever lies beyond the old size must not be
// used, since the transfer may have stopped midway.
RepoResult<void> fetch_chunk_into(const S3Client& client, const ChunkEntry& entry, std::vector<uint8_t>& out) {
  if (!is_hex_digest(entry.digest)) {
    return std::unexpected(RepoError::protocol(
        fmt::format("chunk digest {} is not 64 lower-case hexadecimal characters",
                    kovra::text::quoted(kovra::text::first_chars(entry.digest, kShownChars)))));
  }
  try {
    // Reserving the full length up front keeps the buffer in place while the decoder appends piece
    // by piece.
    out.reserve(out.size() + entry.raw_len);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RepoError::io(std::make_error_code(std::errc::not_enough_memory),
                                         fmt::format("no memory for chunk {} ({} bytes)", entry.digest, entry.raw_len)));
  }
  BlobDecoder decoder(entry, out);
  auto found = client.get_response(blob_key(client.target().scope, entry.digest),
                                   [&decoder](std::span<const uint8_t> piece) { return decoder.feed(piece); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(
        RepoError::integrity(fmt::format("chunk {} referenced by the manifest is missing", entry.digest)));
  }
  return decoder.finish();
}

ChunkIndex ChunkIndex::build(const Manifest& manifest) {
  std::map<uint64_t, const ChunkEntry*> latest;
  // A repeated idx overwrites the earlier pointer, so the last entry wins. The ordered map also
  // sorts: idx 2, 0, 2 yields two entries, 0 and then the later 2.
  for (const ChunkEntry& e : manifest.chunks) latest[e.idx] = &e;
  ChunkIndex index;
  index.entries_.reserve(latest.size());
  index.by_idx_.reserve(latest.size());
  for (const auto& [idx, e] : latest) {
    index.by_idx_.emplace(idx, index.entries_.size());
    index.entries_.push_back(*e);
  }
  index.chunk_size_ = manifest.chunk_size;
  index.logical_size_ = manifest.logical_size;
  return index;
}

// With chunk_size 100, offset 250 falls in idx 2 at position 50. A raw_len of 60 covers it, but
// offset 270 gives null, as does an idx without an entry. The pointer leads into the index itself.
const ChunkEntry* ChunkIndex::at(uint64_t offset) const {
  if (chunk_size_ == 0 || by_idx_.empty()) return nullptr;
  auto it = by_idx_.find(offset / chunk_size_);
  if (it == by_idx_.end()) return nullptr;
  const ChunkEntry& e = entries_[it->second];
  return offset % chunk_size_ < e.raw_len ? &e : nullptr;
}

}  // namespace kovra::repo
