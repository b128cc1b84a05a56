/*
 * Translates the volumes of an assignment into per-chunk storage messages and id strings, and
 * converts backup watermarks to and from JSON text. Chunk ids are not read from the placements:
 * each is computed from the volume's UUID and the chunk's position in the list, so the order of
 * that list is part of a chunk's identity. derive_owned_chunks walks the volumes and has
 * collect_owned_chunks append the chunks that name this node's data address to one shared vector.
 */
#include "kovra/node_agent/reconcile/chunks.h"

#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra/base/chunk_id.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";

}  // namespace

// Appends to out and leaves earlier entries alone. An owner that is not a UUID adds nothing, so
// one bad volume does not cost the others their chunks.
void collect_owned_chunks(std::string_view owner, const google::protobuf::RepeatedPtrField<kovra::node::ChunkPlacement>& chunks,
                          uint64_t generation, std::string_view data_addr, std::vector<kovra::storage::OwnedChunk>& out) {
  auto volume = kovra::Uuid::parse(owner);
  if (!volume) {
    kovra::tracing::warn(kTarget, "own_chunks: owner id is not a uuid; skipping",
                        {{"owner", owner}, {"error", volume.error().message()}});
    return;
  }
  uint32_t index = 0;
  for (const auto& placement : chunks) {
    // The index advances before any skip. If chunks 0 and 1 live on other nodes, the third
    // placement must still get the id for index 2.
    const uint32_t i = index++;
    int mine = -1;
    for (int j = 0; j < placement.replicas_size(); ++j) {
      if (placement.replicas(j) == data_addr) {
        mine = j;
        break;
      }
    }
    if (mine < 0) continue;
    kovra::storage::OwnedChunk& chunk = out.emplace_back();
    chunk.set_chunk_id(kovra::ChunkId::of(*volume, i).to_string());
    chunk.set_epoch(placement.epoch());
    chunk.set_generation(generation);
    // repair_addrs runs parallel to replicas, so the position found above also marks this node's
    // own entry. With replicas A, B, C and this node at B, mine is 1 and entries 0 and 2 become
    // peers, unless blank.
    for (int k = 0; k < placement.repair_addrs_size(); ++k) {
      if (k == mine || placement.repair_addrs(k).empty()) continue;
      chunk.add_repair_peers(placement.repair_addrs(k));
    }
    // The same data address named twice is one replica.
    std::set<std::string_view> holders(placement.replicas().begin(), placement.replicas().end());
    chunk.set_replica_count(static_cast<uint32_t>(holders.size()));
  }
}

std::vector<kovra::storage::OwnedChunk> derive_owned_chunks(const kovra::node::NodeAssignment& slice,
                                                            const std::optional<std::string>& data_addr) {
  std::vector<kovra::storage::OwnedChunk> out;
  // Without an address no replica can be matched, so the result is the same empty vector that a
  // slice without volumes gives.
  if (!data_addr) {
    if (slice.volumes_size() > 0 || slice.templates_size() > 0) {
      kovra::tracing::warn(kTarget, "node stor-node data addr unknown; pushing an EMPTY own_chunks keep-set (claims no chunk)",
                          {{"volumes", slice.volumes_size()}, {"templates", slice.templates_size()}});
    }
    return out;
  }
  for (const auto& volume : slice.volumes()) {
    collect_owned_chunks(volume.volume_id(), volume.chunks(), volume.generation(), *data_addr, out);
  }
  return out;
}

// Covers every chunk of the volume, whoever holds its replicas. Element i is the id of chunk i,
// the layout backup_chunk_refs relies on when it uses the position as chunk index.
std::vector<std::string> chunk_ids_of(const kovra::node::NodeVolume& volume) {
  std::vector<std::string> ids;
  auto uuid = kovra::Uuid::parse(volume.volume_id());
  if (!uuid) {
    kovra::tracing::warn(kTarget, "volume wire id is not a uuid; cannot derive its chunk ids",
                        {{"volume", volume.volume_id()}});
    return ids;
  }
  const auto n = static_cast<uint32_t>(volume.chunks_size());
  ids.reserve(n);
  for (uint32_t i = 0; i < n; ++i) ids.push_back(kovra::ChunkId::of(*uuid, i).to_string());
  return ids;
}

// Parsing and printing again gives a UUID one spelling. On text that does not parse,
// checkpoint_key falls back to the raw id, while canonical_id_set drops it.
std::optional<std::string> canonical_uuid(std::string_view text) {
  auto uuid = kovra::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return uuid->to_simple();
}

std::string checkpoint_key(std::string_view id) { return canonical_uuid(id).value_or(std::string(id)); }

std::set<std::string> canonical_id_set(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) {
    if (auto c = canonical_uuid(id)) out.insert(std::move(*c));
  }
  return out;
}

// The range is half open and cut at the end of ids: with 5 ids, start 3 and end 8 give refs for
// chunks 3 and 4. A start at or past either bound gives none.
std::vector<kovra::storage::BackupChunkRef> backup_chunk_refs(const std::vector<std::string>& ids, uint32_t start,
                                                              uint32_t end, const Watermarks& prior) {
  std::vector<kovra::storage::BackupChunkRef> refs;
  for (uint32_t i = start; i < end && i < ids.size(); ++i) {
    kovra::storage::BackupChunkRef& ref = refs.emplace_back();
    ref.set_chunk_id(ids[i]);
    ref.set_chunk_index(i);
    // A chunk without a prior watermark keeps an empty since list, as does one whose stored list
    // is empty.
    if (auto it = prior.find(i); it != prior.end()) {
      for (uint64_t seq : it->second) ref.add_since(seq);
    }
  }
  return refs;
}

// Expects text such as [[0,[5,7]],[3,[]]]. One malformed pair rejects the whole text, so a caller
// never gets a partial map; a plain [] is valid and gives an empty one.
std::optional<Watermarks> parse_watermarks(std::string_view text) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  Watermarks out;
  for (const auto& pair : doc) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_array()) return std::nullopt;
    const uint64_t index = pair[0].get<uint64_t>();
    // Checked before the cast below, which would turn 4294967296 into chunk 0.
    if (index > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    std::vector<uint64_t> seqs;
    for (const auto& seq : pair[1]) {
      if (!seq.is_number_unsigned()) return std::nullopt;
      seqs.push_back(seq.get<uint64_t>());
    }
    // If an index occurs twice, the later pair replaces the earlier one.
    out[static_cast<uint32_t>(index)] = std::move(seqs);
  }
  return out;
}

// Writes the form parse_watermarks reads: chunk 0 with sequences 5 and 7, then chunk 3 with none,
// gives [[0,[5,7]],[3,[]]]. No marks give [].
std::string format_watermarks(const google::protobuf::RepeatedPtrField<kovra::storage::ChunkWatermark>& marks) {
  std::string out = "[";
  for (int i = 0; i < marks.size(); ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "[{},[", marks[i].chunk_index());
    for (int j = 0; j < marks[i].commit_seq_size(); ++j) {
      if (j > 0) out += ',';
      fmt::format_to(std::back_inserter(out), "{}", marks[i].commit_seq(j));
    }
    out += "]]";
  }
  out += ']';
  return out;
}

}  // namespace kovra::node_agent
