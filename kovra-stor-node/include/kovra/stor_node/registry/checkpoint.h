// Checkpoint directories and their boundary witness.
//
// A checkpoint of a chunk is the directory <store>/<chunk>/.snap/<checkpoint>/ (both ids
// as 32 lowercase hex digits), a reflinked copy of the chunk at a committed flush. The
// file ".taken-at" inside it ("v1 <flush>\n") records the flush it was taken at; a
// directory without a well-formed witness is torn (an interrupted take). Shared by the
// replica server's checkpointing flush and the control service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <expected>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"

namespace kovra::stor_node {

std::filesystem::path checkpoint_dir(const std::filesystem::path& store_dir, const kovra::ChunkId& chunk,
                                     const kovra::Uuid& checkpoint);

struct CheckpointState {
  enum class Kind { Absent, Witnessed, Torn };
  Kind kind = Kind::Absent;
  uint64_t at_flush = 0;  // Witnessed only
};

// Absent: not a directory. Witnessed at N: ".taken-at" reads as "v1" then a decimal u64
// (a leading '+' allowed, anything after the second word ignored). Otherwise torn.
CheckpointState checkpoint_on_disk(const std::filesystem::path& dir);

// Removes every directory under "<store>/<chunk>/.snap" that names `checkpoint` (in any UUID
// form), with everything in it, witnessed or torn: its witness first, then its superblock, then
// the rest, so that the checkpoint is gone before any of its extent files is. Gives how many were
// removed; a chunk or checkpoint that is not there is no error. After a failure the others are
// still tried and the first failure is given.
std::expected<uint64_t, std::error_code> remove_checkpoint_dirs(const std::filesystem::path& store_dir,
                                                                const kovra::ChunkId& chunk,
                                                                const kovra::Uuid& checkpoint);

// Writes "<dir>/.taken-at" = "v1 {at_flush}\n" (mode 0600), syncs it, then syncs `dir`.
std::expected<void, std::error_code> write_checkpoint_witness(const std::filesystem::path& dir, uint64_t at_flush);

}  // namespace kovra::stor_node
