// The backup manifest and the repository's object layout.
//
// A backup is a set of content-addressed blob objects plus one manifest that
// lists, for every non-zero slice of the volume, the blob that holds it. The
// manifest is JSON written byte for byte by `to_json` and read back strictly by
// `from_json`; a slice without an entry reads as zeros.
//
// Object keys (relative to the bucket; `scope` is the repository's key prefix
// and ends with "/"):
//   "<scope>manifests/<backup id>.json"  one manifest per backup
//   "<scope>chunks/<digest>"             one blob per distinct content, named by
//                                        the SHA-256 of its raw bytes
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/repo/error.h"

namespace kovra::repo {

// How a blob object stores its slice: one zstd frame of the raw bytes, or the raw bytes.
enum class Codec { Zstd, Raw };

// "zstd" or "raw".
std::string_view codec_name(Codec codec);

// One blob of a manifest.
struct ChunkEntry {
  uint64_t idx = 0;         // slice number: volume bytes idx * chunk_size .. + raw_len
  std::string digest;       // hex SHA-256 of the raw bytes, the blob's object name
  uint32_t raw_len = 0;     // raw length, at most chunk_size
  uint32_t stored_len = 0;  // length of the stored object (raw_len for Raw)
  Codec codec = Codec::Raw;

  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

struct Manifest {
  static constexpr uint32_t kVersion = 1;

  uint32_t version = kVersion;
  uint64_t chunk_size = 0;    // slice size in bytes
  uint64_t logical_size = 0;  // the volume's size in bytes
  std::string created_at;     // as the backup request gave it; not interpreted
  std::optional<std::string> source;
  std::vector<ChunkEntry> chunks;  // ascending by idx as the writer builds it

  // The manifest as pretty-printed JSON (two-blank indentation, members in
  // declaration order, "source" only when present, no final line break).
  // Cannot fail: a text that is not valid UTF-8 is written with U+FFFD in
  // place of its invalid bytes, so the document always reads back.
  std::string to_json() const;

  // Reads a manifest. Members may come in any order and unknown ones are
  // ignored; every member but "source" is required; a member given twice, a
  // number outside its width, an unknown codec, a version other than 1 or a
  // chunk_size of 0 is refused with Protocol. Entry order, uniqueness and
  // bounds are not checked here.
  static RepoResult<Manifest> from_json(std::span<const uint8_t> bytes);
  static RepoResult<Manifest> from_json(std::string_view text);

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The scope with "/" appended unless it already ends with one.
std::string normalise_scope(std::string_view scope);

// "<scope>manifests/<backup_id>.json"; `scope` already normalised.
std::string manifest_key(std::string_view scope, std::string_view backup_id);

// "<scope>chunks/<digest>"; `scope` already normalised.
std::string blob_key(std::string_view scope, std::string_view digest);

// True when `backup_id` may become part of an object key: a UUID in any
// textual form, or one or more of A-Z a-z 0-9 "." "_" "-".
bool backup_id_is_key_safe(std::string_view backup_id);

}  // namespace kovra::repo
