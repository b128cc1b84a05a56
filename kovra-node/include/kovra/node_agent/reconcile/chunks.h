// Chunks of the desired volumes as the storage side names them: the own-chunks keep-set
// of this host (`derive_owned_chunks`), the chunk ids of one volume (`chunk_ids_of`),
// checkpoint ids in one spelling (`checkpoint_key`, `canonical_id_set`), the chunk list
// of a backup request (`backup_chunk_refs`) and the watermark notation of backups.
//
// A chunk's id is the `ChunkId` of kovra-base (volume UUID and chunk index), so the node
// agent, the storage agent and the storage node agree on it without exchanging it.
//
// All functions are pure apart from their WARN lines; none fails or throws on any input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "kovra/node.pb.h"
#include "kovra/storage.pb.h"

namespace kovra::node_agent {

// The keep-set: one OwnedChunk per placement that names `data_addr` byte for byte, in
// slice order (volumes, then chunk index). Without a data address it is empty, with one
// WARN when the slice names any volume or template. A volume whose id is not a UUID is
// skipped with one WARN. Repair peers are the placement's repair addresses without the
// one at this node's position and without empty strings; `replica_count` is the number of
// distinct data addresses the placement names (1 for a chunk of this node alone), so that the
// storage node can tell a sole replica from a placement whose peers' addresses are missing.
std::vector<kovra::storage::OwnedChunk> derive_owned_chunks(const kovra::node::NodeAssignment& slice,
                                                            const std::optional<std::string>& data_addr);

// The per-volume part of `derive_owned_chunks`: appends this node's chunks of one owner.
void collect_owned_chunks(std::string_view owner, const google::protobuf::RepeatedPtrField<kovra::node::ChunkPlacement>& chunks,
                          uint64_t generation, std::string_view data_addr, std::vector<kovra::storage::OwnedChunk>& out);

// The ChunkId text of every chunk index of the volume, index 0 first; empty (with a
// WARN) when the volume id is not a UUID.
std::vector<std::string> chunk_ids_of(const kovra::node::NodeVolume& volume);

// The 32-digit lowercase form of a UUID in any accepted spelling (hyphenated, 32 digits,
// braced, "urn:uuid:", either case); none for text that is not a UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

// What two checkpoint ids are compared by: the canonical UUID form, or the text itself
// when it is not a UUID (so such ids compare as exact strings).
std::string checkpoint_key(std::string_view id);

// The canonical form of every entry that parses as a UUID; others are dropped silently.
std::set<std::string> canonical_id_set(const std::vector<std::string>& ids);

// Commit sequence numbers by chunk index.
using Watermarks = std::map<uint32_t, std::vector<uint64_t>>;

// One BackupChunkRef per index of [start, end): the index's chunk id, the index, and the
// prior watermarks of that index (empty when it has none). `ids` must hold every index.
std::vector<kovra::storage::BackupChunkRef> backup_chunk_refs(const std::vector<std::string>& ids, uint32_t start,
                                                              uint32_t end, const Watermarks& prior);

// Reads the watermark notation, a JSON array of [chunk index, [commit sequences]] pairs
// ("[[0,[5,7]],[2,[9]]]"); a later pair of the same index replaces an earlier one. None
// for any text that is not exactly that, the empty text included.
std::optional<Watermarks> parse_watermarks(std::string_view text);

// Writes watermarks in that notation, compactly, in the given order ("[]" for none).
std::string format_watermarks(const google::protobuf::RepeatedPtrField<kovra::storage::ChunkWatermark>& marks);

}  // namespace kovra::node_agent
